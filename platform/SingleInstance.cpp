#include "platform/SingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QSysInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace nimbrel {

namespace {

QString LockFolder()
{
    // Per user: the runtime folder (XDG_RUNTIME_DIR); the temp folder where
    // the platform has none.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir;
}

bool ProcessIsAlive(qint64 pid)
{
    if (pid <= 0)
        return false;
#ifdef Q_OS_WIN
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
#else
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno == EPERM;
#endif
}

// The program name of a running process, empty when unknown.
QString ProcessName(qint64 pid)
{
#ifdef Q_OS_LINUX
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (!exe.isEmpty())
        return QFileInfo(exe).fileName();
#else
    Q_UNUSED(pid);
#endif
    return QString();
}

} // namespace

SingleInstance::SingleInstance(const QString& name) : SingleInstance(PathTag{}, LockFilePathFor(name)) {}

SingleInstance::SingleInstance(PathTag, const QString& path)
    : m_path(path), m_lock(std::make_unique<QLockFile>(path))
{
    // A live holder keeps the lock however long it runs; only a dead holder's
    // lock counts as stale.
    m_lock->setStaleLockTime(0);
}

SingleInstance SingleInstance::AtPath(const QString& lockFilePath)
{
    return SingleInstance(PathTag{}, lockFilePath);
}

SingleInstance::~SingleInstance() = default;   // QLockFile unlocks when destroyed
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;

QString SingleInstance::LockFilePathFor(const QString& name)
{
    return QDir(LockFolder()).filePath(name + QStringLiteral(".lock"));
}

bool SingleInstance::TryAcquire()
{
    if (!m_lock)
        return false;
    if (m_lock->isLocked())
        return true;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // tryLock removes a lock whose process is gone and takes it over.
    return m_lock->tryLock(0);
}

bool SingleInstance::IsHeld() const { return m_lock && m_lock->isLocked(); }

bool SingleInstance::IsHeldByOtherProcess(const QString& lockFilePath)
{
    if (!QFileInfo::exists(lockFilePath))
        return false;
    QLockFile probe(lockFilePath);
    qint64 pid = 0;
    QString host;
    QString app;
    if (!probe.getLockInfo(&pid, &host, &app)) {
        // Being written at this moment, or unreadable: count it as held, the
        // caller asks again.
        return true;
    }
    if (pid == QCoreApplication::applicationPid())
        return false;
    if (!host.isEmpty() && host != QSysInfo::machineHostName())
        return true;   // another machine's process cannot be checked
    if (!ProcessIsAlive(pid))
        return false;
    // A reused process id belongs to some other program.
    const QString running = ProcessName(pid);
    if (!running.isEmpty() && !app.isEmpty() && running != app)
        return false;
    return true;
}

} // namespace nimbrel
