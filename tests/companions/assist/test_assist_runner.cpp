/*
 * Runs the companion's queue loop in-process against a scripted world. The fixture makes a real
 * data folder and a real archive, and fills an AssistEnvironment with callbacks that count pauses
 * and record messages, errors and starts. A test queues tasks under the app folder, calls
 * RunAssistQueue and compares the outcome, the recorded calls and the contents of Config.db. A
 * task counts only if its token matches the one in the environment. Separate tests cover the lock
 * that is held from the program's end to its restart, and the age and token rule for tasks.
 */
#include "companions/assist/AssistRunner.h"
#include "companions/assist/ProgramLock.h"

#include "backup/BackupStore.h"
#include "core/AssistQueue.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/FileUtils.h"
#include "core/SyncFolder.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

// The salt goes in front of the password before hashing and is also handed to MakeBackup, so the
// archive and the queued tasks agree on one hash.
const QString kSalt = QStringLiteral("AbCd1234");

// The hash is computed on the first call and kept, so the fixture and the tests compare against
// one value without hashing again for each test.
const QString& Hash()
{
    static const QString hash = HashString(kSalt + QStringLiteral("pw"), 2);
    return hash;
}

// Gives an empty array for a file that cannot be opened, so a missing Config.db fails a content
// comparison instead of ending the test. It cannot tell a missing file from an empty one.
QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The companion with a scripted world: the program counts as running for
// `runningPolls` polls; messages, errors and starts are recorded.
class RunnerTest : public ::testing::Test {
protected:
    // The order matters: the archive is made while Config.db says "old config", and the live file
    // is changed afterwards. From then on the text of Config.db tells whether a restore took
    // place: "old config" means restored, "newer config" means untouched.
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        app = tmp.path() + "/Quorvel/";
        data = app + "Data/";
        EnsureFolder(data);
        AtomicWriteFile(data + "Config.db", "old config");
        EnsureFolder(tmp.path() + "/b");
        // MakeBackup returns the bare file name, so the folder is put in front of it to get the
        // path that a task carries.
        archive = tmp.path() + "/b/" + MakeBackup(tmp.path() + "/b", data, Hash(), kSalt);
        AtomicWriteFile(data + "Config.db", "newer config");

        env.appFolder = app;
        env.dataFolder = data;
        env.programPath = "/opt/nimbrel/nimbrel";
        env.waitLimitMs = 2000;
        // The counter is compared before it is lowered: with 3 the polls see 3, 2 and 1 and answer
        // true, and the fourth sees 0 and answers false. Later polls go below zero and still
        // answer false, so a test can run the queue again without setting it.
        env.programRunning = [this] { return runningPolls-- > 0; };
        // Only counts and returns at once, so waiting costs no time. A test in which a time limit
        // has to run out replaces it with a pause that sleeps.
        env.pause = [this](int) { ++pauses; };
        env.showMessage = [this](const QString& t) { messages << t; };
        env.showError = [this](const QString& t) { errors << t; };
        env.startProgram = [this](const QString& p) { started << p; return true; };
        // Must equal the token given when a task is queued, or the task is refused instead of run.
        env.taskToken = QStringLiteral("t0ken");
    }

    QTemporaryDir tmp;
    QString app, data, archive;
    AssistEnvironment env;
    int runningPolls = 0;
    int pauses = 0;
    QStringList messages, errors, started;
};

TEST_F(RunnerTest, RestoreWaitsForTheProgramThenRestartsIt)
{
    runningPolls = 3;
    QueueRestoreTask(app, archive, data, Hash(), QStringLiteral("t0ken"));
    const AssistOutcome out = RunAssistQueue(env);
    EXPECT_EQ(out.tasks, 1);
    EXPECT_EQ(out.failures, 0);
    EXPECT_TRUE(out.restarted);
    // One pause for each poll that found the program running, and none after the poll that found
    // it ended.
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(Read(data + "Config.db"), "old config");
    EXPECT_EQ(messages, (QStringList{"正在恢复数据", "正在重新运行"}));
    EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
    EXPECT_EQ(started, QStringList{"/opt/nimbrel/nimbrel"});
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app)));
}

// The stores in a chosen folder, the archive from before it: the companion
// (holding the save lock) writes the archive's stores and a key file made
// from its record into that folder, and the device keeps its own record.
TEST_F(RunnerTest, ARestoreIntoAChosenLocationFillsThatFolderAndKeepsTheDevicesRecord)
{
    // The fixture's Config.db is plain text and no table, so it is removed first and
    // OpenConfiguration can make a real record in its place.
    QFile::remove(data + "Config.db");
    auto config = OpenConfiguration(data, 1, QStringLiteral("pw"));
    AtomicWriteFile(data + "Contact.dat", "contacts then");
    // Taken before the stored hash is changed below. The restored key file must carry this older
    // hash, since it is made from the archive's record and not from the device's.
    const QString thenHash = StoredPasswordHash(*config);
    const QString old = tmp.path() + "/b/" + MakeBackup(tmp.path() + "/b", data, Hash(), kSalt);
    QFile::remove(data + "Contact.dat");
    const QString synced = tmp.path() + "/Sync/";
    EnsureFolder(synced);
    config->GetProp(slot::DataLocation).SetText(synced);
    // Any text that differs from the archived hash will do. Without this change the key file would
    // hold the same hash before and after the restore, and the check of it would prove nothing.
    config->GetProp(slot::PasswordHash).SetText(QStringLiteral("a newer password's hash"));
    config->Save();
    WriteKeyFile(*config, synced);
    AtomicWriteFile(synced + "Contact.dat", "contacts now");
    // The folder is resolved from the device's record, as DataLocation now names the chosen
    // folder. The task below has to name this same folder, because one for another folder is
    // refused.
    env.dataFolder = ResolveDataFolder(data);
    ASSERT_EQ(env.dataFolder, synced);

    QueueRestoreTask(app, old, synced, Hash(), QStringLiteral("t0ken"));
    const AssistOutcome out = RunAssistQueue(env);
    KeepDeviceFilesIn(synced, synced);
    EXPECT_EQ(out.failures, 0) << errors.join("\n").toStdString();
    EXPECT_EQ(Read(synced + "Contact.dat"), "contacts then");
    // The archive holds a Config.db, but the record belongs to the device: in the chosen folder it
    // may appear only as the key file.
    EXPECT_FALSE(QFileInfo::exists(synced + "Config.db"));
    const auto keys = ReadKeyFile(KeyFilePath(synced));
    EXPECT_EQ(StoredPasswordHash(*keys), thenHash);
    // The archive was made before DataLocation was set, so a record taken from it would have lost
    // the chosen folder.
    EXPECT_EQ(OpenConfiguration(data, 1, QString())->PropData(slot::DataLocation).text, synced);
    EXPECT_TRUE(out.restarted);
}

TEST_F(RunnerTest, RestartTaskOnlyRestarts)
{
    // The empty braces leave the creation time unset; appending stamps the task with the current
    // time, so it counts as fresh when it is taken.
    AppendAssistTaskIn(app, {kAssistKindRestart, "正在重新运行", "", true, 1, "", "", "", {}, "t0ken"});
    const AssistOutcome out = RunAssistQueue(env);
    EXPECT_TRUE(out.restarted);
    EXPECT_EQ(messages, QStringList{"正在重新运行"});
    EXPECT_EQ(Read(data + "Config.db"), "newer config");
}

TEST_F(RunnerTest, FailedRestoreKeepsTheDataShowsWhyAndStillRestarts)
{
    struct Case {
        const char* name;
        QString archive;
        QString dataFolder;
        QString hash;
        const char* errorPart;
    };
    // Each case breaks one thing and leaves the rest valid, so the expected part of the message
    // shows which check refused it. The first keeps the salt and changes the password behind it,
    // which gives another hash.
    const Case cases[] = {
        {"wrong password", archive, data, HashString(kSalt + "other", 2), "密码不正确"},
        {"missing archive", tmp.path() + "/b/none.bak", data, Hash(), "无法识别"},
        {"another data folder", archive, tmp.path() + "/elsewhere/", Hash(), "数据文件夹不正确"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by the three cases, so the recorded errors and starts are emptied
        // to let each case expect exactly one of both.
        errors.clear();
        started.clear();
        QueueRestoreTask(app, c.archive, c.dataFolder, c.hash, QStringLiteral("t0ken"));
        const AssistOutcome out = RunAssistQueue(env);
        EXPECT_EQ(out.failures, 1);
        ASSERT_EQ(errors.size(), 1);
        EXPECT_TRUE(errors[0].contains(QString::fromUtf8(c.errorPart))) << errors[0].toStdString();
        EXPECT_EQ(Read(data + "Config.db"), "newer config");
        // A task for a foreign data folder must be refused before that folder is created.
        EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/elsewhere"));
        EXPECT_EQ(started.size(), 1);
    }
}

// A store writer of the command line holds the save lock from its read to
// its write; a restore never swaps the data folder under it.
TEST_F(RunnerTest, ARestoreNeverSwapsTheDataFolderUnderAStoreWriter)
{
    QueueRestoreTask(app, archive, data, Hash(), QStringLiteral("t0ken"));
    // The writer starts while the companion waits for the program's end.
    FileLock writer(SaveLockPath(data));
    // Answers false at the first poll, so the writer gets its lock just as the companion learns
    // that the program has ended. The lock is kept until Unlock below, so it is still held when
    // the restore wants it.
    env.programRunning = [&writer] {
        EXPECT_EQ(writer.TryLock(), FileLock::Result::Acquired);
        return false;
    };
    const AssistOutcome out = RunAssistQueue(env);
    EXPECT_EQ(out.failures, 1);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("一直在写入数据"))) << errors[0].toStdString();
    // The message has to name the lock file, since that is the one thing the user can look up to
    // find what is still writing.
    EXPECT_TRUE(errors[0].contains(QDir::toNativeSeparators(SaveLockPath(data)))) << errors[0].toStdString();
    EXPECT_EQ(Read(data + "Config.db"), "newer config");
    EXPECT_EQ(started.size(), 1) << "the program still comes back";

    writer.Unlock();
    env.programRunning = [] { return false; };
    errors.clear();
    // The same task again, now with the lock free: it succeeds, so the failure above came from the
    // lock and not from the archive or the hash.
    QueueRestoreTask(app, archive, data, Hash(), QStringLiteral("t0ken"));
    EXPECT_EQ(RunAssistQueue(env).failures, 0);
    EXPECT_EQ(Read(data + "Config.db"), "old config");
}

TEST_F(RunnerTest, ProgramThatDoesNotEndCancelsTheTasks)
{
    env.waitLimitMs = 50;
    env.programRunning = [] { return true; };
    // This pause really sleeps, for a tenth of the time asked, so the limit of 50 ms can run out
    // while the test stays short.
    env.pause = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms) / 10); };
    QueueRestoreTask(app, archive, data, Hash(), QStringLiteral("t0ken"));
    const AssistOutcome out = RunAssistQueue(env);
    EXPECT_TRUE(out.programStillRunning);
    EXPECT_FALSE(out.restarted);
    // With the old program still up, a second copy must not be started, so this is a path without
    // a restart although a task was queued.
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(errors.size(), 1);
    EXPECT_EQ(Read(data + "Config.db"), "newer config");
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app))) << "the task must not run at some later exit";
}

TEST_F(RunnerTest, DamagedQueueIsSetAsideAndTheProgramRestarted)
{
    // A queue that cannot be read must not strand the user: the program has already closed itself
    // for the companion, so it is started again even though no task could be run.
    AtomicWriteFile(AssistQueuePath(app), "not a table");
    const AssistOutcome out = RunAssistQueue(env);
    EXPECT_TRUE(out.queueDamaged);
    EXPECT_TRUE(QFileInfo::exists(AssistQueuePath(app) + ".damaged"));
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app)));
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(out.restarted);
}

// The program's last save or a command-line import may hold the save lock
// the queue is read under: the companion waits for it, and a writer that
// outlasts the wait leaves the queue as it was, told as busy, never damaged.
TEST_F(RunnerTest, AQueueBehindAnotherWritersSaveLockIsWaitedForNeverCalledDamaged)
{
    QueueRestoreTask(app, archive, data, Hash(), QStringLiteral("t0ken"));
    // Kept byte for byte, so the second half can put back the very same task, token and creation
    // time included, and later check that a busy queue was not rewritten.
    const QByteArray queued = Read(AssistQueuePath(app));
    FileLock writer(AssistQueueLockPath(app));
    ASSERT_EQ(writer.TryLock(), FileLock::Result::Acquired);

    // The writer ends while the companion waits.
    env.pause = [&](int) {
        // Pauses one and two leave the lock held and the third frees it, so the companion has to
        // try again several times before it gets through.
        if (++pauses == 3)
            writer.Unlock();
    };
    AssistOutcome out = RunAssistQueue(env);
    EXPECT_FALSE(out.queueDamaged);
    EXPECT_FALSE(out.queueBusy);
    EXPECT_EQ(out.failures, 0);
    EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
    EXPECT_TRUE(messages.contains(QStringLiteral("数据正被其他程序使用，正在等待它写完…")));
    EXPECT_EQ(Read(data + "Config.db"), "old config");
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app) + ".damaged"));

    // The writer outlasts the wait.
    AtomicWriteFile(data + "Config.db", "newer config");
    // The first half consumed the queue and restored the old config, so both are put back before
    // the second wait.
    AtomicWriteFile(AssistQueuePath(app), queued);
    ASSERT_EQ(writer.TryLock(), FileLock::Result::Acquired);
    // A short limit together with a pause that really sleeps lets the wait run out within the
    // test.
    env.saveLockWaitMs = 300;
    env.pause = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
    errors.clear();
    started.clear();
    out = RunAssistQueue(env);
    EXPECT_TRUE(out.queueBusy);
    EXPECT_FALSE(out.queueDamaged);
    // A busy queue counts as a failure although no task was taken from it.
    EXPECT_EQ(out.failures, 1);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("数据正被其他程序使用"))) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(QStringLiteral("数据没有改动"))) << errors[0].toStdString();
    EXPECT_FALSE(errors[0].contains(QStringLiteral("无法读取"))) << errors[0].toStdString();
    EXPECT_EQ(Read(AssistQueuePath(app)), queued) << "a busy queue stays as it was";
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app) + ".damaged"));
    EXPECT_EQ(Read(data + "Config.db"), "newer config");
    EXPECT_EQ(started.size(), 1) << "the program still comes back";
}

TEST_F(RunnerTest, EmptyQueueDoesNothing)
{
    const AssistOutcome out = RunAssistQueue(env);
    EXPECT_EQ(out.tasks, 0);
    // With nothing queued there was no hand-over, so the companion must not start a program the
    // user did not ask for.
    EXPECT_FALSE(out.restarted);
    EXPECT_TRUE(messages.isEmpty());
}

} // namespace

// Once the program has ended the companion holds its lock until it lets go
// to start the program again, so no copy of the program opens the data while
// a restore runs.
TEST(ProgramLockTest, HeldFromTheProgramsEndUntilReleased)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance.lock"));
    // Held through a pointer so that reset() can end the "program" at a chosen moment. Two
    // FileLock objects on one path exclude each other within one process too, which is what lets
    // this test play both sides.
    auto program = std::make_unique<FileLock>(path);
    ASSERT_EQ(program->TryLock(), FileLock::Result::Acquired);
    ProgramLock lock(path);
    EXPECT_TRUE(lock.ProgramRunning());
    EXPECT_FALSE(lock.IsHeld());
    program.reset();   // the program ends
    // Asking is not a plain look: the call that finds the program gone also takes the lock, so no
    // gap is left between the answer and the holding.
    EXPECT_FALSE(lock.ProgramRunning());
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_EQ(FileLock(path).TryLock(), FileLock::Result::Busy) << "a copy of the program started now is refused";
    EXPECT_FALSE(lock.ProgramRunning()) << "asking again keeps the lock";
    lock.Release();
    // The temporary gives the lock back at the end of the statement, so nothing is held when the
    // folder is removed.
    EXPECT_EQ(FileLock(path).TryLock(), FileLock::Result::Acquired) << "the restarted program gets the lock";
}

// The age limit includes its end: a task made at 12:00 still counts at exactly 12:10 and no longer
// one millisecond later. A negative age means the task claims to come from the future, here made
// at 12:00 and seen at 11:00, and is refused although its token fits.
TEST(AssistTaskValidity, OnlyTheHandOversOwnTokenWithinTenMinutes)
{
    const QDateTime made(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    AssistTask task;
    task.token = QStringLiteral("t0ken");
    task.created = made;
    struct Case {
        const char* what;
        QString token;
        qint64 ageMs;
        bool valid;
    } cases[] = {
        {"own token, at once", "t0ken", 0, true},
        {"own token, at ten minutes", "t0ken", kAssistTaskLifetimeMs, true},
        {"own token, a moment past ten minutes", "t0ken", kAssistTaskLifetimeMs + 1, false},
        {"own token, made an hour in the future", "t0ken", -3600 * 1000, false},
        {"another hand-over's token", "other", 0, false},
        {"no token given to Assist", "", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AssistTaskIsValid(task, c.token, made.addMSecs(c.ageMs)), c.valid) << c.what;
    AssistTask untokened = task;
    untokened.token.clear();
    // Two empty tokens are equal, so a bare comparison would let this task through; an empty token
    // has to be refused by itself.
    EXPECT_FALSE(AssistTaskIsValid(untokened, QString(), made)) << "a task queued without a token";
}

TEST_F(RunnerTest, ALeftoverRestoreTaskOfAnEarlierHandOverIsRemovedUnrun)
{
    // A hand-over whose companion died before it took the task.
    QueueRestoreTask(app, archive, data, Hash(), QStringLiteral("stale"));
    // A later run of Assist, for a hand-over of its own (an update restart).
    env.taskToken = QStringLiteral("fresh");
    // Two tasks now wait in the file, the stale one first. The run has to drop that one and go on
    // to its own, instead of stopping at the first refusal.
    AppendAssistTaskIn(app, {kAssistKindRestart, "正在重新运行", "", true, 1, "", "", "", {}, "fresh"});
    const AssistOutcome out = RunAssistQueue(env);
    EXPECT_EQ(out.refused, 1);
    EXPECT_EQ(Read(data + "Config.db"), "newer config") << "the old archive is not restored";
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app)));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("已删除，没有执行"))) << errors[0].toStdString();
    EXPECT_EQ(started.size(), 1) << "its own restart still runs";

    // Too old: queued eleven minutes before this run, with the right token.
    AssistTask old;
    old.kind = kAssistKindRestore;
    old.arg1 = archive;
    old.arg2 = data;
    old.arg3 = Hash();
    old.token = QStringLiteral("fresh");
    // 660 seconds back, one minute past the limit. A creation time that is set is kept by the
    // append, or this task would count as new and the restore would run.
    old.created = QDateTime::currentDateTimeUtc().addSecs(-11 * 60);
    AppendAssistTaskIn(app, old);
    errors.clear();
    EXPECT_EQ(RunAssistQueue(env).refused, 1);
    EXPECT_EQ(Read(data + "Config.db"), "newer config");
}

