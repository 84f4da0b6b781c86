// One running copy: a second process is refused while the first holds the
// lock, and a holder killed without cleaning up does not block later starts.
#include "platform/SingleInstance.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

// Runs the lock holder program on the path; returns its first output line.
class Holder {
public:
    explicit Holder(const QString& lockPath)
    {
        m_process.setProgram(QStringLiteral(NIMBREL_LOCK_HOLDER));
        m_process.setArguments({lockPath});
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
    void Kill()   // SIGKILL: no chance to remove the lock file
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

} // namespace

TEST(SingleInstance, SecondProcessIsRefusedUntilTheFirstEnds)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("Quorvel.lock"));

    Holder first(path);
    ASSERT_EQ(first.FirstLine(), QStringLiteral("acquired"));
    EXPECT_TRUE(SingleInstance::IsHeldByOtherProcess(path));

    Holder second(path);
    EXPECT_EQ(second.FirstLine(), QStringLiteral("refused"));
    EXPECT_EQ(second.Finish(), 3);

    SingleInstance here = SingleInstance::AtPath(path);
    EXPECT_FALSE(here.TryAcquire());
    EXPECT_FALSE(here.IsHeld());

    EXPECT_EQ(first.Finish(), 0);
    EXPECT_FALSE(SingleInstance::IsHeldByOtherProcess(path));
    EXPECT_TRUE(here.TryAcquire());
    EXPECT_TRUE(here.IsHeld());

    // Now this process holds it: another process is refused, and the probe
    // does not count this process as "another".
    EXPECT_FALSE(SingleInstance::IsHeldByOtherProcess(path));
    Holder third(path);
    EXPECT_EQ(third.FirstLine(), QStringLiteral("refused"));
}

TEST(SingleInstance, KilledHolderDoesNotBlockTheNextStart)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("Quorvel.lock"));

    Holder crashed(path);
    ASSERT_EQ(crashed.FirstLine(), QStringLiteral("acquired"));
    crashed.Kill();
    ASSERT_TRUE(QFileInfo::exists(path));   // left behind by the dead process

    EXPECT_FALSE(SingleInstance::IsHeldByOtherProcess(path));
    EXPECT_TRUE(QFileInfo::exists(path));   // the probe only looks

    Holder next(path);
    EXPECT_EQ(next.FirstLine(), QStringLiteral("acquired"));
    EXPECT_TRUE(SingleInstance::IsHeldByOtherProcess(path));
}

TEST(SingleInstance, LongRunningHolderKeepsItsLock)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("Quorvel.lock"));

    Holder first(path);
    ASSERT_EQ(first.FirstLine(), QStringLiteral("acquired"));
    // The lock of a copy that has run for a day is not stale by age.
    QFile lockFile(path);
    ASSERT_TRUE(lockFile.open(QIODevice::ReadWrite));
    ASSERT_TRUE(lockFile.setFileTime(QDateTime::currentDateTime().addDays(-1),
                                     QFileDevice::FileModificationTime));
    lockFile.close();

    Holder second(path);
    EXPECT_EQ(second.FirstLine(), QStringLiteral("refused"));
    EXPECT_TRUE(SingleInstance::IsHeldByOtherProcess(path));
}

TEST(SingleInstance, HeldForTheObjectsLifeAndReleasedOnDestruction)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("sub/Quorvel.lock"));   // folder made on demand
    {
        SingleInstance a = SingleInstance::AtPath(path);
        ASSERT_TRUE(a.TryAcquire());
        EXPECT_TRUE(a.TryAcquire());   // asking again while held stays true
        SingleInstance b = SingleInstance::AtPath(path);
        EXPECT_FALSE(b.TryAcquire());   // even within one process

        SingleInstance moved = std::move(a);
        EXPECT_TRUE(moved.IsHeld());
        EXPECT_TRUE(QFileInfo::exists(path));
    }
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(SingleInstance::IsHeldByOtherProcess(path));
    SingleInstance c = SingleInstance::AtPath(path);
    EXPECT_TRUE(c.TryAcquire());
}

TEST(SingleInstance, DefaultLockLivesInTheRuntimeFolder)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const bool had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", tmp.path().toLocal8Bit());
    const QString path = SingleInstance::LockFilePathFor(QStringLiteral("Quorvel"));
    {
        SingleInstance lock(QStringLiteral("Quorvel"));
        EXPECT_TRUE(lock.TryAcquire());
        EXPECT_TRUE(QFileInfo::exists(tmp.filePath(QStringLiteral("Quorvel.lock"))));
    }
    if (had)
        qputenv("XDG_RUNTIME_DIR", old);
    else
        qunsetenv("XDG_RUNTIME_DIR");
#ifndef Q_OS_WIN
    EXPECT_EQ(path, tmp.filePath(QStringLiteral("Quorvel.lock")));
#endif
}
