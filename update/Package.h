#pragma once
// Our package format: one file compressed with zlib behind a small header.
//   bytes 0..7   "NBPKG\x01\r\n"  (magic and format version)
//   bytes 8..15  unpacked size, unsigned 64-bit little-endian
//   bytes 16..   one zlib stream (RFC 1950), nothing after it

#include <QString>

namespace nimbrel::upd {

// Packs `source` into `package` (written atomically). False on any error,
// with the reason in *error.
bool CompressFile(const QString& source, const QString& package, QString* error = nullptr);

// Unpacks `package` into `target`. The package must announce exactly
// `listedSize` bytes and its stream must give exactly that many: unpacking
// stops as soon as the output would grow past the listed size. The target is
// written atomically and owner-only; on failure it is left as it was.
bool DeCompressFile(const QString& package, const QString& target, qint64 listedSize, QString* error = nullptr);

} // namespace nimbrel::upd
