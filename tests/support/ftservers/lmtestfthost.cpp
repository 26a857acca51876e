/*
 * Keeps an in-memory file-transfer host's files in m_files, keyed by hashid, and answers the
 * protobuf requests that the LmTestFrameServer base hands to handle(). Each accepted open stores a
 * Session for its connection in m_sessions, holding the hashid, the mode and a position. Seek,
 * size, read, write and finish then act on that session's file; each write merges its bytes into
 * the file's sorted list of received ranges through addRange(). A finish of an upload checks that
 * one range covers all the data and that its SHA-1 matches the hashid. The test-facing setters and
 * getters take the inherited mutex.
 */
#include "lmtestfthost.h"

#include "lmftmessage.pb.h"

#include <QCryptographicHash>

#include <algorithm>

LmTestFTHost::LmTestFTHost()
    : m_finishError(8), m_finishes(0)
{
}

LmTestFTHost::~LmTestFTHost()
{
    // Calling stop() here runs it while the members that handle() uses still exist; the base
    // destructor would run only after they are destroyed.
    stop();
}

void LmTestFTHost::setCredentials(const QString& appKey, const QString& sign)
{
    std::lock_guard<std::mutex> lock(mutex);
    m_appKey = appKey;
    m_sign = sign;
}

void LmTestFTHost::setFinishError(int code)
{
    std::lock_guard<std::mutex> lock(mutex);
    m_finishError = code;
}

void LmTestFTHost::putFile(const QString& hashid, const QByteArray& data)
{
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] creates the entry when the hashid is new and replaces an existing one's contents.
    File& f = m_files[hashid];
    f.data = data;
    f.ranges.clear();
    // A zero-size range is never stored, matching addRange(), which drops size <= 0.
    if (!data.isEmpty())
        f.ranges.append(Range{0, data.size()});
    f.finished = true;
}

void LmTestFTHost::putPartial(const QString& hashid, const QByteArray& data,
                              const QList<Range>& ranges)
{
    std::lock_guard<std::mutex> lock(mutex);
    File& f = m_files[hashid];
    f.data = data;
    // The ranges are stored as given; they are sorted and merged only when a later write takes
    // addRange()'s slow path.
    f.ranges = ranges;
    f.finished = false;
}

void LmTestFTHost::removeFile(const QString& hashid)
{
    std::lock_guard<std::mutex> lock(mutex);
    m_files.remove(hashid);
}

bool LmTestFTHost::hasFile(const QString& hashid) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_files.contains(hashid);
}

bool LmTestFTHost::isFinished(const QString& hashid) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // value() on a missing hashid yields a default File, so an unknown file reads as unfinished,
    // with empty data and no ranges.
    return m_files.value(hashid).finished;
}

QByteArray LmTestFTHost::fileData(const QString& hashid) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_files.value(hashid).data;
}

QList<LmTestFTHost::Range> LmTestFTHost::fileRanges(const QString& hashid) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_files.value(hashid).ranges;
}

int LmTestFTHost::finishCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_finishes;
}

QList<LmTestFTHost::OpenRequest> LmTestFTHost::openRequests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_opens;
}

QString LmTestFTHost::hashidOf(const QByteArray& data)
{
    // toHex() gives lower-case digits, which is why the finish check lower-cases the session's
    // hashid before comparing.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

void LmTestFTHost::addRange(QList<Range>& ranges, qint64 offset, qint64 size)
{
    // Keeps ranges sorted by offset and merged, with no two overlapping or touching. Example: with
    // {0,100}, adding (100,50) takes the fast path and gives {0,150}; adding (300,10) appends
    // {300,10}; adding (140,200) then sorts and merges everything into {0,340}.
    if (size <= 0)
        return;
    // The usual case, a write that goes on from the last range, costs no
    // sort and no new list.
    if (!ranges.isEmpty() && offset >= ranges.last().offset
            && offset <= ranges.last().offset + ranges.last().size) {
        Range& last = ranges.last();
        // The end is the larger of the old and new ends, so a write inside the last range never
        // shrinks it: {0,150} plus (20,10) stays {0,150}.
        last.size = std::max(last.offset + last.size, offset + size) - last.offset;
        return;
    }
    ranges.append(Range{offset, size});
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.offset < b.offset; });
    QList<Range> merged;
    for (const Range& r : qAsConst(ranges)) {
        // "<=" also joins ranges that only touch, so {0,10} and {10,5} become {0,15}.
        if (!merged.isEmpty() && r.offset <= merged.last().offset + merged.last().size) {
            Range& last = merged.last();
            last.size = std::max(last.offset + last.size, r.offset + r.size) - last.offset;
        } else {
            merged.append(r);
        }
    }
    ranges = merged;
}

bool LmTestFTHost::limitData(int type, qint64* count)
{
    // A fault for this message type carries a byte budget in value. Without such a fault the count
    // passes unchanged and false is returned.
    LmTestFault* f = takeFault(type, true);
    if (!f)
        return false;
    // Below the budget the message goes through whole and the budget shrinks. Otherwise the count
    // is cut to what is left and the fault is consumed. Example: budget 10 and reads of 4 give 6,
    // then 2, then a read cut to 2. A count equal to the budget is also cut, and true tells the
    // caller to close.
    if (*count < f->value) {
        f->value -= *count;
        return false;
    }
    *count = f->value;
    f->value = 0;
    consumeFault(f);
    return true;
}

int LmTestFTHost::maxOpenFiles() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_maxOpenFiles;
}

void LmTestFTHost::connectionClosed(int connection)
{
    // A hang-up without a finish ends the file's open count here. The file and its ranges stay in
    // m_files, so a later open for writing is answered with the ranges already received.
    m_sessions.remove(connection);
    m_openFiles.remove(connection);
}

void LmTestFTHost::handle(int connection, int type, const QByteArray& body, Reply& reply,
                          LmTestFault* fault)
{
    // s is null without an accepted open on this connection, and f is null when the session's file
    // has been removed. Each case below that uses them checks them first.
    Session* s = m_sessions.contains(connection) ? &m_sessions[connection] : nullptr;
    File* f = (s && m_files.contains(s->hashid)) ? &m_files[s->hashid] : nullptr;
    // Mode bit 0x2 marks a write session; any other mode reads.
    const bool writing = s && (s->mode & 0x2);

    switch (type) {
    case LM_FT_OPEN_REQUEST: {
        LmFTOpenRequest request;
        request.ParseFromArray(body.constData(), body.size());
        OpenRequest open;
        open.appKey = QString::fromStdString(request.app_key());
        open.sign = QString::fromStdString(request.sign());
        open.hashid = QString::fromStdString(request.hashid());
        open.mode = request.mode();
        // Every open request is recorded before any check, also a refused one.
        m_opens.append(open);

        int error = 0;
        // Checks run in order: an injected fault's value wins, then the application key (2), then
        // the sign (3), then the file state.
        if (fault) {
            error = int(fault->value);
        } else if (!m_appKey.isEmpty() && open.appKey != m_appKey) {
            error = 2;
        } else if (!m_sign.isEmpty() && open.sign != m_sign) {
            error = 3;
        } else if (open.mode & 0x2) {
            // value() does not create an entry, so an open for writing of an unknown hashid passes
            // and is created below; an open for reading of one gets 6.
            if (m_files.value(open.hashid).finished)
                error = 7;
        } else if (!m_files.value(open.hashid).finished) {
            error = 6;
        }
        LmFTOpenResponse response;
        if (error == 0) {
            // A repeated open on the same connection replaces its session and puts the position
            // back at 0.
            m_sessions[connection] = Session{open.hashid, open.mode, 0};
            m_openFiles.insert(connection);
            // m_openFiles holds connections, so a second accepted open on one connection is not
            // counted twice.
            m_maxOpenFiles = qMax(m_maxOpenFiles, int(m_openFiles.size()));
            // operator[] creates the empty, unfinished File of a new upload. The response lists
            // the ranges already held, so a client can resume with only the rest.
            const File& file = m_files[open.hashid];
            for (const Range& r : file.ranges) {
                LmFTTempData* t = response.add_temps();
                t->set_offset(r.offset);
                t->set_size(r.size);
            }
        } else {
            // A refused open also drops any earlier session of this connection, so later requests
            // on it find s null.
            m_sessions.remove(connection);
            response.set_error(error);
        }
        reply.type = LM_FT_OPEN_RESPONSE;
        reply.body = serialize(response);
        break;
    }
    case LM_FT_SEEK_REQUEST: {
        LmFTSeekRequest request;
        request.ParseFromArray(body.constData(), body.size());
        qint64 pos = request.pos();
        int error = 0;
        if (fault)
            error = int(fault->value);
        else if (!s || pos < 0 || (!writing && (!f || pos > f->data.size())))
            error = 9;
        // A faulted or refused seek leaves the position unchanged.
        if (error == 0 && s)
            s->pos = pos;
        LmFTSeekResponse response;
        if (error != 0)
            response.set_error(error);
        reply.type = LM_FT_SEEK_RESPONSE;
        reply.body = serialize(response);
        break;
    }
    case LM_FT_SIZE_REQUEST: {
        LmFTSizeResponse response;
        // The size is 0 without a session or file; a fault's value replaces it.
        response.set_size(fault ? fault->value : (f ? f->data.size() : 0));
        reply.type = LM_FT_SIZE_RESPONSE;
        reply.body = serialize(response);
        break;
    }
    case LM_FT_READ_REQUEST: {
        LmFTReadRequest request;
        request.ParseFromArray(body.constData(), body.size());
        LmFTReadResponse response;
        if (fault) {
            // A fault answers with value bytes of 'x' and does not move the position.
            response.set_data(std::string(size_t(fault->value), 'x'));
        } else if (s && f) {
            // n is clamped to the bytes left: with 100 bytes, position 90 and a request for 64, n
            // is 10; a position past the end gives 0.
            qint64 n = std::max<qint64>(0, std::min<qint64>(request.size(), f->data.size() - s->pos));
            // When the budget runs out, this read sends nothing, not even the cut count, and the
            // connection is closed.
            if (limitData(type, &n)) {
                reply.send = false;
                reply.close = true;
                break;
            }
            response.set_data(f->data.constData() + s->pos, size_t(n));
            s->pos += n;
        }
        reply.type = LM_FT_READ_RESPONSE;
        reply.body = serialize(response);
        break;
    }
    case LM_FT_WRITE_REQUEST: {
        LmFTWriteRequest request;
        request.ParseFromArray(body.constData(), body.size());
        // Without a write session and a file, nothing is stored and the answer reports size 0.
        qint64 n = (writing && f) ? qint64(request.data().size()) : 0;
        // Unlike a read, a cut write stores its first n bytes before the connection closes.
        // Example: budget 100 and 64-byte writes: the first passes, the second is cut to 36 and
        // stored at 64..100, then the host hangs up.
        bool cut = n > 0 && limitData(type, &n);
        if (n > 0) {
            qint64 end = s->pos + n;
            if (f->data.size() < end) {
                // Doubling, so that a file written a block at a time is not
                // copied again with every block.
                if (f->data.capacity() < end)
                    f->data.reserve(int(qMin<qint64>(qMax<qint64>(end, 2 * qint64(f->data.capacity())), INT_MAX - 64)));
                // The data only grows here; a write inside the existing data overwrites it in
                // place.
                f->data.resize(int(end));
            }
            // n bytes are copied, not the request's full size, so a cut write keeps only its
            // prefix.
            std::copy(request.data().data(), request.data().data() + n, f->data.data() + s->pos);
            addRange(f->ranges, s->pos, n);
            s->pos = end;
        }
        if (cut) {
            reply.send = false;
            reply.close = true;
            break;
        }
        LmFTWriteResponse response;
        // The reported size is the count stored, but a fault's value replaces it even though the
        // data was written.
        response.set_size(fault ? int(fault->value) : int(n));
        reply.type = LM_FT_WRITE_RESPONSE;
        reply.body = serialize(response);
        break;
    }
    case LM_FT_FINISH_REQUEST: {
        // The open count ends before any check, so a refused finish also ends it.
        m_openFiles.remove(connection);
        int error = 0;
        if (fault) {
            error = int(fault->value);
        } else if (!s || !f) {
            error = 8;
        } else if (writing) {
            // Because addRange() merges, a gap leaves two ranges, or a first range not starting at
            // 0, and the data fails to count as whole.
            bool whole = f->ranges.size() == 1 && f->ranges.first().offset == 0
                    && f->ranges.first().size == f->data.size();
            // Comparing in lower case lets a client's upper-case hashid match hashidOf()'s
            // lower-case hex.
            if (!whole || hashidOf(f->data) != s->hashid.toLower())
                error = m_finishError;
        }
        // Only a write session marks its file finished and counts; a finish of a read session
        // answers no error and changes nothing.
        if (error == 0 && writing && f) {
            f->finished = true;
            ++m_finishes;
        }
        LmFTFinishResponse response;
        if (error != 0)
            response.set_error(error);
        reply.type = LM_FT_FINISH_RESPONSE;
        reply.body = serialize(response);
        break;
    }
    default:
        // Unknown message types get no reply.
        reply.send = false;
        break;
    }
}
