#pragma once
// What the companion program does: takes every task out of the assist queue,
// waits for the program to end, restores the data folder from a backup
// archive (kind 2), and starts the program again (kind 1, and after a
// restore). The window, the clock and the process start are handed in, so
// the logic runs in tests without them.

#include "platform/Clock.h"

#include <QDateTime>
#include <QString>

#include <functional>

namespace nimbrel {

struct AssistEnvironment {
    QString appFolder;     // the per-user application folder holding "Assist.dat"
    QString dataFolder;    // the only folder a restore may replace
    QString programPath;   // the program started again afterwards
    std::function<bool()> programRunning;              // the instance lock is held by the program
    std::function<QString()> lockError;                // why the instance lock cannot be taken, or empty
    std::function<void(int milliseconds)> pause;       // lets time pass (and the window draw)
    std::function<void(const QString&)> showMessage;   // progress text
    std::function<void(const QString&)> showError;     // an error the user must see
    std::function<bool(const QString& program)> startProgram;
    int waitLimitMs = 60000;
    // How long another writer (the program saving, the command line) may hold
    // the save lock before the tasks are given up as busy, never as damaged.
    int saveLockWaitMs = 60000;
    // The token of the hand-over that started this run (--task-token) and
    // the clock the tasks' age is measured with (the system's when null).
    // Tasks of any other hand-over, or too old, are removed without being run.
    QString taskToken;
    IClock* clock = nullptr;
    // The archive key the program piped in (--archive-key-on-stdin), for a
    // restore task that carries none itself.
    QString archiveKey;
};

struct AssistOutcome {
    int tasks = 0;              // tasks read from the queue
    int failures = 0;           // tasks that failed (their error was shown)
    bool queueDamaged = false;  // the queue could not be read and was set aside
    bool queueBusy = false; // another writer held the save lock: nothing ran, queue kept
    bool programStillRunning = false;
    bool restarted = false;
    int refused = 0;            // tasks removed unrun: another hand-over's or too old
};

AssistOutcome RunAssistQueue(const AssistEnvironment& env);

} // namespace nimbrel
