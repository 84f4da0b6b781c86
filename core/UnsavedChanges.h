#pragma once
// Changes a lock could not write into their store file. The lock engages on
// time whatever the disk does: when the store cannot be saved, its table is
// sealed under the session key into "<name>.unsaved-<time>" in the per-user
// folder before the key and the table are dropped. The next open of the store
// merges the newest such file into what it read, whether or not the store
// file changed meanwhile (another writer, the command line, a sync engine);
// a sealed file that cannot be read is kept for the user and named.
//
//     // lock, the save having failed:
//     SealUnsavedChanges(*table, Global().appFolder, "Passbox.dat", identityAtRead);
//     // open, after the store file was read:
//     const UnsavedTakeBack result = TakeBackUnsavedChanges(*table, folder, "Passbox.dat", makeTable);

#include "core/FileUtils.h"
#include "platform/Clock.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace nimbrel {

class TDataTable;

// The infix of the sealed files' names: "<name>.unsaved-<time>".
inline constexpr char kUnsavedInfix[] = ".unsaved-";

// The sealed files of one store in the folder, oldest first.
QStringList UnsavedChangeFiles(const QString& folder, const QString& storeName);

// Writes the table, under its own key and settings, owner-only and atomically
// into folder + storeName + ".unsaved-" + time (yyyyMMddHHmmsszzz, made unique),
// recording the identity of the store file the changes were made on.
// `supersedes`, the sealed file the table's content was taken back from (if
// any), is removed once the new one is written: it holds everything that one
// held. A text longer than a table file holds in one cell would make the
// whole write fail: it is cut in `table` to what fits, and the take-back
// tells where (UnsavedTakeBack::cutCells). The table is left for the caller
// to drop. Returns the path; raises
// DataTableError when the file cannot be written.
QString SealUnsavedChanges(TDataTable& table, const QString& folder, const QString& storeName, const FileIdentity& storeAsRead,
                           const QString& supersedes = QString(), const QDateTime& now = CurrentLocalTime());

struct UnsavedTakeBack {
    enum class Outcome {
        None, // nothing sealed for this store
        TakenBack, // the table now holds the sealed changes (marked changed)
        Kept, // the table cannot merge it (no row identities): the sealed file stays
        Unreadable, // the sealed file cannot be read under this key: it stays
    };
    Outcome outcome = Outcome::None;
    QString path;    // the sealed file concerned
    // TakenBack: where the seal had to cut a text too long for a cell
    // (empty when it cut nothing).
    QString cutCells;
};

// Run after the store file was read into `table`. `makeTable` gives an empty table with the store's settings and
// key. TakenBack merges the newest sealed file into the table (marked
// changed); that file stays until the next successful save of the store
// removes it.
UnsavedTakeBack TakeBackUnsavedChanges(TDataTable& table, const QString& folder, const QString& storeName,
                                       const std::function<std::unique_ptr<TDataTable>()>& makeTable);

// Merges sealed changes into the table read from the store file (see
// MergeSealedChanges in core/StoreMerge.h) and marks it changed. False, the
// table untouched, for tables that keep no row identities.
bool MergeUnsavedChanges(TDataTable& table, const TDataTable& sealed);

// True when the folder holds sealed changes of any store.
bool HasUnsavedChanges(const QString& folder);

// The user's message after a lock sealed changes; and after an open, what it
// did with them (empty when there is nothing to say: none, or taken back).
// `cause` is why the store file could not be saved (empty: it could not be
// written).
QString UnsavedSealedMessage(const QString& storeTitle, const QString& path, const QString& cause = QString());
QString TakeBackMessage(const UnsavedTakeBack& result, const QString& storeTitle, const QString& storeName);

} // namespace nimbrel
