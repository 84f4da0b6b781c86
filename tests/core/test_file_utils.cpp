/*
 * Exercises the file helpers on real files in a temporary folder: reading and writing report
 * failure by throwing FileError, while EnsureFolder answers with a bool.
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
    // The mask leaves only the two read bits, so mode 0600 gives zero and passes, while 0640
    // leaves ReadGroup and fails.
    EXPECT_FALSE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // A write doesn't create missing parent folders; a caller has to make them first.
    EXPECT_THROW(AtomicWriteFile(dir.filePath(QStringLiteral("missing/a.txt")), "x"), FileError);
    EXPECT_THROW(ReadWholeFile(dir.filePath(QStringLiteral("nothing"))), FileError);
}

// A store reached through a link (a link into a synced folder, say) keeps
// the link; the file it names gets the new content.
TEST(FileUtils, AtomicWriteThroughALinkReplacesTheFileItNames)
{
    QTemporaryDir dir;
    ASSERT_TRUE(EnsureFolder(dir.filePath(QStringLiteral("elsewhere"))));
    const QString real = dir.filePath(QStringLiteral("elsewhere/Contact.dat"));
    const QString link = dir.filePath(QStringLiteral("Contact.dat"));
    AtomicWriteFile(real, "first");
    ASSERT_TRUE(QFile::link(real, link));
    // Renaming a new file onto the link's own path would replace the link and leave the real file
    // at "first".
    AtomicWriteFile(link, "second");
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(ReadWholeFile(real), QByteArray("second"));
    // Listing hidden files too catches a temporary file left beside the target.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("elsewhere"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Contact.dat")});
}

TEST(FileUtils, EnsureFolderMakesOwnerOnlyParents)
{
    QTemporaryDir dir;
    const QString deep = dir.filePath(QStringLiteral("a/b/c"));
    ASSERT_TRUE(EnsureFolder(deep));
    EXPECT_TRUE(QDir(deep).exists());
    for (const QString& p : {dir.filePath(QStringLiteral("a")), deep})
        EXPECT_FALSE(QFileInfo(p).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther));
    // An existing folder counts as success, so callers needn't check first.
    EXPECT_TRUE(EnsureFolder(deep));
}
