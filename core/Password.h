#pragma once
// The login password rules: the password test against the stored salted hash
// and the session key under which both data files are read and written. The
// window counts as locked exactly when the session key is empty.

#include <QString>

namespace nimbrel {

// True when HashString (password salt + typed, 2) equals the stored hash.
bool PasswordTest(const QString& typed);
// The same test against any salt and expected hash (constant-time compare).
bool PasswordMatches(const QString& salt, const QString& typed, const QString& expectedHash);

// Session key := Encrypt (HashString (typed, 2), empty key); an empty text
// leaves the session key unchanged.
void DeriveSessionKey(const QString& typed);
// The session key a password gives, without setting it (password change).
QString SessionKeyFor(const QString& typed);
// A copy of the session key text; wipe it (WipeString) when done.
QString SessionKeyText();
bool HasSessionKey();
// Wipes the session key and every table key derived from it.
void ClearSessionKey();

// Overwrites a typed password in place with 16 random characters, then empties it.
void ScrubPassword(QString& typed);

} // namespace nimbrel
