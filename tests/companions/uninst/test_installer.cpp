// The installer: the checks before anything is copied, the all-or-nothing
// replacement, and the program's arguments and exit codes.

#include "companions/uninst/Installer.h"
#include "core/DataTable.h"
#include "tests/update/UpdateTestKit.h"
#include "update/UpdateFormat.h"
#include "update/UpdateKey.h"
#include "update/UpgradeLogic.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>

using namespace nimbrel;
using namespace nimbrel::upd;
using namespace nimbrel::inst;
using namespace nimbrel::testkit;

namespace {

// Stages a signed update over an installed program in a temporary release, then installs it and
// compares the program folder before and after. The Staged constructor runs the updater's download
// step, so its Install call starts from the same staging folder the updater would hand over. Some
// tests alter that staging folder or inject a swap failure through TestInstallFaults, which is
// shared state and has to be reset between tests. The remaining tests need no staged update: they
// call the argument parser directly or run the Uninst program as a child process.
QString Q(const char* s) { return QString::fromUtf8(s); }

// Release 2.1.0.0 of three files staged over an installed 2.0.0.0.
struct Staged {
    Staged()
    {
        r.Install(ProgramFileName(), ProgramBytes(Q("2.0.0.0"), 800), true);
        r.Install(Q("a.txt"), "old a");
        r.Add(ProgramFileName(), ProgramBytes(Q("2.1.0.0"), 900), true);
        r.Add(Q("a.txt"), "new a, longer");
        // Has no installed counterpart, so installing it has to create the Skin folders. The
        // rollback test relies on this.
        r.Add(Q("Skin/New/n.skn"), "new skin");
        r.Publish(Q("2.1.0.0"));
        TUpgradeLogic logic(r.Settings());
        const OfflineRun run = RunOffline(logic, r);
        // Google Test's fatal ASSERT macros can't be used in a constructor, so a failure here is
        // recorded and the test carries on.
        EXPECT_FALSE(run.failed) << run.problem.toStdString();
        EXPECT_EQ(run.downloaded, 3);
        logic.WriteUpdateList();
        logic.End();
        // Taken once staging is complete, so any later difference comes from the install alone.
        before = Snapshot();
    }
    // Maps each relative file name to its bytes, so comparing two snapshots reveals missing, extra
    // and changed files alike.
    QMap<QString, QByteArray> Snapshot() const
    {
        QMap<QString, QByteArray> files;
        for (const QString& f : FilesBelow(r.ProgramFolder()))
            files.insert(f, ReadFile(r.ProgramFolder() + f));
        return files;
    }
    InstallResult Install() { return InstallStagedUpdate(r.AppFolder(), r.ProgramFolder(), r.Key().publicKey); }

    Release r;
    QMap<QString, QByteArray> before;
};

class StagedUpdate : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so an injected failure can't leak into the next
    // test.
    void TearDown() override { TestInstallFaults() = {}; }
};

// The old files wait beside the new ones until the new program has started:
// then they and the staging folder go, or, when it did not start, they take
// their places again. Either way the update is no longer handed over.
TEST_F(StagedUpdate, TheOldFilesStayUntilTheNewProgramHasStarted)
{
    Staged s;
    Release& r = s.r;
    const InstallResult result = s.Install();
    ASSERT_TRUE(result.ok) << result.detail.toStdString();
    EXPECT_EQ(result.filesReplaced, 3);
    for (const QString& f : FilesBelow(r.ReleaseFiles()))
        EXPECT_EQ(ReadFile(r.ProgramFolder() + f), ReadFile(r.ReleaseFiles() + f)) << f.toStdString();
    EXPECT_TRUE(QFileInfo(r.ProgramFolder() + ProgramFileName()).isExecutable());
    EXPECT_EQ(ReadFile(r.ProgramFolder() + ProgramFileName() + Q(".nimbrel-old")), s.before.value(ProgramFileName()));
    EXPECT_EQ(ReadFile(r.ProgramFolder() + Q("a.txt.nimbrel-old")), QByteArray("old a"));
    EXPECT_FALSE(UpdateWaiting(r.AppFolder()));

    CompleteInstall(result);
    EXPECT_EQ(FilesBelow(r.ProgramFolder()), FilesBelow(r.ReleaseFiles())); // no leftovers beside them
    EXPECT_FALSE(QFileInfo::exists(r.Staging()));
}

TEST_F(StagedUpdate, ANewProgramThatDidNotStartIsReplacedByTheOldOne)
{
    Staged s;
    const InstallResult result = s.Install();
    ASSERT_TRUE(result.ok) << result.detail.toStdString();
    RevertInstall(result);
    EXPECT_EQ(s.Snapshot(), s.before);
    EXPECT_FALSE(QFileInfo::exists(s.r.ProgramFolder() + Q("Skin"))); // the folders it made are gone too
    EXPECT_TRUE(QFileInfo(s.r.ProgramFolder() + ProgramFileName()).isExecutable());
    EXPECT_FALSE(QFileInfo::exists(s.r.Staging()));
}

// The program that starts the installer makes its own files owner-only; what
// the installer adds to the program folder is readable like the rest of it.
TEST_F(StagedUpdate, NewFoldersAndFilesTakeTheProgramFoldersPermissions)
{
    Staged s;
    Release& r = s.r;
    ASSERT_TRUE(QFile::setPermissions(r.ProgramFolder(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                                          | QFile::ReadOther | QFile::ExeOther));
    const QFile::Permissions folder = QFileInfo(r.ProgramFolder()).permissions();
    const mode_t previous = ::umask(077);
    const InstallResult result = s.Install();
    ::umask(previous);
    ASSERT_TRUE(result.ok) << result.detail.toStdString();
    for (const char* made : {"Skin", "Skin/New"})
        EXPECT_EQ(QFileInfo(r.ProgramFolder() + Q(made)).permissions(), folder) << made;
    const QFile::Permissions readable = QFileInfo(r.ProgramFolder() + Q("Skin/New/n.skn")).permissions();
    EXPECT_TRUE(readable.testFlag(QFile::ReadGroup) && readable.testFlag(QFile::ReadOther));
}

TEST_F(StagedUpdate, RefusesATamperedStagingAndChangesNothing)
{
    // The detail under the message says why, in the program's language.
    struct Case {
        const char* what;
        std::function<void(Release&)> tamper;
        const char* detail;
    };
    const Case cases[] = {
        {"staged file changed, same size", [](Release& r) { WriteFile(r.Staging() + Q("a.txt"), "NEW A, LONGER"); },
         "下载的文件与签名列表不符"},
        {"Update.dat names a file the list does not",
         [](Release& r) {
             WriteFile(r.Staging() + Q("Update.dat"), ReadFile(r.Staging() + Q("Update.dat")) + "evil.so\r\n");
             WriteFile(r.Staging() + Q("evil.so"), "evil");
         },
         "Update.dat 列出了签名列表中没有的文件"},
        {"Update.dat steps outside", [](Release& r) { WriteFile(r.Staging() + Q("Update.dat"), "..\\..\\outside.txt\r\n"); },
         "Update.dat 列出了签名列表中没有的文件"},
        {"list signed by another key",
         [](Release& r) {
             const QString kept = QString::fromUtf8(ReadFile(r.Staging() + Q("Update.lst")));
             const QString list = kept.left(kept.indexOf(kSignatureLinePrefix));
             WriteFile(r.Staging() + Q("Update.lst"), SignList(list, MakeKeyPair().secretKey).toUtf8());
         },
         "签名验证失败"},
        {"list missing", [](Release& r) { QFile::remove(r.Staging() + Q("Update.lst")); }, "缺少签名的更新列表"},
        {"staged file missing for a changed file", [](Release& r) { QFile::remove(r.Staging() + Q("a.txt")); },
         "文件既没有下载，也没有安装"},
        {"release not newer than the installed program",
         [](Release& r) { r.Install(ProgramFileName(), ProgramBytes(Q("2.1.0.0"), 800), true); }, "并不比已安装的版本"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Staged s;
        c.tamper(s.r);
        const QMap<QString, QByteArray> installed = s.Snapshot();
        const InstallResult result = s.Install();
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.message.isEmpty());
        EXPECT_TRUE(result.detail.contains(Q(c.detail))) << result.detail.toStdString();
        EXPECT_EQ(s.Snapshot(), installed);
        // Not handed over again at the next start.
        EXPECT_FALSE(UpdateWaiting(s.r.AppFolder()));
    }
}

// A folder where a program file belongs is never replaced; the detail says
// so in the program's language.
TEST_F(StagedUpdate, AFolderInAFilesPlaceIsLeftAndNamed)
{
    Staged s;
    QFile::remove(s.r.ProgramFolder() + Q("a.txt"));
    ASSERT_TRUE(QDir().mkpath(s.r.ProgramFolder() + Q("a.txt")));
    const QMap<QString, QByteArray> installed = s.Snapshot();
    const InstallResult result = s.Install();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.detail.startsWith(Q("要替换的不是文件："))) << result.detail.toStdString();
    EXPECT_TRUE(QFileInfo(s.r.ProgramFolder() + Q("a.txt")).isDir());
    EXPECT_EQ(s.Snapshot(), installed);
}

TEST_F(StagedUpdate, AFailedSwapPutsEveryFileBack)
{
    Staged s;
    Release& r = s.r;
    // One staged update serves all three rounds, so each round also depends on the previous
    // rollback having been complete. The values 1 to 3 cover the three files of the release.
    for (int failAt : {1, 2, 3}) {
        SCOPED_TRACE(failAt);
        TestInstallFaults().failSwapAt = failAt;
        const InstallResult result = s.Install();
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.message.isEmpty());
        EXPECT_EQ(s.Snapshot(), s.before);
        EXPECT_FALSE(QFileInfo::exists(r.ProgramFolder() + Q("Skin")));   // folders it made are gone too
        // The staged update stays for another try.
        EXPECT_TRUE(UpdateWaiting(r.AppFolder()));
    }
    TestInstallFaults() = {};
    // With the fault cleared, the same staging folder installs, which shows that the failed rounds
    // left it usable.
    EXPECT_TRUE(s.Install().ok);
}

TEST(InstallerArguments, ExactlyUpgradeAndAnExistingFolder)
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    const QString expected = QFileInfo(folder).absoluteFilePath() + Q("/");
    EXPECT_EQ(ProgramFolderFromArguments({Q("Upgrade"), folder}), expected);
    EXPECT_EQ(ProgramFolderFromArguments({Q("Upgrade"), folder + Q("/")}), expected);
    // A stray quote after the final slash is dropped, giving the same folder as the plain path.
    EXPECT_EQ(ProgramFolderFromArguments({Q("Upgrade"), folder + Q("/\"")}), expected);
    // The command word is case sensitive, exactly two arguments are accepted, and the folder must
    // be absolute and exist.
    const QStringList refused[] = {
        {},
        {Q("Upgrade")},
        {Q("upgrade"), folder},
        {Q("Upgrade"), folder, Q("x")},
        {Q("Install"), folder},
        {Q("Upgrade"), folder + Q("/missing")},
        {Q("Upgrade"), Q("relative/folder")},
        {Q("Upgrade"), Q("")},
    };
    for (const QStringList& args : refused)
        EXPECT_FALSE(ProgramFolderFromArguments(args).has_value()) << args.join(Q(" | ")).toStdString();
}

TEST(InstallerProgram, SaysWhatWentWrongAndExitsNonZero)
{
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("XDG_DATA_HOME"), dir.filePath(Q("data")));
    env.insert(Q("QT_QPA_PLATFORM"), Q("offscreen"));
    struct Case { QStringList args; int exitCode; };
    const Case cases[] = {
        {{}, 2},
        {{Q("Upgrade")}, 2},
        {{Q("Upgrade"), dir.path(), Q("extra")}, 2},
        {{Q("Upgrade"), dir.path()}, 3}, // nothing staged, and no program to start again
    };
    for (const Case& c : cases) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(BinDir() + Q("/Uninst"), c.args);
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), c.exitCode) << c.args.join(Q(" ")).toStdString();
        EXPECT_TRUE(p.readAllStandardError().startsWith("Uninst: ")) << c.args.join(Q(" ")).toStdString();
    }
}

// A failed update leaves the old program, which starts again: the user is
// not left with nothing running.
TEST(InstallerProgram, StartsTheOldProgramAgainAfterAFailure)
{
    QTemporaryDir dir;
    const QString program = dir.filePath(Q("program/")) + ProgramFileName();
    const QString started = dir.filePath(Q("started"));
    // The line reaches its file in one rename: the test never reads a file
    // the shell has created but not yet written.
    WriteFile(program, QStringLiteral("#!/bin/sh\necho again > '%1.part' && mv '%1.part' '%1'\n").arg(started).toUtf8(), true);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("XDG_DATA_HOME"), dir.filePath(Q("data")));
    env.insert(Q("QT_QPA_PLATFORM"), Q("offscreen"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(BinDir() + Q("/Uninst"), {Q("Upgrade"), dir.filePath(Q("program"))}); // nothing staged
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 1);
    // The started shell creates the file before it writes the line: wait for the line.
    QDeadlineTimer deadline(120000);
    while (!ReadFile(started).endsWith('\n') && !deadline.hasExpired())
        QThread::msleep(50);
    EXPECT_EQ(ReadFile(started), QByteArray("again\n"));
}

// The real installer with an update whose new program cannot be run (not a
// valid executable): the old program comes back and is started.
TEST(InstallerProgram, PutsTheOldProgramBackWhenTheNewOneCannotStart)
{
    const KeyPair key = ReadSecretKeyFile(Q(NIMBREL_TEST_DEV_SECRET));
    if (key.publicKey != UpdatePublicKey())
        GTEST_SKIP() << "this build trusts a publisher key whose secret the tests do not have";
    Release r(key);
    const QString started = r.Root() + Q("started");
    const QByteArray oldProgram = QStringLiteral("#!/bin/sh\n# NIMBREL-FILE-VERSION=2.0.0.0\n"
                                                 "echo old > '%1.part' && mv '%1.part' '%1'\n")
                                      .arg(started)
                                      .toUtf8();
    r.Install(ProgramFileName(), oldProgram, true);
    r.Install(Q("a.txt"), "old a");
    r.Add(ProgramFileName(), ProgramBytes(Q("2.1.0.0"), 900), true);
    r.Add(Q("a.txt"), "new a, longer");
    r.Publish(Q("2.1.0.0"));
    {
        TUpgradeLogic logic(r.Settings());
        const OfflineRun run = RunOffline(logic, r);
        ASSERT_FALSE(run.failed) << run.problem.toStdString();
        logic.WriteUpdateList();
        logic.End();
    }
    // The installer takes the per-user folder from XDG_DATA_HOME.
    ASSERT_TRUE(QDir().mkpath(r.Root() + Q("data")));
    ASSERT_TRUE(QFile::link(r.AppFolder(), r.Root() + Q("data/Quorvel")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("XDG_DATA_HOME"), r.Root() + Q("data"));
    env.insert(Q("QT_QPA_PLATFORM"), Q("offscreen"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(BinDir() + Q("/Uninst"), {Q("Upgrade"), r.ProgramFolder()});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains(Q("新版本无法启动，已恢复原来的版本。")));

    EXPECT_EQ(ReadFile(r.ProgramFolder() + ProgramFileName()), oldProgram);
    EXPECT_EQ(ReadFile(r.ProgramFolder() + Q("a.txt")), QByteArray("old a"));
    EXPECT_EQ(FilesBelow(r.ProgramFolder()), (QStringList{Q("a.txt"), ProgramFileName()}));
    EXPECT_FALSE(QFileInfo::exists(r.Staging()));
    // The started shell creates the file before it writes the line: wait for the line.
    QDeadlineTimer deadline(120000);
    while (!ReadFile(started).endsWith('\n') && !deadline.hasExpired())
        QThread::msleep(50);
    EXPECT_EQ(ReadFile(started), QByteArray("old\n"));
}

} // namespace
