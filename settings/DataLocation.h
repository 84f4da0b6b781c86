#pragma once
// Moving the stores to a folder the user chooses (perhaps one a sync engine
// replicates between devices), without windows. The options dialog asks the
// questions; this does the files. Nothing here changes the old folder: its
// copy stays until the user removes it.

#include <QString>
#include <QStringList>

namespace nimbrel {

// The files that move with the stores, in the order they are copied.
QStringList MovingStoreFiles(); // "Keys.db", "Contact.dat", "Passbox.dat"

// True when the folder already holds stores or a key file (another device
// put them there, or an earlier move).
bool FolderHoldsStores(const QString& folder);

// Copies the stores of `from` that exist into `to` (created when missing):
// each written atomically, read back and compared byte for byte, and each
// store opened under `sessionKey` and `salt` to prove it reads. Raises
// FileError or DataTableError on any failure, after removing the copies it
// made; `from` is never changed.
void CopyStores(const QString& from, const QString& to, const QString& salt, const QString& sessionKey);

// Joins the stores another device keeps in `to`: `typed` must be the login
// password of their key file (false, and nothing written, when it is not).
// This device's rows of `from` (read under `ourSalt` and `ourKey`) are
// merged into theirs, which are saved under their own key; their key file
// is kept as it is. Raises FileError or DataTableError when a store cannot
// be read or written (theirs stay as they were).
bool JoinStores(const QString& from, const QString& to, const QString& ourSalt, const QString& ourKey, const QString& typed);

// This device's own files, which never travel with the stores: the copy
// taken before an import, the format-1 originals a migration keeps (each
// with the ".rekey" copy a password change cut off may have left beside it)
// and the password change's record.
QStringList DeviceOnlyFileNames();

// Moves the files of DeviceOnlyFileNames that an earlier version left in the
// folder of the stores into the device's folder (nothing when the two are
// one folder). Each is copied (atomically, its modification time kept), read
// back, and only then removed from the folder of the stores, so a crash at
// any point leaves it whole in one place or both; a file the device's folder
// already holds with other content is left where it is. Run at start-up,
// before anything reads these files. Returns the names that could not be
// moved, with the reason (empty when all went).
QStringList MoveDeviceFilesOut(const QString& dataFolder, const QString& deviceFolder);

} // namespace nimbrel
