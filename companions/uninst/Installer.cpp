#include "companions/uninst/Installer.h"

#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "platform/Paths.h"
#include "platform/SystemErrorText.h"
#include "update/UpdateFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <vector>

namespace nimbrel::inst {

using namespace nimbrel::upd;

namespace {

// Both names lie in the target's own folder, so putting a file in place or back is a rename within
// one folder.
const QString kNewSuffix = QStringLiteral(".nimbrel-new");
const QString kOldSuffix = QStringLiteral(".nimbrel-old");

InstallResult Failure(const QString& message, const QString& detail)
{
    InstallResult r;
    r.ok = false;
    r.message = message;
    r.detail = detail;
    return r;
}

// One file to replace. hadOld is set in the copy phase and swapped in the swap phase; RollBack
// relies on both.
struct Planned {
    QString staged;
    QString target;
    QString digest;
    bool executable = false;
    bool hadOld = false;
    bool swapped = false;
    QFile::Permissions permissions;
};

// The new file goes and the old one, kept beside it, takes its name again.
void PutBack(const QString& target, bool hadOld)
{
    QFile::remove(target);
    if (hadOld)
        QFile::rename(target + kOldSuffix, target);
}

void RemoveCreatedFolders(const QStringList& createdFolders)
{
    for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it)
        QDir().rmdir(*it);
}

// Puts every swapped file back and removes what was added.
void RollBack(std::vector<Planned>& plan, const QStringList& createdFolders)
{
    for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
        if (it->swapped)
            PutBack(it->target, it->hadOld);
        QFile::remove(it->target + kNewSuffix);
    }
    RemoveCreatedFolders(createdFolders);
}

// A file in use (Windows) cannot be renamed for a moment after its program
// ended: try a few times.
bool RenameWithRetry(const QString& from, const QString& to)
{
    // On Windows ten attempts with 300 ms pauses give a locked file about 3 seconds to be
    // released.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (QFile::rename(from, to))
            return true;
#ifdef Q_OS_WIN
        QThread::msleep(300);
#else
        break;   // a POSIX rename does not wait for the users of a file
#endif
    }
    return false;
}

} // namespace

InstallFaults& TestInstallFaults()
{
    // One object for the whole process: a value set through the returned reference stays in force
    // until it is set back to 0.
    static InstallFaults faults;
    return faults;
}

std::optional<QString> ProgramFolderFromArguments(const QStringList& arguments)
{
    if (arguments.size() != 2 || arguments[0] != QLatin1String("Upgrade") || arguments[1].isEmpty())
        return std::nullopt;
    QString folder = arguments[1];
    // "C:\Prog\" in quotes reaches a Windows program as C:\Prog" .
    if (folder.endsWith(QLatin1Char('"')))
        folder.chop(1);
    folder = QDir::fromNativeSeparators(folder);
    const QFileInfo info(folder);
    if (!info.isDir() || info.isRelative())
        return std::nullopt;
    // For example C:\Prog" has lost its quote and become C:/Prog by now, and leaves as C:/Prog/.
    // Callers append file names directly, so the trailing slash is required.
    folder = info.absoluteFilePath();
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

InstallResult InstallStagedUpdate(const QString& appFolder, const QString& programFolder,
                                  const QByteArray& publicKey)
{
    const QString staging = UpdateStagingFolderIn(appFolder);
    const QString updateDat = staging + kUpdateListName;
    const QString refused = QStringLiteral("更新文件未通过校验，更新没有安装，程序保持原样。");

    // A staged update that fails its checks is discarded, so the next start
    // does not hand it over again; the next update fetches what it needs.
    auto refuse = [&](const QString& detail) {
        QFile::remove(updateDat);
        return Failure(refused, detail);
    };

    QByteArray datBytes;
    QByteArray listBytes;
    try {
        datBytes = ReadWholeFile(updateDat);
    } catch (const FileError&) {
        return Failure(QStringLiteral("没有找到待安装的更新。"), updateDat);
    }
    try {
        listBytes = ReadWholeFile(staging + kSignedListName);
    } catch (const FileError&) {
        return refuse(QStringLiteral("缺少签名的更新列表：") + QDir::toNativeSeparators(staging + kSignedListName));
    }
    ParsedPage page = ParseSignedList(QString::fromUtf8(listBytes), publicKey);
    if (page.status != PageStatus::Ok)
        return refuse(QStringLiteral("签名的更新列表未通过检查：") + page.problem);
    TDataTable& list = *page.list;

    const QString installedVersion = GetFileVersionString(programFolder + ProgramFileName());
    if (!installedVersion.isEmpty() &&
        VersionCompare(installedVersion, list.GetProp(PropVersion).Text()) != QLatin1String("<"))
        return refuse(
            QStringLiteral("待安装的版本 %1 并不比已安装的版本 %2 新").arg(list.GetProp(PropVersion).Text(), installedVersion));

    std::vector<Planned> plan;
    QStringList lines = QString::fromUtf8(datBytes).split(QLatin1Char('\n'));
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.isEmpty())
            continue;
        int found = -1;
        for (int i = 0; i < list.GetItemCount(); ++i) {
            TRow& r = *list.GetItem(i);
            if (r.Text(ColSubFolder) + r.Text(ColFileName) == line) {
                found = i;
                break;
            }
        }
        if (found < 0)
            return refuse(QStringLiteral("Update.dat 列出了签名列表中没有的文件：") + line);
        TRow& r = *list.GetItem(found);
        const QString relative = StagedRelativePath(r);
        Planned p;
        p.staged = staging + relative;
        p.target = programFolder + relative;
        p.digest = r.Text(ColFileDigest);
        p.executable = r.Text(ColFileMode) == QLatin1String("x");
        const qint64 size = r.Value(ColFileSize);
        if (!QFileInfo::exists(p.staged)) {
            if (GetFileSize(p.target) != size || Sha256File(p.target) != p.digest)
                return refuse(QStringLiteral("文件既没有下载，也没有安装：") + relative);
            continue;
        }
        if (GetFileSize(p.staged) != size || Sha256File(p.staged) != p.digest)
            return refuse(QStringLiteral("下载的文件与签名列表不符：") + relative);
        plan.push_back(p);
    }

    // Copies beside the targets, checked once more where they now lie.
    const QString copyFailed = QStringLiteral("无法写入程序文件夹，更新没有安装，程序保持原样。");
    QStringList createdFolders;
    // What the installer adds is the program's like the rest of its folder,
    // whatever the user's file mask (the program that started it makes its
    // own files owner-only).
    const QFile::Permissions folderPermissions = QFileInfo(programFolder).permissions();
    for (Planned& p : plan) {
        const QString folder = QFileInfo(p.target).absolutePath();
        if (!QFileInfo(folder).isDir()) {
            QStringList missing;
            for (QString f = folder; !QFileInfo(f).exists(); f = QFileInfo(f).absolutePath())
                missing.prepend(f);
            if (!QDir().mkpath(folder)) {
                RollBack(plan, createdFolders);
                return Failure(copyFailed, QStringLiteral("无法创建文件夹：") + QDir::toNativeSeparators(folder));
            }
            createdFolders << missing;
            for (const QString& made : missing)
                QFile::setPermissions(made, folderPermissions);
        }
        const QString copy = p.target + kNewSuffix;
        QFile::remove(copy);
        const QFileInfo old(p.target);
        p.hadOld = old.exists() || old.isSymLink();
        if (p.hadOld && !old.isFile()) {
            RollBack(plan, createdFolders);
            return Failure(copyFailed, QStringLiteral("要替换的不是文件：") + QDir::toNativeSeparators(p.target));
        }
        QFile staged(p.staged);
        if (!staged.copy(copy)) {
            RollBack(plan, createdFolders);
            return Failure(copyFailed,
                           QStringLiteral("无法复制到：%1（%2）").arg(QDir::toNativeSeparators(copy), FileCauseText(staged)));
        }
        if (Sha256File(copy) != p.digest) {
            RollBack(plan, createdFolders);
            return Failure(copyFailed, QStringLiteral("复制后的文件与签名列表不符：") + QDir::toNativeSeparators(copy));
        }
        QFile::Permissions perms = p.hadOld ? old.permissions()
                                            : (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        if (p.executable)
            perms |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        QFile::setPermissions(copy, perms);
    }

    // The swap: each old file steps aside before its new one takes its name.
    int swapNumber = 0;
    for (Planned& p : plan) {
        const QString aside = p.target + kOldSuffix;
        if (++swapNumber == TestInstallFaults().failSwapAt) {
            RollBack(plan, createdFolders);
            return Failure(copyFailed, QStringLiteral("无法把旧文件移到一旁：") + QDir::toNativeSeparators(p.target));
        }
        QFile::remove(aside);
        if (p.hadOld && !RenameWithRetry(p.target, aside)) {
            RollBack(plan, createdFolders);
            return Failure(copyFailed, QStringLiteral("无法把旧文件移到一旁：") + QDir::toNativeSeparators(p.target));
        }
        p.swapped = true;
        if (!QFile::rename(p.target + kNewSuffix, p.target)) {
            RollBack(plan, createdFolders);
            return Failure(copyFailed, QStringLiteral("无法把新文件放到位：") + QDir::toNativeSeparators(p.target));
        }
    }

    // Installed: the update no longer waits, whether or not the new program
    // starts. The old files stay until it has.
    QFile::remove(updateDat);
    InstallResult done;
    done.ok = true;
    done.filesReplaced = static_cast<int>(plan.size());
    for (const Planned& p : plan)
        done.replaced.push_back({p.target, p.hadOld});
    done.createdFolders = createdFolders;
    done.stagingFolder = staging;
    return done;
}

void CompleteInstall(const InstallResult& installed)
{
    for (const ReplacedFile& f : installed.replaced) {
        if (f.hadOld)
            QFile::remove(f.target + kOldSuffix);
    }
    if (!installed.stagingFolder.isEmpty())
        QDir(installed.stagingFolder).removeRecursively();
}

void RevertInstall(const InstallResult& installed)
{
    for (auto it = installed.replaced.rbegin(); it != installed.replaced.rend(); ++it)
        PutBack(it->target, it->hadOld);
    RemoveCreatedFolders(installed.createdFolders);
    // A release whose program does not start is not tried again from what
    // it staged.
    if (!installed.stagingFolder.isEmpty())
        QDir(installed.stagingFolder).removeRecursively();
}

} // namespace nimbrel::inst
