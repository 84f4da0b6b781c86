// Two test processes running at once never share a temporary folder, so the
// lock files beside data folders made in it are never shared either.
#include "platform/FileLock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Run only as the second process of the test below: prints where that
// process keeps its temporary files and the save lock of a data folder there.
TEST(PrivateTempFolder, DISABLED_PrintsItsFolders)
{
    const QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    std::printf("temp=%s\nlock=%s\n", qPrintable(QDir::tempPath()), qPrintable(nimbrel::SaveLockPath(data.path())));
}

TEST(PrivateTempFolder, EveryTestProcessHasItsOwnAndNoLockIsShared)
{
    const QString mine = QDir::tempPath();
    EXPECT_TRUE(QFileInfo(mine).fileName().startsWith(QStringLiteral("nimbrel-test-"))) << qPrintable(mine);
    EXPECT_EQ(QFileInfo(mine).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup),
              QFileDevice::Permissions());
    const QTemporaryDir myData;
    ASSERT_TRUE(myData.isValid());

    // A second process of this program, as ctest starts one per test, from
    // the same shared folder this one came from.
    const QString shared = QFileInfo(mine).absolutePath();
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), shared);
    other.setProcessEnvironment(env);
    other.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=PrivateTempFolder.DISABLED_PrintsItsFolders"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(other.waitForFinished(60000));
    ASSERT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    QString otherTemp;
    QString otherLock;
    for (const QByteArray& line : other.readAllStandardOutput().split('\n')) {
        if (line.startsWith("temp="))
            otherTemp = QString::fromLocal8Bit(line.mid(5));
        if (line.startsWith("lock="))
            otherLock = QString::fromLocal8Bit(line.mid(5));
    }
    ASSERT_FALSE(otherTemp.isEmpty());
    EXPECT_NE(otherTemp, mine);
    EXPECT_EQ(QFileInfo(otherTemp).absolutePath(), shared) << "made in the folder it was given";
    EXPECT_NE(otherLock, nimbrel::SaveLockPath(myData.path()));
    EXPECT_TRUE(otherLock.startsWith(otherTemp + u'/')) << qPrintable(otherLock);
    EXPECT_FALSE(QFileInfo::exists(otherTemp)) << "removed when its process ended";
}

} // namespace
