#pragma once
// Re-keying the data files for a password change, safe against a failure or a
// crash at any point: afterwards exactly one of the two passwords opens the
// configuration's hash and every data file.
//
// The change runs in this order:
//   1. every file written under the session key ("Passbox.dat", "Contact.dat",
//      "Contact.bak", "Sync.dat", each when present) is read under the old key and written
//      under the new one to "~syncthing~<name>.rekey.tmp" beside it (a name
//      sync engines leave alone; "<name>.rekey" from earlier versions is
//      still finished or removed), and read back;
//   2. the change record "PasswordChange.dat" is written: the file names, the
//      step reached, the new hash and the new key derivation's parameters
//      (never a key or a password);
//   3. each re-keyed copy replaces its file (an atomic rename);
//   4. the stored hash and the derivation := the new ones, and the record is saved;
//   5. the change record is removed.
// A failure before step 2 removes the re-keyed copies and changes nothing. From
// step 2 on the change is decided: RecoverPasswordChange finishes it, at once
// when a later step fails and at the next start after a crash. A start that
// finds re-keyed copies without a record removes them (a crash during step 1).

#include "core/CryptUtils.h"
#include "core/DataTable.h" // RekeySealedFile
#include "core/SyncFolder.h" // PasswordChangeRecordPath

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace nimbrel {

class TDataTable;

// The files under the session key, in the order they are re-keyed.
QStringList SessionKeyFileNames();

enum class RekeyStep { WriteTemp, WriteRecord, Replace, StoreHash, RemoveRecord };

// Called before each step (with the file name for WriteTemp and Replace). A
// test throws from it: a std::exception plays a failure, anything else a
// crash, after which no code of the change runs.
using RekeyStepHook = std::function<void(RekeyStep step, const QString& fileName)>;

struct PasswordChangeRequest {
    QString dataFolder;     // with a trailing separator
    // The per-user folder whose "<name>.unsaved-*" files (changes a lock
    // could not save) are re-keyed too, once the change is done (empty: none).
    QString unsavedFolder;
    // This device's own folder ("Config.db", "Sync.dat") when the stores live
    // elsewhere; its "Sync.dat" is re-keyed once the change is done (empty: none).
    QString deviceFolder;
    QString keyArgument;    // the password salt
    QString oldKey;         // session key text of the old password
    QString newKey;         // session key text of the new password
    QString newHash; // the new password's verifier
    LoginKdf newKdf; // the derivation newHash and newKey came from
    TDataTable* config = nullptr;
};

struct RekeyResult {
    enum Outcome {
        Done,             // every file and the hash are under the new password
        NothingChanged,   // a failure before the change was decided: all under the old one
        Pending,          // decided, but a step failed even when retried: the next start
                          // finishes it; slot 31 holds the new hash in memory
    } outcome = NothingChanged;
    QString message;      // for the user, when not Done
};

RekeyResult RekeyDataFiles(const PasswordChangeRequest& request, const RekeyStepHook& hook = {});

// Moves a data folder of the original login scheme to the calibrated one
// derivation per login, with the password just admitted: every file sealed
// under the old session key is re-keyed and the new verifier and parameters
// stored, crash-safe as a password change (same record, same recovery).
// The password stays, and so does the key generation: the other devices of
// the stores take the new derivation without telling the user of a change
// (see KeyFileLogin::NewDerivation in core/SyncFolder.h).
// On Done or Pending, *keys holds the new keys.
struct LoginUpgradeRequest {
    QString dataFolder; // with a trailing separator
    QString unsavedFolder;
    QString deviceFolder; // as in PasswordChangeRequest
    QString keyArgument; // the password salt
    QString password; // the admitted password
    TDataTable* config = nullptr;
    // The store's own table (columns, kind) for "Passbox.dat" and
    // "Contact.dat" under a key, or null for other files. With it a store
    // still in format 1 is written in format 2 in the same pass, its format-1
    // original kept beside it as "<name>.v1" under the new key: one move
    // instead of two. Without it every file keeps its format.
    std::function<std::unique_ptr<TDataTable>(const QString& fileName, const QString& key)> storeTable;
};
RekeyResult UpgradeLoginScheme(const LoginUpgradeRequest& request, LoginKeys* keys, const RekeyStepHook& hook = {});

struct RecoveryResult {
    bool found = false; // a change record or stray re-keyed copies were there
    bool ok = true;       // false: the record could not be finished (message says why)
    QString message;
};

// Run at start-up after the configuration record is open and before the
// login reads slot 31. Finishes a decided change (slot 31 := its hash, saved)
// or removes the leftovers of an undecided one.
RecoveryResult RecoverPasswordChange(TDataTable& config, const QString& dataFolder);

// The unlock's look at the key file, on the program's record: a change of
// this device left pending is finished first, as the next start would (the
// login in memory follows); while it cannot be, its login stays, the key
// file still holding the older one. Then RefreshSharedSlots: true when
// another device changed the password.
bool RefreshLoginAtUnlock();

} // namespace nimbrel
