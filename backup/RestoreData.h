#pragma once
// Replacing the data folder with the content of a backup archive, so that a
// failure at any point leaves a complete data folder, the old one or the new
// one:
//   1. the whole archive is checked with the hash        (nothing touched)
//   2. it is unpacked into "<data>.restoring" beside the data folder
//   3. a journal "<data>.restore-journal" names the two folders below
//   4. the data folder is renamed to "<data>_before_restore_<stamp>", the
//      safety copy that stays beside it
//   5. "<data>.restoring" is renamed to the data folder
//   6. the journal is removed
// A failure rolls back to the old data. If the process dies between 4 and 5
// the journal lets RecoverInterruptedRestore finish the job at the next run.

#include "platform/Clock.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace nimbrel {

enum class RestoreStep {
    Checked,        // after 1
    Unpacked,       // after 2
    JournalWritten, // after 3
    OldMovedAside,  // after 4
    NewMovedIn,     // after 5
    Finished,       // after 6
};
const char* RestoreStepName(RestoreStep step);

// Thrown by a step hook to stop the procedure as a crash would: nothing is
// rolled back (tests of RecoverInterruptedRestore).
struct RestoreAbandoned {};

// Called after each step; an exception it throws acts as a failure of that
// step.
using RestoreHook = std::function<void(RestoreStep)>;

struct RestoreResult {
    QString safetyCopy;   // the folder holding the replaced data; empty when there was none
};

// Restores the data folder from the archive with the archive's hash (empty
// for an archive without password). Raises BackupError; the data folder is
// then as before.
RestoreResult RestoreDataFolder(const QString& archivePath, const QString& dataFolder, const QString& hash,
                                const RestoreHook& hook = {}, const QDateTime& now = CurrentLocalTime());

// Completes or undoes a restore that was cut off by a crash, leaving a
// complete data folder. Does nothing when there is no trace of one.
void RecoverInterruptedRestore(const QString& dataFolder);

// ---- After a restore ------------------------------------------------------------

// The companion leaves a note in the per-user application folder after a
// restore ("RestoreNote.txt": the safety copy's path, UTF-8) so that the
// restarted program can tell the user where the replaced data went. Throws
// FileError when it cannot be written.
void LeaveRestoreNote(const QString& appFolder, const QString& safetyCopy);
// The note's safety-copy path, removing the note; nullopt when there is none
// (an unreadable note is removed too and gives an empty path).
std::optional<QString> TakeRestoreNote(const QString& appFolder);
// What the restarted program says about a restore.
QString RestoreDoneText(const QString& safetyCopy);

// A folder "<data>_before_restore_<yyyyMMddHHmmss>[_n]" beside the data folder.
struct SafetyCopy {
    QString path;
    QDateTime taken; // from the name
};
// The safety copies beside the data folder, oldest first. Links and entries
// whose name does not carry a valid time are left out.
std::vector<SafetyCopy> ListSafetyCopies(const QString& dataFolder);
// Those taken more than `days` days before `now`.
std::vector<SafetyCopy> SafetyCopiesOlderThan(const QString& dataFolder, int days, const QDateTime& now);
// Removes the folders; returns the paths that could not be removed (wholly).
QStringList RemoveSafetyCopies(const std::vector<SafetyCopy>& copies);

} // namespace nimbrel
