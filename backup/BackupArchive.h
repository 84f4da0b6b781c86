#pragma once
// Backup archives: every data file in one file, compressed, encrypted and
// authenticated, followed by the trailer the restore question reads.
//
// Layout (all numbers little-endian):
//   header  "NIMBRELB", u16 format version (1), u8 protection flag (1 or 2),
//           u8 0, then the 24-byte secretstream header
//   frames  u32 length + one XChaCha20-Poly1305 secretstream message each:
//             'F' u16 path length, path (UTF-8, '/' separated), u64 size
//             'D' u32 raw length (at most 1 MiB), zlib data      (repeated)
//             'E' u32 number of files                     (tagged final)
//           every message carries the header as additional data, the final
//           one the header followed by the trailer, so no byte of the file
//           can change unnoticed
//   trailer flag 3: 16-byte key check, 16-byte salt, u32 passes,
//                   u32 memory in KiB, u8 scheme (1), 0x03
//           flag 1: 20-byte hash fragment, 8-byte salt, 0x01
//           flag 2: 0x02
// Flag 3, what the program writes: the stream key is the archive key of the
// login's derivation (password, salt and parameters of the time of the
// backup, carried in the trailer), which nothing stored in the data folder
// reveals. Flag 1, archives of earlier versions: the key comes from the
// stored password hash and the salt. Flag 2: a fixed key (damage is still
// detected, but anyone with this program can read such an archive).

#include "core/CryptUtils.h"
#include "core/SecureBytes.h"

#include "core/Error.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <stdexcept>
#include <vector>

namespace nimbrel {

class TDataTable;

class BackupError : public NimbrelError {
public:
    enum class Reason {
        Unrecognised,   // not an archive of this program, or shorter than its trailer
        WrongPassword,  // the hash does not belong to the archive
        Damaged,        // authentication or structure failed
        UnsafePath,     // an entry would land outside the target folder
        ReadFailed,     // a listed file or the archive could not be read
        WriteFailed,    // the archive or an unpacked file could not be written
        InUse,          // the program is still running
        BadTask,        // a restore task that names another data folder
        Unprotected,    // an archive without password (flag 2): never restored
    };
    BackupError(Reason reason, const QString& path, const QString& detail = QString());
    Reason reason() const { return m_reason; }
    // The Chinese message for the user.
    QString userMessage() const override;

private:
    Reason m_reason;
};

constexpr char kArchiveFlagProtected = 1;
constexpr char kArchiveFlagOpen = 2;
constexpr char kArchiveFlagDerived = 3;

// The last bytes of an archive as the restore question reads them.
struct ArchiveTrailer {
    int flag = 0; // 1, 2 or 3
    QByteArray salt;         // 8 bytes, flag 1 only
    QByteArray fragment;     // 20 bytes, flag 1 only
    LoginKdf kdf; // flag 3: the login's derivation of the time
    QByteArray keyCheck; // flag 3: 16 bytes
};

// True for the archives a restore accepts: protected by a login password.
bool IsPasswordProtected(const ArchiveTrailer& trailer);

// Reads the trailer. A file that cannot be opened, is shorter than its
// trailer or ends in another flag raises BackupError (Unrecognised), whose
// message is "该备份文件格式无法识别。".
ArchiveTrailer ReadArchiveTrailer(const QString& archivePath);

// The first 10 and the last 10 characters of a hash.
QByteArray HashFragment(const QString& hash);

// The restore question's test. Flag 3: true when the typed text's archive
// key (the trailer's derivation) matches the key check; *fullHash then
// receives that key as 64 hex characters. Flag 1: true when the first and
// last 10 characters of HashString (archive salt + typed text) equal the
// archive's fragment (compared in constant time); *fullHash then receives
// that whole hash. Either is the value that opens the archive. Always true
// for an archive with flag 2 (with an empty hash).
bool CheckArchivePassword(const ArchiveTrailer& trailer, const QString& typed, QString* fullHash);

// The file name of a data file, relative to the data folder: "Text/File/x".
// Accepts "\" or "/" as separators in the folder part.
QString ArchiveEntryPath(const QString& folder, const QString& fileName);
// True for a relative path without a root, drive, parent or current-folder
// step, empty component, backslash or control character.
bool IsSafeEntryPath(const QString& path);

// Writes the archive at archivePath holding every file of the list (data
// folder + column 0 + column 1), protected by the stored password hash and
// the salt (flag 1), or with flag 2 when the hash is empty. The archive is
// written atomically and readable by the owner only. Raises BackupError.
void CompressFiles(const QString& archivePath, const QString& dataFolder, const QString& storedHash,
                   const TDataTable& fileList, const QString& salt);

// Writes a flag-3 archive: the same as CompressFiles, sealed under the
// session's archive key, with the derivation that gives it in the trailer.
void CompressFilesWithKey(const QString& archivePath, const QString& dataFolder, const LoginKdf& kdf,
                          const SecureBytes& archiveKey, const TDataTable& fileList);

// The text that opens a flag-3 archive (what CheckArchivePassword gives).
QString ArchiveKeyText(const SecureBytes& archiveKey);

struct ArchiveEntry {
    QString path;
    quint64 size = 0;
};

// Reads and authenticates the whole archive with the hash (the stored hash
// of the time of the backup; empty for flag 2) without writing anything.
// Returns its files. Raises BackupError.
std::vector<ArchiveEntry> VerifyArchive(const QString& archivePath, const QString& hash);

// Checks the whole archive first, then unpacks it into targetFolder
// (created owner-only when missing), each file streamed into a temporary
// file and renamed into place once complete, so memory stays at one chunk
// whatever the size of an entry. A failure
// while unpacking raises BackupError; what was unpacked so far stays in the
// target folder, which the caller throws away.
std::vector<ArchiveEntry> ExtractArchive(const QString& archivePath, const QString& hash,
                                         const QString& targetFolder);

} // namespace nimbrel
