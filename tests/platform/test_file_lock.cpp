// The file locks: held for the holder's life and by nobody else, shared
// holders beside each other but never beside an exclusive one, gone the
// moment a holder is killed, and never judged from what the file holds.
#include "platform/FileLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nimbrel;
using Result = FileLock::Result;
using Mode = FileLock::Mode;

namespace {

// Runs the lock holder program on the path; returns its first output line.
class Holder {
public:
    explicit Holder(const QString& lockPath, bool shared = false)
    {
        m_process.setProgram(QStringLiteral(NIMBREL_LOCK_HOLDER));
        m_process.setArguments(shared ? QStringList{lockPath, QStringLiteral("shared")} : QStringList{lockPath});
        m_process.start();
    }
    ~Holder()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QString FirstLine()
    {
        while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(10000);
        return QString::fromLatin1(m_process.readLine()).trimmed();
    }
    // Ends a holder the ordinary way (its stdin closes) and returns its code.
    int Finish()
    {
        m_process.closeWriteChannel();
        m_process.waitForFinished(10000);
        return m_process.exitCode();
    }
    void Kill()   // SIGKILL: no chance to clean anything up
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

} // namespace

TEST(FileLock, SecondHolderIsRefusedUntilTheFirstEnds)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("instance.lock"));

    Holder first(path);
    ASSERT_EQ(first.FirstLine(), QStringLiteral("acquired"));
    EXPECT_TRUE(FileLock::IsHeldElsewhere(path));
    Holder second(path);
    EXPECT_EQ(second.FirstLine(), QStringLiteral("refused"));
    EXPECT_EQ(second.Finish(), 3);

    FileLock here(path);
    EXPECT_EQ(here.TryLock(), Result::Busy);
    EXPECT_FALSE(here.IsHeld());
    EXPECT_TRUE(here.ErrorText().isEmpty()) << "busy is not a failure";

    EXPECT_EQ(first.Finish(), 0);
    EXPECT_FALSE(FileLock::IsHeldElsewhere(path));
    EXPECT_EQ(here.TryLock(), Result::Acquired);
    EXPECT_EQ(here.TryLock(), Result::Acquired) << "asking again while held";
    Holder third(path);
    EXPECT_EQ(third.FirstLine(), QStringLiteral("refused"));

    // Within one process too: a second lock object on the same file is
    // refused, and dropping it does not release the first.
    {
        FileLock other(path);
        EXPECT_EQ(other.TryLock(), Result::Busy);
    }
    EXPECT_TRUE(here.IsHeld());
    Holder fourth(path);
    EXPECT_EQ(fourth.FirstLine(), QStringLiteral("refused"));
}

// Nothing but the operating system's lock counts: a holder killed between
// creating the file and anything else, an empty file, a file naming a live
// process (PID 1) or this one, an old file: none of them blocks.
TEST(FileLock, KilledHolderAndLeftoverFilesDoNotBlock)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("instance.lock"));
    {
        Holder crashed(path);
        ASSERT_EQ(crashed.FirstLine(), QStringLiteral("acquired"));
        crashed.Kill();
    }
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_FALSE(FileLock::IsHeldElsewhere(path));

    for (const QByteArray& content :
         {QByteArray(), QByteArray("1\nnimbrel\nhost\n"), QByteArray::number(QCoreApplication::applicationPid())}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
        Holder next(path);
        EXPECT_EQ(next.FirstLine(), QStringLiteral("acquired")) << content.constData();
        EXPECT_TRUE(FileLock::IsHeldElsewhere(path));
        next.Kill();
    }
}

TEST(FileLock, SharedHoldersStandTogetherButNotBesideAnExclusiveOne)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("instance.lock"));

    Holder a(path, true);
    ASSERT_EQ(a.FirstLine(), QStringLiteral("acquired"));
    Holder b(path, true);
    EXPECT_EQ(b.FirstLine(), QStringLiteral("acquired"));
    FileLock exclusive(path);
    EXPECT_EQ(exclusive.TryLock(), Result::Busy);
    EXPECT_TRUE(FileLock::IsHeldElsewhere(path, Mode::Exclusive));
    EXPECT_FALSE(FileLock::IsHeldElsewhere(path, Mode::Shared)) << "a shared holder leaves room for more";
    a.Finish();
    b.Finish();

    ASSERT_EQ(exclusive.TryLock(), Result::Acquired);
    Holder c(path, true);
    EXPECT_EQ(c.FirstLine(), QStringLiteral("refused"));
    EXPECT_TRUE(FileLock::IsHeldElsewhere(path, Mode::Shared));
}

TEST(FileLock, BoundedWaitTakesTheLockOnceItIsFreeOrGivesUp)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("save.lock"));
    Holder holder(path);
    ASSERT_EQ(holder.FirstLine(), QStringLiteral("acquired"));
    FileLock lock(path);
    EXPECT_EQ(lock.Lock(std::chrono::milliseconds(100)), Result::Busy);
    holder.Finish();
    EXPECT_EQ(lock.Lock(std::chrono::milliseconds(5000)), Result::Acquired);
}

// A lock file that cannot be created is a failure with a message naming it,
// never "someone else holds it".
TEST(FileLock, UncreatableLockFileFailsWithItsName)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // A folder in the way cannot be opened as a file, even by root.
    const QString inTheWay = tmp.filePath(QStringLiteral("instance.lock"));
    ASSERT_TRUE(QDir().mkpath(inTheWay));
    // A file where the folder should be.
    QFile blocker(tmp.filePath(QStringLiteral("notafolder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    for (const QString& path : {inTheWay, tmp.filePath(QStringLiteral("notafolder/save.lock"))}) {
        FileLock lock(path);
        EXPECT_EQ(lock.TryLock(), Result::Failed) << path.toStdString();
        EXPECT_EQ(lock.Lock(std::chrono::milliseconds(50)), Result::Failed);
        EXPECT_FALSE(lock.IsHeld());
        EXPECT_TRUE(lock.ErrorText().contains(QDir::toNativeSeparators(path))) << lock.ErrorText().toStdString();
        EXPECT_TRUE(lock.ErrorText().startsWith(QStringLiteral("无法创建或锁定锁文件")));
    }
}

TEST(FileLock, ProbeNeverCreatesAndLockFilesSitBesideTheDataFolder)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("instance.lock"));
    EXPECT_FALSE(FileLock::IsHeldElsewhere(path));
    EXPECT_FALSE(QFileInfo::exists(path));

    const QString root = tmp.filePath(QStringLiteral("Quorvel"));
    for (const QString& data : {root + QStringLiteral("/Data/"), root + QStringLiteral("/Data")}) {
        EXPECT_EQ(InstanceLockPath(data), root + QStringLiteral("/instance.lock"));
        EXPECT_EQ(SaveLockPath(data), root + QStringLiteral("/save.lock"));
    }
}

TEST(FileLock, MovedLockStaysHeldAndDestructionReleasesIt)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("sub/instance.lock"));   // folder made on demand
    {
        FileLock a(path);
        ASSERT_EQ(a.TryLock(), Result::Acquired);
        FileLock moved = std::move(a);
        EXPECT_TRUE(moved.IsHeld());
        EXPECT_TRUE(FileLock::IsHeldElsewhere(path));
    }
    EXPECT_FALSE(FileLock::IsHeldElsewhere(path));
#ifndef Q_OS_WIN
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
#endif
}
