/*
 * Stateless rules behind the options dialog: each result depends only on the arguments and, in the
 * validator, the mode it was built with.
 */
#include "settings/OptionLogic.h"

#include <QStringList>

namespace nimbrel {

// A level of 0 becomes 64 and 300 becomes 255; 64 to 255 pass unchanged.
int AppliedTransparencyLevel(int level) { return qBound(kMinVisibleTransparencyLevel, level, 255); }

bool CheckInputKey(int mode, QChar ch)
{
    if (mode != 0)
        return true;
    return ch.unicode() >= 0x20 && ch.unicode() <= 0x7E;
}

QValidator::State InputKeyValidator::validate(QString& input, int&) const
{
    for (QChar ch : input) {
        if (!CheckInputKey(m_mode, ch))
            return Invalid;
    }
    // Empty input lands here too, so the edit can be cleared; length is left to NewPasswordError.
    return Acceptable;
}

QString NewPasswordError(const QString& newPassword, const QString& repeated)
{
    if (newPassword.size() < kMinPasswordLength || newPassword.size() > kMaxPasswordLength)
        return QStringLiteral("新密码不能少于6位，最多16位！");
    if (newPassword != repeated)
        return QStringLiteral("两次输入的新密码不匹配！");
    return QString();
}

QStringList LockTimeItems()
{
    QStringList items;
    for (int i = 1; i <= 10; ++i)
        items << QString::number(i);
    items << QStringLiteral("20") << QStringLiteral("30");
    return items;
}

} // namespace nimbrel
