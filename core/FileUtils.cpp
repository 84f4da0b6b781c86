/*
 * Reads, replaces and appends to files, reports failures as FileError with the path and cause, and
 * decides which folder a store's device files go to. A replacement goes through a temporary file
 * that is written, synced and then renamed: AtomicWriteFile does it all in one call, while
 * WriteToSaveFile and CommitSaveFile, called in that order, split it around a QSaveFile the caller
 * owns. AppendToFile changes a file in place instead and cuts it back when a step fails. The
 * writers share one process-wide set of fault counters, and the device folders sit in a
 * process-wide map behind a mutex.
 */
#include "core/FileUtils.h"

#include "platform/FileSystem.h"
#include "platform/SystemErrorText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryFile>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <algorithm>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel {

QString FileError::userMessage() const
{
    return QStringLiteral("无法读写文件“%1”：%2").arg(QDir::toNativeSeparators(path()), detail());
}

// One instance serves the whole process, so failWriteAt counts down across WriteToSaveFile,
// AtomicWriteFile and AppendToFile together. While diskFull is set, the write counter is not
// reached and keeps its value.
FileFaults& TestFileFaults()
{
    static FileFaults faults;
    return faults;
}

namespace {

// The cause of the last failed system call, in the user's words.
QString Cause()
{
    // Reads errno as it stands, so nothing that may change it should come between the failed call
    // and this one. Callers set it to 0 beforehand because Qt can fail without a system call, and
    // an old cause would then be shown.
    return ErrnoCauseText(errno);
}

// Where each data folder keeps the files of this device (KeepDeviceFilesIn).
struct DeviceFolders {
    QMutex mutex;
    QHash<QString, QString> chosen;
};

DeviceFolders& ChosenDeviceFolders()
{
    static DeviceFolders folders;
    return folders;
}

QString FolderKey(const QString& folder)
{
    // Makes spellings such as "/d/stores/" and "/d/stores" the same map key. Links are not
    // resolved, so a folder reached through one has a key of its own.
    return QDir::cleanPath(QDir(folder).absolutePath());
}

QString WithSeparator(const QString& folder)
{
    return folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator()) ? folder : folder + QLatin1Char('/');
}

bool Trip(int& counter)
{
    if (counter <= 0)
        return false;
    // Fires once, on the nth call: a counter of 3 gives false, false, true, then stays at 0 and
    // gives false from there on.
    return --counter == 0;
}

} // namespace

std::filesystem::path FsPath(const QString& path)
{
#ifdef _WIN32
    // The wide string keeps names outside the local code page intact; elsewhere the bytes are
    // those Qt itself uses for file names.
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

void WriteToSaveFile(QSaveFile& file, const QByteArray& bytes)
{
    FileFaults& faults = TestFileFaults();
    if (faults.diskFull || Trip(faults.failWriteAt))
        throw FileError(file.fileName(), QStringLiteral("写入失败：磁盘空间不足"));
    errno = 0;
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileError(file.fileName(), QStringLiteral("写入失败：") + Cause());
}

void CommitSaveFile(QSaveFile& file)
{
    FileFaults& faults = TestFileFaults();
    const QString path = file.fileName();
#ifdef Q_OS_UNIX
    // The data must reach the disk before commit() renames it into place; otherwise a crash could
    // leave the new name on incomplete content.
    if (Trip(faults.failSyncAt) || !file.flush() || !SyncFileDescriptor(file.handle())) {
        file.cancelWriting();
        throw FileError(path, QStringLiteral("无法写到磁盘上：") + Cause());
    }
#endif
    if (Trip(faults.failRenameAt)) {
        file.cancelWriting();
        throw FileError(path, QStringLiteral("无法替换原文件"));
    }
    errno = 0;
    if (!file.commit())
        throw FileError(path, QStringLiteral("无法替换原文件：") + Cause());
    SyncFolder(QFileInfo(path).absolutePath());
}

QString SaveTempPrefix(const QString& fileName)
{
    // RemoveStaleSaveTemps builds its filter from this prefix too, so temporary files left under
    // an older prefix are no longer found once it changes.
    return QStringLiteral("~syncthing~") + fileName + QLatin1Char('.');
}

void AtomicWriteFile(const QString& path, const QByteArray& bytes)
{
    // A link is followed, so the file it names is replaced and the link stays.
    QFileInfo target(path);
    // The limit of 40 ends the loop when links point at each other in a circle.
    for (int depth = 0; target.isSymLink() && depth < 40; ++depth)
        target.setFile(target.symLinkTarget());
    // The temporary file is made in the target's own folder because a rename cannot cross file
    // systems. Until setAutoRemove(false) below, each throw lets the destructor delete it, and the
    // old file stays whole.
    QTemporaryFile file(target.absoluteDir().filePath(SaveTempPrefix(target.fileName()) + QStringLiteral("XXXXXX.tmp")));
    errno = 0;
    if (!file.open())
        throw FileError(path, QStringLiteral("无法在文件旁建立临时文件：") + Cause());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    FileFaults& faults = TestFileFaults();
    if (faults.diskFull || Trip(faults.failWriteAt))
        throw FileError(path, QStringLiteral("写入失败：磁盘空间不足"));
    errno = 0;
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileError(path, QStringLiteral("写入失败：") + Cause());
#ifdef Q_OS_UNIX
    if (Trip(faults.failSyncAt) || !SyncFileDescriptor(file.handle()))
        throw FileError(path, QStringLiteral("无法写到磁盘上：") + Cause());
#endif
    file.close();
    if (Trip(faults.failRenameAt))
        throw FileError(path, QStringLiteral("无法替换原文件"));
    // A plain rename replaces the target in one step; QFile::rename would
    // refuse an existing one.
    std::error_code error;
    std::filesystem::rename(FsPath(file.fileName()), FsPath(target.absoluteFilePath()), error);
    if (error)
        throw FileError(path, QStringLiteral("无法替换原文件：") + ErrorCodeCauseText(error));
    // The rename has succeeded, so the content now belongs to the target and the destructor has
    // nothing left to clean up.
    file.setAutoRemove(false);
    SyncFolder(target.absolutePath());
}

QByteArray ReadWholeFile(const QString& path)
{
    QFile file(path);
    errno = 0;
    if (!file.open(QIODevice::ReadOnly)) {
        // Qt refuses a folder without a system error to name.
        if (QFileInfo(path).isDir())
            throw FileError(path, QStringLiteral("它是文件夹，不是文件"));
        throw FileError(path, QStringLiteral("无法打开：") + Cause());
    }
    // Read at its size in one piece (readAll grows its buffer by doubling: a
    // 20 MB store would be held in 32 MiB), then whatever was appended since.
    QByteArray bytes(qMax<qint64>(file.size(), 0), Qt::Uninitialized);
    const qint64 got = bytes.isEmpty() ? 0 : file.read(bytes.data(), bytes.size());
    // The buffer starts uninitialized, so the part that was not filled must go: a file that shrank
    // from 100 to 60 bytes since size() leaves 60. A failed read gives -1, which empties the
    // buffer, and the error check below throws.
    bytes.truncate(qMax<qint64>(got, 0));
    if (got >= 0 && file.error() == QFileDevice::NoError)
        bytes += file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileError(path, QStringLiteral("读取失败：") + Cause());
    return bytes;
}

QByteArray ReadFilePart(const QString& path, qint64 offset, qint64 length)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        throw FileError(path, QStringLiteral("无法打开：") + Cause());
    // Near the end of the file this returns fewer bytes without an error: offset 90 and length 20
    // in a 100-byte file give 10. Callers that need the full length must check the size.
    QByteArray bytes = file.read(length);
    if (file.error() != QFileDevice::NoError)
        throw FileError(path, QStringLiteral("读取失败：") + Cause());
    return bytes;
}

void AppendToFile(const QString& path, qint64 keep, const QByteArray& bytes)
{
    FileFaults& faults = TestFileFaults();
#ifdef Q_OS_UNIX
    // Without O_CREAT a missing file is an error here, not a new file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError(path, QStringLiteral("无法打开以写入"));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Undoes a partial append by cutting back to `keep` bytes. The reason, including Cause(), is
    // built before the call, so the truncate and sync in here cannot replace the errno it reports.
    auto fail = [&](const QString& reason) {
        if (::ftruncate(fd, keep) == 0)
            SyncFileDescriptor(fd);
        throw FileError(path, reason);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw FileError(path, QStringLiteral("无法读取文件大小"));
    if (st.st_size != keep && ::ftruncate(fd, keep) != 0)
        throw FileError(path, QStringLiteral("无法截断文件"));
    if (faults.diskFull || Trip(faults.failWriteAt))
        fail(QStringLiteral("写入失败：磁盘空间不足"));
    qint64 done = 0;
    while (done < bytes.size()) {
        // pwrite may take only part of the data. With keep 100 and 50 bytes to write, a first call
        // that takes 30 is followed by one for the other 20 at offset 130.
        const ssize_t n = ::pwrite(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done), keep + done);
        if (n <= 0)
            fail(QStringLiteral("写入失败：") + Cause());
        done += n;
    }
    if (Trip(faults.failSyncAt) || !SyncFileDescriptor(fd))
        fail(QStringLiteral("无法写到磁盘上：") + Cause());
#else
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        throw FileError(path, QStringLiteral("无法打开以写入：") + Cause());
    auto fail = [&](const QString& reason) {
        file.resize(keep);
        throw FileError(path, reason);
    };
    if (!file.resize(keep) || !file.seek(keep))
        throw FileError(path, QStringLiteral("无法截断文件"));
    if (faults.diskFull || Trip(faults.failWriteAt))
        fail(QStringLiteral("写入失败：磁盘空间不足"));
    if (file.write(bytes) != bytes.size() || !file.flush())
        fail(QStringLiteral("写入失败：") + Cause());
    if (Trip(faults.failSyncAt))
        fail(QStringLiteral("无法写到磁盘上：") + Cause());
#endif
}

FileIdentity IdentityOf(const QString& path)
{
    FileIdentity id;
#ifdef Q_OS_UNIX
    struct stat st {};
    // stat follows links, so a link has the identity of the file it names. Any failure, not just a
    // missing file, leaves `exists` unset.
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
    // Milliseconds scaled to the unit of the other branch: 5 ms becomes 5000000 ns. The inode is
    // not filled in here, so size and time alone tell files apart.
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
        // Prepending puts parents first for mkdir: if only "/a" exists, "/a/b/c" gives "/a/b",
        // then "/a/b/c". Reaching the root, which is its own parent, ends the walk.
        missing.prepend(probe);
        const QString parent = QFileInfo(probe).path();
        if (parent == probe)
            break;
        probe = parent;
    }
    for (const QString& folder : missing) {
        // A failed mkdir is accepted when the folder is there after all, since another process may
        // have made it in the meantime.
        if (!QDir().mkdir(folder) && !QDir(folder).exists())
            return false;
        SetOwnerOnlyFolder(folder);
    }
    return QDir(absolute).exists();
}

void KeepDeviceFilesIn(const QString& dataFolder, const QString& deviceFolder)
{
    DeviceFolders& folders = ChosenDeviceFolders();
    const QMutexLocker locker(&folders.mutex);
    // Choosing the data folder itself drops the entry, which brings back the default in
    // DeviceFolderOf.
    if (FolderKey(dataFolder) == FolderKey(deviceFolder))
        folders.chosen.remove(FolderKey(dataFolder));
    else
        folders.chosen.insert(FolderKey(dataFolder), WithSeparator(deviceFolder));
}

QString DeviceFolderOf(const QString& dataFolder)
{
    {
        DeviceFolders& folders = ChosenDeviceFolders();
        const QMutexLocker locker(&folders.mutex);
        const auto it = folders.chosen.constFind(FolderKey(dataFolder));
        if (it != folders.chosen.constEnd())
            return it.value();
    }
    return WithSeparator(dataFolder);
}

QString DeviceFilePath(const QString& storePath, const QString& name)
{
    // Plain concatenation works because DeviceFolderOf returns its folder with a separator at the
    // end on both paths.
    return DeviceFolderOf(QFileInfo(storePath).absolutePath()) + name;
}

// Matches by name alone and cannot tell a leftover from a temporary file in use, so call it only
// while no save of this store is under way. The count covers files actually removed.
int RemoveStaleSaveTemps(const QString& path)
{
    const QFileInfo target(path);
    const QDir dir = target.absoluteDir();
    auto randomPart = [](QStringView tail) {
        return tail.size() == 6 && std::all_of(tail.begin(), tail.end(), [](QChar c) {
                   return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
               });
    };
    // "~syncthing~<name>.XXXXXX.tmp" from AtomicWriteFile, and "<name>.XXXXXX"
    // from the writers of earlier versions and from the streaming writers.
    const QString prefix = SaveTempPrefix(target.fileName());
    const QString oldPrefix = target.fileName() + QLatin1Char('.');
    const QString suffix = QStringLiteral(".tmp");
    int removed = 0;
    const QStringList names = dir.entryList({prefix + QStringLiteral("??????") + suffix, oldPrefix + QStringLiteral("??????")},
                                            QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        // The new form ends in ".tmp", so just the six characters after the prefix are taken; in
        // the old form they are the whole rest of the name.
        const QStringView tail =
            name.startsWith(prefix) ? QStringView(name).mid(prefix.size(), 6) : QStringView(name).mid(oldPrefix.size());
        if (randomPart(tail) && QFile::remove(dir.filePath(name)))
            ++removed;
    }
    return removed;
}

QString IdentityText(const FileIdentity& id)
{
    if (!id.exists)
        return QStringLiteral("-");
    // IdentityFromText reads this back by position, so order and separator must stay in step:
    // inode 12, size 300 and time 5 give "12:300:5".
    return QStringLiteral("%1:%2:%3").arg(id.inode).arg(id.size).arg(id.mtimeNs);
}

FileIdentity IdentityFromText(const QString& text)
{
    FileIdentity id;
    if (text == QLatin1String("-"))
        return id;
    const QStringList parts = text.split(QLatin1Char(':'));
    bool ok[3] = {};
    if (parts.size() == 3) {
        id.inode = parts[0].toULongLong(&ok[0]);
        id.size = parts[1].toLongLong(&ok[1]);
        id.mtimeNs = parts[2].toLongLong(&ok[2]);
    }
    // Text that cannot be parsed still counts as an existing file, so it is not mistaken for "-",
    // the mark of a missing one.
    id.exists = true;
    if (!(ok[0] && ok[1] && ok[2]))
        id.size = -1;   // matches no file
    return id;
}

} // namespace nimbrel
