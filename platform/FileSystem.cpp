/*
 * Wraps fsync and permission calls in small functions that keep no state; outside Unix the two
 * flushing functions do nothing.
 */
#include "platform/FileSystem.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace nimbrel {

bool SyncFileDescriptor(int fd)
{
#ifdef Q_OS_UNIX
    return ::fsync(fd) == 0;
#else
    Q_UNUSED(fd);
    return true;
#endif
}

void SyncFolder(const QString& folder)
{
#ifdef Q_OS_UNIX
    // O_DIRECTORY makes the open fail when the path is not a folder, and a failed open skips the
    // flush silently.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(folder);
#endif
}

void SetOwnerOnly(const QString& path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void SetOwnerOnlyFolder(const QString& path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace nimbrel
