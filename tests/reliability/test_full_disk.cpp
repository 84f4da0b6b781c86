// Writers on a disk that is really full: the folder they write to is a small
// memory file system filled up to a given number of free bytes. A write that
// does not fit is reported and leaves the files that were there as they were,
// with no part of the new file beside them. Mounting needs the right to mount
// (root in a container); without it these tests are skipped.
#include "backup/BackupArchive.h"
#include "backup/BackupStore.h"
#include "companions/uninst/Installer.h"
#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/Password.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "passbox/PassboxStore.h"
#include "settings/PasswordChange.h"
#include "tests/backup/backup_fixture.h"
#include "tests/update/UpdateTestKit.h"
#include "update/UpdateFormat.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nimbrel;

namespace {

const QString kSalt = QStringLiteral("DiskSalt");
const QString kKey = QStringLiteral("full-disk-session-key");
constexpr qint64 kPage = 4096;

using backup_test::Snapshot;

// A memory file system of `kib` KiB mounted on `folder` for the object's life,
// with a filler file that takes all but a chosen number of bytes.
class SmallDisk {
public:
    SmallDisk(const QString& folder, int kib) : m_folder(QDir(folder).absolutePath())
    {
        QDir().mkpath(m_folder);
        const QByteArray options = "size=" + QByteArray::number(kib) + "k,mode=0700";
        m_mounted = ::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                            options.constData()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }
    QString FillerName() const { return QStringLiteral(".filler"); }

    // Fills the disk, then gives back about `bytes` (whole pages).
    void LeaveFree(qint64 bytes)
    {
        const QByteArray path = QFile::encodeName(m_folder + QLatin1Char('/') + FillerName());
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray page(kPage, 'f');
        qint64 size = 0;
        for (;;) {
            const ssize_t n = ::write(fd, page.constData(), static_cast<size_t>(page.size()));
            if (n <= 0)
                break;
            size += n;
        }
        const qint64 keep = std::max<qint64>(0, (size / kPage - (bytes + kPage - 1) / kPage) * kPage);
        ASSERT_EQ(::ftruncate(fd, keep), 0);
        ::close(fd);
    }
    void Empty() { QFile::remove(m_folder + QLatin1Char('/') + FillerName()); }

private:
    QString m_folder;
    bool m_mounted = false;
};

#define REQUIRE_MOUNTED(disk)                                                    \
    if (!(disk).Mounted())                                                       \
        GTEST_SKIP() << "cannot mount a small file system here (needs root)";

// The files below the folder, without the filler.
QMap<QString, QByteArray> Contents(const QString& folder)
{
    QMap<QString, QByteArray> files = Snapshot(folder);
    files.remove(QStringLiteral(".filler"));
    return files;
}

} // namespace

// Saving the address book and the password box to a full disk: refused with
// an error for every amount of free space short of the new file, the old file
// untouched and no temporary file left; once there is room the save goes
// through.
TEST(FullDisk, StoreSavesAreRefusedAndLeaveTheOldFiles)
{
    QTemporaryDir tmp;
    const QString data = tmp.path() + QStringLiteral("/Data/");
    SmallDisk disk(data, 1024);
    REQUIRE_MOUNTED(disk);

    TContactStore contacts(data, kSalt);
    contacts.OpenStore(kKey);
    auto addContacts = [&](const QString& tag, int count) {
        for (int i = 0; i < count; ++i) {
            TRow* r = contacts.Table()->InitData({QString::number(i), QStringLiteral("-1"), tag + QString::number(i),
                                                  QStringLiteral("1"), QStringLiteral("0"), {}, {}, {}, {}, {},
                                                  tag + QString::number(i)});
            // Random digits do not compress away: the file grows with them.
            r->GetItem(20).SetText(QString::number(QRandomGenerator::global()->generate64()));
        }
    };
    addContacts(QStringLiteral("旧联系人"), 300);
    contacts.SaveStore();
    TPassboxStore passbox;
    ASSERT_TRUE(passbox.OpenStore(data, kSalt, kKey));
    for (int i = 0; i < 200; ++i)
        SetEntryPassword(*AppendNodeRow(*passbox.Table(), 1, i, QStringLiteral("条目%1").arg(i), 1),
                         QString::number(QRandomGenerator::global()->generate64()));
    passbox.Table()->SetDataChanged(true);
    passbox.SaveStore();

    const QMap<QString, QByteArray> before = Contents(data);
    addContacts(QStringLiteral("新联系人"), 300);
    // As many new rows as there are: the save writes a new base, which needs
    // room for the whole file (a small change appended fits in the slack of
    // the file's last block).
    for (int i = 0; i < 200; ++i)
        SetEntryPassword(*AppendNodeRow(*passbox.Table(), 1, 1000 + i, QStringLiteral("新条目%1").arg(i), 1),
                         QString::number(QRandomGenerator::global()->generate64()));
    passbox.Table()->SetDataChanged(true);
    int refused = 0;
    // A save that appends to the journal may fit before the whole file would:
    // each save is refused with the files as they were, until the first one
    // that fits, which then leaves them whole.
    QMap<QString, QByteArray> now = before;
    auto sweep = [&](const QString& file, const std::function<void()>& save) {
        const qint64 size = before.value(file).size();
        ASSERT_GT(size, 4 * kPage) << file.toStdString();
        int refusedHere = 0;
        for (qint64 free = 0; free < size; free += kPage) {
            disk.LeaveFree(free);
            bool saved = false;
            try {
                save();
                saved = true;
            } catch (const DataTableError&) {
            }
            if (saved) {
                now = Contents(data);
                break;
            }
            EXPECT_TRUE(Contents(data) == now) << file.toStdString() << ", " << free << " bytes free";
            ++refused;
            ++refusedHere;
        }
        EXPECT_GE(refusedHere, 4) << file.toStdString();
    };
    sweep(QStringLiteral("Contact.dat"), [&] { contacts.SaveStore(); });
    sweep(QStringLiteral("Passbox.dat"), [&] { passbox.SaveStore(); });
    disk.Empty();
    EXPECT_NO_THROW(contacts.SaveStore());
    EXPECT_NO_THROW(passbox.SaveStore());
    TContactStore reader(data, kSalt);
    reader.OpenStore(kKey);
    EXPECT_EQ(reader.Table()->ToText(), contacts.Table()->ToText());
    ::testing::Test::RecordProperty("full_disk_saves_refused", refused);
}

// A backup onto a full disk: refused for every amount of free space short of
// the archive, and no archive or part of one is left in the backup folder.
TEST(FullDisk, BackupIsRefusedAndLeavesNoPartialArchive)
{
    QTemporaryDir tmp;
    const QString data = tmp.path() + QStringLiteral("/Data/");
    const QString backups = tmp.path() + QStringLiteral("/Backups/");
    ASSERT_TRUE(EnsureFolder(data + QStringLiteral("Image/File")));
    QByteArray noise(600 * 1024, '\0');
    for (char& c : noise)
        c = static_cast<char>(QRandomGenerator::global()->generate());
    AtomicWriteFile(data + QStringLiteral("Image/File/photo.png"), noise);
    AtomicWriteFile(data + QStringLiteral("Contact.dat"), noise.left(20000));
    SmallDisk disk(backups, 2048);
    REQUIRE_MOUNTED(disk);

    int refused = 0;
    for (qint64 free = 0; free < static_cast<qint64>(noise.size()); free += 8 * kPage) {
        disk.LeaveFree(free);
        EXPECT_THROW(MakeBackup(backups, data, QString(), QString()), BackupError) << free << " bytes free";
        EXPECT_TRUE(Contents(backups).isEmpty()) << free << " bytes free";
        ++refused;
    }
    disk.Empty();
    const QString name = MakeBackup(backups, data, QString(), QString());
    EXPECT_NO_THROW(VerifyArchive(backups + name, QString()));
    ::testing::Test::RecordProperty("full_disk_backups_refused", refused);
}

// The installer copying onto a full program folder: for every amount of
// free space short of the update, nothing in the program folder changes and
// the update stays staged for the next start.
TEST(FullDisk, InstallerChangesNothingWhenTheUpdateDoesNotFit)
{
    using namespace nimbrel::testkit;
    using namespace nimbrel::upd;
    auto stage = [](Release& r) {
        r.Install(ProgramFileName(), ProgramBytes(QStringLiteral("2.0.0.0"), 30000), true);
        r.Install(QStringLiteral("a.txt"), "old a");
        r.Add(ProgramFileName(), ProgramBytes(QStringLiteral("2.1.0.0"), 30000), true);
        r.Add(QStringLiteral("a.txt"), QByteArray(20000, 'a'));
        r.Add(QStringLiteral("Skin/New/n.skn"), QByteArray(12000, 's'));
        r.Publish(QStringLiteral("2.1.0.0"));
        TUpgradeLogic logic(r.Settings());
        const OfflineRun run = RunOffline(logic, r);
        ASSERT_FALSE(run.failed) << run.problem.toStdString();
        logic.WriteUpdateList();
        logic.End();
    };
    int refused = 0;
    for (qint64 free = 0; free < 62000; free += 2 * kPage) {
        Release r;
        SmallDisk disk(r.ProgramFolder(), 512);
        REQUIRE_MOUNTED(disk);
        stage(r);
        const QMap<QString, QByteArray> installed = Contents(r.ProgramFolder());
        disk.LeaveFree(free);
        const inst::InstallResult result =
            inst::InstallStagedUpdate(r.AppFolder(), r.ProgramFolder(), r.Key().publicKey);
        EXPECT_FALSE(result.ok) << free << " bytes free";
        EXPECT_FALSE(result.message.isEmpty());
        EXPECT_TRUE(Contents(r.ProgramFolder()) == installed) << free << " bytes free";
        EXPECT_TRUE(UpdateWaiting(r.AppFolder())) << "kept for the next start";
        ++refused;
        disk.Empty();
        const inst::InstallResult later =
            inst::InstallStagedUpdate(r.AppFolder(), r.ProgramFolder(), r.Key().publicKey);
        EXPECT_TRUE(later.ok) << later.detail.toStdString();
        inst::CompleteInstall(later); // as once the new program has started
        EXPECT_EQ(Contents(r.ProgramFolder()), Contents(r.ReleaseFiles()));
    }
    ::testing::Test::RecordProperty("full_disk_installs_refused", refused);
}

// A password change on a full data folder: the re-keyed copies do not fit, so
// the change is refused with a message and every file stays under the old
// password with all its rows.
TEST(FullDisk, PasswordChangeIsRefusedAndKeepsTheOldPassword)
{
    static const QString oldKey = SessionKeyFor(QStringLiteral("old-pass-1"));
    static const QString newKey = SessionKeyFor(QStringLiteral("new-pass-22"));
    const QString oldHash = HashString(kSalt + QStringLiteral("old-pass-1"), 2);
    const QString newHash = HashString(kSalt + QStringLiteral("new-pass-22"), 2);
    QTemporaryDir tmp;
    const QString data = tmp.path() + QStringLiteral("/Data/");
    SmallDisk disk(data, 1024);
    REQUIRE_MOUNTED(disk);

    std::unique_ptr<TDataTable> config = OpenConfiguration(data, 1, QStringLiteral("old-pass-1"));
    config->GetProp(slot::PasswordSalt).SetText(kSalt);
    config->GetProp(slot::PasswordHash).SetText(oldHash);
    config->Save();
    TContactStore contacts(data, kSalt);
    contacts.OpenStore(oldKey);
    for (int i = 0; i < 300; ++i)
        contacts.Table()->InitData({QString::number(i), QStringLiteral("-1"), QStringLiteral("人%1").arg(i),
                                    QStringLiteral("1"), QStringLiteral("0"), {}, {}, {}, {}, {},
                                    QString::number(QRandomGenerator::global()->generate64())});
    contacts.CloseStore();
    TPassboxStore passbox;
    ASSERT_TRUE(passbox.OpenStore(data, kSalt, oldKey));
    for (int i = 0; i < 200; ++i)
        SetEntryPassword(*AppendNodeRow(*passbox.Table(), 1, i, QStringLiteral("条目%1").arg(i), 1),
                         QString::number(QRandomGenerator::global()->generate64()));
    passbox.Table()->SetDataChanged(true);
    passbox.CloseStore();
    const QMap<QString, QByteArray> before = Contents(data);
    auto contactText = [&](const QString& key) {
        TContactStore reader(data, kSalt);
        reader.OpenStore(key);
        return reader.Table()->ToText();
    };
    const QString text = contactText(oldKey);
    const qint64 needed = before.value(QStringLiteral("Contact.dat")).size() +
                          before.value(QStringLiteral("Passbox.dat")).size();

    int refused = 0;
    for (qint64 free = 0; free < needed; free += 2 * kPage) {
        disk.LeaveFree(free);
        PasswordChangeRequest rq;
        rq.dataFolder = data;
        rq.keyArgument = kSalt;
        rq.oldKey = oldKey;
        rq.newKey = newKey;
        rq.newHash = newHash;
        rq.config = config.get();
        const RekeyResult result = RekeyDataFiles(rq);
        EXPECT_EQ(result.outcome, RekeyResult::NothingChanged) << free << " bytes free";
        EXPECT_FALSE(result.message.isEmpty());
        EXPECT_TRUE(Contents(data) == before) << free << " bytes free";
        EXPECT_EQ(config->GetProp(slot::PasswordHash).GetText(), oldHash);
        ++refused;
    }
    disk.Empty();
    EXPECT_EQ(contactText(oldKey), text);
    ::testing::Test::RecordProperty("full_disk_password_changes_refused", refused);
}
