/*
 * Passes tasks between two processes through a small table file in the application folder. Tasks
 * are appended at the end and taken from the front; both operations hold the data folder's save
 * lock while they load the table, change it and write it back. HandOverToAssist ties a task to one
 * start of the companion: it makes a token, has the task queued, starts the process and puts the
 * queue back if the start fails. The receiving side can check that token and the task's age with
 * AssistTaskIsValid.
 */
#include "core/AssistQueue.h"

#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/SecureBytes.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace nimbrel {

namespace {

// The width of a queue row. AppendAssistTaskIn adds exactly this many cells, and
// TakeNextAssistTask reads them by position.
constexpr int kTaskCells = 12;

// With an application folder the table takes the save lock of the data
// folder inside it; the callers hold it from reading the queue to writing it
// back, so the program adding a task and the companion taking one never
// write over each other.
std::unique_ptr<TDataTable> MakeQueueTable(const QString& appFolder = {},
                                           std::chrono::milliseconds lockWait = std::chrono::seconds(10))
{
    // Columns 5, 6 and 7 hold arg1, arg2 and arg3. Reader and writer both get their table here, so
    // the two agree on these columns.
    auto table = std::make_unique<TDataTable>(QString(), Columns({5, 6, 7}));
    if (!appFolder.isEmpty())
        table->SetSaveLockPath(AssistQueueLockPath(appFolder), lockWait);
    return table;
}

} // namespace

QString StandardAppFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Quorvel/");
}

QString StandardDataFolder()
{
    return StandardAppFolder() + QStringLiteral("Data/");
}

QString AssistQueuePath(const QString& appFolder)
{
    return QDir(appFolder).filePath(QStringLiteral("Assist.dat"));
}

QString AssistQueueLockPath(const QString& appFolder)
{
    // The lock belongs to the data folder and not to the queue file, so work on the queue also
    // excludes whoever else holds that folder's save lock.
    return SaveLockPath(QDir(appFolder).filePath(QStringLiteral("Data")));
}

void AppendAssistTask(const QString& message, const QString& message2, int kind, bool flag, int number, const QString& arg1,
                      const QString& arg2, const QString& arg3)
{
    AssistTask task;
    task.kind = kind;
    task.message = message;
    task.message2 = message2;
    task.flag = flag;
    task.number = number;
    task.arg1 = arg1;
    task.arg2 = arg2;
    task.arg3 = arg3;
    AppendAssistTaskIn(StandardAppFolder(), task);
}

void AppendAssistTaskIn(const QString& appFolder, const AssistTask& task)
{
    const QString path = AssistQueuePath(appFolder);
    if (!EnsureFolder(appFolder))
        throw DataTableError(DataTableError::Reason::WriteFailed, path, QStringLiteral("无法创建文件夹"));
    auto table = MakeQueueTable(appFolder);
    // The lock comes before Load. If it were taken only for saving, a task removed in between
    // would be written back and could run twice.
    table->HoldSaveLock();
    table->Load(path);
    if (table->GetItemCount() == 0)
        table->Init(0, kTaskCells);
    auto row = std::make_unique<TRow>(table.get());
    // The order of these calls is the file's layout: kind is cell 0 and token is cell 11. A change
    // here needs the same change in TakeNextAssistTask.
    row->AddItem(task.kind);
    row->AddItem(task.message);
    row->AddItem(task.message2);
    row->AddItem(task.flag ? QStringLiteral("-1") : QStringLiteral("0"));
    row->AddItem(task.number);
    row->AddItem(task.arg1);
    row->AddItem(task.arg2);
    row->AddItem(task.arg3);
    // Cells 8 and 9 carry no task data and are not read back. They keep the creation time at 10
    // and the token at 11.
    row->AddItem(QString());
    row->AddItem(0);
    // A time set by the caller is kept; otherwise the task is stamped now. It is stored in UTC
    // with milliseconds because AssistTaskIsValid measures the age in milliseconds.
    const QDateTime created = task.created.isValid() ? task.created : SystemClock().CurrentDateTimeUtc();
    row->AddItem(created.toUTC().toString(Qt::ISODateWithMs));
    row->AddItem(task.token);
    table->AddItem(std::move(row));
    table->SetDataChanged(true);
    table->Save();
    SetOwnerOnly(path);
}

std::optional<AssistTask> TakeNextAssistTask(const QString& appFolder, std::chrono::milliseconds lockWait)
{
    const QString path = AssistQueuePath(appFolder);
    // With no queue file there is nothing to wait for, so this returns before taking the lock.
    if (!QFileInfo::exists(path))
        return std::nullopt;
    auto table = MakeQueueTable(appFolder, lockWait);
    table->HoldSaveLock();
    table->Load(path);
    if (table->GetItemCount() == 0) {
        QFile::remove(path);
        return std::nullopt;
    }
    // A reference into the table, so the task gets its own values before the remaining rows are
    // dealt with.
    const TRow& row = *table->GetItem(0);
    AssistTask task;
    task.kind = static_cast<int>(row.Value(0));
    task.message = row.Text(1);
    task.message2 = row.Text(2);
    task.flag = row.Text(3) == QLatin1String("-1");
    task.number = static_cast<int>(row.Value(4));
    task.arg1 = row.Text(5);
    task.arg2 = row.Text(6);
    task.created = QDateTime::fromString(row.Text(10), Qt::ISODateWithMs);
    task.token = row.Text(11);
    task.arg3 = row.Text(7);

    // The last task takes the file with it. If the file cannot be deleted this throws instead of
    // returning the task, which would still be queued and could be taken again.
    if (table->GetItemCount() == 1) {
        if (!QFile::remove(path))
            throw DataTableError(DataTableError::Reason::WriteFailed, path, QStringLiteral("无法删除任务队列文件"));
        return task;
    }
    auto rest = MakeQueueTable(); // written under the lock `table` holds
    rest->Init(0, kTaskCells);
    // Starts at 1, which drops the task just read and keeps the others in order. The new file is
    // saved before the task is returned, so a failed save hands out nothing.
    for (int i = 1; i < table->GetItemCount(); ++i)
        rest->AddItem(*table->GetItem(i));
    rest->SetDataChanged(true);
    rest->SaveAs(path);
    SetOwnerOnly(path);
    return task;
}

QString SetDamagedQueueAside(const QString& appFolder)
{
    const QString path = AssistQueuePath(appFolder);
    QString aside = path + QStringLiteral(".damaged");
    // QFile::rename does not overwrite, so an earlier damaged copy has to go first; just the
    // latest one is kept. An empty result means that the queue could not be moved.
    QFile::remove(aside);
    if (!QFile::rename(path, aside))
        return QString();
    SetOwnerOnly(aside);
    return aside;
}

bool AssistTaskIsValid(const AssistTask& task, const QString& token, const QDateTime& now)
{
    // An empty expected token is refused outright; otherwise it would match a task that was stored
    // without one.
    if (token.isEmpty() || task.token != token || !task.created.isValid())
        return false;
    // The age is positive for a task created before now. One stamped 500 ms ahead has the age -500
    // and passes, one stamped 1500 ms ahead does not.
    const qint64 age = task.created.msecsTo(now);
    // A second of clock skew between the two processes is no reason to refuse.
    return age >= -1000 && age <= kAssistTaskLifetimeMs;
}

QString AssistTokenOption()
{
    return QStringLiteral("--task-token");
}
QString AssistKeyInputOption()
{
    return QStringLiteral("--archive-key-on-stdin");
}

std::vector<AssistTask> RemoveLeftoverAssistTasks(const QString& appFolder)
{
    std::vector<AssistTask> removed;
    try {
        // Takes tasks until the queue is empty and its file is gone. arg3 is wiped before a task
        // goes into the result, so callers can report what was left over but cannot run it.
        while (auto task = TakeNextAssistTask(appFolder)) {
            WipeString(task->arg3);
            removed.push_back(std::move(*task));
        }
    } catch (const DataTableError&) {
        // A queue that fails with a DataTableError is deleted as a whole. One default task stands
        // in for its contents, so the caller still sees that something was removed.
        QFile::remove(AssistQueuePath(appFolder));
        removed.push_back(AssistTask{});
    }
    return removed;
}

AssistHandOver HandOverToAssist(const QString& appFolder, const std::function<void(const QString& token)>& queue,
                                const std::function<bool(const QString& token)>& start)
{
    const QString queuePath = AssistQueuePath(appFolder);
    // Noted before queue() runs, because that call may create the file. The undo below depends on
    // it: an earlier queue is restored, a new one is deleted.
    const bool queueExisted = QFileInfo::exists(queuePath);
    // The queue as it was; it may hold a restore task's hash, so it is wiped
    // whatever happens.
    QByteArray before = queueExisted ? ReadWholeFile(queuePath) : QByteArray();
    // Declared before the callbacks run, so the destructor also wipes the bytes when queue() or
    // start() throws.
    struct Wipe {
        QByteArray& bytes;
        ~Wipe() { WipeBytes(bytes); }
    } wipe{before};
    // The same token goes to both callbacks, one to store it in the task and the other to give it
    // to the new process, which can then recognise its own task.
    const QString token = GetRandomStr(32);
    queue(token);

    AssistHandOver result;
    // After a successful start the queue is left alone, since the companion may already be reading
    // it.
    if (start(token)) {
        result.started = true;
        return result;
    }
    // Takes the new task back out, so that a later start does not find it. A file that is already
    // gone counts as undone. A failed undo is reported through undoFailure with the path and not
    // thrown.
    try {
        if (queueExisted)
            AtomicWriteFile(queuePath, before);
        else if (!QFile::remove(queuePath) && QFileInfo::exists(queuePath))
            result.undoFailure = queuePath;
    } catch (const FileError& error) {
        result.undoFailure = error.path();
    }
    return result;
}

} // namespace nimbrel
