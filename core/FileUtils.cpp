#include "core/FileUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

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

QString FileIdentity::ToText() const
{
    if (!exists)
        return QStringLiteral("-");
    return QStringLiteral("%1:%2:%3:%4").arg(device).arg(inode).arg(size).arg(mtimeNs);
}

FileIdentity FileIdentity::FromText(const QString& text)
{
    FileIdentity id;
    if (text == QLatin1String("-"))
        return id;
    const QStringList parts = text.split(QLatin1Char(':'));
    bool ok[4] = {};
    if (parts.size() == 4) {
        id.device = parts[0].toULongLong(&ok[0]);
        id.inode = parts[1].toULongLong(&ok[1]);
        id.size = parts[2].toLongLong(&ok[2]);
        id.mtimeNs = parts[3].toLongLong(&ok[3]);
    }
    id.exists = true;
    if (!(ok[0] && ok[1] && ok[2] && ok[3]))
        id.size = -1;   // matches no file
    return id;
}

FileIdentity FileIdentity::Of(const QString& path)
{
    FileIdentity id;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return id;
    id.exists = true;
    id.device = quint64(st.st_dev);
    id.inode = quint64(st.st_ino);
    id.size = qint64(st.st_size);
    id.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000LL + qint64(st.st_mtim.tv_nsec);
    return id;
}

} // namespace nimbrel
