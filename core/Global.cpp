/*
 * Holds the single process-wide record of folders and login values, and converts date-time text.
 * SetFolders resets all the folders, so SetPartFolders has to come after it or its choice is lost.
 */
#include "core/Global.h"

#include <QDateTime>
#include <QDir>

namespace nimbrel {

GlobalValues& Global()
{
    static GlobalValues values;
    return values;
}

namespace {
QString Trailing(const QString& folder)
{
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator()))
        return folder;
    return folder + QDir::separator();
}
} // namespace

void SetFolders(const QString& appFolder, const QString& programFolder)
{
    GlobalValues& g = Global();
    g.appFolder = Trailing(appFolder);
    g.programFolder = Trailing(programFolder);
    g.companionFolder = g.programFolder;
    g.resourceFolder = g.programFolder;
    // Given "/home/u/app", appFolder is already "/home/u/app/" here, so this yields
    // "/home/u/app/Data/".
    g.dataFolder = g.appFolder + QStringLiteral("Data") + QDir::separator();
    g.deviceDataFolder = g.dataFolder;
}

void SetPartFolders(const QString& companionFolder, const QString& resourceFolder)
{
    GlobalValues& g = Global();
    g.companionFolder = Trailing(companionFolder);
    g.resourceFolder = Trailing(resourceFolder);
}

QString DateTimeText(const QDateTime& when)
{
    return when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// Surrounding whitespace is ignored; text in another format gives an invalid QDateTime.
QDateTime ParseDateTimeText(const QString& text)
{
    return QDateTime::fromString(text.trimmed(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

} // namespace nimbrel
