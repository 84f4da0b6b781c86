/*
 * Locks whole files, shared or exclusive, through an open handle or descriptor, and works out
 * where the lock files of a data folder live. The path functions use a folder registered with
 * KeepLocksIn, or else the parent of the data folder. TryLock makes one attempt and Lock repeats
 * it until a deadline. Closing the handle releases the lock, which Unlock does for the destructor
 * and move assignment too.
 */
#include "platform/FileLock.h"

#include "platform/SystemErrorText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QThread>

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel {

namespace {
// The mutex guards the table; both functions that touch it take the lock first.
struct LockFolders {
    QMutex mutex;
    QHash<QString, QString> chosen; // clean data folder -> its lock folder
};
LockFolders& ChosenLockFolders()
{
    static LockFolders folders;
    return folders;
}
// Gives different spellings one key: "/a/data/" and "/a/./data" both become "/a/data". Symbolic
// links are not resolved.
QString CleanFolder(const QString& folder)
{
    return QDir::cleanPath(QDir(folder).absolutePath());
}
} // namespace

// A later call for the same data folder replaces the earlier choice. Register it before asking for
// lock paths, or two callers could lock different files and not exclude each other.
void KeepLocksIn(const QString& dataFolder, const QString& lockFolder)
{
    LockFolders& folders = ChosenLockFolders();
    const QMutexLocker locker(&folders.mutex);
    folders.chosen.insert(CleanFolder(dataFolder), CleanFolder(lockFolder));
}

QString LockFolderOf(const QString& dataFolder)
{
    const QString clean = CleanFolder(dataFolder);
    {
        LockFolders& folders = ChosenLockFolders();
        const QMutexLocker locker(&folders.mutex);
        const auto it = folders.chosen.constFind(clean);
        if (it != folders.chosen.constEnd())
            return it.value();
    }
    // The default lies beside the data, not inside it: "/home/u/app/data" gives "/home/u/app".
    return QFileInfo(clean).absolutePath();
}

QString InstanceLockPath(const QString& dataFolder)
{
    return QDir(LockFolderOf(dataFolder)).filePath(QStringLiteral("instance.lock"));
}

QString SaveLockPath(const QString& dataFolder)
{
    return QDir(LockFolderOf(dataFolder)).filePath(QStringLiteral("save.lock"));
}

QString CommandLineLockPath(const QString& dataFolder)
{
    return QDir(LockFolderOf(dataFolder)).filePath(QStringLiteral("cli.lock"));
}

namespace {

QString FailureText(const QString& path, const QString& reason)
{
    return QStringLiteral("无法创建或锁定锁文件“%1”：%2").arg(QDir::toNativeSeparators(path), reason);
}

#ifndef _WIN32
// Open-file-description locks belong to the open file, not the process: two
// locks of one process exclude each other, and closing some other descriptor
// of the file does not drop them.
#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK;
constexpr int kGetLock = F_OFD_GETLK;
#else
// Classic record locks belong to the process, so with these, two locks in one process do not
// exclude each other.
constexpr int kSetLock = F_SETLK;
constexpr int kGetLock = F_GETLK;
#endif

struct flock WholeFile(FileLock::Mode mode)
{
    struct flock fl {};
    fl.l_type = mode == FileLock::Mode::Shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 means up to the end of the file however far it grows, so an empty lock file works
    // too.
    fl.l_len = 0;
    fl.l_pid = 0;   // required 0 for open-file-description locks
    return fl;
}
#endif

} // namespace

FileLock::FileLock(QString path, Mode mode) : m_path(std::move(path)), m_mode(mode) {}

FileLock::~FileLock() { Unlock(); }

FileLock::FileLock(FileLock&& other) noexcept
    : m_path(std::move(other.m_path)), m_mode(other.m_mode), m_error(std::move(other.m_error))
{
#ifdef _WIN32
    m_handle = std::exchange(other.m_handle, nullptr);
#else
    // The source is left unheld, so its destructor closes nothing and the lock has one owner.
    m_fd = std::exchange(other.m_fd, -1);
#endif
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        // The lock held so far is released first, or its handle would be lost when overwritten.
        // The self-check keeps an object from dropping its own lock here.
        Unlock();
        m_path = std::move(other.m_path);
        m_mode = other.m_mode;
        m_error = std::move(other.m_error);
#ifdef _WIN32
        m_handle = std::exchange(other.m_handle, nullptr);
#else
        m_fd = std::exchange(other.m_fd, -1);
#endif
    }
    return *this;
}

bool FileLock::IsHeld() const
{
#ifdef _WIN32
    return m_handle != nullptr;
#else
    return m_fd >= 0;
#endif
}

// Only Busy is retried; Failed returns at once. There is always one attempt, even with a wait of
// 0. A wait of 50 ms tries at about 0, 20, 40 and 60 ms, so it can overrun by one sleep.
FileLock::Result FileLock::Lock(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const Result r = TryLock();
        if (r != Result::Busy || std::chrono::steady_clock::now() >= deadline)
            return r;
        QThread::msleep(20);
    }
}

#ifdef _WIN32

FileLock::Result FileLock::TryLock()
{
    if (IsHeld())
        return Result::Acquired;
    m_error.clear();
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Full sharing lets other holders open the file too, so a conflict shows up at LockFileEx as
    // Busy instead of as a failed open.
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(m_path).utf16()),
                           GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        m_error = FailureText(m_path, QStringLiteral("错误 %1").arg(GetLastError()));
        return Result::Failed;
    }
    OVERLAPPED at{};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (m_mode == Mode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at)) {
        // Read before CloseHandle, which may change the last error.
        const DWORD error = GetLastError();
        CloseHandle(h);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            return Result::Busy;
        m_error = FailureText(m_path, QStringLiteral("错误 %1").arg(error));
        return Result::Failed;
    }
    m_handle = h;
    return Result::Acquired;
}

void FileLock::Unlock()
{
    if (m_handle) {
        CloseHandle(static_cast<HANDLE>(m_handle));   // closing releases the lock
        m_handle = nullptr;
    }
}

bool FileLock::IsHeldElsewhere(const QString& path, Mode mode)
{
    // Checked first because the probe's TryLock would create the file.
    if (!QFileInfo::exists(path))
        return false;
    FileLock probe(path, mode);
    // A successful probe holds the lock for a moment, until its destructor releases it. A Failed
    // probe counts as not held.
    if (probe.TryLock() == Result::Busy)
        return true;
    return false;
}

#else

FileLock::Result FileLock::TryLock()
{
    if (IsHeld())
        return Result::Acquired;
    m_error.clear();
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        m_error = FailureText(m_path, QStringLiteral("无法创建文件夹“%1”").arg(QDir::toNativeSeparators(folder)));
        return Result::Failed;
    }
    const QByteArray name = QFile::encodeName(m_path);
    // Opened for reading and writing because a shared lock needs read access and an exclusive one
    // write access. O_CLOEXEC keeps programs started from here from inheriting the descriptor,
    // which could keep the lock alive after Unlock.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        m_error = FailureText(m_path, ErrnoCauseText(errno));
        return Result::Failed;
    }
    struct flock fl = WholeFile(m_mode);
    if (::fcntl(fd, kSetLock, &fl) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        // POSIX allows either code for a lock held by someone else.
        if (error == EAGAIN || error == EACCES)
            return Result::Busy;
        m_error = FailureText(m_path, ErrnoCauseText(error));
        return Result::Failed;
    }
    m_fd = fd;
    return Result::Acquired;
}

void FileLock::Unlock()
{
    if (m_fd >= 0) {
        ::close(m_fd);   // closing the description releases its lock
        m_fd = -1;
    }
}

bool FileLock::IsHeldElsewhere(const QString& path, Mode mode)
{
    const QByteArray name = QFile::encodeName(path);
    // Opened without O_CREAT, so asking never creates the file; one that is missing or cannot be
    // opened counts as not held.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl = WholeFile(mode);
    // The query takes no lock: it sets l_type to F_UNLCK when the request would succeed. Asking
    // with Shared therefore finds only exclusive holders, while asking with Exclusive finds both
    // kinds.
    const bool held = ::fcntl(fd, kGetLock, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

#endif

} // namespace nimbrel
