#pragma once
// Facts about the operating system that the start-up and the configuration
// read: the Windows major version and the system ANSI code page.

#include <QLocale>

namespace nimbrel {

class ISystemInfo {
public:
    virtual ~ISystemInfo() = default;
    // Windows major version; 10 elsewhere, so version-dependent questions
    // are asked.
    virtual int WindowsMajorVersion() = 0;
    // The system ANSI code page (Windows GetACP); elsewhere derived from the
    // locale by CodePageForLocale.
    virtual int AnsiCodePage() = 0;
};

constexpr int kCodePageSimplifiedChinese = 936;
constexpr int kCodePageTraditionalChinese = 950;
constexpr int kCodePageUtf8 = 65001;

// Simplified Chinese 936, Traditional Chinese (script, or Taiwan, Hong Kong,
// Macao without a script) 950, anything else 65001.
int CodePageForLocale(const QLocale& locale);
// Interface language number: 936 gives 0, 950 gives 1, any other 2.
int LanguageFromCodePage(int codePage);

class RealSystemInfo : public ISystemInfo {
public:
    int WindowsMajorVersion() override;
    int AnsiCodePage() override;
};

} // namespace nimbrel
