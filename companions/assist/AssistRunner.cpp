#include "companions/assist/AssistRunner.h"

#include "backup/BackupArchive.h"
#include "backup/RestoreData.h"
#include "core/AssistQueue.h"
#include "core/Config.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/SecureBytes.h"
#include "core/SyncFolder.h"
#include "platform/FileLock.h"
#include "settings/PasswordChange.h"
#include "core/Error.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <stdexcept>
#include <vector>

namespace nimbrel {

namespace {

// A restore that does not start, with the user's reason (in Chinese).
class RestoreRefused : public std::runtime_error {
public:
    explicit RestoreRefused(const QString& message) : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

// Makes two spellings of a folder comparable as text: "/a/Data/" and "/a/b/../Data" both become
// "/a/Data". Symbolic links are not resolved.
QString SameFolderKey(const QString& folder)
{
    return QDir::cleanPath(QDir(folder).absolutePath());
}

void Show(const std::function<void(const QString&)>& f, const QString& text)
{
    if (f)
        f(text);
}

void WipeAll(std::vector<AssistTask>& tasks)
{
    for (AssistTask& task : tasks)
        WipeString(task.arg3);
}

const QString kWaitingForWriter = QStringLiteral("数据正被其他程序使用，正在等待它写完…");

// Takes the save lock, waiting within env.saveLockWaitMs for another writer
// (a command-line import) to finish; the window keeps drawing and says once
// what it waits for.
FileLock::Result WaitForSaveLock(const AssistEnvironment& env, FileLock& lock)
{
    QElapsedTimer waited;
    waited.start();
    for (bool told = false;; told = true) {
        const FileLock::Result result = lock.TryLock();
        if (result != FileLock::Result::Busy || waited.elapsed() >= env.saveLockWaitMs)
            return result;
        if (!told)
            Show(env.showMessage, kWaitingForWriter);
        if (env.pause)
            env.pause(100);
        else
            QThread::msleep(100);
    }
}

// Another writer of the data (the program's last save, a command-line import)
// may hold the save lock the queue is read under for a while: that is waited
// for, within env.saveLockWaitMs, and told as such; only a queue that cannot
// be read is damaged and set aside.
void TakeAllTasks(const AssistEnvironment& env, std::vector<AssistTask>& tasks, AssistOutcome& outcome)
{
    constexpr std::chrono::milliseconds kLockAttempt(200);
    QElapsedTimer waited;
    for (;;) {
        try {
            auto task = TakeNextAssistTask(env.appFolder, kLockAttempt);
            if (!task)
                return;
            tasks.push_back(std::move(*task));
            continue;
        } catch (const DataTableError& error) {
            if (error.reason() != DataTableError::Reason::Locked) {
                outcome.queueDamaged = true;
                const QString aside = SetDamagedQueueAside(env.appFolder);
                const bool writeFailed = error.reason() == DataTableError::Reason::WriteFailed;
                Show(env.showError,
                     (writeFailed ? QStringLiteral("任务文件无法更新，") : QStringLiteral("任务文件无法读取，"))
                         + (aside.isEmpty() ? QStringLiteral("也无法改名。")
                                            : QStringLiteral("已改名为：") + QDir::toNativeSeparators(aside)));
                return;
            }
        }
        FileLock probe(AssistQueueLockPath(env.appFolder));
        const FileLock::Result state = probe.TryLock();
        probe.Unlock();
        if (state == FileLock::Result::Failed) {
            outcome.queueBusy = true;
            Show(env.showError, probe.ErrorText() + QStringLiteral("\n任务没有执行，数据没有改动。"));
            return;
        }
        if (state == FileLock::Result::Busy) {
            if (!waited.isValid()) {
                waited.start();
                Show(env.showMessage, kWaitingForWriter);
            }
            if (waited.elapsed() >= env.saveLockWaitMs) {
                outcome.queueBusy = true;
                Show(env.showError,
                     QStringLiteral("数据正被其他程序使用（锁文件“%1”），已等待%2秒仍未结束。\n"
                                    "任务没有执行，数据没有改动。请等其他程序（例如 nimbrel-cli）结束后再试。")
                         .arg(QDir::toNativeSeparators(probe.Path()))
                         .arg(env.saveLockWaitMs / 1000));
                return;
            }
            if (env.pause)
                env.pause(100);
        }
    }
}

} // namespace

AssistOutcome RunAssistQueue(const AssistEnvironment& env)
{
    AssistOutcome outcome;

    // Take every task out of the queue first: the restore hash then lives in
    // this process's memory only.
    std::vector<AssistTask> tasks;
    TakeAllTasks(env, tasks, outcome);
    outcome.tasks = static_cast<int>(tasks.size());

    // A task is carried out only for the hand-over that queued it: one left
    // behind by a hand-over whose companion never took it would otherwise
    // restore an old archive over everything done since.
    SystemClock systemClock;
    IClock& clock = env.clock ? *env.clock : systemClock;
    const QDateTime now = clock.CurrentDateTimeUtc();
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (AssistTaskIsValid(*it, env.taskToken, now)) {
            ++it;
            continue;
        }
        WipeString(it->arg3);
        it = tasks.erase(it);
        ++outcome.refused;
    }
    if (outcome.refused > 0)
        Show(env.showError, QStringLiteral("有%1个任务不属于这次操作或已过期（超过10分钟），已删除，没有执行，数据没有改动。")
                                .arg(outcome.refused));

    // A restore cut off by a crash in an earlier run is finished first.
    if (!env.dataFolder.isEmpty())
        RecoverInterruptedRestore(env.dataFolder);

    if (outcome.queueBusy) {
        // Nothing of the queue is run: what it still holds is removed and told
        // at the program's next start.
        WipeAll(tasks);
        tasks.clear();
        ++outcome.failures;
    }
    if (tasks.empty() && !outcome.queueDamaged && !outcome.queueBusy)
        return outcome;

    // The program writes the queue, starts this companion and then ends.
    if (env.programRunning) {
        QElapsedTimer waited;
        waited.start();
        while (env.programRunning()) {
            if (waited.elapsed() >= env.waitLimitMs) {
                outcome.programStillRunning = true;
                break;
            }
            if (env.pause)
                env.pause(100);
        }
    }
    if (const QString error = env.lockError ? env.lockError() : QString(); !error.isEmpty()) {
        Show(env.showError, error + QStringLiteral("\n任务没有执行，数据没有改动。"));
        WipeAll(tasks);
        outcome.failures = static_cast<int>(tasks.size());
        return outcome;
    }
    if (outcome.programStillRunning) {
        // The tasks are dropped rather than kept for a later exit, which would
        // restore over whatever was typed in the meantime.
        Show(env.showError, QStringLiteral("程序仍在运行，任务没有执行，数据没有改动。"));
        WipeAll(tasks);
        outcome.failures = static_cast<int>(tasks.size());
        return outcome;
    }

    // A password change cut off halfway is finished before any task touches
    // the data, as the program's start does: a restore would otherwise keep
    // the half-changed folder beside it, openable with neither password.
    // "Config.db" stays on the device when the stores live in a chosen folder.
    const QString deviceDataFolder = env.appFolder.isEmpty() || QFileInfo::exists(ConfigPath(env.dataFolder))
        ? env.dataFolder
        : QDir(env.appFolder).filePath(QStringLiteral("Data")) + QDir::separator();
    if (!env.dataFolder.isEmpty() && QFileInfo::exists(PasswordChangeRecordPath(env.dataFolder))
        && QFileInfo::exists(ConfigPath(deviceDataFolder))) {
        try {
            const std::unique_ptr<TDataTable> config = OpenConfiguration(deviceDataFolder, 0, QString());
            AttachKeyFile(*config, env.dataFolder, false);
            const RecoveryResult recovery = RecoverPasswordChange(*config, env.dataFolder);
            if (!recovery.ok)
                Show(env.showError, recovery.message);
        } catch (const DataTableError& error) {
            Show(env.showError, QStringLiteral("无法完成上次被中断的密码修改：") + error.userMessage());
        }
    }

    bool restart = outcome.queueDamaged || outcome.queueBusy;
    QString restartMessage = QStringLiteral("正在重新运行");
    for (AssistTask& task : tasks) {
        if (task.kind == kAssistKindRestore) {
            Show(env.showMessage, task.message.isEmpty() ? QStringLiteral("正在恢复数据") : task.message);
            try {
                if (SameFolderKey(task.arg2) != SameFolderKey(env.dataFolder))
                    throw BackupError(BackupError::Reason::BadTask, task.arg2);
                // Store writers beside the data folder (the command line) keep
                // the save lock from their read to their write: none may fall
                // into the middle of the swap.
                FileLock saves(SaveLockPath(env.dataFolder));
                if (const FileLock::Result held = WaitForSaveLock(env, saves); held != FileLock::Result::Acquired)
                    throw RestoreRefused(held == FileLock::Result::Busy
                                             ? QStringLiteral("另一个程序一直在写入数据（锁文件“%1”），数据没有改动。")
                                                   .arg(QDir::toNativeSeparators(saves.Path()))
                                             : saves.ErrorText() + QStringLiteral("数据没有改动。"));
                // Tasks queued now carry no key: it came through the pipe.
                // One queued by an earlier version carries its archive hash.
                const QString& key = task.arg3.isEmpty() ? env.archiveKey : task.arg3;
                const RestoreResult restored =
                    RestoreDataFolder(task.arg1, env.dataFolder, key, {}, clock.CurrentDateTimeUtc().toLocalTime());
                // The restarted program tells the user where the old data went.
                // Without the note the restore still stands: say it here.
                try {
                    LeaveRestoreNote(env.appFolder, restored.safetyCopy);
                } catch (const FileError& error) {
                    Show(env.showError,
                         QStringLiteral("数据已恢复，但无法写入恢复记录：") + error.detail()
                             + QStringLiteral("\n恢复前的数据保存在：") + QDir::toNativeSeparators(restored.safetyCopy));
                }
            } catch (const BackupError& error) {
                ++outcome.failures;
                Show(env.showError, QStringLiteral("恢复数据失败：") + error.userMessage());
            } catch (const RestoreRefused& refused) {
                ++outcome.failures;
                Show(env.showError, QStringLiteral("恢复数据失败：") + refused.message());
            } catch (const std::exception& error) {
                ++outcome.failures;
                Show(env.showError, QStringLiteral("恢复数据失败：") + ErrorText(error));
            }
            WipeString(task.arg3);
            if (!task.message2.isEmpty())
                restartMessage = task.message2;
        } else if (task.kind == kAssistKindRestart) {
            if (!task.message.isEmpty())
                restartMessage = task.message;
        } else {
            ++outcome.failures;
            continue;
        }
        restart = restart || task.flag;
    }

    if (restart) {
        Show(env.showMessage, restartMessage);
        if (env.startProgram && env.startProgram(env.programPath))
            outcome.restarted = true;
        else
            Show(env.showError, QStringLiteral("无法启动程序：") + QDir::toNativeSeparators(env.programPath));
    }
    return outcome;
}

} // namespace nimbrel
