#pragma once
// File helpers shared by every writer of the user's files.

#include "core/Error.h"
#include "platform/FileSystem.h" // SetOwnerOnly, SyncFolder

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <stdexcept>

class QSaveFile;

namespace nimbrel {

// A file could not be written, copied or read.
class FileError : public NimbrelError {
public:
    FileError(const QString& path, const QString& detail) : NimbrelError(path, detail) {}
    QString userMessage() const override;
};

// Writes the bytes to a temporary file beside `path`, flushes it to the disk
// and renames it over `path`, so a crash leaves either the old or the new file
// whole. The file is readable by the owner only. Throws FileError; on failure
// the old file is untouched.
// The temporary file is "~syncthing~<name>.XXXXXX.tmp": a name that Syncthing
// takes for one of its own temporary files and that the default ignore lists
// of Nextcloud and Dropbox ("~*.tmp") leave out, so no sync engine ever sends
// a half-written save to another device.
void AtomicWriteFile(const QString& path, const QByteArray& bytes);
// "~syncthing~<name>.": how the temporary files of AtomicWriteFile begin.
QString SaveTempPrefix(const QString& fileName);

// For a writer that streams into a QSaveFile of its own (opened WriteOnly):
// the same fault seam, flush to the disk and rename as AtomicWriteFile.
// WriteToSaveFile throws FileError when the bytes did not reach the file (the
// caller then cancels the file); CommitSaveFile flushes the file to the disk,
// renames it over its name and throws FileError, the file cancelled, when any
// of that fails.
void WriteToSaveFile(QSaveFile& file, const QByteArray& bytes);
void CommitSaveFile(QSaveFile& file);

// Reads a whole file. Throws FileError when it cannot be read.
QByteArray ReadWholeFile(const QString& path);

// The path as the standard library's file calls take it (the file system's
// own encoding of the name).
std::filesystem::path FsPath(const QString& path);

// Removes the temporary files a save of `path` that was killed midway left
// beside it ("~syncthing~<name>.XXXXXX.tmp" and, from earlier versions and
// the streaming writers, "<name>.XXXXXX"; six letters or digits). Run by the stores when they open, while nothing else writes
// them. Returns how many were removed.
int RemoveStaleSaveTemps(const QString& path);
// The files of this device that must not travel with the stores when these
// live in a folder a sync engine replicates (the copy taken before an import,
// the format-1 originals a migration keeps, the password change's record):
// the folder of the stores names the device's own data folder, and these
// files go there. A folder nobody named keeps them itself. Set where the
// folder of the stores is resolved (core/SyncFolder.h); any thread.
void KeepDeviceFilesIn(const QString& dataFolder, const QString& deviceFolder);
// The folder for this device's files of a folder of stores (with a trailing
// separator).
QString DeviceFolderOf(const QString& dataFolder);
// `name` in DeviceFolderOf the folder holding `storePath`.
QString DeviceFilePath(const QString& storePath, const QString& name);

// Reads `length` bytes from `offset` on (fewer at the end of the file).
// Throws FileError when the file cannot be read.
QByteArray ReadFilePart(const QString& path, qint64 offset, qint64 length);

// Cuts the file to `keep` bytes (dropping whatever a broken earlier write
// left past it), writes the bytes from there and flushes the file to the
// disk. On failure the file is cut back to `keep` bytes where possible and
// FileError is thrown: what was before `keep` is never touched. Honours the
// write and sync faults of TestFileFaults.
void AppendToFile(const QString& path, qint64 keep, const QByteArray& bytes);

// What tells one state of a file from another without reading it: a writer
// compares it with what it saw last before it trusts its picture of the file.
struct FileIdentity {
    bool exists = false;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const QString& path);
// "inode:size:mtime", or "-" for a missing file, and back; any other text
// gives an identity no real file has.
QString IdentityText(const FileIdentity& id);
FileIdentity IdentityFromText(const QString& text);

// Creates the folder and its missing parents; new folders are owner-only.
// Returns false when the folder does not exist afterwards.
bool EnsureFolder(const QString& path);

// Test seam: makes the file layer fail on purpose. Each count, when positive,
// counts down on its operation and fails that operation when it reaches zero.
struct FileFaults {
    int failWriteAt = 0;
    int failSyncAt = 0;
    int failRenameAt = 0;
    bool diskFull = false;   // every write fails as on a full disk
};
FileFaults& TestFileFaults();

} // namespace nimbrel
