/*
 * Finds files still sealed under a login key other than the current one and moves them to the
 * current key after a login. Each candidate file is test-loaded with a key, and the outcome sorts
 * it into current, foreign or unreadable. Foreign files that are not stores are re-keyed here,
 * while store files and their conflict copies are only tested and left for the stores to read with
 * the previous session key. That key is therefore set before the stores open, and the cleanup that
 * drops it together with the kept old login runs after they have saved.
 */
#include "settings/PasswordElsewhere.h"

#include "core/Config.h"
#include "core/DataTable.h"
#include "core/Error.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "core/SyncFolder.h"
#include "core/UnsavedChanges.h"
#include "settings/PasswordChange.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace nimbrel {

namespace {

// The two stores: their files and conflict copies live in the synced folder,
// where only the store's own open may write them (merging what is there).
const QStringList kStoreNames{QStringLiteral("Passbox.dat"), QStringLiteral("Contact.dat")};

// Unreadable is kept apart from OtherKey so that a damaged file never counts as sealed under an
// old password and never causes a question.
enum class KeyFit { Opens, OtherKey, Unreadable };

// Decides by a complete load into a scratch table, so each call costs a full read of the file; the
// decrypted rows are wiped before returning.
KeyFit TryKey(const QString& path, const QString& keyArgument, const QString& key)
{
    TDataTable table(keyArgument, ColumnSet{});
    table.SetMode(TableMode::Encrypted);
    table.SetKeyText(key);
    table.SetSaveLockPath(QString());
    try {
        table.Load(path);
    } catch (const DataTableError& e) {
        return e.reason() == DataTableError::Reason::WrongKey ? KeyFit::OtherKey : KeyFit::Unreadable;
    }
    table.Wipe();
    return KeyFit::Opens;
}

QStringList Candidates(const OldKeyFolders& folders)
{
    QStringList paths;
    const QDir unsaved(folders.appFolder);
    // An empty path would make QDir mean the current directory, and unrelated files there would be
    // listed.
    if (!folders.appFolder.isEmpty()) {
        for (const QString& name : unsaved.entryList({QStringLiteral("*") + QLatin1String(kUnsavedInfix) + QLatin1Char('*')},
                                                     QDir::Files | QDir::Hidden))
            paths << unsaved.filePath(name);
    }
    for (const QString& folder : {folders.dataFolder, folders.deviceFolder}) {
        if (folder.isEmpty())
            continue;
        for (const QString& name : SessionKeyFileNames()) {
            const QString path = QDir(folder).filePath(name);
            if (QFileInfo(path).isFile())
                paths << QDir::cleanPath(path);
        }
    }
    for (const QString& name : kStoreNames)
        for (const QString& copy : ConflictCopiesOf(QDir(folders.dataFolder).filePath(name)))
            paths << QDir::cleanPath(copy);
    // The data and device folders may be the same, which lists a file twice; a second re-key with
    // the old key would then report a file already moved as failed.
    paths.removeDuplicates();
    paths.sort();
    return paths;
}

// Compares paths as text, which works because Candidates cleans the paths of stores and conflict
// copies in the same way.
bool IsStoreFile(const OldKeyFolders& folders, const QString& path)
{
    for (const QString& name : kStoreNames) {
        const QString store = QDir::cleanPath(QDir(folders.dataFolder).filePath(name));
        if (path == store || ConflictCopiesOf(store).contains(path))
            return true;
    }
    return false;
}

QString NamedFiles(const QStringList& files)
{
    QStringList names;
    for (const QString& file : files)
        names << QStringLiteral("“%1”").arg(QDir::toNativeSeparators(file));
    return names.join(QLatin1Char('\n'));
}

QString Join(const QString& a, const QString& b)
{
    if (a.isEmpty())
        return b;
    return b.isEmpty() ? a : a + QLatin1Char('\n') + b;
}

} // namespace

OldKeyFolders ProgramOldKeyFolders()
{
    const GlobalValues& g = Global();
    // Filled by position: all four fields are QString, so a changed order would go unnoticed by
    // the compiler.
    return {g.appFolder, g.dataFolder, g.deviceDataFolder, g.passwordSalt};
}

QString OldPasswordQuestion()
{
    return QStringLiteral("请输入原来的登录密码");
}

QString OldPasswordExplanation()
{
    return QStringLiteral("登录密码已在另一台电脑上修改。本机还有用原来的密码加密、尚未合并的修改，"
                          "请输入原来的密码以便合并；取消则这些修改保持原样，下次解锁时再问。");
}

QString ChangedElsewhereMessage()
{
    return QStringLiteral("登录密码已在另一台电脑上修改，本机现在也使用新密码。");
}

QString TypeTheNewPasswordMessage()
{
    return QStringLiteral("这是原来的登录密码：登录密码已在另一台电脑上修改，请输入新密码。");
}

QStringList FilesUnderAnotherKey(const OldKeyFolders& folders, const QString& sessionKey, const QString& onlyUnder)
{
    QStringList found;
    for (const QString& path : Candidates(folders)) {
        if (TryKey(path, folders.keyArgument, sessionKey) != KeyFit::OtherKey)
            continue;
        // An empty `onlyUnder` means no filter, not an empty key; callers holding a possibly empty
        // key must check it first.
        if (!onlyUnder.isEmpty() && TryKey(path, folders.keyArgument, onlyUnder) != KeyFit::Opens)
            continue;
        found << path;
    }
    return found;
}

QStringList TakeOverOldKeyFiles(const OldKeyFolders& folders, const QStringList& files, const QString& oldKey,
                                const QString& newKey)
{
    QStringList failed;
    // One failure does not stop the rest: with three files and the second unwritable, the first
    // and third are still re-keyed and only the second is returned.
    for (const QString& path : files) {
        if (IsStoreFile(folders, path)) {
            if (TryKey(path, folders.keyArgument, oldKey) != KeyFit::Opens)
                failed << path;
            continue;
        }
        try {
            RekeySealedFile(path, folders.keyArgument, oldKey, newKey);
        } catch (const std::exception&) {
            failed << path;
        }
    }
    return failed;
}

// Empty stands both for no kept login and for a password that does not match; callers treat the
// two alike.
QString OldSessionKeyFor(const OldKeyFolders& folders, const QString& typed)
{
    const std::unique_ptr<TDataTable> previous = ReadPreviousLogin(folders.appFolder);
    if (!previous)
        return QString();
    return SessionKeyUnder(*previous, typed).value_or(QString());
}

bool SamePasswordAsBefore(const OldKeyFolders& folders, const QString& typed)
{
    QString key = OldSessionKeyFor(folders, typed);
    if (key.isEmpty())
        return false;
    SetPreviousSessionKey(key);
    WipeString(key);
    return true;
}

QString TakeOverAfterLogin(TDataTable& config, const OldKeyFolders& folders, const QString& sessionKey, bool changeSeen,
                           const QString& oldKey, const AskOldPassword& ask)
{
    // Done ahead of every early return, so the generation counts as opened even when the user
    // later cancels the question.
    SetOpenedKeyGeneration(config, KeyGeneration(config));
    QString changed = changeSeen ? ChangedElsewhereMessage() : QString();
    const std::unique_ptr<TDataTable> previous = ReadPreviousLogin(folders.appFolder);
    // An ordinary login ends here and is spared the trial load of every candidate.
    if (!previous && !changeSeen)
        return QString();
    const QStringList files = FilesUnderAnotherKey(folders, sessionKey);
    if (files.isEmpty()) {
        QFile::remove(PreviousLoginPath(folders.appFolder));
        return changed;
    }
    const QString kept = QStringLiteral("以下文件仍使用原来的登录密码加密，没有合并，保持原样：\n%1").arg(NamedFiles(files));
    // Without the kept login a typed password could not be checked, so nothing is asked and the
    // files are only named.
    if (!previous)
        return Join(changed, kept);

    QString key = oldKey;
    if (key.isEmpty() && ask) {
        // Runs once per attempt; a wrong password leaves `key` empty, so after a cancel the check
        // below still sees that no key was obtained.
        const auto accepts = [&](const QString& typed) {
            std::optional<QString> derived = SessionKeyUnder(*previous, typed);
            if (!derived)
                return false;
            key = *derived;
            WipeString(*derived);
            return true;
        };
        ask(accepts);
        changed.clear(); // the question said it
    }
    // The kept login stays on disk on this path, which is what lets the next unlock ask again.
    if (key.isEmpty())
        return Join(changed, kept + QStringLiteral("\n下次解锁时将再次询问原来的密码。"));
    const QStringList failed = TakeOverOldKeyFiles(folders, files, key, sessionKey);
    // The stores read their own old-key files with it at their open.
    SetPreviousSessionKey(key);
    WipeString(key);
    if (failed.isEmpty())
        return changed;
    return Join(changed, QStringLiteral("以下文件无法用原来的密码读取或改写，没有合并，保持原样：\n%1").arg(NamedFiles(failed)));
}

void ForgetPreviousLoginIfDone(const OldKeyFolders& folders, const QString& sessionKey)
{
    const QString path = PreviousLoginPath(folders.appFolder);
    if (!QFileInfo::exists(path)) {
        SetPreviousSessionKey(QString());
        return;
    }
    QString previousKey = PreviousSessionKeyText();
    // After a cancelled question the previous key is empty: the kept login must then survive, and
    // passing the empty key on would switch the filter off. Files under some third key do not hold
    // up the cleanup, since only those opening under the previous key count.
    const bool done = !previousKey.isEmpty() && FilesUnderAnotherKey(folders, sessionKey, previousKey).isEmpty();
    WipeString(previousKey);
    if (!done)
        return;
    QFile::remove(path);
    SetPreviousSessionKey(QString());
}

} // namespace nimbrel
