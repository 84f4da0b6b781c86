#pragma once
// The installer's work, apart from its program: checks the staged update
// against the signed list and copies it into the program folder, so that
// either every file is replaced or none is.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace nimbrel::inst {

// The program folder from the installer's arguments (without the program's
// own name): exactly "Upgrade" and an existing folder. Returns it with "/"
// separators and a trailing "/", or nothing when the arguments are not that.
std::optional<QString> ProgramFolderFromArguments(const QStringList& arguments);

// A file the install put in place, and whether an older one waits beside it
// (as "<target>.nimbrel-old") until the new program has started.
struct ReplacedFile {
    QString target;
    bool hadOld = false;
};

struct InstallResult {
    bool ok = false;
    QString message;     // for the user: what went wrong (Chinese), empty on success
    QString detail;      // which file and why
    int filesReplaced = 0;
    // What a successful install keeps for a roll-back until the new program
    // has started (CompleteInstall or RevertInstall).
    std::vector<ReplacedFile> replaced;
    QStringList createdFolders;
    QString stagingFolder;
};

// Installs the update staged in UpdateStagingFolderIn(appFolder) into
// programFolder (both ending with "/"):
//  1. "Update.lst" must carry a valid signature under publicKey, and every
//     line of "Update.dat" must name a file of that list;
//  2. every staged file must have its listed size and digest (a listed file
//     without a staged copy must be installed already with its listed size);
//  3. the list must be newer than the installed program, when that has a
//     version;
//  4. each staged file is copied beside its target and checked again, then
//     the targets are swapped in, the old files kept beside them; if any step
//     fails every replaced file is put back;
//  5. "Update.dat" is removed: the update no longer waits. The old files and
//     the rest of the staging folder stay until the new program has started.
// Nothing in the program folder changes unless every check passed.
InstallResult InstallStagedUpdate(const QString& appFolder, const QString& programFolder,
                                  const QByteArray& publicKey);

// The new program has started: removes the old files kept beside the new
// ones and the staging folder.
void CompleteInstall(const InstallResult& installed);
// The new program could not be started: puts every old file back, removes
// the files and folders the install added and the staging folder. The
// update is not handed over again; the old program can start.
void RevertInstall(const InstallResult& installed);

// Test seam: makes the swap of the Nth file (1-based) fail, as a file in use
// or a full disk would. 0: no fault.
struct InstallFaults {
    int failSwapAt = 0;
};
InstallFaults& TestInstallFaults();

} // namespace nimbrel::inst
