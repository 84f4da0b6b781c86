#pragma once
// Little-endian integers in byte buffers: the order every file format of the
// program stores its numbers in, whatever the machine's own order is.

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

#include <cstring>

namespace nimbrel {

template <typename T> inline void PutLittleEndian(QByteArray& out, T v)
{
    char bytes[sizeof(T)];
    qToLittleEndian(v, bytes);
    out.append(bytes, qsizetype(sizeof(T)));
}

inline void PutU16(QByteArray& out, quint16 v)
{
    PutLittleEndian(out, v);
}
inline void PutU32(QByteArray& out, quint32 v)
{
    PutLittleEndian(out, v);
}
inline void PutU64(QByteArray& out, quint64 v)
{
    PutLittleEndian(out, v);
}

// The caller makes sure the bytes are there.
inline quint16 GetU16(const char* p)
{
    return qFromLittleEndian<quint16>(p);
}
inline quint32 GetU32(const char* p)
{
    return qFromLittleEndian<quint32>(p);
}
inline quint64 GetU64(const char* p)
{
    return qFromLittleEndian<quint64>(p);
}

// Reads `bytes` (0 to 8) bytes from p, lowest first, as an unsigned number.
inline quint64 GetLE(const char* p, int bytes)
{
    char wide[8] = {};
    std::memcpy(wide, p, size_t(qBound(0, bytes, 8)));
    return qFromLittleEndian<quint64>(wide);
}

} // namespace nimbrel
