/*
 * Checks password hashing, hash comparison, text encryption and random strings through plain
 * function calls that share no state. Hashes are compared with fixed digests, so a change of
 * algorithm or parameters shows up at once. Encryption is tested both ways: what Encrypt returns
 * must come back from Decrypt, and altered, foreign or wrongly keyed texts must give an empty
 * result with the flag cleared.
 */
#include "core/CryptUtils.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace nimbrel;

// Known answers computed with the reference argon2 tool:
//   echo -n TEXT | argon2 'Nimbrel.Hash.v1!' -id -t 3 -k 65536 -p 1 -l 32 -r
// Every stored password hash depends on these staying the same.
TEST(HashString, MatchesReferenceArgon2id)
{
    // Each digest is 32 bytes written as 64 lower-case hex digits. The Chinese entry also pins
    // down which bytes of a non-ASCII text are hashed.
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
    // A single space must not be trimmed to the empty text.
    EXPECT_NE(HashString(QString()), HashString(QStringLiteral(" ")));
    // The second argument selects a mode. The calls without it use a default that works, while 1
    // raises instead of returning a hash of another kind.
    EXPECT_THROW(HashString(QStringLiteral("x"), 1), std::invalid_argument);
}

TEST(HashEquals, ComparesExactly)
{
    EXPECT_TRUE(HashEquals(QStringLiteral("abc"), QStringLiteral("abc")));
    EXPECT_FALSE(HashEquals(QStringLiteral("abc"), QStringLiteral("abd")));
    // A common prefix is not enough; the lengths must match too.
    EXPECT_FALSE(HashEquals(QStringLiteral("abc"), QStringLiteral("abcd")));
    EXPECT_TRUE(HashEquals(QString(), QString()));
}

TEST(Encrypt, RoundTripsDeterministicallyAndPrintably)
{
    // Covers the empty text, a single character, multi-byte text with a line break, and a long run
    // of one character.
    const QStringList texts = {QString(), QStringLiteral("a"), QStringLiteral("密码 with spaces\nand a line"),
                               QString(300, QLatin1Char('x'))};
    for (const QString& key : {QString(), QStringLiteral("session-key")}) {
        for (const QString& t : texts) {
            const QString c = Encrypt(t, key);
            EXPECT_EQ(c, Encrypt(t, key)) << "deterministic";
            // The range 33 to 126 leaves out the space and all control characters, so the line
            // break in the third text must not show through.
            for (const QChar ch : c)
                EXPECT_TRUE(ch.unicode() > 32 && ch.unicode() < 127) << "printable ASCII";
            // Starts false so that Decrypt has to set it. For the empty text the flag is the only
            // sign of success, as a failure returns an empty string too.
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
    // Alters one character in every seven, one per copy. An A becomes B and anything else becomes
    // A, so each copy really differs from the original.
    for (int i = 0; i < c.size(); i += 7) {
        QString t = c;
        t[i] = t[i] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        bad << t;
    }
    for (const QString& t : bad) {
        // Starts true, so a Decrypt that left the flag alone would fail the test.
        bool ok = true;
        EXPECT_TRUE(Decrypt(t, QString(), &ok).isEmpty()) << t.toStdString();
        EXPECT_FALSE(ok) << t.toStdString();
    }
    bool ok = true;
    EXPECT_TRUE(Decrypt(c, QStringLiteral("other key"), &ok).isEmpty());
    EXPECT_FALSE(ok);
}

TEST(GetRandomStr, GivesExactlyThatManyLettersAndDigits)
{
    for (const int n : {0, 1, 8, 16, 100}) {
        const QString s = GetRandomStr(n, 0);
        ASSERT_EQ(s.size(), n);
        for (const QChar c : s)
            EXPECT_TRUE(c.isLetterOrNumber() && c.unicode() < 128);
    }
    // A repeated string would leave the set with fewer than 50 entries.
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i)
        seen.insert(GetRandomStr(8, 0));
    EXPECT_EQ(seen.size(), 50);
}
