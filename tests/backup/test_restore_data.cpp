/*
 * Checks that restoring a backup either swaps in the whole data folder or leaves the old one as it
 * was. The fixture backs up one state, replaces it with a later one and keeps snapshots of both,
 * so a test can tell by comparison which state it finds. A hook cuts restores off at a chosen
 * step: after an ordinary exception the call itself must tidy up, while RestoreAbandoned stands
 * for a crash that RecoverInterruptedRestore repairs afterwards. The tests also look beside the
 * data folder, where only dated safety copies may remain.
 */
#include "backup_fixture.h"

#include "backup/BackupStore.h"
#include "backup/RestoreData.h"

using namespace nimbrel;
using namespace backup_test;

namespace {

class RestoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        TestFileFaults() = FileFaults{};
        root = tmp.path() + "/Quorvel";
        data = root + "/Data";
        const QString backups = tmp.path() + "/Backups";
        QDir().mkpath(backups);
        FillDataFolder(data, "backed up");
        archivePath = backups + "/" + MakeBackup(backups, data, StoredHash(), kSalt);
        backedUp = Snapshot(data);
        // The user goes on working after the backup.
        QDir(data).removeRecursively();
        FillDataFolder(data, "changed later");
        WriteFile(data + "/Contact.bak", "made after the backup");
        current = Snapshot(data);
    }
    void TearDown() override { TestFileFaults() = FileFaults{}; }

    // Everything beside the data folder except safety copies.
    QStringList leftovers() const
    {
        // Hidden entries are listed too, so a staging folder or journal with a dot name cannot go
        // unnoticed.
        QStringList names = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        names.removeAll("Data");
        QStringList out;
        for (const QString& n : names)
            if (!n.startsWith("Data_before_restore_"))
                out << n;
        return out;
    }
    QStringList safetyCopies() const
    {
        return QDir(root).entryList({"Data_before_restore_*"}, QDir::Dirs);
    }

    QTemporaryDir tmp;
    QString root;
    QString data;
    QString archivePath;
    QMap<QString, QByteArray> backedUp;
    QMap<QString, QByteArray> current;
};

TEST_F(RestoreTest, RestoreSwapsInTheArchiveAndKeepsADatedSafetyCopy)
{
    const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9));
    // The folder is passed with a trailing slash here and without one below; both spellings must
    // work.
    const RestoreResult result = RestoreDataFolder(archivePath, data + "/", StoredHash(), {}, when);
    EXPECT_EQ(Snapshot(data), backedUp);
    // The name carries the time passed in: 2024-05-06 07:08:09 becomes 20240506070809.
    EXPECT_EQ(result.safetyCopy, root + "/Data_before_restore_20240506070809");
    EXPECT_EQ(Snapshot(result.safetyCopy), current);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    // The swapped-in folder must not be readable by the group or by others.
    EXPECT_EQ(QFileInfo(data).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    // A second restore in the same second keeps both safety copies.
    RestoreDataFolder(archivePath, data, StoredHash(), {}, when);
    EXPECT_EQ(safetyCopies().size(), 2);
}

TEST_F(RestoreTest, RefusedArchiveLeavesTheDataFolderAlone)
{
    EXPECT_THROW(RestoreDataFolder(archivePath, data, HashString(kSalt + "wrong", 2)), BackupError);
    QFile f(archivePath);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Overwriting bytes in the middle damages the content while the file keeps its length.
    f.seek(f.size() / 2);
    f.write("XXXX");
    f.close();
    EXPECT_THROW(RestoreDataFolder(archivePath, data, StoredHash()), BackupError);
    EXPECT_THROW(RestoreDataFolder(root + "/none.bak", data, StoredHash()), BackupError);
    // A well-formed archive without password, as anybody can make one.
    const QString open = root + "/" + MakeBackup(root, data, QString(), QString());
    // Caught by hand because the reason matters, not just the exception type.
    try {
        RestoreDataFolder(open, data, QString());
        ADD_FAILURE() << "an archive without password was restored";
    } catch (const BackupError& e) {
        EXPECT_EQ(e.reason(), BackupError::Reason::Unprotected);
    }
    // This archive was made inside root, so leftovers() would count it if it stayed.
    QFile::remove(open);
    EXPECT_EQ(Snapshot(data), current);
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_TRUE(safetyCopies().isEmpty());
}

// The expected result applies to an ordinary exception only; the crash test uses just the step and
// works out its own result.
struct InterruptCase {
    RestoreStep step;
    bool newDataExpected;
};
const InterruptCase kInterrupts[] = {
    {RestoreStep::Checked, false},       {RestoreStep::Unpacked, false},   {RestoreStep::JournalWritten, false},
    {RestoreStep::OldMovedAside, false}, {RestoreStep::NewMovedIn, true},  {RestoreStep::Finished, true},
};

TEST_F(RestoreTest, FailureAtEachStepLeavesACompleteDataFolder)
{
    for (const InterruptCase& c : kInterrupts) {
        SCOPED_TRACE(RestoreStepName(c.step));
        // An earlier case may have swapped the folder or left a safety copy, so each case rebuilds
        // the state that current describes.
        QDir(data).removeRecursively();
        for (const QString& s : safetyCopies())
            QDir(root + "/" + s).removeRecursively();
        FillDataFolder(data, "changed later");
        WriteFile(data + "/Contact.bak", "made after the backup");

        bool hit = false;
        auto hook = [&](RestoreStep s) {
            if (s == c.step) {
                // Without this flag, a runtime_error from elsewhere would pass for the
                // interruption.
                hit = true;
                throw std::runtime_error("interrupted");
            }
        };
        EXPECT_THROW(RestoreDataFolder(archivePath, data, StoredHash(), hook), std::runtime_error);
        EXPECT_TRUE(hit);
        // A failure after OldMovedAside must put the old folder back; from NewMovedIn on, the
        // restored data stays.
        EXPECT_EQ(Snapshot(data), c.newDataExpected ? backedUp : current);
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
        EXPECT_EQ(safetyCopies().size(), c.newDataExpected ? 1 : 0);
    }
}

TEST_F(RestoreTest, CrashAtEachStepIsRepairedAtTheNextRun)
{
    for (const InterruptCase& c : kInterrupts) {
        SCOPED_TRACE(RestoreStepName(c.step));
        QDir(data).removeRecursively();
        for (const QString& s : safetyCopies())
            QDir(root + "/" + s).removeRecursively();
        FillDataFolder(data, "changed later");
        WriteFile(data + "/Contact.bak", "made after the backup");

        auto hook = [&](RestoreStep s) {
            if (s == c.step)
                throw RestoreAbandoned{};
        };
        // This exception skips the tidying up, so the disk stays as a crash would leave it until
        // the next call repairs it.
        EXPECT_THROW(RestoreDataFolder(archivePath, data, StoredHash(), hook), RestoreAbandoned);
        RecoverInterruptedRestore(data);
        // Cut off after the old data moved aside, the unpacked copy is
        // complete and is put in place; before that the old data stays.
        const bool restored = c.step >= RestoreStep::OldMovedAside;
        // OldMovedAside is where the two tests differ: an exception there rolls back, a crash
        // there is completed. The comparison above relies on the order of the RestoreStep values.
        EXPECT_EQ(Snapshot(data), restored ? backedUp : current);
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
        if (restored) {
            EXPECT_EQ(Snapshot(root + "/" + safetyCopies().value(0)), current);
        }
    }
}

TEST_F(RestoreTest, WriteFailureWhileUnpackingKeepsTheOldData)
{
    TestFileFaults().failWriteAt = 3;
    EXPECT_THROW(RestoreDataFolder(archivePath, data, StoredHash()), BackupError);
    // The faults are shared state, so they must be cleared before the second restore below.
    TestFileFaults() = FileFaults{};
    EXPECT_EQ(Snapshot(data), current);
    EXPECT_TRUE(leftovers().isEmpty());
    // The disk has room again: the same task now succeeds.
    RestoreDataFolder(archivePath, data, StoredHash());
    EXPECT_EQ(Snapshot(data), backedUp);
}

TEST_F(RestoreTest, MissingDataFolderIsRestoredWithoutSafetyCopy)
{
    QDir(data).removeRecursively();
    const RestoreResult result = RestoreDataFolder(archivePath, data, StoredHash());
    // With no old folder there is nothing to set aside, and the empty path says so.
    EXPECT_TRUE(result.safetyCopy.isEmpty());
    EXPECT_EQ(Snapshot(data), backedUp);
}

} // namespace
