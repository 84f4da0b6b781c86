// The stores in a synced folder, below the stores: which names are a sync
// engine's conflict copies, the key file that carries the login's shared
// slots between devices, and where a chosen data folder keeps its locks.

#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "core/SyncFolder.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Runs the sync-folder functions on real files in temporary folders and checks both what they
// return and what they leave on disk. The conflict-copy test fills a folder with names and
// compares the whole result. The key file tests share a fixture with one folder for the device and
// one for the synced side: a record is built in the first, attached to the key file in the second,
// then one side is changed and the functions are called again. The first attach has to come first,
// because it creates the file the later calls read.
void Touch(const QString& path, const QByteArray& bytes = "x")
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST(ConflictCopies, EachEngineNamingIsFoundAndNothingElse)
{
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("Contact.dat"));
    Touch(store);
    struct Name {
        const char* name;
        bool isCopy;
    };
    const Name names[] = {
        {"Contact.sync-conflict-20270102-101112-ABCDEFG.dat", true}, // Syncthing
        {"Contact (conflicted copy 2027-01-02 101112).dat", true}, // Nextcloud
        {"Contact (Li Lei's conflicted copy 2027-01-02).dat", true}, // Dropbox
        {"Contact (Conflicted Copy 2027-01-02 101112).dat", true}, // case of another client
        {"Contact.dat.sync-conflict-20270102-101112-ABCDEFG", false}, // not the engine's layout
        {"Passbox.sync-conflict-20270102-101112-ABCDEFG.dat", false}, // another store's copy
        {"Contact (copy).dat", false},
        {"Contact.dat.v1", false},
        {"Contact.dat.Ab12Cd", false}, // a killed save's temp file
        {"Contact (conflicted copy 2027-01-02).bak", false},
    };
    for (const Name& n : names)
        Touch(dir.filePath(QString::fromUtf8(n.name)));
    const QStringList found = ConflictCopiesOf(store);
    for (const Name& n : names)
        EXPECT_EQ(found.contains(dir.filePath(QString::fromUtf8(n.name))), n.isCopy) << n.name;
    // Four of the ten names are marked as copies. The loop asks only about those ten, so the count
    // is what catches Contact.dat itself or a name listed twice.
    EXPECT_EQ(found.size(), 4);
}

// GoogleTest builds a new fixture object for each test, so both folders start empty and are
// deleted when the test ends.
class KeyFileTest : public ::testing::Test {
protected:
    QTemporaryDir device;
    QTemporaryDir shared;

    std::unique_ptr<TDataTable> Record(const QString& password = QStringLiteral("123456"))
    {
        // A test may call this more than once on the same device folder. Without the removal a
        // second record could come from the first one's file instead of the password given here.
        QDir(device.path()).remove(QStringLiteral("Config.db"));
        auto config = OpenConfiguration(device.path(), 2, password);
        return config;
    }
};

TEST_F(KeyFileTest, FirstStartWritesTheSharedSlotsOnlyAndLaterStartsReadThem)
{
    auto config = Record();
    config->GetProp(slot::SkinName).SetText(QStringLiteral("MySkin"));
    // Set as a number but read back below as text, so 65536 has to arrive in the key file as
    // "65536".
    config->GetProp(45).SetValue(65536);
    ASSERT_EQ(AttachKeyFile(*config, shared.path()), KeyFileState::Created);

    const auto keys = ReadKeyFile(KeyFilePath(shared.path()));
    EXPECT_TRUE(SameSharedSlots(*config, *keys));
    EXPECT_EQ(keys->PropData(45).text, QStringLiteral("65536"));
    EXPECT_TRUE(keys->PropData(slot::SkinName).text.isEmpty()) << "a device setting travelled";

    // Another device's record, with another salt and hash, takes the file's.
    auto other = Record(QStringLiteral("654321"));
    // The two records must differ beforehand, or finding them equal after the attach would prove
    // nothing.
    ASSERT_NE(other->PropData(slot::PasswordHash), config->PropData(slot::PasswordHash));
    EXPECT_EQ(AttachKeyFile(*other, shared.path()), KeyFileState::Read);
    EXPECT_TRUE(SameSharedSlots(*other, *config));
    // The skin is not a shared slot: this record keeps its own value and does not take "MySkin".
    EXPECT_EQ(other->PropData(slot::SkinName).text, QStringLiteral("Laconic"));
}

TEST_F(KeyFileTest, AReaderLeavesAMissingKeyFileMissing)
{
    auto config = Record();
    EXPECT_EQ(AttachKeyFile(*config, shared.path(), false), KeyFileState::Missing);
    EXPECT_FALSE(QFileInfo::exists(KeyFilePath(shared.path())));
}

TEST_F(KeyFileTest, ADamagedKeyFileIsRefusedAndLeftAsItIs)
{
    auto config = Record();
    AttachKeyFile(*config, shared.path());
    QByteArray bytes = ReadWholeFile(KeyFilePath(shared.path()));
    // Flips one bit of the middle byte. The length stays the same, so the damage cannot be noticed
    // by size.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
    AtomicWriteFile(KeyFilePath(shared.path()), bytes);

    const QByteArray hash = config->PropData(slot::PasswordHash).text.toUtf8();
    EXPECT_THROW(AttachKeyFile(*config, shared.path()), DataTableError);
    // Attaching throws on the damaged file, while a refresh only reports that nothing was taken.
    // Neither may touch the record's hash or the file.
    EXPECT_FALSE(RefreshFromKeyFile(*config, shared.path()));
    EXPECT_EQ(config->PropData(slot::PasswordHash).text.toUtf8(), hash);
    EXPECT_EQ(ReadWholeFile(KeyFilePath(shared.path())), bytes);
}

TEST_F(KeyFileTest, APasswordChangedOnAnotherDeviceIsTakenAtTheNextRefresh)
{
    auto here = Record();
    AttachKeyFile(*here, shared.path());
    // Nothing has changed since the attach, so there is nothing to take; this is the baseline for
    // the true result below.
    EXPECT_FALSE(RefreshFromKeyFile(*here, shared.path()));

    auto there = Record();
    // Attaching first gives this record the same shared slots, so the file written next differs
    // only in the hash.
    AttachKeyFile(*there, shared.path());
    there->GetProp(slot::PasswordHash).SetText(QStringLiteral("changed-elsewhere"));
    WriteKeyFile(*there, shared.path());

    EXPECT_TRUE(RefreshFromKeyFile(*here, shared.path()));
    EXPECT_EQ(here->PropData(slot::PasswordHash).text, QStringLiteral("changed-elsewhere"));
}

TEST_F(KeyFileTest, AKeyFileConflictIsSettledOnlyByAPasswordOneOfThemTakes)
{
    auto a = Record(QStringLiteral("aaaaaa"));
    AttachKeyFile(*a, shared.path());
    const QString copy = QDir(shared.path()).filePath(QStringLiteral("Keys.sync-conflict-20270102-101112-ABCDEFG.db"));
    {
        // The second key file is written in a folder of its own and then copied under the conflict
        // name, so the first one is not overwritten.
        QTemporaryDir other;
        auto b = Record(QStringLiteral("bbbbbb"));
        WriteKeyFile(*b, other.path());
        ASSERT_TRUE(QFile::copy(KeyFilePath(other.path()), copy));
    }
    ASSERT_EQ(KeyFileConflicts(shared.path()), QStringList{copy});
    const QByteArray before = ReadWholeFile(KeyFilePath(shared.path()));

    // This password opens the device's own record but neither key file, so it must settle nothing
    // and leave both files alone.
    auto config = Record(QStringLiteral("cccccc"));
    EXPECT_FALSE(ChooseKeyFileByPassword(*config, shared.path(), QStringLiteral("cccccc")));
    EXPECT_EQ(ReadWholeFile(KeyFilePath(shared.path())), before);
    EXPECT_TRUE(QFileInfo::exists(copy));

    // "bbbbbb" belongs to the conflict copy, so the copy's login has to end up in the key file,
    // and in this record too.
    ASSERT_TRUE(ChooseKeyFileByPassword(*config, shared.path(), QStringLiteral("bbbbbb")));
    EXPECT_FALSE(QFileInfo::exists(copy));
    const auto keys = ReadKeyFile(KeyFilePath(shared.path()));
    EXPECT_TRUE(PasswordMatches(ReadLoginKdf(*keys), keys->PropData(slot::PasswordSalt).text, QStringLiteral("bbbbbb"),
                                StoredPasswordHash(*keys)));
    EXPECT_TRUE(SameSharedSlots(*config, *keys));
}

TEST_F(KeyFileTest, AChosenDataFolderIsFoundFromTheRecordAndKeepsItsLocksOnTheDevice)
{
    const QString deviceData = QDir(device.path()).filePath(QStringLiteral("Data"));
    ASSERT_TRUE(QDir().mkpath(deviceData));
    EXPECT_EQ(ResolveDataFolder(deviceData), deviceData) << "no record: the device's folder";

    auto config = OpenConfiguration(deviceData, 2, QStringLiteral("123456"));
    const QString chosen = QDir(shared.path()).filePath(QStringLiteral("Nimbrel"));
    config->GetProp(slot::DataLocation).SetText(chosen + QStringLiteral("/./"));
    // ResolveDataFolder gets only a path, so the setting must be on disk before it is called.
    config->Save();

    const QString resolved = ResolveDataFolder(deviceData);
    // The stored text ends in "/./", so both sides are cleaned before comparing. Cleaning also
    // drops a trailing separator, which is why that is checked separately.
    EXPECT_EQ(QDir::cleanPath(resolved), QDir::cleanPath(chosen));
    EXPECT_TRUE(resolved.endsWith(QDir::separator()));
    // Both paths must lead to the same lock file, or two programs reaching the data by different
    // paths would not exclude each other.
    EXPECT_EQ(SaveLockPath(resolved), SaveLockPath(deviceData));
    EXPECT_EQ(InstanceLockPath(resolved), InstanceLockPath(deviceData));
    EXPECT_FALSE(SaveLockPath(resolved).startsWith(shared.path()));
}

} // namespace
} // namespace nimbrel
