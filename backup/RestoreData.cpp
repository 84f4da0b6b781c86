#include "backup/RestoreData.h"

#include "backup/BackupArchive.h"
#include "core/Config.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/SyncFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace nimbrel {

namespace {

struct Places {
    QString data;      // the data folder, without a trailing separator
    QString parent;
    QString name;
    QString staging;
    QString journal;
};

Places PlacesOf(const QString& dataFolder)
{
    Places p;
    p.data = QDir::cleanPath(QDir(dataFolder).absolutePath());
    const QFileInfo info(p.data);
    p.parent = info.absolutePath();
    p.name = info.fileName();
    p.staging = p.parent + QLatin1Char('/') + p.name + QStringLiteral(".restoring");
    p.journal = p.parent + QLatin1Char('/') + p.name + QStringLiteral(".restore-journal");
    return p;
}

bool IsPlainName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           name != QLatin1String(".") && name != QLatin1String("..");
}

bool RenameFolder(const QString& from, const QString& to)
{
    return QDir().rename(from, to);
}

void RemoveFolder(const QString& path)
{
    if (QFileInfo(path).isDir())
        QDir(path).removeRecursively();
}

QString SafetyCopyPath(const Places& p, const QDateTime& now)
{
    const QString base = p.parent + QLatin1Char('/') + p.name + QStringLiteral("_before_restore_") +
                         now.toString(QStringLiteral("yyyyMMddHHmmss"));
    QString path = base;
    for (int n = 1; QFileInfo::exists(path); ++n)
        path = base + QLatin1Char('_') + QString::number(n);
    return path;
}

// ---- Restoring into a chosen data location ---------------------------------------
//
// The stores live in a folder a sync engine replicates (perhaps the engine's
// own root, whose marker files must stay), this device's own files in its
// data folder. The chosen folder is therefore never swapped as a whole: the
// archive is unpacked beside the device's folder, each file is written to
// where it belongs, and what it replaces is copied first into a safety copy
// beside the device's folder:
//   1. the archive is checked                                  (nothing touched)
//   2. it is unpacked into "<device>.restoring-files"; an archive made
//      before the key file gets one from the shared slots of its "Config.db"
//   3. the files to be replaced are copied into
//      "<device>_before_restore_<stamp>" (made under ".part", then renamed)
//   4. the journal "<device>.restore-files-journal" names it and the chosen
//      folder: from here on the restore is decided
//   5. every file goes to its place, each written atomically
//   6. the unpacked folder and the journal are removed
// A crash before 4 leaves the data as it was; after it the next run
// repeats 5 and 6, which can be repeated any number of times.

// The files of the chosen folder; an archive's other files are this device's.
const QStringList& SharedFileNames()
{
    static const QStringList names = {kKeyFileName, QStringLiteral("Contact.dat"), QStringLiteral("Passbox.dat")};
    return names;
}

// Files of the device's folder a restore replaces, or removes when the
// archive has none: what belonged to the replaced data.
const QStringList& ReplacedDeviceFileNames()
{
    static const QStringList names = {QStringLiteral("Sync.dat"), QStringLiteral("Contact.bak"), QStringLiteral("Contact.dat.v1"),
                                      QStringLiteral("Passbox.dat.v1")};
    return names;
}

// Never taken from an archive in a chosen location: the device keeps its own
// record (it holds the data location; the shared slots come from the key
// file), and a password change's record belongs to the run that wrote it.
bool IsKeptOnDevice(const QString& name)
{
    return name == QLatin1String("Config.db") || name == QLatin1String("PasswordChange.dat");
}

struct FilePlaces {
    QString data; // the chosen folder, with a trailing separator
    QString device; // the device's folder, with a trailing separator
    Places beside; // of the device's folder
    QString staging;
    QString journal;
};

FilePlaces FilePlacesOf(const QString& dataFolder, const QString& deviceFolder)
{
    FilePlaces f;
    f.data = QDir::cleanPath(QDir(dataFolder).absolutePath()) + QLatin1Char('/');
    f.beside = PlacesOf(deviceFolder);
    f.device = f.beside.data + QLatin1Char('/');
    f.staging = f.beside.data + QStringLiteral(".restoring-files");
    f.journal = f.beside.data + QStringLiteral(".restore-files-journal");
    return f;
}

// Every file below `folder`, as paths relative to it.
QStringList FilesBelow(const QString& folder)
{
    QStringList files;
    const QDir root(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << root.relativeFilePath(it.next());
    files.sort();
    return files;
}

void CopyFile(const QString& from, const QString& to)
{
    if (!EnsureFolder(QFileInfo(to).absolutePath()))
        throw FileError(to, QStringLiteral("无法创建文件夹"));
    AtomicWriteFile(to, ReadWholeFile(from));
}

// The conflict copies a sync engine left of the chosen folder's files.
QStringList ConflictCopiesIn(const QString& dataFolder)
{
    QStringList copies;
    for (const QString& name : SharedFileNames())
        copies << ConflictCopiesOf(dataFolder + name);
    return copies;
}

// Step 2's key file: the shared slots of the archive's own record.
void AddKeyFileFromRecord(const QString& staging, const QString& archivePath)
{
    if (QFileInfo::exists(KeyFilePath(staging)))
        return;
    const QString record = ConfigPath(staging + QLatin1Char('/'));
    if (!QFileInfo(record).isFile())
        throw BackupError(BackupError::Reason::Damaged, archivePath,
                          QStringLiteral("备份中既没有“Keys.db”也没有“Config.db”，无法知道恢复后的数据用哪个密码打开"));
    try {
        TDataTable config;
        config.Load(record);
        TDataTable keys;
        keys.Init(0, 0);
        keys.SetPropCount(kConfigSlots);
        for (const int number : kSharedSlots)
            keys.GetProp(number).Set(config.PropData(number));
        keys.SaveAs(KeyFilePath(staging));
    } catch (const DataTableError& e) {
        throw BackupError(BackupError::Reason::WriteFailed, KeyFilePath(staging), e.userMessage());
    }
}

// Step 3: what the restore replaces, into the safety copy.
void MakeFileSafetyCopy(const FilePlaces& f, const QString& safety)
{
    const QString part = safety + QStringLiteral(".part");
    RemoveFolder(part);
    if (!EnsureFolder(part))
        throw FileError(part, QStringLiteral("无法创建文件夹"));
    QStringList sources;
    for (const QString& name : SharedFileNames())
        sources << f.data + name;
    sources << ConflictCopiesIn(f.data);
    for (const QString& name : ReplacedDeviceFileNames())
        sources << f.device + name;
    for (const QString& source : sources) {
        if (QFileInfo(source).isFile())
            CopyFile(source, part + QLatin1Char('/') + QFileInfo(source).fileName());
    }
    SyncFolder(part);
    if (!RenameFolder(part, safety))
        throw FileError(safety, QStringLiteral("无法改名"));
}

// Step 5, repeatable: every unpacked file to its place, then what the
// restored data does not have goes (its copy is in the safety copy).
void PlaceUnpackedFiles(const FilePlaces& f, const QString& safety)
{
    const QStringList unpacked = FilesBelow(f.staging);
    // Conflict copies the backup took with the stores go back beside them
    // (the next open merges them, as it would have then).
    QStringList unpackedCopies;
    for (const QString& copy : ConflictCopiesIn(f.staging + QLatin1Char('/')))
        unpackedCopies << QFileInfo(copy).fileName();
    for (const QString& name : unpacked) {
        if (IsKeptOnDevice(name))
            continue;
        const bool shared = SharedFileNames().contains(name) || unpackedCopies.contains(name);
        const QString target = (shared ? f.data : f.device) + name;
        CopyFile(f.staging + QLatin1Char('/') + name, target);
    }
    for (const QString& name : SharedFileNames() + ReplacedDeviceFileNames()) {
        const QString target = (SharedFileNames().contains(name) ? f.data : f.device) + name;
        if (!unpacked.contains(name) && QFileInfo::exists(target) && !QFile::remove(target))
            throw FileError(target, QStringLiteral("无法删除"));
    }
    // A conflict copy left now would merge the replaced data back in. One
    // that appeared after the safety copy was made joins it first.
    for (const QString& copy : ConflictCopiesIn(f.data)) {
        if (unpackedCopies.contains(QFileInfo(copy).fileName()))
            continue;
        const QString kept = safety + QLatin1Char('/') + QFileInfo(copy).fileName();
        if (!QFileInfo::exists(kept))
            CopyFile(copy, kept);
        if (!QFile::remove(copy))
            throw FileError(copy, QStringLiteral("无法删除"));
    }
    SyncFolder(f.data);
    SyncFolder(f.device);
}

void FinishFileRestore(const FilePlaces& f)
{
    RemoveFolder(f.staging);
    QFile::remove(f.journal);
}

void RecoverInterruptedFileRestore(const QString& dataFolder, const QString& deviceFolder)
{
    const FilePlaces f = FilePlacesOf(dataFolder, deviceFolder);
    if (!QFileInfo::exists(f.journal)) {
        // Cut off before the journal: nothing was replaced.
        RemoveFolder(f.staging);
        const QString prefix = f.beside.name + QStringLiteral("_before_restore_");
        for (const QString& part : QDir(f.beside.parent).entryList({prefix + QStringLiteral("*.part")}, QDir::Dirs))
            RemoveFolder(f.beside.parent + QLatin1Char('/') + part);
        return;
    }
    QStringList lines;
    try {
        lines = QString::fromUtf8(ReadWholeFile(f.journal)).split(QLatin1Char('\n'));
    } catch (const FileError&) {
        return; // tried again at the next run
    }
    // A journal of another folder (the data location changed since) is left
    // for the run that restores there.
    if (lines.size() < 2 || !IsPlainName(lines.value(0)) || lines.value(1) != f.data)
        return;
    if (QFileInfo(f.staging).isDir()) {
        try {
            PlaceUnpackedFiles(f, f.beside.parent + QLatin1Char('/') + lines.value(0));
        } catch (const FileError&) {
            return; // the journal stays: the next run goes on
        }
    }
    FinishFileRestore(f);
}

// Tells the hook (when there is one) each step a restore has reached.
RestoreHook StepReporter(const RestoreHook& hook)
{
    return [&hook](RestoreStep s) {
        if (hook)
            hook(s);
    };
}

// Nothing is touched unless the whole archive reads back. The program
// writes only archives with a password: one without could have been made by
// anybody, and is refused.
void CheckArchiveBeforeRestore(const QString& archivePath, const QString& hash, const RestoreHook& step)
{
    if (!IsPasswordProtected(ReadArchiveTrailer(archivePath)))
        throw BackupError(BackupError::Reason::Unprotected, archivePath);
    VerifyArchive(archivePath, hash);
    step(RestoreStep::Checked);
}

RestoreResult RestoreFiles(const QString& archivePath, const QString& dataFolder, const QString& deviceFolder,
                           const QString& hash, const RestoreHook& hook, const QDateTime& now)
{
    using R = BackupError::Reason;
    const FilePlaces f = FilePlacesOf(dataFolder, deviceFolder);
    const auto step = StepReporter(hook);
    CheckArchiveBeforeRestore(archivePath, hash, step);

    const QString safety = SafetyCopyPath(f.beside, now);
    bool decided = false;
    try {
        RemoveFolder(f.staging);
        ExtractArchive(archivePath, hash, f.staging);
        AddKeyFileFromRecord(f.staging, archivePath);
        step(RestoreStep::Unpacked);
        try {
            MakeFileSafetyCopy(f, safety);
        } catch (const FileError& error) {
            throw BackupError(R::WriteFailed, error.path(), error.detail());
        }
        step(RestoreStep::OldMovedAside);
        try {
            AtomicWriteFile(f.journal, (QFileInfo(safety).fileName() + QLatin1Char('\n') + f.data + QLatin1Char('\n')).toUtf8());
        } catch (const FileError& error) {
            throw BackupError(R::WriteFailed, f.journal, error.detail());
        }
        decided = true;
        step(RestoreStep::JournalWritten);
        try {
            PlaceUnpackedFiles(f, safety);
        } catch (const FileError&) {
            try {
                PlaceUnpackedFiles(f, safety);
            } catch (const FileError& error) {
                throw BackupError(R::WriteFailed, error.path(),
                                  error.detail()
                                      + QStringLiteral("；恢复将在下次启动程序时完成，恢复前的数据保存在“%1”")
                                            .arg(QDir::toNativeSeparators(safety)));
            }
        }
        step(RestoreStep::NewMovedIn);
        FinishFileRestore(f);
        step(RestoreStep::Finished);
    } catch (const RestoreAbandoned&) {
        throw;
    } catch (...) {
        if (!decided) {
            RemoveFolder(f.staging);
            RemoveFolder(safety + QStringLiteral(".part"));
            RemoveFolder(safety);
        }
        throw;
    }
    RestoreResult result;
    result.safetyCopy = safety;
    return result;
}

} // namespace

const char* RestoreStepName(RestoreStep step)
{
    switch (step) {
    case RestoreStep::Checked: return "Checked";
    case RestoreStep::Unpacked: return "Unpacked";
    case RestoreStep::JournalWritten: return "JournalWritten";
    case RestoreStep::OldMovedAside: return "OldMovedAside";
    case RestoreStep::NewMovedIn: return "NewMovedIn";
    case RestoreStep::Finished: return "Finished";
    }
    return "?";
}

void RecoverInterruptedRestore(const QString& dataFolder)
{
    if (const QString device = DeviceFolderOf(dataFolder); PlacesOf(device).data != PlacesOf(dataFolder).data)
        RecoverInterruptedFileRestore(dataFolder, device);
    const Places p = PlacesOf(dataFolder);
    if (!QFileInfo::exists(p.journal)) {
        // Cut off before the journal: the data folder was never touched.
        RemoveFolder(p.staging);
        return;
    }
    QString safety;
    try {
        const QStringList lines = QString::fromUtf8(ReadWholeFile(p.journal)).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && IsPlainName(lines.value(0)))
            safety = p.parent + QLatin1Char('/') + lines.value(0);
    } catch (const FileError&) {
    }
    const bool asideExists = !safety.isEmpty() && QFileInfo(safety).isDir();
    if (QFileInfo(p.data).isDir() && QFileInfo(p.staging).isDir() && asideExists) {
        // Cut off between moving the old data aside and moving the unpacked
        // data in, and a data folder was made again since (the program
        // started in between): the unpacked data goes in, the folder made in
        // between is kept beside it.
        QString later = p.data + QStringLiteral("_made_during_restore");
        for (int n = 1; QFileInfo::exists(later); ++n)
            later = p.data + QStringLiteral("_made_during_restore_") + QString::number(n);
        if (RenameFolder(p.data, later) && !RenameFolder(p.staging, p.data))
            RenameFolder(later, p.data);
    } else if (QFileInfo(p.data).isDir()) {
        // Either the swap never began or it was completed.
        RemoveFolder(p.staging);
    } else if (QFileInfo(p.staging).isDir()) {
        // The old data was moved aside; the unpacked data is complete (the
        // journal is written only after unpacking): finish the swap.
        if (!RenameFolder(p.staging, p.data) && !safety.isEmpty())
            RenameFolder(safety, p.data);
    } else if (asideExists) {
        RenameFolder(safety, p.data);
    }
    if (QFileInfo(p.data).isDir())
        QFile::remove(p.journal);
}

RestoreResult RestoreDataFolder(const QString& archivePath, const QString& dataFolder, const QString& hash,
                                const RestoreHook& hook, const QDateTime& now)
{
    using R = BackupError::Reason;
    const Places p = PlacesOf(dataFolder);
    RecoverInterruptedRestore(dataFolder);
    if (const QString device = DeviceFolderOf(dataFolder); PlacesOf(device).data != p.data)
        return RestoreFiles(archivePath, dataFolder, device, hash, hook, now);
    const auto step = StepReporter(hook);
    CheckArchiveBeforeRestore(archivePath, hash, step);

    RestoreResult result;
    const bool hadData = QFileInfo(p.data).isDir();
    const QString safety = SafetyCopyPath(p, now);
    bool movedAside = false;
    bool movedIn = false;
    try {
        RemoveFolder(p.staging);
        ExtractArchive(archivePath, hash, p.staging);
        // An archive of a chosen data location holds the stores and their
        // key file only: the device's record (its settings) goes on as it is.
        const QString record = ConfigPath(p.data + QLatin1Char('/'));
        if (!QFileInfo::exists(ConfigPath(p.staging + QLatin1Char('/'))) && QFileInfo(record).isFile()) {
            try {
                AtomicWriteFile(ConfigPath(p.staging + QLatin1Char('/')), ReadWholeFile(record));
            } catch (const FileError& error) {
                throw BackupError(R::WriteFailed, error.path(), error.detail());
            }
        }
        step(RestoreStep::Unpacked);
        try {
            AtomicWriteFile(p.journal, (QFileInfo(safety).fileName() + QLatin1Char('\n')).toUtf8());
        } catch (const FileError& error) {
            throw BackupError(R::WriteFailed, p.journal, error.detail());
        }
        step(RestoreStep::JournalWritten);
        if (hadData) {
            if (!RenameFolder(p.data, safety))
                throw BackupError(R::WriteFailed, p.data, QStringLiteral("无法把原来的数据文件夹移到一旁"));
            movedAside = true;
            result.safetyCopy = safety;
        }
        step(RestoreStep::OldMovedAside);
        if (!RenameFolder(p.staging, p.data))
            throw BackupError(R::WriteFailed, p.data, QStringLiteral("无法把恢复的数据文件夹放到位"));
        movedIn = true;
        step(RestoreStep::NewMovedIn);
        QFile::remove(p.journal);
        step(RestoreStep::Finished);
    } catch (const RestoreAbandoned&) {
        throw;
    } catch (...) {
        if (!movedIn) {
            if (movedAside && !QFileInfo::exists(p.data))
                RenameFolder(safety, p.data);
            RemoveFolder(p.staging);
        }
        // Once the restored folder is in, it stands: it is complete, and
        // only the journal's removal could remain.
        if (QFileInfo(p.data).isDir() || !hadData)
            QFile::remove(p.journal);
        throw;
    }
    return result;
}

// ---- After a restore ------------------------------------------------------------

namespace {

QString NotePath(const QString& appFolder)
{
    return QDir(appFolder).filePath(QStringLiteral("RestoreNote.txt"));
}

const QString kSafetyInfix = QStringLiteral("_before_restore_");

} // namespace

void LeaveRestoreNote(const QString& appFolder, const QString& safetyCopy)
{
    AtomicWriteFile(NotePath(appFolder), safetyCopy.toUtf8());
}

std::optional<QString> TakeRestoreNote(const QString& appFolder)
{
    const QString path = NotePath(appFolder);
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QString safetyCopy;
    try {
        safetyCopy = QString::fromUtf8(ReadWholeFile(path)).trimmed();
    } catch (const FileError&) {
        safetyCopy.clear();
    }
    QFile::remove(path);
    return safetyCopy;
}

QString RestoreDoneText(const QString& safetyCopy)
{
    QString text = QStringLiteral("数据已从备份恢复，程序已重新启动。");
    if (!safetyCopy.isEmpty())
        text += QStringLiteral("\n恢复前的数据保存在：\n") + QDir::toNativeSeparators(safetyCopy);
    return text;
}

namespace {

void AddSafetyCopiesBeside(const QString& folder, std::vector<SafetyCopy>& copies)
{
    const Places p = PlacesOf(folder);
    const QString prefix = p.name + kSafetyInfix;
    const QFileInfoList entries =
        QDir(p.parent).entryInfoList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() || !entry.isDir())
            continue;
        // "<stamp>" or "<stamp>_<n>", the stamp 14 digits.
        const QString rest = entry.fileName().mid(prefix.size());
        const QString stamp = rest.left(14);
        const QString suffix = rest.mid(14);
        if (suffix.size() == 1 || (!suffix.isEmpty() && (suffix[0] != QLatin1Char('_') || !suffix.mid(1).toUInt())))
            continue;
        const QDateTime taken = QDateTime::fromString(stamp, QStringLiteral("yyyyMMddHHmmss"));
        if (!taken.isValid())
            continue;
        copies.push_back({entry.absoluteFilePath(), taken});
    }
}

} // namespace

std::vector<SafetyCopy> ListSafetyCopies(const QString& dataFolder)
{
    // Beside the device's folder; an earlier version made them beside a
    // chosen folder of stores too.
    std::vector<SafetyCopy> copies;
    const QString device = DeviceFolderOf(dataFolder);
    AddSafetyCopiesBeside(device, copies);
    if (PlacesOf(device).data != PlacesOf(dataFolder).data)
        AddSafetyCopiesBeside(dataFolder, copies);
    std::sort(copies.begin(), copies.end(), [](const SafetyCopy& a, const SafetyCopy& b) { return a.taken < b.taken; });
    return copies;
}

std::vector<SafetyCopy> SafetyCopiesOlderThan(const QString& dataFolder, int days, const QDateTime& now)
{
    std::vector<SafetyCopy> old;
    for (SafetyCopy& c : ListSafetyCopies(dataFolder)) {
        if (c.taken.addDays(days) < now)
            old.push_back(std::move(c));
    }
    return old;
}

QStringList RemoveSafetyCopies(const std::vector<SafetyCopy>& copies)
{
    QStringList failed;
    for (const SafetyCopy& c : copies) {
        const QFileInfo info(c.path);
        if (info.isSymLink() || !info.isDir() || !QDir(c.path).removeRecursively())
            failed << c.path;
    }
    return failed;
}

} // namespace nimbrel
