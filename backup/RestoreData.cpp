#include "backup/RestoreData.h"

#include "backup/BackupArchive.h"
#include "core/FileUtils.h"

#include <QDir>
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
    auto step = [&hook](RestoreStep s) {
        if (hook)
            hook(s);
    };

    // Nothing is touched unless the whole archive reads back. The
    // program writes only archives with a password: one without could have
    // been made by anybody, and is refused.
    if (!IsPasswordProtected(ReadArchiveTrailer(archivePath)))
        throw BackupError(R::Unprotected, archivePath);
    VerifyArchive(archivePath, hash);
    step(RestoreStep::Checked);

    RestoreResult result;
    const bool hadData = QFileInfo(p.data).isDir();
    const QString safety = SafetyCopyPath(p, now);
    bool movedAside = false;
    bool movedIn = false;
    try {
        RemoveFolder(p.staging);
        ExtractArchive(archivePath, hash, p.staging);
        step(RestoreStep::Unpacked);
        try {
            AtomicWriteFile(p.journal, (QFileInfo(safety).fileName() + QLatin1Char('\n')).toUtf8());
        } catch (const FileError& error) {
            throw BackupError(R::WriteFailed, p.journal, error.reason());
        }
        step(RestoreStep::JournalWritten);
        if (hadData) {
            if (!RenameFolder(p.data, safety))
                throw BackupError(R::WriteFailed, p.data, QStringLiteral("cannot move the data folder aside"));
            movedAside = true;
            result.safetyCopy = safety;
        }
        step(RestoreStep::OldMovedAside);
        if (!RenameFolder(p.staging, p.data))
            throw BackupError(R::WriteFailed, p.data, QStringLiteral("cannot move the restored folder in"));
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

std::vector<SafetyCopy> ListSafetyCopies(const QString& dataFolder)
{
    const Places p = PlacesOf(dataFolder);
    const QString prefix = p.name + kSafetyInfix;
    std::vector<SafetyCopy> copies;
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
