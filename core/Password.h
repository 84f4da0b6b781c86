#pragma once
// The login password rules: the password test against the stored salted hash
// and the session key under which both data files are read and written. The
// window counts as locked exactly when the session key is empty.

#include "core/CryptUtils.h"
#include "core/SecureBytes.h"

#include <QString>

#include <optional>

namespace nimbrel {

// True when the typed password gives the stored hash: under the login's
// derivation its verifier, under the original scheme HashString (password
// salt + typed, 2).
bool PasswordTest(const QString& typed);
// The original scheme's test against any salt and expected hash
// (constant-time compare).
bool PasswordMatches(const QString& salt, const QString& typed, const QString& expectedHash);
// The test under a given derivation (the original scheme when it is empty).
bool PasswordMatches(const LoginKdf& kdf, const QString& salt, const QString& typed, const QString& expectedHash);

// The login and the unlock: tests the password and, when it matches, sets
// the session key (and the archive key) from the same derivation. One
// Argon2id run under the login's derivation.
bool AdmitPassword(const QString& typed);

// Sets the session key from the password under the login's derivation; an
// empty text leaves the session key unchanged.
void DeriveSessionKey(const QString& typed);
// Sets the session and archive keys of one derivation already made.
void SetSessionKeys(const LoginKeys& keys);
// The original scheme's session key of a password, without setting it:
// Encrypt (HashString (typed, 2), empty key).
QString SessionKeyFor(const QString& typed);
// The session key under a derivation (the original scheme when it is empty).
QString SessionKeyFor(const QString& typed, const LoginKdf& kdf);
// The session key of the typed password when it matches the stored hash
// (one derivation under the login's scheme), nothing otherwise.
std::optional<QString> SessionKeyIfMatches(const QString& typed);
// The key of new backup archives, from the login's derivation; empty while
// locked and for a session of the original scheme.
SecureBytes SessionArchiveKey();
// A copy of the session key text; wipe it (WipeString) when done.
QString SessionKeyText();
bool HasSessionKey();
// Wipes the session key, the archive key, the previous session key and
// every table key derived from them.
void ClearSessionKey();

// The session key of the password another device replaced, while this
// device still has store files sealed under it: the stores' open reads
// them with it and writes them back under the session key. Empty
// otherwise; a lock wipes it with the session key.
void SetPreviousSessionKey(const QString& key);
QString PreviousSessionKeyText();

// Overwrites a typed password in place with 16 random characters, then empties it.
void ScrubPassword(QString& typed);

} // namespace nimbrel
