// The writer ids of a device: one per role, kept in the per-user folder.
#include "core/FileUtils.h"
#include "core/WriterId.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

QString IdFile(const QTemporaryDir& dir)
{
    return dir.filePath(QString::fromLatin1(kWriterIdFileName));
}

TEST(WriterId, IsKeptForTheDeviceWithOneIdPerRole)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const RowId program = DeviceWriterId(dir.path(), WriterRole::Program);
    const RowId cli = DeviceWriterId(dir.path(), WriterRole::CommandLine);
    EXPECT_NE(program, cli);
    EXPECT_NE(program, RowId{});
    EXPECT_EQ(DeviceWriterId(dir.path(), WriterRole::Program), program);
    EXPECT_EQ(DeviceWriterId(dir.path(), WriterRole::CommandLine), cli);
    EXPECT_EQ(QFileInfo(IdFile(dir)).permissions()
                  & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());

    // Another device (another per-user folder) is another writer.
    QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    EXPECT_NE(DeviceWriterId(other.path(), WriterRole::Program), program);
}

TEST(WriterId, ADamagedFileIsReplacedAndAnUnwritableFolderStillGivesAnId)
{
    const QByteArray damaged[] = {"", "not hex at all", "00000000000000000000000000000000\n", "0123456789abcdef0123456789abcd\n",
                                  "0123456789abcdef0123456789abcdefff\n"};
    for (const QByteArray& bytes : damaged) {
        SCOPED_TRACE(bytes.toStdString());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        AtomicWriteFile(IdFile(dir), bytes);
        const RowId id = DeviceWriterId(dir.path(), WriterRole::Program);
        EXPECT_NE(id, RowId{});
        EXPECT_NE(ReadWholeFile(IdFile(dir)), bytes) << "a new device id was written";
        EXPECT_EQ(DeviceWriterId(dir.path(), WriterRole::Program), id) << "and is kept from then on";
    }

    // A file where the per-user folder belongs: no id can be kept, each run
    // is a writer of its own, and nothing fails.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    AtomicWriteFile(blocked, "a file");
    const RowId first = DeviceWriterId(blocked, WriterRole::Program);
    EXPECT_NE(first, DeviceWriterId(blocked, WriterRole::Program));
    EXPECT_EQ(ReadWholeFile(blocked), QByteArray("a file"));
    // Without a per-user folder nothing is written anywhere (not into the
    // current folder either).
    EXPECT_NE(DeviceWriterId(QString(), WriterRole::Program), DeviceWriterId(QString(), WriterRole::Program));
    EXPECT_FALSE(QFileInfo::exists(QString::fromLatin1(kWriterIdFileName)));
}

// Only the copy that holds the instance lock writes under the device's id;
// copies the language editor lets run side by side get ids of their own.
TEST(WriterId, TheProgramsIdIsTheDevicesOnlyForTheOneCopy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString data = dir.filePath(QStringLiteral("Data"));
    const RowId device = DeviceWriterId(dir.path(), WriterRole::Program);
    EXPECT_NE(ProgramWriterId(dir.path(), data), device);
    EXPECT_NE(ProgramWriterId(dir.path(), data), ProgramWriterId(dir.path(), data));
    FileLock instance(InstanceLockPath(data));
    ASSERT_EQ(instance.TryLock(), FileLock::Result::Acquired);
    EXPECT_EQ(ProgramWriterId(dir.path(), data), device);
}

} // namespace
