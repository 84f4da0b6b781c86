#pragma once
// The key recipes of the table file, written out independently of the data
// table so the known answers pin them: a table key is Argon2id (1 pass,
// 64 MiB) of the key text with a salt of BLAKE2b-128 of the key argument
// keyed by "Nimbrel.TableKey.salt.v1"; the file's 16-byte key check is
// BLAKE2b of the table key keyed by "Nimbrel.TableKey.check.v1"; the column
// key is BLAKE2b-256 of the key argument keyed by
// "Nimbrel.ColumnKey.v1.obfuscate"; the checksum of an unencrypted file is
// BLAKE2b-256 keyed by "Nimbrel.Table.checksum.v1".

#include <QByteArray>
#include <QString>

#include <sodium.h>

namespace nimbrel::golden {

inline QByteArray Keyed(const QByteArray& data, const char* domain, std::size_t size)
{
    QByteArray out(static_cast<qsizetype>(size), '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), size,
                       reinterpret_cast<const unsigned char*>(data.constData()), static_cast<std::size_t>(data.size()),
                       reinterpret_cast<const unsigned char*>(domain), std::strlen(domain));
    return out;
}

inline QByteArray TableKey(const QString& keyText, const QString& keyArgument)
{
    if (sodium_init() < 0)
        return {};
    const QByteArray salt = Keyed(keyArgument.toUtf8(), "Nimbrel.TableKey.salt.v1", crypto_pwhash_SALTBYTES);
    const QByteArray text = keyText.toUtf8();
    QByteArray key(32, '\0');
    if (crypto_pwhash(reinterpret_cast<unsigned char*>(key.data()), 32, text.constData(),
                      static_cast<unsigned long long>(text.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                      1, 64u * 1024u * 1024u, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return {};
    return key;
}

// The key check is keyed by the domain text with the table key as the message.
inline QByteArray KeyCheck(const QByteArray& tableKey)
{
    const QByteArray domain("Nimbrel.TableKey.check.v1");
    QByteArray out(16, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), 16,
                       reinterpret_cast<const unsigned char*>(domain.constData()), static_cast<std::size_t>(domain.size()),
                       reinterpret_cast<const unsigned char*>(tableKey.constData()), static_cast<std::size_t>(tableKey.size()));
    return out;
}

inline QByteArray ColumnKey(const QString& keyArgument)
{
    return Keyed(keyArgument.toUtf8(), "Nimbrel.ColumnKey.v1.obfuscate", 32);
}

inline QByteArray Checksum(const QByteArray& content)
{
    return Keyed(content, "Nimbrel.Table.checksum.v1", 32);
}

} // namespace nimbrel::golden
