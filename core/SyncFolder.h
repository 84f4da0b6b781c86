#pragma once
// The stores in a folder that a file-sync engine (Syncthing, Nextcloud,
// Dropbox) replicates between the user's devices: where the stores live, the
// key file that travels with them, and the conflict copies the engines leave
// beside a file they saw changed on two devices at once.
//
// What travels: "Contact.dat", "Passbox.dat" and "Keys.db" (the shared slots
// of the configuration record, kSharedSlots in core/Config.h). What stays on
// the device: "Config.db" with every other slot, the lock files, the
// pre-import copy, the sealed unsaved changes and the restore's leftovers.

#include "core/DataTable.h"
#include "core/FileUtils.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace nimbrel {

inline const QString kKeyFileName = QStringLiteral("Keys.db");

// The folder of the stores for a data-location setting (slot 47): the
// device's data folder when the setting is empty, else the setting as an
// absolute, clean path with a trailing separator.
QString DataFolderFromSetting(const QString& deviceDataFolder, const QString& setting);

// The folder holding the stores, from slot 47 of the "Config.db" in
// `deviceDataFolder` (read only, never created). A record that cannot be
// read gives `deviceDataFolder`: opening it reports why. A chosen folder
// keeps its lock files where the device's data folder keeps them, so the
// synced folder never holds them. The program, nimbrel-cli and Assist all
// find the stores through this.
QString ResolveDataFolder(const QString& deviceDataFolder);

// "Keys.db" in a folder of stores.
QString KeyFilePath(const QString& dataFolder);

// The record of a password change this device decided and has not finished
// ("PasswordChange.dat", in DeviceFolderOf the folder of the stores): it is
// this device's, since another device must never finish a change it finds
// beside the stores.
QString PasswordChangeRecordPath(const QString& dataFolder);
// True while such a record exists. Its login is then newer than the one in
// the key file (written only when the change finishes): the key file is
// neither taken into the record nor counted as a change made elsewhere.
bool PasswordChangePendingHere(const QString& dataFolder);

// Takes the shared slots from the key file of `dataFolder` into the record
// (in memory), unless a password change of this device is pending. Without a key file (a new installation, or one from before
// the key file) the program writes one from the record (`createMissing`);
// a reader that writes nothing else leaves it missing and goes by the
// record. Raises DataTableError when the key file cannot be read (it is left
// as it is) or not written.
enum class KeyFileState { Read, Created, Missing };
KeyFileState AttachKeyFile(TDataTable& config, const QString& dataFolder, bool createMissing = true);

// Writes the record's shared slots to the key file (atomically, owner-only).
void WriteKeyFile(const TDataTable& config, const QString& dataFolder);

// Reads a key file (the shared slots as property cells). DataTableError when
// it cannot be read.
std::unique_ptr<TDataTable> ReadKeyFile(const QString& path);

// True when the two hold the same shared slots.
bool SameSharedSlots(const TDataTable& a, const TDataTable& b);

// Takes the shared slots of the key file into the record when they differ
// (another device changed the login password or its derivation since); true
// when they did. A key file that is missing or cannot be read, or a
// password change of this device still pending, changes nothing.
bool RefreshFromKeyFile(TDataTable& config, const QString& dataFolder);

// NotePasswordChangedElsewhere, then RefreshFromKeyFile, on the program's
// record and data folder; the password salt and the stored hash in memory
// follow. True when another device changed the password. For the unlock
// (which finishes a change of this device still pending first, see
// RefreshLoginAtUnlock in settings/PasswordChange.h).
bool RefreshSharedSlots();

// How the login in the key file stands to one of this device's.
enum class KeyFileLogin {
    Same,
    // The same password under a new derivation: another device moved the
    // login to the calibrated derivation and kept its generation. This
    // device takes the new slots; the password the user types opens both.
    NewDerivation,
    // Another password: a higher generation (a password change on another
    // device), or the login of other stores (another salt).
    NewPassword,
};

// Run before the key file's slots replace the record's: true when the key
// file holds another password than the one this device last opened
// (another device changed it). Whenever it holds another login (a new
// derivation too), the record's own login (the one this device's sealed
// files were made under) is kept in the previous login file in
// `appFolder`, unless one is kept there already, and slot 50 keeps the
// generation this device last opened. A key file that is missing or cannot
// be read, or a password change of this device still pending, changes
// nothing.
bool NotePasswordChangedElsewhere(TDataTable& config, const QString& dataFolder, const QString& appFolder);
// Keeps the record's login in the previous login file, unless one is kept.
void KeepPreviousLogin(const TDataTable& config, const QString& appFolder);
// The key file's login against the record's (reads only): Same when the key
// file is missing or cannot be read (looked at again later), or while a
// password change of this device is pending.
KeyFileLogin CompareKeyFileLogin(const TDataTable& config, const QString& dataFolder);
// True when the key file holds another login than the record (another
// device changed the password or its derivation since this one logged in).
bool KeyFileHoldsAnotherLogin(const TDataTable& config, const QString& dataFolder);
// "Keys.previous.db" in the per-user folder.
QString PreviousLoginPath(const QString& appFolder);
// The kept previous login (its shared slots), or null when there is none or
// it cannot be read.
std::unique_ptr<TDataTable> ReadPreviousLogin(const QString& appFolder);
// The session key of the typed password under a kept login (one
// derivation), nothing when the password does not match it.
std::optional<QString> SessionKeyUnder(const TDataTable& login, const QString& typed);

// After this device joined the stores another device keeps in
// `dataFolder`: the record takes their key file's login (salt, hash,
// derivation) as the one this device opened, so the next login sees no
// change made elsewhere; when it is the program's record, the salt and the
// login in memory follow, so the next unlock and the stores' next open go
// by them without a restart. Raises DataTableError when the key file cannot
// be read (nothing changes then).
void AdoptKeyFileLogin(TDataTable& config, const QString& dataFolder);

// Conflict copies of the key file: two devices changed the login password
// before the engine had carried one change to the other. Nothing may write
// a store until the user said which password is current.
QStringList KeyFileConflicts(const QString& dataFolder);
// Makes the key file (the file itself or one of its conflict copies) whose
// login hash the typed password matches the current one: its shared slots
// go into "Keys.db" and the record, and the conflict copies are removed.
// False when the password matches none of them; nothing changes then.
// When the chosen login is not the record's, the record's is kept as the
// previous login in `appFolder` (see NotePasswordChangedElsewhere); when it
// is, another login the password opens too (the same password derived anew
// on another device at the same time) is kept there instead.
// Raises DataTableError or FileError when "Keys.db" cannot be written.
bool ChooseKeyFileByPassword(TDataTable& config, const QString& dataFolder, const QString& typed,
                             const QString& appFolder = QString());

// The conflict copies sync engines left beside `path`, sorted by name:
// Syncthing's "<name>.sync-conflict-<date>-<time>-<device><.ext>",
// Nextcloud's "<name> (conflicted copy <...>)<.ext>" and Dropbox's
// "<name> (<...> conflicted copy <...>)<.ext>".
QStringList ConflictCopiesOf(const QString& path);

struct ConflictCopyMerge {
    QStringList merged; // read and merged; removed once the store is saved
    QStringList unreadable; // damaged or under another key: left alone
    int changes = 0; // rows changed, added or removed, conflict rows made
};

// Merges every conflict copy of the table's file that the table's settings
// and key can read into the table, which then writes all of itself at its
// next save. A copy written under another key is tried with the table
// `underPreviousKey` gives (the store's settings under the previous
// session key), when it gives one. Copies that cannot be read are only
// listed.
ConflictCopyMerge MergeConflictCopies(TDataTable& table,
                                      const std::function<std::unique_ptr<TDataTable>()>& underPreviousKey = {});

// Loads a store file into `table`, made under the session key. A file
// written under another key is read, when `underPreviousKey` gives a table
// (the store's settings under the previous session key, see
// SetPreviousSessionKey), into that table, which takes the place of
// `table` with the session key and marked changed: its next save writes
// the file under the session key. True in that case; otherwise raises what
// the load raises.
bool LoadUnderEitherKey(std::unique_ptr<TDataTable>& table, const QString& path,
                        const std::function<std::unique_ptr<TDataTable>()>& underPreviousKey, const QString& sessionKey);

// Before the first save of a store read under the previous key: such a save
// writes a new file whole, so a file put in its place since it was read
// (the re-keyed file another device wrote, brought by the sync engine) is
// merged into the table first rather than overwritten. Raises
// DataTableError when that file cannot be read; nothing is written then.
void MergeWhatReplacedIt(TDataTable& table, const QString& path, const FileIdentity& asRead);

// Removes the merged copies; call it only after the store was saved.
void RemoveMergedCopies(const ConflictCopyMerge& merge);

// One message naming the conflict copies that could not be read (empty when
// there are none).
QString UnreadableCopiesMessage(const QStringList& copies);

} // namespace nimbrel
