/*
 * Turns the system's text settings into a code page, and a code page into an interface language
 * number, asking Windows directly there and giving a fixed or locale-derived answer elsewhere.
 */
#include "platform/SystemInfo.h"

#ifdef Q_OS_WIN
#include <QOperatingSystemVersion>
#include <windows.h>
#endif

namespace nimbrel {

int CodePageForLocale(const QLocale& locale)
{
    if (locale.language() != QLocale::Chinese)
        return kCodePageUtf8;
    // The script decides before the territory: Simplified script in Hong Kong gives 936. The
    // territory counts only when the script is neither of these two.
    switch (locale.script()) {
    case QLocale::SimplifiedChineseScript: return kCodePageSimplifiedChinese;
    case QLocale::TraditionalChineseScript: return kCodePageTraditionalChinese;
    default: break;
    }
    switch (locale.territory()) {
    case QLocale::Taiwan:
    case QLocale::HongKong:
    case QLocale::Macao:
        return kCodePageTraditionalChinese;
    default:
        return kCodePageSimplifiedChinese;
    }
}

int LanguageFromCodePage(int codePage)
{
    switch (codePage) {
    case kCodePageSimplifiedChinese: return 0;
    case kCodePageTraditionalChinese: return 1;
    default: return 2;
    }
}

int RealSystemInfo::WindowsMajorVersion()
{
#ifdef Q_OS_WIN
    return QOperatingSystemVersion::current().majorVersion();
#else
    return 10;
#endif
}

int RealSystemInfo::AnsiCodePage()
{
#ifdef Q_OS_WIN
    return static_cast<int>(GetACP());
#else
    return CodePageForLocale(QLocale::system());
#endif
}

} // namespace nimbrel
