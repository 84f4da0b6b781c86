// Every writer of the user's files under an injected failure of the file
// layer: the Nth write, the Nth flush to disk, the Nth rename (for every N up
// to the number of those operations the writer does when nothing fails) and a
// full disk. Afterwards the failure was reported (an exception, false or a
// message, never success), and every file still opens with one password and
// holds complete data, the old content or the new, never a mix.
#include "backup/BackupArchive.h"
#include "backup/BackupStore.h"
#include "backup/RestoreData.h"
#include "core/AssistQueue.h"
#include "companions/assist/AssistRunner.h"
#include "contacts/ContactImportExport.h"
#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "core/SyncFolder.h"
#include "passbox/PassboxStore.h"
#include "settings/PasswordChange.h"
#include "tests/CheapLogin.h"
#include "tests/backup/backup_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>

using namespace nimbrel;

namespace {

const QString kSalt = QStringLiteral("F4ultSlt");
const QString kOld = QStringLiteral("old-pass-1");
const QString kNew = QStringLiteral("new-pass-22");

// Key derivations are slow: once per password and run.
const QString& KeyOf(const QString& password)
{
    static const QString oldKey = SessionKeyFor(kOld);
    static const QString newKey = SessionKeyFor(kNew);
    return password == kOld ? oldKey : newKey;
}
const QString& HashOf(const QString& password)
{
    static const QString oldHash = HashString(kSalt + kOld, 2);
    static const QString newHash = HashString(kSalt + kNew, 2);
    return password == kOld ? oldHash : newHash;
}

using backup_test::Snapshot;

// ---- The sweep ---------------------------------------------------------------

enum class Fault { Write, Sync, Rename, DiskFull };
const char* FaultName(Fault f)
{
    switch (f) {
    case Fault::Write: return "write";
    case Fault::Sync: return "fsync";
    case Fault::Rename: return "rename";
    case Fault::DiskFull: return "full disk";
    }
    return "?";
}

struct FaultTally {
    int injected = 0;   // runs with one fault armed
    int reported = 0;   // ... of which the writer reported the failure
    int absorbed = 0;   // ... of which the writer retried and finished (password change only)
};

// How many writes, flushes and renames a run does when nothing fails: each
// counter of the seam counts down once per operation.
std::array<int, 3> CountOperations(const std::function<bool()>& run)
{
    constexpr int kLarge = 1 << 30;
    FileFaults& f = TestFileFaults();
    f = {};
    f.failWriteAt = f.failSyncAt = f.failRenameAt = kLarge;
    const bool ok = run();
    const std::array<int, 3> counts{kLarge - f.failWriteAt, kLarge - f.failSyncAt, kLarge - f.failRenameAt};
    f = {};
    EXPECT_TRUE(ok) << "the writer fails without any fault";
    return counts;
}

// For each fault and each N the writer reaches: prepare() sets up the files,
// run() runs the writer and returns whether it reported success, check(ok,
// what) examines the files afterwards. A writer that may finish after a
// retry passes mayAbsorb; check must then prove the finished state.
void SweepFaults(const std::function<void()>& prepare, const std::function<bool()>& run,
                 const std::function<void(bool ok, const std::string& what)>& check, FaultTally& tally,
                 bool mayAbsorb = false)
{
    prepare();
    const std::array<int, 3> counts = CountOperations(run);
    ASSERT_GT(counts[0], 0) << "the writer does not pass through the file layer";
    auto once = [&](Fault fault, int n) {
        prepare();
        FileFaults& f = TestFileFaults();
        f = {};
        switch (fault) {
        case Fault::Write: f.failWriteAt = n; break;
        case Fault::Sync: f.failSyncAt = n; break;
        case Fault::Rename: f.failRenameAt = n; break;
        case Fault::DiskFull: f.diskFull = true; break;
        }
        const bool ok = run();
        f = {};
        const std::string what = std::string(FaultName(fault)) + " #" + std::to_string(n);
        ++tally.injected;
        if (ok) {
            ++tally.absorbed;
            EXPECT_TRUE(mayAbsorb) << what << ": a failed write was reported as success";
        } else {
            ++tally.reported;
        }
        check(ok, what);
    };
    for (int n = 1; n <= counts[0]; ++n)
        once(Fault::Write, n);
    for (int n = 1; n <= counts[1]; ++n)
        once(Fault::Sync, n);
    for (int n = 1; n <= counts[2]; ++n)
        once(Fault::Rename, n);
    once(Fault::DiskFull, 1);
}

void Record(const char* name, const FaultTally& t)
{
    ::testing::Test::RecordProperty(std::string(name) + "_faults_injected", t.injected);
    ::testing::Test::RecordProperty(std::string(name) + "_failures_reported", t.reported);
    if (t.absorbed > 0)
        ::testing::Test::RecordProperty(std::string(name) + "_retried_to_completion", t.absorbed);
}

class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        TestFileFaults() = {};
    }
    void TearDown() override { TestFileFaults() = {}; }

    // A fresh data folder (with trailing separator) for one run.
    QString FreshFolder(const QString& name)
    {
        QString folder = tmp.path() + QLatin1Char('/') + name + QLatin1Char('/');
        QDir(folder).removeRecursively();
        EXPECT_TRUE(EnsureFolder(folder));
        return folder;
    }

    QTemporaryDir tmp;
};

// ---- The stores: content that tells generations apart ----------------------

void AddContacts(TDataTable& t, const QString& tag, int count)
{
    for (int i = 0; i < count; ++i) {
        TRow* r = t.InitData({QString::number(100 + i), QStringLiteral("-1"), tag + QString::number(i),
                              QStringLiteral("1"), QStringLiteral("0"), {}, {}, {}, {}, {}, tag + QString::number(i)});
        r->GetItem(11).SetText(QStringLiteral("1380000%1").arg(i, 4, 10, QLatin1Char('0')));
    }
}

// Contact.dat under `key` with first-use content and `count` contacts named tag.
QString WriteContactFile(const QString& folder, const QString& key, const QString& tag, int count)
{
    TContactStore store(folder, kSalt);
    store.OpenStore(key);
    AddContacts(*store.Table(), tag, count);
    store.CloseStore();
    TContactStore reader(folder, kSalt);
    reader.OpenStore(key);
    return reader.Table()->ToText();
}

QString WritePassboxFile(const QString& folder, const QString& key, const QString& tag, int count)
{
    TPassboxStore store;
    EXPECT_TRUE(store.OpenStore(folder, kSalt, key));
    TDataTable& t = *store.Table();
    for (int i = 0; i < count; ++i) {
        TRow* row = AppendNodeRow(t, 1, i, tag + QString::number(i), 1);
        SetEntryPassword(*row, QStringLiteral("secret-%1").arg(i));
    }
    t.SetDataChanged(true);
    store.CloseStore();
    TPassboxStore reader;
    reader.OpenStore(folder, kSalt, key);
    return reader.Table()->ToText();
}

// The text form of a store file opened under `key`, or an empty text when it
// does not open.
QString OpenContactText(const QString& path, const QString& key)
{
    TContactStore store(QFileInfo(path).absolutePath() + QLatin1Char('/'), kSalt);
    std::unique_ptr<TDataTable> t = store.MakeContactTable(key);
    try {
        t->Load(path);
    } catch (const DataTableError&) {
        return {};
    }
    return t->GetItemCount() > 0 ? t->ToText() : QString();
}

QString OpenPassboxText(const QString& folder, const QString& key)
{
    TPassboxStore store;
    try {
        if (!store.OpenStore(folder, kSalt, key))
            return {};
    } catch (const DataTableError&) {
        return {};
    }
    QString text = store.Table()->ToText();
    store.ReleaseStore();
    return text;
}

} // namespace

// The periodic save: each store and the configuration record, the save
// failing in each of its operations. The failed save is reported, the file
// keeps the previous generation, and the next save (the fault gone) writes
// the new one.
TEST_F(FaultInjection, PeriodicSaveOfEachStoreKeepsThePreviousGeneration)
{
    FaultTally tally;
    QString folder;
    QString before;
    const QString& key = KeyOf(kOld);

    // The address book.
    std::unique_ptr<TContactStore> contacts;
    QString after;
    SweepFaults(
        [&] {
            folder = FreshFolder(QStringLiteral("contacts"));
            before = WriteContactFile(folder, key, QStringLiteral("旧"), 30);
            contacts = std::make_unique<TContactStore>(folder, kSalt);
            contacts->OpenStore(key);
            AddContacts(*contacts->Table(), QStringLiteral("新"), 5);
            contacts->SetCurrentRow(7);
            after = contacts->Table()->ToText();
        },
        [&] {
            try {
                contacts->SaveStore();
                return true;
            } catch (const DataTableError&) {
                return false;
            }
        },
        [&](bool, const std::string& what) {
            EXPECT_EQ(OpenContactText(contacts->ContactFilePath(), key), before) << what;
            EXPECT_NO_THROW(contacts->SaveStore()) << what;
            const QString saved = OpenContactText(contacts->ContactFilePath(), key);
            EXPECT_NE(saved, before) << what;
            EXPECT_TRUE(saved.contains(QStringLiteral("新4"))) << what;
            EXPECT_EQ(Snapshot(folder).keys(), QStringList{QStringLiteral("Contact.dat")}) << what;
        },
        tally);

    // The password box.
    std::unique_ptr<TPassboxStore> passbox;
    SweepFaults(
        [&] {
            folder = FreshFolder(QStringLiteral("passbox"));
            before = WritePassboxFile(folder, key, QStringLiteral("旧条目"), 20);
            passbox = std::make_unique<TPassboxStore>();
            ASSERT_TRUE(passbox->OpenStore(folder, kSalt, key));
            SetEntryPassword(*AppendNodeRow(*passbox->Table(), 1, 50, QStringLiteral("新条目"), 1),
                             QStringLiteral("new-secret"));
            passbox->Table()->SetDataChanged(true);
        },
        [&] {
            try {
                passbox->SaveStore();
                return true;
            } catch (const DataTableError&) {
                return false;
            }
        },
        [&](bool, const std::string& what) {
            EXPECT_EQ(OpenPassboxText(folder, key), before) << what;
            EXPECT_NO_THROW(passbox->SaveStore()) << what;
            const QString saved = OpenPassboxText(folder, key);
            EXPECT_TRUE(saved.contains(QStringLiteral("新条目"))) << what;
            EXPECT_TRUE(saved.contains(QStringLiteral("旧条目19"))) << what;
        },
        tally);

    // The configuration record.
    std::unique_ptr<TDataTable> config;
    SweepFaults(
        [&] {
            folder = FreshFolder(QStringLiteral("config"));
            config = OpenConfiguration(folder, 1, kOld, testkit::CheapLoginKdf());
            config->GetProp(slot::BackupFolder).SetText(QStringLiteral("/backups/old"));
            config->Save();
            before = QString::fromLatin1(ReadWholeFile(ConfigPath(folder)).toBase64());
            config->GetProp(slot::BackupFolder).SetText(QStringLiteral("/backups/new"));
        },
        [&] {
            try {
                config->Save();
                return true;
            } catch (const DataTableError&) {
                return false;
            }
        },
        [&](bool, const std::string& what) {
            EXPECT_EQ(QString::fromLatin1(ReadWholeFile(ConfigPath(folder)).toBase64()), before) << what;
            EXPECT_NO_THROW(config->Save()) << what;
            const std::unique_ptr<TDataTable> reread = OpenConfiguration(folder, 1, kOld);
            EXPECT_EQ(reread->GetProp(slot::BackupFolder).GetText(), QStringLiteral("/backups/new")) << what;
        },
        tally);
    Record("periodic_save", tally);
}

// The password change re-keys "Passbox.dat", "Contact.dat", "Contact.bak"
// and the stored hash. Whatever operation fails, after the next start's
// recovery one password (the old when the change was refused, the new when
// it was decided) opens the hash and every file with all its rows, and the
// other password opens none.
TEST_F(FaultInjection, PasswordChangeLeavesEveryFileUnderOnePassword)
{
    FaultTally tally;
    QString folder;
    std::unique_ptr<TDataTable> config;
    QString contactText, passboxText, backupText;
    RekeyResult result;
    RekeyStepHook hook;

    auto prepare = [&] {
        folder = FreshFolder(QStringLiteral("rekey"));
        config = OpenConfiguration(folder, 1, kOld, testkit::CheapLoginKdf());
        config->GetProp(slot::PasswordSalt).SetText(kSalt);
        config->GetProp(slot::PasswordHash).SetText(HashOf(kOld));
        config->Save();
        contactText = WriteContactFile(folder, KeyOf(kOld), QStringLiteral("联系人"), 25);
        passboxText = WritePassboxFile(folder, KeyOf(kOld), QStringLiteral("条目"), 25);
        TContactStore store(folder, kSalt);
        store.OpenStore(KeyOf(kOld));
        MakePreImportCopy(store);
        store.Table()->SetDataChanged(false);
        store.CloseStore();
        backupText = OpenContactText(folder + QLatin1String(kContactBackupName), KeyOf(kOld));
        ASSERT_FALSE(backupText.isEmpty());
    };
    auto run = [&] {
        PasswordChangeRequest rq;
        rq.dataFolder = folder;
        rq.keyArgument = kSalt;
        rq.oldKey = KeyOf(kOld);
        rq.newKey = KeyOf(kNew);
        rq.newHash = HashOf(kNew);
        rq.config = config.get();
        result = RekeyDataFiles(rq, hook);
        return result.outcome == RekeyResult::Done;
    };
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            EXPECT_FALSE(result.message.isEmpty()) << what;
        }
        // The next start: the record from the disk, the key file, then the recovery.
        {
            std::unique_ptr<TDataTable> restarted = OpenConfiguration(folder, 1, kOld);
            AttachKeyFile(*restarted, folder, false);
            const RecoveryResult recovered = RecoverPasswordChange(*restarted, folder);
            EXPECT_TRUE(recovered.ok) << what << ": " << recovered.message.toStdString();
        }
        const std::unique_ptr<TDataTable> reread = OpenConfiguration(folder, 1, kOld);
        const QString hash = reread->GetProp(slot::PasswordHash).GetText();
        const bool isNew = hash == HashOf(kNew);
        ASSERT_TRUE(isNew || hash == HashOf(kOld)) << what << ": the stored hash is neither password's";
        if (ok || result.outcome == RekeyResult::Pending) {
            EXPECT_TRUE(isNew) << what << ": a decided change was lost";
        }
        if (result.outcome == RekeyResult::NothingChanged) {
            EXPECT_FALSE(isNew) << what << ": a refused change took effect";
        }
        const QString& key = KeyOf(isNew ? kNew : kOld);
        const QString& other = KeyOf(isNew ? kOld : kNew);
        EXPECT_EQ(OpenContactText(folder + QLatin1String(kContactFileName), key), contactText) << what;
        EXPECT_EQ(OpenPassboxText(folder, key), passboxText) << what;
        EXPECT_EQ(OpenContactText(folder + QLatin1String(kContactBackupName), key), backupText) << what;
        EXPECT_TRUE(OpenContactText(folder + QLatin1String(kContactFileName), other).isEmpty()) << what;
        EXPECT_TRUE(OpenPassboxText(folder, other).isEmpty()) << what;
        // The key file the other devices read names the same password.
        if (QFileInfo::exists(KeyFilePath(folder))) {
            EXPECT_EQ(ReadKeyFile(KeyFilePath(folder))->PropData(slot::PasswordHash).text, hash) << what;
        }
        // Nothing of the change is left behind.
        QStringList names = Snapshot(folder).keys();
        names.removeAll(kKeyFileName);
        names.sort();
        EXPECT_EQ(names, (QStringList{QStringLiteral("Config.db"), QStringLiteral("Contact.bak"),
                                      QStringLiteral("Contact.dat"), QStringLiteral("Passbox.dat")}))
            << what;
    };
    SweepFaults(prepare, run, check, tally, /*mayAbsorb=*/true);

    // The replacement of each file by its re-keyed copy is a rename of its
    // own, outside the file layer: it fails through the change's step hook,
    // once (retried at once) and for good (finished at the next start).
    for (const bool forGood : {false, true}) {
        for (const QString& name : SessionKeyFileNames()) {
            prepare();
            if (!QFileInfo::exists(folder + name))
                continue; // a ".v1" copy only a migrated folder holds
            int failures = 0;
            hook = [&](RekeyStep step, const QString& file) {
                if (step == RekeyStep::Replace && file == name && (forGood || failures == 0)) {
                    ++failures;
                    throw std::runtime_error("rename failed");
                }
            };
            const bool ok = run();
            hook = {};
            ++tally.injected;
            ok ? ++tally.absorbed : ++tally.reported;
            EXPECT_EQ(ok, !forGood) << name.toStdString();
            check(ok, "replacing " + name.toStdString() + (forGood ? " for good" : " once"));
        }
    }
    Record("password_change", tally);
}

// The import takes its copy before it changes anything; the restore of that
// copy replaces "Contact.dat". A failure of either is reported, and the
// address book on disk and in memory stays whole.
TEST_F(FaultInjection, ImportAndItsPreImportCopy)
{
    FaultTally tally;
    QString folder;
    QString before;
    QString importFile;
    std::unique_ptr<TContactStore> store;
    std::unique_ptr<TDataTable> mapping;
    struct Ui : IContactsUi {
        QStringList messages;
        void ShowMsg(const QString& text) override { messages << text; }
        bool Confirm(const QString&) override { return false; }
    } ui;
    ImportRun importRun;
    const QString& key = KeyOf(kOld);

    auto open = [&] {
        folder = FreshFolder(QStringLiteral("import"));
        before = WriteContactFile(folder, key, QStringLiteral("原有"), 20);
        store = std::make_unique<TContactStore>(folder, kSalt);
        store->OpenStore(key);
        importFile = tmp.path() + QStringLiteral("/import.csv");
        AtomicWriteFile(importFile, QStringLiteral("名称,手机\r\n王五,1\r\n赵六,2\r\n钱七,3\r\n").toUtf8());
        mapping = MakeMappingTable(store->FieldSchema());
        Ui quiet;
        ASSERT_TRUE(ChooseImportFile(importFile, *mapping, quiet).has_value());
        ui.messages.clear();
    };

    // The import: an unsaved edit first, so the save before the copy writes too.
    int rowsBefore = 0;
    SweepFaults(
        [&] {
            open();
            store->Table()->GetItem(4)->GetItem(11).SetText(QStringLiteral("改过的号码"));
            store->Table()->SetDataChanged(true);
            before = store->Table()->ToText();
            rowsBefore = store->Table()->GetItemCount();
        },
        [&] {
            importRun = StartImport(*store, importFile, *mapping, DuplicateAddNew, ui);
            return importRun.started && importRun.saved;
        },
        [&](bool, const std::string& what) {
            ASSERT_EQ(ui.messages.size(), 1) << what;
            if (importRun.started) {
                // The save after the import failed: told so, no count of
                // saved records; the records wait in memory for the next save.
                EXPECT_TRUE(ui.messages[0].startsWith(QStringLiteral("已读入记录 3 条，但通讯录无法保存"))) << what;
                EXPECT_EQ(store->Table()->GetItemCount(), rowsBefore + 3) << what;
                EXPECT_EQ(OpenContactText(store->BackupFilePath(), key), before) << what;
                store->SaveStore();
                EXPECT_EQ(OpenContactText(store->ContactFilePath(), key), store->Table()->ToText()) << what;
                return;
            }
            EXPECT_TRUE(ui.messages[0].contains(ContactMsg::CopyFailed(QString()).left(4))) << what;
            // Nothing imported, nothing lost in memory.
            EXPECT_EQ(store->Table()->ToText(), before) << what;
            // On disk: the last saved generation or the edited one, whole.
            const QString onDisk = OpenContactText(store->ContactFilePath(), key);
            EXPECT_FALSE(onDisk.isEmpty()) << what;
            EXPECT_TRUE(onDisk == before || !onDisk.contains(QStringLiteral("改过的号码"))) << what;
            // A copy, if one is there, opens and is a whole generation.
            if (QFileInfo::exists(store->BackupFilePath())) {
                EXPECT_FALSE(OpenContactText(store->BackupFilePath(), key).isEmpty()) << what;
            }
            // The fault gone, the import runs.
            ui.messages.clear();
            EXPECT_EQ(StartImport(*store, importFile, *mapping, DuplicateAddNew, ui).result.imported, 3) << what;
            EXPECT_EQ(OpenContactText(store->BackupFilePath(), key), before) << what;
        },
        tally);

    // The restore of the copy, after an import that was saved.
    QString imported;
    SweepFaults(
        [&] {
            open();
            ASSERT_EQ(StartImport(*store, importFile, *mapping, DuplicateAddNew, ui).result.imported, 3);
            store->SaveStore();
            imported = OpenContactText(store->ContactFilePath(), key);
            ASSERT_NE(imported, before);
            ui.messages.clear();
        },
        [&] { return RestorePreImportCopy(*store, key, ui); },
        [&](bool, const std::string& what) {
            ASSERT_TRUE(store->IsOpen()) << what;
            EXPECT_EQ(ui.messages.size(), 1) << what;
            EXPECT_NE(ui.messages.value(0), ContactMsg::RestoreDone) << what;
            EXPECT_EQ(OpenContactText(store->ContactFilePath(), key), imported) << what;
            EXPECT_EQ(OpenContactText(store->BackupFilePath(), key), before) << what;
            EXPECT_EQ(store->Table()->ToText(), imported) << what;
        },
        tally);
    Record("import", tally);
}

namespace {

// A data folder of the three stores under the old password, with a text file.
QMap<QString, QByteArray> FillStores(const QString& folder, const QString& tag)
{
    std::unique_ptr<TDataTable> config = OpenConfiguration(folder, 1, kOld, testkit::CheapLoginKdf());
    config->GetProp(slot::PasswordSalt).SetText(kSalt);
    config->GetProp(slot::PasswordHash).SetText(HashOf(kOld));
    config->Save();
    WriteContactFile(folder, KeyOf(kOld), tag, 15);
    WritePassboxFile(folder, KeyOf(kOld), tag, 15);
    EnsureFolder(folder + QStringLiteral("Text/File"));
    AtomicWriteFile(folder + QStringLiteral("Text/File/note.txt"), (QStringLiteral("笔记 ") + tag).toUtf8());
    return Snapshot(folder);
}

} // namespace

// A backup writes one new archive. A failure leaves no archive (not even a
// part of one) in the backup folder and the data folder as it was.
TEST_F(FaultInjection, BackupLeavesNoPartialArchive)
{
    FaultTally tally;
    const QString data = FreshFolder(QStringLiteral("backup-data"));
    const QMap<QString, QByteArray> files = FillStores(data, QStringLiteral("备份"));
    QString backups;
    QString name;
    SweepFaults(
        [&] { backups = FreshFolder(QStringLiteral("backups")); },
        [&] {
            try {
                name = MakeBackup(backups, data, HashOf(kOld), kSalt);
                return true;
            } catch (const BackupError& e) {
                EXPECT_EQ(e.reason(), BackupError::Reason::WriteFailed);
                EXPECT_FALSE(e.userMessage().isEmpty());
                return false;
            }
        },
        [&](bool, const std::string& what) {
            EXPECT_TRUE(QDir(backups).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
                << what;
            EXPECT_EQ(Snapshot(data), files) << what;
            // The fault gone, a whole archive is made.
            const QString made = MakeBackup(backups, data, HashOf(kOld), kSalt);
            EXPECT_NO_THROW(VerifyArchive(QDir(backups).filePath(made), HashOf(kOld))) << what;
        },
        tally);
    Record("backup", tally);
}

// The companion's restore unpacks the archive beside the data folder and
// swaps the folders. A failure is shown, and the data folder is the one
// before the restore, whole, with nothing of the restore left beside it;
// only the note for the restarted program is written after the swap: when
// that fails, the restore stands and the error says where the old data is.
TEST_F(FaultInjection, CompanionRestoreKeepsTheDataFolderWhole)
{
    FaultTally tally;
    const QString app = tmp.path() + QStringLiteral("/Quorvel/");
    const QString data = app + QStringLiteral("Data/");
    const QString backups = FreshFolder(QStringLiteral("restore-backups"));
    QString archive;
    QMap<QString, QByteArray> current;
    QMap<QString, QByteArray> restoredState;
    AssistEnvironment env;
    QStringList errors;
    AssistOutcome outcome;
    env.appFolder = app;
    env.dataFolder = data;
    env.programPath = QStringLiteral("/nonexistent/nimbrel");
    env.programRunning = [] { return false; };
    env.showError = [&](const QString& t) { errors << t; };
    env.startProgram = [](const QString&) { return true; };
    env.taskToken = QStringLiteral("t0ken");

    SweepFaults(
        [&] {
            QDir(app).removeRecursively();
            QDir(backups).removeRecursively();
            ASSERT_TRUE(EnsureFolder(data));
            ASSERT_TRUE(EnsureFolder(backups));
            restoredState = FillStores(data, QStringLiteral("备份时"));
            archive = backups + MakeBackup(backups, data, HashOf(kOld), kSalt);
            QDir(data).removeRecursively();
            EnsureFolder(data);
            current = FillStores(data, QStringLiteral("现在"));
            QueueRestoreTask(app, archive, data, HashOf(kOld), QStringLiteral("t0ken"));
            errors.clear();
        },
        [&] {
            outcome = RunAssistQueue(env);
            return outcome.failures == 0 && errors.isEmpty();
        },
        [&](bool, const std::string& what) {
            EXPECT_EQ(errors.size(), 1) << what;
            if (outcome.failures == 0) {
                // The note failed after a complete restore.
                EXPECT_TRUE(errors.value(0).contains(QStringLiteral("Data_before_restore_"))) << what;
                EXPECT_EQ(Snapshot(data), restoredState) << what;
                EXPECT_FALSE(QFileInfo::exists(app + QStringLiteral("RestoreNote.txt"))) << what;
                return;
            }
            EXPECT_EQ(outcome.failures, 1) << what;
            EXPECT_EQ(Snapshot(data), current) << what;
            EXPECT_FALSE(OpenContactText(data + QLatin1String(kContactFileName), KeyOf(kOld)).isEmpty()) << what;
            QStringList beside = QDir(app).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            // The lock files beside the data folder hold nothing.
            beside.removeAll(QStringLiteral("instance.lock"));
            beside.removeAll(QStringLiteral("save.lock"));
            EXPECT_EQ(beside, QStringList{QStringLiteral("Data")}) << what;
        },
        tally);

    // Two tasks queued: taking the first rewrites the queue with the second,
    // a write of its own. Whichever write fails, an error is shown and the
    // data folder is whole: the one before or the restored one.
    QMap<QString, QByteArray> backedUp;
    SweepFaults(
        [&] {
            QDir(app).removeRecursively();
            QDir(backups).removeRecursively();
            ASSERT_TRUE(EnsureFolder(data));
            ASSERT_TRUE(EnsureFolder(backups));
            backedUp = FillStores(data, QStringLiteral("备份时"));
            archive = backups + MakeBackup(backups, data, HashOf(kOld), kSalt);
            QDir(data).removeRecursively();
            EnsureFolder(data);
            current = FillStores(data, QStringLiteral("现在"));
            AssistTask restart;
            restart.kind = kAssistKindRestart;
            restart.flag = true;
            restart.token = QStringLiteral("t0ken");
            AppendAssistTaskIn(app, restart);
            QueueRestoreTask(app, archive, data, HashOf(kOld), QStringLiteral("t0ken"));
            errors.clear();
        },
        [&] {
            outcome = RunAssistQueue(env);
            return outcome.failures == 0 && errors.isEmpty() && !outcome.queueDamaged;
        },
        [&](bool, const std::string& what) {
            EXPECT_FALSE(errors.isEmpty()) << what;
            if (outcome.queueDamaged) {
                EXPECT_TRUE(errors.join(u'\n').contains(QStringLiteral("无法更新"))) << what << ": a queue that was read but could not be rewritten is not called unreadable";
            }
            const QMap<QString, QByteArray> now = Snapshot(data);
            EXPECT_TRUE(now == current || now == backedUp) << what << ": the data folder is not whole";
            EXPECT_FALSE(OpenContactText(data + QLatin1String(kContactFileName), KeyOf(kOld)).isEmpty()) << what;
            EXPECT_FALSE(QFileInfo::exists(app + QStringLiteral("Data.restoring"))) << what;
            EXPECT_FALSE(QFileInfo::exists(app + QStringLiteral("Data.restore-journal"))) << what;
        },
        tally);

    // Queueing the restore: a failed write of the queue leaves the tasks
    // already queued as they were.
    SweepFaults(
        [&] {
            QDir(app).removeRecursively();
            EnsureFolder(app);
            AssistTask restart;
            restart.kind = kAssistKindRestart;
            restart.message = QStringLiteral("先前的任务");
            AppendAssistTaskIn(app, restart);
            current = Snapshot(app);
        },
        [&] {
            try {
                QueueRestoreTask(app, archive, data, HashOf(kOld), QStringLiteral("t0ken"));
                return true;
            } catch (const DataTableError&) {
                return false;
            }
        },
        [&](bool, const std::string& what) {
            EXPECT_EQ(Snapshot(app), current) << what;
            const std::optional<AssistTask> first = TakeNextAssistTask(app);
            ASSERT_TRUE(first.has_value()) << what;
            EXPECT_EQ(first->message, QStringLiteral("先前的任务")) << what;
        },
        tally);
    Record("restore", tally);
}
