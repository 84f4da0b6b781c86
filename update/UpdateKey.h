#pragma once
// The publisher's Ed25519 key: the public half that this build trusts, and the
// file form of a secret key for the publisher's tool and the tests.

#include <QByteArray>
#include <QString>

namespace nimbrel::upd {

// The public key (32 bytes) update lists must be signed with, set when the
// program is built (CMake cache variable NIMBREL_UPDATE_PUBLIC_KEY; without it
// the build makes a development key pair of its own in the build folder).
QByteArray UpdatePublicKey();

struct KeyPair {
    QByteArray publicKey;   // 32 bytes
    QByteArray secretKey;   // 64 bytes (libsodium form: seed + public key)
};

// A new random key pair.
KeyPair MakeKeyPair();
// The key pair of a 32-byte seed.
KeyPair KeyPairFromSeed(const QByteArray& seed);

// A secret key file holds the seed as 64 hex digits on one line. Returns an
// empty pair when the file cannot be read or holds no seed.
KeyPair ReadSecretKeyFile(const QString& path);
// Writes the seed of the pair, owner-only. Throws FileError.
void WriteSecretKeyFile(const QString& path, const KeyPair& pair);

} // namespace nimbrel::upd
