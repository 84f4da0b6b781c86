// The main window on the offscreen platform, with recording views in its two
// pages and every platform service scripted (clock, idle time, pointer,
// message boxes, shell).
#include "core/AssistQueue.h"
#include "core/Config.h"
#include "core/Error.h"
#include "core/DataTable.h"
#include "core/Error.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SyncFolder.h"
#include "settings/PasswordElsewhere.h"
#include "tests/CheapLogin.h"
#include "platform/Paths.h"
#include "platform/Scripted.h"
#include "platform/Window.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "tests/QtWait.h"
#include "tests/TestPaths.h"
#include "ui/main/HostedView.h"
#include "ui/main/MainForm.h"
#include "ui/main/MainLogic.h"
#include "ui/main/NimbrelApplication.h"
#include "ui/dialogs/StoreDialogs.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <stdexcept>

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <malloc.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace nimbrel;

namespace {

// SetUp opens the configuration and derives the session key from this one text, so typing it on
// the lock panel has to unlock the window again.
const QString kPassword = QStringLiteral("123456");

// A view that records what the main window asks of it. "c:" is the contacts
// view, "p:" the password box view.
class RecordingView : public IHostedView {
public:
    RecordingView(QString prefix, QStringList* log) : m_prefix(std::move(prefix)), m_log(log), m_widget(new QWidget)
    {
        m_widget->setObjectName(m_prefix + QStringLiteral("view"));
        // SetUp derives the key before any window is made, so a view normally starts open, as it
        // would after a login.
        m_open = HasSessionKey();   // a view opens its store at creation when a key exists
    }
    // Qt deletes a widget together with its parent, and the window may have put this one on a
    // page. The QPointer is null by then and the delete does nothing, so the widget is not freed
    // twice.
    ~RecordingView() override { delete m_widget.data(); }

    QWidget* Widget() override { return m_widget; }
    void OpenStore() override
    {
        Log(QStringLiteral("open"));
        // The two throws drive two different paths in the window: a DataTableError leaves only
        // this store closed, while any other exception sends the whole window back to the locked
        // state. m_open is set after both, so a failed open leaves the store closed.
        if (openError)
            throw *openError;
        if (openFailsOther)
            throw std::runtime_error("the tree could not be filled");
        m_open = true;
    }
    void ClearView() override { Log(QStringLiteral("clear")); }
    void CloseStore() override
    {
        Log(QStringLiteral("close"));
        // Save may throw, and m_open is then still true: a failed close leaves the store open with
        // its changes. The lock tests expect the window to answer this with SealUnsavedAndClose.
        Save();
        m_open = false;
    }
    void SaveStore() override
    {
        Log(QStringLiteral("save"));
        Save();
    }
    QString SealUnsavedAndClose() override
    {
        Log(QStringLiteral("seal"));
        // Cleared before the possible throw below, so the store counts as closed even when sealing
        // fails. TheLockEngagesEvenWhenTheChangesCannotBeSealed relies on this order.
        m_open = false;
        if (sealFails)
            throw DataTableError(DataTableError::Reason::WriteFailed, m_prefix + QStringLiteral("store.dat.unsaved-1"),
                                 QStringLiteral("no room"));
        // Only the letter of the prefix goes into the file name: "p:" gives pstore.dat.unsaved-1
        // in the app folder. The file is created empty; the lock message is checked for the end of
        // this name.
        QString path = Global().appFolder + m_prefix.left(1) + QStringLiteral("store.dat.unsaved-1");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        return path;
    }
    void ApplySkinColors() override { Log(QStringLiteral("colors")); }
    void IdleRefresh() override { ++idleRefreshes; }
    bool IsStoreOpen() const override { return m_open; }

    // Switches that a test may set at any point after the window is made. The two open switches
    // act in OpenStore, saveFails acts in SaveStore and CloseStore through Save, and sealFails
    // acts in SealUnsavedAndClose.
    std::optional<DataTableError> openError;
    bool openFailsOther = false;
    bool saveFails = false;
    bool sealFails = false;
    int idleRefreshes = 0;

private:
    void Save()
    {
        // A closed store has nothing to write, so saveFails has an effect only while m_open is
        // true. After a seal, a further close of the same view therefore passes without an error.
        if (m_open && saveFails)
            throw DataTableError(DataTableError::Reason::WriteFailed, m_prefix + QStringLiteral("store.dat"),
                                 QStringLiteral("disk full"));
    }
    // Both views append to the same list, for example "c:close" and then "p:close", so a test can
    // compare the order of calls across the two views as well as within one.
    void Log(const QString& what) { m_log->append(m_prefix + what); }

    QString m_prefix;
    QStringList* m_log;
    QPointer<QWidget> m_widget;
    bool m_open = false;
};

// Searches the whole tree below the window by object name and gives null when there is no match.
// Unlike Child below, it records no failure of its own.
QAction* Action(QWidget* window, const char* name)
{
    return window->findChild<QAction*>(QString::fromLatin1(name));
}

QMenu* Menu(QWidget* window, const char* name) { return window->findChild<QMenu*>(QString::fromLatin1(name)); }

// A missing widget is recorded as a failure with its name, but null is still returned. It has to
// be EXPECT: GoogleTest's ASSERT macros leave the function with a plain return and do not compile
// in one that returns a value.
template <typename T>
T* Child(QWidget* window, const char* name)
{
    T* w = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// The controls sit in different parents, such as the title panel and the lock panel. Mapping each
// one to the window gives rectangles that can be compared with each other.
QRect InWindow(QWidget* window, QWidget* w) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

// The position is local to the target, and the global one is worked out from where the target is
// at this moment. Qt expects NoButton as the causing button of a move; the held buttons go in
// separately. sendEvent returns after the handler has run, so the result can be checked at once.
void SendMouse(QWidget* target, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, QPointF(pos), QPointF(target->mapToGlobal(pos)),
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &e);
}

// SetUp prepares folders, record and session key but makes no window. A test can therefore change
// slots of the record first and see how the window reads them when Make creates it.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // The globals and the session key belong to the process, not to the test, so what an
        // earlier test left must go first. SetFolders then fills in the folders used below, so the
        // reset cannot come after it.
        Global() = GlobalValues{};
        ClearSessionKey();
        platform.paths.appDataRoot = root.filePath(QStringLiteral("appdata"));
        platform.paths.programFolder = root.filePath(QStringLiteral("prog"));
        SetFolders(root.filePath(QStringLiteral("appdata/Quorvel")), platform.paths.programFolder);
        ASSERT_TRUE(QDir().mkpath(Global().dataFolder));
        // The program folder: the built skins and the help page.
        const QString bin = nimbrel::testing::BinDir();
        QDir().mkpath(SkinFolder());
        // The skins are copied, not used in place, because some tests delete or rename files in
        // this folder. The built ones must stay whole for the other tests.
        for (const QString& f : QDir(bin + QStringLiteral("/Skin")).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(bin + QStringLiteral("/Skin/") + f, SkinFolder() + f));
        ASSERT_TRUE(QFile::copy(bin + QStringLiteral("/Help.html"), Global().programFolder + QStringLiteral("Help.html")));
        // A fixed moment on the scripted clock makes the start and exit texts in the record
        // predictable. A test that needs time to pass moves this value on and sets it again.
        now = QDateTime(QDate(2026, 3, 2), QTime(9, 0, 0));
        platform.input.SetDateTime(now);
        OpenConfig();
        // Has to follow OpenConfig: only the password is passed in, and the derivation settings
        // reach Global() from the record that OpenConfig reads.
        DeriveSessionKey(kPassword);
    }

    void TearDown() override
    {
        // The window goes first, while the record and the session key still exist, because its
        // destruction closes the stores and saves the record. With Global() reset earlier it would
        // have nothing to write to.
        window.reset();
        ClearSessionKey();
        Global() = GlobalValues{};
        // Counted last, so that a message shown while the window was being destroyed is included
        // too.
        EXPECT_EQ(platform.messages.unexpectedCount(), 0);
    }

    QString SkinFolder() const { return Global().programFolder + QStringLiteral("Skin/"); }

    // The salt, the hash and the derivation settings must come from the same record that config
    // points to, so all four are set together. EndRun calls this again, because the window frees
    // the record when it goes.
    void OpenConfig()
    {
        Global().config = OpenConfiguration(Global().dataFolder, 0, kPassword);
        Global().passwordSalt = Config().GetProp(slot::PasswordSalt).GetText();
        Global().storedHash = StoredPasswordHash(Config());
        Global().loginKdf = ReadLoginKdf(Config());
    }
    // Valid only while a record is open. After the window is destroyed there is none until
    // OpenConfig has run, and a reference taken before EndRun points into the freed record.
    static TDataTable& Config() { return *Global().config; }

    // The record as it is on the disk now.
    std::unique_ptr<TDataTable> ConfigOnDisk() { return OpenConfiguration(Global().dataFolder, 0, kPassword); }

    TfrmMain& Make(bool contactsFactory = true, bool passboxFactory = true)
    {
        MainWindowSetup setup;
        // A factory left out stays an empty function in the setup, which is how a page without a
        // view is tested. The window owns the views; contacts and passbox are plain pointers into
        // it and end with it.
        if (contactsFactory)
            setup.contactsView = [this](QWidget*) {
                ++contactsMade;
                auto v = std::make_unique<RecordingView>(QStringLiteral("c:"), &log);
                contacts = v.get();
                return v;
            };
        if (passboxFactory)
            setup.passboxView = [this](QWidget*) {
                ++passboxMade;
                auto v = std::make_unique<RecordingView>(QStringLiteral("p:"), &log);
                passbox = v.get();
                return v;
            };
        // The new window would be built before an earlier one is destroyed, and that one's end
        // would free the record the new one uses. Tests with several runs therefore call EndRun
        // before the next Make.
        window = std::make_unique<TfrmMain>(std::move(setup));
        return *window;
    }

    TfrmMain& MakeShown()
    {
        TfrmMain& w = Make();
        // Tests run the 10-second save themselves; on a loaded machine the
        // real timer could otherwise add a save in the middle of a test.
        if (auto* timer = w.findChild<QTimer*>(QStringLiteral("Timer3")))
            timer->stop();
        w.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        // Drops whatever the creation and the first show asked of the views, so the logs compared
        // in a test begin with the test's own steps.
        log.clear();
        return w;
    }

    // Ends the run as closing the window does: the destruction saves and frees the record.
    void EndRun()
    {
        window.reset();
        // The views ended with the window, so these pointers would dangle. They are set again when
        // the next Make runs its factories.
        contacts = passbox = nullptr;
        ASSERT_FALSE(Global().config) << "the window frees the record";
        // Reads the record back from its file. What a test checks after EndRun is therefore what
        // the window really saved, not what was left in memory.
        OpenConfig();
    }

    // Clears first, so that text left from an earlier attempt does not become part of the
    // password. The Return is handled within the call, so tests look at IsLocked right after it.
    void Type(TfrmMain& w, const QString& text)
    {
        auto* edit = Child<QLineEdit>(&w, "editPass");
        edit->clear();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }

    // Worked out afresh at each call, as the window may have moved. With the scripted pointer
    // here, the count of ticks outside the window stays at 0 and cannot cause a lock.
    QPoint InsideWindow(TfrmMain& w) const { return w.mapToGlobal(QPoint(w.width() / 2, w.height() / 2)); }

    QTemporaryDir root;
    ScriptedPlatform platform;
    QStringList log;
    QDateTime now;
    int contactsMade = 0;
    int passboxMade = 0;
    RecordingView* contacts = nullptr;
    RecordingView* passbox = nullptr;
    // Declared last and so destroyed first of the members, ahead of the log its views write to,
    // the scripted platform and the folder. TearDown normally ends it even earlier.
    std::unique_ptr<TfrmMain> window;
};

// ---- Placement and the bookkeeping of a run -----------------------------------

TEST_F(MainWindowTest, StoredPositionIsUsedUnlessBothLeftAndTopAreNotAbove0OrItIsOffScreen)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(QGuiApplication::screens().size(), 1);
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    // The centre comes from the full screen, while the limits in the table below come from the
    // available area. The two differ where a desktop keeps room for a bar.
    const QPoint centre((screen.width() - TfrmMain::kDesignWidth) / 2, (screen.height() - TfrmMain::kDesignHeight) / 2);
    // A pair is kept when at least one value is above 0: (-20, 40) and (40, 0) stay, (-20, -1) is
    // centred. The later rows vary how much of the caption can be reached: about 60 pixels of its
    // width is too little, about 120 is enough, and 10 rows from the bottom is too low.
    struct Case {
        int left, top;
        QPoint expected;
    } cases[] = {
        {0, 0, centre},
        {-20, -1, centre},
        {-20, 40, QPoint(-20, 40)},
        {40, 0, QPoint(40, 0)},
        {120, 80, QPoint(120, 80)},
        // A caption that no screen shows enough of to grab (a screen that is
        // gone, a lower resolution) is centred.
        {area.right() + 200, area.bottom() + 100, centre},
        {area.right() - 60, 40, centre},
        {-TfrmMain::kDesignWidth + 60, 40, centre},
        {40, area.bottom() - 10, centre},
        {area.right() - 120, 40, QPoint(area.right() - 120, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.left << "," << c.top);
        Config().GetProp(slot::WindowLeft).SetValue(c.left);
        Config().GetProp(slot::WindowTop).SetValue(c.top);
        TfrmMain& w = Make();
        EXPECT_EQ(w.pos(), c.expected);
        EXPECT_EQ(w.size(), QSize(TfrmMain::kDesignWidth, TfrmMain::kDesignHeight));
        // The window writes the place it really took back into the record when it is created. A
        // pair that lay off the screen is thus replaced even before the window is moved or closed.
        EXPECT_EQ(Config().GetProp(slot::WindowLeft).GetValue(), c.expected.x());
        EXPECT_EQ(Config().GetProp(slot::WindowTop).GetValue(), c.expected.y());
        EndRun();
    }
}

TEST_F(MainWindowTest, EachRunCountsAStartAndItsWholeMinutesAndKeepsPositionAndPage)
{
    EXPECT_TRUE(Config().GetProp(slot::LastStart).GetText().isEmpty());
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        TfrmMain& w = Make();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        if (run > 1) {
            // Each run ends one pixel further right: run 1 moves the window to x 151, and run 2
            // expects 150 + 2 - 1 = 151. A position left over from an older run would show.
            EXPECT_EQ(w.pos(), QPoint(150 + run - 1, 90)) << "opens where the last run ended";
            EXPECT_EQ(w.size(), QSize(TfrmMain::kDesignWidth, TfrmMain::kDesignHeight)) << "size is not kept";
            EXPECT_EQ(Child<QTabWidget>(&w, "pgMain")->currentIndex(), 1);
        }
        EXPECT_EQ(Config().GetProp(slot::LastStart).GetText(), DateTimeText(now));
        w.move(150 + run, 90);
        w.resize(900, 700);
        Child<QTabWidget>(&w, "pgMain")->setCurrentIndex(1);
        // 479 seconds are 7 whole minutes, and rounding up would give 8. The rest is dropped at
        // each exit, not carried over: three runs add 21 minutes, although 3 times 479 seconds
        // would make 23.
        now = now.addSecs(7 * 60 + 59);   // 7 whole minutes
        platform.input.SetDateTime(now);
        EndRun();

        EXPECT_EQ(Config().GetProp(slot::StartCount).GetValue(), run);
        EXPECT_EQ(Config().GetProp(slot::MinutesOfUse).GetValue(), 7 * run);
        EXPECT_EQ(Config().GetProp(slot::WindowLeft).GetValue(), 150 + run);
        EXPECT_EQ(Config().GetProp(slot::WindowTop).GetValue(), 90);
        EXPECT_EQ(Config().GetProp(slot::ActivePage).GetValue(), 1);
        EXPECT_EQ(Config().GetProp(slot::LastExit).GetText(), DateTimeText(now));
        // The log is not cleared between the runs, as Make is used here and not MakeShown. One
        // close per view and run therefore adds up to the number of the run.
        EXPECT_EQ(log.count(QStringLiteral("c:close")), run) << "the views close their stores at the end";
        EXPECT_EQ(log.count(QStringLiteral("p:close")), run);
    }
}

TEST(MainLogic, UnreadableOrLaterStartTimeAddsNoMinutesButTheRestIsRecorded)
{
    TDataTable config;
    const QDateTime exit(QDate(2026, 3, 2), QTime(10, 0, 0));
    // From 09:30:30 to 10:00:00 are 29 and a half minutes, of which 29 count. A start after the
    // exit would give minus 60; it adds 0 instead, so the total never goes down when the clock was
    // set back.
    struct Case {
        const char* start;
        qint64 added;
    } cases[] = {{"2026-03-02 09:30:30", 29}, {"not a time", 0}, {"", 0}, {"2026-03-02 11:00:00", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // RecordExit adds to the stored total, so each case starts again from 100 and the cases do
        // not build on each other.
        config.GetProp(slot::MinutesOfUse).SetValue(100);
        config.GetProp(slot::LastStart).SetText(QString::fromLatin1(c.start));
        RecordExit(config, QPoint(3, 4), 1, exit);
        EXPECT_EQ(config.GetProp(slot::MinutesOfUse).GetValue(), 100 + c.added);
        // Position and exit time are written in the rows with an unusable start too, so a bad
        // start text costs only the minutes.
        EXPECT_EQ(config.GetProp(slot::WindowLeft).GetValue(), 3);
        EXPECT_EQ(config.GetProp(slot::LastExit).GetText(), DateTimeText(exit));
    }
}

// ---- Modules ------------------------------------------------------------------

TEST_F(MainWindowTest, AStoredTransparencyBelowTheVisibleMinimumStillShowsTheWindow)
{
    Config().GetProp(slot::Transparent).SetAsBool(true);
    Config().GetProp(slot::TransparencyLevel).SetValue(0);
    TfrmMain& w = Make();
    // Level 0 would make the window invisible, so 64 of 255 is used, an opacity of about 0.25. The
    // tolerance of 0.01 is between two and three of the 255 steps.
    EXPECT_NEAR(w.windowOpacity(), 64 / 255.0, 0.01);
    EXPECT_EQ(Config().GetProp(slot::TransparencyLevel).GetValue(), 0) << "the stored level stays as it was";
    w.SetTransparency(true, 180);
    EXPECT_NEAR(w.windowOpacity(), 180 / 255.0, 0.01);
}

TEST_F(MainWindowTest, ModuleMaskDecidesTabsAndViewsAndEverythingWorksWithOneMissing)
{
    // Bit 1 shows the contacts tab and bit 4 the password box tab. 29 is 16 + 8 + 4 + 1 and so
    // shows both. The third row leaves out the factory of the second page: its tab is there, but
    // View gives null.
    struct Case {
        int mask;
        bool contactsFactory, passboxFactory;
        bool contactsTab, passboxTab;
        int pageCode;
    } cases[] = {
        {1, true, true, true, false, PageContacts},
        {4, true, true, false, true, PagePassbox},
        {29, true, false, true, true, PageContacts},   // the password box view has not landed yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        Config().GetProp(slot::ModuleMask).SetValue(c.mask);
        // The run before saved its own page, so this is set back for each case. With mask 4 the
        // stored page 0 is hidden, and the window has to come up on the password box instead.
        Config().GetProp(slot::ActivePage).SetValue(0);
        contactsMade = passboxMade = 0;
        TfrmMain& w = Make(c.contactsFactory, c.passboxFactory);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        auto* pg = Child<QTabWidget>(&w, "pgMain");
        EXPECT_EQ(pg->isTabVisible(0), c.contactsTab);
        EXPECT_EQ(pg->isTabVisible(1), c.passboxTab);
        EXPECT_EQ(contactsMade, c.contactsTab ? 1 : 0);
        EXPECT_EQ(passboxMade, c.passboxTab && c.passboxFactory ? 1 : 0);
        EXPECT_EQ(w.View(MainPage::Contacts) != nullptr, c.contactsTab);
        EXPECT_EQ(w.View(MainPage::Passbox) != nullptr, c.passboxTab && c.passboxFactory);
        EXPECT_EQ(w.PageCode(), c.pageCode);

        w.resize(850, 640);
        // Only the page in front is measured, as a hidden page need not be laid out yet. The
        // comparison turns the tab index into a MainPage, so the values of that enum must stay in
        // the order of the tabs.
        for (MainPage page : {MainPage::Contacts, MainPage::Passbox})
            if (IHostedView* v = w.View(page); v && page == MainPage(pg->currentIndex())) {
                QApplication::processEvents();
                EXPECT_EQ(v->Widget()->size(), pg->currentWidget()->size()) << "the view fills its page";
            }
        // Save, lock and unlock go through both views, so with one view missing each of them has
        // to pass over the null pointer and still do its work for the other page.
        EXPECT_TRUE(w.SaveAll());
        ASSERT_TRUE(w.LockData());
        EXPECT_TRUE(Child<QFrame>(&w, "pnlPassword")->isVisible());
        Type(w, kPassword);
        EXPECT_FALSE(w.IsLocked());
        EndRun();
    }
}

// ---- The periodic save ---------------------------------------------------------

TEST_F(MainWindowTest, SaveAllWritesTheRecordAndBothStores)
{
    TfrmMain& w = MakeShown();
    Config().GetProp(slot::StayOnTop).SetAsBool(true);
    w.PeriodicSaveTimer();
    EXPECT_EQ(log, (QStringList{QStringLiteral("c:save"), QStringLiteral("p:save")}));
    // Opened again from the file, since the record in memory held the new value before the save
    // and would prove nothing.
    EXPECT_TRUE(ConfigOnDisk()->GetProp(slot::StayOnTop).GetAsBool());
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(platform.messages.records().empty());
}

TEST_F(MainWindowTest, AFailedPeriodicSaveIsShownOnceAndTriedAgainAtEachTick)
{
    TfrmMain& w = MakeShown();
    passbox->saveFails = true;
    // The window remembers that it has told of the failure, so three failing saves give one
    // message while both stores are still tried each time.
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_FALSE(w.SaveAll());
    ASSERT_EQ(platform.messages.records().size(), 1u) << "one message, not one every 10 seconds";
    EXPECT_TRUE(platform.messages.records()[0].text.contains(QStringLiteral("p:store.dat")));
    EXPECT_EQ(platform.messages.records()[0].caption, kDisplayTitle);
    EXPECT_EQ(log.count(QStringLiteral("p:save")), 3) << "tried again at each tick";
    EXPECT_EQ(log.count(QStringLiteral("c:save")), 3) << "the other store is still saved";
    // A failed save must not make the window close the store: the unsaved changes exist only in
    // it, and the next tick can still write them.
    EXPECT_TRUE(passbox->IsStoreOpen());

    // The good save clears the memory of the failure. The next failure then counts as new and
    // brings the second message.
    passbox->saveFails = false;
    EXPECT_TRUE(w.SaveAll());
    passbox->saveFails = true;
    EXPECT_FALSE(w.SaveAll());
    EXPECT_EQ(platform.messages.records().size(), 2u) << "a new failure after a good save is shown again";
}

TEST_F(MainWindowTest, AnEmptyStoredHashEndsTheProgramAtTheNextSave)
{
    TfrmMain& w = MakeShown();
    Global().storedHash.clear();
    w.SaveAll();
    // Waits for the end, as the close need not have happened by the time SaveAll returns.
    EXPECT_EVENTUALLY(!w.isVisible());
}

// ---- Frame, title buttons, layout --------------------------------------------------

TEST_F(MainWindowTest, LayoutFollowsAResizeAndACornerDrag)
{
    TfrmMain& w = MakeShown();
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::FramelessWindowHint));
    ASSERT_TRUE(w.LockData());   // the panel shows where it covers the page

    // The expected rectangles are worked out from W and H alone, so the same check serves the
    // design size, a resize and a drag. Events are processed first because layout follows a resize
    // through the event loop.
    auto check = [&](int W, int H) {
        SCOPED_TRACE(::testing::Message() << W << "x" << H);
        QApplication::processEvents();
        ASSERT_EQ(w.size(), QSize(W, H));
        const QRect close = InWindow(&w, Child<QToolButton>(&w, "btnClose"));
        const QRect max = InWindow(&w, Child<QToolButton>(&w, "btnMaximize"));
        const QRect min = InWindow(&w, Child<QToolButton>(&w, "btnMinimize"));
        const QRect menu = InWindow(&w, Child<QToolButton>(&w, "btnMenu"));
        // For a width of 900 the close button starts at 855 and ends 5 pixels before the edge. The
        // others follow to the left at 828, 801 and 772, each overlapping its neighbour by one
        // pixel, which is the + 1 in the sums.
        EXPECT_EQ(close, QRect(W - 40 - 5, 1, 40, 19));
        EXPECT_EQ(max, QRect(close.left() - 28 + 1, 1, 28, 19));
        EXPECT_EQ(min, QRect(max.left() - 28 + 1, 1, 28, 19));
        EXPECT_EQ(menu, QRect(min.left() - 30 + 1, 1, 30, 19));
        auto* pg = Child<QTabWidget>(&w, "pgMain");
        // 27 pixels lie above the pages and 28 below them, together the 55 taken from the height;
        // 6 are left on each side.
        EXPECT_EQ(pg->geometry(), QRect(6, 27, W - 12, H - 55));
        EXPECT_EQ(Child<QLabel>(&w, "lblCorner")->geometry(), QRect(W - 14, H - 14, 14, 14));
        EXPECT_EQ(Child<QFrame>(&w, "pnlPassword")->geometry(), InWindow(&w, pg->currentWidget()))
            << "the lock panel covers the page area below the tabs";
        auto* edit = Child<QLineEdit>(&w, "editPass");
        const QRect panel = Child<QFrame>(&w, "pnlPassword")->rect();
        EXPECT_EQ(edit->x(), (panel.width() - edit->width()) / 2 + 10);
        EXPECT_EQ(edit->y(), (panel.height() - edit->height()) / 2 - 20);
    };
    check(TfrmMain::kDesignWidth, TfrmMain::kDesignHeight);
    w.resize(900, 650);
    check(900, 650);

    auto* corner = Child<QLabel>(&w, "lblCorner");
    SendMouse(corner, QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton);
    // The pointer moves from (5, 5) to (35, 25) inside the corner, so the window grows by 30 and
    // 20, from 900 x 650 to 930 x 670.
    SendMouse(corner, QEvent::MouseMove, QPoint(35, 25), Qt::LeftButton);
    check(930, 670);
    // The corner moved with the edge: the same pointer spot no longer adds anything.
    SendMouse(corner, QEvent::MouseMove, QPoint(5, 5), Qt::LeftButton);
    check(930, 670);
    SendMouse(corner, QEvent::MouseButtonRelease, QPoint(5, 5), Qt::NoButton);
    // After the release a move without a held button must change nothing. If the drag were still
    // active, this one would add 40 in both directions.
    SendMouse(corner, QEvent::MouseMove, QPoint(45, 45), Qt::NoButton);
    check(930, 670);
}

TEST_F(MainWindowTest, EveryEdgeResizesTheWindow)
{
    TfrmMain& w = MakeShown();
    auto* title = Child<QWidget>(&w, "pnlTitle");
    // The pointer is kept in global coordinates and mapped into the target again for each event. A
    // drag at the left or top edge moves the window itself, so a local position kept from the
    // press would be wrong afterwards.
    auto drag = [&](QWidget* target, QPoint at, QPoint by) {
        const QPoint global = target->mapToGlobal(at);
        auto send = [&](QEvent::Type type, QPoint g, Qt::MouseButtons buttons) {
            QMouseEvent e(type, QPointF(target->mapFromGlobal(g)), QPointF(g), Qt::LeftButton, buttons, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &e);
        };
        send(QEvent::MouseButtonPress, global, Qt::LeftButton);
        send(QEvent::MouseMove, global + by, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, global + by, Qt::NoButton);
        QApplication::processEvents();
    };
    // The drags build on one another and start is never renewed, so each expected rectangle also
    // contains all the changes made before it.
    const QRect start = w.geometry();
    drag(&w, QPoint(w.width() - 2, 300), QPoint(40, 0));   // right edge
    EXPECT_EQ(w.geometry(), start.adjusted(0, 0, 40, 0));
    drag(&w, QPoint(1, 300), QPoint(-30, 0));   // left edge: the window grows to the left
    EXPECT_EQ(w.geometry(), start.adjusted(-30, 0, 40, 0));
    drag(&w, QPoint(300, w.height() - 2), QPoint(0, 25));   // bottom edge
    EXPECT_EQ(w.geometry(), start.adjusted(-30, 0, 40, 25));
    // The title panel covers the top edge, so both of these drags go to the panel. Only the height
    // of the press decides: y 0 resizes the window and y 12 moves it.
    drag(title, QPoint(300, 0), QPoint(0, -10));   // top edge, above the caption
    EXPECT_EQ(w.geometry(), start.adjusted(-30, -10, 40, 25));
    drag(title, QPoint(300, 12), QPoint(15, 5));   // the caption itself moves the window
    EXPECT_EQ(w.geometry(), start.adjusted(-30, -10, 40, 25).translated(15, 5));
    // The window is 70 pixels wider by now, and the button still stands 45 pixels from the right
    // edge as in the layout test.
    EXPECT_EQ(Child<QToolButton>(&w, "btnClose")->mapTo(&w, QPoint(0, 0)).x(), w.width() - 45);
}

TEST_F(MainWindowTest, MaximiseButtonAndCaptionDoubleClickSwapLookAndHint)
{
    TfrmMain& w = MakeShown();
    auto* max = Child<QToolButton>(&w, "btnMaximize");
    EXPECT_EQ(max->toolTip(), QStringLiteral("最大化"));
    EXPECT_EQ(Child<QToolButton>(&w, "btnMenu")->toolTip(), QStringLiteral("主菜单"));
    EXPECT_EQ(Child<QToolButton>(&w, "btnMinimize")->toolTip(), QStringLiteral("最小化"));
    EXPECT_EQ(Child<QToolButton>(&w, "btnClose")->toolTip(), QStringLiteral("关闭窗口"));

    max->click();
    // A change of window state arrives through events, so the test waits for it before it looks at
    // the button.
    ASSERT_EVENTUALLY(w.isMaximized());
    EXPECT_EQ(max->property("skinElement").toString(), QStringLiteral("restorebutton2"));
    EXPECT_EQ(max->toolTip(), QStringLiteral("向下还原"));
    max->click();
    ASSERT_EVENTUALLY(!w.isMaximized());
    EXPECT_EQ(max->property("skinElement").toString(), QStringLiteral("maximizebutton2"));
    EXPECT_EQ(max->toolTip(), QStringLiteral("最大化"));

    auto* title = Child<QWidget>(&w, "pnlTitle");
    QTest::mouseDClick(title, Qt::LeftButton, Qt::NoModifier, QPoint(200, 10));
    ASSERT_EVENTUALLY(w.isMaximized());
    QTest::mouseDClick(title, Qt::LeftButton, Qt::NoModifier, QPoint(200, 10));
    ASSERT_EVENTUALLY(!w.isMaximized());
    // Maximising four times over must not lose the normal size; the last double click brings back
    // the size from before the first.
    EXPECT_EQ(w.size(), QSize(TfrmMain::kDesignWidth, TfrmMain::kDesignHeight));
}

// ---- The idle lock ------------------------------------------------------------------

TEST_F(MainWindowTest, WatchdogLocksWhenTheDesktopHasBeenIdleLongEnough)
{
    // The idle time is compared with the lock time in milliseconds: 2 minutes are 120000, so
    // 119999 does not lock. From 0xFFFF0000 the 32-bit counter wraps after 65536 ms; 120000 ms
    // later it stands at 54464, and only an unsigned subtraction gives 120000 again. Text that is
    // no number counts as 0, and a limit of 0 or below is reached at once.
    struct Case {
        const char* name;
        QVariant lockTime;   // a value (new record) or the options dialog's text
        quint32 lastInput;
        quint32 idleMs;
        bool locks;
    } cases[] = {
        {"just below 2 minutes", qint64(2), 1000, 119999, false},
        {"2 minutes reached", qint64(2), 1000, 120000, true},
        {"text 10, 9 minutes", QStringLiteral("10"), 5000, 540000, false},
        {"text 1, 1 minute", QStringLiteral("1"), 5000, 60000, true},
        {"tick counter wrapped, 1 minute idle", qint64(2), 0xFFFF0000u, 60000, false},
        {"tick counter wrapped, 2 minutes idle", qint64(2), 0xFFFF0000u, 120000, true},
        {"0 locks at once", QStringLiteral("0"), 1000, 0, true},
        {"negative locks at once", qint64(-3), 1000, 0, true},
        {"junk text locks at once", QStringLiteral("abc"), 1000, 0, true},
        {"empty text locks at once", QString(), 1000, 0, true},
    };
    TfrmMain& w = MakeShown();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The slot may hold a number or a text, and both must be understood. A null QString still
        // has the type QString inside a QVariant, so the last row takes this branch and stores an
        // empty text.
        if (c.lockTime.typeId() == QMetaType::QString)
            Config().GetProp(slot::LockMinutes).SetText(c.lockTime.toString());
        else
            Config().GetProp(slot::LockMinutes).SetValue(c.lockTime.toLongLong());
        // The order sets up the idle time: the clock is put at the starting tick, the input is
        // stamped with it, and only then does the clock move on. The pointer is kept inside so
        // that only the idle time can lock.
        platform.input.SetTick(c.lastInput);
        platform.input.Input();
        platform.input.Advance(c.idleMs);
        platform.input.SetCursor(InsideWindow(w));
        ASSERT_TRUE(w.IsWatchdogRunning());
        w.TimerEffectTimer();
        EXPECT_EQ(w.IsLocked(), c.locks);
        EXPECT_EQ(w.IsWatchdogRunning(), !c.locks);
        // All cases share one window, so a lock is undone here. The unlock also starts the
        // watchdog again, which the next case requires.
        if (w.IsLocked())
            Type(w, kPassword);
        ASSERT_FALSE(w.IsLocked());
    }
}

// The desktop monitor takes in pending input when asked and stamps it with
// the tick of that moment, a tick after the watchdog's own look at the clock
// may have been: that input is no idle time, never a wrapped one that locks.
TEST_F(MainWindowTest, InputTakenInWhileTheWatchdogAsksDoesNotLock)
{
    TfrmMain& w = MakeShown();
    // Moves the clock by one tick and stamps new input while it is being asked. A caller that read
    // the clock before has a value one tick behind, and unsigned subtraction would then give
    // 4294967295 ms, longer than any lock time.
    struct StampsInputWhenAsked : IIdleMonitor {
        ScriptedInput& clock;
        explicit StampsInputWhenAsked(ScriptedInput& c) : clock(c) {}
        quint32 LastInputTick() override
        {
            clock.Advance(1);
            clock.Input();
            return clock.LastInputTick();
        }
    } monitor(platform.input);
    // Declared after the monitor and so destroyed before it: the monitor outlives the scope that
    // refers to it.
    const ScopedServices scope({.idle = &monitor});
    platform.input.SetCursor(InsideWindow(w));
    w.TimerEffectTimer();
    EXPECT_FALSE(w.IsLocked());
    EXPECT_TRUE(w.IsWatchdogRunning());
}

TEST_F(MainWindowTest, PointerOutsideTheWindowLocksAfterNx60TicksAndInsideRestartsTheCount)
{
    TfrmMain& w = MakeShown();
    Config().GetProp(slot::LockMinutes).SetText(QStringLiteral("1"));
    const QPoint outside = w.mapToGlobal(QPoint(w.width() + 5, 10));
    // Input is stamped after each step of the clock, so the idle time is 0 at every tick. Only the
    // count of ticks with the pointer outside can cause the lock here.
    auto tick = [&](QPoint cursor) {
        platform.input.Advance(1000);
        platform.input.Input();   // the user types in another program
        platform.input.SetCursor(cursor);
        w.TimerEffectTimer();
    };
    // The limit is 1 minute times 60 ticks. The 59 ticks here and the 59 further down make 118,
    // but the single tick inside sets the count to 0 between them, so only the 60th in a row
    // locks.
    for (int i = 0; i < 59; ++i)
        tick(outside);
    EXPECT_EQ(w.Watch().OutsideTicks(), 59);
    tick(InsideWindow(w));
    EXPECT_EQ(w.Watch().OutsideTicks(), 0);
    for (int i = 0; i < 59; ++i)
        tick(outside);
    EXPECT_FALSE(w.IsLocked());
    tick(outside);
    EXPECT_TRUE(w.IsLocked()) << "60 ticks outside in a row";

    // Minimised, the pointer counts as outside wherever it is.
    Type(w, kPassword);
    ASSERT_FALSE(w.IsLocked());
    // The unlock starts the count afresh. Otherwise the 60 ticks outside that caused the lock
    // would lock the window again at once.
    EXPECT_EQ(w.Watch().OutsideTicks(), 0);
    w.showMinimized();
    ASSERT_EVENTUALLY(w.isMinimized());
    for (int i = 0; i < 60; ++i)
        tick(InsideWindow(w));
    EXPECT_TRUE(w.IsLocked());
}

// ---- Lock and unlock ----------------------------------------------------------------

TEST_F(MainWindowTest, SessionLockOrSleepLocksUnlessSlot42IsOff)
{
    TfrmMain& w = MakeShown();
    // A record from before slot 42 holds nothing there: it locks.
    Config().GetProp(slot::LockOnSessionLock).SetText(QString());
    platform.session.Lock();
    EXPECT_TRUE(w.IsLocked());
    EXPECT_FALSE(w.IsWatchdogRunning());
    platform.session.Lock(); // already locked: nothing more happens
    EXPECT_TRUE(w.IsLocked());
    Type(w, kPassword);
    ASSERT_FALSE(w.IsLocked());

    // Only a stored false turns this off. The window then stays open through the session lock and
    // its own watchdog keeps running.
    Config().GetProp(slot::LockOnSessionLock).SetAsBool(false);
    platform.session.Lock();
    EXPECT_FALSE(w.IsLocked());
    EXPECT_TRUE(w.IsWatchdogRunning());

    Config().GetProp(slot::LockOnSessionLock).SetAsBool(true);
    platform.session.Lock();
    EXPECT_TRUE(w.IsLocked());
}

TEST_F(MainWindowTest, LockShowsThePanelOnBothPagesAndOnlyTheRightPasswordUnlocks)
{
    TfrmMain& w = MakeShown();
    auto* pg = Child<QTabWidget>(&w, "pgMain");
    auto* panel = Child<QFrame>(&w, "pnlPassword");
    auto* edit = Child<QLineEdit>(&w, "editPass");
    auto* err = Child<QLabel>(&w, "lblErrPass");
    ASSERT_EQ(pg->currentIndex(), 0);
    EXPECT_FALSE(panel->isVisible());

    ASSERT_TRUE(w.LockData());
    // Each view is cleared before its store is closed, the contacts first. CloseStore saves as
    // well, so the list holds no save of its own.
    EXPECT_EQ(log, (QStringList{"c:clear", "c:close", "p:clear", "p:close"}));
    EXPECT_TRUE(w.IsLocked());
    EXPECT_FALSE(HasSessionKey());
    EXPECT_FALSE(w.IsWatchdogRunning());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(contacts->IsStoreOpen());
    EXPECT_FALSE(passbox->IsStoreOpen());
    EXPECT_TRUE(w.LockData()) << "locking again changes nothing";
    // The second call reports success without asking anything of the views, so the list still has
    // its four entries.
    EXPECT_EQ(log.size(), 4);

    // The other page shows the panel too; the tabs stay usable.
    pg->setCurrentIndex(1);
    EXPECT_EQ(w.PageCode(), PagePassbox);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->geometry(), InWindow(&w, pg->currentWidget()));

    auto* locked = Child<QLabel>(&w, "lblLocked");
    EXPECT_TRUE(locked->isVisible());
    EXPECT_EQ(locked->text(), QStringLiteral("已锁定"));
    EXPECT_LT(locked->geometry().bottom(), err->geometry().top()) << "above the error line";

    // A wrong password: the message and nothing else; the edit is empty and
    // nothing of what was typed comes back by undo.
    log.clear();
    // The wrong text is the right password without its last character, so a comparison of only the
    // beginning would be caught here.
    Type(w, QStringLiteral("12345"));
    EXPECT_TRUE(err->isVisible());
    EXPECT_EQ(err->text(), QStringLiteral("密码错了"));
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_TRUE(w.IsLocked());
    EXPECT_TRUE(log.isEmpty());
    QTest::keyClicks(edit, QStringLiteral("1"));
    EXPECT_FALSE(err->isVisible()) << "typing hides the message";
    // Steps back through the whole undo history of the edit. The search is for the end of the
    // wrong text, so the single character typed just now does not match, while any part of the old
    // attempt that came back would.
    while (edit->isUndoAvailable()) {
        edit->undo();
        EXPECT_FALSE(edit->text().contains(QStringLiteral("2345"))) << edit->text().toStdString();
    }
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("123456"));

    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_FALSE(w.IsLocked());
    // Both stores open again in the same order, and nothing else is asked of the views.
    EXPECT_EQ(log, (QStringList{"c:open", "p:open"}));
    const QString key = SessionKeyText();
    // The lock wiped the key, so the unlock has to derive it again from the typed password and the
    // settings in Global(). It must equal the key that SessionKeyFor works out, or files written
    // before the lock could not be read.
    EXPECT_EQ(key, SessionKeyFor(kPassword, Global().loginKdf));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_TRUE(w.IsWatchdogRunning());
    EXPECT_EQ(w.Watch().OutsideTicks(), 0);
    EXPECT_TRUE(platform.messages.records().empty());
}

TEST_F(MainWindowTest, LockClosesRegisteredStoreDialogsFirst)
{
    TfrmMain& w = MakeShown();
    // The dialogs are stack objects with the window as parent. They end with the test body, before
    // TearDown destroys the window, and so leave its list of children in time; otherwise the
    // window would try to delete them.
    QDialog import(&w);
    import.show();
    QDialog unrelated(&w);
    unrelated.show();
    RegisterStoreDialog(&import);
    QStringList seenAtClose;
    // Copies the log at the moment the dialog finishes. The log was emptied in MakeShown, so any
    // call to a view before that moment would appear in the copy.
    QObject::connect(&import, &QDialog::finished, [&] { seenAtClose = log; });

    ASSERT_TRUE(w.LockData());
    EXPECT_EQ(import.result(), QDialog::Rejected);
    EXPECT_FALSE(import.isVisible());
    EXPECT_TRUE(seenAtClose.isEmpty()) << "closed before any store was touched";
    EXPECT_TRUE(unrelated.isVisible());
    EXPECT_TRUE(RegisteredStoreDialogs().isEmpty());
}

TEST_F(MainWindowTest, ALockDuringAQuestionAnswersItNo)
{
    TfrmMain& w = MakeShown();
    // The queued action runs while the question is open, so the lock comes first and the Yes after
    // it. The lock has to cancel the question, and a cancelled question counts as No.
    platform.messages.QueueAnswer(Answer::Yes, [&] { ASSERT_TRUE(w.LockData()); });
    const int cancelsBefore = platform.messages.cancels;
    EXPECT_FALSE(AskYesNo(QStringLiteral("确定删除“bank”吗？"), QStringLiteral("请确认")))
        << "the Yes given after the lock does not count";
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_TRUE(platform.messages.records()[0].cancelled);
    EXPECT_EQ(platform.messages.cancels, cancelsBefore + 1);
    EXPECT_TRUE(w.IsLocked());
}

TEST_F(MainWindowTest, AStoreThatCannotBeReadAtUnlockStaysClosedAndTheOtherOpens)
{
    TfrmMain& w = MakeShown();
    ASSERT_TRUE(w.LockData());
    const DataTableError damaged(DataTableError::Reason::Damaged, QStringLiteral("Contact.dat"), QStringLiteral("cut short"));
    // Set after the lock, so that it meets only the reopening. The error is of the kind that
    // concerns this one store, and the unlock goes on with the other.
    contacts->openError = damaged;
    log.clear();
    Type(w, kPassword);
    EXPECT_FALSE(w.IsLocked()) << "the intact password box is not locked away";
    EXPECT_FALSE(contacts->IsStoreOpen());
    EXPECT_TRUE(passbox->IsStoreOpen());
    EXPECT_FALSE(Child<QFrame>(&w, "pnlPassword")->isVisible());
    ASSERT_EQ(platform.messages.texts(), QStringList{damaged.userMessage()});
}

TEST_F(MainWindowTest, AnyOtherErrorWhileUnlockingReturnsToTheLockedState)
{
    TfrmMain& w = MakeShown();
    ASSERT_TRUE(w.LockData());
    // The contacts open first and the password box then fails with an exception that is no
    // DataTableError. The unlock is taken back as a whole, which is why the contacts have to be
    // closed again.
    passbox->openFailsOther = true;
    log.clear();
    Type(w, kPassword);
    EXPECT_TRUE(w.IsLocked());
    EXPECT_FALSE(contacts->IsStoreOpen()) << "the store already reopened is closed again";
    EXPECT_TRUE(log.contains(QStringLiteral("c:close")));
    EXPECT_TRUE(Child<QFrame>(&w, "pnlPassword")->isVisible());
    EXPECT_TRUE(Child<QLineEdit>(&w, "editPass")->text().isEmpty());
    EXPECT_EQ(platform.messages.records().size(), 1u);
}

TEST_F(MainWindowTest, AStoreThatCannotBeSavedIsSealedAndTheLockEngagesOnTime)
{
    TfrmMain& w = MakeShown();
    Config().GetProp(slot::LockMinutes).SetValue(2);
    passbox->saveFails = true;
    // Input is stamped and the clock moved exactly 2 minutes on, so the very first look of the
    // watchdog finds the limit reached although one store cannot be saved.
    platform.input.Input();
    platform.input.Advance(120000);
    w.TimerEffectTimer();
    EXPECT_TRUE(w.IsLocked()) << "the first tick at the lock time locks";
    EXPECT_FALSE(HasSessionKey());
    EXPECT_FALSE(w.IsWatchdogRunning());
    // The close of the password box throws and leaves it open, and the seal that follows writes
    // the changes elsewhere and closes it. The contacts close normally and are not sealed.
    EXPECT_EQ(log, (QStringList{"c:clear", "c:close", "p:clear", "p:close", "p:seal"}));
    EXPECT_FALSE(passbox->IsStoreOpen());
    EXPECT_TRUE(Child<QFrame>(&w, "pnlPassword")->isVisible());
    // One message, about the changes not yet saved and where they wait.
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_TRUE(platform.messages.records()[0].text.contains(QStringLiteral("密码箱的修改尚未保存")));
    EXPECT_TRUE(platform.messages.records()[0].text.contains(QStringLiteral("unsaved-1")));
    // With the reason the save failed (a disk, or a text too long for a cell).
    EXPECT_TRUE(platform.messages.records()[0].text.contains(
        DataTableError(DataTableError::Reason::WriteFailed, QStringLiteral("p:store.dat"), QStringLiteral("disk full"))
            .userMessage()));

    // Quitting while they wait asks first; No keeps the program running.
    platform.messages.QueueAnswer(Answer::No);
    w.close();
    EXPECT_TRUE(w.isVisible());
    ASSERT_EQ(platform.messages.records().size(), 2u);
    EXPECT_TRUE(platform.messages.records()[1].question);
    // No is the default, so an Enter pressed without reading keeps the program and the waiting
    // changes.
    EXPECT_EQ(platform.messages.records()[1].defaultButton, Answer::No);
}

TEST_F(MainWindowTest, TheLockEngagesEvenWhenTheChangesCannotBeSealed)
{
    TfrmMain& w = MakeShown();
    contacts->saveFails = true;
    // The contacts can be neither saved nor sealed, the password box can be sealed. The lock takes
    // precedence over the changes, so LockData still succeeds, and the one message names both
    // outcomes.
    contacts->sealFails = true;
    passbox->saveFails = true;
    ASSERT_TRUE(w.LockData());
    EXPECT_TRUE(w.IsLocked());
    EXPECT_FALSE(contacts->IsStoreOpen());
    EXPECT_FALSE(passbox->IsStoreOpen());
    ASSERT_EQ(platform.messages.records().size(), 1u) << "one message for both stores";
    const QString text = platform.messages.records()[0].text;
    EXPECT_TRUE(text.contains(QStringLiteral("通讯录的修改无法保存，也无法暂存"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("密码箱的修改尚未保存"))) << text.toStdString();
}

// ---- Closing -----------------------------------------------------------------------

TEST_F(MainWindowTest, ClosingWithChangesThatCannotBeSavedAsksFirst)
{
    TfrmMain& w = MakeShown();
    passbox->saveFails = true;
    platform.messages.QueueAnswer(Answer::No);
    w.close();
    EXPECT_TRUE(w.isVisible());
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_TRUE(platform.messages.records()[0].question);
    EXPECT_EQ(platform.messages.records()[0].defaultButton, Answer::No);
    // After a No the window must be as before the attempt, with the idle lock still at work.
    EXPECT_TRUE(w.IsWatchdogRunning());

    platform.messages.QueueAnswer(Answer::Yes);
    w.close();
    EXPECT_FALSE(w.isVisible());
    // The destruction closes the stores once more while saveFails is still set. The loss was
    // agreed to with the Yes, so the count has to stay at the two questions.
    window.reset();
    EXPECT_EQ(platform.messages.records().size(), 2u) << "the agreed loss is not reported again";
}

TEST_F(MainWindowTest, ClosingDuringAnUpdateAsksAndNoKeepsEverythingRunning)
{
    TfrmMain& w = MakeShown();
    MainMenuHooks hooks;
    // Answers true throughout, so both attempts to close ask. The first answer leaves the window
    // and its watchdog alone, the second ends both.
    hooks.updateInProgress = [] { return true; };
    w.SetMenuHooks(hooks);
    platform.messages.QueueAnswer(Answer::No);
    w.close();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.IsWatchdogRunning());
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_EQ(platform.messages.records()[0].text, QStringLiteral("软件正在下载更新，是否停止并退出？"));
    EXPECT_EQ(platform.messages.records()[0].caption, QStringLiteral("请确认"));
    platform.messages.QueueAnswer(Answer::Yes);
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.IsWatchdogRunning());
}

TEST_F(MainWindowTest, AHandOverClosesWithoutTheUpdateQuestionAndStopsTheUpdate)
{
    TfrmMain& w = MakeShown();
    bool running = true;
    int stops = 0;
    MainMenuHooks hooks;
    hooks.updateInProgress = [&] { return running; };
    // Clears the flag that updateInProgress reads, so the window sees the update as over once it
    // has stopped it. A second stop would show in the count.
    hooks.stopUpdate = [&] {
        ++stops;
        running = false;
    };
    w.SetMenuHooks(hooks);
    w.CloseForHandOver();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(platform.messages.records().empty()) << "the hand-over was agreed to already";
    EXPECT_FALSE(w.IsWatchdogRunning());
}

// ---- Menu ----------------------------------------------------------------------------

TEST_F(MainWindowTest, SyncNowShowsOnlyWithAnAccountAndNeverRunsWhileLocked)
{
    TfrmMain& w = MakeShown();
    bool account = false;
    int runs = 0;
    MainMenuHooks hooks;
    hooks.syncNow = [&] { ++runs; };
    hooks.syncAvailable = [&] { return account; };
    w.SetMenuHooks(std::move(hooks));
    QAction* sync = Action(&w, "muSyncNow");
    // The window works out the state of the item when the menu is about to open, so the test sends
    // that signal by hand. Because the hook reads account by reference, the change below takes
    // effect at the next signal.
    emit w.MainMenu()->aboutToShow();
    EXPECT_FALSE(sync->isVisible());
    account = true;
    emit w.MainMenu()->aboutToShow();
    EXPECT_TRUE(sync->isVisible());
    EXPECT_TRUE(sync->isEnabled());
    sync->trigger();
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(w.LockData());
    emit w.MainMenu()->aboutToShow();
    EXPECT_FALSE(sync->isEnabled());
    sync->trigger();
    // Qt ignores trigger on a disabled action, so the line above never reaches the command. This
    // direct call does, and so SyncNow must look at the lock itself.
    w.SyncNow(); // the options page's button goes the same way
    EXPECT_EQ(runs, 1);
}

TEST_F(MainWindowTest, MenuHasItsItemsAndAlwaysOnTopFollowsSlot40)
{
    Config().GetProp(slot::StayOnTop).SetAsBool(true);
    TfrmMain& w = MakeShown();
    EXPECT_TRUE(IsStayOnTop(&w)) << "an earlier run's choice holds from the start";
    QStringList captions;
    for (QAction* a : w.MainMenu()->actions())
        captions << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(
        captions,
        (QStringList{"总在最前", "立即锁定", "-", "软件设置", "数据备份", "立即同步", "皮肤", "帮助", "-", "软件", "退出"}));
    QStringList software;
    for (QAction* a : Menu(&w, "N9")->actions())
        software << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(software, (QStringList{"检查更新", "-", "问题建议", "赞助开发", "-", "关于"}));

    emit w.MainMenu()->aboutToShow();
    QAction* top = Action(&w, "muAlwaysTop");
    EXPECT_TRUE(top->isChecked());
    // One trigger switches the record, the window flag and the check mark together. Changing
    // window flags through Qt can hide a window, so its visibility is checked as well.
    top->trigger();
    EXPECT_FALSE(Config().GetProp(slot::StayOnTop).GetAsBool());
    EXPECT_FALSE(IsStayOnTop(&w));
    EXPECT_TRUE(w.isVisible());
    top->trigger();
    EXPECT_TRUE(Config().GetProp(slot::StayOnTop).GetAsBool());
    EXPECT_TRUE(IsStayOnTop(&w));
}

TEST_F(MainWindowTest, WhileLockedOnlyAboutHelpSkinsAndExitWork)
{
    TfrmMain& w = MakeShown();
    QStringList ran;
    MainMenuHooks hooks;
    // The commands tested below get their hooks because a command without one is disabled anyway.
    // With them set, it is the lock alone that disables these entries.
    hooks.options = [&] { ran << "options"; };
    hooks.colorEditor = [&] { ran << "colors"; };
    hooks.backup = [&] { ran << "backup"; };
    hooks.checkUpdate = [&] { ran << "update"; };
    hooks.about = [&] { ran << "about"; };
    w.SetMenuHooks(hooks);
    Config().GetProp(slot::ForumPage).SetText(QStringLiteral("https://www.nimbrel.example/forum.shtml"));
    Config().GetProp(slot::SupportPage).SetText(QStringLiteral("https://www.nimbrel.example/support.shtml"));
    ASSERT_TRUE(w.LockData());

    const char* const refused[] = {"muAlwaysTop", "muOption", "muData", "muCheckUpdate", "muForum", "muSupport"};
    const char* const allowed[] = {"muAbout", "muHelp", "muSkinItem", "muClose"};
    emit w.MainMenu()->aboutToShow();
    for (const char* name : refused) {
        EXPECT_FALSE(Action(&w, name)->isEnabled()) << name;
        // Triggered as well as looked at: neither a hook, nor the shell, nor the stored choice in
        // the record may show a trace of it afterwards.
        Action(&w, name)->trigger();
    }
    for (const char* name : allowed)
        EXPECT_TRUE(Action(&w, name)->isEnabled()) << name;
    EXPECT_TRUE(ran.isEmpty()) << ran.join(',').toStdString();
    EXPECT_TRUE(platform.shell.opened.empty());
    EXPECT_FALSE(Config().GetProp(slot::StayOnTop).GetAsBool());

    Action(&w, "muAbout")->trigger();
    EXPECT_EQ(ran, QStringList{"about"});

    // The unlock gives every command back.
    Type(w, kPassword);
    ASSERT_FALSE(w.IsLocked());
    // No aboutToShow is sent after the unlock, so the unlock itself has to enable the actions.
    // Shortcuts need this, since they work without the menu being opened.
    for (const char* name : refused)
        EXPECT_TRUE(Action(&w, name)->isEnabled()) << name;
    Action(&w, "muData")->trigger();
    EXPECT_EQ(ran, (QStringList{"about", "backup"}));
}

TEST_F(MainWindowTest, TheKeyboardReachesTheMenuAndItsCommands)
{
    TfrmMain& w = MakeShown();
    int options = 0;
    MainMenuHooks hooks;
    hooks.options = [&] { ++options; };
    w.SetMenuHooks(hooks);
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QMenu* menu = w.MainMenu();

    // F10, and Alt pressed and released alone, open the menu; Alt used with
    // another key does not.
    QTest::keyClick(&w, Qt::Key_F10);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_NE(menu->activeAction(), nullptr) << "the arrow keys can start at once";
    menu->close();
    // The release carries no modifier, as Alt is no longer held by then. The X between press and
    // release in the second attempt makes Alt part of a combination, which must not open the menu.
    QTest::keyPress(&w, Qt::Key_Alt, Qt::AltModifier);
    QTest::keyRelease(&w, Qt::Key_Alt, Qt::NoModifier);
    EXPECT_TRUE(menu->isVisible());
    menu->close();
    QTest::keyPress(&w, Qt::Key_Alt, Qt::AltModifier);
    QTest::keyClick(&w, Qt::Key_X, Qt::AltModifier);
    QTest::keyRelease(&w, Qt::Key_Alt, Qt::NoModifier);
    EXPECT_FALSE(menu->isVisible());

    // The title buttons take the focus in turn; Space presses them.
    auto* btnMenu = Child<QToolButton>(&w, "btnMenu");
    btnMenu->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(btnMenu->hasFocus());
    QTest::keyClick(btnMenu, Qt::Key_Tab);
    EXPECT_TRUE(Child<QToolButton>(&w, "btnMinimize")->hasFocus());
    // The key goes straight to the menu button, although the Tab has just moved the focus on to
    // the next one.
    QTest::keyClick(btnMenu, Qt::Key_Space);
    EXPECT_TRUE(menu->isVisible());
    menu->close();

    // Ctrl+, opens the options, Ctrl+L locks (and does nothing more while
    // locked), Ctrl+Q ends the program.
    QTest::keyClick(&w, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(options, 1);
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    EXPECT_TRUE(w.IsLocked());
    EXPECT_FALSE(Action(&w, "muLockNow")->isEnabled());
    // Emptied so that the second Ctrl+L can be judged alone: while the window is locked it must
    // not reach a view.
    log.clear();
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    EXPECT_TRUE(log.isEmpty());
    Type(w, kPassword);
    ASSERT_FALSE(w.IsLocked());
    EXPECT_TRUE(Action(&w, "muLockNow")->isEnabled());
    w.activateWindow();
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowTest, AClosedDialogGivesTheKeyboardBackToTheMainWindow)
{
    TfrmMain& w = MakeShown();
    // A dialog with a parent and one without are both tried, as the main window has to take the
    // keyboard back even when nothing ties the dialog to it.
    for (QWidget* parent : {static_cast<QWidget*>(&w), static_cast<QWidget*>(nullptr)}) {
        QDialog dialog(parent);
        dialog.setModal(true);
        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        dialog.hide();
        // Nobody (no window manager) hands the keyboard on.
        QApplication::setActiveWindow(nullptr);
        ASSERT_EQ(QApplication::activeWindow(), nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&w)) << (parent ? "with its parent" : "without a parent");
    }
    // A modal dialog that opens at once after another keeps the keyboard.
    QDialog first(&w);
    QDialog second(&w);
    first.setModal(true);
    second.setModal(true);
    first.show();
    first.hide();
    second.show();
    second.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&second));
    // Lets a hand-back still waiting from the first dialog run. It must notice that the second
    // modal dialog is open and leave the keyboard there.
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), &second);
}

TEST_F(MainWindowTest, EveryWidgetKeepsItsToolTipFor20Seconds)
{
    QLabel plain;
    plain.setToolTip(QStringLiteral("说明"));
    // Sends the polish event that Qt otherwise sends before the first show. A new widget has a
    // duration of -1, which is the value that gets replaced; the one set to 3000 is left alone.
    plain.ensurePolished();
    EXPECT_EQ(plain.toolTipDuration(), 20000);
    QLabel own;
    own.setToolTipDuration(3000);
    own.ensurePolished();
    EXPECT_EQ(own.toolTipDuration(), 3000) << "a widget that chose its own keeps it";
}

TEST_F(MainWindowTest, HelpAndWebPagesOpenThroughTheShellAndOnlyWebAddressesAreOpened)
{
    TfrmMain& w = MakeShown();
    Config().GetProp(slot::ForumPage).SetText(QStringLiteral("https://www.nimbrel.example/forum.shtml"));
    Config().GetProp(slot::SupportPage).SetText(QStringLiteral("file:///etc/passwd"));
    platform.shell.openResult = false;   // failures are ignored
    Action(&w, "muHelp")->trigger();
    Action(&w, "muForum")->trigger();
    Action(&w, "muSupport")->trigger();
    // Three commands were triggered and two addresses arrive: the local file in the support slot
    // is dropped before the shell. The two attempts failed, as set above, and no message may
    // follow.
    ASSERT_EQ(platform.shell.opened.size(), 2u);
    EXPECT_EQ(platform.shell.opened[0], QUrl::fromLocalFile(Global().programFolder + QStringLiteral("Help.html")));
    EXPECT_EQ(platform.shell.opened[1], QUrl(QStringLiteral("https://www.nimbrel.example/forum.shtml")));
    EXPECT_TRUE(platform.messages.records().empty());
}

TEST_F(MainWindowTest, CommandsOfOtherWindowsRunTheirHooksAndExitCloses)
{
    TfrmMain& w = MakeShown();
    EXPECT_FALSE(Action(&w, "muData")->isEnabled()) << "no hook yet: shown disabled";
    EXPECT_FALSE(Action(&w, "muAbout")->isEnabled());
    QStringList ran;
    MainMenuHooks hooks;
    hooks.options = [&] { ran << "options"; };
    hooks.backup = [&] { ran << "backup"; };
    hooks.checkUpdate = [&] { ran << "update"; };
    hooks.about = [&] { ran << "about"; };
    w.SetMenuHooks(hooks);
    for (const char* name : {"muOption", "muData", "muCheckUpdate", "muAbout"}) {
        EXPECT_TRUE(Action(&w, name)->isEnabled()) << name;
        Action(&w, name)->trigger();
    }
    EXPECT_EQ(ran, (QStringList{"options", "backup", "update", "about"}));
    // Exit needs no hook, unlike the four commands before it.
    Action(&w, "muClose")->trigger();
    EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowTest, RestartViaAssistQueuesTheTaskStartsTheCompanionAndCloses)
{
    TfrmMain& w = MakeShown();
    w.RestartViaAssist();
    EXPECT_FALSE(w.isVisible());
    ASSERT_EQ(platform.shell.started.size(), 1u);
    EXPECT_EQ(platform.shell.started[0].program, Global().programFolder + AssistProgramName());
    const std::optional<AssistTask> task = TakeNextAssistTask(Global().appFolder);
    ASSERT_TRUE(task);
    ASSERT_EQ(platform.shell.started[0].args.size(), 2);
    EXPECT_EQ(platform.shell.started[0].args[0], AssistTokenOption());
    // The second argument is the token that ties the started program to this task. It is checked
    // against the real time of the machine, not the scripted time of the fixture.
    EXPECT_TRUE(AssistTaskIsValid(*task, platform.shell.started[0].args[1], QDateTime::currentDateTimeUtc()));
    EXPECT_EQ(task->kind, kAssistKindRestart);
    EXPECT_EQ(task->message, QStringLiteral("正在重新运行"));
    EXPECT_TRUE(task->flag);
    EXPECT_EQ(task->number, 1);
    EXPECT_TRUE(task->message2.isEmpty() && task->arg1.isEmpty() && task->arg2.isEmpty() && task->arg3.isEmpty());
}

TEST_F(MainWindowTest, RestartViaAssistKeepsRunningWhenTheCompanionCannotStart)
{
    TfrmMain& w = MakeShown();
    // The task is queued before the companion is started. When the start fails it has to be taken
    // out again, and the window stays open.
    platform.shell.startResult = false;
    w.RestartViaAssist();
    EXPECT_TRUE(w.isVisible());
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_EQ(platform.messages.records()[0].kind, MessageKind::Warning);
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(Global().appFolder))) << "no task is left for a later Assist run";
}

TEST_F(MainWindowTest, RestartViaAssistPutsAnEarlierQueueBackByteForByteWhenTheCompanionCannotStart)
{
    AssistTask earlier;
    earlier.kind = kAssistKindRestore;
    earlier.message = QStringLiteral("earlier");
    AppendAssistTaskIn(Global().appFolder, earlier);
    QFile queue(AssistQueuePath(Global().appFolder));
    ASSERT_TRUE(queue.open(QIODevice::ReadOnly));
    // The raw bytes are kept, not the tasks read back, since the comparison at the end is about
    // the file itself. The file is closed before the window works on it and opened again
    // afterwards.
    const QByteArray before = queue.readAll();
    queue.close();

    TfrmMain& w = MakeShown();
    platform.shell.startResult = false;
    w.RestartViaAssist();
    EXPECT_TRUE(w.isVisible());
    ASSERT_TRUE(queue.open(QIODevice::ReadOnly));
    EXPECT_EQ(queue.readAll(), before);
}

// ---- Skins ------------------------------------------------------------------------------

TEST_F(MainWindowTest, ConfiguredSkinLoadsAndTheSubmenuFollowsTheFilesThatExist)
{
    TfrmMain& w = MakeShown();
    EXPECT_EQ(w.SkinData().SkinName(), QStringLiteral("Laconic")) << "the new record's skin";
    EXPECT_EQ(SharedSkin(), &w.SkinData());
    QMenu* skins = Menu(&w, "muSkin");
    QAction* entries[3] = {Action(&w, "muSkin0"), Action(&w, "muSkin1"), Action(&w, "muSkin2")};
    EXPECT_EQ(entries[0]->text(), QStringLiteral("魅力淡蓝"));
    EXPECT_EQ(entries[1]->text(), QStringLiteral("简明银灰"));
    EXPECT_EQ(entries[2]->text(), QStringLiteral("曙光银白"));
    // The entries are matched with the files on the disk each time the submenu is about to open,
    // so the test sends this signal after each change to the folder that the menu should notice.
    emit skins->aboutToShow();
    for (QAction* e : entries)
        EXPECT_TRUE(e->isVisible());
    EXPECT_TRUE(entries[1]->isChecked());

    // A removed skin file hides its entry; the others still work.
    ASSERT_TRUE(QFile::remove(SkinFolder() + QStringLiteral("Azure.skn")));
    emit skins->aboutToShow();
    EXPECT_FALSE(entries[0]->isVisible());
    log.clear();
    entries[2]->trigger();
    EXPECT_EQ(w.SkinData().SkinName(), QStringLiteral("Dawn"));
    EXPECT_EQ(Config().GetProp(slot::SkinName).GetText(), QStringLiteral("Dawn"));
    // Both views take the new colours once each, and the new name stands in the record at once.
    EXPECT_EQ(log, (QStringList{"c:colors", "p:colors"}));
    EXPECT_TRUE(entries[2]->isChecked());

    // The checked entry again: nothing happens.
    QSignalSpy changed(&w.SkinData(), &TSkinData::Changed);
    emit skins->aboutToShow();
    entries[2]->trigger();
    EXPECT_EQ(changed.count(), 0);

    // A file that disappeared after the submenu opened: the old skin stays.
    emit skins->aboutToShow();
    // Removed after the signal, so the entry is still shown and can be chosen. The load then
    // fails, and neither the skin nor the record may have changed by that point.
    ASSERT_TRUE(QFile::remove(SkinFolder() + QStringLiteral("Laconic.skn")));
    entries[1]->trigger();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(w.SkinData().SkinName(), QStringLiteral("Dawn"));
    EXPECT_EQ(Config().GetProp(slot::SkinName).GetText(), QStringLiteral("Dawn"));
    // A checkable action marks itself when it is triggered, so after the failure the window has to
    // move the mark back to the skin still in use.
    EXPECT_TRUE(entries[2]->isChecked());
    EXPECT_FALSE(entries[1]->isChecked());
    EXPECT_EQ(platform.messages.records().size(), 1u);
    EXPECT_TRUE(w.isVisible());
}

TEST_F(MainWindowTest, MissingSkinsTableOrStaleNameKeepsTheDefaultLook)
{
    struct Case {
        const char* name;
        bool removeTable;
        const char* slot2;
        int visibleEntries;
    } cases[] = {{"no Skins.db", true, "Laconic", 0}, {"name not in the table", false, "Gone", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases depend on their order: the first moves the table away and the second brings it
        // back.
        if (c.removeTable)
            QFile::rename(SkinFolder() + QStringLiteral("Skins.db"), SkinFolder() + QStringLiteral("Skins.away"));
        else
            QFile::rename(SkinFolder() + QStringLiteral("Skins.away"), SkinFolder() + QStringLiteral("Skins.db"));
        Config().GetProp(slot::SkinName).SetText(QString::fromLatin1(c.slot2));
        TfrmMain& w = MakeShown();
        EXPECT_TRUE(w.SkinData().IsDefault());
        emit Menu(&w, "muSkin")->aboutToShow();
        int visible = 0;
        for (const char* e : {"muSkin0", "muSkin1", "muSkin2"}) {
            visible += Action(&w, e)->isVisible() ? 1 : 0;
            EXPECT_FALSE(Action(&w, e)->isChecked());
        }
        // Without the table no entry can be offered. With it all three are, even though the stored
        // name matches none of them and the look stays the default.
        EXPECT_EQ(visible, c.visibleEntries);
        EXPECT_EQ(Config().GetProp(slot::SkinName).GetText(), QString::fromLatin1(c.slot2)) << "the stale name stays";
        EndRun();
    }
}

TEST_F(MainWindowTest, FormsCreatedLaterTakeTheSharedSkinDownToNestedControlsAndFollowAChange)
{
    TfrmMain& w = MakeShown();
    QWidget form;
    auto* pages = new QTabWidget(&form);
    auto* page = new QWidget;
    pages->addTab(page, QStringLiteral("页"));
    auto* group = new QGroupBox(QStringLiteral("组"), page);
    auto* edit = new QLineEdit(group);
    // A layout created with a widget as its parent installs itself there, which is why the next
    // line can fetch it from the group.
    new QVBoxLayout(group);
    group->layout()->addWidget(edit);
    ApplySkinToForm(&form);
    form.show();
    QApplication::processEvents();
    EXPECT_TRUE(w.SkinData().IsApplied(&form));
    EXPECT_EQ(form.styleSheet(), w.SkinData().StyleSheet());
    const QString laconicSheet = w.SkinData().StyleSheet();

    emit Menu(&w, "muSkin")->aboutToShow();
    Action(&w, "muSkin0")->trigger();
    EXPECT_EQ(w.SkinData().SkinName(), QStringLiteral("Azure"));
    EXPECT_NE(form.styleSheet(), laconicSheet);
    EXPECT_EQ(form.styleSheet(), w.SkinData().StyleSheet()) << "the open form follows the change";
    // QStyleSheetStyle is the style Qt itself gives to a widget under a style sheet. Finding it on
    // the edit shows that the sheet set on the form reaches through the tabs and the group.
    EXPECT_EQ(QString::fromLatin1(edit->style()->metaObject()->className()), QStringLiteral("QStyleSheetStyle"))
        << "the nested edit is painted by the skin's sheet";
}

// ---- Application-level errors ----------------------------------------------------------

class ThrowingObject : public QObject {
public:
    // Stands for any handler that lets an error out. The exception passes through the delivery of
    // the event, where the application object has to catch it.
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw DataTableError(DataTableError::Reason::ReadFailed, QStringLiteral("Passbox.dat"), QStringLiteral("io"));
        return QObject::event(e);
    }
};

TEST_F(MainWindowTest, AnErrorEscapingAHandlerIsShownWithTheDisplayTitleAndTheProgramGoesOn)
{
    // The test depends on the application object made in main; a plain QApplication would let the
    // exception through.
    ASSERT_NE(qobject_cast<NimbrelApplication*>(QCoreApplication::instance()), nullptr);
    ThrowingObject target;
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    // Delivers only this event of this target, so the one message in the record can have no other
    // source.
    QCoreApplication::sendPostedEvents(&target, QEvent::User);
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_EQ(platform.messages.records()[0].kind, MessageKind::Error);
    EXPECT_EQ(platform.messages.records()[0].caption, kDisplayTitle);
    EXPECT_EQ(platform.messages.records()[0].text,
              DataTableError(DataTableError::Reason::ReadFailed, QStringLiteral("Passbox.dat"), QStringLiteral("io")).userMessage());
}

// A fault of the program itself reaches the user in Chinese, never as the
// raw English text of the exception.
TEST(NimbrelApplicationErrors, EveryErrorTextIsChinese)
{
    // One standard exception, whose own text is English, and one error that brings its own Chinese
    // reason. The first must be replaced by a general text, the second may show through.
    const std::out_of_range fault("cell index out of range");
    const FileError file(QStringLiteral("/tmp/a.csv"), QStringLiteral("没有读取的权限"));
    for (const QString& text : {ErrorText(fault), ErrorText(file)}) {
        EXPECT_FALSE(text.contains(QStringLiteral("range"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("程序内部出错")) || text.contains(QStringLiteral("没有读取的权限")))
            << text.toStdString();
    }
}

// A sanitizer build keeps an allocator of its own, which has no such limit.
#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. The test is nested because a preprocessor
// without that macro could not parse it on the same line as the defined check.
#define NIMBREL_OWN_ALLOCATOR 1
#endif
#endif

#if defined(__GLIBC__) && !defined(NIMBREL_OWN_ALLOCATOR)
// The first store's file, once freed, must not make the allocator keep the
// second store's large blocks in its pools (where they stay resident).
TEST(NimbrelApplicationMemory, ALargeBlockIsMappedOnItsOwnEvenAfterABiggerOneWasFreed)
{
    ASSERT_NE(qobject_cast<NimbrelApplication*>(QCoreApplication::instance()), nullptr);
    {
        // When glibc frees a block that was mapped on its own, it raises its limit for such
        // mappings up to that size. After these 16 MiB a block of 4 MiB would come from the pools,
        // unless the application has fixed the limit.
        std::vector<char> storeFile(std::size_t(16) << 20, 'x');
        ASSERT_EQ(storeFile.back(), 'x');
    }
    constexpr std::size_t kBlock = std::size_t(4) << 20;
    const std::size_t mappedBefore = mallinfo2().hblkhd;
    const std::vector<char> block(kBlock, 'y');
    // hblkhd is the number of bytes in blocks mapped on their own. It may grow by more than the
    // block, as a mapping is rounded up to whole pages.
    EXPECT_GE(mallinfo2().hblkhd, mappedBefore + kBlock);
    EXPECT_EQ(block.front(), 'y');
}

// Rows made in a loader thread and freed by the main thread (a lock closing
// the stores): the loader's pool gives its memory back by itself.
TEST(NimbrelApplicationMemory, SmallBlocksOfAnotherThreadFreedGiveTheirPoolBack)
{
    ASSERT_NE(qobject_cast<NimbrelApplication*>(QCoreApplication::instance()), nullptr);
    constexpr int kBlocks = 200000; // about 20 MiB of row-sized blocks
    std::vector<std::unique_ptr<char[]>> rows;
    std::thread loader([&rows] {
        // The blocks are allocated in this thread and so come from the pool it uses. The move
        // below passes on only the pointers, so the blocks stay where they are for the main thread
        // to free.
        std::vector<std::unique_ptr<char[]>> made;
        made.reserve(kBlocks);
        for (int i = 0; i < kBlocks; ++i) {
            made.push_back(std::make_unique<char[]>(96));
            made.back()[0] = char(i);
        }
        rows = std::move(made);
    });
    loader.join();
    // Taken after the thread has ended and while all rows still exist, so it holds their full
    // size.
    const std::size_t poolsHeld = mallinfo2().arena;
    rows.clear();
    malloc_trim(0);
    // At least 16 MiB of the roughly 20 must be gone. The amount is added on the left instead of
    // being subtracted on the right, where an unsigned value could wrap below zero.
    EXPECT_LE(mallinfo2().arena + (std::size_t(16) << 20), poolsHeld);
}
#endif

TEST_F(MainWindowTest, APasswordChangedOnAnotherDeviceIsToldAtTheUnlockAndTakesOverWhatWasSealedHere)
{
    AttachKeyFile(Config(), Global().dataFolder);
    // Kept now, because the lock wipes the session key, and the sealed file below has to be
    // written under it.
    const QString oldKey = SessionKeyText();
    TfrmMain& w = MakeShown();
    ASSERT_TRUE(w.LockData());

    // Changes a lock sealed under the old key, in the per-user folder.
    const QString sealed = Global().appFolder + QStringLiteral("Contact.dat.unsaved-20260302090000000");
    {
        TDataTable t(Global().passwordSalt, ColumnSet{});
        t.SetMode(TableMode::Encrypted);
        t.SetKeyText(oldKey);
        t.Init(0, 3);
        t.InitData({QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("暂存")});
        t.SaveAs(sealed);
    }
    // Another device changed the password: its key file arrives.
    const QString newPassword = QStringLiteral("elsewhere7");
    const LoginKdf kdf = testkit::CheapLoginKdf();
    const LoginKeys keys = DeriveLoginKeys(newPassword, kdf);
    {
        auto there = ReadKeyFile(KeyFilePath(Global().dataFolder));
        SetStoredPasswordHash(*there, keys.verifier);
        // The verifier was made with exactly these settings, so both go into the key file
        // together. With only one of them replaced, no password would match.
        WriteLoginKdf(*there, kdf);
        SetKeyGeneration(*there, 2);
        WriteKeyFile(*there, Global().dataFolder);
    }

    // The old password by habit: said, still locked, its key kept for the files.
    Type(w, kPassword);
    EXPECT_TRUE(w.IsLocked());
    ASSERT_FALSE(platform.messages.texts().isEmpty());
    EXPECT_EQ(platform.messages.texts().last(), TypeTheNewPasswordMessage());
    EXPECT_TRUE(QFileInfo::exists(PreviousLoginPath(Global().appFolder)));

    Type(w, newPassword);
    EXPECT_FALSE(w.IsLocked());
    EXPECT_EQ(platform.messages.texts().last(), ChangedElsewhereMessage());
    EXPECT_EQ(OpenedKeyGeneration(Config()), 2);
    // The sealed file is under the new key now, for the store to take back.
    TDataTable check(Global().passwordSalt, ColumnSet{});
    // Loading with the new session key is the proof that the sealed file was written again: under
    // the old key this load would fail.
    check.SetMode(TableMode::Encrypted);
    check.SetKeyText(keys.sessionKey);
    ASSERT_NO_THROW(check.Load(sealed));
    EXPECT_EQ(check.GetItem(0)->Text(2), QStringLiteral("暂存"));
    EXPECT_FALSE(QFileInfo::exists(PreviousLoginPath(Global().appFolder))) << "kept longer than needed";
}

TEST_F(MainWindowTest, AKeyFileConflictKeepsTheWindowLockedUntilAPasswordSettlesIt)
{
    AttachKeyFile(Config(), Global().dataFolder);
    TfrmMain& w = MakeShown();
    ASSERT_TRUE(w.LockData());
    // Both devices changed the password: the engine left the other's key file beside this one's.
    const QString otherPassword = QStringLiteral("elsewhere8");
    const LoginKdf kdf = testkit::CheapLoginKdf();
    const QString copy = Global().dataFolder + QStringLiteral("Keys.sync-conflict-20260302-090000-AAAAAAA.db");
    {
        auto there = ReadKeyFile(KeyFilePath(Global().dataFolder));
        SetStoredPasswordHash(*there, DeriveLoginKeys(otherPassword, kdf).verifier);
        WriteLoginKdf(*there, kdf);
        SetKeyGeneration(*there, 2);
        // Saved beside the key file, which itself stays as it was. Two logins now exist, and only
        // a password that fits one of them can decide between them.
        there->SaveAs(copy);
    }

    // This password fits neither file, so nothing is settled: the copy stays and the message
    // speaks of it.
    Type(w, QStringLiteral("neither9"));
    EXPECT_TRUE(w.IsLocked());
    EXPECT_TRUE(QFileInfo::exists(copy));
    EXPECT_TRUE(platform.messages.texts().last().contains(QStringLiteral("冲突副本")));

    Type(w, otherPassword);
    EXPECT_FALSE(w.IsLocked());
    EXPECT_FALSE(QFileInfo::exists(copy));
    // The other device's login was chosen, so the copy is gone, and the key file and this device's
    // record must hold the same hash again.
    EXPECT_EQ(StoredPasswordHash(*ReadKeyFile(KeyFilePath(Global().dataFolder))), StoredPasswordHash(Config()));
    EXPECT_EQ(platform.messages.texts().last(), ChangedElsewhereMessage());
}

TEST_F(MainWindowTest, APasswordChangedOnAnotherDeviceLocksTheRunningWindow)
{
    AttachKeyFile(Config(), Global().dataFolder);
    TfrmMain& w = MakeShown();
    // With the key file unchanged the periodic save must not lock. This first call makes sure that
    // the lock further down comes from the change alone.
    w.PeriodicSaveTimer();
    EXPECT_FALSE(w.IsLocked()) << "the key file as this device left it";

    auto there = ReadKeyFile(KeyFilePath(Global().dataFolder));
    const LoginKdf kdf = testkit::CheapLoginKdf();
    SetStoredPasswordHash(*there, DeriveLoginKeys(QStringLiteral("elsewhere7"), kdf).verifier);
    WriteLoginKdf(*there, kdf);
    SetKeyGeneration(*there, 2);
    WriteKeyFile(*there, Global().dataFolder);
    // The periodic save is what notices the new key file, so a running window locks without any
    // action of the user.
    w.PeriodicSaveTimer();
    EXPECT_TRUE(w.IsLocked());
    EXPECT_TRUE(platform.messages.texts().last().contains(QStringLiteral("另一台电脑上修改")));
    Type(w, QStringLiteral("elsewhere7"));
    EXPECT_FALSE(w.IsLocked());
}
TEST_F(MainWindowTest, ANewDerivationOfTheSamePasswordElsewhereLocksWithoutTellingOfAChange)
{
    AttachKeyFile(Config(), Global().dataFolder);
    TfrmMain& w = MakeShown();
    // Another device moved the login to a new derivation of the same
    // password, at the same generation: its key file arrives.
    LoginKdf kdf = testkit::CheapLoginKdf();
    // Another salt gives another verifier and another session key for the same password. The
    // generation is not raised below, and that is what tells this case from a changed password.
    kdf.salt = QByteArray(16, 'y');
    const LoginKeys keys = DeriveLoginKeys(kPassword, kdf);
    {
        auto there = ReadKeyFile(KeyFilePath(Global().dataFolder));
        SetStoredPasswordHash(*there, keys.verifier);
        WriteLoginKdf(*there, kdf);
        WriteKeyFile(*there, Global().dataFolder);
    }
    w.PeriodicSaveTimer();
    ASSERT_TRUE(w.IsLocked()) << "this session's key no longer opens the stores";
    ASSERT_FALSE(platform.messages.texts().isEmpty());
    EXPECT_FALSE(platform.messages.texts().last().contains(QStringLiteral("另一台电脑上修改")));
    EXPECT_TRUE(platform.messages.texts().last().contains(QStringLiteral("密码没有改变")));

    // The count is kept because the unlock must add no message: the user types the password as
    // before and has nothing to learn.
    const qsizetype told = platform.messages.texts().size();
    Type(w, kPassword);
    EXPECT_FALSE(w.IsLocked());
    EXPECT_EQ(platform.messages.texts().size(), told) << platform.messages.texts().last().toStdString();
    // The key of the new derivation, not the one the session began with, as the other device's
    // files are under it now.
    EXPECT_EQ(SessionKeyText(), keys.sessionKey);
    EXPECT_EQ(OpenedKeyGeneration(Config()), 1);
    EXPECT_FALSE(QFileInfo::exists(PreviousLoginPath(Global().appFolder))) << "kept longer than needed";
}
} // namespace

int main(int argc, char** argv)
{
    // Qt reads this variable when the application object is made, so it has to be set before. A
    // value given from outside is kept, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets cannot be made without an application object, and several tests need it to be this
    // class. It lives until all tests have run.
    NimbrelApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
