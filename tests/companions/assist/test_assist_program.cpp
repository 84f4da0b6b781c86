// The real companion program on a temporary per-user folder: back up, change
// the data, queue the restore, run Assist, find the backed-up data again.

#include "backup/BackupStore.h"
#include "core/AssistQueue.h"
#include "core/CryptUtils.h"
#include "core/FileUtils.h"
#include "passbox/PassboxStore.h"
#include "platform/FileLock.h"
#include "platform/Shell.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

const QString kSalt = QStringLiteral("Zx81Qw2e");
const QString kPassword = QStringLiteral("old-password");

// Each test gets its own per-user folder, queue, lock path and stub program under a temporary
// directory. Assist runs as a separate process, so the tests judge it by its exit code, its error
// output and the files it leaves.
class AssistProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        // QCoreApplication keeps references to argc and argv, so they are static to live as long
        // as it does.
        static char name[] = "test_assist";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            static QCoreApplication app(argc, argv);
        // The hash covers salt and password and protects the archives; the session key is derived
        // from the password alone and opens the password box.
        hash = new QString(HashString(kSalt + kPassword, 2));
        sessionKey = new QString(Encrypt(HashString(kPassword, 2), QString()));
    }
    static void TearDownTestSuite()
    {
        delete hash;
        delete sessionKey;
    }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        oldXdg = qgetenv("XDG_DATA_HOME");
        // Moves the standard folders into the temporary directory; it must come before they are
        // asked for below.
        qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.path() + "/share"));
        app = StandardAppFolder();
        data = StandardDataFolder();
        // Stops the test before it could write into the real user's data.
        ASSERT_TRUE(app.startsWith(tmp.path()));
        ASSERT_TRUE(EnsureFolder(data));
        backups = tmp.path() + "/backups";
        EnsureFolder(backups);
        stub = tmp.path() + "/nimbrel-stub.sh";
        // The stub stands in for the program: when started, it leaves a marker file named after
        // itself with ".ran" added.
        AtomicWriteFile(stub, "#!/bin/sh\necho started > \"$0.ran\"\n");
        QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Where the program takes it: Assist finds it there by itself.
        lock = InstanceLockPath(data);
    }
    void TearDown() override
    {
        // A null value means the variable was not set before, which differs from set but empty, so
        // it is removed again.
        if (oldXdg.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", oldXdg);
    }

    static QString AssistPath()
    {
        // NIMBREL_BIN_DIR overrides the place of the binary; otherwise it is looked up relative to
        // the test executable.
        const QByteArray bin = qgetenv("NIMBREL_BIN_DIR");
        return QDir(bin.isEmpty() ? QCoreApplication::applicationDirPath() + "/../../bin" : QString::fromLocal8Bit(bin))
            .filePath("Assist");
    }

    // The caller owns the returned process. The token given here must match the one the tests put
    // in the queue.
    QProcess* startAssist(int waitLimitMs = 20000)
    {
        auto* p = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", tmp.path() + "/share");
        // Lets Assist run on a machine without a display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p->setProcessEnvironment(env);
        p->start(AssistPath(), {"--unattended", "--task-token", "t0ken", "--restart-program", stub, "--wait-limit",
                                QString::number(waitLimitMs)});
        EXPECT_TRUE(p->waitForStarted(10000)) << AssistPath().toStdString();
        return p;
    }
    int runAssist()
    {
        std::unique_ptr<QProcess> p(startAssist());
        EXPECT_TRUE(p->waitForFinished(60000));
        stderrText = QString::fromLocal8Bit(p->readAllStandardError());
        // A crash becomes -1, which none of the expected exit codes equals.
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
    }
    bool restarted() const { return QFileInfo::exists(stub + ".ran"); }
    // Assist starts the program and ends at once; the started program may
    // take a moment to run on a busy machine.
    bool restartedSoon() const
    {
        for (int waited = 0; !restarted() && waited < 30000; waited += 50)
            QThread::msleep(50);
        return restarted();
    }

    // The password box with one entry per title, saved under the session key.
    void writePassbox(const QStringList& titles)
    {
        // Starting without a file gives a fresh store with its six built-in rows; the new entries
        // follow from index 6.
        QFile::remove(data + PassboxFileName());
        TPassboxStore store;
        // A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(store.OpenStore(data, kSalt, *sessionKey));
        ASSERT_EQ(store.Table()->GetItemCount(), 6);
        for (const QString& t : titles) {
            TRow* row = AppendNodeRow(*store.Table(), 0, 0, t, NodeKind::Item);
            SetEntryPassword(*row, "pw of " + t);
        }
        store.CloseStore();
    }
    QStringList readPassbox()
    {
        TPassboxStore store;
        // ASSERT cannot be used in a function that returns a value, so the loop below checks the
        // table itself.
        EXPECT_TRUE(store.OpenStore(data, kSalt, *sessionKey));
        QStringList out;
        for (int i = 6; store.Table() && i < store.Table()->GetItemCount(); ++i) {
            const TRow& row = *store.Table()->GetItem(i);
            out << row.Text(passbox::kColTitle) + "=" + EntryPassword(row);
        }
        store.ReleaseStore();
        return out;
    }

    QString backUp()
    {
        // MakeBackup returns just the file name, so the folder is put in front.
        return backups + "/" + MakeBackup(backups, data, *hash, kSalt);
    }

    static QString* hash;
    static QString* sessionKey;
    QTemporaryDir tmp;
    QByteArray oldXdg;
    QString app, data, backups, stub, lock, stderrText;
};
QString* AssistProgramTest::hash = nullptr;
QString* AssistProgramTest::sessionKey = nullptr;

// The whole path in order: back up, change both files, queue the restore, run Assist. Afterwards
// the old contents are back and the later ones are in the safety copy.
TEST_F(AssistProgramTest, QueuedRestoreBringsBackTheBackedUpData)
{
    writePassbox({"bank"});
    AtomicWriteFile(data + "Config.db", "config at backup time");
    const QString archive = backUp();

    writePassbox({"bank", "typed after the backup"});
    ASSERT_EQ(readPassbox().size(), 2);
    AtomicWriteFile(data + "Config.db", "config changed later");

    QString full;
    // Turns the typed password into the text that goes into the queue, using what the archive's
    // trailer holds.
    ASSERT_TRUE(CheckArchivePassword(ReadArchiveTrailer(archive), kPassword, &full));
    QueueRestoreTask(app, archive, data, full, QStringLiteral("t0ken"));

    EXPECT_EQ(runAssist(), 0) << stderrText.toStdString();
    EXPECT_EQ(readPassbox(), QStringList{"bank=pw of bank"});
    EXPECT_EQ(ReadWholeFile(data + "Config.db"), "config at backup time");
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app)));
    EXPECT_TRUE(restartedSoon());
    const QStringList copies = QDir(app).entryList({"Data_before_restore_*"}, QDir::Dirs);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(ReadWholeFile(app + copies[0] + "/Config.db"), "config changed later");
}

TEST_F(AssistProgramTest, WrongPasswordOrTamperedArchiveKeepsTheData)
{
    AtomicWriteFile(data + "Config.db", "at backup time");
    const QString archive = backUp();
    AtomicWriteFile(data + "Config.db", "current");

    // The task is well formed and only its hash is wrong, so the refusal must come from the
    // archive check.
    QueueRestoreTask(app, archive, data, HashString(kSalt + "not it", 2), QStringLiteral("t0ken"));
    EXPECT_EQ(runAssist(), 1);
    EXPECT_TRUE(stderrText.contains("密码不正确")) << stderrText.toStdString();
    EXPECT_EQ(ReadWholeFile(data + "Config.db"), "current");
    EXPECT_TRUE(restartedSoon()) << "the program comes back with the old data";

    QByteArray bytes = ReadWholeFile(archive);
    // Flips the lowest bit of one byte, so 0x41 would become 0x40, and the length stays the same.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
    AtomicWriteFile(archive, bytes);
    // The right hash this time, so the failure can only come from the changed byte.
    QueueRestoreTask(app, archive, data, *hash, QStringLiteral("t0ken"));
    EXPECT_EQ(runAssist(), 1);
    EXPECT_TRUE(stderrText.contains("损坏")) << stderrText.toStdString();
    EXPECT_EQ(ReadWholeFile(data + "Config.db"), "current");
}

// An archive of the login's derivation: the program hands the key over on
// Assist's standard input (the real pipe of the platform's start), the
// queue carries none, and without the key nothing is restored.
TEST_F(AssistProgramTest, TheArchiveKeyComesThroughThePipeNeverTheQueue)
{
    // A short target of 50 ms keeps the derivation quick for a test.
    const LoginKdf kdf = CalibrateLoginKdf(std::chrono::milliseconds(50), 64 * 1024);
    const LoginKeys keys = DeriveLoginKeys(kPassword, kdf);
    writePassbox({"bank"});
    const QString archive = backups + "/" + MakeBackupWithKey(backups, data, kdf, keys.archiveKey);
    writePassbox({"bank", "typed after the backup"});

    // No key on the pipe: the task cannot open the archive.
    QueueRestoreTask(app, archive, data, QString(), QStringLiteral("t0ken"));
    // runAssist passes neither a key nor the option that announces one on standard input.
    EXPECT_EQ(runAssist(), 1);
    EXPECT_EQ(readPassbox().size(), 2);
    // Even a failed task starts the program again; on a busy machine that
    // start can come late, and must not be taken for the next task's.
    ASSERT_TRUE(restartedSoon());
    QFile::remove(stub + ".ran");

    QString key;
    ASSERT_TRUE(CheckArchivePassword(ReadArchiveTrailer(archive), kPassword, &key));
    EXPECT_EQ(key, ArchiveKeyText(keys.archiveKey));
    QueueRestoreTask(app, archive, data, QString(), QStringLiteral("t0ken"));
    // The queue lies on disk, so the key must not appear in it.
    EXPECT_FALSE(ReadWholeFile(AssistQueuePath(app)).contains(key.toLatin1()));
    // The detached start takes no environment of its own, so the setting goes into this process
    // for the child to inherit.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QtShell shell;
    ASSERT_TRUE(shell.StartDetachedWithInput(
        AssistPath(), {"--unattended", AssistTokenOption(), "t0ken", AssistKeyInputOption(), "--restart-program", stub},
        key.toLatin1() + '\n'));
    // A detached Assist gives no process to wait on, so the stub's marker is the sign that it is
    // done. The old marker was removed above, or this loop would end at once.
    for (int waited = 0; !restarted() && waited < 60000; waited += 50)
        QThread::msleep(50);
    ASSERT_TRUE(restarted());
    EXPECT_EQ(readPassbox(), QStringList{"bank=pw of bank"});
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app)));
}

TEST_F(AssistProgramTest, WaitsUntilTheProgramHasEnded)
{
    AtomicWriteFile(data + "Config.db", "at backup time");
    const QString archive = backUp();
    AtomicWriteFile(data + "Config.db", "current");
    QueueRestoreTask(app, archive, data, *hash, QStringLiteral("t0ken"));

    // The test holds the lock at the instance path itself and so plays the running program.
    auto running = std::make_unique<FileLock>(lock);
    ASSERT_EQ(running->TryLock(), FileLock::Result::Acquired);
    std::unique_ptr<QProcess> p(startAssist());
    // False means Assist is still alive after 1.5 seconds, well within its wait limit of 20
    // seconds.
    EXPECT_FALSE(p->waitForFinished(1500)) << "Assist must wait while the program runs";
    EXPECT_EQ(ReadWholeFile(data + "Config.db"), "current");
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app))) << "the task is taken out of the file before waiting";
    // Destroying the lock object releases the lock, which lets Assist go on.
    running.reset();   // the program ends
    ASSERT_TRUE(p->waitForFinished(30000));
    EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    EXPECT_EQ(ReadWholeFile(data + "Config.db"), "at backup time");
}

// A lock file that cannot be made is said as such, not as a running program,
// and nothing is restored without the lock.
TEST_F(AssistProgramTest, UncreatableLockFileStopsTheRestoreWithItsName)
{
    AtomicWriteFile(data + "Config.db", "at backup time");
    const QString archive = backUp();
    AtomicWriteFile(data + "Config.db", "current");
    QueueRestoreTask(app, archive, data, *hash, QStringLiteral("t0ken"));
    // A directory at that path makes it impossible to open a lock file there.
    ASSERT_TRUE(QDir().mkpath(lock));   // a folder where the lock file belongs

    EXPECT_EQ(runAssist(), 1);
    EXPECT_TRUE(stderrText.contains(QDir::toNativeSeparators(lock))) << stderrText.toStdString();
    EXPECT_TRUE(stderrText.contains(QStringLiteral("无法创建或锁定锁文件"))) << stderrText.toStdString();
    // The message for a program that is still running would send the user looking for the wrong
    // cause.
    EXPECT_FALSE(stderrText.contains(QStringLiteral("仍在运行"))) << stderrText.toStdString();
    EXPECT_EQ(ReadWholeFile(data + "Config.db"), "current");
    // Unlike after a refused archive, the program is not started again here.
    EXPECT_FALSE(restarted());
}

TEST_F(AssistProgramTest, DamagedQueueIsRenamedAside)
{
    EnsureFolder(app);
    AtomicWriteFile(AssistQueuePath(app), "definitely not a queue");
    // Exit code 2 sets an unreadable queue apart from a restore that failed, which gives 1.
    EXPECT_EQ(runAssist(), 2);
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app)));
    // The bytes are kept under the new name, and the queue path is free for the next task.
    EXPECT_EQ(ReadWholeFile(AssistQueuePath(app) + ".damaged"), "definitely not a queue");
}

} // namespace
