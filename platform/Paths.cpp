/*
 * Turns the folders the system reports into native-separator strings that file names can be
 * appended to. SystemPaths asks the operating system, while PerUserFolder and the free
 * ProgramFolder go through Services(), so a replaced IPaths changes their result too. The data
 * root travels without a trailing separator and finished folders with one; WithTrailingSeparator
 * makes the step between the two.
 */
#include "platform/Paths.h"

#include "platform/Services.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <QSettings>
#endif

namespace nimbrel {

QString WithTrailingSeparator(const QString& folder)
{
    // Empty stays empty: a separator added here would turn an unknown folder into the root "/".
    if (folder.isEmpty())
        return folder;
    // Both forms count because Windows also accepts '/': "C:/x/" comes back unchanged, not as
    // "C:/x/\".
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator()))
        return folder;
    return folder + QDir::separator();
}

QString PerUserFolder(const QString& product)
{
    return WithTrailingSeparator(
        QDir::toNativeSeparators(Services().paths->AppDataRoot() + QLatin1Char('/') + product));
}

QString ProgramFolder() { return Services().paths->ProgramFolder(); }

#ifdef Q_OS_WIN
QString AssistProgramName() { return QStringLiteral("Assist.exe"); }
QString InstallerProgramName() { return QStringLiteral("Uninst.exe"); }
QString LangEditorProgramName() { return QStringLiteral("LangEditor.exe"); }
#else
QString AssistProgramName() { return QStringLiteral("Assist"); }
QString InstallerProgramName() { return QStringLiteral("Uninst"); }
QString LangEditorProgramName() { return QStringLiteral("LangEditor"); }
#endif

QString SystemPaths::AppDataRoot()
{
    QString root;
#ifdef Q_OS_WIN
    const QSettings shellFolders(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\MicroSoft\\Windows\\CurrentVersion\\"
                       "Explorer\\Shell Folders"),
        QSettings::NativeFormat);
    root = shellFolders.value(QStringLiteral("AppData")).toString();
    // A missing value would put the data at the root of the drive; the
    // roaming profile folder is where it belongs.
    if (root.isEmpty())
        root = qEnvironmentVariable("APPDATA");
    if (root.isEmpty())
        root = QDir::homePath() + QStringLiteral("/AppData/Roaming");
#else
    // XDG_DATA_HOME, else ~/.local/share.
    root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (root.isEmpty())
        root = QDir::homePath() + QStringLiteral("/.local/share");
#endif
    root = QDir::toNativeSeparators(QDir::cleanPath(root));
    // The size test keeps a root of "/" from being chopped to nothing.
    while (root.size() > 1 && (root.endsWith(QLatin1Char('/')) || root.endsWith(QLatin1Char('\\'))))
        root.chop(1);
    return root;
}

QString SystemPaths::ProgramFolder()
{
    QString dir;
    // applicationDirPath() needs an application object. Before one exists, Linux reads the
    // program's own /proc link; elsewhere the folder stays empty, and so does the result.
    if (QCoreApplication::instance())
        dir = QCoreApplication::applicationDirPath();
    if (dir.isEmpty()) {
#ifdef Q_OS_LINUX
        dir = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
#endif
    }
    return WithTrailingSeparator(QDir::toNativeSeparators(dir));
}

} // namespace nimbrel
