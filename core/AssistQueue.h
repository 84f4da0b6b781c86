#pragma once
// The assist queue "Assist.dat" in the per-user application folder: tasks the
// program leaves for the companion program Assist, which carries them out
// while the program is not running. Opened with no key argument and the
// column set {5, 6, 7}; one row of ten cells per task:
//   0 kind (1 restart, 2 restore)   1 message          2 second message
//   3 flag "-1"/"0"                 4 number           5, 6, 7 arguments
//   8 empty text                    9 the value 0
//   10 when the task was made (UTC, ISO 8601 with milliseconds)
//   11 the one-time token of the hand-over that queued it
// A task is valid only for that hand-over: the program passes the token to
// Assist on its command line (--task-token), and Assist refuses and removes
// a task without the matching token or older than kAssistTaskLifetimeMs.
// Column 7 of a restore task holds the archive's password hash, so the file
// is owner-only and the companion removes each task as soon as it read it.

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace nimbrel {

constexpr int kAssistKindRestart = 1;
constexpr int kAssistKindRestore = 2;
constexpr qint64 kAssistTaskLifetimeMs = 10 * 60 * 1000;

struct AssistTask {
    int kind = 0;
    QString message;
    QString message2;
    bool flag = false;
    int number = 0;
    QString arg1;
    QString arg2;
    QString arg3;
    QDateTime created; // set by AppendAssistTaskIn when not set
    QString token;
};

// True when the task belongs to the hand-over with this token and is not
// older than kAssistTaskLifetimeMs at `now` (nor made in the future).
bool AssistTaskIsValid(const AssistTask& task, const QString& token, const QDateTime& now);

// The command-line option that carries the hand-over's token to Assist.
QString AssistTokenOption(); // "--task-token"
// The option that tells Assist to read the restore's archive key as one line
// from its standard input (a pipe from the program), never from the queue.
QString AssistKeyInputOption(); // "--archive-key-on-stdin"

// Removes every task left in the queue (at start-up no hand-over can be
// waiting). Returns the tasks removed, the restore hash of each wiped; a
// queue that cannot be read is removed as well and gives one task of kind 0.
std::vector<AssistTask> RemoveLeftoverAssistTasks(const QString& appFolder);

// The per-user application folder: the platform's generic data folder
// (XDG_DATA_HOME or ~/.local/share on Linux) + "/Quorvel/".
QString StandardAppFolder();
// StandardAppFolder() + "Data/".
QString StandardDataFolder();
// appFolder + "Assist.dat".
QString AssistQueuePath(const QString& appFolder);
// The save lock the queue's readers and writers hold: the one of the data
// folder in appFolder, which the store writers (program, CLI) hold as well.
QString AssistQueueLockPath(const QString& appFolder);

// Appends one task to the queue in the standard folder and writes the file,
// creating it (and the folder, owner-only) when missing. Tasks already queued
// stay; the new one comes last. Raises DataTableError when the existing queue
// cannot be read (it is then left as it is) or the file cannot be written.
void AppendAssistTask(const QString& message, const QString& message2, int kind, bool flag, int number, const QString& arg1,
                      const QString& arg2, const QString& arg3);
// The same for an explicit per-user application folder.
void AppendAssistTaskIn(const QString& appFolder, const AssistTask& task);

// Reads the first task of the queue and removes it from the file at once
// (the file is deleted with its last task). std::nullopt when the queue is
// empty or missing. Raises DataTableError when the queue cannot be read, and
// DataTableError (Locked) when another writer kept the save lock for longer
// than `lockWait` (the queue is then untouched and not damaged).
std::optional<AssistTask> TakeNextAssistTask(const QString& appFolder,
                                             std::chrono::milliseconds lockWait = std::chrono::seconds(10));

// Renames an unreadable queue aside to "Assist.dat.damaged" (replacing an
// older one) and returns the new path, or an empty text when that failed.
QString SetDamagedQueueAside(const QString& appFolder);

// What a hand-over to the companion came to.
struct AssistHandOver {
    bool started = false; // the companion runs and will find the task
    // When it did not start: the queue file that could not be put back as it
    // was (empty when it was), for the user to delete.
    QString undoFailure;
};

// Makes the hand-over's one-time token, runs `queue` with it (which appends
// the task, carrying the token, to the queue in appFolder), then `start` with
// it (which starts the companion, passing the token on its command line). When the companion cannot be started
// the queue is put back exactly as it was, or removed when there was none, so
// a later run of the companion never acts on a task nobody is waiting for.
// Raises what `queue` raises (DataTableError, FileError) when the task cannot
// be queued; nothing is started then.
AssistHandOver HandOverToAssist(const QString& appFolder, const std::function<void(const QString& token)>& queue,
                                const std::function<bool(const QString& token)>& start);

} // namespace nimbrel
