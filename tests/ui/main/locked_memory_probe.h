#pragma once
// The values locked_memory_probe types, made from a seed so that the test
// can look for them in the probe's memory without passing them to it.

#include <QString>

namespace nimbrel {

enum class ProbeField { ContactName, ContactField, EntryTitle, EntryAccount, EntryPassword, EntryNote, WrongPassword };
inline constexpr int kProbeFieldCount = 7;

// ASCII (it is typed key by key), long enough to occur nowhere by chance
// and short enough for every field (a contact's name takes 20 characters).
inline QString ProbeValue(const QString& seed, ProbeField field)
{
    static const char* const kinds[kProbeFieldCount] = {"Name", "Phone", "Title", "Account", "Secret", "Note", "Wrong"};
    return QStringLiteral("Zq%1%2").arg(QString::fromLatin1(kinds[static_cast<int>(field)]), seed);
}

} // namespace nimbrel
