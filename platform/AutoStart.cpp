/*
 * Manages the entry that starts the program with the user's session. Exists, Create and Remove all
 * begin with AutoStartEntryPath, so they agree on one file, and they keep no state between calls.
 * On Linux, Create composes a desktop entry, passes the program path through QuoteExecArgument and
 * replaces the file in one step; on Windows it returns false.
 */
#include "platform/AutoStart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace nimbrel {

namespace {

const char kEntryName[] = "Nimbrel";

#ifndef Q_OS_WIN
QString AutoStartFolder()
{
    // XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value would resolve against the working directory, so the entry's place would
    // change with where the program was started.
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(config + QStringLiteral("/autostart"));
}
#endif

} // namespace

QString AutoStartEntryPath()
{
#ifdef Q_OS_WIN
    // The per-user start-up folder lies beside the start menu's Programs.
    const QString programs = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    return QDir::toNativeSeparators(programs + QStringLiteral("/Startup/") +
                                    QLatin1String(kEntryName) + QStringLiteral(".lnk"));
#else
    return AutoStartFolder() + QLatin1Char('/') + QLatin1String(kEntryName) +
           QStringLiteral(".desktop");
#endif
}

QString QuoteExecArgument(const QString& arg)
{
    // Quoting inside the Exec value.
    QString quoted;
    quoted.reserve(arg.size() + 2);
    quoted += QLatin1Char('"');
    for (const QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');   // a field code otherwise
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // The whole value is then a desktop-entry string.
    QString value;
    value.reserve(quoted.size());
    // Has to be the second pass, as it also doubles the backslashes added by the first. The
    // argument a$b becomes "a\$b" and then "a\\$b", quotes included; a single backslash ends up as
    // four.
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else
            value += c;
    }
    return value;
}

bool SystemAutoStart::Exists() { return QFileInfo::exists(AutoStartEntryPath()); }

bool SystemAutoStart::Create(const QString& programPath)
{
#ifdef Q_OS_WIN
    // TODO(windows): write the .lnk with IShellLinkW / IPersistFile. Until
    // then starting with the system is reported as not done.
    Q_UNUSED(programPath);
    return false;
#else
    if (programPath.isEmpty())
        return false;
    const QString path = AutoStartEntryPath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            return false;
        // Applies only to a folder created just now; one that was already there keeps its
        // permissions.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
    }
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=") + QLatin1String(kEntryName) + QLatin1Char('\n');
    // The session starts the entry from a directory of its own, so a relative program path is made
    // absolute against the current one here.
    text += QStringLiteral("Exec=") + QuoteExecArgument(QFileInfo(programPath).absoluteFilePath()) +
            QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");

    // The text goes to a temporary file that commit() renames over the entry, so a return before
    // that leaves an earlier entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // QSaveFile takes over the mode of an entry it replaces, so owner-only access is set
    // explicitly, before any text is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(text.toUtf8()) < 0)
        return false;
    if (!file.commit())
        return false;
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif
}

bool SystemAutoStart::Remove()
{
    const QString path = AutoStartEntryPath();
    // exists() follows links and is false when the target is gone, so the link test keeps such a
    // leftover from being taken for an absent entry.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return true;
    return QFile::remove(path);
}

} // namespace nimbrel
