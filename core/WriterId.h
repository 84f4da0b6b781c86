#pragma once
// The identity a writer of this device puts into the stores' version vectors.
// A random id per opened table made every run of the program or of the
// command line a new writer, so the vectors grew with every start and a
// deleted row's tombstone could never be known as seen by all. The device
// keeps one id in "Writer.id" in the per-user folder: beside the data folder,
// never in it, so neither a data folder synced to another device nor a backup
// restored elsewhere carries it along.
//
// The program and the command line are different writers of one device
// (both may hold unsaved changes of one store at once, so their save counters
// must not meet); each role gets its own id, derived from the device's.

#include "core/DataTable.h"

#include <QString>

namespace nimbrel {

enum class WriterRole : std::uint8_t { Program, CommandLine };

// The file name in the per-user folder.
inline constexpr char kWriterIdFileName[] = "Writer.id";

// The id of `role` on this device. Reads appFolder/"Writer.id", or makes a
// new device id and writes it there (owner-only, atomically). When the file
// cannot be read or written, or without a per-user folder (empty), the id is
// random for this run: a writer that cannot keep its id only grows the
// version vectors, it loses nothing.
RowId DeviceWriterId(const QString& appFolder, WriterRole role);

// The id of the running program: the device's while a copy holds the
// instance lock of the data folder (so it is the only copy); otherwise (the
// language editor beside the program lets two copies run) a random one, so
// that two copies never write under one id.
RowId ProgramWriterId(const QString& appFolder, const QString& dataFolder);

} // namespace nimbrel
