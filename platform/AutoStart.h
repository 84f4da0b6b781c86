#pragma once
// Starting the program with the user's session. Linux: an XDG autostart entry
// "Nimbrel.desktop" in $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
// Windows: a shortcut in the user's start-up folder (not yet written here).

#include <QString>

namespace nimbrel {

class IAutoStart {
public:
    virtual ~IAutoStart() = default;
    virtual bool Exists() = 0;
    // Writes the entry that starts `programPath`; false when it could not.
    virtual bool Create(const QString& programPath) = 0;
    // Removes the entry; true when none is left afterwards.
    virtual bool Remove() = 0;
};

// The entry's file: <autostart folder>/Nimbrel.desktop (Windows: Nimbrel.lnk
// in the start-up folder).
QString AutoStartEntryPath();

// Quotes one argument for a desktop entry's Exec key: always in double quotes,
// with ", `, $ and \ escaped by a backslash and % doubled, then escaped once
// more as a desktop-entry string value (\ → \\, line breaks → \n).
QString QuoteExecArgument(const QString& arg);

class SystemAutoStart : public IAutoStart {
public:
    bool Exists() override;
    bool Create(const QString& programPath) override;
    bool Remove() override;
};

} // namespace nimbrel
