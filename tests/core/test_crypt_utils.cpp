/*
 * Pins the string hash, the text cipher, the random strings and the login key derivation. Fixed
 * digests guard results that stored data depends on, while the other tests check properties: round
 * trips, refusal of altered input, and parameters that must change the outcome. The login tests
 * build their parameters with TestKdf, and Subkey repeats the last derivation step directly on
 * libsodium, so the expected keys are not produced by the code under test. No state is shared, so
 * the tests can run in any order.
 */
#include "core/CryptUtils.h"

#include <gtest/gtest.h>

#include <QSet>

#include <sodium.h>

using namespace nimbrel;

// Known answers computed with the reference argon2 tool:
//   echo -n TEXT | argon2 'Nimbrel.Hash.v1!' -id -t 3 -k 65536 -p 1 -l 32 -r
// Every stored password hash depends on these staying the same.
TEST(HashString, MatchesReferenceArgon2id)
{
    // 密码 takes six bytes in UTF-8 but four in UTF-16, so a change of the encoding that HashString
    // feeds to Argon2id shows up here. The comparison is case-sensitive: 32 bytes must come out as
    // 64 lowercase hex digits.
    const struct {
        const char* text;
        const char* hash;
    } cases[] = {
        {"Ab3dE5f8123456", "9219d49e78aaf9d418b2390174a6fe2883e8e2e93f3dec7df1d9592c2050d31b"},
        {"密码", "b7c345057a796382ff80e06fb2654a0c5bffcc4c2e71379e0c55953b6c657f2f"},
        {"x", "020865a741eeebf670d9fa471dfe36216b395e85c7ae183cdbe45f4dfd9a67fb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HashString(QString::fromUtf8(c.text)), QLatin1String(c.hash)) << c.text;
}

TEST(HashString, DistinguishesInputsAndRejectsOtherModes)
{
    EXPECT_NE(HashString(QStringLiteral("salt0001pw")), HashString(QStringLiteral("salt0002pw")));
    // A null text is hashed like any other. Trimming the input first would make these two equal.
    EXPECT_NE(HashString(QString()), HashString(QStringLiteral(" ")));
    // An unknown mode must throw, so that a caller cannot store a digest of some other kind
    // unnoticed.
    EXPECT_THROW(HashString(QStringLiteral("x"), 1), std::invalid_argument);
}

// A common beginning is not enough: "abc" and "abcd" differ. Two null texts compare equal, so
// equality alone does not tell that a hash is present.
TEST(HashEquals, ComparesExactly)
{
    EXPECT_TRUE(HashEquals(QStringLiteral("abc"), QStringLiteral("abc")));
    EXPECT_FALSE(HashEquals(QStringLiteral("abc"), QStringLiteral("abd")));
    EXPECT_FALSE(HashEquals(QStringLiteral("abc"), QStringLiteral("abcd")));
    EXPECT_TRUE(HashEquals(QString(), QString()));
}

TEST(Encrypt, RoundTripsDeterministicallyAndPrintably)
{
    const QStringList texts = {QString(), QStringLiteral("a"), QStringLiteral("密码 with spaces\nand a line"),
                               QString(300, QLatin1Char('x'))};
    // The null key counts as a key of its own: it must round trip too, and gives another
    // ciphertext than "k" does.
    for (const QString& key : {QString(), QStringLiteral("session-key")}) {
        for (const QString& t : texts) {
            const QString c = Encrypt(t, key);
            EXPECT_EQ(c, Encrypt(t, key)) << "deterministic";
            // The accepted codes are 33 to 126, which leaves out the space (32) and DEL (127) as
            // well as line breaks.
            for (const QChar ch : c)
                EXPECT_TRUE(ch.unicode() > 32 && ch.unicode() < 127) << "printable ASCII";
            // Starts as false so that Decrypt has to set it. For the empty text the flag is the
            // only sign of success, since a refused ciphertext gives an empty result too.
            bool ok = false;
            EXPECT_EQ(Decrypt(c, key, &ok), t);
            EXPECT_TRUE(ok);
        }
    }
    EXPECT_NE(Encrypt(QStringLiteral("same"), QString()), Encrypt(QStringLiteral("same"), QStringLiteral("k")));
    EXPECT_NE(Encrypt(QStringLiteral("a"), QString()), Encrypt(QStringLiteral("b"), QString()));
}

TEST(Decrypt, RejectsTamperedForeignAndWrongKeyTexts)
{
    const QString c = Encrypt(QStringLiteral("hunter2"), QString());
    QStringList bad = {QString(), QStringLiteral("not a ciphertext"), QStringLiteral("AAAA"), c.left(c.size() - 1),
                       c + QStringLiteral("A"), QStringLiteral("密文")};
    // Every seventh character is altered in a copy of its own, so the changes are spread over the
    // whole ciphertext.
    for (int i = 0; i < c.size(); i += 7) {
        QString t = c;
        // Writes A, or B where an A already stands, so the altered text is sure to differ from the
        // good one.
        t[i] = t[i] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        bad << t;
    }
    for (const QString& t : bad) {
        bool ok = true;
        EXPECT_TRUE(Decrypt(t, QString(), &ok).isEmpty()) << t.toStdString();
        EXPECT_FALSE(ok) << t.toStdString();
    }
    // The ciphertext is intact here and only the key differs: that must end as an error, not as
    // garbled text.
    bool ok = true;
    EXPECT_TRUE(Decrypt(c, QStringLiteral("other key"), &ok).isEmpty());
    EXPECT_FALSE(ok);
}

TEST(GetRandomStr, GivesExactlyThatManyLettersAndDigits)
{
    for (const int n : {0, 1, 8, 16, 100}) {
        const QString s = GetRandomStr(n, 0);
        ASSERT_EQ(s.size(), n);
        // isLetterOrNumber also accepts letters of other scripts, hence the second condition.
        for (const QChar c : s)
            EXPECT_TRUE(c.isLetterOrNumber() && c.unicode() < 128);
    }
    // With 62 equally likely characters, 50 strings of 8 make 1225 pairs among 62^8 values, so a
    // chance repeat is out of the question in practice.
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i)
        seen.insert(GetRandomStr(8, 0));
    EXPECT_EQ(seen.size(), 50);
}

// ---- The login's one derivation ---------------------------------------------

namespace {

// The defaults are valid: 65536 KiB is 64 MiB, and 16 bytes is the shortest salt accepted, as the
// refused 15-byte case shows. Nothing is checked here, so tests can build parameters that are out
// of range.
LoginKdf TestKdf(quint64 ops = 2, quint64 memoryKiB = 65536, const QByteArray& salt = "0123456789abcdef")
{
    LoginKdf kdf;
    kdf.scheme = QLatin1String(kLoginSchemeName);
    kdf.opsLimit = ops;
    kdf.memoryKiB = memoryKiB;
    kdf.salt = salt;
    return kdf;
}

// libsodium reads exactly 8 characters of context and 32 bytes of master key whatever it is given,
// so callers must pass those lengths. The subkey number is 1 for every context.
QByteArray Subkey(const QByteArray& master, const char* context)
{
    QByteArray out(32, '\0');
    crypto_kdf_derive_from_key(reinterpret_cast<unsigned char*>(out.data()), 32, 1, context,
                               reinterpret_cast<const unsigned char*>(master.constData()));
    return out;
}

} // namespace

// The Argon2id output from the reference tool:
//   echo -n password | argon2 0123456789abcdef -id -t 2 -k 65536 -p 1 -l 32 -r
// and each key a crypto_kdf subkey of it under its own context. Every file of
// a new installation depends on these.
TEST(LoginKeys, ComeFromOneReferenceArgon2idOutputByContext)
{
    const QByteArray output = QByteArray::fromHex("efefea1217a1d74f60760e0cddef0e1ddcc58d048f2a50ba3606d5bf0a68af9f");
    const LoginKeys keys = DeriveLoginKeys(QStringLiteral("password"), TestKdf());
    EXPECT_EQ(keys.verifier, QString::fromLatin1(Subkey(output, "NmbrVrfy").toHex()));
    // 32 bytes give 43 base64url characters once the padding sign is dropped, so the whole key
    // text has 48.
    EXPECT_EQ(keys.sessionKey,
              QStringLiteral("kdf1:")
                  + QString::fromLatin1(
                      Subkey(output, "NmbrSess").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    const QByteArray archive = Subkey(output, "NmbrArch");
    // Must stop the test on failure, because the next check reads 32 bytes through the pointer.
    ASSERT_EQ(keys.archiveKey.size(), 32u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(keys.archiveKey.data()), 32), archive);
    // The three are unrelated to each other and to the stored verifier.
    EXPECT_NE(keys.verifier, QString::fromLatin1(archive.toHex()));
}

// Each case departs from the base in one input only, so a parameter left out of the derivation is
// named by its own row.
TEST(LoginKeys, EachParameterAndThePasswordChangeEveryKey)
{
    const LoginKeys base = DeriveLoginKeys(QStringLiteral("pw-1"), TestKdf(1));
    const struct {
        const char* what;
        QString password;
        LoginKdf kdf;
    } cases[] = {
        {"password", QStringLiteral("pw-2"), TestKdf(1)},
        {"salt", QStringLiteral("pw-1"), TestKdf(1, 65536, "fedcba9876543210")},
        {"passes", QStringLiteral("pw-1"), TestKdf(2)},
        {"memory", QStringLiteral("pw-1"), TestKdf(1, 65536 + 1024)},
    };
    for (const auto& c : cases) {
        const LoginKeys other = DeriveLoginKeys(c.password, c.kdf);
        EXPECT_NE(other.verifier, base.verifier) << c.what;
        EXPECT_NE(other.sessionKey, base.sessionKey) << c.what;
        EXPECT_FALSE(other.archiveKey == base.archiveKey) << c.what;
    }
    // The counterpart: equal input gives an equal verifier. Without it, random output would pass
    // the checks above.
    EXPECT_EQ(DeriveLoginKeys(QStringLiteral("pw-1"), TestKdf(1)).verifier, base.verifier);
}

// Parameters come from files a stranger can write (a configuration, a
// backup's trailer): anything out of range is refused before it runs.
TEST(LoginKeys, ParametersOutOfRangeAreRefused)
{
    LoginKdf wrongScheme = TestKdf();
    wrongScheme.scheme = QStringLiteral("argon2id-kdf2");
    // Each bound is missed by one step (15 salt bytes, one pass too many, one KiB too little)
    // while the rest stays valid, so no other check can cause the refusal.
    const struct {
        const char* what;
        LoginKdf kdf;
    } cases[] = {
        {"original scheme", LoginKdf{}},
        {"unknown scheme", wrongScheme},
        {"short salt", TestKdf(2, 65536, "0123456789abcde")},
        {"no passes", TestKdf(0)},
        {"too many passes", TestKdf(kLoginMaxOps + 1)},
        {"too little memory", TestKdf(2, kLoginMinMemoryKiB - 1)},
        {"too much memory", TestKdf(2, kLoginMaxMemoryKiB + 1)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.kdf.IsCurrent()) << c.what;
        EXPECT_THROW(DeriveLoginKeys(QStringLiteral("pw"), c.kdf), std::invalid_argument) << c.what;
    }
    // Keeps the loop honest: an IsCurrent that refused everything would pass it.
    EXPECT_TRUE(TestKdf().IsCurrent());
}

TEST(CalibrateLoginKdf, FitsTheTargetWithinTheMemoryBoundsAndAFreshSalt)
{
    const LoginKdf a = CalibrateLoginKdf();
    ASSERT_TRUE(a.IsCurrent());
    EXPECT_GE(a.memoryKiB, 64u * 1024u);
    EXPECT_LE(a.memoryKiB, 256u * 1024u);
    EXPECT_NE(CalibrateLoginKdf().salt, a.salt);
    // A target below one pass keeps the floor of 64 MiB and one pass; a
    // ceiling below the floor is lifted to it.
    const LoginKdf quick = CalibrateLoginKdf(std::chrono::milliseconds(1), 16 * 1024);
    ASSERT_TRUE(quick.IsCurrent());
    EXPECT_EQ(quick.opsLimit, 1u);
    EXPECT_EQ(quick.memoryKiB, 64u * 1024u);
    // More time buys more passes at the same memory.
    const LoginKdf slow = CalibrateLoginKdf(std::chrono::milliseconds(2000), 64 * 1024);
    EXPECT_EQ(slow.memoryKiB, 64u * 1024u);
    // The ceiling equals the 64 MiB floor, so extra time can only go into passes. This needs a
    // machine that manages more than one such pass in two seconds.
    EXPECT_GT(slow.opsLimit, quick.opsLimit);
}

// A key text counts as derived only with the "kdf1:" prefix and a full key behind it: "kdf1:AAAA"
// decodes to 3 bytes, not 32, and is refused.
TEST(DerivedTableKey, BelongsToDerivedKeyTextsOnlyAndFollowsTheKeyArgument)
{
    const LoginKeys keys = DeriveLoginKeys(QStringLiteral("pw"), TestKdf(1));
    SecureBytes session;
    ASSERT_TRUE(DecodeDerivedKeyText(SecureBytes::fromUtf8(keys.sessionKey), &session));
    EXPECT_EQ(session.size(), 32u);
    // The original scheme's key texts (base64url, no colon) and damaged ones
    // are not derived keys.
    for (const char* text : {"ut480_Y0WRb_ZTVYSpVwgKukBiUXKJhudvZZv31nPfPIpgt0", "kdf1:", "kdf1:AAAA", "kdf2:x"})
        EXPECT_FALSE(DecodeDerivedKeyText(SecureBytes::fromUtf8(QString::fromLatin1(text)), nullptr)) << text;
    const SecureBytes a = DerivedTableKey(session, QStringLiteral("salt-one"));
    EXPECT_EQ(a.size(), 32u);
    EXPECT_TRUE(a == DerivedTableKey(session, QStringLiteral("salt-one")));
    EXPECT_FALSE(a == DerivedTableKey(session, QStringLiteral("salt-two")));
    // The session key must not serve as a table key itself, although both are 32 bytes long.
    EXPECT_FALSE(a == session);
}
