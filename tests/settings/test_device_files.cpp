// The files that belong to one device (the copy taken before an import, the
// format-1 originals, the password change's record) stay out of a folder a
// sync engine replicates: where each one lands when it is made, when an
// earlier version left it beside the stores, and during a password change.

#include "contacts/ContactImportExport.h"
#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "settings/DataLocation.h"
#include "settings/PasswordChange.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace nimbrel {
namespace {

struct QuietUi : IContactsUi {
    QStringList messages;
    void ShowMsg(const QString& text) override { messages << text; }
    bool Confirm(const QString&) override { return true; }
};

void Write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// A device's own folder and the synced folder of its stores.
class DeviceFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        device = root.path() + QStringLiteral("/Data/");
        synced = root.path() + QStringLiteral("/Sync/Nimbrel/");
        ASSERT_TRUE(EnsureFolder(device));
        ASSERT_TRUE(EnsureFolder(synced));
        KeepDeviceFilesIn(synced, device);
    }
    void TearDown() override { KeepDeviceFilesIn(synced, synced); }

    QStringList InSynced() const { return QDir(synced).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir root;
    QString device;
    QString synced;
};

QString GoldenAnswer(const QString& version, const QString& key)
{
    QFile f(QStringLiteral(NIMBREL_GOLDEN_DIR "/") + version + QStringLiteral("/known-answers.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    }
    return {};
}

TEST_F(DeviceFiles, ImportCopyAndFormatOneCopyLandOnTheDeviceAndTheRestoreFindsThem)
{
    // A store of format 1, as an old version wrote it.
    const QString golden = QStringLiteral(NIMBREL_GOLDEN_DIR "/v1/Data/Contact.dat");
    ASSERT_TRUE(QFile::copy(golden, synced + QStringLiteral("Contact.dat")));
    const QString salt = GoldenAnswer(QStringLiteral("v1"), QStringLiteral("salt"));
    const QString key = GoldenAnswer(QStringLiteral("v1"), QStringLiteral("sessionKey"));
    ASSERT_FALSE(key.isEmpty());

    TContactStore store(synced, salt);
    store.OpenStore(key);
    store.Table()->AddItem(NewContactRow(QStringLiteral("迁移后"), 90));
    store.Table()->SetDataChanged(true);
    store.SaveStore(); // the first save in format 2 keeps the original

    MakePreImportCopy(store);
    store.Table()->AddItem(NewContactRow(QStringLiteral("导入的人"), 91));
    store.Table()->SetDataChanged(true);
    store.SaveStore();

    EXPECT_EQ(ReadWholeFile(device + QStringLiteral("Contact.dat.v1")), ReadWholeFile(golden));
    EXPECT_TRUE(QFileInfo::exists(device + QStringLiteral("Contact.bak")));
    EXPECT_EQ(InSynced(), QStringList{QStringLiteral("Contact.dat")}) << InSynced().join(' ').toStdString();

    QuietUi ui;
    ASSERT_TRUE(RestorePreImportCopy(store, key, ui, {})) << ui.messages.join(' ').toStdString();
    EXPECT_LT(store.FindDuplicate(QStringLiteral("导入的人")), 0);
    EXPECT_GE(store.FindDuplicate(QStringLiteral("迁移后")), 0);
    store.ReleaseStore();
    EXPECT_EQ(InSynced(), QStringList{QStringLiteral("Contact.dat")});
}

TEST_F(DeviceFiles, AStartMovesWhatAnEarlierVersionLeftBesideTheStores)
{
    const QDateTime old = QDateTime::currentDateTime().addDays(-20);
    struct Case {
        const char* name;
        QByteArray inSynced;
        QByteArray onDevice; // empty: none there yet
        bool leftInSynced;
        QByteArray onDeviceAfter;
    };
    const Case cases[] = {
        {"Contact.bak", "pre-import", {}, false, "pre-import"},
        {"Contact.dat.v1", "original", "original", false, "original"}, // a move cut off after the copy
        {"Passbox.dat.v1", "theirs", "ours", true, "ours"}, // not ours to drop
        {"PasswordChange.dat", "record", {}, false, "record"},
        {"Contact.bak.rekey", "half a change", {}, false, "half a change"},
        {"Contact.dat", "the store", {}, true, {}}, // the stores stay
    };
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.name);
        Write(synced + name, c.inSynced);
        QFile f(synced + name);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
        if (!c.onDevice.isEmpty())
            Write(device + name, c.onDevice);
    }
    EXPECT_TRUE(MoveDeviceFilesOut(synced, device).isEmpty());
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.name);
        EXPECT_EQ(QFileInfo::exists(synced + name), c.leftInSynced) << c.name;
        if (c.onDeviceAfter.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(device + name)) << c.name;
            continue;
        }
        EXPECT_EQ(ReadWholeFile(device + name), c.onDeviceAfter) << c.name;
        if (c.onDevice.isEmpty()) { // the age of a moved file still counts
            EXPECT_LT(std::abs(QFileInfo(device + name).lastModified().secsTo(old)), 2) << c.name;
        }
    }
    // A second start finds nothing more to do.
    EXPECT_TRUE(MoveDeviceFilesOut(synced, device).isEmpty());
    EXPECT_EQ(ReadWholeFile(synced + QStringLiteral("Passbox.dat.v1")), QByteArray("theirs"));
}

TEST_F(DeviceFiles, AMoveThatCannotWriteKeepsTheFileWhereItWas)
{
    Write(synced + QStringLiteral("Contact.bak"), "pre-import");
    TestFileFaults().failRenameAt = 1;
    const QStringList failed = MoveDeviceFilesOut(synced, device);
    TestFileFaults() = {};
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.front().contains(QStringLiteral("Contact.bak")));
    EXPECT_EQ(ReadWholeFile(synced + QStringLiteral("Contact.bak")), QByteArray("pre-import"));
    EXPECT_FALSE(QFileInfo::exists(device + QStringLiteral("Contact.bak")));
    EXPECT_EQ(QDir(device).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// The password change: the stores beside each other in the synced folder,
// the device's copies re-keyed where they are, and the record of the change
// on the device, so that no other device ever finishes it.
TEST_F(DeviceFiles, APasswordChangeCutOffIsFinishedWithEachFileInItsFolder)
{
    const QString salt = QStringLiteral("FixedTestSalt001");
    const QString oldPassword = QStringLiteral("old-pass1");
    const QString newPassword = QStringLiteral("new-pass22");
    const QString oldKey = SessionKeyFor(oldPassword);
    const QString newKey = SessionKeyFor(newPassword);
    const ColumnSet sealed = Columns({2});
    auto writeSealed = [&](const QString& path, const QString& text) {
        TDataTable t(salt, sealed);
        t.SetMode(TableMode::Encrypted);
        t.SetKeyText(oldKey);
        t.Init(0, 3);
        t.InitData({QStringLiteral("0"), QStringLiteral("-1"), text});
        t.SaveAs(path);
    };
    auto opensWith = [&](const QString& path, const QString& key, const QString& text) {
        TDataTable t(salt, sealed);
        t.SetMode(TableMode::Encrypted);
        t.SetKeyText(key);
        try {
            t.Load(path);
        } catch (const DataTableError&) {
            return false;
        }
        return t.GetItemCount() == 1 && t.GetItem(0)->Text(2) == text;
    };
    const QStringList paths = {synced + QStringLiteral("Contact.dat"), synced + QStringLiteral("Passbox.dat"),
                               device + QStringLiteral("Contact.bak"), device + QStringLiteral("Contact.dat.v1")};
    for (const QString& path : paths)
        writeSealed(path, QFileInfo(path).fileName());

    auto config = OpenConfiguration(device, 1, oldPassword);
    config->GetProp(slot::PasswordSalt).SetText(salt);
    config->GetProp(slot::PasswordHash).SetText(HashString(salt + oldPassword));
    config->Save();

    PasswordChangeRequest request;
    request.dataFolder = synced;
    request.deviceFolder = device;
    request.keyArgument = salt;
    request.oldKey = oldKey;
    request.newKey = newKey;
    request.newHash = HashString(salt + newPassword);
    request.config = config.get();
    struct Crash {};
    bool recordSeen = false;
    try {
        RekeyDataFiles(request, [&](RekeyStep step, const QString& name) {
            if (step == RekeyStep::Replace && name == QLatin1String("Passbox.dat")) {
                recordSeen = QFileInfo::exists(device + QStringLiteral("PasswordChange.dat"));
                throw Crash{};
            }
        });
        FAIL() << "the change ran past the crash";
    } catch (const Crash&) {}
    EXPECT_TRUE(recordSeen);
    EXPECT_EQ(PasswordChangeRecordPath(synced), device + QStringLiteral("PasswordChange.dat"));
    // The re-keyed copies beside the stores carry names the engines skip.
    QStringList inSynced = InSynced();
    inSynced.sort();
    EXPECT_EQ(
        inSynced,
        QStringList({QStringLiteral("Contact.dat"), QStringLiteral("Passbox.dat"),
                     QStringLiteral("~syncthing~Contact.dat.rekey.tmp"), QStringLiteral("~syncthing~Passbox.dat.rekey.tmp")}));
    // One as an earlier version named it: finished all the same.
    ASSERT_TRUE(
        QFile::rename(synced + QStringLiteral("~syncthing~Contact.dat.rekey.tmp"), synced + QStringLiteral("Contact.dat.rekey")));

    config = OpenConfiguration(device, 1, oldPassword);
    const RecoveryResult recovery = RecoverPasswordChange(*config, synced);
    EXPECT_TRUE(recovery.found);
    EXPECT_TRUE(recovery.ok) << recovery.message.toStdString();
    for (const QString& path : paths) {
        EXPECT_TRUE(opensWith(path, newKey, QFileInfo(path).fileName())) << path.toStdString();
    }
    EXPECT_EQ(QDir(device).entryList({QStringLiteral("*rekey*")}, QDir::Files | QDir::Hidden), QStringList());
    EXPECT_FALSE(QFileInfo::exists(device + QStringLiteral("PasswordChange.dat")));
    EXPECT_TRUE(QFileInfo::exists(synced + QStringLiteral("Keys.db")));
    QStringList left = InSynced();
    left.sort();
    EXPECT_EQ(left, QStringList({QStringLiteral("Contact.dat"), QStringLiteral("Keys.db"), QStringLiteral("Passbox.dat")}));
}

// A save's temporary file carries a name every common sync engine leaves
// alone; those a killed save left (of this and of earlier versions) go when
// the store opens, and nothing else does.
TEST(SaveTemps, StaleOnesOfEitherNamingAreRemovedAndNothingElse)
{
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("Contact.dat"));
    Write(store, "store");
    struct Name {
        const char* name;
        bool removed;
    };
    const Name names[] = {
        {"~syncthing~Contact.dat.Ab12Cd.tmp", true},
        {"Contact.dat.Ab12Cd", true}, // an earlier version's
        {"~syncthing~Contact.dat.Ab12C.tmp", false},
        {"~syncthing~Passbox.dat.Ab12Cd.tmp", false},
        {"~syncthing~Contact.dat.Ab-2Cd.tmp", false},
        {"Contact.dat.v1", false},
        {"Contact.sync-conflict-20270102-101112-ABCDEFG.dat", false},
    };
    for (const Name& n : names)
        Write(dir.filePath(QString::fromLatin1(n.name)), "x");
    EXPECT_EQ(RemoveStaleSaveTemps(store), 2);
    for (const Name& n : names)
        EXPECT_NE(QFileInfo::exists(dir.filePath(QString::fromLatin1(n.name))), n.removed) << n.name;
    EXPECT_EQ(ReadWholeFile(store), QByteArray("store"));

    // A save that fails at its last step leaves no temporary file behind.
    const QStringList before = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    TestFileFaults().failRenameAt = 1;
    EXPECT_THROW(AtomicWriteFile(store, "new"), FileError);
    TestFileFaults() = {};
    EXPECT_EQ(ReadWholeFile(store), QByteArray("store"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), before);
}

} // namespace
} // namespace nimbrel
