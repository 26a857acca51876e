// The document view interface through a minimal test view: setters and
// sync flags against the model's limits, the actions, the document and
// page count, and the saved state.
#include "../lmtestdocview.h"

#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocmsgio_p.h>
#include <lmcore/lmdocnavstack.h>
#include <lmcore/lmdocument.h>
#include <lmdocmessage.pb.h>
#include <testplugin/lmtestdoc.h>

#include <QtCore/QDataStream>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>
#include <QtWidgets/QAction>
#include <QtWidgets/QUndoStack>

#include <cmath>
#include <limits>

namespace {

// Sentinel for the external column of setters_data: rows holding it leave the model untouched
// before the flags are set (see the check in setters()).
const double None = -999;

// A model holding a book (with its annotation set) unless told otherwise.
LmDocModel *newModel(bool withBook = true)
{
    // Each test that calls newModel() balances this extra reference with release() on the returned
    // model.
    LmDocModel *model = new LmDocModel;
    model->ref.ref();
    // The 0.2 to 4 range is what the zoom rows rely on, for example "paged out to the minimum"
    // expecting exactly 0.2.
    model->setMaxScale(4);
    model->setMinScale(0.2);
    if (withBook)
        model->setBook(new LmBookInfo(QStringLiteral("book")));
    return model;
}

// Maps a property name from the data tables to the model getter; any name not matched, such as
// "mouse", falls through to the mouse mode. Values come back as double so they compare directly
// with the table columns.
double modelValue(const LmDocModel *m, const QString &prop)
{
    if (prop == QLatin1String("scale"))
        return m->scale();
    if (prop == QLatin1String("rotation"))
        return m->rotation();
    if (prop == QLatin1String("sizing"))
        return m->sizingMode();
    return m->mouseMode();
}

// Setter counterpart of modelValue(): rotation and both modes are truncated with int(), so table
// values like 1.0 become the enum value 1.
void setModelValue(LmDocModel *m, const QString &prop, double v)
{
    if (prop == QLatin1String("scale"))
        m->setScale(v);
    else if (prop == QLatin1String("rotation"))
        m->setRotation(int(v));
    else if (prop == QLatin1String("sizing"))
        m->setSizingMode(LmDocModel::SizingMode(int(v)));
    else
        m->setMouseMode(LmDocModel::MouseMode(int(v)));
}

// Same name mapping as modelValue(), read from the view instead of the model.
double viewValue(const LmAbstractDocView &v, const QString &prop)
{
    if (prop == QLatin1String("scale"))
        return v.scale();
    if (prop == QLatin1String("rotation"))
        return v.rotation();
    if (prop == QLatin1String("sizing"))
        return v.sizingMode();
    return v.mouseMode();
}

// View-side setter; sizing and mouse mode take plain ints here, unlike the model's enum setters.
void setViewValue(LmAbstractDocView &v, const QString &prop, double value)
{
    if (prop == QLatin1String("scale"))
        v.setScale(value);
    else if (prop == QLatin1String("rotation"))
        v.setRotation(int(value));
    else if (prop == QLatin1String("sizing"))
        v.setSizingMode(int(value));
    else
        v.setMouseMode(int(value));
}

// Picks the one sync flag that ties the named property to the model; "mouse" and any unknown name
// give SyncMouseMode.
LmAbstractDocView::SyncFlag flagOf(const QString &prop)
{
    if (prop == QLatin1String("scale"))
        return LmAbstractDocView::SyncScale;
    if (prop == QLatin1String("rotation"))
        return LmAbstractDocView::SyncRotation;
    if (prop == QLatin1String("sizing"))
        return LmAbstractDocView::SyncSizingMode;
    return LmAbstractDocView::SyncMouseMode;
}

// Builds a range whose two points lie on the same page, from offset begin to offset end.
LmDocRange textRange(int page, int begin, int end)
{
    return LmDocRange(LmDocPoint(page, begin), LmDocPoint(page, end));
}

// Encodes a viewport the way a saved state carries it, so tests can compare saveState() output
// byte for byte and build states for restoreState().
QByteArray viewportBytes(const LmDocViewport &viewport)
{
    LmDocViewportMsg msg;
    viewport.serialize(msg);
    QByteArray bytes;
    lmSerializeMessage(msg, &bytes);
    return bytes;
}

// Builds serialized history with items entries; entry i points at page i and is labelled "item i",
// so navBytes(3) restores a stack of count 3.
QByteArray navBytes(int items)
{
    LmDocNavStack stack;
    for (int i = 0; i < items; ++i)
        stack.append(LmDocNavItem(textRange(i, 0, 1), i, QStringLiteral("item %1").arg(i)));
    LmDocNavStackMsg msg;
    stack.serialize(msg);
    QByteArray bytes;
    lmSerializeMessage(msg, &bytes);
    return bytes;
}

// The fields of a saved state; parts < 5 stops after that many fields.
QByteArray stateBytes(qint32 magic, qint32 version, const QByteArray &viewport, const QByteArray &nav, qint32 mode,
                      int parts = 5)
{
    // QDataStream writes each QByteArray as a 32-bit length followed by its bytes, so the fields
    // after the two qint32s are length-prefixed blobs.
    QByteArray state;
    QDataStream s(&state, QIODevice::WriteOnly);
    s << magic;
    // With parts == 2 the state holds only the magic and version, 8 bytes in all, which the "cut
    // after the version" row uses.
    if (parts > 1)
        s << version;
    if (parts > 2)
        s << viewport;
    if (parts > 3)
        s << nav;
    if (parts > 4)
        s << mode;
    return state;
}

} // namespace

// Drives LmAbstractDocView through LmTestDocView, whose hooks(), calls, text, visible, shown and
// current members record or feed what the base class does.
class TestAbstractDocView : public QObject
{
    Q_OBJECT

private:
    // Filled once in initTestCase(); openDoc() relies on the formats registered there.
    LmDocFactory m_factory;

    // Opens a test document through the factory under the given extension; with load false the
    // document is left unloaded so a test can call ensureLoaded() itself. Q_ASSERT guards a null
    // result only in debug builds.
    LmDocument *openDoc(const LmTestDoc &doc, const QString &ext = QStringLiteral("lmt"), bool load = true)
    {
        LmDocument *document = LmTestDoc::open(m_factory, doc, ext, load);
        Q_ASSERT(document);
        return document;
    }

private slots:
    // Must run before any test calls openDoc(), which QtTest guarantees by calling initTestCase
    // first.
    void initTestCase()
    {
        m_factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    }

    // The view is a QWidget that also answers casts to the interface, both through qobject_cast
    // and through the moc-generated qt_metacast, and widget() hands back the same object.
    void interfaceCast()
    {
        LmTestDocView view;
        QWidget *w = &view;
        QCOMPARE(qobject_cast<LmAbstractDocView *>(w), static_cast<LmAbstractDocView *>(&view));
        QCOMPARE(view.qt_metacast("LmAbstractDocView"), static_cast<void *>(static_cast<LmAbstractDocView *>(&view)));
        QCOMPARE(view.widget(), w);
    }

    // Each row sets one property on the view, optionally with its sync flag, and checks the view
    // value, the model value, the hook count, and whether a later change made directly on the
    // model reaches the view.
    void setters_data()
    {
        QTest::addColumn<QString>("prop");
        QTest::addColumn<bool>("sync");
        QTest::addColumn<double>("maxScale");
        QTest::addColumn<double>("external");   // the model changed by someone else first
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("view");
        QTest::addColumn<double>("model");
        QTest::addColumn<int>("hooks");
        QTest::addColumn<double>("later");      // the model changed by someone else afterwards
        QTest::addColumn<double>("viewLater");

        // Without a flag the model's external 2.0 stays unseen; setting the view's own 1.0 again
        // fires no hook and leaves the model at 2.0, and the later 3.0 is not followed.
        QTest::newRow("scale: the view's own value") << "scale" << false << 4.0 << 2.0 << 1.0 << 1.0 << 2.0 << 0 << 3.0 << 1.0;
        // The view is clamped to the model's maximum: 2.0 becomes 1.5 in both view and model, and
        // without the flag the later 1.2 is ignored.
        QTest::newRow("scale: max 1.5, no flag") << "scale" << false << 1.5 << None << 2.0 << 1.5 << 1.5 << 1 << 1.2 << 1.5;
        QTest::newRow("scale: max 1.5, SyncScale") << "scale" << true << 1.5 << None << 2.0 << 1.5 << 1.5 << 1 << 1.2 << 1.2;
        // With SyncScale the value set equals the model's 2.0; the row expects the view to keep
        // 1.0 with no hook, yet it still follows the later 3.0.
        QTest::newRow("scale: SyncScale, the model's value") << "scale" << true << 4.0 << 2.0 << 2.0 << 1.0 << 2.0 << 0 << 3.0 << 3.0;
        // Rotation is folded into 0 to 359: -90 + 360 = 270. Row 194 does the same for 450 - 360 =
        // 90.
        QTest::newRow("rotation: -90 folds to 270") << "rotation" << false << 4.0 << None << -90.0 << 270.0 << 270.0 << 1 << 90.0 << 270.0;
        QTest::newRow("rotation: SyncRotation") << "rotation" << true << 4.0 << None << 450.0 << 90.0 << 90.0 << 1 << 180.0 << 180.0;
        QTest::newRow("sizing: no flag") << "sizing" << false << 4.0 << None << 0.0 << 0.0 << 0.0 << 1 << 1.0 << 0.0;
        QTest::newRow("sizing: SyncSizingMode") << "sizing" << true << 4.0 << None << 1.0 << 1.0 << 1.0 << 1 << 0.0 << 0.0;
        QTest::newRow("mouse: no flag") << "mouse" << false << 4.0 << None << 1.0 << 1.0 << 1.0 << 1 << 0.0 << 1.0;
        QTest::newRow("mouse: SyncMouseMode") << "mouse" << true << 4.0 << None << 1.0 << 1.0 << 1.0 << 1 << 0.0 << 0.0;
    }

    void setters()
    {
        QFETCH(QString, prop);
        QFETCH(bool, sync);
        QFETCH(double, maxScale);
        QFETCH(double, external);
        QFETCH(double, value);
        QFETCH(double, view);
        QFETCH(double, model);
        QFETCH(int, hooks);
        QFETCH(double, later);
        QFETCH(double, viewLater);

        LmDocModel *m = newModel();
        m->setMaxScale(maxScale);
        LmTestDocView v;
        v.setDocModel(m);
        // Captured before any external change so the next check proves an unsynced view does not
        // pick up model changes.
        const double before = viewValue(v, prop);
        if (external != None)
            setModelValue(m, prop, external);
        QCOMPARE(viewValue(v, prop), before);   // no flag yet: unseen
        if (sync)
            v.setSyncFlags(flagOf(prop));
        // Drops the hooks recorded by setDocModel() so only those from the single setViewValue()
        // call are counted.
        v.hooks().clear();
        QSignalSpy mouseSpy(&v, SIGNAL(mouseModeChanged()));

        setViewValue(v, prop, value);
        QCOMPARE(viewValue(v, prop), view);
        QCOMPARE(modelValue(m, prop), model);
        const QString hook = prop + QLatin1Char(' ');
        // Hooks are recorded as "<prop> <value>"; the anchored prefix, for example "^scale ",
        // counts only the hooks for this property.
        QCOMPARE(v.hooks().filter(QRegularExpression(QLatin1Char('^') + hook)).size(), hooks);
        // For the mouse mode, every hook should be matched by one mouseModeChanged() signal.
        if (prop == QLatin1String("mouse"))
            QCOMPARE(mouseSpy.count(), hooks);

        setModelValue(m, prop, later);
        QCOMPARE(viewValue(v, prop), viewLater);

        // Flags cleared again: the model is no longer followed.
        v.setSyncFlags({});
        // Writes the model value from the row's model column back; with no flags the view must
        // keep viewLater.
        setModelValue(m, prop, model);
        QCOMPARE(viewValue(v, prop), viewLater);
        m->release();
    }

    // setDocModel() copies scale, rotation, continuity, layout, sizing and mouse mode from the
    // model without firing their hooks; only the "document" hook appears.
    void setDocModelCopiesWithoutHooks()
    {
        LmDocModel *m = newModel();
        m->setScale(2.5);
        m->setRotation(180);
        m->setContinuous(false);
        m->setLayoutMode(LmDocModel::DoublePage);
        m->setSizingMode(LmDocModel::FitPage);
        m->setMouseMode(LmDocModel::DragPage);
        LmTestDocView v;
        v.setDocModel(m);
        QCOMPARE(v.scale(), 2.5);
        QCOMPARE(v.rotation(), 180);
        QCOMPARE(v.sizingMode(), 1);
        QCOMPARE(v.mouseMode(), 1);
        QVERIFY(!v.priv()->continuous);
        QCOMPARE(v.priv()->layoutMode, 1);
        QCOMPARE(v.hooks(), QStringList{QStringLiteral("document")});
        QCOMPARE(v.docModel(), m);
        // Setting the model already held must not fire "document" again, so the hook count stays
        // at 1.
        v.setDocModel(m);   // the same model: nothing
        QCOMPARE(v.hooks().size(), 1);
        m->release();
    }

    // Without a model every setter and action here is ignored: the view keeps its defaults (scale
    // 1.0, rotation 0, sizing 2, mouse 0) and calls nothing on the test view.
    void noModel()
    {
        LmTestDocView v;
        v.setScale(2.0);
        v.setRotation(90);
        v.setSizingMode(0);
        v.setMouseMode(1);
        v.setDocViewport(LmDocViewport(textRange(0, 0, 1), 2.0, 90, true, 0, 0));
        v.triggerAction(LmAbstractDocView::ZoomIn);
        v.triggerAction(LmAbstractDocView::ZoomOut);
        v.triggerAction(LmAbstractDocView::RotateLeft);
        v.triggerAction(LmAbstractDocView::FirstPage);
        v.triggerAction(LmAbstractDocView::LastPage);
        QCOMPARE(v.scale(), 1.0);
        QCOMPARE(v.rotation(), 0);
        QCOMPARE(v.sizingMode(), 2);
        QCOMPARE(v.mouseMode(), 0);
        QVERIFY(v.calls.isEmpty());
        QVERIFY(!v.canZoomIn());
        QVERIFY(!v.canZoomOut());
        QVERIFY(!v.action(LmAbstractDocView::RotateLeft)->isEnabled());
        QVERIFY(!v.action(LmAbstractDocView::ZoomIn)->isEnabled());
        // Copy stays enabled even with no model, unlike the zoom and rotate actions.
        QVERIFY(v.action(LmAbstractDocView::Copy)->isEnabled());
    }

    // Paged rows multiply by 1.2 or by its reciprocal; fluid rows add or subtract 0.1. For 0.21
    // paged out, 0.21 * 0.8333 is about 0.175, which is clamped up to the minimum 0.2.
    void zoom_data()
    {
        QTest::addColumn<bool>("additive");
        QTest::addColumn<int>("action");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("expected");

        QTest::newRow("paged in") << false << int(LmAbstractDocView::ZoomIn) << 1.0 << 1.0 * 1.2;
        QTest::newRow("paged out") << false << int(LmAbstractDocView::ZoomOut) << 1.2 << 1.2 * 0.8333333333333334;
        QTest::newRow("paged out to the minimum") << false << int(LmAbstractDocView::ZoomOut) << 0.21 << 0.2;
        QTest::newRow("fluid in") << true << int(LmAbstractDocView::ZoomIn) << 1.0 << 1.1;
        QTest::newRow("fluid out") << true << int(LmAbstractDocView::ZoomOut) << 1.0 << 0.9;
    }

    void zoom()
    {
        QFETCH(bool, additive);
        QFETCH(int, action);
        QFETCH(double, start);
        QFETCH(double, expected);

        LmDocModel *m = newModel();
        m->setScale(start);
        QCOMPARE(m->sizingMode(), 2);   // fit width
        // The view is built with (!additive, additive), so additive rows get the fluid stepping
        // named in their row labels.
        LmTestDocView v(!additive, additive);
        v.setDocModel(m);
        v.action(LmAbstractDocView::DocAction(action))->trigger();
        // A zoom action leaves fit width (sizing 2) for sizing 0 in both the view and the model.
        QCOMPARE(v.sizingMode(), 0);
        QCOMPARE(m->sizingMode(), 0);
        QCOMPARE(v.scale(), expected);
        QCOMPARE(m->scale(), expected);
        // The sizing mode changes before the scale.
        QCOMPARE(v.hooks().mid(1), (QStringList{QStringLiteral("sizing 0"), QStringLiteral("scale %1").arg(expected)}));
        m->release();
    }

    // Zooming needs more than 0.0001 of headroom: with a 1.0 scale, limits of 1.0001 and 0.9999
    // disable both directions, while 1.0002 and 0.9998 enable them.
    void zoomLimits()
    {
        LmDocModel *m = newModel();
        LmTestDocView v;
        v.setDocModel(m);
        m->setMaxScale(1.0001);
        m->setMinScale(0.9999);
        QVERIFY(!v.canZoomIn());    // exactly 0.0001 above: no
        QVERIFY(!v.canZoomOut());
        m->setMaxScale(1.0002);
        m->setMinScale(0.9998);
        QVERIFY(v.canZoomIn());
        QVERIFY(v.canZoomOut());
        LmTestDocView fluid(false, true);
        fluid.setDocModel(m);
        // The fluid view disables RotateRight even with a model, while the default view enables
        // it.
        QVERIFY(!fluid.action(LmAbstractDocView::RotateRight)->isEnabled());
        QVERIFY(v.action(LmAbstractDocView::RotateRight)->isEnabled());
        m->release();
    }

    // RotateLeft from 0 gives 270 in both model and view; two RotateRight steps then go 270 to 0
    // to 90.
    void rotateActions()
    {
        LmDocModel *m = newModel();
        LmTestDocView v;
        v.setDocModel(m);
        v.triggerAction(LmAbstractDocView::RotateLeft);
        QCOMPARE(m->rotation(), 270);
        QCOMPARE(v.rotation(), 270);
        v.triggerAction(LmAbstractDocView::RotateRight);
        v.triggerAction(LmAbstractDocView::RotateRight);
        QCOMPARE(v.rotation(), 90);
        m->release();
    }

    // There are exactly 12 actions, indices 0 to 11; -1 and 12 give null. Each action is created
    // once, owned by priv(), and carries its index in data().
    void actionTable()
    {
        LmTestDocView v;
        QVERIFY(!v.action(LmAbstractDocView::DocAction(-1)));
        QVERIFY(!v.action(LmAbstractDocView::DocAction(12)));
        const QStringList texts{"First Page", "Previous Page", "Next Page", "Last Page", "Previous View", "Next View",
                                "Rotate Left", "Rotate Right", "Zoom In", "Zoom Out", "Copy", "Select All"};
        for (int i = 0; i < 12; ++i) {
            QAction *a = v.action(LmAbstractDocView::DocAction(i));
            QVERIFY(a);
            QCOMPARE(a->text(), texts.at(i));
            QCOMPARE(a->data().toInt(), i);
            QCOMPARE(a->parent(), static_cast<QObject *>(v.priv()));
            QCOMPARE(v.action(LmAbstractDocView::DocAction(i)), a);
        }
        // Triggering an out-of-range action only logs this warning; ignoreMessage makes the test
        // fail if it is missing.
        QTest::ignoreMessage(QtWarningMsg, "invalid doc action: 12");
        v.triggerAction(LmAbstractDocView::DocAction(12));
        v.action(LmAbstractDocView::SelectAll)->trigger();
        QCOMPARE(v.calls, QStringList{QStringLiteral("selectAll")});
    }

    void pageActions()
    {
        LmDocModel *m = newModel();
        m->setDocument(openDoc(LmTestDoc::paged(5)));
        LmTestDocView v;
        v.setDocModel(m);
        QCOMPARE(v.pageCount(), 5);
        // Starting at page 0, the expected calls show PreviousPage there and NextPage at the last
        // page making no call: LastPage gives 4, NextPage nothing, PreviousPage 3, FirstPage 0.
        v.current = 0;
        v.triggerAction(LmAbstractDocView::PreviousPage);
        v.triggerAction(LmAbstractDocView::LastPage);
        v.triggerAction(LmAbstractDocView::NextPage);
        v.triggerAction(LmAbstractDocView::PreviousPage);
        v.triggerAction(LmAbstractDocView::FirstPage);
        QCOMPARE(v.calls, (QStringList{"setCurrentPage 4", "setCurrentPage 3", "setCurrentPage 0"}));

        // No pages: First and Last Page do nothing.
        m->setDocument(nullptr);
        QCOMPARE(v.pageCount(), 0);
        v.calls.clear();
        v.triggerAction(LmAbstractDocView::FirstPage);
        v.triggerAction(LmAbstractDocView::LastPage);
        v.triggerAction(LmAbstractDocView::NextPage);
        QVERIFY(v.calls.isEmpty());
        m->release();
    }

    // No model is needed: the history stack belongs to the view.
    void navActions()
    {
        LmTestDocView v;
        LmDocNavStack *stack = v.docNavStack();
        QCOMPARE(stack->stackLimit(), 128);
        // Appending 130 items against the 128 limit leaves 128, with the current entry at the top,
        // so only PreviousView is enabled.
        for (int i = 0; i < 130; ++i)
            stack->append(LmDocNavItem(textRange(i, 0, 1), i));
        QCOMPARE(stack->count(), 128);
        QVERIFY(v.action(LmAbstractDocView::PreviousView)->isEnabled());
        QVERIFY(!v.action(LmAbstractDocView::NextView)->isEnabled());
        const int current = stack->current();
        v.triggerAction(LmAbstractDocView::PreviousView);
        QCOMPARE(stack->current(), current - 1);
        QVERIFY(v.action(LmAbstractDocView::NextView)->isEnabled());
        v.action(LmAbstractDocView::NextView)->trigger();
        QCOMPARE(stack->current(), current);
    }

    // actionsUpdated: only when an action changed state or is not created yet.
    void actionsUpdated()
    {
        LmDocModel *m = newModel();
        m->setDocument(openDoc(LmTestDoc::paged(5)));
        LmTestDocView v;
        v.setDocModel(m);
        QSignalSpy spy(&v, SIGNAL(actionsUpdated()));

        // The first update signals because the page actions have no earlier state to compare with.
        v.setCurrentPage(0);            // page actions not created yet
        QCOMPARE(spy.count(), 1);
        for (int i = 0; i < 12; ++i)
            v.action(LmAbstractDocView::DocAction(i));
        QCOMPARE(spy.count(), 1);       // creation itself signals nothing
        QVERIFY(!v.action(LmAbstractDocView::FirstPage)->isEnabled());
        QVERIFY(v.action(LmAbstractDocView::LastPage)->isEnabled());

        emit v.viewportChanged();       // nothing changed
        emit v.currentPageChanged(0);
        QCOMPARE(spy.count(), 1);
        v.setCurrentPage(2);
        QCOMPARE(spy.count(), 2);
        QVERIFY(v.action(LmAbstractDocView::FirstPage)->isEnabled());
        // Pages 2 and 3 both have every page action enabled, so moving between them signals
        // nothing.
        v.setCurrentPage(3);            // the same states
        QCOMPARE(spy.count(), 2);
        // On the last of 5 pages NextPage and LastPage turn off, which counts as a change.
        v.setCurrentPage(4);
        QCOMPARE(spy.count(), 3);
        QVERIFY(!v.action(LmAbstractDocView::NextPage)->isEnabled());

        v.docNavStack()->append(LmDocNavItem(textRange(0, 0, 1), 0));
        QCOMPARE(spy.count(), 3);       // one entry: neither back nor forward
        v.docNavStack()->append(LmDocNavItem(textRange(1, 0, 1), 1));
        QCOMPARE(spy.count(), 4);
        QVERIFY(v.action(LmAbstractDocView::PreviousView)->isEnabled());

        // Lowering the maximum to the current 1.0 takes effect on the next viewportChanged(); the
        // second emit finds ZoomIn already disabled and signals nothing.
        m->setMaxScale(1.0);
        emit v.viewportChanged();
        QCOMPARE(spy.count(), 5);
        QVERIFY(!v.action(LmAbstractDocView::ZoomIn)->isEnabled());
        emit v.viewportChanged();
        QCOMPARE(spy.count(), 5);
        m->release();
    }

    // The clipboard keeps "before" when the mouse mode is 1 or the selected text is empty; only
    // mouse mode 0 with text copies it.
    void copy()
    {
        LmDocModel *m = newModel();
        LmTestDocView v;
        v.setDocModel(m);
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("before"));
        v.text = QStringLiteral("selected words");
        v.setMouseMode(1);
        v.triggerAction(LmAbstractDocView::Copy);
        QCOMPARE(clipboard->text(), QStringLiteral("before"));
        v.setMouseMode(0);
        v.text.clear();
        v.triggerAction(LmAbstractDocView::Copy);
        QCOMPARE(clipboard->text(), QStringLiteral("before"));
        v.text = QStringLiteral("selected words");
        v.action(LmAbstractDocView::Copy)->trigger();
        QCOMPARE(clipboard->text(), QStringLiteral("selected words"));
        m->release();
    }

    // The same document is opened under three extensions; the "lmf" row expects 3, the sections of
    // fluidSample(), instead of the 4 pages.
    void pageCount_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<int>("count");
        QTest::newRow("lmtest: pages") << "lmt" << 4;
        QTest::newRow("lmmixed: pages") << "lmb" << 4;
        QTest::newRow("lmfluid: sections") << "lmf" << 3;
    }

    void pageCount()
    {
        QFETCH(QString, ext);
        QFETCH(int, count);
        // The sample's pages are replaced by four paged ones so the paged formats count 4.
        LmTestDoc doc = LmTestDoc::fluidSample();
        doc.pages = LmTestDoc::paged(4).pages;
        LmDocModel *m = newModel();
        m->setDocument(openDoc(doc, ext));
        LmTestDocView v;
        v.setDocModel(m);
        QCOMPARE(v.pageCount(), count);

        // A failed load counts nothing; a new document clears the history.
        v.docNavStack()->append(LmDocNavItem(textRange(0, 0, 1), 0));
        // A document whose load fails: opened unloaded, then loaded, so the failure arrives after
        // the view already holds the model.
        LmTestDoc broken;
        broken.loadError = QStringLiteral("broken");
        m->setDocument(openDoc(broken, ext, false));
        m->document()->ensureLoaded();
        QCOMPARE(v.pageCount(), 0);
        QCOMPARE(v.docNavStack()->count(), 0);
        m->release();
    }

    // A document loaded on another thread reaches the view on its own thread.
    void loadedOnAnotherThread()
    {
        LmDocModel *m = newModel();
        LmDocument *doc = openDoc(LmTestDoc::paged(3), QStringLiteral("lmt"), false);
        m->setDocument(doc);
        LmTestDocView v;
        v.setDocModel(m);
        QCOMPARE(v.pageCount(), 0);
        // Loads the document on a worker thread; the view should only see the result once its own
        // thread processes events.
        QThread *loader = QThread::create([doc] { doc->ensureLoaded(); });
        loader->start();
        // Ten-second timeout so a stuck load fails the test instead of hanging it.
        QVERIFY(loader->wait(10000));
        delete loader;
        // QTRY_COMPARE keeps spinning the event loop, which lets the cross-thread notification be
        // delivered before the count is checked.
        QTRY_COMPARE(v.pageCount(), 3);
        QCOMPARE(v.priv()->loadedOn, QThread::currentThread());
        m->release();
    }

    void annotationsAndModelLifetime()
    {
        LmDocModel *m = newModel();
        LmTestDocView v;
        v.setDocModel(m);
        LmAnnotations *set = m->book()->annotations();
        QVERIFY(set);
        set->append(new LmAnnotation(LmAnnotation::Highlight, textRange(0, 0, 2), QStringLiteral("a"),
                                     QDateTime::currentDateTimeUtc()));
        // An append to the book's annotation set reaches the view as "inserted 0 0".
        QVERIFY(v.hooks().contains(QStringLiteral("inserted 0 0")));

        // The model frees its book and the set before its destroyed signal.
        m->release();
        // Releasing the last reference destroys the model, and the view drops both its model
        // pointer and its annotation set.
        QVERIFY(!v.docModel());
        QVERIFY(!v.priv()->annotations);

        // A model without a book gives no set.
        LmDocModel *bare = newModel(false);
        v.setDocModel(bare);
        QVERIFY(!v.priv()->annotations);
        v.setDocModel(nullptr);
        bare->release();
    }

    // The view follows the book its model gets: the new book's set reaches
    // the hooks and the old one's no longer does; a model the view has left
    // is not followed.
    void annotationsFollowTheModelsBook()
    {
        LmDocModel *m = newModel();
        LmTestDocView v;
        v.setDocModel(m);
        LmBookInfo *old = m->book();
        // Extra reference so the old book outlives setBook() replacing it; balanced by
        // old->release() at the end.
        old->ref.ref();
        LmBookInfo *book = new LmBookInfo(QStringLiteral("other"));
        v.hooks().clear();
        m->setBook(book);
        // Replacing the book resets the view's annotation hooks once and switches the view to the
        // new book's set.
        QCOMPARE(v.hooks(), QStringList{QStringLiteral("reset")});
        QCOMPARE(v.priv()->annotations.data(), book->annotations());
        auto highlight = [] {
            return new LmAnnotation(LmAnnotation::Highlight, textRange(0, 0, 2), QString(), QDateTime::currentDateTimeUtc());
        };
        // The old book's set is no longer followed, so the hook list stays at the single "reset".
        old->annotations()->append(highlight());
        QCOMPARE(v.hooks(), QStringList{QStringLiteral("reset")});
        book->annotations()->append(highlight());
        QCOMPARE(v.hooks().last(), QStringLiteral("inserted 0 0"));
        m->setBook(nullptr);
        QVERIFY(!v.priv()->annotations);
        QCOMPARE(v.hooks().last(), QStringLiteral("reset"));

        LmDocModel *other = newModel();
        v.setDocModel(other);
        v.hooks().clear();
        // After the view moves to another model, a book change on m leaves the hooks empty and the
        // view keeps other's set.
        m->setBook(old);
        QVERIFY(v.hooks().isEmpty());
        QCOMPARE(v.priv()->annotations.data(), other->book()->annotations());
        v.setDocModel(nullptr);
        old->release();
        other->release();
        m->release();
    }

    // The view watches the stack it holds: deleting a stack it has let go of changes nothing,
    // deleting the current one leaves undoStack() null.
    void undoStack()
    {
        LmTestDocView v;
        QUndoStack *stack = new QUndoStack;
        v.setUndoStack(stack);
        QCOMPARE(v.undoStack(), stack);
        QUndoStack other;
        v.setUndoStack(&other);
        delete stack;   // no longer watched
        QCOMPARE(v.undoStack(), &other);
        v.setUndoStack(nullptr);
        QUndoStack *third = new QUndoStack;
        v.setUndoStack(third);
        delete third;
        QVERIFY(!v.undoStack());
    }

    // The viewport is null until the view reports a visible range; it then carries the range,
    // scale, rotation, continuity, layout and sizing.
    void viewport()
    {
        LmDocModel *m = newModel();
        LmTestDocView v;
        v.setDocModel(m);
        QVERIFY(v.docViewport().isNull());
        v.visible = textRange(2, 5, 40);
        m->setScale(1.5);
        v.setScale(1.5);
        QCOMPARE(v.docViewport(), LmDocViewport(textRange(2, 5, 40), 1.5, 0, true, 0, 2));

        // Rotation, sizing mode, then scale; continuous and layout stay.
        v.hooks().clear();
        // Applying a viewport sets rotation, sizing mode and scale in that order and shows its
        // range, but leaves continuous and layout mode as they were.
        v.setDocViewport(LmDocViewport(textRange(3, 0, 1), 2.0, 90, false, 1, 0));
        QCOMPARE(v.hooks(), (QStringList{"rotation 90", "sizing 0", "scale 2"}));
        QCOMPARE(v.shown, textRange(3, 0, 1));
        QCOMPARE(v.calls.last(), QStringLiteral("ensureVisible 200 150"));
        QVERIFY(v.priv()->continuous);
        QCOMPARE(v.priv()->layoutMode, 0);
        v.calls.clear();
        // A null viewport applies nothing and makes no calls.
        v.setDocViewport(LmDocViewport());
        QVERIFY(v.calls.isEmpty());

        // The viewport given may belong to code that the rotation reaches.
        LmDocViewport *saved = new LmDocViewport(textRange(4, 0, 1), 1.0, 180, true, 0, 0);
        // Deletes the viewport passed in as soon as the rotation step fires rotationChanged; the
        // test expects its range and scale to arrive after that deletion.
        QMetaObject::Connection dropSaved = connect(m, &LmDocModel::rotationChanged, this, [&saved]() {
            delete saved;
            saved = nullptr;
        });
        v.setDocViewport(*saved);
        QVERIFY(!saved);
        QCOMPARE(v.shown, textRange(4, 0, 1));
        QCOMPARE(v.scale(), 1.0);
        disconnect(dropSaved);
        m->release();
    }

    void saveState()
    {
        LmDocModel *m = newModel();
        m->setScale(1.5);
        LmTestDocView v;
        v.setDocModel(m);
        v.visible = textRange(1, 0, 5);
        v.setMouseMode(1);
        v.docNavStack()->append(LmDocNavItem(textRange(0, 0, 1), 0, QStringLiteral("first")));
        v.docNavStack()->append(LmDocNavItem(textRange(1, 0, 1), 1, QStringLiteral("second")));

        // Five fields: magic, version, serialized viewport, serialized history, mouse mode.
        const QByteArray state = v.saveState();
        QCOMPARE(state.left(8), QByteArray("\x00\x00\x9c\x24\x00\x00\x00\x02", 8));
        QDataStream s(state);
        qint32 magic, version, mode;
        QByteArray viewport, nav;
        s >> magic >> version >> viewport >> nav >> mode;
        QCOMPARE(s.status(), QDataStream::Ok);
        // atEnd() confirms the state holds no bytes beyond the five fields.
        QVERIFY(s.atEnd());
        QCOMPARE(magic, 39972);
        QCOMPARE(version, 2);
        QCOMPARE(mode, 1);
        QCOMPARE(viewport, viewportBytes(v.docViewport()));
        LmDocNavStackMsg navMsg;
        QVERIFY(lmParseMessage(nav, &navMsg));
        QCOMPARE(navMsg.items_size(), 2);

        // Round trip into another view.
        LmDocModel *m2 = newModel();
        LmTestDocView w;
        w.setDocModel(m2);
        // Restoring into a fresh view brings back scale, shown range, both history entries with
        // their text, and the mouse mode.
        QVERIFY(w.restoreState(state));
        QCOMPARE(w.scale(), 1.5);
        QCOMPARE(w.shown, textRange(1, 0, 5));
        QCOMPARE(w.docNavStack()->count(), 2);
        QCOMPARE(w.docNavStack()->itemAt(1)->text(), QStringLiteral("second"));
        QCOMPARE(w.mouseMode(), 1);

        // Without a visible range the state carries the null viewport.
        v.visible = LmDocRange();
        // With no visible range the viewport field holds the encoding of LmDocViewport(), not an
        // empty blob.
        QDataStream s2(v.saveState());
        s2 >> magic >> version >> viewport;
        QCOMPARE(viewport, viewportBytes(LmDocViewport()));
        m->release();
        m2->release();
    }

    // Each row gives a state, the warning it must log, the return value, and which of viewport,
    // history and mouse mode should end up restored.
    void restoreState_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("viewportApplied");
        QTest::addColumn<bool>("historyRestored");
        QTest::addColumn<bool>("modeRestored");

        const QByteArray vp = viewportBytes(LmDocViewport(textRange(4, 0, 3), 2.0, 0, true, 0, 2));
        const QByteArray nav = navBytes(3);
        const QString badViewport = QStringLiteral("invalid docview state viewport data");
        // The base value 39972 with version 2 is the only accepted header; 39973 or version 3
        // reject the state before anything is applied.
        QTest::newRow("whole") << stateBytes(39972, 2, vp, nav, 1) << QString() << true << true << true << true;
        QTest::newRow("magic") << stateBytes(39973, 2, vp, nav, 1) << "invalid docview state magic: 39973"
                               << false << false << false << false;
        // Reading a qint32 from an empty stream yields 0, hence the warning about magic 0.
        QTest::newRow("empty") << QByteArray() << "invalid docview state magic: 0" << false << false << false << false;
        QTest::newRow("version 3") << stateBytes(39972, 3, vp, nav, 1) << "invalid docview state version: 3"
                                   << false << false << false << false;
        QTest::newRow("cut after the version") << stateBytes(39972, 2, vp, nav, 1, 2) << badViewport
                                               << false << false << false << false;
        // A state missing only the mouse mode is still reported with the viewport warning, and
        // nothing is applied.
        QTest::newRow("cut before the mouse mode") << stateBytes(39972, 2, vp, nav, 1, 4) << badViewport
                                                   << false << false << false << false;
        // 8 bytes of header, the 4-byte length and bytes of the viewport, then 6 bytes: the
        // history's 4-byte length plus 2 of its bytes.
        QTest::newRow("cut inside the history") << stateBytes(39972, 2, vp, nav, 1).left(8 + 4 + vp.size() + 6)
                                                << badViewport << false << false << false << false;
        QTest::newRow("viewport bytes") << stateBytes(39972, 2, QByteArray("\xff\xff", 2), nav, 1) << badViewport
                                        << false << false << false << false;
        // Scales that are NaN or infinite are rejected with the same viewport warning.
        QTest::newRow("scale not finite")
                << stateBytes(39972, 2, viewportBytes(LmDocViewport(textRange(4, 0, 3),
                                                                    std::numeric_limits<double>::quiet_NaN(), 0, true, 0, 2)),
                              nav, 1)
                << badViewport << false << false << false << false;
        QTest::newRow("scale infinite")
                << stateBytes(39972, 2, viewportBytes(LmDocViewport(textRange(4, 0, 3),
                                                                    std::numeric_limits<double>::infinity(), 0, true, 0, 2)),
                              nav, 1)
                << badViewport << false << false << false << false;
        // The viewport is applied before the history is parsed, so bad history bytes return false
        // with the viewport already in place.
        QTest::newRow("history bytes") << stateBytes(39972, 2, vp, QByteArray("\xff", 1), 1)
                                       << "invalid docview state navstack data" << false << true << false << false;
        // A null viewport is skipped but counts as valid: history and mouse mode are still
        // restored and the result is true.
        QTest::newRow("null viewport") << stateBytes(39972, 2, viewportBytes(LmDocViewport()), nav, 1) << QString()
                                       << true << false << true << true;
    }

    void restoreState()
    {
        QFETCH(QByteArray, state);
        QFETCH(QString, warning);
        QFETCH(bool, result);
        QFETCH(bool, viewportApplied);
        QFETCH(bool, historyRestored);
        QFETCH(bool, modeRestored);

        LmDocModel *m = newModel();
        LmTestDocView v;
        v.setDocModel(m);
        // One "mine" entry, scale 1.0 and mouse mode 0 are the baseline a rejected state must
        // leave untouched.
        v.docNavStack()->append(LmDocNavItem(textRange(0, 0, 1), 0, QStringLiteral("mine")));
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
        QCOMPARE(v.restoreState(state), result);
        QCOMPARE(v.scale(), viewportApplied ? 2.0 : 1.0);
        QCOMPARE(v.shown, viewportApplied ? textRange(4, 0, 3) : LmDocRange());
        QCOMPARE(v.docNavStack()->count(), historyRestored ? 3 : 1);
        QCOMPARE(v.mouseMode(), modeRestored ? 1 : 0);
        m->release();
    }
};

// Provides main() and the application object that the clipboard and widgets in these tests need.
QTEST_MAIN(TestAbstractDocView)
#include "tst_lmabstractdocview.moc"
