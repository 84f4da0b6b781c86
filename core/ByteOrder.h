#pragma once
// Little-endian integers in byte buffers: the order every file format of the
// program stores its numbers in, whatever the machine's own order is.

#include <QByteArray>
#include <QtGlobal>

namespace nimbrel {

// Appends the lowest `bytes` bytes of v, lowest first.
inline void PutLE(QByteArray& out, quint64 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

inline void PutU16(QByteArray& out, quint16 v) { PutLE(out, v, 2); }
inline void PutU32(QByteArray& out, quint32 v) { PutLE(out, v, 4); }
inline void PutU64(QByteArray& out, quint64 v) { PutLE(out, v, 8); }

// Reads `bytes` (at most 8) bytes from p, lowest first. The caller makes sure
// they are there.
inline quint64 GetLE(const char* p, int bytes)
{
    quint64 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | quint8(p[i]);
    return v;
}

inline quint16 GetU16(const char* p) { return quint16(GetLE(p, 2)); }
inline quint32 GetU32(const char* p) { return quint32(GetLE(p, 4)); }
inline quint64 GetU64(const char* p) { return GetLE(p, 8); }

} // namespace nimbrel
