#include "backup_fixture.h"

#include "backup/BackupStore.h"
#include "core/AssistQueue.h"
#include "core/DataTable.h"
#include "platform/ScriptedClock.h"

using namespace nimbrel;
using namespace backup_test;

namespace {

class BackupStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        folder = tmp.path() + "/Backups";
        QDir().mkpath(folder);
    }
    void touch(const QString& name) { WriteFile(folder + "/" + name, "x"); }
    QTemporaryDir tmp;
    QString folder;
};

TEST_F(BackupStoreTest, SameStampGetsCounterSuffixes)
{
    // Gives the stamp 20240309070501. The clock stands still during the loop, so the second and
    // third names can differ by their counter alone.
    const QDateTime when(QDate(2024, 3, 9), QTime(7, 5, 1));
    ScriptedClock clock;
    clock.SetDateTime(when);
    QStringList made;
    for (int i = 0; i < 3; ++i) {
        const QString name = NewArchiveName(folder, clock);
        made << name;
        EXPECT_LE(name.size(), kArchiveNameWidth);
        // The file has to exist before the next call; without it nothing would collide and the
        // same name would come back three times.
        touch(name);
    }
    EXPECT_EQ(made, (QStringList{"Quorvel_Data_20240309070501.bak", "Quorvel_Data_20240309070501_1.bak",
                                 "Quorvel_Data_20240309070501_2.bak"}));
    // A new second needs no counter.
    clock.SetDateTime(when.addSecs(1));
    EXPECT_EQ(NewArchiveName(folder, clock), "Quorvel_Data_20240309070502.bak");
}

TEST_F(BackupStoreTest, ListShowsOnlyArchivesNewestFirst)
{
    // The names differ in one respect at a time: counters 10, 2 and 1 tell numeric order from text
    // order (as text, _10 would sort beside _1), and the others have a foreign prefix, a near-miss
    // prefix or another extension.
    for (const char* name : {"Quorvel_Data_20240101000000.bak", "Quorvel_Data_20240101000000_2.bak",
                             "Quorvel_Data_20240101000000_10.bak", "Quorvel_Data_20231231235959.bak",
                             "Quorvel_Data_20240101000000_1.bak", "Other_Data_20250101000000.bak",
                             "Quorvel_Datum.bak", "Quorvel_Data_20240101000000.txt", "my Quorvel_Data copy.bak"})
        touch(name);
    {
        // This name carries no stamp, so the file's own time has to place it. Dated 2020 it
        // belongs behind the 2023 archive; just written, it would count as the newest. The block
        // closes the file before the folder is listed.
        QFile f(folder + "/my Quorvel_Data copy.bak");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2020, 1, 1), QTime(0, 0)), QFileDevice::FileModificationTime));
    }
    QStringList names;
    for (const ArchiveListEntry& e : ListBackupArchives(folder))
        names << e.name;
    EXPECT_EQ(names, (QStringList{"Quorvel_Data_20240101000000_10.bak", "Quorvel_Data_20240101000000_2.bak",
                                  "Quorvel_Data_20240101000000_1.bak", "Quorvel_Data_20240101000000.bak",
                                  "Quorvel_Data_20231231235959.bak", "my Quorvel_Data copy.bak"}));
    EXPECT_TRUE(ListBackupArchives(QString()).empty());
    EXPECT_TRUE(ListBackupArchives(folder + "/missing").empty());
}

TEST_F(BackupStoreTest, ListItemCarriesTheNameBack)
{
    const QString name = "Quorvel_Data_20240309070501_123.bak";
    // 13 characters of prefix, 14 of stamp, 4 for "_123" and 4 for ".bak" make 35, so a
    // three-digit counter still fills the name column exactly.
    ASSERT_EQ(name.size(), kArchiveNameWidth);
    const QString item = ArchiveListItemText(name, 2048);
    EXPECT_EQ(item, name + "( 2.0 KB )");
    EXPECT_EQ(ArchiveNameFromListItem(item), name);
    const QString shortItem = ArchiveListItemText("Quorvel_Data_1.bak", 10);
    // The 18-character name is padded to column 35, which lines up the sizes; reading the name
    // back has to drop that padding.
    EXPECT_EQ(shortItem.indexOf('('), kArchiveNameWidth);
    EXPECT_EQ(ArchiveNameFromListItem(shortItem), "Quorvel_Data_1.bak");
    EXPECT_EQ(SizeToUnitSize(512), "512 B");
    EXPECT_EQ(SizeToUnitSize(5 * 1024 * 1024), "5.0 MB");
    EXPECT_EQ(NewBackupListItem(), "备份到新文件");
}

TEST_F(BackupStoreTest, DeleteRemovesOnlyAnArchiveInTheFolder)
{
    touch("Quorvel_Data_20240101000000.bak");
    // Named like an archive and really present one level up, so the refusal below must come from
    // the path and not from a missing file.
    WriteFile(tmp.path() + "/Quorvel_Data_outside.bak", "keep");
    DeleteBackupArchive(folder, "Quorvel_Data_20240101000000.bak");
    EXPECT_FALSE(QFileInfo::exists(folder + "/Quorvel_Data_20240101000000.bak"));
    EXPECT_THROW(DeleteBackupArchive(folder, "../Quorvel_Data_outside.bak"), BackupError);
    EXPECT_THROW(DeleteBackupArchive(folder, "Config.db"), BackupError);
    EXPECT_THROW(DeleteBackupArchive(folder, "Quorvel_Data_missing.bak"), BackupError);
    EXPECT_TRUE(QFileInfo::exists(tmp.path() + "/Quorvel_Data_outside.bak"));
}

TEST_F(BackupStoreTest, FileListTakesDataFilesThenTextThenImageFiles)
{
    const QString data = tmp.path() + "/Data";
    FillDataFolder(data, "a");
    // Contact.bak has the wrong extension for a data file and Text/Other is not a packed folder,
    // so neither may show up in the rows.
    WriteFile(data + "/Contact.bak", "no");
    WriteFile(data + "/Text/File/b.txt", "b");
    WriteFile(data + "/Text/Other/c.txt", "not listed");
    const auto list = BuildBackupFileList(data);
    QStringList rows;
    for (int i = 0; i < list->GetItemCount(); ++i) {
        const TRow& r = *list->GetItem(i);
        // Joins the four columns of a row: folder, file name and two values that are both 0 here,
        // hence the "00" at the end.
        rows << r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + r.Text(3);
    }
    EXPECT_EQ(rows, (QStringList{"|Config.db|00", "|Contact.dat|00", "|Passbox.dat|00", "Text/File/|b.txt|00",
                                 "Text/File/|note 1.txt|00", "Image/File/|photo.png|00"}));
}

TEST_F(BackupStoreTest, BackupNeedsAnExistingFolder)
{
    const QString data = tmp.path() + "/Data";
    FillDataFolder(data, "a");
    EXPECT_THROW(MakeBackup(QString(), data, StoredHash(), kSalt), BackupError);
    EXPECT_THROW(MakeBackup(folder + "/gone", data, StoredHash(), kSalt), BackupError);
    const QString name = MakeBackup(folder, data, StoredHash(), kSalt);
    EXPECT_TRUE(name.startsWith("Quorvel_Data_"));
    ASSERT_EQ(ListBackupArchives(folder).size(), 1u);
    EXPECT_EQ(ListBackupArchives(folder)[0].name, name);
}

TEST_F(BackupStoreTest, RestoreTaskIsQueuedOwnerOnly)
{
    const QString app = tmp.path() + "/Quorvel/";
    QueueRestoreTask(app, folder + "/a.bak", app + "Data/", StoredHash(), QStringLiteral("t0ken"));
    const QString queue = AssistQueuePath(app);
    ASSERT_TRUE(QFileInfo::exists(queue));
    EXPECT_EQ(QFileInfo(queue).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    QFile raw(queue);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    // The hash must not be readable in the raw bytes of the queue file, although the task read
    // back below returns it unchanged in arg3.
    EXPECT_FALSE(raw.readAll().contains(StoredHash().toLatin1()));

    const auto task = TakeNextAssistTask(app);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->kind, 2);
    EXPECT_EQ(task->message, "正在恢复数据");
    EXPECT_EQ(task->message2, "正在重新运行");
    EXPECT_TRUE(task->flag);
    EXPECT_EQ(task->number, 6);
    EXPECT_EQ(task->arg1, folder + "/a.bak");
    EXPECT_EQ(task->arg2, app + "Data/");
    EXPECT_EQ(task->arg3, StoredHash());
    EXPECT_FALSE(QFileInfo::exists(queue)) << "the task holding the hash is gone once read";
}

} // namespace
