/*
 * Names, lists, creates and deletes the backup archives in one folder, and queues the task that
 * restores one. A backup checks the folder, collects the data files into a table, picks a free
 * time-stamped name and hands all three to the archive writer. The list shown to the user packs
 * name and size into one fixed-width text, from which the name is later cut back out, so both
 * directions depend on kArchiveNameWidth. Nothing is cached: each call reads the folder afresh,
 * and failures found here are raised as BackupError.
 */
#include "backup/BackupStore.h"

#include "core/AssistQueue.h"
#include "core/DataTable.h"
#include "platform/SystemErrorText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <tuple>

namespace nimbrel {

namespace {

// Looks at one folder level, hidden files included. The suffix is the part after the last dot,
// compared without regard to case, so "a.old.DB" counts as "db"; "*" takes files without a suffix
// too.
QStringList FilesWithSuffix(const QDir& dir, const QString& suffix)
{
    QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    QStringList out;
    for (const QString& name : names) {
        if (suffix == QLatin1String("*") || QFileInfo(name).suffix().compare(suffix, Qt::CaseInsensitive) == 0)
            out << name;
    }
    return out;
}

} // namespace

QString ArchiveNamePrefix()
{
    return QStringLiteral("Quorvel_Data_");
}

// Fixed width with the year first, so comparing two stamps as text also orders them by time.
// ListBackupArchives relies on this.
QString ArchiveStamp(const QDateTime& when)
{
    return when.toString(QStringLiteral("yyyyMMddHHmmss"));
}

QString NewArchiveName(const QString& backupFolder)
{
    SystemClock clock;
    return NewArchiveName(backupFolder, clock);
}

QString NewArchiveName(const QString& backupFolder, IClock& clock)
{
    const QDir dir(backupFolder);
    QString name = ArchiveNamePrefix() + ArchiveStamp(clock.CurrentDateTimeUtc().toLocalTime());
    // The first try has no counter; later ones append _1, _2 and so on. The clock is read again on
    // each pass, so the stamp can move on while the counter keeps rising.
    for (int n = 1; QFileInfo::exists(dir.filePath(name + QStringLiteral(".bak"))); ++n) {
        name =
            ArchiveNamePrefix() + ArchiveStamp(clock.CurrentDateTimeUtc().toLocalTime()) + QLatin1Char('_') + QString::number(n);
        // The 4 is the length of ".bak". A counted name must fit the list column, or
        // ArchiveNameFromListItem would cut it short; this limit also ends the search.
        if (name.size() + 4 > kArchiveNameWidth)
            throw BackupError(BackupError::Reason::WriteFailed, backupFolder, QStringLiteral("没有可用的备份文件名"));
    }
    return name + QStringLiteral(".bak");
}

// The product text may stand anywhere in the name but must match in case, while the suffix may be
// in either case. A renamed copy such as "old Quorvel_Data_x.BAK" is therefore still listed and
// can be deleted.
bool IsArchiveName(const QString& fileName)
{
    return fileName.endsWith(QStringLiteral(".bak"), Qt::CaseInsensitive) &&
           fileName.contains(QStringLiteral("Quorvel_Data"));
}

std::vector<ArchiveListEntry> ListBackupArchives(const QString& backupFolder)
{
    std::vector<ArchiveListEntry> list;
    // An empty path would make QDir read the current directory.
    if (backupFolder.isEmpty())
        return list;
    const QDir dir(backupFolder);
    for (const QString& name : FilesWithSuffix(dir, QStringLiteral("bak"))) {
        if (!IsArchiveName(name))
            continue;
        const QFileInfo info(dir.filePath(name));
        list.push_back({name, info.size(), info.lastModified()});
    }
    static const QRegularExpression stamped(QStringLiteral("^Quorvel_Data_(\\d{14})(?:_(\\d+))?\\.bak$"),
                                            QRegularExpression::CaseInsensitiveOption);
    // Sorts by the stamp in the name, because copying a file can change its modification time. The
    // counter is compared as a number, so _10 ranks as newer than _9; a missing counter converts
    // to 0, below _1. Renamed archives fall back on their modification time, with -1 placing them
    // after stamped ones of the same second.
    auto key = [](const ArchiveListEntry& e) {
        const QRegularExpressionMatch m = stamped.match(e.name);
        if (m.hasMatch())
            return std::make_tuple(m.captured(1), m.captured(2).toLongLong(), e.name);
        return std::make_tuple(ArchiveStamp(e.modified), -1LL, e.name);
    };
    // The comparison is reversed, which puts the newest archive first.
    std::stable_sort(list.begin(), list.end(),
                     [&key](const ArchiveListEntry& a, const ArchiveListEntry& b) { return key(a) > key(b); });
    return list;
}

QString NewBackupListItem()
{
    return QStringLiteral("备份到新文件");
}

// Divides by 1024 per step and stops at TB, however large the value. One decimal is kept below 10:
// 1572864 bytes become 1536 KB, then "1.5 MB", while 10240 bytes give "10 KB".
QString SizeToUnitSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', value < 10.0 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

// Padding never shortens, so a name must fit in kArchiveNameWidth to be recovered by
// ArchiveNameFromListItem.
QString ArchiveListItemText(const QString& name, qint64 size)
{
    return name.leftJustified(kArchiveNameWidth, QLatin1Char(' ')) + QStringLiteral("( ") + SizeToUnitSize(size) +
           QStringLiteral(" )");
}

// Undoes ArchiveListItemText by taking the fixed-width column and stripping its padding. Spaces at
// either end of a real name are lost as well.
QString ArchiveNameFromListItem(const QString& item)
{
    QString name = item.left(kArchiveNameWidth);
    while (name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    while (name.startsWith(QLatin1Char(' ')))
        name.remove(0, 1);
    return name;
}

void DeleteBackupArchive(const QString& backupFolder, const QString& fileName)
{
    using R = BackupError::Reason;
    // Accepts a bare file name, so that the path built below stays inside the backup folder. The
    // colon is refused because on Windows it can introduce a drive or a stream. This runs before
    // the disk is touched.
    if (fileName.isEmpty() || fileName.contains(QLatin1Char('/')) || fileName.contains(QLatin1Char('\\')) ||
        fileName.contains(QLatin1Char(':')) || fileName == QLatin1String("..") || !IsArchiveName(fileName))
        throw BackupError(R::UnsafePath, fileName);
    const QString path = QDir(backupFolder).filePath(fileName);
    QFile file(path);
    // A file that is already gone also ends here, as remove() returns false for it.
    if (!file.remove())
        throw BackupError(R::WriteFailed, path, FileCauseText(file));
}

// Column 0 holds the folder relative to the data folder, ending in "/" or empty for the top level,
// and column 1 the file name; the archive writer joins them. A new kind of data file must be added
// here to be part of backups.
std::unique_ptr<TDataTable> BuildBackupFileList(const QString& dataFolder)
{
    auto table = std::make_unique<TDataTable>(QString(), Columns({1}));
    table->Init(0, 4);
    const QDir data(dataFolder);
    auto addRow = [&table](const QString& folder, const QString& name) {
        table->InitData({folder, name, QStringLiteral("0"), QStringLiteral("0")});
    };
    // At the top level just these two suffixes are taken; other files there stay out of the
    // archive.
    for (const QString& suffix : {QStringLiteral("db"), QStringLiteral("dat")}) {
        for (const QString& name : FilesWithSuffix(data, suffix))
            addRow(QString(), name);
    }
    for (const QString& folder : {QStringLiteral("Text/File/"), QStringLiteral("Image/File/")}) {
        const QDir sub(data.filePath(folder));
        // A data folder without texts or images is normal, so a missing subfolder adds no rows
        // instead of failing.
        if (!sub.exists())
            continue;
        for (const QString& name : FilesWithSuffix(sub, QStringLiteral("*")))
            addRow(folder, name);
    }
    table->SetDataChanged(false);
    return table;
}

QString MakeBackup(const QString& backupFolder, const QString& dataFolder, const QString& storedHash, const QString& salt)
{
    SystemClock clock;
    return MakeBackup(backupFolder, dataFolder, storedHash, salt, clock);
}

// An empty storedHash produces an archive without password protection, which a restore does not
// accept. Returns the bare file name, not the path.
QString MakeBackup(const QString& backupFolder, const QString& dataFolder, const QString& storedHash, const QString& salt,
                   IClock& clock)
{
    if (backupFolder.isEmpty() || !QFileInfo(backupFolder).isDir())
        throw BackupError(BackupError::Reason::WriteFailed, backupFolder, QStringLiteral("备份文件夹不存在"));
    const std::unique_ptr<TDataTable> list = BuildBackupFileList(dataFolder);
    QString name = NewArchiveName(backupFolder, clock);
    CompressFiles(QDir(backupFolder).filePath(name), dataFolder, storedHash, *list, salt);
    return name;
}

QString MakeBackupWithKey(const QString& backupFolder, const QString& dataFolder, const LoginKdf& kdf,
                          const SecureBytes& archiveKey)
{
    SystemClock clock;
    return MakeBackupWithKey(backupFolder, dataFolder, kdf, archiveKey, clock);
}

// Takes the same steps as MakeBackup but seals with the session's archive key. The kdf must be the
// derivation that yields archiveKey, since it goes into the trailer and a later restore recomputes
// the key from it.
QString MakeBackupWithKey(const QString& backupFolder, const QString& dataFolder, const LoginKdf& kdf,
                          const SecureBytes& archiveKey, IClock& clock)
{
    if (backupFolder.isEmpty() || !QFileInfo(backupFolder).isDir())
        throw BackupError(BackupError::Reason::WriteFailed, backupFolder, QStringLiteral("备份文件夹不存在"));
    const std::unique_ptr<TDataTable> list = BuildBackupFileList(dataFolder);
    QString name = NewArchiveName(backupFolder, clock);
    CompressFilesWithKey(QDir(backupFolder).filePath(name), dataFolder, kdf, archiveKey, *list);
    return name;
}

// Restores nothing itself; it records the task in appFolder. archiveHash must be the value that
// opens the archive, as CheckArchivePassword returns it, not the typed password.
void QueueRestoreTask(const QString& appFolder, const QString& archivePath, const QString& dataFolder,
                      const QString& archiveHash, const QString& token)
{
    AssistTask task;
    task.kind = kAssistKindRestore;
    task.message = QStringLiteral("正在恢复数据");
    task.message2 = QStringLiteral("正在重新运行");
    task.flag = true;
    task.number = 6;
    task.arg1 = archivePath;
    task.arg2 = dataFolder;
    task.arg3 = archiveHash;
    task.token = token;
    AppendAssistTaskIn(appFolder, task);
}

} // namespace nimbrel
