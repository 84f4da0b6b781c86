#include "core/SyncFolder.h"

#include "core/Config.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/StoreMerge.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace nimbrel {

namespace {

QString WithSeparator(const QString& folder)
{
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator()))
        return folder;
    return folder + QDir::separator();
}

QString CleanFolder(const QString& folder)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QDir(folder).absolutePath()));
}

} // namespace

QString DataFolderFromSetting(const QString& deviceDataFolder, const QString& setting)
{
    const QString chosen = setting.trimmed();
    if (chosen.isEmpty())
        return deviceDataFolder;
    return WithSeparator(CleanFolder(chosen));
}

QString ResolveDataFolder(const QString& deviceDataFolder)
{
    QString setting;
    const QString path = ConfigPath(deviceDataFolder);
    if (QFileInfo(path).isFile()) {
        try {
            TDataTable config;
            config.Load(path);
            setting = config.PropData(slot::DataLocation).text;
        } catch (const DataTableError&) {
            // Left to the open of the record, which says why.
        }
    }
    QString folder = DataFolderFromSetting(deviceDataFolder, setting);
    if (CleanFolder(folder) != CleanFolder(deviceDataFolder))
        KeepLocksIn(folder, LockFolderOf(deviceDataFolder));
    KeepDeviceFilesIn(folder, deviceDataFolder);
    return folder;
}

QString KeyFilePath(const QString& dataFolder)
{
    return QDir(dataFolder).filePath(kKeyFileName);
}

QString PasswordChangeRecordPath(const QString& dataFolder)
{
    return DeviceFolderOf(dataFolder) + QStringLiteral("PasswordChange.dat");
}

bool PasswordChangePendingHere(const QString& dataFolder)
{
    return QFileInfo::exists(PasswordChangeRecordPath(dataFolder));
}

std::unique_ptr<TDataTable> ReadKeyFile(const QString& path)
{
    if (!QFileInfo(path).isFile())
        throw DataTableError(DataTableError::Reason::ReadFailed, path, QStringLiteral("文件不存在"));
    auto keys = std::make_unique<TDataTable>();
    keys->Load(path);
    return keys;
}

bool SameSharedSlots(const TDataTable& a, const TDataTable& b)
{
    return std::all_of(std::begin(kSharedSlots), std::end(kSharedSlots),
                       [&](int number) { return a.PropData(number) == b.PropData(number); });
}

namespace {

void TakeSharedSlots(TDataTable& config, const TDataTable& keys)
{
    for (const int number : kSharedSlots)
        config.GetProp(number).Set(keys.PropData(number));
}

} // namespace

void WriteKeyFile(const TDataTable& config, const QString& dataFolder)
{
    TDataTable keys;
    keys.Init(0, 0);
    keys.SetPropCount(kConfigSlots);
    for (const int number : kSharedSlots)
        keys.GetProp(number).Set(config.PropData(number));
    keys.SetSaveLockPath(SaveLockPath(dataFolder));
    keys.SaveAs(KeyFilePath(dataFolder));
}

namespace {

bool SameLogin(const TDataTable& a, const TDataTable& b)
{
    for (const int number : {int(slot::PasswordHash), int(slot::PasswordSalt), int(slot::LoginScheme), int(slot::LoginOps),
                             int(slot::LoginMemory), int(slot::LoginSalt)}) {
        if (a.PropData(number).text != b.PropData(number).text)
            return false;
    }
    return true;
}

// `generation` is the one of `mine` to compare with: the record's own, or
// the one this device last opened. Every password change raises it; the
// move of a login to a new derivation keeps it, so a login that differs at
// the same generation and salt is the same password derived anew.
KeyFileLogin CompareLogins(const TDataTable& mine, qint64 generation, const TDataTable& keys)
{
    const bool sameGeneration = KeyGeneration(keys) == generation;
    if (sameGeneration && SameLogin(mine, keys))
        return KeyFileLogin::Same;
    if (sameGeneration && mine.PropData(slot::PasswordSalt).text == keys.PropData(slot::PasswordSalt).text)
        return KeyFileLogin::NewDerivation;
    return KeyFileLogin::NewPassword;
}

} // namespace

KeyFileState AttachKeyFile(TDataTable& config, const QString& dataFolder, bool createMissing)
{
    const QString path = KeyFilePath(dataFolder);
    // The change's recovery writes the key file from its record.
    if (PasswordChangePendingHere(dataFolder))
        return QFileInfo::exists(path) ? KeyFileState::Read : KeyFileState::Missing;
    if (!QFileInfo::exists(path)) {
        if (!createMissing)
            return KeyFileState::Missing;
        WriteKeyFile(config, dataFolder);
        return KeyFileState::Created;
    }
    const std::unique_ptr<TDataTable> keys = ReadKeyFile(path);
    if (!SameSharedSlots(config, *keys))
        TakeSharedSlots(config, *keys);
    return KeyFileState::Read;
}

bool RefreshFromKeyFile(TDataTable& config, const QString& dataFolder)
{
    const QString path = KeyFilePath(dataFolder);
    if (!QFileInfo(path).isFile() || PasswordChangePendingHere(dataFolder))
        return false;
    try {
        const std::unique_ptr<TDataTable> keys = ReadKeyFile(path);
        if (SameSharedSlots(config, *keys))
            return false;
        TakeSharedSlots(config, *keys);
        return true;
    } catch (const DataTableError&) {
        // Perhaps half-written by the engine: the password stays as it was.
        return false;
    }
}

bool RefreshSharedSlots()
{
    GlobalValues& g = Global();
    if (!g.config)
        return false;
    const bool changed = NotePasswordChangedElsewhere(*g.config, g.dataFolder, g.appFolder);
    if (!RefreshFromKeyFile(*g.config, g.dataFolder))
        return changed;
    g.passwordSalt = g.config->GetProp(slot::PasswordSalt).GetText();
    g.storedHash = StoredPasswordHash(*g.config);
    g.loginKdf = ReadLoginKdf(*g.config);
    return changed;
}

void KeepPreviousLogin(const TDataTable& config, const QString& appFolder)
{
    const QString previous = PreviousLoginPath(appFolder);
    if (appFolder.isEmpty() || QFileInfo::exists(previous) || StoredPasswordHash(config).isEmpty())
        return;
    TDataTable login;
    login.Init(0, 0);
    login.SetPropCount(kConfigSlots);
    for (const int number : kSharedSlots)
        login.GetProp(number).Set(config.PropData(number));
    login.SetSaveLockPath(QString());
    try {
        login.SaveAs(previous);
    } catch (const DataTableError&) {
        // Without it the old password cannot be checked: what this device
        // sealed under it stays as it is and is named.
    }
}

bool NotePasswordChangedElsewhere(TDataTable& config, const QString& dataFolder, const QString& appFolder)
{
    const QString path = KeyFilePath(dataFolder);
    if (!QFileInfo(path).isFile() || PasswordChangePendingHere(dataFolder))
        return false;
    std::unique_ptr<TDataTable> keys;
    try {
        keys = ReadKeyFile(path);
    } catch (const DataTableError&) {
        return false;
    }
    const qint64 opened = OpenedKeyGeneration(config);
    const KeyFileLogin login = CompareLogins(config, opened, *keys);
    if (login == KeyFileLogin::Same)
        return false;
    SetOpenedKeyGeneration(config, opened);
    // Under a new derivation too: what this device sealed under its login
    // is taken over with the key the typed password gives under the old one.
    KeepPreviousLogin(config, appFolder);
    return login == KeyFileLogin::NewPassword;
}

KeyFileLogin CompareKeyFileLogin(const TDataTable& config, const QString& dataFolder)
{
    const QString path = KeyFilePath(dataFolder);
    if (!QFileInfo(path).isFile() || PasswordChangePendingHere(dataFolder))
        return KeyFileLogin::Same;
    try {
        const std::unique_ptr<TDataTable> keys = ReadKeyFile(path);
        return CompareLogins(config, KeyGeneration(config), *keys);
    } catch (const DataTableError&) {
        return KeyFileLogin::Same; // perhaps half-written by the engine: looked at again later
    }
}

bool KeyFileHoldsAnotherLogin(const TDataTable& config, const QString& dataFolder)
{
    return CompareKeyFileLogin(config, dataFolder) != KeyFileLogin::Same;
}

QString PreviousLoginPath(const QString& appFolder)
{
    return QDir(appFolder).filePath(QStringLiteral("Keys.previous.db"));
}

std::unique_ptr<TDataTable> ReadPreviousLogin(const QString& appFolder)
{
    try {
        return ReadKeyFile(PreviousLoginPath(appFolder));
    } catch (const DataTableError&) {
        return nullptr;
    }
}

std::optional<QString> SessionKeyUnder(const TDataTable& login, const QString& typed)
{
    const LoginKdf kdf = ReadLoginKdf(login);
    const QString salt = login.PropData(slot::PasswordSalt).text;
    const QString hash = StoredPasswordHash(login);
    if (typed.isEmpty() || hash.isEmpty())
        return std::nullopt;
    if (kdf.scheme.isEmpty()) {
        if (!PasswordMatches(salt, typed, hash))
            return std::nullopt;
        return SessionKeyFor(typed);
    }
    if (!kdf.IsCurrent())
        return std::nullopt;
    LoginKeys keys = DeriveLoginKeys(typed, kdf);
    if (!HashEquals(keys.verifier, hash)) {
        WipeString(keys.sessionKey);
        return std::nullopt;
    }
    return keys.sessionKey;
}

void AdoptKeyFileLogin(TDataTable& config, const QString& dataFolder)
{
    const std::unique_ptr<TDataTable> keys = ReadKeyFile(KeyFilePath(dataFolder));
    TakeSharedSlots(config, *keys);
    SetOpenedKeyGeneration(config, KeyGeneration(config));
    GlobalValues& g = Global();
    if (g.config.get() != &config)
        return;
    g.passwordSalt = config.GetProp(slot::PasswordSalt).GetText();
    g.storedHash = StoredPasswordHash(config);
    g.loginKdf = ReadLoginKdf(config);
}

QStringList KeyFileConflicts(const QString& dataFolder)
{
    return ConflictCopiesOf(KeyFilePath(dataFolder));
}

bool ChooseKeyFileByPassword(TDataTable& config, const QString& dataFolder, const QString& typed, const QString& appFolder)
{
    const QStringList copies = KeyFileConflicts(dataFolder);
    QStringList candidates{KeyFilePath(dataFolder)};
    candidates << copies;
    // The first that the password opens: "Keys.db" before its copies, the
    // same choice on every device, since the engine gives them the same files.
    std::unique_ptr<TDataTable> chosen;
    std::unique_ptr<TDataTable> alsoOpened;
    for (const QString& candidate : candidates) {
        std::unique_ptr<TDataTable> keys;
        try {
            keys = ReadKeyFile(candidate);
        } catch (const DataTableError&) {
            continue;
        }
        if (chosen && (alsoOpened || SameLogin(*chosen, *keys)))
            continue;
        if (!PasswordMatches(ReadLoginKdf(*keys), keys->PropData(slot::PasswordSalt).text, typed, StoredPasswordHash(*keys)))
            continue;
        (chosen ? alsoOpened : chosen) = std::move(keys);
    }
    if (!chosen)
        return false;
    // This device's files are sealed under the login it had: kept so that
    // they can be taken over under the chosen one. When the chosen one is
    // its own, another the same password opens (two devices derived it anew
    // at once) is kept instead, for the other's store copies sealed under it.
    if (!SameLogin(config, *chosen))
        KeepPreviousLogin(config, appFolder);
    else if (alsoOpened)
        KeepPreviousLogin(*alsoOpened, appFolder);
    TakeSharedSlots(config, *chosen);
    WriteKeyFile(config, dataFolder);
    for (const QString& copy : copies)
        QFile::remove(copy);
    return true;
}

QStringList ConflictCopiesOf(const QString& path)
{
    const QFileInfo info(path);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    const QString name = QRegularExpression::escape(base);
    const QString ext = QRegularExpression::escape(suffix);
    // Syncthing puts its mark before the extension; Nextcloud and Dropbox put
    // a bracketed note there that names the copy as conflicted.
    const QRegularExpression pattern(
        QStringLiteral("^%1(\\.sync-conflict-[0-9A-Za-z-]+| \\([^()/\\\\]*conflicted copy[^()/\\\\]*\\))%2$").arg(name, ext),
        QRegularExpression::CaseInsensitiveOption);
    QStringList copies;
    const QDir folder = info.dir();
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
        if (pattern.match(entry.fileName()).hasMatch())
            copies << entry.filePath();
    }
    return copies;
}

namespace {

// A copy this device wrote before another one changed the password: read
// under the old key, merged into the table under the new one.
bool MergeUnderPreviousKey(TDataTable& table, const QString& copyPath,
                           const std::function<std::unique_ptr<TDataTable>()>& underPreviousKey, MergeReport* report)
{
    const std::unique_ptr<TDataTable> old = underPreviousKey ? underPreviousKey() : nullptr;
    if (!old)
        return false;
    try {
        old->Load(copyPath);
    } catch (const DataTableError&) {
        return false;
    }
    // Not wiped: the merged rows share their texts with it.
    *report = table.MergeCopy(*old);
    return true;
}

} // namespace

ConflictCopyMerge MergeConflictCopies(TDataTable& table, const std::function<std::unique_ptr<TDataTable>()>& underPreviousKey)
{
    ConflictCopyMerge result;
    if (table.GetFileName().isEmpty())
        return result;
    for (const QString& copyPath : ConflictCopiesOf(table.GetFileName())) {
        MergeReport report;
        try {
            report = table.MergeCopy(copyPath);
        } catch (const DataTableError& e) {
            if (e.reason() != DataTableError::Reason::WrongKey
                || !MergeUnderPreviousKey(table, copyPath, underPreviousKey, &report)) {
                result.unreadable << copyPath;
                continue;
            }
        }
        result.changes += report.rowsChanged + report.rowsAdded + report.rowsRemoved + report.conflictCopies;
        result.merged << copyPath;
    }
    return result;
}

bool LoadUnderEitherKey(std::unique_ptr<TDataTable>& table, const QString& path,
                        const std::function<std::unique_ptr<TDataTable>()>& underPreviousKey, const QString& sessionKey)
{
    std::unique_ptr<TDataTable> old;
    try {
        table->Load(path);
        return false;
    } catch (const DataTableError& e) {
        if (e.reason() != DataTableError::Reason::WrongKey || !underPreviousKey)
            throw;
        old = underPreviousKey();
        if (!old)
            throw;
        try {
            old->Load(path);
        } catch (const DataTableError&) {
            throw e; // the file's error under the session key is what the user is told
        }
    }
    old->SetKeyText(sessionKey);
    old->SetDataChanged(true);
    table = std::move(old);
    return true;
}

void MergeWhatReplacedIt(TDataTable& table, const QString& path, const FileIdentity& asRead)
{
    const FileIdentity now = IdentityOf(path);
    if (now.exists && now != asRead)
        table.MergeCopy(path);
}

void RemoveMergedCopies(const ConflictCopyMerge& merge)
{
    for (const QString& copy : merge.merged)
        QFile::remove(copy);
}

QString UnreadableCopiesMessage(const QStringList& copies)
{
    if (copies.isEmpty())
        return QString();
    QStringList names;
    for (const QString& copy : copies)
        names << QStringLiteral("“%1”").arg(QDir::toNativeSeparators(copy));
    return QStringLiteral("同步软件留下的冲突副本无法读取（可能已损坏，或用另一个密码加密），没有合并，文件保持原样：\n%1")
        .arg(names.join(QLatin1Char('\n')));
}

} // namespace nimbrel
