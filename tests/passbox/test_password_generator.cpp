#include "passbox/PasswordGenerator.h"
#include "passbox/PasswordStrength.h"

#include <QSet>

#include <sodium.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

using namespace nimbrel;
using Mode = GeneratorSettings::Mode;

namespace {

bool AllIn(const QString& text, const QString& alphabet)
{
    for (const QChar c : text)
        if (!alphabet.contains(c))
            return false;
    return true;
}
bool AnyIn(const QString& text, const QString& alphabet)
{
    for (const QChar c : text)
        if (alphabet.contains(c))
            return true;
    return false;
}

GeneratorSettings Chars(int length, bool upper, bool lower, bool digits, bool symbols, bool noLookAlike = false)
{
    GeneratorSettings s;
    s.length = length;
    s.upper = upper;
    s.lower = lower;
    s.digits = digits;
    s.symbols = symbols;
    s.excludeLookAlike = noLookAlike;
    return s;
}

// A reproducible uniform source for the distribution check only: a fixed
// seed into libsodium's deterministic stream, with rejection sampling.
class SeededDraw {
public:
    explicit SeededDraw(unsigned char seedByte)
    {
        EXPECT_GE(sodium_init(), 0);
        m_seed.fill(seedByte);
    }
    std::uint32_t operator()(std::uint32_t upper)
    {
        const std::uint32_t limit = std::uint32_t(-upper) % upper; // 2^32 mod upper
        for (;;) {
            const std::uint32_t v = Next();
            if (v >= limit)
                return v % upper;
        }
    }

private:
    std::uint32_t Next()
    {
        if (m_pos == m_buffer.size()) {
            m_seed[0] ^= static_cast<unsigned char>(m_block++);
            m_seed[1] ^= static_cast<unsigned char>(m_block >> 8);
            randombytes_buf_deterministic(m_buffer.data(), m_buffer.size(), m_seed.data());
            m_pos = 0;
        }
        std::uint32_t v;
        std::memcpy(&v, m_buffer.data() + m_pos, 4);
        m_pos += 4;
        return v;
    }
    std::array<unsigned char, randombytes_SEEDBYTES> m_seed{};
    std::array<unsigned char, 4096> m_buffer{};
    size_t m_pos = 4096;
    unsigned m_block = 0;
};

} // namespace

TEST(PasswordGenerator, SettingsGiveLengthClassesAndNoLookAlikes)
{
    struct Case {
        GeneratorSettings settings;
        QString allowed;
        QStringList required;
    };
    const QString upper = UpperCharacters(false), lower = LowerCharacters(false), digits = DigitCharacters(false),
                  symbols = SymbolCharacters(false);
    const std::vector<Case> cases = {
        {Chars(20, true, true, true, true), upper + lower + digits + symbols, {upper, lower, digits, symbols}},
        {Chars(8, true, true, true, true), upper + lower + digits + symbols, {upper, lower, digits, symbols}},
        {Chars(128, false, true, false, false), lower, {lower}},
        {Chars(12, false, false, true, false), digits, {digits}},
        {Chars(16, true, false, false, true, true),
         UpperCharacters(true) + SymbolCharacters(true),
         {UpperCharacters(true), SymbolCharacters(true)}},
        {Chars(64, true, true, true, true, true),
         UpperCharacters(true) + LowerCharacters(true) + DigitCharacters(true) + SymbolCharacters(true),
         {UpperCharacters(true), LowerCharacters(true), DigitCharacters(true), SymbolCharacters(true)}},
    };
    for (const Case& c : cases) {
        for (int draw = 0; draw < 200; ++draw) {
            const QString p = GeneratePassword(c.settings);
            ASSERT_EQ(p.size(), c.settings.length);
            ASSERT_TRUE(AllIn(p, c.allowed)) << p.toStdString();
            for (const QString& cls : c.required)
                ASSERT_TRUE(AnyIn(p, cls)) << "a chosen class is missing: " << p.toStdString();
            if (c.settings.excludeLookAlike) {
                ASSERT_FALSE(AnyIn(p, LookAlikeCharacters())) << p.toStdString();
            }
        }
    }
    EXPECT_FALSE(AnyIn(UpperCharacters(true) + LowerCharacters(true) + DigitCharacters(true) + SymbolCharacters(true),
                       QStringLiteral("0O1lI|")));
}

TEST(PasswordGenerator, RefusedSettingsMakeNothing)
{
    const std::vector<GeneratorSettings> refused = {Chars(7, true, true, true, true), Chars(129, true, true, true, true),
                                                    Chars(20, false, false, false, false)};
    for (const GeneratorSettings& s : refused) {
        EXPECT_FALSE(CheckGeneratorSettings(s).isEmpty());
        EXPECT_TRUE(GeneratePassword(s).isEmpty());
        EXPECT_EQ(GeneratorEntropyBits(s), 0);
    }
    GeneratorSettings words;
    words.mode = Mode::Passphrase;
    words.words = 2;
    EXPECT_FALSE(CheckGeneratorSettings(words).isEmpty());
}

// A passphrase goes into the password edit, which takes kMaxLength
// characters: settings that could make a longer one are refused, so no
// phrase is ever cut short where it is used.
TEST(PasswordGenerator, PassphrasesFitThePasswordEdit)
{
    for (const QString& separator : {QStringLiteral("-"), QStringLiteral(" + "), QStringLiteral("........")}) {
        SCOPED_TRACE(separator.toStdString());
        GeneratorSettings s;
        s.mode = Mode::Passphrase;
        s.separator = separator;
        int accepted = 0;
        for (int n = GeneratorSettings::kMinWords; n <= GeneratorSettings::kMaxWords; ++n) {
            s.words = n;
            if (CheckGeneratorSettings(s).isEmpty())
                accepted = n;
        }
        ASSERT_GE(accepted, GeneratorSettings::kMinWords);
        s.words = accepted;
        for (int i = 0; i < 300; ++i)
            ASSERT_LE(GeneratePassword(s).size(), GeneratorSettings::kMaxLength);
        s.words = GeneratorSettings::kMaxWords;
        if (accepted < GeneratorSettings::kMaxWords) {
            EXPECT_TRUE(GeneratePassword(s).isEmpty());
            EXPECT_TRUE(CheckGeneratorSettings(s).contains(QString::number(GeneratorSettings::kMaxLength)));
        }
    }
    // The default settings are well inside.
    GeneratorSettings defaults;
    defaults.mode = Mode::Passphrase;
    EXPECT_TRUE(CheckGeneratorSettings(defaults).isEmpty());
    // Twenty words of the list cannot fit 128 characters.
    defaults.words = 20;
    EXPECT_FALSE(CheckGeneratorSettings(defaults).isEmpty());
}

TEST(PasswordGenerator, EntropyCountsOnlyPasswordsWithEveryClass)
{
    // One class: exactly length × log2(size).
    EXPECT_NEAR(GeneratorEntropyBits(Chars(20, false, false, true, false)), 20 * std::log2(10.0), 1e-9);
    EXPECT_NEAR(GeneratorEntropyBits(Chars(10, false, false, true, false, true)), 10 * std::log2(8.0), 1e-9);
    // Upper + digits, length 8: 36^8 - 26^8 - 10^8 valid passwords.
    const double valid = std::pow(36.0, 8) - std::pow(26.0, 8) - std::pow(10.0, 8);
    EXPECT_NEAR(GeneratorEntropyBits(Chars(8, true, false, true, false)), std::log2(valid), 1e-6);
    // The default settings: a little below 20 × log2(94).
    const double all = GeneratorEntropyBits(GeneratorSettings{});
    EXPECT_LT(all, 20 * std::log2(94.0));
    EXPECT_GT(all, 20 * std::log2(94.0) - 1);
}

TEST(PasswordGenerator, PassphraseTakesWordsFromTheShippedList)
{
    const QStringList& list = PassphraseWords();
    ASSERT_GE(list.size(), 7776);
    EXPECT_EQ(QSet<QString>(list.begin(), list.end()).size(), list.size());
    for (const QString& w : list)
        ASSERT_TRUE(w.size() >= 3 && w.size() <= 9 && AllIn(w, LowerCharacters(false) + QLatin1Char('-'))
                    && !w.startsWith(QLatin1Char('-')) && !w.endsWith(QLatin1Char('-')))
            << w.toStdString();

    GeneratorSettings s;
    s.mode = Mode::Passphrase;
    s.words = 6;
    s.separator = QStringLiteral(" ");
    const QStringList parts = GeneratePassword(s).split(QLatin1Char(' '));
    ASSERT_EQ(parts.size(), 6);
    for (const QString& p : parts)
        EXPECT_TRUE(list.contains(p)) << p.toStdString();
    EXPECT_NEAR(GeneratorEntropyBits(s), 6 * std::log2(double(list.size())), 1e-9);
}

TEST(PasswordGenerator, OneClassIsDrawnUniformly)
{
    // 10 000 digits (500 passwords of 20); chi-squared with 9 degrees of
    // freedom stays below 27.88 (p = 0.001) for a uniform draw.
    SeededDraw seeded(7);
    const UniformDraw draw = [&seeded](std::uint32_t upper) { return seeded(upper); };
    std::array<int, 10> counts{};
    for (int i = 0; i < 500; ++i)
        for (const QChar c : GeneratePassword(Chars(20, false, false, true, false), draw))
            ++counts[size_t(c.unicode() - '0')];
    double chi = 0;
    for (const int n : counts)
        chi += (n - 1000.0) * (n - 1000.0) / 1000.0;
    EXPECT_LT(chi, 27.88);

    // The required classes are not put at fixed places: with upper + digits
    // the first character is a digit about 10/36 of the time.
    int firstDigit = 0;
    for (int i = 0; i < 2000; ++i)
        firstDigit += GeneratePassword(Chars(8, true, false, true, false), draw)[0].isDigit() ? 1 : 0;
    EXPECT_NEAR(firstDigit / 2000.0, 10.0 / 36, 0.05);
}

TEST(PasswordStrength, WordsFollowTheEstimate)
{
    EXPECT_EQ(EstimateStrength(QString()).level, PasswordStrength::Level::None);
    EXPECT_TRUE(StrengthWord(PasswordStrength::Level::None).isEmpty());
    struct Case {
        const char* password;
        PasswordStrength::Level level;
    };
    const Case cases[] = {
        {"password", PasswordStrength::Level::Weak},
        {"123456", PasswordStrength::Level::Weak},
        {"qwertyuiop", PasswordStrength::Level::Weak},
        {"T7#kq9!Lm2@vX5$w", PasswordStrength::Level::VeryStrong},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EstimateStrength(QString::fromLatin1(c.password)).level, c.level) << c.password;
    EXPECT_EQ(StrengthWord(StrengthLevelForBits(10)), QStringLiteral("弱"));
    EXPECT_EQ(StrengthWord(StrengthLevelForBits(30)), QStringLiteral("一般"));
    EXPECT_EQ(StrengthWord(StrengthLevelForBits(50)), QStringLiteral("强"));
    EXPECT_EQ(StrengthWord(StrengthLevelForBits(80)), QStringLiteral("很强"));
    // A generated password of the default settings is rated very strong.
    EXPECT_EQ(EstimateStrength(GeneratePassword(GeneratorSettings{})).level, PasswordStrength::Level::VeryStrong);
}
