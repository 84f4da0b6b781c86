/*
 * Turns generator settings into a password or passphrase and measures how many bits such a result
 * carries. Generating and measuring both run CheckGeneratorSettings first, so the later arithmetic
 * can rely on a non-empty alphabet and a length in range. Character passwords are drawn from the
 * joined classes and redrawn whole until each chosen class occurs, while passphrases pick words
 * independently from a list that is split once. Randomness enters GeneratePassword only through
 * the draw function it is given.
 */
#include "passbox/PasswordGenerator.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace nimbrel {

extern const int kPassphraseWordCount;
extern const char kPassphraseWordText[];

namespace {

QString Without(QString chars, bool excludeLookAlike)
{
    if (excludeLookAlike) {
        // A class loses just the characters it holds: upper case drops O and I (26 to 24), lower
        // case l (to 25), digits 0 and 1 (to 8), symbols | (32 to 31).
        for (const QChar c : LookAlikeCharacters())
            chars.remove(c);
    }
    return chars;
}

// The classes share no character, so callers may add up their sizes and join them without giving
// any character extra weight.
std::vector<QString> ChosenClasses(const GeneratorSettings& s)
{
    std::vector<QString> classes;
    if (s.upper)
        classes.push_back(UpperCharacters(s.excludeLookAlike));
    if (s.lower)
        classes.push_back(LowerCharacters(s.excludeLookAlike));
    if (s.digits)
        classes.push_back(DigitCharacters(s.excludeLookAlike));
    if (s.symbols)
        classes.push_back(SymbolCharacters(s.excludeLookAlike));
    return classes;
}

} // namespace

std::uint32_t SodiumUniform(std::uint32_t upperBound)
{
    // sodium_init may be called repeatedly: it returns 1 when the library is already set up, and
    // only a negative result is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot be initialised");
    return randombytes_uniform(upperBound);
}

QString UpperCharacters(bool excludeLookAlike)
{
    return Without(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), excludeLookAlike);
}
QString LowerCharacters(bool excludeLookAlike)
{
    return Without(QStringLiteral("abcdefghijklmnopqrstuvwxyz"), excludeLookAlike);
}
QString DigitCharacters(bool excludeLookAlike)
{
    return Without(QStringLiteral("0123456789"), excludeLookAlike);
}
QString SymbolCharacters(bool excludeLookAlike)
{
    return Without(QStringLiteral("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"), excludeLookAlike);
}
QString LookAlikeCharacters()
{
    return QStringLiteral("0O1lI|");
}

const QStringList& PassphraseWords()
{
    // Built on first use and then shared. If the check throws, the static stays uninitialised and
    // the next call tries again.
    static const QStringList words = [] {
        QStringList list = QString::fromLatin1(kPassphraseWordText).split(QLatin1Char('\n'));
        if (list.size() != kPassphraseWordCount)
            throw std::logic_error("the built-in word list is damaged");
        return list;
    }();
    return words;
}

QString CheckGeneratorSettings(const GeneratorSettings& s)
{
    if (s.mode == GeneratorSettings::Mode::Passphrase) {
        if (s.words < GeneratorSettings::kMinWords || s.words > GeneratorSettings::kMaxWords)
            return QStringLiteral("单词个数应在 %1 到 %2 之间。")
                .arg(GeneratorSettings::kMinWords)
                .arg(GeneratorSettings::kMaxWords);
        // The phrase goes into a password edit of kMaxLength characters: one
        // that could be longer would be cut there, so it is not made at all.
        static const qsizetype longestWord = [] {
            qsizetype longest = 0;
            for (const QString& w : PassphraseWords())
                longest = std::max(longest, w.size());
            return longest;
        }();
        // This is the worst case, so acceptance never depends on which words get drawn. Were the
        // longest word 6 characters, 20 words with a one-character separator would need 120 + 19 =
        // 139 and be refused, while 18 words need 108 + 17 = 125 and pass.
        if (s.words * longestWord + (s.words - 1) * s.separator.size() > GeneratorSettings::kMaxLength)
            return QStringLiteral("口令短语可能超过 %1 个字符，请减少单词数或缩短分隔符。").arg(GeneratorSettings::kMaxLength);
        return {};
    }
    if (s.length < GeneratorSettings::kMinLength || s.length > GeneratorSettings::kMaxLength)
        return QStringLiteral("密码长度应在 %1 到 %2 之间。")
            .arg(GeneratorSettings::kMinLength)
            .arg(GeneratorSettings::kMaxLength);
    const std::vector<QString> classes = ChosenClasses(s);
    if (classes.empty())
        return QStringLiteral("请至少选择一种字符。");
    if (static_cast<int>(classes.size()) > s.length)
        return QStringLiteral("密码长度不足以包含每种所选字符。");
    return {};
}

double GeneratorEntropyBits(const GeneratorSettings& s)
{
    if (!CheckGeneratorSettings(s).isEmpty())
        return 0;
    if (s.mode == GeneratorSettings::Mode::Passphrase)
        return s.words * std::log2(static_cast<double>(PassphraseWords().size()));
    // log2 (|A|^L × P(every class occurs)); the probability by inclusion and
    // exclusion over the classes left out, so nothing overflows.
    const std::vector<QString> classes = ChosenClasses(s);
    long double all = 0;
    for (const QString& c : classes)
        all += c.size();
    const size_t n = classes.size();
    long double probability = 0;
    // Bit i of mask leaves class i out, and the sign alternates with the number left out. For
    // upper case and digits at length 8, all is 36 and the terms are 1 - (10/36)^8 - (26/36)^8 +
    // 0, about 0.926, so the result is 41.36 - 0.11 = 41.25 bits.
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        long double missing = 0;
        int count = 0;
        for (size_t i = 0; i < n; ++i) {
            if (mask & (1u << i)) {
                missing += classes[i].size();
                ++count;
            }
        }
        const long double term = std::pow((all - missing) / all, static_cast<long double>(s.length));
        probability += (count % 2 == 0) ? term : -term;
    }
    return static_cast<double>(s.length * std::log2(all) + std::log2(probability));
}

QString GeneratePassword(const GeneratorSettings& s, const UniformDraw& draw)
{
    if (!CheckGeneratorSettings(s).isEmpty())
        return {};
    if (s.mode == GeneratorSettings::Mode::Passphrase) {
        const QStringList& words = PassphraseWords();
        QStringList chosen;
        // Words are drawn with replacement, so one may occur twice; the entropy formula of words
        // times log2 of the list size depends on that.
        for (int i = 0; i < s.words; ++i)
            chosen << words[static_cast<qsizetype>(draw(static_cast<std::uint32_t>(words.size())))];
        return chosen.join(s.separator);
    }
    const std::vector<QString> classes = ChosenClasses(s);
    QString alphabet;
    for (const QString& c : classes)
        alphabet += c;
    QString password(s.length, QChar());
    // The check above guarantees at least as many positions as classes, so with a uniform draw
    // each round has a real chance to succeed. A draw that keeps returning the same index would
    // loop forever when several classes are chosen.
    for (;;) {
        for (int i = 0; i < s.length; ++i)
            password[i] = alphabet[static_cast<qsizetype>(draw(static_cast<std::uint32_t>(alphabet.size())))];
        bool every = true;
        for (const QString& c : classes) {
            bool found = false;
            for (const QChar ch : std::as_const(password)) {
                if (c.contains(ch)) {
                    found = true;
                    break;
                }
            }
            every = every && found;
        }
        if (every)
            return password;
    }
}

} // namespace nimbrel
