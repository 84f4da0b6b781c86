#pragma once
// How hard a password is to guess, estimated on this machine by zxcvbn
// (dictionary words, keyboard patterns, dates, repeats). The password is
// never logged or kept; the copy handed to zxcvbn is wiped afterwards.

#include <QString>

namespace nimbrel {

struct PasswordStrength {
    enum class Level { None, Weak, Fair, Strong, VeryStrong };
    Level level = Level::None; // None for an empty password
    double bits = 0; // log2 of the estimated guesses
};

PasswordStrength EstimateStrength(const QString& password);

// "弱", "一般", "强", "很强"; empty for None.
QString StrengthWord(PasswordStrength::Level level);

// The level for an estimate in bits: below 28 weak, below 45 fair, below
// 64 strong, else very strong.
PasswordStrength::Level StrengthLevelForBits(double bits);

} // namespace nimbrel
