/*
 * Packs the files of a release one by one, adds a row for each to the update list, then checks the
 * list, signs its text and writes the page that carries it. The page comes last, so it never names
 * a package that has not been written yet. An error ends the run at once: packages already written
 * stay in the output folder, but the page there is not touched before the final step.
 */
#include "tools/publish/Publish.h"

#include "core/DataTable.h"
#include "update/Package.h"
#include "update/UpdateFormat.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace nimbrel::publish {

using namespace nimbrel::upd;

// The original extension stays in the name, so a.exe and a.dll in one folder become a.exe.nbz and
// a.dll.nbz and do not overwrite each other.
QString PackageNameFor(const QString& fileName)
{
    return fileName + QStringLiteral(".nbz");
}

static ReleaseResult Error(const QString& text)
{
    ReleaseResult r;
    r.error = text;
    return r;
}

ReleaseResult PublishRelease(const ReleaseOptions& o)
{
    // Absolute, so that the names below it come out relative to it also
    // when the folder was given relative to the working folder.
    const QDir from(QFileInfo(o.fromFolder).absoluteFilePath());
    // The empty name is tested by itself because QDir takes it for the working folder, which
    // exists and would be published.
    if (o.fromFolder.isEmpty() || !from.exists())
        return Error(QStringLiteral("no such folder: ") + o.fromFolder);
    if (o.secretKey.size() != 64)
        return Error(QStringLiteral("no secret key"));

    QStringList files;
    QDirIterator it(from.path(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << from.relativeFilePath(it.next());
    // QDirIterator promises no order; sorting gives the same list order for the same files on each
    // run.
    std::sort(files.begin(), files.end());
    if (files.isEmpty())
        return Error(QStringLiteral("the release folder holds no file"));

    TDataTable list;
    list.Init(0, ColumnCount);
    list.SetPropCount(2);
    list.GetProp(PropVersion).SetText(o.version);
    list.GetProp(PropReleaseFolder).SetText(o.releaseFolder);

    QString base = o.toFolder + QStringLiteral("/upgrade/") + o.releaseFolder + QLatin1Char('/');
    if (!o.extraSegment.isEmpty())
        base += o.extraSegment + QLatin1Char('/');

    for (const QString& relative : files) {
        const QFileInfo info(from.filePath(relative));
        const QString name = info.fileName();
        // For a file at the top, path() gives ".", which becomes an empty string; "data/a.txt"
        // gives "data/". The result can then be put between base and the package name without
        // further checks.
        QString sub = QFileInfo(relative).path();
        sub = sub == QLatin1String(".") ? QString() : sub + QLatin1Char('/');
        const QString package = PackageNameFor(name);
        const QString packagePath = base + sub + package;
        if (!QDir().mkpath(QFileInfo(packagePath).absolutePath()))
            return Error(QStringLiteral("cannot create the folder of ") + packagePath);
        QString error;
        if (!CompressFile(info.absoluteFilePath(), packagePath, &error))
            return Error(error);
        // Only the listed folder gets backslashes, "data/" becoming "data\"; the path on disk
        // keeps its slashes.
        QString listedSub = sub;
        listedSub.replace(QLatin1Char('/'), QLatin1Char('\\'));
        const QString version = IsBinaryName(name) ? GetFileVersionString(info.absoluteFilePath()) : QString();
        // The values must stand in the column order of the list. Size and digest are given for the
        // file and for its package, and those of the package are read from disk, so the row can
        // only be built after CompressFile.
        list.InitData({QStringLiteral("0"), name, version, QString::number(info.size()), listedSub, package,
                       QString::number(GetFileSize(packagePath)), o.extraSegment, Sha256File(packagePath),
                       Sha256File(info.absoluteFilePath()),
                       info.isExecutable() ? QStringLiteral("x") : QString()});
    }
    const QString problem = CheckUpdateList(list);
    if (!problem.isEmpty())
        return Error(QStringLiteral("the release cannot be listed: ") + problem);

    // The signature covers the text as it is now, so a change to the list has to come before this
    // line.
    const QString signedList = SignList(list.ToText(), o.secretKey);
    if (signedList.isEmpty())
        return Error(QStringLiteral("signing failed"));
    ReleaseResult r;
    r.pagePath = o.toFolder + QLatin1Char('/') + QueryPageName();
    // QSaveFile writes to a temporary file and replaces the page only on commit, so a failed write
    // leaves the previous page whole.
    QSaveFile page(r.pagePath);
    if (!page.open(QIODevice::WriteOnly) || page.write(MakeUpdatePage(signedList).toUtf8()) < 0 || !page.commit())
        return Error(QStringLiteral("cannot write ") + r.pagePath);
    r.ok = true;
    r.files = static_cast<int>(files.size());
    return r;
}

} // namespace nimbrel::publish
