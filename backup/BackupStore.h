#pragma once
// The backup folder's archives: names, the list, deleting one, the list of
// data files to pack, making a backup and queueing a restore. The backup
// dialog calls these; none of them shows anything.

#include "backup/BackupArchive.h"
#include "platform/Clock.h"

#include "core/CryptUtils.h"
#include "core/SecureBytes.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace nimbrel {

class TDataTable;

// "Quorvel_Data_": the start of every archive name.
QString ArchiveNamePrefix();
// Longest archive name the list can carry.
constexpr int kArchiveNameWidth = 35;
// "yyyyMMddHHmmss".
QString ArchiveStamp(const QDateTime& when);

// A new archive name for the folder: "Quorvel_Data_" + stamp + ".bak", or,
// while a file of that name exists, "Quorvel_Data_" + a new stamp + "_" + n
// with n counting from 1, the stamp in local time from `clock` (the
// system's when none is given). Raises BackupError (WriteFailed) if no free
// name within 35 characters is left.
QString NewArchiveName(const QString& backupFolder, IClock& clock);
QString NewArchiveName(const QString& backupFolder);

// True for a ".bak" name containing "Quorvel_Data".
bool IsArchiveName(const QString& fileName);

struct ArchiveListEntry {
    QString name;
    qint64 size = 0;
    QDateTime modified;
};
// The archives directly in the folder, newest first (by the stamp in the
// name and its counter; names without a stamp by modification time).
std::vector<ArchiveListEntry> ListBackupArchives(const QString& backupFolder);

// "备份到新文件", the list's first item.
QString NewBackupListItem();
// A short size text with unit ("512 B", "3.4 KB", "1.2 MB").
QString SizeToUnitSize(qint64 bytes);
// The name padded with spaces to 35 characters, then "( " + size text + " )".
QString ArchiveListItemText(const QString& name, qint64 size);
// The first 35 characters of an item without the spaces at their ends.
QString ArchiveNameFromListItem(const QString& item);

// Deletes backupFolder + fileName. The name must be a plain archive name (no
// folder part). Raises BackupError.
void DeleteBackupArchive(const QString& backupFolder, const QString& fileName);

// The files to pack: every "*.db" then every "*.dat" directly in the data
// folder, then the files of "Text/File/" and of "Image/File/" when those
// exist. Columns: 0 folder relative to the data folder ("" or "Text/File/"),
// 1 file name, 2 and 3 the value 0.
std::unique_ptr<TDataTable> BuildBackupFileList(const QString& dataFolder);

// Backs up the data folder into a new archive in the backup folder and
// returns the archive's name. The stored password hash and the salt protect
// it (an empty hash writes an archive without password). Raises BackupError
// (WriteFailed when the backup folder is missing).
QString MakeBackup(const QString& backupFolder, const QString& dataFolder, const QString& storedHash, const QString& salt,
                   IClock& clock);
QString MakeBackup(const QString& backupFolder, const QString& dataFolder, const QString& storedHash, const QString& salt);

// The same, sealed under the session's archive key of the login's
// derivation (the archives the program writes now).
QString MakeBackupWithKey(const QString& backupFolder, const QString& dataFolder, const LoginKdf& kdf,
                          const SecureBytes& archiveKey, IClock& clock);
QString MakeBackupWithKey(const QString& backupFolder, const QString& dataFolder, const LoginKdf& kdf,
                          const SecureBytes& archiveKey);

// Appends the restore task for the companion program to the assist queue in
// appFolder: kind 2, "正在恢复数据", "正在重新运行", flag true, number 6,
// archive path, data folder, archive hash (empty: the key reaches the
// companion another way, or an archive without password), and the
// hand-over's one-time token.
void QueueRestoreTask(const QString& appFolder, const QString& archivePath, const QString& dataFolder,
                      const QString& archiveHash, const QString& token);

} // namespace nimbrel
