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

// True when the path names a regular file of zero bytes.
bool IsEmptyStoreFile(const QString& path);

// Raises DataTableError (Damaged, naming the file) when the path names a
// zero-byte file; does nothing otherwise.
void RefuseEmptyStoreFile(const QString& path);

// Where MoveEmptyStoreFileAside puts it: "<name>.empty-<yyyyMMdd-HHmmss>"
// beside it.
QString EmptyStoreAsidePath(const QString& path, const QDateTime& now);

// Renames the empty file to `asidePath`. Refuses (FileError) when the file is
// no longer empty (another writer put content there meanwhile) or the rename
// fails; the file is then left as it is.
void MoveEmptyStoreFileAside(const QString& path, const QString& asidePath);

// The question that offers it: which store, which file, where it would go.
QString EmptyStoreQuestion(const QString& storeTitle, const QString& path, const QString& asidePath);

} // namespace nimbrel
