// Page script of the fluid view. Maps selections, positions and annotation
// ranges between the page and point texts, and keeps the page's
// annotations for drawing.
//
// A point text names the topmost element, then the index of each node
// among its parent's child nodes from that element down, then a colon and
// either a DOM offset or "x,y" relative to the node's bounding rectangle:
// body.0.2:7, body.3:12.50,4.00, body:0. A range text is two points
// separated by one blank. Rectangle lists are arrays of
// [left, top, width, height] in the page's viewport coordinates.

function lmIndexInParent(node) {
    var index = 0;
    for (var n = node.previousSibling; n; n = n.previousSibling)
        ++index;
    return index;
}

function lmIsName(node, name) {
    return !!node && typeof node.nodeName == "string" && node.nodeName.toLowerCase() == name;
}

// A whole number written with decimal digits only; -1 for anything else.
function lmParseIndex(text) {
    return /^[0-9]{1,9}$/.test(text) ? parseInt(text, 10) : -1;
}

function lmTopmost(name) {
    var elements = document.getElementsByTagName(name);
    return elements.length > 0 ? elements[0] : null;
}

function lmBody() {
    return document.body || lmTopmost("body");
}

function createDocPoint(topmost, node, suffix) {
    if (!node)
        return null;
    if (lmIsName(node, topmost))
        return topmost + ":" + suffix;
    var path = [];
    for (var n = node; n; n = n.parentNode) {
        var parent = n.parentNode;
        if (!parent)
            return null;    // not inside the topmost element
        path.unshift(lmIndexInParent(n));
        if (lmIsName(parent, topmost))
            return topmost + "." + path.join(".") + ":" + suffix;
    }
    return null;
}

function createDocPointOffset(topmost, node, offset) {
    return createDocPoint(topmost, node, String(offset));
}

function createDocPointCoords(topmost, node, x, y) {
    return createDocPoint(topmost, node, Number(x).toFixed(2) + "," + Number(y).toFixed(2));
}

// [node, offset], [node, x, y], or [null] for a point the page lacks.
function locateDocPoint(point) {
    if (typeof point != "string" || point.length == 0)
        return [null];
    var colon = point.indexOf(":");
    var path = (colon < 0 ? point : point.substring(0, colon)).split(".");
    var suffix = colon < 0 ? "" : point.substring(colon + 1);
    if (path[0].length == 0)
        return [null];
    var node = lmTopmost(path[0]);
    if (!node)
        return [null];
    for (var i = 1; i < path.length; ++i) {
        var index = lmParseIndex(path[i]);
        if (index < 0 || index >= node.childNodes.length)
            return [null];
        node = node.childNodes[index];
    }
    if (suffix.length == 0)
        return [node, 0];
    var values = suffix.split(",");
    if (values.length == 1) {
        var offset = lmParseIndex(values[0]);
        return offset < 0 ? [null] : [node, offset];
    }
    if (values.length == 2) {
        var x = parseFloat(values[0]);
        var y = parseFloat(values[1]);
        return isFinite(x) && isFinite(y) ? [node, x, y] : [null];
    }
    return [null];
}

function createRangeFromDocPoint(start, end) {
    var s = locateDocPoint(start);
    var e = locateDocPoint(end);
    if (s.length != 2 || e.length != 2 || !s[0] || !e[0])
        return null;
    try {
        var range = document.createRange();
        range.setStart(s[0], s[1]);
        range.setEnd(e[0], e[1]);
        return range;
    } catch (error) {
        return null;    // an offset beyond the node
    }
}

function lmRectList(rects) {
    var list = [];
    for (var i = 0; i < rects.length; ++i) {
        var r = rects[i];
        list.push([r.left, r.top, r.width, r.height]);
    }
    return list;
}

function createRangeRects(range) {
    return range ? lmRectList(range.getClientRects()) : [];
}

// The point of a range boundary under body; a boundary in an element that
// holds body (html, the document) is body's start or end.
function lmBoundaryPoint(body, node, offset, atEnd) {
    if (node !== body && node.contains && node.contains(body))
        return createDocPointOffset("body", body, atEnd ? body.childNodes.length : 0);
    return createDocPointOffset("body", node, offset);
}

function lmSelectionRange() {
    var selection = window.getSelection();
    if (!selection || selection.rangeCount == 0)
        return null;
    var range = selection.getRangeAt(0);
    return range.collapsed ? null : range;
}

function selectedRange() {
    var range = lmSelectionRange();
    var body = lmBody();
    if (!range || !body)
        return "";
    var start = lmBoundaryPoint(body, range.startContainer, range.startOffset, false);
    var end = lmBoundaryPoint(body, range.endContainer, range.endOffset, true);
    return start === null || end === null ? "" : start + " " + end;
}

function selectedRects() {
    return createRangeRects(lmSelectionRange());
}

// Selects the range of two offset points; false when the page lacks them.
function select(start, end) {
    var range = createRangeFromDocPoint(start, end);
    if (!range)
        return false;
    var selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    return true;
}

// The element at (x, y) as a coordinate point; body where the position
// lies outside body (below a short page, or outside the viewport).
function lmCoordsPointAt(body, x, y) {
    var element = document.elementFromPoint(x, y);
    if (!element || (element !== body && !body.contains(element)))
        element = body;
    var rect = getNodeBoundingRect(element);
    return createDocPointCoords("body", element, x - rect.left, y - rect.top);
}

function coordsRangeFromRect(x, y, width, height) {
    var body = lmBody();
    if (!body)
        return "";
    var start = lmCoordsPointAt(body, x, y);
    var end = lmCoordsPointAt(body, x + width, y + height);
    return start === null || end === null ? "" : start + " " + end;
}

// The page's annotation entries; null before the first is stored.
function lmAnnotations() {
    return Array.isArray(document.annotations) ? document.annotations : null;
}

// What a range holds: its text, or its markup when it has no text (a
// picture).
function lmRangeContent(range) {
    var text = range.toString();
    if (text.length > 0 || range.collapsed)
        return text;
    var holder = document.createElement("div");
    holder.appendChild(range.cloneContents());
    return holder.innerHTML;
}

// An entry keeps the nodes its range ends in and what it holds, to tell
// when the page under it changed.
function lmEntry(uuid, start, end, range, type) {
    return { uuid: uuid, start: start, end: end, range: range, type: type, startNode: range.startContainer,
             endNode: range.endContainer, content: range.collapsed ? null : lmRangeContent(range) };
}

function addAnnotation(uuid, start, end, type) {
    var range = createRangeFromDocPoint(start, end);
    if (!range)
        return [];      // a point the page lacks: nothing is stored
    if (!lmAnnotations())
        document.annotations = [];
    document.annotations.push(lmEntry(uuid, start, end, range, type));
    return createRangeRects(range);
}

// Stores [uuid, start, end, type] entries at once, without their
// rectangles (a page just loaded is painted whole anyway); returns how many
// were stored.
function lmAddAnnotations(entries) {
    var stored = 0;
    for (var i = 0; i < entries.length; ++i) {
        var e = entries[i];
        var range = createRangeFromDocPoint(e[1], e[2]);
        if (!range)
            continue;
        if (!lmAnnotations())
            document.annotations = [];
        document.annotations.push(lmEntry(e[0], e[1], e[2], range, e[3]));
        ++stored;
    }
    return stored;
}

// The entry's range. When a node it ends in has left its place, or all it
// held has (the book's script emptied, rewrote or changed the page), it is
// made again from the stored points while they hold what it held; while
// they hold anything else, or nothing, the entry has no range (null). An
// entry empty from the start stays as it is.
function lmEntryRange(entry) {
    var range = entry.range;
    if (entry.content === null
        || (!range.collapsed && range.startContainer === entry.startNode && range.endContainer === entry.endNode))
        return range;
    var again = createRangeFromDocPoint(entry.start, entry.end);
    if (!again || again.collapsed || lmRangeContent(again) !== entry.content)
        return null;
    entry.range = again;
    entry.startNode = again.startContainer;
    entry.endNode = again.endContainer;
    return again;
}

function removeAnnotation(uuid) {
    var annotations = lmAnnotations();
    if (!annotations)
        return [];
    for (var i = 0; i < annotations.length; ++i) {
        if (annotations[i].uuid === uuid) {
            var removed = annotations.splice(i, 1)[0];
            return createRangeRects(lmEntryRange(removed));
        }
    }
    return [];
}

function getAnnotationRects(x, y, width, height, type) {
    var list = [];
    var annotations = lmAnnotations();
    if (!annotations)
        return list;
    var right = x + width;
    var bottom = y + height;
    for (var i = 0; i < annotations.length; ++i) {
        if (annotations[i].type !== type)
            continue;
        var range = lmEntryRange(annotations[i]);
        if (!range)
            continue;
        var rects = range.getClientRects();
        for (var j = 0; j < rects.length; ++j) {
            var r = rects[j];
            if (r.left <= right && r.left + r.width >= x && r.top <= bottom && r.top + r.height >= y)
                list.push([r.left, r.top, r.width, r.height]);
        }
    }
    return list;
}

// An element's own box (coordinate points are made against it); the
// bounding box of the contents for any other node.
function getNodeBoundingRect(node) {
    if (node.nodeType == 1)
        return node.getBoundingClientRect();
    var range = document.createRange();
    range.selectNodeContents(node);
    return range.getBoundingClientRect();
}

function getCoordsRangeBoundingRect(start, end) {
    var s = locateDocPoint(start);
    var e = locateDocPoint(end);
    if (s.length != 3 || e.length != 3)
        return [0, 0, 0, 0];
    var sr = getNodeBoundingRect(s[0]);
    var er = getNodeBoundingRect(e[0]);
    var x1 = sr.left + s[1], y1 = sr.top + s[2];
    var x2 = er.left + e[1], y2 = er.top + e[2];
    return [Math.min(x1, x2), Math.min(y1, y2), Math.abs(x2 - x1), Math.abs(y2 - y1)];
}

// null when the page lacks the range: the view then does not scroll.
function getRangeBoundingRect(start, end) {
    if (typeof start == "string" && start.indexOf(",") >= 0)
        return getCoordsRangeBoundingRect(start, end);
    var range = createRangeFromDocPoint(start, end);
    if (!range)
        return null;
    var r = range.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];
}
