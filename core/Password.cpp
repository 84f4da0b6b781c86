/*
 * Checks a typed password against the stored hash and keeps the session's keys. An empty loginKdf
 * scheme selects a salted hash check and a key made from the password's hash; a current scheme
 * gets verifier, session key and archive key from DeriveLoginKeys. The keys sit in function-local
 * statics that AdmitPassword and DeriveSessionKey fill and ClearSessionKey empties. The scheme,
 * salt and hash in Global() must be set before a check.
 */
#include "core/Password.h"

#include "core/CryptUtils.h"
#include "core/Global.h"
#include "core/SecureBytes.h"

namespace nimbrel {

namespace {
// The session key lives here only, in memory that is wiped when it is cleared.
SecureBytes& SessionKey()
{
    static SecureBytes key;
    return key;
}
SecureBytes& ArchiveKey()
{
    static SecureBytes key;
    return key;
}
SecureBytes& PreviousKey()
{
    static SecureBytes key;
    return key;
}
} // namespace

bool PasswordMatches(const LoginKdf& kdf, const QString& salt, const QString& typed, const QString& expectedHash)
{
    if (kdf.scheme.isEmpty())
        return PasswordMatches(salt, typed, expectedHash);
    if (!kdf.IsCurrent())
        return false; // parameters nobody wrote: never a match
    return HashEquals(DeriveLoginKeys(typed, kdf).verifier, expectedHash);
}

bool PasswordMatches(const QString& salt, const QString& typed, const QString& expectedHash)
{
    QString salted = salt + typed;
    const QString hash = HashString(salted, 2);
    // The joined text holds the password in clear, so it is wiped as soon as it is hashed.
    WipeString(salted);
    return HashEquals(hash, expectedHash);
}

bool PasswordTest(const QString& typed)
{
    return PasswordMatches(Global().loginKdf, Global().passwordSalt, typed, Global().storedHash);
}

bool AdmitPassword(const QString& typed)
{
    const GlobalValues& g = Global();
    if (g.loginKdf.scheme.isEmpty()) {
        if (!PasswordMatches(g.passwordSalt, typed, g.storedHash))
            return false;
        DeriveSessionKey(typed);
        return true;
    }
    if (!g.loginKdf.IsCurrent())
        return false;
    // One derivation yields both the verifier and the keys, so a login does not run it twice.
    LoginKeys keys = DeriveLoginKeys(typed, g.loginKdf);
    const bool match = HashEquals(keys.verifier, g.storedHash);
    // An empty password that matches is admitted but sets no keys, just as DeriveSessionKey
    // ignores empty text.
    if (match && !typed.isEmpty())
        SetSessionKeys(keys);
    WipeString(keys.sessionKey);
    return match;
}

// Replaces both keys together so they stem from the same derivation. The caller still owns the
// text in keys.sessionKey and wipes it.
void SetSessionKeys(const LoginKeys& keys)
{
    SessionKey() = SecureBytes::fromUtf8(keys.sessionKey);
    ArchiveKey() = keys.archiveKey;
}

QString SessionKeyFor(const QString& typed, const LoginKdf& kdf)
{
    if (kdf.scheme.isEmpty())
        return SessionKeyFor(typed);
    return DeriveLoginKeys(typed, kdf).sessionKey;
}

// Checks like AdmitPassword but hands the key to the caller and leaves the session's keys
// unchanged.
std::optional<QString> SessionKeyIfMatches(const QString& typed)
{
    const GlobalValues& g = Global();
    if (g.loginKdf.scheme.isEmpty()) {
        if (!PasswordMatches(g.passwordSalt, typed, g.storedHash))
            return std::nullopt;
        return SessionKeyFor(typed);
    }
    if (!g.loginKdf.IsCurrent())
        return std::nullopt;
    LoginKeys keys = DeriveLoginKeys(typed, g.loginKdf);
    if (!HashEquals(keys.verifier, g.storedHash)) {
        WipeString(keys.sessionKey);
        return std::nullopt;
    }
    return keys.sessionKey;
}

SecureBytes SessionArchiveKey()
{
    return ArchiveKey();
}

QString SessionKeyFor(const QString& typed)
{
    QString hash = HashString(typed, 2);
    QString key = Encrypt(hash, QString());
    WipeString(hash);
    return key;
}

void DeriveSessionKey(const QString& typed)
{
    if (typed.isEmpty())
        return;
    if (!Global().loginKdf.scheme.isEmpty()) {
        LoginKeys keys = DeriveLoginKeys(typed, Global().loginKdf);
        SetSessionKeys(keys);
        WipeString(keys.sessionKey);
        return;
    }
    QString key = SessionKeyFor(typed);
    SessionKey() = SecureBytes::fromUtf8(key);
    // This scheme yields no archive key; one left from an earlier login would not belong to the
    // new session key.
    ArchiveKey().clear();
    WipeString(key);
}

QString SessionKeyText()
{
    const SecureBytes& key = SessionKey();
    return QString::fromUtf8(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size()));
}

bool HasSessionKey() { return !SessionKey().empty(); }

void ClearSessionKey()
{
    SessionKey().clear();
    ArchiveKey().clear();
    PreviousKey().clear();
    ClearTableKeyCache();
}

void SetPreviousSessionKey(const QString& key)
{
    PreviousKey() = SecureBytes::fromUtf8(key);
}

QString PreviousSessionKeyText()
{
    const SecureBytes& key = PreviousKey();
    return QString::fromUtf8(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size()));
}

void ScrubPassword(QString& typed)
{
    typed = GetRandomStr(16, 0);
    typed.clear();
}

} // namespace nimbrel
