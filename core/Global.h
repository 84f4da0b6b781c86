#pragma once
// Process-wide values set at start-up and read everywhere: the names, the
// folders, the version, the configuration record, the password salt, the
// stored password hash and the session key, and the current dialog window.
// User-interface thread only.

#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/SecureBytes.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace nimbrel {

inline const QString kDisplayTitle = QStringLiteral("Nimbrel");
inline const QString kProductName = QStringLiteral("Quorvel");

struct GlobalValues {
    QString appFolder;       // per-user application folder, ends with a separator
    QString programFolder;   // folder of the running program file, ends with a separator
    // The companion programs (Assist, Uninst, LangEditor) and the read-only
    // files (Skin/, Help.html, Lang.dat): the program folder itself, except in
    // an installation under a prefix (platform/Paths.h, ProgramLayout).
    QString companionFolder;
    QString resourceFolder;
    // The folder of the stores ("Contact.dat", "Passbox.dat", "Keys.db"):
    // deviceDataFolder, or the data location the user chose (slot 47).
    QString dataFolder;
    // appFolder + "Data" + separator: this device's own files ("Config.db").
    QString deviceDataFolder;
    QString versionText = QStringLiteral(NIMBREL_VERSION_TEXT);
    // The configuration record, from start-up until the main window frees it.
    std::unique_ptr<TDataTable> config;
    QString passwordSalt;
    QString storedHash;
    // How the login derives its keys from the password (empty scheme: the
    // original one, until the next login moves the folder on).
    LoginKdf loginKdf;
    // The dialog window shown modally now, which the main window brings forward.
    QPointer<QObject> currentDialog;
};

GlobalValues& Global();

// Sets the per-user application folder and the program folder (each is given
// a trailing separator) and the data folder under the first.
// The companion and resource folders follow the program folder.
void SetFolders(const QString& appFolder, const QString& programFolder);
// Puts the companion and resource folders elsewhere (an installed layout).
void SetPartFolders(const QString& companionFolder, const QString& resourceFolder);

// Date-time text in the program's format ("yyyy-MM-dd hh:mm:ss").
QString DateTimeText(const class QDateTime& when);
class QDateTime ParseDateTimeText(const QString& text);

} // namespace nimbrel
