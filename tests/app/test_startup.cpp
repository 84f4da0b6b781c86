#include "app/Startup.h"
#include "backup/BackupArchive.h"
#include "backup/BackupStore.h"
#include "backup/RestoreData.h"
#include "core/AssistQueue.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SyncFolder.h"
#include "settings/PasswordElsewhere.h"
#include "passbox/PassboxStore.h"
#include "platform/Scripted.h"
#include "platform/Services.h"
#include "platform/Paths.h"
#include "skins/SkinData.h"
#include "tests/TestPaths.h"
#include "ui/dialogs/LoginForm.h"

#include "platform/FileLock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

using namespace nimbrel;

namespace {

// A login dialog that types the scripted passwords one after another; each
// entry is (text in the edit when shown, button pressed: true = OK).
class ScriptedLogin : public ILoginDialog {
public:
    struct Step {
        QString typed;
        bool ok;
    };
    explicit ScriptedLogin(std::vector<Step> steps) : m_steps(std::move(steps)) {}
    QString PasswordText() const override { return m_text; }
    // Each call plays one step. With no step left it answers like Cancel, and shown still counts
    // that call. configExistedWhenShown keeps the state at the latest call.
    bool ExecModal() override
    {
        ++shown;
        configExistedWhenShown = QFileInfo::exists(ConfigPath(Global().dataFolder));
        if (m_next >= m_steps.size())
            return false;
        const Step& s = m_steps[m_next++];
        m_text = s.typed;
        return s.ok;
    }
    void ShowPasswordError() override { ++errors; }
    void ScrubPassword() override
    {
        ++scrubs;
        m_text.clear();
    }
    int shown = 0;
    int errors = 0;
    int scrubs = 0;
    bool configExistedWhenShown = false;

private:
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    QString m_text;
};

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        platform.paths.appDataRoot = root.filePath(QStringLiteral("appdata"));
        platform.paths.programFolder = root.filePath(QStringLiteral("prog"));
        QDir().mkpath(platform.paths.programFolder);
        Global() = GlobalValues{};
        ClearSessionKey();
    }
    QString DataFolder() const { return root.filePath(QStringLiteral("appdata/Quorvel/Data/")); }
    QString ConfigFile() const { return DataFolder() + QStringLiteral("Config.db"); }

    int Run(ScriptedLogin& login, bool* mainRan = nullptr)
    {
        StartupHooks hooks;
        hooks.makeLogin = [&login](const QString&, bool showInitial) {
            lastShowInitial = showInitial;
            struct Borrowed : ILoginDialog {
                ILoginDialog& d;
                explicit Borrowed(ILoginDialog& x) : d(x) {}
                QString PasswordText() const override { return d.PasswordText(); }
                bool ExecModal() override { return d.ExecModal(); }
                void ShowPasswordError() override { d.ShowPasswordError(); }
                void ScrubPassword() override { d.ScrubPassword(); }
            };
            return std::unique_ptr<ILoginDialog>(new Borrowed(login));
        };
        hooks.runMainWindow = [mainRan] {
            if (mainRan)
                *mainRan = true;
            sessionKeySeen = SessionKeyText();
            archiveKeySeen = !SessionArchiveKey().empty();
            return 0;
        };
        return RunStartup(*qApp, hooks);
    }

    QTemporaryDir root;
    ScriptedPlatform platform;
    static inline bool lastShowInitial = false;
    static inline QString sessionKeySeen;
    static inline bool archiveKeySeen = false;
};

// Gives an empty array for a file that cannot be opened as well as for an empty one. Comparing two
// results thus proves something only when one is known to have content, hence the assertion on
// written below.
QByteArray Bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST_F(Startup, FirstStartWritesTheNewRecordBeforeTheLoginAndCancelLeavesIt)
{
    ScriptedLogin login({{QStringLiteral("wrong"), true}, {QString(), false}});
    bool mainRan = false;
    EXPECT_EQ(Run(login, &mainRan), 0);
    EXPECT_FALSE(mainRan);
    EXPECT_TRUE(login.configExistedWhenShown);
    EXPECT_TRUE(lastShowInitial) << "a new user sees the initial password";
    EXPECT_EQ(login.shown, 2);
    EXPECT_EQ(login.errors, 1) << "the wrong password shows the error line";
    EXPECT_GE(login.scrubs, 1);
    EXPECT_FALSE(HasSessionKey());

    const QByteArray written = Bytes(ConfigFile());
    ASSERT_FALSE(written.isEmpty());
    TDataTable config;
    config.Load(ConfigFile());
    EXPECT_EQ(config.GetPropCount(), 60);
    const struct {
        int slot;
        const char* text;
    } defaults[] = {{slot::FormatLevel, "20"}, {slot::Language, "0"},   {slot::SkinName, "Laconic"},
                    {slot::Unused4, "2"},      {slot::Transparent, "0"}, {slot::TransparencyLevel, "230"},
                    {slot::Unused10, "-1"},    {slot::StayOnTop, "0"},   {slot::LockMinutes, "2"},
                    {slot::ModuleMask, "29"},  {slot::StartCount, "0"},  {slot::MinutesOfUse, "0"},
                    {slot::LastStart, ""},     {slot::WebBase, ""}};
    for (const auto& d : defaults)
        EXPECT_EQ(config.GetProp(d.slot).GetText(), QString::fromUtf8(d.text)) << "slot " << d.slot;
    const QString salt = config.GetProp(slot::PasswordSalt).GetText();
    EXPECT_EQ(salt.size(), 8);
    // A new record is on the calibrated derivation from the start.
    const LoginKdf kdf = ReadLoginKdf(config);
    ASSERT_TRUE(kdf.IsCurrent());
    EXPECT_GE(kdf.memoryKiB, 64u * 1024u);
    EXPECT_EQ(StoredPasswordHash(config), DeriveLoginKeys(InitialPassword(), kdf).verifier);
    EXPECT_EQ(InitialPassword().size(), 6);

    // Cancelling wrote nothing more; a second installation gets its own salt.
    ScriptedLogin again({{QString(), false}});
    Run(again);
    EXPECT_EQ(Bytes(ConfigFile()), written);
    QDir(root.filePath(QStringLiteral("appdata"))).removeRecursively();
    ScriptedLogin other({{QString(), false}});
    Run(other);
    TDataTable second;
    second.Load(ConfigFile());
    EXPECT_NE(second.GetProp(slot::PasswordSalt).GetText(), salt);
    EXPECT_NE(ReadLoginKdf(second).salt, kdf.salt);
    EXPECT_NE(StoredPasswordHash(second), StoredPasswordHash(config));
}

// The windows without an icon of their own (questions, message boxes) wear
// the program's, as the login and the main window do.
TEST_F(Startup, EveryWindowWearsTheProgramsIcon)
{
    QApplication::setWindowIcon(QIcon());
    ScriptedLogin login({{QString(), false}});
    Run(login);
    const QImage icon = TSkinData().Icon(QStringLiteral("app")).pixmap(32, 32).toImage();
    ASSERT_FALSE(icon.isNull());
    const QDialog question;
    EXPECT_EQ(question.windowIcon().pixmap(32, 32).toImage(), icon);
}

TEST_F(Startup, TheRightPasswordAdmitsAndDerivesTheSessionKey)
{
    ScriptedLogin login({{QStringLiteral("nope"), true}, {InitialPassword(), true}});
    bool mainRan = false;
    EXPECT_EQ(Run(login, &mainRan), 0);
    EXPECT_TRUE(mainRan);
    EXPECT_EQ(login.errors, 2) << "every OK shows the error line before the next test";
    EXPECT_EQ(sessionKeySeen, DeriveLoginKeys(InitialPassword(), ReadLoginKdf(*Global().config)).sessionKey);
    EXPECT_TRUE(archiveKeySeen);
    // Known from the typed text: the reminder runs no second derivation.
    EXPECT_EQ(Global().initialPasswordInUse, std::optional<bool>(true));
    EXPECT_TRUE(login.PasswordText().isEmpty()) << "the edit is scrubbed";
    // The web addresses of a new record are filled in memory.
    ASSERT_NE(Global().config, nullptr);
    EXPECT_EQ(Global().config->GetProp(slot::ForumPage).GetText(), DefaultWebBase() + QStringLiteral("/forum.shtml"));
}

// A data folder of the original scheme (a record with the salted HashString
// and no derivation, a store under the unsalted session key) moves to the
// calibrated derivation at its next login; a store that does not open under
// the old key keeps the whole folder as it was, says so, and the session
// goes on under the old key.
TEST_F(Startup, AnOldFolderMovesToTheCalibratedDerivationAtTheNextLogin)
{
    const QString password = QStringLiteral("old-scheme-pw");
    const auto oldFolder = [&](const QString& storeKey) -> QString {
        QDir(DataFolder()).removeRecursively();
        EXPECT_TRUE(QDir().mkpath(DataFolder()));
        auto config = OpenConfiguration(DataFolder(), 0, password);
        QString salt = config->GetProp(slot::PasswordSalt).GetText();
        WriteLoginKdf(*config, LoginKdf{});
        SetStoredPasswordHash(*config, HashString(salt + password));
        config->Save();
        TPassboxStore store;
        EXPECT_TRUE(store.OpenStore(DataFolder(), salt, storeKey));
        AppendNodeRow(*store.Table(), 0, 0, QStringLiteral("旧的条目"), NodeKind::Item);
        store.CloseStore();
        return salt;
    };
    const auto opens = [&](const QString& salt, const QString& key) {
        TPassboxStore store;
        try {
            if (!store.OpenStore(DataFolder(), salt, key))
                return false;
        } catch (const PassboxStoreError&) {
            return false;
        }
        const TDataTable& t = *store.Table();
        return t.GetItem(t.GetItemCount() - 1)->Text(passbox::kColTitle) == QStringLiteral("旧的条目");
    };

    QString salt = oldFolder(SessionKeyFor(password));
    ScriptedLogin login({{password, true}});
    bool mainRan = false;
    ASSERT_EQ(Run(login, &mainRan), 0);
    ASSERT_TRUE(mainRan);
    TDataTable disk;
    disk.Load(ConfigFile());
    const LoginKdf kdf = ReadLoginKdf(disk);
    ASSERT_TRUE(kdf.IsCurrent());
    const LoginKeys keys = DeriveLoginKeys(password, kdf);
    EXPECT_EQ(StoredPasswordHash(disk), keys.verifier);
    EXPECT_EQ(sessionKeySeen, keys.sessionKey) << "the session goes on under the new keys";
    EXPECT_TRUE(archiveKeySeen);
    EXPECT_TRUE(opens(salt, keys.sessionKey));
    EXPECT_FALSE(opens(salt, SessionKeyFor(password)));
    EXPECT_TRUE(platform.messages.records().empty());

    // A store the old key does not open: nothing moves.
    salt = oldFolder(SessionKeyFor(QStringLiteral("someone else")));
    const QByteArray recordBefore = Bytes(ConfigFile());
    ScriptedLogin again({{password, true}});
    ASSERT_EQ(Run(again, &mainRan), 0);
    EXPECT_EQ(Bytes(ConfigFile()), recordBefore);
    EXPECT_EQ(sessionKeySeen, SessionKeyFor(password));
    EXPECT_FALSE(archiveKeySeen);
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_TRUE(platform.messages.records()[0].text.startsWith(QStringLiteral("登录密码的保护方式未能升级")))
        << platform.messages.records()[0].text.toStdString();
    platform.messages.Clear();
}

TEST_F(Startup, WebAddressesAreRefilledWhenMissingOrOld)
{
    TDataTable config;
    config.SetPropCount(60);
    // Level 20 counts as current, so an address that is present is kept at the second call. At 19
    // the same call replaces it.
    config.GetProp(slot::FormatLevel).SetValue(20);
    CompleteWebAddresses(config, QStringLiteral("https://a.example"));
    EXPECT_EQ(config.GetProp(slot::ForumPage).GetText(), QStringLiteral("https://a.example/forum.shtml"));
    EXPECT_EQ(config.GetProp(slot::SupportPage).GetText(), QStringLiteral("https://a.example/support.shtml"));
    EXPECT_EQ(config.GetProp(slot::UpdateBase).GetText(), QStringLiteral("https://a.example"));
    EXPECT_EQ(config.GetProp(slot::WebSite).GetText(), QStringLiteral("https://a.example"));
    CompleteWebAddresses(config, QStringLiteral("https://b.example"));
    EXPECT_EQ(config.GetProp(slot::WebBase).GetText(), QStringLiteral("https://a.example")) << "kept";
    config.GetProp(slot::FormatLevel).SetValue(19);
    CompleteWebAddresses(config, QStringLiteral("https://b.example"));
    EXPECT_EQ(config.GetProp(slot::WebBase).GetText(), QStringLiteral("https://b.example")) << "old format: refilled";
    EXPECT_TRUE(DefaultWebBase().startsWith(QLatin1String("https://")));
}

TEST_F(Startup, LanguageSlotFollowsTheCodePage)
{
    for (const auto& [codePage, language] : std::vector<std::pair<int, int>>{{936, 0}, {950, 1}, {65001, 2}, {1252, 2}}) {
        QDir(root.filePath(QStringLiteral("appdata"))).removeRecursively();
        platform.system.codePage = codePage;
        ScriptedLogin login({{QString(), false}});
        Run(login);
        TDataTable config;
        config.Load(ConfigFile());
        EXPECT_EQ(config.GetProp(slot::Language).GetValue(), language) << codePage;
    }
}

TEST_F(Startup, AnUnreadableRecordIsLeftUntouched)
{
    QDir().mkpath(DataFolder());
    // The second junk has a zero byte in it, so its length is given: from the literal alone
    // QByteArray would stop after 9 bytes. The 18 count 17 characters and the closing zero.
    for (const QByteArray& junk : {QByteArray("not a record"), QByteArray("NIMBRELT\x01\x00garbage", 18)}) {
        QFile f(ConfigFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(junk);
        f.close();
        platform.messages.Clear();
        ScriptedLogin login({{InitialPassword(), true}});
        bool mainRan = false;
        // An unreadable record ends with a failing code, while a cancelled login or a blank hash
        // ends with 0.
        EXPECT_NE(Run(login, &mainRan), 0);
        EXPECT_FALSE(mainRan);
        EXPECT_EQ(login.shown, 0) << "no login over a record that could not be read";
        EXPECT_EQ(Bytes(ConfigFile()), junk);
        ASSERT_EQ(platform.messages.records().size(), 1u);
        EXPECT_TRUE(platform.messages.records()[0].text.contains(QStringLiteral("Config.db")));
        EXPECT_TRUE(platform.messages.records()[0].text.contains(QStringLiteral("nimbrel-cli restore")))
            << "the message shows the way back from a backup";
    }
}

// Login parameters damaged in the record (another scheme, a salt of the
// wrong length, passes or memory out of bounds) would make every password
// wrong: the start says the record is damaged, asks nothing, writes nothing.
TEST_F(Startup, DamagedLoginParametersAreNamedNotTakenForAWrongPassword)
{
    const struct {
        const char* what;
        int slot;
        const char* text;
    } cases[] = {
        {"unknown scheme", slot::LoginScheme, "argon2id-kdf9"},
        {"short salt", slot::LoginSalt, "c2hvcnQ="},
        {"no passes", slot::LoginOps, "0"},
        {"memory beyond the bound", slot::LoginMemory, "99999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(DataFolder()).removeRecursively();
        QDir().mkpath(DataFolder());
        {
            auto config = OpenConfiguration(DataFolder(), 0, InitialPassword());
            config->GetProp(c.slot).SetText(QString::fromLatin1(c.text));
            config->Save();
        }
        const QByteArray before = Bytes(ConfigFile());
        platform.messages.Clear();
        ScriptedLogin login({{InitialPassword(), true}});
        bool mainRan = false;
        EXPECT_NE(Run(login, &mainRan), 0);
        EXPECT_FALSE(mainRan);
        EXPECT_EQ(login.shown, 0);
        EXPECT_EQ(Bytes(ConfigFile()), before);
        ASSERT_EQ(platform.messages.records().size(), 1u);
        EXPECT_TRUE(platform.messages.records()[0].text.contains(QStringLiteral("登录参数已损坏")));
    }
    platform.messages.Clear();
}

// A folder where the record should be is named as such, never taken for a
// missing record (which would start afresh) nor for a damaged one.
TEST_F(Startup, AFolderInPlaceOfTheRecordIsNamed)
{
    ASSERT_TRUE(QDir().mkpath(ConfigFile()));
    ScriptedLogin login({{InitialPassword(), true}});
    bool mainRan = false;
    EXPECT_NE(Run(login, &mainRan), 0);
    EXPECT_FALSE(mainRan);
    ASSERT_EQ(platform.messages.records().size(), 1u);
    const QString text = platform.messages.records()[0].text;
    EXPECT_TRUE(text.contains(QStringLiteral("它是文件夹，不是文件"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("损坏"))) << text.toStdString();
    EXPECT_TRUE(QFileInfo(ConfigFile()).isDir());
}

TEST_F(Startup, BlankStoredHashRefusesWithoutAsking)
{
    QDir().mkpath(DataFolder());
    TDataTable config;
    config.SetPropCount(60);
    config.GetProp(slot::PasswordHash).SetText(QStringLiteral("   "));
    config.SaveAs(ConfigFile());
    ScriptedLogin login({{InitialPassword(), true}});
    bool mainRan = false;
    EXPECT_EQ(Run(login, &mainRan), 0);
    EXPECT_FALSE(mainRan);
    EXPECT_EQ(login.shown, 0);
}

TEST_F(Startup, UpdateHandOverAsksAndStartsTheInstaller)
{
    const QString appFolder = root.filePath(QStringLiteral("appdata/Quorvel/"));
    QDir().mkpath(appFolder + QStringLiteral("Update"));
    QFile marker(appFolder + QStringLiteral("Update/Update.dat"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("nimbrel\r\n");
    marker.close();
    QFile installer(platform.paths.ProgramFolder() + InstallerProgramName());
    ASSERT_TRUE(installer.open(QIODevice::WriteOnly));
    installer.write("installer");
    installer.close();

    // No: start-up goes on as if there were no update.
    platform.messages.QueueAnswer(Answer::No);
    ScriptedLogin declined({{QString(), false}});
    Run(declined);
    EXPECT_EQ(declined.shown, 1);
    EXPECT_TRUE(platform.shell.started.empty());
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_EQ(platform.messages.records()[0].text, QStringLiteral("新版本已准备就绪,是否完成更新？"));
    EXPECT_EQ(platform.messages.records()[0].defaultButton, Answer::No);

    // Yes: the installer is copied out and started with its two arguments.
    platform.messages.QueueAnswer(Answer::Yes);
    ScriptedLogin accepted({{QString(), false}});
    EXPECT_EQ(Run(accepted), 0);
    EXPECT_EQ(accepted.shown, 0);
    ASSERT_EQ(platform.shell.started.size(), 1u);
    EXPECT_EQ(platform.shell.started[0].program, Global().appFolder + InstallerProgramName());
    EXPECT_EQ(platform.shell.started[0].args, (QStringList{QStringLiteral("Upgrade"), platform.paths.ProgramFolder()}));
    EXPECT_EQ(Bytes(Global().appFolder + InstallerProgramName()), QByteArray("installer"));

    // The installer removed "Update.dat" and started the program again: its
    // copy in the per-user folder is not left behind.
    ASSERT_TRUE(QFile::remove(appFolder + QStringLiteral("Update/Update.dat")));
    ScriptedLogin after({{QString(), false}});
    Run(after);
    EXPECT_EQ(after.shown, 1);
    EXPECT_FALSE(QFileInfo::exists(Global().appFolder + InstallerProgramName()));
}

// The two ways out of an update that cannot be installed: the start-up says
// so and goes on with this version, and the update can be given up.
TEST_F(Startup, AnUpdateThatCannotBeInstalledNeitherEndsTheProgramNorComesBackOnceDiscarded)
{
    const QString staging = root.filePath(QStringLiteral("appdata/Quorvel/Update/"));
    QDir().mkpath(staging + QStringLiteral("Skin"));
    for (const char* name : {"Update.dat", "Update.lst", "Down.dat", "Skin/x.skn"}) {
        QFile f(staging + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    ASSERT_EQ(UpdateStagingFolder(QStringLiteral("Quorvel")), QDir::toNativeSeparators(staging));

    // Yes, but the installer does not start (missing here): said, and the
    // login follows; the update stays for another try.
    platform.shell.startResult = false;
    platform.messages.QueueAnswer(Answer::Yes);
    ScriptedLogin first({{QString(), false}});
    Run(first);
    EXPECT_EQ(first.shown, 1);
    ASSERT_EQ(platform.messages.records().size(), 2u);
    EXPECT_EQ(platform.messages.records()[0].otherButton, QStringLiteral("放弃此更新"));
    EXPECT_EQ(platform.messages.records()[1].kind, MessageKind::Warning);
    EXPECT_TRUE(platform.messages.records()[1].text.startsWith(QStringLiteral("无法启动安装程序")));
    EXPECT_TRUE(QFileInfo::exists(staging + QStringLiteral("Update.dat")));

    // "放弃此更新": the staged update is gone and the program starts.
    platform.messages.Clear();
    platform.messages.QueueAnswer(Answer::Other);
    ScriptedLogin second({{QString(), false}});
    Run(second);
    EXPECT_EQ(second.shown, 1);
    EXPECT_FALSE(QFileInfo::exists(staging));
    EXPECT_EQ(platform.messages.unexpectedCount(), 0);

    // ... and nothing is asked at the next start.
    platform.messages.Clear();
    ScriptedLogin third({{QString(), false}});
    Run(third);
    EXPECT_EQ(third.shown, 1);
    EXPECT_TRUE(platform.messages.records().empty());
}

// Installed under a prefix the program's files lie in several folders, which
// the update list's places do not fit: a staged update is not handed over.
TEST_F(Startup, AnInstallationUnderAPrefixNeverHandsAnUpdateToTheInstaller)
{
    const QString prefix = root.filePath(QStringLiteral("prefix/"));
    QDir().mkpath(prefix + QStringLiteral("bin"));
    QDir().mkpath(prefix + QStringLiteral("share/nimbrel/Skin"));
    platform.paths.programFolder = prefix + QStringLiteral("bin");
    const QString staging = root.filePath(QStringLiteral("appdata/Quorvel/Update/"));
    QDir().mkpath(staging);
    QFile marker(staging + QStringLiteral("Update.dat"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();

    ScriptedLogin login({{QString(), false}});
    Run(login);
    EXPECT_EQ(login.shown, 1);
    EXPECT_TRUE(platform.messages.records().empty());
    EXPECT_TRUE(platform.shell.started.empty());
    EXPECT_EQ(Global().resourceFolder, QDir::toNativeSeparators(prefix + QStringLiteral("share/nimbrel/")));
    EXPECT_TRUE(QFileInfo::exists(staging + QStringLiteral("Update.dat")));
}

// The login dialog comes before the main window and its shared skin: it loads
// the configured skin into a skin data object of its own, and wears its icon.
TEST_F(Startup, LoginDialogWearsTheConfiguredSkinOrTheBuiltInLook)
{
    SetFolders(root.filePath(QStringLiteral("appdata/Quorvel")), platform.paths.programFolder);
    const QString skins = Global().programFolder + QStringLiteral("Skin/");
    QDir().mkpath(skins);
    const QString built = nimbrel::testing::BinDir() + QStringLiteral("/Skin/");
    ASSERT_TRUE(QFile::copy(built + QStringLiteral("Dawn.skn"), skins + QStringLiteral("Dawn.skn")));
    QFile damaged(skins + QStringLiteral("Broken.skn"));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("NBSKIN\x1a\n but cut short");
    damaged.close();
    // A skin file outside the skin folder is not taken, even when the name leads there.
    QDir().mkpath(Global().programFolder + QStringLiteral("outside"));
    ASSERT_TRUE(QFile::copy(built + QStringLiteral("Azure.skn"), Global().programFolder + QStringLiteral("outside/Azure.skn")));

    Global().config = std::make_unique<TDataTable>();
    struct Case {
        const char* slot2;
        const char* skin;   // nullptr: the built-in look
    } cases[] = {{"Dawn", "Dawn"}, {"Laconic", nullptr}, {"Broken", nullptr}, {"", nullptr}, {"../outside/Azure", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot2);
        Global().config->GetProp(slot::SkinName).SetText(QString::fromLatin1(c.slot2));
        TfrmLogin dialog(QStringLiteral("123456"), true);
        EXPECT_TRUE(dialog.SkinData().IsApplied(&dialog));
        // The program's icon in the title bar and task bar, as the main window's.
        const QImage icon = dialog.SkinData().Icon(QStringLiteral("app")).pixmap(32, 32).toImage();
        ASSERT_FALSE(icon.isNull());
        EXPECT_EQ(dialog.windowIcon().pixmap(32, 32).toImage(), icon);
        if (c.skin) {
            EXPECT_FALSE(dialog.SkinData().IsDefault());
            EXPECT_EQ(dialog.SkinData().SkinName(), QString::fromLatin1(c.skin));
            EXPECT_EQ(dialog.styleSheet(), dialog.SkinData().StyleSheet());
        } else {
            EXPECT_TRUE(dialog.SkinData().IsDefault());
        }
    }
    Global().config.reset();
}

// A program started while another copy runs ends silently; one started while
// the command line restores the data folder says why it ends.
TEST_F(Startup, WhileTheCommandLineHoldsTheDataTheProgramSaysSoAndEnds)
{
    const QString data = root.filePath(QStringLiteral("appdata/Quorvel/Data/"));
    ASSERT_TRUE(QDir().mkpath(data));
    for (const bool commandLine : {false, true}) {
        SCOPED_TRACE(commandLine ? "nimbrel-cli" : "another copy");
        platform.messages.Clear();
        FileLock instance(InstanceLockPath(data));
        ASSERT_EQ(instance.TryLock(), FileLock::Result::Acquired);
        FileLock cli(CommandLineLockPath(data));
        if (commandLine) {
            ASSERT_EQ(cli.TryLock(), FileLock::Result::Acquired);
        }
        ScriptedLogin login({{QStringLiteral("123456"), true}});
        EXPECT_EQ(Run(login), 0);
        EXPECT_EQ(login.shown, 0);
        EXPECT_FALSE(QFileInfo::exists(ConfigFile()));
        if (!commandLine) {
            EXPECT_TRUE(platform.messages.records().empty());
            continue;
        }
        ASSERT_EQ(platform.messages.records().size(), 1u);
        EXPECT_TRUE(platform.messages.records()[0].text.contains(QStringLiteral("nimbrel-cli")))
            << platform.messages.records()[0].text.toStdString();
    }
}

// A lock file that cannot be made is said as such, and the program ends
// without touching the data folder: never read as "another copy runs".
TEST_F(Startup, AnUncreatableInstanceLockIsReportedAndNothingOpens)
{
    const QString lock = root.filePath(QStringLiteral("appdata/Quorvel/instance.lock"));
    ASSERT_TRUE(QDir().mkpath(lock));   // a folder where the lock file belongs
    ScriptedLogin login({{QStringLiteral("123456"), true}});
    EXPECT_EQ(Run(login), 1);
    EXPECT_EQ(login.shown, 0);
    ASSERT_EQ(platform.messages.records().size(), 1u);
    const QString text = platform.messages.records()[0].text;
    EXPECT_TRUE(text.contains(QDir::toNativeSeparators(lock))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("无法创建或锁定锁文件"))) << text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(ConfigFile()));
}

// The real program, as a user starts it twice.
TEST(Program, ASecondCopyEndsAtOnceAndTheLanguageEditorLiftsTheRule)
{
    QTemporaryDir root;
    const QString bin = nimbrel::testing::BinDir() + QStringLiteral("/nimbrel");
    ASSERT_TRUE(QFileInfo::exists(bin)) << bin.toStdString();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    QDir().mkpath(root.filePath(QStringLiteral("run")));
    QFile::setPermissions(root.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString config = root.filePath(QStringLiteral("data/Quorvel/Data/Config.db"));

    auto start = [&](const QString& program, const QProcessEnvironment& with) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(with);
        p->start(program, {});
        EXPECT_TRUE(p->waitForStarted(5000));
        return p;
    };
    auto first = start(bin, env);
    // The first start measures the machine for the login's key derivation
    // before it writes the record: seconds on a busy machine.
    QDeadlineTimer deadline(60000);
    while (!QFileInfo::exists(config) && first->state() == QProcess::Running && !deadline.hasExpired())
        QThread::msleep(50);
    ASSERT_TRUE(QFileInfo::exists(config)) << "the first copy writes its record and waits at the login";
    const QByteArray before = Bytes(config);

    // Whatever its session's runtime folder (another one, or none as under
    // cron or ssh), the second copy finds the lock beside the data folder.
    QProcessEnvironment otherRuntime = env;
    QDir().mkpath(root.filePath(QStringLiteral("run2")));
    QFile::setPermissions(root.filePath(QStringLiteral("run2")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    otherRuntime.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run2")));
    QProcessEnvironment noRuntime = env;
    noRuntime.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    for (const QProcessEnvironment& with : {env, otherRuntime, noRuntime}) {
        auto second = start(bin, with);
        EXPECT_TRUE(second->waitForFinished(10000)) << "a second copy ends at once";
        EXPECT_EQ(second->exitCode(), 0);
        EXPECT_EQ(Bytes(config), before);
        EXPECT_EQ(first->state(), QProcess::Running);
    }
    first->kill();
    first->waitForFinished();

    // With the language editor beside the program two copies run side by side.
    const QString prog = root.filePath(QStringLiteral("prog"));
    QDir().mkpath(prog);
    ASSERT_TRUE(QFile::copy(bin, prog + QStringLiteral("/nimbrel")));
    QFile::setPermissions(prog + QStringLiteral("/nimbrel"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile editor(prog + QLatin1Char('/') + LangEditorProgramName());
    ASSERT_TRUE(editor.open(QIODevice::WriteOnly));
    editor.close();
    auto a = start(prog + QStringLiteral("/nimbrel"), env);
    auto b = start(prog + QStringLiteral("/nimbrel"), env);
    EXPECT_FALSE(b->waitForFinished(1500)) << "the second copy keeps running";
    EXPECT_EQ(a->state(), QProcess::Running);
    a->kill();
    b->kill();
    a->waitForFinished();
    b->waitForFinished();
}

int main(int argc, char** argv)
{
    // A runtime folder of our own, so parallel test programs share no files there.
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // A platform chosen outside is kept; without one the tests run without a screen. This has to
    // come before QApplication, which loads the platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The tests run while app and the runtime folder still exist: Run passes qApp on, and the
    // dialogs need an application object.
    return RUN_ALL_TESTS();
}

// A restore the companion could not finish (cut off after the old data was
// moved aside) is completed before the record is opened: the login then sees
// the restored record, and nothing of the restore is left lying around.
TEST_F(Startup, ARestoreCutOffHalfwayIsFinishedBeforeTheRecordOpens)
{
    {
        ScriptedLogin first({{QStringLiteral("123456"), true}});
        ASSERT_EQ(Run(first), 0);
    }
    const QByteArray recordBefore = Bytes(ConfigFile());
    const QString archive = root.filePath(QStringLiteral("backup.bak"));
    const QString hash = Global().storedHash;
    auto list = BuildBackupFileList(DataFolder());
    CompressFiles(archive, DataFolder(), hash, *list, Global().passwordSalt);
    // The user goes on: the record changes after the backup.
    {
        auto config = OpenConfiguration(DataFolder(), 0, QStringLiteral("123456"));
        config->GetProp(slot::SkinName).SetText(QStringLiteral("Dawn"));
        config->Save();
    }
    ASSERT_NE(Bytes(ConfigFile()), recordBefore);
    // The companion dies between its two folder moves.
    EXPECT_ANY_THROW(RestoreDataFolder(archive, DataFolder(), hash, [](RestoreStep step) {
        if (step == RestoreStep::OldMovedAside)
            throw RestoreAbandoned{};
    }));
    ASSERT_FALSE(QFileInfo::exists(ConfigFile())) << "the cut-off left no data folder in place";

    Global() = GlobalValues{};
    ScriptedLogin again({{QStringLiteral("123456"), true}});
    EXPECT_EQ(Run(again), 0);
    EXPECT_EQ(Bytes(ConfigFile()), recordBefore) << "the restored record, not a new one";
    const QStringList beside = QDir(root.filePath(QStringLiteral("appdata/Quorvel"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString& name : beside)
        EXPECT_FALSE(name.endsWith(QStringLiteral(".restoring")) || name.endsWith(QStringLiteral(".restore-journal"))) << name.toStdString();
}

TEST_F(Startup, ARestoreTaskNobodyTookIsRemovedAndTheUserTold)
{
    const QString app = root.filePath(QStringLiteral("appdata/Quorvel/"));
    ASSERT_TRUE(EnsureFolder(app));
    AssistTask restart;
    restart.kind = kAssistKindRestart;
    restart.token = QStringLiteral("t");
    AppendAssistTaskIn(app, restart);
    // The companion never started: a restart task alone goes without a word.
    ScriptedLogin first({{QStringLiteral("123456"), true}});
    ASSERT_EQ(Run(first), 0);
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app)));
    EXPECT_TRUE(platform.messages.records().empty());

    QueueRestoreTask(app, root.filePath(QStringLiteral("old.bak")), DataFolder(), QStringLiteral("h"),
                     QStringLiteral("t"));
    Global() = GlobalValues{};
    ScriptedLogin again({{QStringLiteral("123456"), true}});
    ASSERT_EQ(Run(again), 0);
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app))) << "no later run of Assist can act on it";
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_TRUE(platform.messages.records()[0].text.contains(QStringLiteral("上次的数据恢复没有执行")));
}

TEST_F(Startup, APasswordChangedOnAnotherDeviceIsToldAndTheOldOneTypedFirstOpensWhatWasSealedHere)
{
    ScriptedLogin first({{QString(), false}});
    Run(first);
    const QString appFolder = root.filePath(QStringLiteral("appdata/Quorvel/"));
    const auto here = ReadKeyFile(DataFolder() + QStringLiteral("Keys.db"));
    const QString oldKey = SessionKeyFor(InitialPassword(), ReadLoginKdf(*here));
    const QString salt = here->PropData(slot::PasswordSalt).text;
    // Changes a lock sealed under the old key.
    const QString sealed = appFolder + QStringLiteral("Passbox.dat.unsaved-20270102101112000");
    {
        TDataTable t(salt, ColumnSet{});
        t.SetMode(TableMode::Encrypted);
        t.SetKeyText(oldKey);
        t.Init(0, 3);
        t.InitData({QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("暂存")});
        t.SaveAs(sealed);
    }
    // Another device changed the password to "other-pw"; its key file arrives.
    LoginKdf kdf = ReadLoginKdf(*here);
    kdf.salt = QByteArray(16, 'x');
    const LoginKeys keys = DeriveLoginKeys(QStringLiteral("other-pw"), kdf);
    SetStoredPasswordHash(*here, keys.verifier);
    WriteLoginKdf(*here, kdf);
    SetKeyGeneration(*here, 2);
    WriteKeyFile(*here, DataFolder());

    // The old password by habit, then the new one.
    ScriptedLogin login({{InitialPassword(), true}, {QStringLiteral("other-pw"), true}});
    bool mainRan = false;
    EXPECT_EQ(Run(login, &mainRan), 0);
    ASSERT_TRUE(mainRan);
    EXPECT_EQ(sessionKeySeen, keys.sessionKey);
    const QStringList texts = platform.messages.texts();
    EXPECT_TRUE(texts.contains(TypeTheNewPasswordMessage()));
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.last(), ChangedElsewhereMessage()) << "nothing asked: the old password was typed";
    TDataTable check(salt, ColumnSet{});
    check.SetMode(TableMode::Encrypted);
    check.SetKeyText(keys.sessionKey);
    ASSERT_NO_THROW(check.Load(sealed)) << "the sealed changes are under the new key for the store to take back";
    EXPECT_EQ(check.GetItem(0)->Text(2), QStringLiteral("暂存"));
}

TEST_F(Startup, ANewDerivationOfTheSamePasswordElsewhereIsTakenWithoutAQuestion)
{
    ScriptedLogin first({{QString(), false}});
    Run(first);
    const QString appFolder = root.filePath(QStringLiteral("appdata/Quorvel/"));
    const auto here = ReadKeyFile(DataFolder() + QStringLiteral("Keys.db"));
    const QString oldKey = SessionKeyFor(InitialPassword(), ReadLoginKdf(*here));
    const QString salt = here->PropData(slot::PasswordSalt).text;
    const QString sealed = appFolder + QStringLiteral("Passbox.dat.unsaved-20270102101112000");
    {
        TDataTable t(salt, ColumnSet{});
        t.SetMode(TableMode::Encrypted);
        t.SetKeyText(oldKey);
        t.Init(0, 3);
        t.InitData({QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("暂存")});
        t.SaveAs(sealed);
    }
    // Another device derived the same password anew, at the same generation.
    LoginKdf kdf = ReadLoginKdf(*here);
    kdf.salt = QByteArray(16, 'x');
    const LoginKeys keys = DeriveLoginKeys(InitialPassword(), kdf);
    SetStoredPasswordHash(*here, keys.verifier);
    WriteLoginKdf(*here, kdf);
    WriteKeyFile(*here, DataFolder());

    ScriptedLogin login({{InitialPassword(), true}});
    bool mainRan = false;
    EXPECT_EQ(Run(login, &mainRan), 0);
    ASSERT_TRUE(mainRan);
    EXPECT_EQ(sessionKeySeen, keys.sessionKey);
    EXPECT_EQ(platform.messages.texts(), QStringList()) << "told of a change or asked for an old password";
    TDataTable check(salt, ColumnSet{});
    check.SetMode(TableMode::Encrypted);
    check.SetKeyText(keys.sessionKey);
    ASSERT_NO_THROW(check.Load(sealed)) << "the sealed changes are under the new key for the store to take back";
}

TEST_F(Startup, AKeyFileConflictWaitsForThePasswordThatIsCurrentAndWritesNothingBefore)
{
    ScriptedLogin first({{QString(), false}});
    Run(first);
    const QString keys = DataFolder() + QStringLiteral("Keys.db");
    const QByteArray ours = Bytes(keys);
    ASSERT_FALSE(ours.isEmpty()) << "the first start writes the key file";
    // Another device changed the password to "other-pw" at the same time.
    const QString copy = DataFolder() + QStringLiteral("Keys.sync-conflict-20270102-101112-ABCDEFG.db");
    {
        QTemporaryDir other;
        const auto config = OpenConfiguration(other.path(), 2, QStringLiteral("other-pw"));
        WriteKeyFile(*config, other.path());
        ASSERT_TRUE(QFile::copy(KeyFilePath(other.path()), copy));
    }
    const QByteArray theirs = Bytes(copy);
    const QByteArray record = Bytes(ConfigFile());

    ScriptedLogin cancelled({{QStringLiteral("wrong-pw"), true}, {QString(), false}});
    bool mainRan = false;
    EXPECT_EQ(Run(cancelled, &mainRan), 0);
    EXPECT_FALSE(mainRan);
    EXPECT_EQ(cancelled.errors, 1);
    EXPECT_EQ(Bytes(keys), ours);
    EXPECT_EQ(Bytes(copy), theirs);
    EXPECT_EQ(Bytes(ConfigFile()), record);
    ASSERT_FALSE(platform.messages.records().empty());
    EXPECT_TRUE(platform.messages.records().back().text.contains(QDir::toNativeSeparators(copy)));

    ScriptedLogin chosen({{QStringLiteral("other-pw"), true}});
    EXPECT_EQ(Run(chosen, &mainRan), 0);
    EXPECT_TRUE(mainRan) << "the password that settled the conflict also logs in";
    const auto chosenKeys = ReadKeyFile(keys);
    EXPECT_TRUE(PasswordMatches(ReadLoginKdf(*chosenKeys), chosenKeys->PropData(slot::PasswordSalt).text,
                                QStringLiteral("other-pw"), StoredPasswordHash(*chosenKeys)));
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_EQ(sessionKeySeen, SessionKeyFor(QStringLiteral("other-pw"), ReadLoginKdf(*chosenKeys)));
}

// This device's own files that an earlier version kept beside the stores in
// a chosen folder are on the device before the login.
TEST_F(Startup, DeviceFilesAnEarlierVersionLeftInTheChosenFolderMoveToTheDevice)
{
    ScriptedLogin first({{QString(), false}});
    Run(first);
    const QString synced = root.filePath(QStringLiteral("Sync/Nimbrel/"));
    ASSERT_TRUE(EnsureFolder(synced));
    {
        const auto config = OpenConfiguration(DataFolder(), 2, QString());
        config->GetProp(slot::DataLocation).SetText(synced);
        config->Save();
    }
    AtomicWriteFile(synced + QStringLiteral("Contact.bak"), "pre-import copy");
    AtomicWriteFile(synced + QStringLiteral("Passbox.dat.v1"), "format-1 original");

    ScriptedLogin cancelled({{QString(), false}});
    Run(cancelled);
    KeepDeviceFilesIn(synced, synced);
    EXPECT_EQ(cancelled.shown, 1);
    EXPECT_EQ(Bytes(DataFolder() + QStringLiteral("Contact.bak")), QByteArray("pre-import copy"));
    EXPECT_EQ(Bytes(DataFolder() + QStringLiteral("Passbox.dat.v1")), QByteArray("format-1 original"));
    EXPECT_EQ(QDir(synced).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Keys.db")});
}
