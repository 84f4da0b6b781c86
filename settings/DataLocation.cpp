/*
 * Copies, checks and merges the store files between two folders, and sorts out which files stay
 * with the device. Plain copying writes the files first and then proves each non-empty one by
 * loading it; joining checks the typed password against the other key file first and then merges
 * contacts before the password box. Both build their tables through the same two helpers, so salt
 * and key are applied alike on each side. Store failures leave as exceptions, while the
 * clearing-out of device files gathers its failures in a list and goes on.
 */
#include "settings/DataLocation.h"

#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "core/StoreMerge.h"
#include "core/SyncFolder.h"
#include "passbox/PassboxStore.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace nimbrel {

namespace {

QString In(const QString& folder, const QString& name)
{
    return QDir(folder).filePath(name);
}

std::unique_ptr<TDataTable> ContactTable(const QString& folder, const QString& salt, const QString& key)
{
    return TContactStore(folder, salt).MakeContactTable(key);
}

// Mode, key and lock path are set before the table is handed out, so a caller may load or save it
// straight away. Nothing is read here.
std::unique_ptr<TDataTable> PassboxTable(const QString& folder, const QString& salt, const QString& key)
{
    auto table = std::make_unique<TDataTable>(salt, PassboxColumns());
    table->SetStoreKind(StoreKind::PasswordBox);
    table->SetMode(TableMode::Encrypted);
    table->SetKeyText(key);
    table->SetSaveLockPath(SaveLockPath(folder));
    return table;
}

// A zero-byte file counts as no data, so it is neither loaded nor merged.
bool HoldsData(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

// Our rows of one store into theirs, saved under their key. A store this
// device never wrote brings nothing (its first-use rows stay out).
void JoinStore(TDataTable& ours, TDataTable& theirs, const QString& ourPath, const QString& theirPath)
{
    if (!HoldsData(ourPath))
        return;
    // Our table is loaded and read from but never saved here, so it is given an empty lock path.
    ours.SetSaveLockPath(QString());
    ours.Load(ourPath);
    // The lock is taken before their file is read and held until it is saved. Loading first would
    // let another holder of the lock save in between, and those rows would then be overwritten.
    theirs.HoldSaveLock();
    if (HoldsData(theirPath))
        theirs.Load(theirPath);
    theirs.MergeCopy(ours);
    // With no file loaded the table has no name yet, so the first save must supply the path.
    if (theirs.GetFileName().isEmpty())
        theirs.SaveAs(theirPath);
    else
        theirs.Save();
    theirs.ReleaseSaveLock();
}

} // namespace

QStringList DeviceOnlyFileNames()
{
    QStringList names;
    // Each of the three names is listed twice, plain and with ".rekey", which makes six entries;
    // the record below is the seventh.
    for (const QString& name :
         {QString::fromLatin1(kContactBackupName), QString::fromLatin1(kContactFileName) + QStringLiteral(".v1"),
          PassboxFileName() + QStringLiteral(".v1")})
        names << name << name + QStringLiteral(".rekey");
    names << QStringLiteral("PasswordChange.dat");
    return names;
}

QStringList MoveDeviceFilesOut(const QString& dataFolder, const QString& deviceFolder)
{
    QStringList failed;
    // Without this check source and target would be one file: the target exists, its bytes match,
    // and the removal below would delete the sole copy.
    if (QDir(dataFolder) == QDir(deviceFolder))
        return failed;
    for (const QString& name : DeviceOnlyFileNames()) {
        const QString source = In(dataFolder, name);
        const QFileInfo info(source);
        if (!info.isFile())
            continue;
        const QString target = In(deviceFolder, name);
        try {
            const QByteArray bytes = ReadWholeFile(source);
            if (QFileInfo::exists(target)) {
                // Our own copy from a move cut off after the write: only the
                // original is left to go. Anything else is not ours to drop.
                if (ReadWholeFile(target) != bytes)
                    continue;
            } else {
                AtomicWriteFile(target, bytes);
                QFile written(target);
                if (written.open(QIODevice::ReadWrite))
                    written.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
                if (ReadWholeFile(target) != bytes)
                    throw FileError(target, QStringLiteral("复制后的内容与原文件不一致"));
            }
            // If the removal fails, the verified copy stays, and the next run finds equal bytes
            // and tries just the removal again.
            if (!QFile::remove(source))
                throw FileError(source, QStringLiteral("无法删除"));
        } catch (const FileError& e) {
            failed << e.userMessage();
        }
    }
    return failed;
}

QStringList MovingStoreFiles()
{
    return {kKeyFileName, QString::fromLatin1(kContactFileName), PassboxFileName()};
}

bool FolderHoldsStores(const QString& folder)
{
    // Existence is enough here: even an empty file counts, unlike in HoldsData.
    for (const QString& name : MovingStoreFiles()) {
        if (QFileInfo::exists(In(folder, name)))
            return true;
    }
    return false;
}

// Existing files in the target folder would be replaced, and removed again on failure, so callers
// first rule them out with FolderHoldsStores.
void CopyStores(const QString& from, const QString& to, const QString& salt, const QString& sessionKey)
{
    if (!EnsureFolder(to))
        throw FileError(to, QStringLiteral("无法创建文件夹"));
    QStringList made;
    try {
        for (const QString& name : MovingStoreFiles()) {
            const QString source = In(from, name);
            if (!QFileInfo(source).isFile())
                continue;
            const QByteArray bytes = ReadWholeFile(source);
            const QString target = In(to, name);
            AtomicWriteFile(target, bytes);
            made << target;
            if (ReadWholeFile(target) != bytes)
                throw FileError(target, QStringLiteral("复制后的内容与原文件不一致"));
            if (bytes.isEmpty())
                continue;
            // The key file loads in a plain table without a key; the two stores must open under
            // the session key, which proves that key, salt and copy belong together.
            std::unique_ptr<TDataTable> check;
            if (name == QLatin1String(kContactFileName))
                check = ContactTable(to, salt, sessionKey);
            else if (name == PassboxFileName())
                check = PassboxTable(to, salt, sessionKey);
            else
                check = std::make_unique<TDataTable>();
            check->SetSaveLockPath(QString());
            check->Load(target);
        }
    } catch (...) {
        for (const QString& copy : made)
            QFile::remove(copy);
        throw;
    }
}

bool JoinStores(const QString& from, const QString& to, const QString& ourSalt, const QString& ourKey, const QString& typed)
{
    // Salt, hash and derivation settings come from their key file, and the password is tested
    // before either store is opened.
    const std::unique_ptr<TDataTable> keys = ReadKeyFile(KeyFilePath(to));
    const QString theirSalt = keys->PropData(slot::PasswordSalt).text;
    const LoginKdf kdf = ReadLoginKdf(*keys);
    if (!PasswordMatches(kdf, theirSalt, typed, StoredPasswordHash(*keys)))
        return false;
    QString theirKey = SessionKeyFor(typed, kdf);
    // The destructor wipes the key on an exception too. It holds a reference, so theirKey itself
    // is overwritten.
    struct Wipe {
        QString& text;
        ~Wipe() { WipeString(text); }
    } wipe{theirKey};
    {
        const std::unique_ptr<TDataTable> ours = ContactTable(from, ourSalt, ourKey);
        const std::unique_ptr<TDataTable> theirs = ContactTable(to, theirSalt, theirKey);
        JoinStore(*ours, *theirs, In(from, QString::fromLatin1(kContactFileName)), In(to, QString::fromLatin1(kContactFileName)));
    }
    {
        const std::unique_ptr<TDataTable> ours = PassboxTable(from, ourSalt, ourKey);
        const std::unique_ptr<TDataTable> theirs = PassboxTable(to, theirSalt, theirKey);
        JoinStore(*ours, *theirs, In(from, PassboxFileName()), In(to, PassboxFileName()));
    }
    return true;
}

} // namespace nimbrel
