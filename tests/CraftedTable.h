#pragma once
// Unencrypted table files built byte by byte, for inputs the program's own
// writer never makes (counts and lengths beyond the format's limits) but a
// crafted or damaged file can hold. The checksum is right, so only the
// reader's own checks stand between such a file and the table.

#include <QByteArray>

#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace nimbrel::testing {

class CraftedTable {
public:
    CraftedTable& Varint(std::uint64_t v)
    {
        while (v >= 0x80) {
            m_body.append(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        m_body.append(static_cast<char>(v));
        return *this;
    }
    CraftedTable& EmptyCells(std::uint64_t n)
    {
        m_body.append(QByteArray(static_cast<qsizetype>(n), '\x04'));   // tag 4: empty text
        return *this;
    }
    CraftedTable& Text(const QByteArray& utf8)
    {
        m_body.append('\x00');
        Varint(static_cast<std::uint64_t>(utf8.size()));
        m_body.append(utf8);
        return *this;
    }
    // The whole file: header (mode 0, no sealed columns), body, checksum.
    QByteArray File() const
    {
        QByteArray file("NIMBRELT");
        file.append('\x01').append('\x00');   // version 1
        file.append('\x00').append('\x00');   // mode 0, flags
        file.append(QByteArray(13, '\0'));    // no sealed columns
        std::uint64_t len = static_cast<std::uint64_t>(m_body.size());
        for (int i = 0; i < 8; ++i)
            file.append(static_cast<char>((len >> (8 * i)) & 0xff));
        file.append(m_body);
        static const char domain[] = "Nimbrel.Table.checksum.v1";
        unsigned char sum[32];
        crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(file.constData()),
                           static_cast<std::size_t>(file.size()), reinterpret_cast<const unsigned char*>(domain),
                           sizeof domain - 1);
        file.append(reinterpret_cast<const char*>(sum), sizeof sum);
        return file;
    }

private:
    QByteArray m_body;
};

} // namespace nimbrel::testing
