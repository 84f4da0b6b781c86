// The save lock as the data table takes it: a write waits a bounded time for
// another writer, then fails typed with the file untouched and the table
// still changed; a table holding the lock for a read-change-write keeps every
// other writer out and writes itself without waiting on its own lock.
#include "core/DataTable.h"
#include "platform/FileLock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace nimbrel;
using namespace std::chrono_literals;

namespace {

QByteArray Bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class SaveLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        file = dir.filePath(QStringLiteral("Data/Config.db"));
        lock = SaveLockPath(dir.filePath(QStringLiteral("Data")));
        QDir().mkpath(dir.filePath(QStringLiteral("Data")));
        TDataTable first;
        first.Init(0, 1);
        first.InitData({QStringLiteral("old")});
        first.SaveAs(file);
        original = Bytes(file);
        table.SetSaveLockPath(lock, 200ms);
        table.Load(file);
        table.GetItem(0)->GetItem(0).SetText(QStringLiteral("new"));
    }
    QString Saved()
    {
        TDataTable back;
        back.Load(file);
        return back.GetItem(0)->Text(0);
    }

    QTemporaryDir dir;
    QString file;
    QString lock;
    QByteArray original;
    TDataTable table;
};

} // namespace

TEST_F(SaveLock, AWriteWaitsForAnotherWriterAndFailsTypedWhenItStays)
{
    auto other = std::make_unique<FileLock>(lock);
    ASSERT_EQ(other->TryLock(), FileLock::Result::Acquired);
    try {
        table.Save();
        FAIL() << "saved past another writer's lock";
    } catch (const DataTableError& e) {
        EXPECT_EQ(e.reason(), DataTableError::Reason::Locked);
        EXPECT_TRUE(e.userMessage().contains(QDir::toNativeSeparators(file))) << e.userMessage().toStdString();
    }
    EXPECT_EQ(Bytes(file), original);
    EXPECT_TRUE(table.GetDataChanged()) << "the next save tries again";
    EXPECT_THROW(table.SaveAs(dir.filePath(QStringLiteral("Data/Other.db"))), DataTableError);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("Data/Other.db"))));

    other.reset();
    table.Save();
    EXPECT_EQ(Saved(), QStringLiteral("new"));
    EXPECT_FALSE(FileLock::IsHeldElsewhere(lock)) << "a save holds the lock only while it writes";
}

TEST_F(SaveLock, AHeldLockKeepsOthersOutUntilReleased)
{
    table.HoldSaveLock();
    FileLock other(lock);
    EXPECT_EQ(other.TryLock(), FileLock::Result::Busy);
    table.Save();   // its own lock: no wait
    EXPECT_EQ(Saved(), QStringLiteral("new"));
    EXPECT_EQ(other.TryLock(), FileLock::Result::Busy) << "still held after the save";

    // A second table (another writer in this process) is kept out too.
    TDataTable second;
    second.SetSaveLockPath(lock, 100ms);
    second.Load(file);
    second.GetItem(0)->GetItem(0).SetText(QStringLiteral("second"));
    EXPECT_THROW(second.HoldSaveLock(), DataTableError);
    EXPECT_THROW(second.Save(), DataTableError);
    EXPECT_EQ(Saved(), QStringLiteral("new"));

    table.ReleaseSaveLock();
    EXPECT_EQ(other.TryLock(), FileLock::Result::Acquired);
}

TEST_F(SaveLock, AnUncreatableLockFileIsATypedErrorNamingIt)
{
    ASSERT_TRUE(QDir().mkpath(lock));   // a folder where the lock file belongs
    try {
        table.Save();
        FAIL() << "saved without the lock";
    } catch (const DataTableError& e) {
        EXPECT_EQ(e.reason(), DataTableError::Reason::Locked);
        EXPECT_TRUE(e.userMessage().contains(QDir::toNativeSeparators(lock))) << e.userMessage().toStdString();
        EXPECT_TRUE(e.userMessage().contains(QStringLiteral("无法创建或锁定锁文件")));
    }
    EXPECT_EQ(Bytes(file), original);
    EXPECT_THROW(table.HoldSaveLock(), DataTableError);
}
