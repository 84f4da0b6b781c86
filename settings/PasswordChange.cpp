#include "settings/PasswordChange.h"

#include "core/Config.h"
#include "core/DataTable.h"
#include "core/Error.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "core/SyncFolder.h"
#include "core/UnsavedChanges.h"
#include "platform/FileSystem.h"
#include "platform/SystemErrorText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace nimbrel {

namespace {

const QString kRekeySuffix = QStringLiteral(".rekey");
const QString kStepReplace = QStringLiteral("replace");
constexpr int kPropStep = 0;
constexpr int kPropHash = 1;
constexpr int kPropScheme = 2;
constexpr int kPropOps = 3;
constexpr int kPropMemory = 4;
constexpr int kPropSalt = 5;
constexpr int kPropGeneration = 6;

// The re-keyed copy beside its file ("~syncthing~<name>.rekey.tmp"): a name no
// sync engine sends to another device, whose start would take it for a
// leftover and remove it under the change.
QString TempPath(const QString& path)
{
    const QFileInfo info(path);
    return info.absolutePath() + QLatin1Char('/') + SaveTempPrefix(info.fileName()) + QStringLiteral("rekey.tmp");
}
// The name an earlier version gave it, still finished or removed.
QString OldTempPath(const QString& path)
{
    return path + kRekeySuffix;
}

// The re-keyed copy a change left of `path`, either naming; empty when none.
QString ExistingTempPath(const QString& path)
{
    for (const QString& temp : {TempPath(path), OldTempPath(path)}) {
        if (QFileInfo::exists(temp))
            return temp;
    }
    return QString();
}

// Where a file of the re-key list lives: the stores and "Sync.dat" in the
// folder of the stores, this device's own copies (the pre-import copy, the
// format-1 originals) in the device's folder.
QString SessionFilePath(const QString& dataFolder, const QString& name)
{
    if (name == QLatin1String("Contact.bak") || name.endsWith(QLatin1String(".v1")))
        return DeviceFolderOf(dataFolder) + name;
    return dataFolder + name;
}

// Replaces `path` with `source` in one step; a crash leaves one of the two whole.
void ReplaceFile(const QString& source, const QString& path)
{
    std::error_code ec;
    std::filesystem::rename(FsPath(source), FsPath(path), ec);
    if (ec)
        throw FileError(path, ErrorCodeCauseText(ec));
}

void RemoveTemps(const QString& dataFolder)
{
    for (const QString& name : SessionKeyFileNames()) {
        QFile::remove(TempPath(SessionFilePath(dataFolder, name)));
        QFile::remove(OldTempPath(SessionFilePath(dataFolder, name)));
    }
}

// An exception from the hook passes straight to the caller, so a hook can stop the change just
// before the step it names.
void Step(const RekeyStepHook& hook, RekeyStep step, const QString& name = QString())
{
    if (hook)
        hook(step, name);
}

// The hash and its derivation change together (a change of the original
// scheme's record carries no derivation and leaves it as it is).
// The key's generation goes with them: one more after a new password, so
// the other devices sharing the stores see at their next login that the
// password changed here; the same after a new derivation of the same one.
void StoreLogin(TDataTable& config, const QString& newHash, const LoginKdf& newKdf, qint64 newGeneration)
{
    SetStoredPasswordHash(config, newHash);
    if (!newKdf.scheme.isEmpty())
        WriteLoginKdf(config, newKdf);
    SetKeyGeneration(config, newGeneration);
    SetOpenedKeyGeneration(config, newGeneration);
}

// Steps 3 to 5 from a record: every ".rekey" still there replaces its file,
// then the hash, then the record goes. Each step can be repeated.
void FinishChange(TDataTable& config, const QString& dataFolder, const QStringList& names, const QString& newHash,
                  const LoginKdf& newKdf, qint64 newGeneration, const RekeyStepHook& hook)
{
    for (const QString& name : names) {
        const QString path = SessionFilePath(dataFolder, name);
        const QString temp = ExistingTempPath(path);
        if (temp.isEmpty())
            continue;   // replaced already
        Step(hook, RekeyStep::Replace, name);
        ReplaceFile(temp, path);
    }
    SyncFolder(dataFolder);
    SyncFolder(DeviceFolderOf(dataFolder));
    Step(hook, RekeyStep::StoreHash);
    StoreLogin(config, newHash, newKdf, newGeneration);
    config.SetDataChanged(true);
    config.Save();
    // The other devices find the new password beside the re-keyed stores.
    WriteKeyFile(config, dataFolder);
    Step(hook, RekeyStep::RemoveRecord);
    const QString record = PasswordChangeRecordPath(dataFolder);
    if (QFileInfo::exists(record) && !QFile::remove(record))
        throw FileError(record, QStringLiteral("无法删除"));
}

struct Record {
    QStringList names;
    QString newHash;
    LoginKdf newKdf;
    qint64 newGeneration = 0;
};

Record ReadRecord(const QString& path)
{
    TDataTable table;
    table.Load(path);
    Record r;
    if (table.GetProp(kPropStep).GetText() != kStepReplace)
        throw DataTableError(DataTableError::Reason::Inconsistent, path, QStringLiteral("unknown step"));
    r.newHash = table.GetProp(kPropHash).GetText();
    if (r.newHash.isEmpty())
        throw DataTableError(DataTableError::Reason::Inconsistent, path, QStringLiteral("no hash"));
    r.newKdf.scheme = table.GetProp(kPropScheme).GetText();
    if (!r.newKdf.scheme.isEmpty()) {
        r.newKdf.opsLimit = static_cast<quint64>(std::max<qint64>(0, table.GetProp(kPropOps).GetValue()));
        r.newKdf.memoryKiB = static_cast<quint64>(std::max<qint64>(0, table.GetProp(kPropMemory).GetValue()));
        r.newKdf.salt = QByteArray::fromBase64(table.GetProp(kPropSalt).GetText().toLatin1());
        if (!r.newKdf.IsCurrent())
            throw DataTableError(DataTableError::Reason::Inconsistent, path, QStringLiteral("key derivation"));
    }
    r.newGeneration = table.GetProp(kPropGeneration).GetValue();
    const QStringList known = SessionKeyFileNames();
    for (int i = 0; i < table.GetItemCount(); ++i) {
        const QString name = table.GetItem(i)->Text(0);
        // Only the known names: a record can never make us rename anything else.
        if (!known.contains(name))
            throw DataTableError(DataTableError::Reason::Inconsistent, path, QStringLiteral("unknown file"));
        r.names << name;
    }
    return r;
}

void RekeyInPlace(const PasswordChangeRequest& rq, const QString& path)
{
    RekeySealedFile(path, rq.keyArgument, rq.oldKey, rq.newKey);
}

// Changes a lock sealed away and the store did not take back (its file had
// changed since) go to the new password too, each file replaced atomically;
// one that fails stays under the old password, and the open that finds it
// names it.
void RekeyUnsaved(const PasswordChangeRequest& rq, QString* message)
{
    if (rq.unsavedFolder.isEmpty())
        return;
    QStringList failed;
    for (const QString& name : SessionKeyFileNames()) {
        for (const QString& path : UnsavedChangeFiles(rq.unsavedFolder, name)) {
            try {
                RekeyInPlace(rq, path);
            } catch (const std::exception&) {
                failed << QDir::toNativeSeparators(path);
            }
        }
    }
    if (!failed.isEmpty())
        *message = QStringLiteral("密码已修改，但以下暂存的修改仍使用原密码，无法再取回：\n%1").arg(failed.join('\n'));
}

// "Sync.dat" stays on the device when the stores live in another folder;
// there it goes to the new password once the change is done. One that
// fails stays under the old one, and setting the account up again sets it
// aside.
void RekeyDeviceFiles(const PasswordChangeRequest& rq, QString* message)
{
    if (rq.deviceFolder.isEmpty() || QDir(rq.deviceFolder) == QDir(rq.dataFolder))
        return;
    const QString path = rq.deviceFolder + QStringLiteral("Sync.dat");
    if (!QFileInfo::exists(path))
        return;
    try {
        RekeyInPlace(rq, path);
    } catch (const std::exception&) {
        const QString note = QStringLiteral("密码已修改，但同步记录“%1”仍使用原密码，请在“同步”页重新设置帐号。")
                                 .arg(QDir::toNativeSeparators(path));
        *message = message->isEmpty() ? note : *message + u'\n' + note;
    }
}

} // namespace

QStringList SessionKeyFileNames()
{
    // The ".v1" copies are the format-1 originals a store's first save in
    // format 2 keeps beside it; "Sync.dat" holds the CardDAV account.
    return {QStringLiteral("Passbox.dat"),    QStringLiteral("Contact.dat"),    QStringLiteral("Contact.bak"),
            QStringLiteral("Passbox.dat.v1"), QStringLiteral("Contact.dat.v1"), QStringLiteral("Sync.dat")};
}

namespace {

using StoreTableFactory = std::function<std::unique_ptr<TDataTable>(const QString&, const QString&)>;

// Reads a re-keyed copy back under the new key before anything depends on it.
void CheckCopy(const PasswordChangeRequest& rq, const QString& copy)
{
    TDataTable check(rq.keyArgument, ColumnSet{});
    check.SetMode(TableMode::Encrypted);
    check.SetKeyText(rq.newKey);
    check.Load(copy);
}

RekeyResult Rekey(const PasswordChangeRequest& rq, qint64 newGeneration, const RekeyStepHook& hook,
                  const StoreTableFactory& storeTable = {})
{
    RekeyResult result;
    Q_ASSERT(rq.config);
    const QString recordPath = PasswordChangeRecordPath(rq.dataFolder);
    if (QFileInfo::exists(recordPath)) {
        result.message = QStringLiteral("上一次修改密码尚未完成，请重新启动软件后再试。");
        return result;
    }

    // Steps 1 and 2: nothing the user has is touched yet.
    QStringList names;
    try {
        RemoveTemps(rq.dataFolder);
        for (const QString& name : SessionKeyFileNames()) {
            const QString path = SessionFilePath(rq.dataFolder, name);
            if (!QFileInfo::exists(path))
                continue;
            Step(hook, RekeyStep::WriteTemp, name);
            TDataTable table(rq.keyArgument, ColumnSet{});
            table.SetMode(TableMode::Encrypted);
            table.SetKeyText(rq.oldKey);
            table.Load(path);
            table.SetKeyText(rq.newKey);
            const QString v1Copy = SessionFilePath(rq.dataFolder, name + QStringLiteral(".v1"));
            std::unique_ptr<TDataTable> store;
            if (storeTable && table.GetFormatVersion() == 1 && !QFileInfo::exists(v1Copy))
                store = storeTable(name, rq.oldKey);
            if (store) {
                // The format-1 original stays beside the new file, as a
                // store's own first save in format 2 keeps it.
                table.SaveAs(TempPath(v1Copy));
                CheckCopy(rq, TempPath(v1Copy));
                names << name + QStringLiteral(".v1");
                store->Load(path);
                store->SetKeyText(rq.newKey);
                store->SaveAs(TempPath(path));
            } else {
                table.SaveAs(TempPath(path));
            }
            CheckCopy(rq, TempPath(path));
            names << name;
        }
        Step(hook, RekeyStep::WriteRecord);
        TDataTable record;
        record.Init(0, 1);
        record.GetProp(kPropStep).SetText(kStepReplace);
        record.GetProp(kPropHash).SetText(rq.newHash);
        record.GetProp(kPropGeneration).SetValue(newGeneration);
        if (!rq.newKdf.scheme.isEmpty()) {
            record.GetProp(kPropScheme).SetText(rq.newKdf.scheme);
            record.GetProp(kPropOps).SetValue(static_cast<qint64>(rq.newKdf.opsLimit));
            record.GetProp(kPropMemory).SetValue(static_cast<qint64>(rq.newKdf.memoryKiB));
            record.GetProp(kPropSalt).SetText(QString::fromLatin1(rq.newKdf.salt.toBase64()));
        }
        for (const QString& name : names)
            record.InitData({name});
        record.SaveAs(recordPath);
        SyncFolder(rq.dataFolder);
        SyncFolder(DeviceFolderOf(rq.dataFolder));
    } catch (const std::exception& e) {
        QFile::remove(recordPath);
        RemoveTemps(rq.dataFolder);
        result.outcome = RekeyResult::NothingChanged;
        result.message = QStringLiteral("密码未修改，所有数据仍使用原密码。\n%1").arg(ErrorText(e));
        return result;
    }

    // Steps 3 to 5: decided. A failure is retried once at once; what is still
    // left then is finished at the next start.
    try {
        FinishChange(*rq.config, rq.dataFolder, names, rq.newHash, rq.newKdf, newGeneration, hook);
        result.outcome = RekeyResult::Done;
        RekeyUnsaved(rq, &result.message);
        RekeyDeviceFiles(rq, &result.message);
        return result;
    } catch (const std::exception&) {
        try {
            FinishChange(*rq.config, rq.dataFolder, names, rq.newHash, rq.newKdf, newGeneration, hook);
            result.outcome = RekeyResult::Done;
            RekeyUnsaved(rq, &result.message);
            RekeyDeviceFiles(rq, &result.message);
            return result;
        } catch (const std::exception& e) {
            StoreLogin(*rq.config, rq.newHash, rq.newKdf, newGeneration);
            result.outcome = RekeyResult::Pending;
            result.message = QStringLiteral("新密码已生效，但修改尚未全部完成，下次启动软件时将自动完成。\n%1")
                                 .arg(ErrorText(e));
            // Now, while both keys are at hand: the finish at a later start
            // has neither, and what stayed under the old key then could
            // never be taken back.
            QString left;
            RekeyUnsaved(rq, &left);
            RekeyDeviceFiles(rq, &left);
            if (!left.isEmpty())
                result.message += u'\n' + left;
            return result;
        }
    }
}

} // namespace

RekeyResult RekeyDataFiles(const PasswordChangeRequest& rq, const RekeyStepHook& hook)
{
    Q_ASSERT(rq.config);
    return Rekey(rq, KeyGeneration(*rq.config) + 1, hook);
}

RekeyResult UpgradeLoginScheme(const LoginUpgradeRequest& rq, LoginKeys* keys, const RekeyStepHook& hook)
{
    Q_ASSERT(rq.config && keys);
    RekeyResult result;
    PasswordChangeRequest change;
    try {
        change.oldKey = SessionKeyFor(rq.password);
        const LoginKdf kdf = CalibrateLoginKdf();
        *keys = DeriveLoginKeys(rq.password, kdf);
        change.newKdf = kdf;
    } catch (const std::exception& e) {
        WipeString(change.oldKey);
        result.message = ErrorText(e);
        return result;
    }
    change.dataFolder = rq.dataFolder;
    change.unsavedFolder = rq.unsavedFolder;
    change.deviceFolder = rq.deviceFolder;
    change.keyArgument = rq.keyArgument;
    change.newKey = keys->sessionKey;
    change.newHash = keys->verifier;
    change.config = rq.config;
    result = Rekey(change, KeyGeneration(*rq.config), hook, rq.storeTable);
    WipeString(change.oldKey);
    WipeString(change.newKey);
    return result;
}

RecoveryResult RecoverPasswordChange(TDataTable& config, const QString& dataFolder)
{
    RecoveryResult result;
    const QString recordPath = PasswordChangeRecordPath(dataFolder);
    if (!QFileInfo::exists(recordPath)) {
        for (const QString& name : SessionKeyFileNames()) {
            for (QString temp = ExistingTempPath(SessionFilePath(dataFolder, name)); !temp.isEmpty();
                 temp = ExistingTempPath(SessionFilePath(dataFolder, name))) {
                result.found = true;
                if (!QFile::remove(temp))
                    break;
            }
        }
        return result;
    }
    result.found = true;
    try {
        const Record record = ReadRecord(recordPath);
        // A record from before the generation was kept counts one on from
        // the record's (a repeated finish must not count twice).
        const qint64 generation = record.newGeneration > 0 ? record.newGeneration : KeyGeneration(config) + 1;
        FinishChange(config, dataFolder, record.names, record.newHash, record.newKdf, generation, {});
    } catch (const std::exception& e) {
        result.ok = false;
        result.message = QStringLiteral("上一次修改密码未能完成：\n%1").arg(ErrorText(e));
    }
    return result;
}

bool RefreshLoginAtUnlock()
{
    GlobalValues& g = Global();
    if (g.config && PasswordChangePendingHere(g.dataFolder)) {
        // Not said again when it fails: the change said it would be
        // finished later, and the record stays for the next try.
        RecoverPasswordChange(*g.config, g.dataFolder);
        g.storedHash = StoredPasswordHash(*g.config);
        g.loginKdf = ReadLoginKdf(*g.config);
    }
    return RefreshSharedSlots();
}

} // namespace nimbrel
