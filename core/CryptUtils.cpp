/*
 * Derives login keys, hashes passwords, encrypts texts and draws random text, all on top of
 * libsodium. For a login, one Argon2id run yields a master from which the verifier, session key
 * and archive key branch off; table keys and archive checks are derived in turn from the session
 * and archive keys. Text encryption stands apart: it derives its own key pair from the key text
 * and takes its nonce from the plain text. The public functions that call libsodium's primitives
 * initialise it first, while the internal helpers rely on their caller for that. Intermediate key
 * material is kept mostly in SecureBytes or wiped after use.
 */
#include "core/CryptUtils.h"

#include "core/SecureBytes.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace nimbrel {

namespace {

// Fixed forever: every stored password hash, every session key and so every
// data file depends on these four values. One hash takes about 0.35 s on the development machine.
constexpr char kHashSalt[crypto_pwhash_SALTBYTES + 1] = "Nimbrel.Hash.v1!";
constexpr unsigned long long kHashOpsLimit = 3;
// This limit is in bytes, while the login scheme counts memory in KiB and converts it in
// RunArgon2id.
constexpr std::size_t kHashMemLimit = 64u * 1024u * 1024u;
constexpr std::size_t kHashBytes = 32;

// Domain texts of Encrypt; fixed forever, since stored cells depend on them.
constexpr char kEncryptDomain[] = "Nimbrel.Encrypt.v1.domain-key";   // used for an empty key text
constexpr char kEncryptKeyDerivation[] = "Nimbrel.Encrypt.v1.key-derive!!";
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "NmbrEnc1";
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The static is set once, even when several threads arrive together. sodium_init gives 0 on the
// first success and 1 when the library was already initialised, so both pass. A failure is
// remembered, and each later call throws again.
void EnsureSodium()
{
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium could not be initialised");
}

// Two separate keys, so that the hash which makes the nonce and the cipher never work under the
// same one.
struct EncryptKeys {
    SecureBytes mac{crypto_generichash_KEYBYTES};
    SecureBytes enc{crypto_aead_xchacha20poly1305_ietf_KEYBYTES};
};

// Hashes key text of whatever length down to one 32-byte master, then splits it into subkeys 1 and
// 2. The subkey numbers, the context and the derivation text all enter the result, so a change to
// one of them makes existing ciphertexts unreadable.
EncryptKeys DeriveEncryptKeys(const QString& key)
{
    // The domain text is taken without its terminating zero. It also keeps the hash input from
    // being empty when no key is given.
    SecureBytes material = key.isEmpty()
        ? SecureBytes(reinterpret_cast<const unsigned char*>(kEncryptDomain), sizeof kEncryptDomain - 1)
        : SecureBytes::fromUtf8(key);
    SecureBytes master(crypto_kdf_KEYBYTES);
    crypto_generichash(master.data(), master.size(), material.data(), material.size(),
                       reinterpret_cast<const unsigned char*>(kEncryptKeyDerivation),
                       sizeof kEncryptKeyDerivation - 1);
    EncryptKeys keys;
    crypto_kdf_derive_from_key(keys.mac.data(), keys.mac.size(), 1, kKdfContext, master.data());
    crypto_kdf_derive_from_key(keys.enc.data(), keys.enc.size(), 2, kKdfContext, master.data());
    return keys;
}

// The login scheme's contexts: fixed forever, every file of a new
// installation depends on them.
constexpr char kCtxVerifier[crypto_kdf_CONTEXTBYTES + 1] = "NmbrVrfy";
constexpr char kCtxSession[crypto_kdf_CONTEXTBYTES + 1] = "NmbrSess";
constexpr char kCtxArchive[crypto_kdf_CONTEXTBYTES + 1] = "NmbrArch";
constexpr char kCtxTable[crypto_kdf_CONTEXTBYTES + 1] = "NmbrTabl";
constexpr char kCtxArchiveCheck[crypto_kdf_CONTEXTBYTES + 1] = "NmbrAChk";
constexpr std::size_t kLoginSaltBytes = crypto_pwhash_SALTBYTES;
// Old session keys are base64url text, which never holds a colon.
constexpr char kDerivedKeyPrefix[] = "kdf1:";
// The lowest memory calibration will choose, 64 MiB. It is higher than kLoginMinMemoryKiB, so
// stored parameters between 8 and 64 MiB are still accepted and run.
constexpr quint64 kLoginFloorMemoryKiB = 64 * 1024;

// One Argon2id run; false when the memory cannot be had.
bool RunArgon2id(unsigned char* out, std::size_t outLen, const SecureBytes& password, const unsigned char* salt, quint64 ops,
                 quint64 memoryKiB)
{
    const char* const bytes = password.empty() ? "" : reinterpret_cast<const char*>(password.data());
    return crypto_pwhash(out, outLen, bytes, password.size(), salt, ops, static_cast<std::size_t>(memoryKiB) * 1024u,
                         crypto_pwhash_ALG_ARGON2ID13)
        == 0;
}

// The subkey number is always 1, so the context alone keeps keys from the same master apart; two
// uses must never share one. The master must hold at least 32 bytes, because crypto_kdf reads that
// many without being told its size, and `size` must lie between 16 and 64.
SecureBytes Subkey(const SecureBytes& master, const char* context, std::size_t size = 32)
{
    SecureBytes key(size);
    crypto_kdf_derive_from_key(key.data(), key.size(), 1, context, master.data());
    return key;
}

QString ToHex(const SecureBytes& bytes)
{
    // sodium_bin2hex also writes a terminating zero: 32 bytes need 65 characters here, of which 64
    // go into the text.
    std::vector<char> hex(bytes.size() * 2 + 1);
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    QString text = QString::fromLatin1(hex.data(), static_cast<qsizetype>(bytes.size()) * 2);
    sodium_memzero(hex.data(), hex.size());
    return text;
}

} // namespace

// DeriveLoginKeys runs only what passes here. For example, 3 passes over 65536 KiB with a 16-byte
// salt are accepted, while 0 passes, 4096 KiB or a missing salt are refused.
bool LoginKdf::IsCurrent() const
{
    return scheme == QLatin1String(kLoginSchemeName) && salt.size() == static_cast<qsizetype>(kLoginSaltBytes) && opsLimit >= 1
        && opsLimit <= kLoginMaxOps && memoryKiB >= kLoginMinMemoryKiB && memoryKiB <= kLoginMaxMemoryKiB;
}

// The Argon2id output itself is never handed out; it serves only as the master for three subkeys
// under different contexts. That is why the verifier can be stored: it does not lead back to the
// master or across to the other two keys.
LoginKeys DeriveLoginKeys(const QString& password, const LoginKdf& kdf)
{
    if (!kdf.IsCurrent())
        throw std::invalid_argument("DeriveLoginKeys: unknown scheme or parameters out of range");
    EnsureSodium();
    const SecureBytes typed = SecureBytes::fromUtf8(password);
    SecureBytes output(crypto_kdf_KEYBYTES);
    if (!RunArgon2id(output.data(), output.size(), typed, reinterpret_cast<const unsigned char*>(kdf.salt.constData()),
                     kdf.opsLimit, kdf.memoryKiB))
        throw std::runtime_error("DeriveLoginKeys: out of memory");
    LoginKeys keys;
    keys.verifier = ToHex(Subkey(output, kCtxVerifier));
    const SecureBytes session = Subkey(output, kCtxSession);
    QByteArray encoded = QByteArray(reinterpret_cast<const char*>(session.data()), static_cast<qsizetype>(session.size()))
                             .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The 32 bytes become 43 base64url characters, 48 with the prefix. DecodeDerivedKeyText relies
    // on exactly this form.
    keys.sessionKey = QLatin1String(kDerivedKeyPrefix) + QString::fromLatin1(encoded);
    WipeBytes(encoded);
    keys.archiveKey = Subkey(output, kCtxArchive);
    return keys;
}

LoginKdf CalibrateLoginKdf(std::chrono::milliseconds target, quint64 maxMemoryKiB)
{
    EnsureSodium();
    LoginKdf kdf;
    kdf.scheme = QLatin1String(kLoginSchemeName);
    kdf.salt.resize(static_cast<qsizetype>(kLoginSaltBytes));
    randombytes_buf(kdf.salt.data(), kLoginSaltBytes);
    // One pass over the largest memory the machine gives, timed: Argon2's
    // cost grows with passes times memory, so the rest is arithmetic.
    const SecureBytes trial(reinterpret_cast<const unsigned char*>("calibrate"), 9);
    std::array<unsigned char, 32> out{};
    // A requested limit below the floor is raised to it: 10240 KiB becomes 65536. The default of
    // 262144 KiB passes unchanged.
    quint64 memory = std::clamp(maxMemoryKiB, kLoginFloorMemoryKiB, kLoginMaxMemoryKiB);
    double onePassMs = 0;
    // Each failed try halves the memory, so the default goes from 256 to 128 to 64 MiB, and a
    // failure at the floor raises. The clock restarts with every try, so only the successful run
    // is measured.
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        const bool ran =
            RunArgon2id(out.data(), out.size(), trial, reinterpret_cast<const unsigned char*>(kdf.salt.constData()), 1, memory);
        onePassMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ran)
            break;
        if (memory <= kLoginFloorMemoryKiB)
            throw std::runtime_error("CalibrateLoginKdf: out of memory");
        memory = std::max(kLoginFloorMemoryKiB, memory / 2);
    }
    sodium_memzero(out.data(), out.size());
    const double targetMs = static_cast<double>(target.count());
    // Keeps the divisions below away from zero when the clock saw no measurable time.
    onePassMs = std::max(onePassMs, 0.1);
    // With a 500 ms target, a pass of 120 ms leads to the other branch: 500 / 120 is 4.17, so 5
    // passes at full memory. A pass of 700 ms is already too slow, and the memory shrinks instead.
    if (onePassMs > targetMs) {
        // A slow machine: less memory, one pass, never under the floor.
        const double scaled = static_cast<double>(memory) * targetMs / onePassMs;
        // The integer division rounds down to whole MiB. For 262144 KiB timed at 700 ms against
        // 500 ms, the scaled 187245 KiB becomes 182 MiB, or 186368 KiB.
        memory = std::max(kLoginFloorMemoryKiB, static_cast<quint64>(scaled) / 1024 * 1024);
        kdf.opsLimit = 1;
    } else {
        // Rounded up: the timed pass includes the allocation that further
        // passes do not repeat, so rounding down would fall short.
        kdf.opsLimit = std::clamp<quint64>(static_cast<quint64>(std::ceil(targetMs / onePassMs)), 1, kLoginMaxOps);
    }
    kdf.memoryKiB = memory;
    return kdf;
}

// Recognises the key text by its prefix and then decodes strictly. *key is written only on
// success, and a null `key` merely asks whether the text has this form.
bool DecodeDerivedKeyText(const SecureBytes& keyText, SecureBytes* key)
{
    constexpr std::size_t prefix = sizeof kDerivedKeyPrefix - 1;
    // The size test comes first so that memcmp never reads past a short text; it also refuses a
    // bare prefix with nothing after it.
    if (keyText.size() <= prefix || std::memcmp(keyText.data(), kDerivedKeyPrefix, prefix) != 0)
        return false;
    QByteArray encoded(reinterpret_cast<const char*>(keyText.data() + prefix), static_cast<qsizetype>(keyText.size() - prefix));
    auto decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    WipeBytes(encoded);
    // Exactly 32 bytes are required, because Subkey later uses the result as a crypto_kdf master.
    const bool ok = decoded && decoded.decoded.size() == crypto_kdf_KEYBYTES;
    if (ok && key)
        *key = SecureBytes(reinterpret_cast<const unsigned char*>(decoded.decoded.constData()), crypto_kdf_KEYBYTES);
    WipeBytes(decoded.decoded);
    return ok;
}

// Takes the decoded 32 bytes, not the session key text. The table subkey is the hash key and the
// argument is the message, so each argument gives its own table key, and an empty argument is
// valid as well.
SecureBytes DerivedTableKey(const SecureBytes& sessionKey, const QString& keyArgument)
{
    EnsureSodium();
    const SecureBytes subkey = Subkey(sessionKey, kCtxTable);
    const QByteArray arg = keyArgument.toUtf8();
    SecureBytes key(32);
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(arg.constData()),
                       static_cast<std::size_t>(arg.size()), subkey.data(), subkey.size());
    return key;
}

QByteArray ArchiveKeyCheck(const SecureBytes& archiveKey)
{
    EnsureSodium();
    // 16 bytes is the shortest subkey crypto_kdf makes. The separate context lets the check be
    // stored openly without giving away the archive key.
    const SecureBytes check = Subkey(archiveKey, kCtxArchiveCheck, 16);
    return QByteArray(reinterpret_cast<const char*>(check.data()), static_cast<qsizetype>(check.size()));
}

// Unlike the login derivation, this one has fixed cost and salt, so the result depends on the text
// alone. It raises when the 64 MiB cannot be allocated and never returns a partial hash.
QString HashString(const QString& text, int mode)
{
    if (mode != 2)
        throw std::invalid_argument("HashString: only mode 2 exists");
    EnsureSodium();
    SecureBytes password = SecureBytes::fromUtf8(text);
    // crypto_pwhash takes no null pointer, not even with a length of 0: the
    // empty password is hashed from an empty text.
    const char* const passwordBytes = password.empty() ? "" : reinterpret_cast<const char*>(password.data());
    std::array<unsigned char, kHashBytes> out{};
    if (crypto_pwhash(out.data(), out.size(), passwordBytes, password.size(),
                      reinterpret_cast<const unsigned char*>(kHashSalt), kHashOpsLimit, kHashMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("HashString: out of memory");
    std::array<char, kHashBytes * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), out.data(), out.size());
    sodium_memzero(out.data(), out.size());
    QString result = QString::fromLatin1(hex.data(), kHashBytes * 2);
    sodium_memzero(hex.data(), hex.size());
    return result;
}

bool HashEquals(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    // sodium_memcmp needs equal lengths, so a difference in length is answered at once. Two empty
    // texts count as equal.
    if (x.size() != y.size())
        return false;
    return x.isEmpty() || sodium_memcmp(x.constData(), y.constData(), static_cast<std::size_t>(x.size())) == 0;
}

// The result holds the 24-byte nonce, the ciphertext and the 16-byte tag, in base64url without
// padding. A text of 10 UTF-8 bytes gives 50 bytes and so 67 characters.
QString Encrypt(const QString& text, const QString& key)
{
    EnsureSodium();
    const EncryptKeys keys = DeriveEncryptKeys(key);
    SecureBytes plain = SecureBytes::fromUtf8(text);
    // Synthetic nonce: a keyed hash of the plain text, so equal texts give
    // equal results and different texts never share a nonce.
    QByteArray out(static_cast<qsizetype>(kNonceBytes + plain.size() + kTagBytes), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // The nonce has to be in place before the cipher runs, since the encryption reads it from the
    // start of the same buffer it writes behind.
    crypto_generichash(nonce, kNonceBytes, plain.data(), plain.size(), keys.mac.data(), keys.mac.size());
    unsigned long long cipherLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &cipherLen, plain.data(), plain.size(),
                                               nullptr, 0, nullptr, nonce, keys.enc.data());
    return QString::fromLatin1(out.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Works through the checks in order: encoding, length, canonical form, tag, nonce and UTF-8. Each
// failure gives an empty text, but so does the correct decryption of an encrypted empty text, so
// only `ok` tells the two apart.
QString Decrypt(const QString& text, const QString& key, bool* ok)
{
    if (ok)
        *ok = false;
    EnsureSodium();
    const QByteArray ascii = text.toLatin1();
    if (ascii.isEmpty() || text.size() != ascii.size())
        return {};
    auto decoded = QByteArray::fromBase64Encoding(
        ascii, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    // Nonce and tag alone take 40 bytes, which is exactly what an empty plain text encrypts to.
    // Without this test the size subtractions below would wrap around.
    if (!decoded || static_cast<std::size_t>(decoded.decoded.size()) < kNonceBytes + kTagBytes)
        return {};
    // Only the canonical encoding is accepted, so no two texts decrypt alike.
    if (decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) != ascii)
        return {};
    const EncryptKeys keys = DeriveEncryptKeys(key);
    const auto* nonce = reinterpret_cast<const unsigned char*>(decoded.decoded.constData());
    const std::size_t cipherLen = static_cast<std::size_t>(decoded.decoded.size()) - kNonceBytes;
    SecureBytes plain(cipherLen - kTagBytes);
    unsigned long long plainLen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plainLen, nullptr, nonce + kNonceBytes, cipherLen,
                                                   nullptr, 0, nonce, keys.enc.data()) != 0)
        return {};
    // The nonce is computed again from the decrypted text. The tag alone would also accept a text
    // encrypted with the right key under some other nonce; this check leaves each text only the
    // one form Encrypt gives it.
    std::array<unsigned char, kNonceBytes> expected{};
    crypto_generichash(expected.data(), expected.size(), plain.data(), plain.size(), keys.mac.data(), keys.mac.size());
    if (sodium_memcmp(expected.data(), nonce, kNonceBytes) != 0)
        return {};
    QByteArray utf8(reinterpret_cast<const char*>(plain.data()), static_cast<qsizetype>(plain.size()));
    QString result = QString::fromUtf8(utf8);
    QByteArray back = result.toUtf8();
    // fromUtf8 puts replacement characters in place of invalid bytes, so such input no longer
    // matches when converted back. It is refused here instead of being returned altered.
    const bool valid = back == utf8;
    WipeBytes(back);
    WipeBytes(utf8);
    if (!valid) {
        WipeString(result);
        return {};
    }
    if (ok)
        *ok = true;
    return result;
}

QString GetRandomStr(int length, int kind)
{
    if (kind != 0)
        throw std::invalid_argument("GetRandomStr: only kind 0 exists");
    EnsureSodium();
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    out.reserve(length > 0 ? length : 0);
    // The alphabet has 62 characters; its terminating zero is left out, so the index runs from 0
    // to 61. randombytes_uniform gives each the same chance, which a plain remainder would not. A
    // length of 0 or less gives an empty text.
    for (int i = 0; i < length; ++i)
        out.append(QLatin1Char(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]));
    return out;
}

} // namespace nimbrel
