/*
 * Rates a password by passing its UTF-8 form to zxcvbn and mapping the resulting bits to a level,
 * which has a word for display.
 */
#include "passbox/PasswordStrength.h"

#include "core/SecureBytes.h"

#include <zxcvbn.h>

namespace nimbrel {

PasswordStrength::Level StrengthLevelForBits(double bits)
{
    using L = PasswordStrength::Level;
    // Each bound belongs to the level above it: 27.9 is Weak, 28 is Fair, and 64 is already
    // VeryStrong.
    if (bits < 28)
        return L::Weak;
    if (bits < 45)
        return L::Fair;
    if (bits < 64)
        return L::Strong;
    return L::VeryStrong;
}

PasswordStrength EstimateStrength(const QString& password)
{
    PasswordStrength result;
    if (password.isEmpty())
        return result;
    QByteArray utf8 = password.toUtf8();
    result.bits = ZxcvbnMatch(utf8.constData(), nullptr, nullptr);
    // The wipe has to follow the match, which reads this same buffer.
    WipeBytes(utf8);
    result.level = StrengthLevelForBits(result.bits);
    return result;
}

QString StrengthWord(PasswordStrength::Level level)
{
    using L = PasswordStrength::Level;
    switch (level) {
    case L::None:
        return {};
    case L::Weak:
        return QStringLiteral("弱");
    case L::Fair:
        return QStringLiteral("一般");
    case L::Strong:
        return QStringLiteral("强");
    case L::VeryStrong:
        return QStringLiteral("很强");
    }
    return {};
}

} // namespace nimbrel
