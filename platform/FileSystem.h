#pragma once
// The file system calls the atomic writer and the key files need beyond Qt:
// flushing a file and a folder to the disk, and owner-only modes. Qt Core
// only (library nimbrel_platform_core), so core and the build tools take it.

#include <QString>

namespace nimbrel {

// Flushes what was written through the open file descriptor (fsync) to the
// disk; true when it is there. Always true where the system has no such call
// for descriptors (Windows: Qt's commit flushes).
bool SyncFileDescriptor(int fd);

// Makes the folder's entries (a rename into it, a new file) durable. POSIX
// keeps them in the folder itself, so a crash right after a rename may undo
// it until the folder is flushed. Best effort: nothing to report on failure.
void SyncFolder(const QString& folder);

// Readable and writable by the owner only (0600).
void SetOwnerOnly(const QString& path);
// Readable, writable and enterable by the owner only (0700).
void SetOwnerOnlyFolder(const QString& path);

} // namespace nimbrel
