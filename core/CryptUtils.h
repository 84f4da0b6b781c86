#pragma once
// Hashing and text encryption. Stored password hashes, backup archives and
// both data files depend on these functions: their constants must never change.

#include <QString>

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

} // namespace nimbrel
