/*
 * Runs the file helpers in a real temporary folder: a second write replaces the first whole, new
 * files and folders are closed to group and others, and failures throw FileError.
 */
#include "core/FileUtils.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace nimbrel;

TEST(FileUtils, AtomicWriteReplacesWholeAndOwnerOnly)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.txt"));
    AtomicWriteFile(path, "first");
    AtomicWriteFile(path, "second");
    EXPECT_EQ(ReadWholeFile(path), QByteArray("second"));
    EXPECT_FALSE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // The parent folder is absent, and the write throws instead of creating it.
    EXPECT_THROW(AtomicWriteFile(dir.filePath(QStringLiteral("missing/a.txt")), "x"), FileError);
    EXPECT_THROW(ReadWholeFile(dir.filePath(QStringLiteral("nothing"))), FileError);
}

TEST(FileUtils, EnsureFolderMakesOwnerOnlyParents)
{
    QTemporaryDir dir;
    const QString deep = dir.filePath(QStringLiteral("a/b/c"));
    ASSERT_TRUE(EnsureFolder(deep));
    EXPECT_TRUE(QDir(deep).exists());
    for (const QString& p : {dir.filePath(QStringLiteral("a")), deep})
        EXPECT_FALSE(QFileInfo(p).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther));
    // A folder that already exists counts as success.
    EXPECT_TRUE(EnsureFolder(deep));
}
