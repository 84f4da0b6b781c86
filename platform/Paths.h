#pragma once
// Where things live: the user's application-data folder, the program folder
// and the companion programs' file names (defined here only).

#include <QString>

namespace nimbrel {

class IPaths {
public:
    virtual ~IPaths() = default;
    // The user's application-data folder, without a trailing separator
    // (Linux: XDG_DATA_HOME or ~/.local/share; Windows: the "AppData" shell
    // folder from the registry).
    virtual QString AppDataRoot() = 0;
    // The folder of the running program file, with a trailing separator.
    virtual QString ProgramFolder() = 0;
};

// AppDataRoot() + sep + product + sep, e.g. ~/.local/share/Quorvel/.
QString PerUserFolder(const QString& product);
// Services().paths->ProgramFolder().
QString ProgramFolder();
// Appends the platform separator unless the text already ends with one.
QString WithTrailingSeparator(const QString& folder);

// Companion programs in the program folder.
QString AssistProgramName();      // "Assist.exe" on Windows, "Assist" elsewhere
QString InstallerProgramName();   // "Uninst.exe" / "Uninst"
QString LangEditorProgramName();  // "LangEditor.exe" / "LangEditor"

class SystemPaths : public IPaths {
public:
    QString AppDataRoot() override;
    QString ProgramFolder() override;
};

} // namespace nimbrel
