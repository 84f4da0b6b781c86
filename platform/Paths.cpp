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

QString UpdateStagingFolderIn(const QString& perUserFolder)
{
    const QChar separator = perUserFolder.endsWith(QLatin1Char('/')) ? QLatin1Char('/') : QDir::separator();
    QString folder = perUserFolder;
    if (!folder.isEmpty() && !folder.endsWith(separator))
        folder += separator;
    return folder + QStringLiteral("Update") + separator;
}

QString UpdateStagingFolder(const QString& product)
{
    return UpdateStagingFolderIn(PerUserFolder(product));
}

namespace {

// The installed layout's folders relative to one another (from the install
// rules; GNU defaults when built without them).
#ifndef NIMBREL_REL_BIN_TO_LIBEXEC
#define NIMBREL_REL_BIN_TO_LIBEXEC "../libexec/nimbrel"
#endif
#ifndef NIMBREL_REL_BIN_TO_DATA
#define NIMBREL_REL_BIN_TO_DATA "../share/nimbrel"
#endif
#ifndef NIMBREL_REL_LIBEXEC_TO_BIN
#define NIMBREL_REL_LIBEXEC_TO_BIN "../../bin"
#endif

QString Beside(const QString& folder, const char* relative)
{
    return WithTrailingSeparator(
        QDir::toNativeSeparators(QDir::cleanPath(QDir(folder).absoluteFilePath(QString::fromUtf8(relative)))));
}

ProgramLayout FlatLayout(const QString& folder)
{
    ProgramLayout layout;
    layout.programFolder = layout.companionFolder = layout.resourceFolder = WithTrailingSeparator(folder);
    return layout;
}

ProgramLayout InstalledLayout(const QString& programFolder)
{
    ProgramLayout layout;
    layout.programFolder = WithTrailingSeparator(programFolder);
    layout.companionFolder = Beside(programFolder, NIMBREL_REL_BIN_TO_LIBEXEC);
    layout.resourceFolder = Beside(programFolder, NIMBREL_REL_BIN_TO_DATA);
    layout.installed = true;
    return layout;
}

bool HoldsSkins(const QString& folder)
{
    return QFileInfo(QDir(folder).filePath(QStringLiteral("Skin"))).isDir();
}

} // namespace

ProgramLayout LayoutFromProgramFolder(const QString& folder)
{
#ifndef Q_OS_WIN
    // The skins beside the program mark a program folder of the old kind;
    // skins only in the shared data folder mark an installation.
    if (!folder.isEmpty() && !HoldsSkins(folder) && HoldsSkins(Beside(folder, NIMBREL_REL_BIN_TO_DATA)))
        return InstalledLayout(folder);
#endif
    return FlatLayout(folder);
}

ProgramLayout LayoutFromCompanionFolder(const QString& folder)
{
#ifndef Q_OS_WIN
    if (!folder.isEmpty() && !QFileInfo::exists(QDir(folder).filePath(MainProgramName()))) {
        const QString programFolder = Beside(folder, NIMBREL_REL_LIBEXEC_TO_BIN);
        if (QFileInfo::exists(QDir(programFolder).filePath(MainProgramName())))
            return LayoutFromProgramFolder(programFolder);
    }
#endif
    return FlatLayout(folder);
}

ProgramLayout RunningProgramLayout()
{
    return LayoutFromProgramFolder(ProgramFolder());
}

#ifdef Q_OS_WIN
QString AssistProgramName() { return QStringLiteral("Assist.exe"); }
QString InstallerProgramName() { return QStringLiteral("Uninst.exe"); }
QString LangEditorProgramName() { return QStringLiteral("LangEditor.exe"); }
QString MainProgramName()
{
    return QStringLiteral("nimbrel.exe");
}
#else
QString AssistProgramName() { return QStringLiteral("Assist"); }
QString InstallerProgramName() { return QStringLiteral("Uninst"); }
QString LangEditorProgramName() { return QStringLiteral("LangEditor"); }
QString MainProgramName()
{
    return QStringLiteral("nimbrel");
}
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
