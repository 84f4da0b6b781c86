#pragma once
// The installer's work, apart from its program: checks the staged update
// against the signed list and copies it into the program folder, so that
// either every file is replaced or none is.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace nimbrel::inst {

// The program folder from the installer's arguments (without the program's
// own name): exactly "Upgrade" and an existing folder. Returns it with "/"
// separators and a trailing "/", or nothing when the arguments are not that.
std::optional<QString> ProgramFolderFromArguments(const QStringList& arguments);

struct InstallResult {
    bool ok = false;
    QString message;     // for the user: what went wrong (Chinese), empty on success
    QString detail;      // which file and why
    int filesReplaced = 0;
};

// Installs the update staged in appFolder + "Update/" into programFolder
// (both ending with "/"):
//  1. "Update.lst" must carry a valid signature under publicKey, and every
//     line of "Update.dat" must name a file of that list;
//  2. every staged file must have its listed size and digest (a listed file
//     without a staged copy must be installed already with its listed size);
//  3. the list must be newer than the installed program, when that has a
//     version;
//  4. each staged file is copied beside its target and checked again, then
//     the targets are swapped in, the old files kept until all are in place;
//     if any step fails every replaced file is put back;
//  5. the staging folder (with "Update.dat") is removed.
// Nothing in the program folder changes unless every check passed.
InstallResult InstallStagedUpdate(const QString& appFolder, const QString& programFolder,
                                  const QByteArray& publicKey);

// Test seam: makes the swap of the Nth file (1-based) fail, as a file in use
// or a full disk would. 0: no fault.
struct InstallFaults {
    int failSwapAt = 0;
};
InstallFaults& TestInstallFaults();

} // namespace nimbrel::inst
