#pragma once
// Hashing and text encryption. Stored password hashes, backup archives and
// both data files depend on these functions: their constants must never change.

#include "core/SecureBytes.h"

#include <QByteArray>
#include <QString>

#include <chrono>

namespace nimbrel {

// Argon2id of the text with the fixed application salt; returns the lower-case
// hex of 32 bytes (64 characters). Deterministic across runs and machines.
// Mode 2 is the only mode the program uses; any other mode is rejected.
QString HashString(const QString& text, int mode = 2);

// Compares two hash texts in constant time (for equal lengths).
bool HashEquals(const QString& a, const QString& b);

// Deterministic authenticated encryption of a text: the same text and key give
// the same result. The output is printable ASCII. An empty key text selects a
// fixed domain key, which makes the result an obfuscation only: whoever has
// this program can reverse it.
QString Encrypt(const QString& text, const QString& key);

// Reverses Encrypt. Text that is not a valid ciphertext under the key gives an
// empty text and *ok = false.
QString Decrypt(const QString& text, const QString& key, bool* ok = nullptr);

// Exactly `length` letters and digits from the system's secure random source.
// Kind 0 is the only kind the program uses.
QString GetRandomStr(int length, int kind = 0);

// ---- The login's key derivation --------------------------------------------
// One Argon2id run over the password and the installation's salt gives one
// output; the stored verifier, the session key and the backup archive key are
// each derived from it with crypto_kdf under their own context, so a guess
// costs an attacker what a login costs the user.

// The scheme name kept in the configuration (an empty name: the original
// scheme of HashString and the unsalted session key, read only for old data).
inline constexpr char kLoginSchemeName[] = "argon2id-kdf1";

struct LoginKdf {
    QString scheme; // kLoginSchemeName, or empty for the original scheme
    quint64 opsLimit = 0; // Argon2id passes
    quint64 memoryKiB = 0; // Argon2id memory
    QByteArray salt; // 16 random bytes

    // True for the current scheme with parameters it can run.
    bool IsCurrent() const;
};

// The bounds within which stored or received parameters are run; anything
// else is refused rather than allowed to ask for unbounded time or memory.
inline constexpr quint64 kLoginMinMemoryKiB = 8 * 1024;
inline constexpr quint64 kLoginMaxMemoryKiB = 1024 * 1024;
inline constexpr quint64 kLoginMaxOps = 64;

struct LoginKeys {
    QString verifier; // 64 hex characters, kept in the configuration
    QString sessionKey; // the key text both stores are sealed under
    SecureBytes archiveKey; // 32 bytes, the backup archives' key
};

// Runs the one derivation. Raises std::invalid_argument for parameters that
// are not IsCurrent(), std::runtime_error when the memory cannot be had.
LoginKeys DeriveLoginKeys(const QString& password, const LoginKdf& kdf);

// Parameters for a new password: a fresh salt, at least 64 MiB (up to
// `maxMemoryKiB` where it can be allocated) and as many passes as make one
// derivation cost about `target` on this machine. Takes one short trial run.
LoginKdf CalibrateLoginKdf(std::chrono::milliseconds target = std::chrono::milliseconds(500), quint64 maxMemoryKiB = 256 * 1024);

// True for a key text made by DeriveLoginKeys (as opposed to the original
// scheme's session key); *key then receives its 32 bytes.
bool DecodeDerivedKeyText(const SecureBytes& keyText, SecureBytes* key);

// The key of a data table sealed under a derived session key: a keyed
// BLAKE2b of the table's key argument under a crypto_kdf subkey.
SecureBytes DerivedTableKey(const SecureBytes& sessionKey, const QString& keyArgument);

// A 16-byte check of an archive key that a trailer carries, so the restore
// question knows a wrong password before reading the archive.
QByteArray ArchiveKeyCheck(const SecureBytes& archiveKey);

} // namespace nimbrel
