#pragma once
// A store file of zero bytes. Our atomic writer never leaves one (a file is
// either the old one or the new one, whole); a copy or a sync that broke off
// does. Such a file is refused like a damaged one, never taken for first use:
// first use would write sample content over the name, and the engine that left
// the empty file may still be about to put the real one there. Only a missing
// file means first use. The user may move the empty file aside and start
// afresh.

#include <QDateTime>
#include <QString>

namespace nimbrel {

class TDataTable;
struct FileIdentity;

// True when the path names a regular file of zero bytes.
bool IsEmptyStoreFile(const QString& path);

// Raises DataTableError (Damaged, naming the file) when the path names a
// zero-byte file; does nothing otherwise.
void RefuseEmptyStoreFile(const QString& path);

// Where MoveEmptyStoreFileAside puts it: "<name>.empty-<yyyyMMdd-HHmmss>" in
// this device's folder of the store's data folder (DeviceFilePath): beside the
// store, or out of a chosen data location, which a sync engine shares.
QString EmptyStoreAsidePath(const QString& path, const QDateTime& now);

// Renames the empty file to `asidePath`. Refuses (FileError) when the file is
// no longer empty (another writer put content there meanwhile) or the rename
// fails; the file is then left as it is.
void MoveEmptyStoreFileAside(const QString& path, const QString& asidePath);

// The question that offers it: which store, which file, where it would go.
QString EmptyStoreQuestion(const QString& storeTitle, const QString& path, const QString& asidePath);

// The save's side of the same rule, for a store file emptied or replaced while
// its store is open. Before the open table is saved into `path`: a file of
// zero bytes there, or one the table finds damaged when it merges what other
// writers changed, is never merged nor written over. It is renamed to
// "<name>.empty-<time>" or "<name>.damaged-<time>" in this device's folder
// (as EmptyStoreAsidePath), so that the save
// writes every row of the table afresh; the new path is returned. Empty: the
// file was readable (its changes are merged now, as the save would) or missing.
// A table with no journal to compare with (first use, or a file of the first
// format not yet written anew) merges a file that is no longer `asRead` whole.
// A file under another key, of a newer format or not of this program stays
// where it is and the save refuses it as before. Raises what the merge raises
// for those, and DataTableError (WriteFailed) when the rename fails, so the
// save never writes over the file. The caller holds the save lock.
QString SetUnreadableStoreFileAside(TDataTable& table, const QString& path, const FileIdentity& asRead, const QDateTime& now);

// What the user is told once a file went aside at a save.
QString SetAsideNotice(const QString& storeTitle, const QString& path, const QString& asidePath);

// Holds the table's save lock from here to the end of the scope, unless the
// table held it already (a writer that reads, changes and writes in one go
// keeps it until the store closes). Raises DataTableError (Locked).
class SaveLockForScope {
public:
    SaveLockForScope(TDataTable& table, bool heldAlready);
    ~SaveLockForScope();
    SaveLockForScope(const SaveLockForScope&) = delete;
    SaveLockForScope& operator=(const SaveLockForScope&) = delete;

private:
    TDataTable* m_table = nullptr; // null: nothing to let go of
};

} // namespace nimbrel
