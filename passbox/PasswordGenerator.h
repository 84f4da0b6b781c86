#pragma once
// New passwords for the password box: random characters from the chosen
// classes, or a passphrase of words from the word list shipped with the
// program. Every draw comes from libsodium's randombytes_uniform (no modulo
// bias); a test may hand in a seeded source of its own for the distribution
// check only.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace nimbrel {

struct GeneratorSettings {
    enum class Mode { Characters, Passphrase };
    static constexpr int kMinLength = 8;
    static constexpr int kMaxLength = 128;
    static constexpr int kDefaultLength = 20;
    static constexpr int kMinWords = 3;
    static constexpr int kMaxWords = 20;
    static constexpr int kDefaultWords = 5;

    Mode mode = Mode::Characters;
    int length = kDefaultLength;
    bool upper = true;
    bool lower = true;
    bool digits = true;
    bool symbols = true;
    // Leaves out 0 O 1 l I |, which many fonts draw alike.
    bool excludeLookAlike = false;
    int words = kDefaultWords;
    QString separator = QStringLiteral("-");
};

// A uniform draw from [0, upperBound). The program's is randombytes_uniform.
using UniformDraw = std::function<std::uint32_t(std::uint32_t upperBound)>;
std::uint32_t SodiumUniform(std::uint32_t upperBound);

// The characters of each class, with the look-alike ones left out when asked.
QString UpperCharacters(bool excludeLookAlike);
QString LowerCharacters(bool excludeLookAlike);
QString DigitCharacters(bool excludeLookAlike);
QString SymbolCharacters(bool excludeLookAlike);
QString LookAlikeCharacters(); // "0O1lI|"

// The passphrase words (at least 7 776 common words, lower-case letters
// with at most a hyphen inside, sorted, no repeats).
const QStringList& PassphraseWords();

// Empty when the settings can make a password; else the message to show
// (no class chosen, length or word count out of range, a passphrase that
// could be longer than kMaxLength).
QString CheckGeneratorSettings(const GeneratorSettings& settings);

// The entropy in bits of one password made with the settings: for
// characters, log2 of the number of passwords of that length holding at least
// one character of every chosen class; for a passphrase, words × log2(list
// size). 0 for settings that CheckGeneratorSettings refuses.
double GeneratorEntropyBits(const GeneratorSettings& settings);

// One new password, or an empty text for refused settings. Characters are
// drawn uniformly from the union of the chosen classes and the whole
// password is drawn again until every chosen class occurs, so every valid
// password is equally likely and no class sits at a fixed place.
QString GeneratePassword(const GeneratorSettings& settings, const UniformDraw& draw = SodiumUniform);

} // namespace nimbrel
