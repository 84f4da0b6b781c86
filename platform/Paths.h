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
// Where a downloaded update waits for the installer: `perUserFolder` +
// "Update" + a trailing separator of the kind the folder already uses ("/"
// when it ends with "/", the platform's otherwise). The window that stages an
// update, start-up that hands it over and the installer that applies it all
// take the folder from here.
QString UpdateStagingFolderIn(const QString& perUserFolder);
// UpdateStagingFolderIn(PerUserFolder(product)).
QString UpdateStagingFolder(const QString& product);

// Where the parts of the program lie. A build tree (and a Windows program
// folder) keeps everything in the program's own folder; an installation
// under a prefix keeps the programs in bin/, the companions in
// libexec/nimbrel/ and the skins, the help and the language table in
// share/nimbrel/. The layout is read from what lies beside the running
// program file, so a build tree, a package and a copy under ~/.local all
// find their parts.
struct ProgramLayout {
    QString programFolder; // nimbrel, nimbrel-cli
    QString companionFolder; // Assist, Uninst, LangEditor
    QString resourceFolder; // Skin/, Help.html, Lang.dat
    bool installed = false; // laid out under a prefix
};
// The layout seen from the folder of nimbrel or nimbrel-cli.
ProgramLayout LayoutFromProgramFolder(const QString& folder);
// The layout seen from the folder of a companion (Assist, Uninst).
ProgramLayout LayoutFromCompanionFolder(const QString& folder);
// LayoutFromProgramFolder(ProgramFolder()).
ProgramLayout RunningProgramLayout();

// Companion programs in the program folder.
QString AssistProgramName();      // "Assist.exe" on Windows, "Assist" elsewhere
QString InstallerProgramName();   // "Uninst.exe" / "Uninst"
QString LangEditorProgramName();  // "LangEditor.exe" / "LangEditor"
QString MainProgramName(); // "nimbrel.exe" / "nimbrel"

class SystemPaths : public IPaths {
public:
    QString AppDataRoot() override;
    QString ProgramFolder() override;
};

} // namespace nimbrel
