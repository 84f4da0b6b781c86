// A backup restored while the stores live in a chosen (synced) folder: the
// archive of an old version (no key file, the shared slots in its own
// "Config.db") must leave a folder the program opens with the archive's
// password, this device's files on the device, the folder's other files and
// the sync engine's marker where they were, and what it replaced in a safety
// copy, whatever step a crash cuts off.

#include "backup_fixture.h"

#include "backup/BackupArchive.h"
#include "backup/BackupStore.h"
#include "backup/RestoreData.h"
#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/DataTable.h"
#include "core/Password.h"
#include "core/SyncFolder.h"

#include <optional>

using namespace nimbrel;
using namespace backup_test;

namespace {

const QString kGolden = QStringLiteral(NIMBREL_GOLDEN_DIR "/v1");

QString GoldenAnswer(const QString& key)
{
    QFile f(kGolden + QStringLiteral("/known-answers.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    }
    return {};
}

QByteArray Golden(const QString& name)
{
    return ReadWholeFile(kGolden + QStringLiteral("/Data/") + name);
}

class RestoreIntoChosenFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        tmp.emplace();
        ASSERT_TRUE(tmp->isValid());
        TestFileFaults() = FileFaults{};
        app = tmp->path() + QStringLiteral("/Quorvel/");
        device = app + QStringLiteral("Data/");
        synced = tmp->path() + QStringLiteral("/Sync/Nimbrel/");
        ASSERT_TRUE(EnsureFolder(device));
        ASSERT_TRUE(EnsureFolder(synced + QStringLiteral(".stfolder")));

        // This device today: its record names the synced folder, whose key
        // file and stores are under today's password.
        auto config = OpenConfiguration(device, 1, QStringLiteral("today-pw"));
        config->GetProp(slot::DataLocation).SetText(synced);
        config->Save();
        WriteKeyFile(*config, synced);
        WriteFile(synced + QStringLiteral("Contact.dat"), "contacts of today");
        WriteFile(synced + QStringLiteral("Passbox.dat"), "passbox of today");
        WriteFile(synced + QStringLiteral("Contact.sync-conflict-20270101-101010-ABCDEFG.dat"), "another device's copy");
        WriteFile(synced + QStringLiteral("notes.txt"), "the user's own file");
        WriteFile(device + QStringLiteral("Sync.dat"), "carddav of today");
        WriteFile(device + QStringLiteral("Contact.bak"), "pre-import of today");
        ASSERT_EQ(ResolveDataFolder(device), synced);
        // An earlier version kept its safety copy beside the chosen folder.
        ASSERT_TRUE(EnsureFolder(tmp->path() + QStringLiteral("/Sync/Nimbrel_before_restore_20261201000000")));

        const QString archiveName = QDir(kGolden + QStringLiteral("/Backup")).entryList(QDir::Files).value(0);
        archive = tmp->path() + QStringLiteral("/") + archiveName;
        ASSERT_TRUE(QFile::copy(kGolden + QStringLiteral("/Backup/") + archiveName, archive));
        hash = GoldenAnswer(QStringLiteral("HashString(salt+password)"));
        before = {Snapshot(synced), Snapshot(device)};
    }
    void TearDown() override
    {
        TestFileFaults() = FileFaults{};
        KeepDeviceFilesIn(synced, synced);
    }

    QStringList SafetyCopies() const { return QDir(app).entryList({QStringLiteral("Data_before_restore_*")}, QDir::Dirs); }

    // The program's start: record, key file, login and both stores.
    void ExpectTheArchivesDataOpens()
    {
        auto config = OpenConfiguration(device, 1, QStringLiteral("unused"));
        EXPECT_EQ(config->PropData(slot::DataLocation).text, synced);
        EXPECT_EQ(AttachKeyFile(*config, synced, false), KeyFileState::Read);
        const QString salt = config->PropData(slot::PasswordSalt).text;
        EXPECT_EQ(salt, GoldenAnswer(QStringLiteral("salt")));
        const QString password = GoldenAnswer(QStringLiteral("password"));
        EXPECT_TRUE(PasswordMatches(ReadLoginKdf(*config), salt, password, StoredPasswordHash(*config)));
        EXPECT_FALSE(PasswordMatches(ReadLoginKdf(*config), salt, QStringLiteral("today-pw"), StoredPasswordHash(*config)));
        TContactStore contacts(synced, salt);
        EXPECT_NO_THROW(contacts.OpenStore(GoldenAnswer(QStringLiteral("sessionKey"))));
        EXPECT_GT(contacts.Table() ? contacts.Table()->GetItemCount() : 0, 0);
    }

    void ExpectRestored()
    {
        QMap<QString, QByteArray> shared = Snapshot(synced);
        EXPECT_EQ(shared.keys(),
                  QStringList({QStringLiteral("Contact.dat"), QStringLiteral("Keys.db"), QStringLiteral("Passbox.dat"),
                               QStringLiteral("notes.txt")}));
        EXPECT_EQ(shared.value(QStringLiteral("Contact.dat")), Golden(QStringLiteral("Contact.dat")));
        EXPECT_EQ(shared.value(QStringLiteral("Passbox.dat")), Golden(QStringLiteral("Passbox.dat")));
        EXPECT_EQ(shared.value(QStringLiteral("notes.txt")), QByteArray("the user's own file"));
        EXPECT_TRUE(QFileInfo(synced + QStringLiteral(".stfolder")).isDir());
        // The device keeps its record; what belonged to the replaced data goes.
        EXPECT_EQ(Snapshot(device).keys(), QStringList{QStringLiteral("Config.db")});
        EXPECT_EQ(Snapshot(device).value(QStringLiteral("Config.db")), before.second.value(QStringLiteral("Config.db")));
        ExpectTheArchivesDataOpens();

        // Nothing of today is lost: it is all in the safety copy beside the
        // device's folder, which the backup dialog lists.
        ASSERT_EQ(SafetyCopies().size(), 1);
        const QMap<QString, QByteArray> kept = Snapshot(app + SafetyCopies().front());
        for (const auto& [files, name] :
             {std::pair{before.first, QStringLiteral("Contact.dat")}, std::pair{before.first, QStringLiteral("Passbox.dat")},
              std::pair{before.first, QStringLiteral("Keys.db")},
              std::pair{before.first, QStringLiteral("Contact.sync-conflict-20270101-101010-ABCDEFG.dat")},
              std::pair{before.second, QStringLiteral("Sync.dat")}, std::pair{before.second, QStringLiteral("Contact.bak")}})
            EXPECT_EQ(kept.value(name), files.value(name)) << name.toStdString();
        // Listed with the one an earlier version left, for the cleanup of old ones.
        EXPECT_EQ(ListSafetyCopies(synced).size(), 2u);
        // No staging folder, journal or half-made copy is left.
        QStringList beside = QDir(app).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QString& expected : {QStringLiteral("Data"), QStringLiteral("save.lock"), SafetyCopies().front()})
            beside.removeAll(expected);
        EXPECT_TRUE(beside.isEmpty()) << beside.join(' ').toStdString();
    }

    std::optional<QTemporaryDir> tmp;
    QString app;
    QString device;
    QString synced;
    QString archive;
    QString hash;
    std::pair<QMap<QString, QByteArray>, QMap<QString, QByteArray>> before;
};

TEST_F(RestoreIntoChosenFolder, AnOldArchiveBecomesAConsistentFolder)
{
    const RestoreResult result = RestoreDataFolder(archive, synced, hash);
    ASSERT_FALSE(result.safetyCopy.isEmpty());
    EXPECT_EQ(QFileInfo(result.safetyCopy).fileName(), SafetyCopies().value(0));
    ExpectRestored();
}

TEST_F(RestoreIntoChosenFolder, ACrashAtAnyStepLeavesTheOldDataOrTheRestoredData)
{
    struct Case {
        RestoreStep crashAfter;
        bool restored; // what the next start finds
    };
    for (const Case c :
         {Case{RestoreStep::Checked, false}, Case{RestoreStep::Unpacked, false}, Case{RestoreStep::OldMovedAside, false},
          Case{RestoreStep::JournalWritten, true}, Case{RestoreStep::NewMovedIn, true}}) {
        SCOPED_TRACE(RestoreStepName(c.crashAfter));
        SetUp();
        EXPECT_THROW(RestoreDataFolder(archive, synced, hash,
                                       [&](RestoreStep s) {
                                           if (s == c.crashAfter)
                                               throw RestoreAbandoned{};
                                       }),
                     RestoreAbandoned);
        RecoverInterruptedRestore(synced);
        if (c.restored) {
            ExpectRestored();
        } else {
            EXPECT_EQ(Snapshot(synced), before.first);
            EXPECT_EQ(Snapshot(device), before.second);
            QStringList beside = QDir(app).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            beside.removeAll(QStringLiteral("Data"));
            beside.removeAll(QStringLiteral("save.lock"));
            // A safety copy made just before the crash may stay; nothing else.
            for (const QString& name : beside)
                EXPECT_TRUE(name.startsWith(QStringLiteral("Data_before_restore_")) && !name.endsWith(QStringLiteral(".part")))
                    << name.toStdString();
        }
        TearDown();
    }
}

TEST_F(RestoreIntoChosenFolder, AWrongPasswordOrAFailedCopyChangesNothing)
{
    EXPECT_THROW(RestoreDataFolder(archive, synced, HashString(QStringLiteral("wrong"))), BackupError);
    EXPECT_EQ(Snapshot(synced), before.first);
    EXPECT_EQ(Snapshot(device), before.second);

    // The safety copy cannot be made (a file stands where its folder would
    // be made): the restore stops before it decided.
    const QDateTime when(QDate(2027, 1, 2), QTime(3, 4, 5));
    WriteFile(app + QStringLiteral("Data_before_restore_20270102030405.part"), "in the way");
    EXPECT_THROW(RestoreDataFolder(archive, synced, hash, {}, when), BackupError);
    EXPECT_EQ(Snapshot(synced), before.first);
    EXPECT_EQ(Snapshot(device), before.second);
    EXPECT_TRUE(SafetyCopies().isEmpty()) << SafetyCopies().join(' ').toStdString();
}

// A backup made in the chosen folder itself (its key file, the stores and a
// conflict copy the engine had left): each goes back beside the stores, and
// the key file is the archive's own.
TEST_F(RestoreIntoChosenFolder, AnArchiveOfTheChosenFolderGoesBackThere)
{
    const QString made = tmp->path() + QStringLiteral("/made/");
    ASSERT_TRUE(EnsureFolder(made));
    for (const QString& name : {QStringLiteral("Keys.db"), QStringLiteral("Contact.dat"), QStringLiteral("Passbox.dat")})
        ASSERT_TRUE(QFile::copy(synced + name, made + name));
    WriteFile(made + QStringLiteral("Contact.dat"), "contacts then");
    WriteFile(made + QStringLiteral("Contact (conflicted copy 2026-12-01 101010).dat"), "unmerged then");
    const QString backups = tmp->path() + QStringLiteral("/Backups");
    ASSERT_TRUE(EnsureFolder(backups));
    const QString ownArchive = backups + QLatin1Char('/') + MakeBackup(backups, made, StoredHash(), kSalt);

    RestoreDataFolder(ownArchive, synced, StoredHash());
    QStringList names = Snapshot(synced).keys();
    EXPECT_EQ(names,
              QStringList({QStringLiteral("Contact (conflicted copy 2026-12-01 101010).dat"), QStringLiteral("Contact.dat"),
                           QStringLiteral("Keys.db"), QStringLiteral("Passbox.dat"), QStringLiteral("notes.txt")}));
    EXPECT_EQ(ReadWholeFile(synced + QStringLiteral("Contact.dat")), QByteArray("contacts then"));
    EXPECT_EQ(ReadWholeFile(synced + QStringLiteral("Keys.db")), before.first.value(QStringLiteral("Keys.db")));
    // Today's conflict copy went to the safety copy, not into the stores.
    ASSERT_EQ(SafetyCopies().size(), 1);
    EXPECT_EQ(Snapshot(app + SafetyCopies().front()).value(QStringLiteral("Contact.sync-conflict-20270101-101010-ABCDEFG.dat")),
              QByteArray("another device's copy"));
    EXPECT_EQ(Snapshot(device).keys(), QStringList{QStringLiteral("Config.db")});
}

} // namespace
