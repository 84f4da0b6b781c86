/*
 * Turns the hex text set by the build into the public key that update lists are checked with, and
 * makes, reads and writes signing key pairs. Pairs are derived from a seed through
 * KeyPairFromSeed, so a key file has to hold nothing but the seed. Making and reading report
 * failure as an empty result, while a write error reaches the caller as FileError.
 */
#include "update/UpdateKey.h"

#include "core/FileUtils.h"
#include "update/UpdateFormat.h"

#include <sodium.h>

// Defines NIMBREL_UPDATE_PUBLIC_KEY_HEX, written by the build.
#include "UpdateKey.inc"

namespace nimbrel::upd {

QByteArray UpdatePublicKey()
{
    const QByteArray key = FromHex(QString::fromLatin1(NIMBREL_UPDATE_PUBLIC_KEY_HEX));
    return key.size() == crypto_sign_PUBLICKEYBYTES ? key : QByteArray();
}

KeyPair KeyPairFromSeed(const QByteArray& seed)
{
    KeyPair pair;
    // libsodium reads the seed through a bare pointer, so its length must be checked first.
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (seed.size() != crypto_sign_SEEDBYTES || sodium_init() < 0)
        return pair;
    pair.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    pair.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pair.publicKey.data()),
                             reinterpret_cast<unsigned char*>(pair.secretKey.data()),
                             reinterpret_cast<const unsigned char*>(seed.constData()));
    return pair;
}

KeyPair MakeKeyPair()
{
    if (sodium_init() < 0)
        return {};
    QByteArray seed(crypto_sign_SEEDBYTES, '\0');
    randombytes_buf(seed.data(), static_cast<size_t>(seed.size()));
    KeyPair pair = KeyPairFromSeed(seed);
    sodium_memzero(seed.data(), static_cast<size_t>(seed.size()));
    return pair;
}

KeyPair ReadSecretKeyFile(const QString& path)
{
    try {
        QByteArray text = ReadWholeFile(path);
        QByteArray seed = FromHex(QString::fromLatin1(text.trimmed()));
        sodium_memzero(text.data(), static_cast<size_t>(text.size()));
        KeyPair pair = KeyPairFromSeed(seed);
        if (!seed.isEmpty())
            sodium_memzero(seed.data(), static_cast<size_t>(seed.size()));
        return pair;
    } catch (const FileError&) {
        return {};
    }
}

void WriteSecretKeyFile(const QString& path, const KeyPair& pair)
{
    // The 64-byte secret key begins with its 32-byte seed, which is enough to rebuild both halves.
    const QByteArray seed = pair.secretKey.left(crypto_sign_SEEDBYTES);
    AtomicWriteFile(path, ToHex(seed).toLatin1() + '\n');
}

} // namespace nimbrel::upd
