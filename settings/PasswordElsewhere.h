#pragma once
// A login password changed on another device that shares the stores (through
// "Keys.db" in a synced folder). This device may still hold files sealed under
// the old key: changes a lock sealed away, the pre-import copy, the CardDAV
// record, a conflict copy or a whole store file the sync engine kept from
// before the change. Its next login takes the new password, opens those files
// with the old key (from the old password, checked against the old login this
// device keeps in "Keys.previous.db" only while it holds such files), merges
// them into the re-keyed stores through the stores' own merge, and writes
// nothing under the old key again.
//
//     // login, a password admitted:
//     if (SamePasswordAsBefore(folders, typed))
//         changeSeen = false;
//     const QString note = TakeOverAfterLogin(config, folders, sessionKey, changeSeen, typedOldKey, askOldPassword);
//     // once the stores are open (they read their old-key files with the
//     // previous session key and save them under the new one):
//     ForgetPreviousLoginIfDone(folders, sessionKey);

#include <QString>
#include <QStringList>

#include <functional>

namespace nimbrel {

class TDataTable;

struct OldKeyFolders {
    QString appFolder; // per-user folder: sealed unsaved changes, the kept old login
    QString dataFolder; // the stores (perhaps a synced folder)
    QString deviceFolder; // this device's own folder ("Config.db", "Sync.dat")
    QString keyArgument; // the password salt
};

// The program's folders and password salt (core/Global.h).
OldKeyFolders ProgramOldKeyFolders();

// Files of this device that exist and are sealed under a key other than
// `sessionKey` (the unsaved changes, every file the password change re-keys,
// the conflict copies of both stores), sorted. With `onlyUnder` given, only
// those that open under that key.
QStringList FilesUnderAnotherKey(const OldKeyFolders& folders, const QString& sessionKey, const QString& onlyUnder = {});

// Moves the files found under the old key to the new one: a store file or a
// store's conflict copy is left to the store's open (which reads it with the
// previous session key, see SetPreviousSessionKey); every other file is
// re-keyed in place. Returns the files that do not open under `oldKey` or
// could not be written; they stay as they were.
QStringList TakeOverOldKeyFiles(const OldKeyFolders& folders, const QStringList& files, const QString& oldKey,
                                const QString& newKey);

// Asks the user for the old login password (OldPasswordExplanation, then
// the question): repeats until `accepts` (typed text) is true or the user
// cancels; false when cancelled.
using AskOldPassword = std::function<bool(const std::function<bool(const QString&)>& accepts)>;

// After a login admitted a password (whose session key is `sessionKey`):
// records the key generation as opened here, and when files sealed under
// the old key are left, takes them over with `oldKey` (the old password
// typed at this login, already derived) or with the key of the old
// password `ask` obtains, and sets the previous session key for the
// stores. Returns what to tell the user: that the password was changed on
// another computer (when `changeSeen` and no question said so) and the
// files kept as they are; empty when there is nothing to say.
QString TakeOverAfterLogin(TDataTable& config, const OldKeyFolders& folders, const QString& sessionKey, bool changeSeen,
                           const QString& oldKey, const AskOldPassword& ask);

// The session key of the typed password under the old login this device
// keeps; empty when it keeps none or the password does not match it.
QString OldSessionKeyFor(const OldKeyFolders& folders, const QString& typed);

// At a login that admitted `typed`, before TakeOverAfterLogin: true when
// this device keeps an old login that `typed` opens too, so the password
// did not change (another device derived it anew, or two devices did so at
// once and one key file was chosen). Its key is then the previous session
// key, with which what this device sealed under the old login is taken
// over without a question; nothing is to be told of a change.
bool SamePasswordAsBefore(const OldKeyFolders& folders, const QString& typed);

// Removes the kept old login and forgets the previous session key once no
// file opens under that key any more (the stores saved theirs under the
// new key).
void ForgetPreviousLoginIfDone(const OldKeyFolders& folders, const QString& sessionKey);

// The one sentence the login shows after a password change on another device.
QString ChangedElsewhereMessage();
// The same, at a login whose old password was typed: asks for the new one.
QString TypeTheNewPasswordMessage();
// The question for the old password (a dialog's caption), and what the
// user is told just before it.
QString OldPasswordQuestion();
QString OldPasswordExplanation();

} // namespace nimbrel
