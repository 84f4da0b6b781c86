#pragma once
// The key recipes of the table file, written out independently of the data
// table so the known answers pin them: a table key is Argon2id (1 pass,
// 64 MiB) of the key text with a salt of BLAKE2b-128 of the key argument
// keyed by "Nimbrel.TableKey.salt.v1"; the file's 16-byte key check is
// BLAKE2b of the table key keyed by "Nimbrel.TableKey.check.v1"; the column
// key is BLAKE2b-256 of the key argument keyed by
// "Nimbrel.ColumnKey.v1.obfuscate"; the checksum of an unencrypted file is
// BLAKE2b-256 keyed by "Nimbrel.Table.checksum.v1".
// The login's derivation: one Argon2id output of the password under the
// record's salt, passes and memory; the verifier, the session key
// ("kdf1:" + base64url) and the archive key are crypto_kdf subkeys 1 of it
// under "NmbrVrfy", "NmbrSess" and "NmbrArch"; a table key under a session
// key of that kind is BLAKE2b-256 of the key argument keyed by the
// "NmbrTabl" subkey of the session key.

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

inline QByteArray KdfSubkey(const QByteArray& master, const char* context)
{
    QByteArray out(32, '\0');
    crypto_kdf_derive_from_key(reinterpret_cast<unsigned char*>(out.data()), 32, 1, context,
                               reinterpret_cast<const unsigned char*>(master.constData()));
    return out;
}

// The one Argon2id output of the login; the parameters as the record keeps them.
template <typename Kdf> inline QByteArray LoginOutput(const QString& password, const Kdf& kdf)
{
    if (sodium_init() < 0)
        return {};
    const QByteArray text = password.toUtf8();
    QByteArray out(32, '\0');
    if (crypto_pwhash(reinterpret_cast<unsigned char*>(out.data()), 32, text.constData(),
                      static_cast<unsigned long long>(text.size()), reinterpret_cast<const unsigned char*>(kdf.salt.constData()),
                      kdf.opsLimit, static_cast<std::size_t>(kdf.memoryKiB) * 1024u, crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        return {};
    return out;
}

inline QByteArray TableKey(const QString& keyText, const QString& keyArgument)
{
    if (sodium_init() < 0)
        return {};
    if (keyText.startsWith(QLatin1String("kdf1:"))) {
        const QByteArray session =
            QByteArray::fromBase64(keyText.mid(5).toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const QByteArray subkey = KdfSubkey(session, "NmbrTabl");
        const QByteArray arg = keyArgument.toUtf8();
        QByteArray key(32, '\0');
        crypto_generichash(reinterpret_cast<unsigned char*>(key.data()), 32,
                           reinterpret_cast<const unsigned char*>(arg.constData()), static_cast<std::size_t>(arg.size()),
                           reinterpret_cast<const unsigned char*>(subkey.constData()), 32);
        return key;
    }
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
