// The options dialog, the colour editor and the About box on the offscreen
// platform, against a real main window whose two pages hold small views over
// real store files, every platform service scripted.

#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/UnsavedChanges.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "core/SyncFolder.h"
#include "passbox/PassboxStore.h"
#include "platform/FileLock.h"
#include "platform/Scripted.h"
#include "settings/AboutForm.h"
#include "settings/ColourEditorForm.h"
#include "settings/OptionForm.h"
#include "settings/OptionLogic.h"
#include "settings/SettingsMenu.h"
#include "skins/SharedSkin.h"
#include "skins/SkinColors.h"
#include "skins/SkinData.h"
#include "skins/SkinTable.h"
#include "tests/TestPaths.h"
#include "ui/dialogs/ModalDialog.h"
#include "ui/dialogs/RemindConfirmForm.h"
#include "ui/main/HostedView.h"
#include "ui/main/MainForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace nimbrel;

namespace {

// The fixture creates the configuration record and the session key under this password, so it is
// the current one in each test that unlocks the window or asks for a change.
const QString kPassword = QStringLiteral("old-pass1");
// Sits exactly on the upper limit of the length check: 16 characters pass and 17 are refused.
const QString kNewPassword = QStringLiteral("Sixteen-chars-16");   // 16 characters
// Shared by the views and by WriteStore, so a file is read back with the same column set it was
// written with. These are the columns WriteStore fills with the name (2 and 10) and the account
// text (11).
const ColumnSet kSealed = Columns({2, 10, 11});

// A page view over one store file: opens it under the session key, saves and
// closes it when told, and keeps the search-box colour it was given.
class TableView : public IHostedView {
public:
    // The store opens here only when a session key exists. A view built without one stays closed
    // until OpenStore is called, and table stays null until then.
    explicit TableView(QString fileName) : m_file(std::move(fileName)), m_widget(new QWidget)
    {
        search = new QLineEdit(m_widget);
        if (HasSessionKey())
            OpenStore();
    }
    // A QPointer turns null when its widget is destroyed elsewhere, for instance by a Qt parent,
    // so this deletes a widget that still exists and does nothing otherwise.
    ~TableView() override { delete m_widget.data(); }
    QWidget* Widget() override { return m_widget; }
    // The new table is built and loaded in a local pointer and moved into the member last, so a
    // Load that throws leaves the member as it was.
    void OpenStore() override
    {
        auto t = std::make_unique<TDataTable>(Global().passwordSalt, kSealed);
        t->SetMode(TableMode::Encrypted);
        // A local copy of the key text, wiped as soon as the table has been given it.
        QString key = SessionKeyText();
        t->SetKeyText(key);
        WipeString(key);
        // The folder is looked up on each call, not kept from construction, so reopening after a
        // data move reads the file from the new place.
        t->Load(Global().dataFolder + m_file);
        table = std::move(t);
    }
    void ClearView() override {}
    // Saving comes first on purpose: when SaveStore throws, the reset is not reached and the store
    // stays open with its unsaved rows.
    void CloseStore() override
    {
        SaveStore();
        table.reset();
    }
    // Ownership leaves the member before anything is sealed, so the view counts as closed whatever
    // the sealing does. With no open store the result is an empty string.
    QString SealUnsavedAndClose() override
    {
        std::unique_ptr<TDataTable> sealed = std::move(table);
        return sealed ? SealUnsavedChanges(*sealed, Global().appFolder, m_file, FileIdentity{}) : QString();
    }
    void SaveStore() override
    {
        // The scripted failure needs an open table. It is thrown before Save, so the file on disk
        // is not touched and the edits remain in memory.
        if (table && saveFails)
            throw DataTableError(DataTableError::Reason::WriteFailed, m_file, QStringLiteral("disk full"));
        if (table)
            table->Save();
    }
    // An empty optional records that no shared skin colours were there, which keeps that case
    // apart from any real colour a test compares with.
    void ApplySkinColors() override
    {
        const auto colors = SharedSkinColors();
        searchColor = colors ? std::optional<QColor>(colors->searchBackground) : std::nullopt;
    }
    void IdleRefresh() override {}
    bool IsStoreOpen() const override { return table != nullptr; }

    // Null means closed; IsStoreOpen relies on nothing else. It is public so that tests can edit
    // rows behind the view's back and count them after an unlock.
    std::unique_ptr<TDataTable> table;
    // Owned by the page widget as its Qt child, so it must not be deleted separately.
    QLineEdit* search = nullptr;
    std::optional<QColor> searchColor;
    // While set, each save of an open store throws a write error, and so does CloseStore, which
    // saves first.
    bool saveFails = false;

private:
    QString m_file;
    QPointer<QWidget> m_widget;
};

// Searches the whole child tree by object name. The check is an EXPECT because the ASSERT macros
// return without a value and do not compile in a function that returns one; a missing name is
// reported and comes back as null.
template <typename T>
T* Child(QWidget* w, const char* name)
{
    T* c = w->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// Each test gets its own temporary folders, fresh globals, a new configuration record under
// kPassword and a scripted platform. The window is not created here, because its views load their
// files while being built and a test may have to write those first.
class SettingsFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // The globals are reset before SetFolders fills in the paths; the other way round the
        // reset would wipe them.
        Global() = GlobalValues{};
        ClearSessionKey();
        platform.paths.appDataRoot = root.filePath(QStringLiteral("appdata"));
        platform.paths.programFolder = root.filePath(QStringLiteral("prog"));
        SetFolders(root.filePath(QStringLiteral("appdata/Quorvel")), platform.paths.programFolder);
        ASSERT_TRUE(QDir().mkpath(Global().dataFolder));
        const QString bin = nimbrel::testing::BinDir();
        QDir().mkpath(SkinFolder());
        // The skins are copied into the temporary program folder, so a test that saves a skin
        // changes its own copy and not the one shipped beside the binaries.
        for (const QString& f : QDir(bin + QStringLiteral("/Skin")).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(bin + QStringLiteral("/Skin/") + f, SkinFolder() + f));
        // The data folder is still empty, so this makes a new record. Salt, verifier and
        // derivation settings are then copied from it into the globals, and the session key is
        // derived last, when all of them are in place.
        Global().config = OpenConfiguration(Global().dataFolder, 1, kPassword);
        Global().passwordSalt = Config().GetProp(slot::PasswordSalt).GetText();
        Global().storedHash = StoredPasswordHash(Config());
        Global().loginKdf = ReadLoginKdf(Config());
        DeriveSessionKey(kPassword);
    }
    void TearDown() override
    {
        // The window goes first, while the session key, the folders and the configuration that its
        // views use still exist. The message count comes last so that a message raised during the
        // teardown is counted too.
        window.reset();
        ReleaseModalDialogs();
        ClearSessionKey();
        Global() = GlobalValues{};
        EXPECT_EQ(platform.messages.unexpectedCount(), 0);
    }

    // The parts are joined without adding a separator, so this depends on the program folder
    // ending in a slash.
    QString SkinFolder() const { return Global().programFolder + QStringLiteral("Skin/"); }
    // Dereferences the global record, so it may be used only between the opening in SetUp and the
    // reset in TearDown.
    static TDataTable& Config() { return *Global().config; }

    // Writes a store file the views can open under kPassword. Call it before MakeWindow, as the
    // views load while the window is built. Row i carries the name plus i in columns 2 and 10, and
    // 账号i in column 11, so row 5 of Contact.dat ends in 账号5.
    void WriteStore(const QString& name, int rows)
    {
        TDataTable t(Global().passwordSalt, kSealed);
        t.SetMode(TableMode::Encrypted);
        // Derived from the password and the current derivation settings; after a password change
        // this would no longer be the key of the session.
        t.SetKeyText(SessionKeyFor(kPassword, Global().loginKdf));
        t.Init(0, 12);
        for (int i = 0; i < rows; ++i)
            t.InitData({QString::number(i), QStringLiteral("-1"), name + QString::number(i), QStringLiteral("1"),
                        QStringLiteral("0"), {}, {}, {}, {}, {}, name + QString::number(i),
                        QStringLiteral("账号%1").arg(i)});
        t.SaveAs(Global().dataFolder + name);
    }

    // Builds the window with TableView pages and keeps a raw pointer to each. The window owns the
    // views, so contacts and passbox are valid from here until the window is reset.
    TfrmMain& MakeWindow()
    {
        MainWindowSetup setup;
        setup.contactsView = [this](QWidget*) {
            auto v = std::make_unique<TableView>(QStringLiteral("Contact.dat"));
            contacts = v.get();
            return v;
        };
        setup.passboxView = [this](QWidget*) {
            auto v = std::make_unique<TableView>(QStringLiteral("Passbox.dat"));
            passbox = v.get();
            return v;
        };
        window = std::make_unique<TfrmMain>(std::move(setup));
        window->show();
        // Waits until the window is really shown, since key clicks and focus checks depend on it.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *window;
    }

    // Types into the lock panel and presses Enter; true when it unlocked.
    bool Unlock(const QString& password)
    {
        auto* edit = Child<QLineEdit>(window.get(), "editPass");
        edit->setText(password);
        QTest::keyClick(edit, Qt::Key_Return);
        // The result is read from the window and not from a message, so a refused password simply
        // gives false and can be followed by another try.
        return !window->IsLocked();
    }

    static void TypePasswords(TfrmOption& d, const QString& old, const QString& fresh, const QString& again)
    {
        d.editOldPass->setText(old);
        d.editNewPass->setText(fresh);
        d.editNewPass2->setText(again);
    }

    // Declared first and so destroyed last, after the platform and the window, which means the
    // folder is removed when nothing uses its files any more.
    QTemporaryDir root;
    ScriptedPlatform platform;
    std::unique_ptr<TfrmMain> window;
    // Not owned, and null until MakeWindow runs.
    TableView* contacts = nullptr;
    TableView* passbox = nullptr;
};

// ---- Options: transparency, lock time, pages, autostart ----------------------------

TEST_F(SettingsFormTest, TransparencyActsAtOnceAndSlotsReachTheRecord)
{
    TfrmMain& w = MakeWindow();
    TfrmOption d(MainWindowOptionHost());
    d.show();
    EXPECT_EQ(d.cbLockElapseTime->currentText(), QStringLiteral("2"));   // a new record
    EXPECT_FALSE(d.chkUseTransForm->isChecked());

    // Qt lets a program set the value of a disabled slider; only user input is blocked. The
    // opacity must stay at 1.0 although the level changed.
    d.trbTransForm->setValue(100);   // unticked: the window stays as it is
    EXPECT_DOUBLE_EQ(w.windowOpacity(), 1.0);
    // The click lands 5 pixels from the left edge because a check box reacts on its indicator and
    // label, not on the empty space to the right that a layout may give it.
    QTest::mouseClick(d.chkUseTransForm, Qt::LeftButton, {}, QPoint(5, d.chkUseTransForm->height() / 2));
    EXPECT_TRUE(Config().GetProp(slot::Transparent).GetAsBool());
    // Opacity is the level divided by 255, so 100 gives about 0.392. The tolerance of 0.01 spans
    // some two and a half levels and absorbs rounding.
    EXPECT_NEAR(w.windowOpacity(), 100 / 255.0, 0.01);
    d.trbTransForm->setValue(200);
    EXPECT_NEAR(w.windowOpacity(), 200 / 255.0, 0.01);
    d.trbTransForm->setValue(0);     // never invisible
    // The lower bound applies to the window alone. The bar keeps its own 0, and that 0 is what
    // reaches the record, as the checks after closing show.
    EXPECT_NEAR(w.windowOpacity(), kMinVisibleTransparencyLevel / 255.0, 0.01);

    // Chosen by its text, so the test does not depend on the order of the list. The record in
    // memory changes with the selection, before the dialog is closed.
    d.cbLockElapseTime->setCurrentIndex(d.cbLockElapseTime->findText(QStringLiteral("20")));
    EXPECT_EQ(Config().GetProp(slot::LockMinutes).GetText(), QStringLiteral("20"));
    d.pgOptions->setCurrentIndex(1);
    EXPECT_TRUE(d.chkLockOnSessionLock->isChecked()); // a new record
    QTest::mouseClick(d.chkLockOnSessionLock, Qt::LeftButton, {}, QPoint(5, d.chkLockOnSessionLock->height() / 2));
    EXPECT_FALSE(LockOnSessionLock(Config()));
    QTest::mouseClick(d.btnClose, Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());

    // Closing wrote the record to the disk, with the track bar's own level.
    TDataTable disk;
    // A separate table loaded from the file shows what was written, where Config() would only show
    // the record in memory.
    disk.Load(ConfigPath(Global().dataFolder));
    EXPECT_EQ(disk.GetProp(slot::TransparencyLevel).GetValue(), 0);
    EXPECT_TRUE(disk.GetProp(slot::Transparent).GetAsBool());
    EXPECT_EQ(disk.GetProp(slot::LockMinutes).GetText(), QStringLiteral("20"));
    EXPECT_EQ(disk.GetProp(slot::OptionPage).GetValue(), 1);
    EXPECT_FALSE(LockOnSessionLock(disk));

    // The next opening shows what was stored, on the stored page.
    TfrmOption again(MainWindowOptionHost());
    again.show();
    EXPECT_EQ(again.pgOptions->currentIndex(), 1);
    // The bar shows the stored 0 and not the minimum that the window was clamped to.
    EXPECT_EQ(again.trbTransForm->value(), 0);
    EXPECT_TRUE(again.chkUseTransForm->isChecked());
    EXPECT_EQ(again.cbLockElapseTime->currentText(), QStringLiteral("20"));
    EXPECT_FALSE(again.chkLockOnSessionLock->isChecked());
    again.reject();
}

// The track bar works only while transparency is on; switched off it keeps
// its level, which is stored and comes back with the next switch-on.
TEST_F(SettingsFormTest, TransparencyTrackBarIsOffWhileItsCheckBoxIs)
{
    TfrmMain& w = MakeWindow();
    // Set before the dialog exists, because the dialog takes its starting state from the record.
    Config().GetProp(slot::TransparencyLevel).SetValue(150);
    TfrmOption d(MainWindowOptionHost());
    d.show();
    const QPoint box(5, d.chkUseTransForm->height() / 2);
    ASSERT_FALSE(d.chkUseTransForm->isChecked());
    EXPECT_FALSE(d.trbTransForm->isEnabled());
    QTest::keyClick(d.trbTransForm, Qt::Key_Right);   // a disabled bar takes no key
    EXPECT_EQ(d.trbTransForm->value(), 150);

    QTest::mouseClick(d.chkUseTransForm, Qt::LeftButton, {}, box);
    EXPECT_TRUE(d.trbTransForm->isEnabled());
    // Switching on applies the level the bar already had, 150 / 255 or about 0.588, without the
    // bar being moved.
    EXPECT_NEAR(w.windowOpacity(), 150 / 255.0, 0.01);
    QTest::mouseClick(d.chkUseTransForm, Qt::LeftButton, {}, box);
    EXPECT_FALSE(d.trbTransForm->isEnabled());
    EXPECT_EQ(d.trbTransForm->value(), 150);
    EXPECT_DOUBLE_EQ(w.windowOpacity(), 1.0);
    d.reject();
    EXPECT_EQ(Config().GetProp(slot::TransparencyLevel).GetValue(), 150);

    // With the switch already on in the record, the bar must be enabled from the start and not
    // only after a click on the box.
    Config().GetProp(slot::Transparent).SetAsBool(true);
    TfrmOption on(MainWindowOptionHost());
    on.show();
    EXPECT_TRUE(on.trbTransForm->isEnabled());
    on.reject();
}

TEST_F(SettingsFormTest, TheBasicPageMovesTheStoresAndSwitchesToThem)
{
    {
        // A real contact store is created for the move to copy. The inner block ends its life
        // before the move starts, and the local name hides the fixture's view pointer only there.
        TContactStore contacts(Global().dataFolder, Global().passwordSalt);
        contacts.OpenStore(SessionKeyText());
        contacts.SaveStore();
    }
    // Puts the key file into the data folder; the test later expects Keys.db to be copied along
    // with the store.
    AttachKeyFile(Config(), Global().dataFolder);
    const QString target = root.filePath(QStringLiteral("Sync/Nimbrel"));
    int locks = 0;
    OptionHost host;
    // Stands in for the main window: it reports that the data was locked and counts the requests,
    // so the count tells whether the move got as far as closing the stores.
    host.lockData = [&] {
        ++locks;
        return true;
    };
    // Replaces the folder picker and returns the target at once.
    host.browseFolder = [&](QWidget*) { return QString(target); };
    TfrmOption d(host);
    d.show();
    EXPECT_EQ(QDir::cleanPath(d.editDataLocation->text()), QDir::cleanPath(Global().dataFolder));
    d.btnBrowseDataLocation->click();
    // Browsing only fills in the edit, in the separators of the platform. Nothing is moved before
    // the button is pressed and the question answered.
    EXPECT_EQ(d.editDataLocation->text(), QDir::toNativeSeparators(target));

    // The answer has to be queued before the click, because the question is asked and answered
    // while the click is being handled.
    platform.messages.QueueAnswer(Answer::No);
    d.btnMoveData->click();
    EXPECT_EQ(locks, 0) << "declined, yet the stores were closed";
    EXPECT_FALSE(d.RestartNeeded());
    EXPECT_FALSE(QFileInfo::exists(target));

    platform.messages.QueueAnswer(Answer::Yes);
    d.btnMoveData->click();
    EXPECT_EQ(locks, 1);
    EXPECT_FALSE(d.RestartNeeded()) << "the run goes on in the new folder";
    // After the move the global data folder is the target, so the place the files came from is
    // read from the device folder.
    const QString old = Global().deviceDataFolder;
    for (const QString& name : {QStringLiteral("Contact.dat"), QStringLiteral("Keys.db")})
        EXPECT_EQ(ReadWholeFile(QDir(target).filePath(name)), ReadWholeFile(old + name)) << name.toStdString();
    EXPECT_TRUE(QFileInfo::exists(old + QStringLiteral("Contact.dat"))) << "the old copy stays";
    // This run and the next start both go by the new folder; its locks and
    // this device's own files stay with the device.
    EXPECT_EQ(QDir::cleanPath(Global().dataFolder), QDir::cleanPath(target));
    // Starting from the device folder, the lookup has to end at the target, which is how the next
    // start finds the data.
    EXPECT_EQ(QDir::cleanPath(ResolveDataFolder(Global().deviceDataFolder)), QDir::cleanPath(target));
    // Both folders must lead to one lock file; with two, a save through the old path and one
    // through the new would not exclude each other.
    EXPECT_EQ(SaveLockPath(Global().dataFolder), SaveLockPath(old));
    EXPECT_EQ(DeviceFolderOf(Global().dataFolder), old);
    // The last message has to name the new folder and tell the user to unlock.
    EXPECT_TRUE(platform.messages.texts().back().contains(QDir::toNativeSeparators(target)));
    EXPECT_TRUE(platform.messages.texts().back().contains(QStringLiteral("解锁")));
}

TEST_F(SettingsFormTest, StartWithTheSystemWritesAndRemovesTheEntry)
{
    // Set before the dialog is built, since the box takes its first state from the entry that
    // exists then.
    platform.autostart.exists = true;
    TfrmOption d(OptionHost{});
    d.show();
    EXPECT_TRUE(d.chkAutoRun->isChecked());
    // click() toggles the box, so this first one unticks it and removes the entry; the next one
    // ticks it and writes the entry for the running program.
    d.chkAutoRun->click();
    EXPECT_FALSE(platform.autostart.exists);
    EXPECT_EQ(platform.autostart.removes, 1);
    d.chkAutoRun->click();
    EXPECT_TRUE(platform.autostart.exists);
    EXPECT_EQ(platform.autostart.program, QCoreApplication::applicationFilePath());

    // A write that fails says so and the box shows what is there.
    platform.autostart.failWrites = true;
    d.chkAutoRun->click();
    EXPECT_TRUE(d.chkAutoRun->isChecked());
    ASSERT_FALSE(platform.messages.records().empty());
    EXPECT_EQ(platform.messages.records().back().kind, MessageKind::Error);
    d.reject();
}

TEST_F(SettingsFormTest, StartWithTheSystemOnTheDesktop)
{
    QTemporaryDir xdg;
    // Kept so that the process environment can be put back at the end; a variable that was unset
    // returns as an empty one, which the XDG rules treat the same way.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", xdg.path().toLocal8Bit());
    SystemAutoStart real;
    {
        // Puts the real autostart service in place of the scripted one for this block. The service
        // is declared outside, so it outlives the scope that points to it.
        ScopedServices scope({.autostart = &real});
        TfrmOption d(OptionHost{});
        d.show();
        EXPECT_FALSE(d.chkAutoRun->isChecked());
        d.chkAutoRun->click();
        // The desktop entry must appear below the redirected configuration folder, which keeps the
        // test away from the real autostart of the user.
        EXPECT_TRUE(QFileInfo::exists(xdg.filePath(QStringLiteral("autostart/Nimbrel.desktop"))));
        d.chkAutoRun->click();
        EXPECT_FALSE(QFileInfo::exists(xdg.filePath(QStringLiteral("autostart/Nimbrel.desktop"))));
        d.reject();
    }
    qputenv("XDG_CONFIG_HOME", saved);
}

TEST(OptionLogic, PasswordKeysAndLengths)
{
    for (QChar ch : QStringLiteral(" azAZ09~!@#$%^&*()_+-=[]{};':\",./<>?\\|`"))
        EXPECT_TRUE(CheckInputKey(0, ch)) << int(ch.unicode());
    // The refused characters lie around the printable ASCII range 0x20 to 0x7E: 0x1F just below
    // it, 0x7F just above it, then an accented letter, a Chinese character and a full-width mark.
    for (QChar ch : {QChar(0x1F), QChar(0x7F), QChar(0xE9), QChar(0x5BC6), QChar(0xFF01)})
        EXPECT_FALSE(CheckInputKey(0, ch)) << int(ch.unicode());
    // The cases sit on both sides of each limit: 5 and 17 characters are refused, 6 and 16
    // accepted. An empty message means the password is accepted.
    struct Case {
        QString fresh, again, message;
    } cases[] = {
        {QString(5, 'a'), QString(5, 'a'), QStringLiteral("新密码不能少于6位，最多16位！")},
        {QString(17, 'a'), QString(17, 'a'), QStringLiteral("新密码不能少于6位，最多16位！")},
        {QString(6, 'a'), QString(6, 'a'), QString()},
        {QString(16, 'a'), QString(16, 'a'), QString()},
        {QString(6, 'a'), QString(6, 'b'), QStringLiteral("两次输入的新密码不匹配！")},
        {QString(5, 'a'), QString(6, 'b'), QStringLiteral("新密码不能少于6位，最多16位！")},   // length first
    };
    for (const Case& c : cases)
        EXPECT_EQ(NewPasswordError(c.fresh, c.again), c.message) << c.fresh.toStdString();
}

TEST_F(SettingsFormTest, PasswordEditsTakePrintableAsciiOnly)
{
    TfrmOption d(OptionHost{});
    d.show();
    // The space belongs to the accepted characters, so the typed text arrives complete.
    QTest::keyClicks(d.editNewPass, QStringLiteral("ab c"));
    QInputMethodEvent ime;
    // An input method commits its text without key presses, so a filter on key events alone would
    // let it through. The edit has to keep its old content.
    ime.setCommitString(QStringLiteral("密码"));
    QCoreApplication::sendEvent(d.editNewPass, &ime);
    EXPECT_EQ(d.editNewPass->text(), QStringLiteral("ab c"));
    d.reject();
    EXPECT_TRUE(d.editNewPass->text().isEmpty()) << "closing scrubs the edits";
}

// ---- Options: the password change -------------------------------------------------

TEST_F(SettingsFormTest, PasswordChecksInOrderChangeNothing)
{
    TfrmMain& w = MakeWindow();
    // Each case breaks one rule and meets those tested before it: empty edits in the order of the
    // form, then length, then the repetition, and the current password last. Two blanks count as
    // empty and so get the "please enter" text, not the length one. A null focus means that the
    // focus is not checked.
    struct Case {
        QString old, fresh, again, message;
        const char* focus;
    } cases[] = {
        {QString(), kNewPassword, kNewPassword, QStringLiteral("请输入\"当前密码\"。"), "editOldPass"},
        {kPassword, QStringLiteral("  "), kNewPassword, QStringLiteral("请输入\"新密码\"。"), "editNewPass"},
        {kPassword, kNewPassword, QString(), QStringLiteral("请输入\"再输一次\"。"), "editNewPass2"},
        {kPassword, QStringLiteral("12345"), QStringLiteral("12345"), QStringLiteral("新密码不能少于6位，最多16位！"),
         nullptr},
        {kPassword, QString(17, 'x'), QString(17, 'x'), QStringLiteral("新密码不能少于6位，最多16位！"), nullptr},
        {kPassword, kNewPassword, QStringLiteral("different1"), QStringLiteral("两次输入的新密码不匹配！"), nullptr},
        {QStringLiteral("wrong-old"), kNewPassword, kNewPassword, QStringLiteral("当前密码输入错误！"), nullptr},
    };
    TfrmOption d(MainWindowOptionHost());
    d.show();
    // QApplication::focusWidget() reports a widget of the active window, so the dialog must be
    // active before the focus can be compared.
    QApplication::setActiveWindow(&d);
    const QString hash = Global().storedHash;
    for (const Case& c : cases) {
        // Cleared for each case so that exactly one message is expected, which also shows that
        // checking stops at the first broken rule.
        platform.messages.Clear();
        TypePasswords(d, c.old, c.fresh, c.again);
        QTest::mouseClick(d.btnModifyPass, Qt::LeftButton);
        ASSERT_EQ(platform.messages.records().size(), 1u) << c.message.toStdString();
        EXPECT_EQ(platform.messages.records()[0].text, c.message);
        if (c.focus) {
            EXPECT_EQ(QApplication::focusWidget()->objectName(), QString::fromLatin1(c.focus));
        }
        EXPECT_FALSE(w.IsLocked());
        // A refused change must leave no trace: same verifier, window unlocked, store still open.
        EXPECT_EQ(Global().storedHash, hash);
        EXPECT_TRUE(passbox->IsStoreOpen());
    }
    d.reject();
}

TEST_F(SettingsFormTest, AChangedPasswordLocksAndOnlyTheNewOneUnlocksWithEveryEntry)
{
    WriteStore(QStringLiteral("Passbox.dat"), 4);
    WriteStore(QStringLiteral("Contact.dat"), 6);
    TfrmMain& w = MakeWindow();
    ASSERT_TRUE(passbox->IsStoreOpen());
    // Copied now, because the change replaces the global settings and the old salt is needed for
    // the comparison.
    const LoginKdf before = Global().loginKdf;
    // An edit not yet saved must reach the re-keyed file.
    passbox->table->GetItem(1)->GetItem(11).SetText(QStringLiteral("改过的账号"));

    TfrmOption d(MainWindowOptionHost());
    d.show();
    TypePasswords(d, kPassword, kNewPassword, kNewPassword);
    QTest::mouseClick(d.btnModifyPass, Qt::LeftButton);
    // The complete list is compared, so any further message would fail the test as well.
    EXPECT_EQ(platform.messages.texts(), QStringList{QStringLiteral("修改成功！")});
    EXPECT_TRUE(w.IsLocked());
    EXPECT_FALSE(passbox->IsStoreOpen());
    // Checked before the dialog is closed: the change itself has to empty the edits, not just the
    // closing.
    for (QLineEdit* e : {d.editOldPass, d.editNewPass, d.editNewPass2})
        EXPECT_TRUE(e->text().isEmpty());
    d.reject();

    // The record on the disk holds the new verifier under a new salt of the
    // derivation; the tables' key argument stayed.
    TDataTable disk;
    disk.Load(ConfigPath(Global().dataFolder));
    const LoginKdf after = ReadLoginKdf(disk);
    ASSERT_TRUE(after.IsCurrent());
    EXPECT_NE(after.salt, before.salt);
    // The verifier is derived again from the new password and the settings read from the file,
    // which proves that the two on disk belong together.
    EXPECT_EQ(StoredPasswordHash(disk), DeriveLoginKeys(kNewPassword, after).verifier);
    EXPECT_EQ(Global().loginKdf.salt, after.salt);
    // The tables are constructed with this salt, so it has to stay the same for the stores to open
    // after the change.
    EXPECT_EQ(disk.GetProp(slot::PasswordSalt).GetText(), Global().passwordSalt);

    // The old password is tried first, while the window is still locked; a success here would make
    // the next check meaningless.
    EXPECT_FALSE(Unlock(kPassword));
    EXPECT_TRUE(Unlock(kNewPassword));
    ASSERT_TRUE(passbox->IsStoreOpen());
    ASSERT_TRUE(contacts->IsStoreOpen());
    EXPECT_EQ(passbox->table->GetItemCount(), 4);
    EXPECT_EQ(contacts->table->GetItemCount(), 6);
    // The edit was in memory only when the button was pressed, so finding it now shows that the
    // stores were saved before they were re-keyed.
    EXPECT_EQ(passbox->table->GetItem(1)->Text(11), QStringLiteral("改过的账号"));
    EXPECT_EQ(contacts->table->GetItem(5)->Text(11), QStringLiteral("账号5"));
}

// After a move the window stays locked; its unlock opens the stores from the
// new folder, and what is saved from then on goes there, not to the old copy.
TEST_F(SettingsFormTest, AfterAMoveTheUnlockOpensTheStoresFromTheNewFolder)
{
    {
        // A real password box, as the move checks every store it copies.
        TPassboxStore store;
        // The store is filled, saved and destroyed inside this block, before MakeWindow builds the
        // view that loads the same file.
        ASSERT_TRUE(store.OpenStore(Global().dataFolder, Global().passwordSalt, SessionKeyText()));
        AppendNodeRow(*store.Table(), 0, 5, QStringLiteral("搬家前的条目"), NodeKind::Item);
        store.SaveStore();
    }
    AttachKeyFile(Config(), Global().dataFolder);
    TfrmMain& w = MakeWindow();
    // A copy, since the move changes the global data folder.
    const QString old = Global().dataFolder;
    // The trailing slash matters: the file name is appended directly when the path of the opened
    // store is compared.
    const QString target = root.filePath(QStringLiteral("Sync/Nimbrel/"));

    // Only the folder picker is replaced. Locking still goes through the real window, so the
    // window is expected to be locked after the move.
    OptionHost host = MainWindowOptionHost();
    host.browseFolder = [&](QWidget*) { return QString(target); };
    TfrmOption d(host);
    d.show();
    d.btnBrowseDataLocation->click();
    platform.messages.QueueAnswer(Answer::Yes);
    d.btnMoveData->click();
    EXPECT_FALSE(d.RestartNeeded());
    d.reject();
    EXPECT_TRUE(w.IsLocked());
    // Taken after the move and before the unlock, so any later write to the old folder shows up as
    // a difference in the bytes.
    const QByteArray oldCopy = ReadWholeFile(old + QStringLiteral("Passbox.dat"));

    ASSERT_TRUE(Unlock(kPassword));
    // The page opened its store from the new folder at the unlock.
    ASSERT_TRUE(passbox->IsStoreOpen());
    EXPECT_EQ(QDir::cleanPath(passbox->table->GetFileName()), QDir::cleanPath(target + QStringLiteral("Passbox.dat")));
    // The table is marked as changed without an edit, to give the following save a reason to
    // write.
    passbox->table->SetDataChanged(true);
    passbox->SaveStore();
    EXPECT_EQ(ReadWholeFile(old + QStringLiteral("Passbox.dat")), oldCopy) << "the old copy was written";
}

TEST_F(SettingsFormTest, AFailureWhileRekeyingKeepsTheOldPasswordAndEveryEntry)
{
    WriteStore(QStringLiteral("Passbox.dat"), 3);
    WriteStore(QStringLiteral("Contact.dat"), 2);
    TfrmMain& w = MakeWindow();
    const QString hash = Global().storedHash;
    TfrmOption d(MainWindowOptionHost());
    // Throws at the writing of the temporary file for Contact.dat and lets every other step pass,
    // so the change fails part of the way through and must take back what it had done for
    // Passbox.dat.
    d.SetRekeyHook([](RekeyStep step, const QString& name) {
        if (step == RekeyStep::WriteTemp && name == QStringLiteral("Contact.dat"))
            throw DataTableError(DataTableError::Reason::WriteFailed, name, QStringLiteral("disk full"));
    });
    d.show();
    TypePasswords(d, kPassword, kNewPassword, kNewPassword);
    QTest::mouseClick(d.btnModifyPass, Qt::LeftButton);
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_EQ(platform.messages.records()[0].kind, MessageKind::Error);
    // Only the beginning is compared: the user must be told first that the password was not
    // changed.
    EXPECT_TRUE(platform.messages.records()[0].text.startsWith(QStringLiteral("密码未修改")));
    EXPECT_EQ(Global().storedHash, hash);
    // The window is locked even though the change failed, so the way back to the data is an unlock
    // with the old password.
    EXPECT_TRUE(w.IsLocked());
    d.reject();

    // The new password must be refused and the old one must open both stores with all their rows,
    // 3 and 2, so no file may be left under the new key.
    EXPECT_FALSE(Unlock(kNewPassword));
    EXPECT_TRUE(Unlock(kPassword));
    EXPECT_EQ(passbox->table->GetItemCount(), 3);
    EXPECT_EQ(contacts->table->GetItemCount(), 2);
}

TEST_F(SettingsFormTest, AStoreThatCannotBeSavedStopsTheChange)
{
    WriteStore(QStringLiteral("Passbox.dat"), 3);
    TfrmMain& w = MakeWindow();
    passbox->table->GetItem(0)->GetItem(11).SetText(QStringLiteral("unsaved"));
    // From here a save of this store throws, which stops the change before any file is re-keyed.
    passbox->saveFails = true;
    TfrmOption d(MainWindowOptionHost());
    d.show();
    TypePasswords(d, kPassword, kNewPassword, kNewPassword);
    QTest::mouseClick(d.btnModifyPass, Qt::LeftButton);
    EXPECT_TRUE(platform.messages.texts().contains(QStringLiteral("数据无法保存，密码未修改。")));
    // Unlike a failure during the re-keying, this one leaves the window unlocked and the store
    // open, since locking would lose the edit that could not be written.
    EXPECT_FALSE(w.IsLocked());
    EXPECT_TRUE(passbox->IsStoreOpen());
    EXPECT_EQ(passbox->table->GetItem(0)->Text(11), QStringLiteral("unsaved"));
    EXPECT_TRUE(PasswordTest(kPassword));
    // Saving works again before the dialog and the window go away, so a later CloseStore does not
    // throw.
    passbox->saveFails = false;
    d.reject();
}

// ---- Colour editor ---------------------------------------------------------------

TEST_F(SettingsFormTest, ColourChangesReachTheViewsAtOnceAndTheFileOnlyAfterSaving)
{
    TfrmMain& w = MakeWindow();
    TRow* row = w.Skins().CurrentRow();
    ASSERT_NE(row, nullptr);
    // The row pointer belongs to the window's table; the index finds the same skin in a table
    // loaded separately from the disk.
    const int rowIndex = w.Skins().CurrentRowIndex();
    const QColor picked(0x12, 0x34, 0x56);

    TfrmColourEditor d(MainWindowColorEditorHost());
    // Replaces the colour picker. It also checks that the picker is offered the present colour,
    // read from the row at the moment of the call and so before the new one is stored.
    d.pickColor = [&](const QColor& current, QWidget*) {
        EXPECT_EQ(current, ColorFromSkinValue(row->Value(SkinColumn::SearchBackground)));
        return picked;
    };
    d.show();
    EXPECT_EQ(d.editSkinCaption->text(), row->Text(SkinColumn::Title));
    // Each button carries the skin column it edits as its tag, and its colour must match that
    // column of the current row.
    for (QPushButton* b : {d.cbtnBG, d.cbtnFG, d.cbtnListBG, d.cbtnListFG, d.cbtnListCurBG, d.cbtnListCurFG,
                           d.cbtnListLine, d.cbtnSearchBG})
        EXPECT_EQ(TfrmColourEditor::ButtonColor(b), ColorFromSkinValue(row->Value(TfrmColourEditor::ButtonTag(b))))
            << b->objectName().toStdString();

    QTest::mouseClick(d.cbtnSearchBG, Qt::LeftButton);
    EXPECT_EQ(row->Value(SkinColumn::SearchBackground), SkinValueFromColor(picked));
    // Red 0x12 goes into the lowest byte, green 0x34 into the middle and blue 0x56 on top, which
    // gives 0x563412.
    EXPECT_EQ(row->Value(SkinColumn::SearchBackground), 0x563412);   // 0x00BBGGRR
    EXPECT_EQ(contacts->searchColor, picked);
    EXPECT_EQ(passbox->searchColor, picked);
    d.editSkinCaption->setText(QStringLiteral("我的皮肤"));
    EXPECT_EQ(row->Text(SkinColumn::Title), QStringLiteral("我的皮肤"));

    // Each call loads the skin table again from the folder, so the result is the state of the
    // files and not of the row being edited.
    auto onDisk = [&] {
        TSkinData skin;
        TSkinTable table(Config(), skin, SkinFolder());
        EXPECT_TRUE(table.LoadTable());
        return std::make_pair(table.Table().GetItem(rowIndex)->Value(SkinColumn::SearchBackground),
                              table.Table().GetItem(rowIndex)->Text(SkinColumn::Title));
    };
    // The views already show the colour here, while the file must still hold the old one until the
    // save button is pressed.
    EXPECT_NE(onDisk().first, SkinValueFromColor(picked)) << "not saved yet";
    QTest::mouseClick(d.btnSave, Qt::LeftButton);
    EXPECT_EQ(platform.messages.texts(), QStringList{QStringLiteral("ok")});
    EXPECT_EQ(onDisk(), std::make_pair(SkinValueFromColor(picked), QStringLiteral("我的皮肤")));
    d.reject();
}

TEST_F(SettingsFormTest, TheMenuCommandsOpenTheirDialogs)
{
    MakeWindow();
    QStringList shown;
    // Takes over the running of modal dialogs: it notes name and title, then closes the dialog at
    // once, so that no command waits for a user.
    ScopedModalRunner runner([&](QDialog& dialog) {
        shown << dialog.objectName() + QLatin1Char(':') + dialog.windowTitle();
        // The dialog must be registered as the current one while it runs; after the last one the
        // global has to be null again.
        EXPECT_EQ(Global().currentDialog, &dialog);
        dialog.show();
        dialog.reject();
        return dialog.result();
    });
    ShowOptionDialog(window.get());
    ShowColorEditor(window.get());
    ShowAboutBox(window.get());
    EXPECT_EQ(shown, (QStringList{QStringLiteral("frmOption:软件设置"), QStringLiteral("frmCommon:软件设置"),
                                  QStringLiteral("frmAbout:关于")}));
    EXPECT_EQ(Global().currentDialog, nullptr);
}

// ---- About box, initial-password notice ----------------------------------------------

TEST_F(SettingsFormTest, AboutShowsTheVersionAndOpensTheWebSite)
{
    for (auto [version, shown] : {std::pair{"2.0.0.0", "V2.0.0"}, std::pair{"10.2.3.4", "V10.2."},
                                  std::pair{"1.2", "V1.2"}, std::pair{"", "V"}}) {
        Global().versionText = QString::fromLatin1(version);
        TfrmAbout about;
        EXPECT_EQ(about.lblVersion->text(), QString::fromLatin1(shown));
    }
    Config().GetProp(slot::WebSite).SetText(QStringLiteral("https://www.nimbrel.example/"));
    TfrmAbout about;
    about.show();
    EXPECT_EQ(about.lblWebSite->toolTip(), QStringLiteral("https://www.nimbrel.example/"));
    EXPECT_TRUE(about.lblWebSite->text().contains(QStringLiteral("访问Brellin软件官方网站")));
    // The signal is emitted directly, so the test does not depend on where the link is drawn in
    // the label.
    emit about.lblWebSite->linkActivated(QStringLiteral("https://www.nimbrel.example/"));
    ASSERT_EQ(platform.shell.opened.size(), 1u);
    EXPECT_EQ(platform.shell.opened[0], QUrl(QStringLiteral("https://www.nimbrel.example/")));
    // Opening the site also closes the box.
    EXPECT_FALSE(about.isVisible());

    // The address comes from a file: anything but a web page is not opened.
    for (const char* address : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "smb://host/share",
                                "https://"}) {
        Config().GetProp(slot::WebSite).SetText(QString::fromLatin1(address));
        TfrmAbout other;
        other.show();
        emit other.lblWebSite->linkActivated(QString::fromLatin1(address));
        // The count stays at the 1 from the valid address above. The last case has the right
        // scheme but no host, so looking at the scheme alone is not enough.
        EXPECT_EQ(platform.shell.opened.size(), 1u) << address;
    }
}

TEST_F(SettingsFormTest, TheInitialPasswordNoticeUntilItsBoxIsTicked)
{
    // The record is under the initial password.
    Global().storedHash = DeriveLoginKeys(InitialPassword(), Global().loginKdf).verifier;
    // The runner holds these two by reference, so changing them between the calls decides how the
    // next notice is answered.
    bool tick = false;
    bool proceed = true;
    QStringList shown;
    ScopedModalRunner runner([&](QDialog& dialog) {
        dialog.show();
        if (auto* notice = qobject_cast<TfrmRemindConfirm*>(&dialog)) {
            shown << "notice";
            EXPECT_TRUE(notice->lblMsg->text().contains(QStringLiteral("软件设置")));
            notice->chkEnableWindow->setChecked(tick);
            (proceed ? notice->btnOk : notice->btnCancel)->click();
        } else if (auto* options = qobject_cast<TfrmOption*>(&dialog)) {
            // "继续" leads straight to the password change.
            shown << "options";
            EXPECT_EQ(options->pgOptions->currentWidget(), options->tabSecurity);
            // Asks the dialog for its own focus widget, which works without the dialog being the
            // active window.
            EXPECT_EQ(options->focusWidget(), options->editOldPass);
            options->btnClose->click();
        } else {
            ADD_FAILURE() << "unexpected dialog";
            dialog.reject();
        }
        return dialog.result();
    });
    // First round: box unticked and notice confirmed. The options follow, and the reminder stays
    // on for the next time.
    ShowInitialPasswordReminder(nullptr);
    EXPECT_EQ(shown, (QStringList{"notice", "options"}));
    EXPECT_FALSE(Config().GetProp(slot::InitialPasswordReminderOff).GetAsBool());
    // "取消" only closes the notice (and still takes the box into account).
    proceed = false;
    tick = true;
    shown.clear();
    ShowInitialPasswordReminder(nullptr);
    EXPECT_EQ(shown, QStringList{"notice"});
    EXPECT_TRUE(Config().GetProp(slot::InitialPasswordReminderOff).GetAsBool());
    // With the reminder switched off nothing is shown, so the list still holds the single notice
    // of the round before.
    ShowInitialPasswordReminder(nullptr);
    EXPECT_EQ(shown, QStringList{"notice"});

    // Another password: no notice.
    Config().GetProp(slot::InitialPasswordReminderOff).SetAsBool(false);
    Global().storedHash = DeriveLoginKeys(kPassword, Global().loginKdf).verifier;
    ShowInitialPasswordReminder(nullptr);
    EXPECT_EQ(shown, QStringList{"notice"});
}

} // namespace
