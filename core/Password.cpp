/*
 * Checks a typed password against a stored hash and holds the session key made from it. The check
 * hashes the salt followed by the text, while the key starts from a hash of the text alone.
 * DeriveSessionKey does not verify its input, so any PasswordTest has to come first.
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
} // namespace

bool PasswordMatches(const QString& salt, const QString& typed, const QString& expectedHash)
{
    QString salted = salt + typed;
    const QString hash = HashString(salted, 2);
    WipeString(salted);
    return HashEquals(hash, expectedHash);
}

bool PasswordTest(const QString& typed)
{
    return PasswordMatches(Global().passwordSalt, typed, Global().storedHash);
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
    // Empty input leaves an earlier session key in place.
    if (typed.isEmpty())
        return;
    QString key = SessionKeyFor(typed);
    SessionKey() = SecureBytes::fromUtf8(key);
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
    // Table keys already derived are dropped too, or they would outlive the session key.
    ClearTableKeyCache();
}

void ScrubPassword(QString& typed)
{
    typed = GetRandomStr(16, 0);
    typed.clear();
}

} // namespace nimbrel
