// A restore cut off between moving the old data folder aside and moving the
// restored one in, with a start of the program in between (which makes a new,
// empty data folder): the next recovery still puts the restored data in
// place, keeps the old data as the safety copy and keeps the folder made in
// between beside them. Nothing is removed.
#include "backup/BackupStore.h"
#include "backup/RestoreData.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/FileUtils.h"
#include "tests/backup/backup_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

using backup_test::Snapshot;

} // namespace

TEST(RestoreCutOff, AStartInBetweenDoesNotCostTheRestoredData)
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/Quorvel");
    const QString data = root + QStringLiteral("/Data/");
    const QString backups = tmp.path() + QStringLiteral("/Backups/");
    ASSERT_TRUE(EnsureFolder(data) && EnsureFolder(backups));
    AtomicWriteFile(data + QStringLiteral("Contact.dat"), "contacts at the backup");
    AtomicWriteFile(data + QStringLiteral("Passbox.dat"), "passbox at the backup");
    const QMap<QString, QByteArray> backedUp = Snapshot(data);
    const QString hash = HashString(QStringLiteral("S4ltS4lt") + QStringLiteral("pw"), 2);
    const QString archive = backups + MakeBackup(backups, data, hash, QStringLiteral("S4ltS4lt"));
    AtomicWriteFile(data + QStringLiteral("Contact.dat"), "contacts typed since");
    const QMap<QString, QByteArray> current = Snapshot(data);

    EXPECT_THROW(RestoreDataFolder(archive, data, hash,
                                   [](RestoreStep s) {
                                       if (s == RestoreStep::OldMovedAside)
                                           throw RestoreAbandoned{};
                                   }),
                 RestoreAbandoned);
    ASSERT_FALSE(QFileInfo::exists(data));

    // The program starts before the companion runs again: no data folder, so
    // it makes one with a new configuration record.
    ASSERT_TRUE(EnsureFolder(data));
    OpenConfiguration(data, 1, QStringLiteral("initial"));
    const QMap<QString, QByteArray> madeInBetween = Snapshot(data);

    RecoverInterruptedRestore(data);
    EXPECT_TRUE(Snapshot(data) == backedUp) << "the restored data is in place";
    const QStringList beside = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    ASSERT_EQ(beside.size(), 3) << beside.join(u' ').toStdString();
    int safety = 0;
    int kept = 0;
    for (const QString& name : beside) {
        if (name == QLatin1String("Data"))
            continue;
        const QMap<QString, QByteArray> files = Snapshot(root + QLatin1Char('/') + name);
        safety += files == current ? 1 : 0;
        kept += files == madeInBetween ? 1 : 0;
    }
    EXPECT_EQ(safety, 1) << "the data before the restore is kept";
    EXPECT_EQ(kept, 1) << "the folder made in between is kept";
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Data.restore-journal")));
}
