#include "core/FileUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel {

FileError::FileError(const QString& path, const QString& reason)
    : std::runtime_error((path + QStringLiteral(": ") + reason).toStdString()), m_path(path), m_reason(reason)
{
}

FileFaults& TestFileFaults()
{
    static FileFaults faults;
    return faults;
}

namespace {

bool Trip(int& counter)
{
    if (counter <= 0)
        return false;
    return --counter == 0;
}

void SyncFolderOf(const QString& path)
{
#ifdef Q_OS_UNIX
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(path);
#endif
}

} // namespace

void WriteToSaveFile(QSaveFile& file, const QByteArray& bytes)
{
    FileFaults& faults = TestFileFaults();
    if (faults.diskFull || Trip(faults.failWriteAt))
        throw FileError(file.fileName(), QStringLiteral("write failed: no space left on device"));
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileError(file.fileName(), QStringLiteral("write failed: ") + file.errorString());
}

void CommitSaveFile(QSaveFile& file)
{
    FileFaults& faults = TestFileFaults();
    const QString path = file.fileName();
#ifdef Q_OS_UNIX
    if (Trip(faults.failSyncAt) || !file.flush() || ::fsync(file.handle()) != 0) {
        file.cancelWriting();
        throw FileError(path, QStringLiteral("flush to disk failed"));
    }
#endif
    if (Trip(faults.failRenameAt)) {
        file.cancelWriting();
        throw FileError(path, QStringLiteral("rename failed"));
    }
    if (!file.commit())
        throw FileError(path, QStringLiteral("rename failed: ") + file.errorString());
    SyncFolderOf(path);
}

void AtomicWriteFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        throw FileError(path, QStringLiteral("cannot create a temporary file: ") + file.errorString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    try {
        WriteToSaveFile(file, bytes);
    } catch (const FileError&) {
        file.cancelWriting();
        throw;
    }
    CommitSaveFile(file);
}

QByteArray ReadWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(path, QStringLiteral("cannot open: ") + file.errorString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileError(path, QStringLiteral("read failed: ") + file.errorString());
    return bytes;
}

QByteArray ReadFilePart(const QString& path, qint64 offset, qint64 length)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        throw FileError(path, QStringLiteral("cannot open: ") + file.errorString());
    QByteArray bytes = file.read(length);
    if (file.error() != QFileDevice::NoError)
        throw FileError(path, QStringLiteral("read failed: ") + file.errorString());
    return bytes;
}

void AppendToFile(const QString& path, qint64 keep, const QByteArray& bytes)
{
    FileFaults& faults = TestFileFaults();
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError(path, QStringLiteral("cannot open for writing"));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto fail = [&](const QString& reason) {
        if (::ftruncate(fd, keep) == 0)
            ::fsync(fd);
        throw FileError(path, reason);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw FileError(path, QStringLiteral("cannot read the file's size"));
    if (st.st_size != keep && ::ftruncate(fd, keep) != 0)
        throw FileError(path, QStringLiteral("cannot cut the file"));
    if (faults.diskFull || Trip(faults.failWriteAt))
        fail(QStringLiteral("write failed: no space left on device"));
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done), keep + done);
        if (n <= 0)
            fail(QStringLiteral("write failed"));
        done += n;
    }
    if (Trip(faults.failSyncAt) || ::fsync(fd) != 0)
        fail(QStringLiteral("flush to disk failed"));
#else
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        throw FileError(path, QStringLiteral("cannot open for writing: ") + file.errorString());
    auto fail = [&](const QString& reason) {
        file.resize(keep);
        throw FileError(path, reason);
    };
    if (!file.resize(keep) || !file.seek(keep))
        throw FileError(path, QStringLiteral("cannot cut the file"));
    if (faults.diskFull || Trip(faults.failWriteAt))
        fail(QStringLiteral("write failed: no space left on device"));
    if (file.write(bytes) != bytes.size() || !file.flush())
        fail(QStringLiteral("write failed: ") + file.errorString());
    if (Trip(faults.failSyncAt))
        fail(QStringLiteral("flush to disk failed"));
#endif
}

FileIdentity IdentityOf(const QString& path)
{
    FileIdentity id;
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return id;
    id.exists = true;
    id.inode = static_cast<quint64>(st.st_ino);
    id.size = static_cast<qint64>(st.st_size);
    id.mtimeNs = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#else
    const QFileInfo info(path);
    if (!info.exists())
        return id;
    id.exists = true;
    id.size = info.size();
    id.mtimeNs = info.lastModified().toMSecsSinceEpoch() * 1000000LL;
#endif
    return id;
}

bool EnsureFolder(const QString& path)
{
    QDir dir(path);
    if (dir.exists())
        return true;
    // Create parents one by one so each new folder can be made owner-only.
    const QString absolute = QDir::cleanPath(dir.absolutePath());
    QStringList missing;
    QString probe = absolute;
    while (!QDir(probe).exists()) {
        missing.prepend(probe);
        const QString parent = QFileInfo(probe).path();
        if (parent == probe)
            break;
        probe = parent;
    }
    for (const QString& folder : missing) {
        if (!QDir().mkdir(folder) && !QDir(folder).exists())
            return false;
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return QDir(absolute).exists();
}

void SetOwnerOnly(const QString& path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace nimbrel
