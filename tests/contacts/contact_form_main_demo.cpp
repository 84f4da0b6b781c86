// The address book page inside the real main window, to see how it fits:
//     contact_form_main_demo SKIN_FOLDER [PNG]
// With PNG the window is painted into that file and the program ends.
#include "contacts/ContactForm.h"
#include "core/Config.h"
#include "core/Global.h"
#include "core/Password.h"
#include "platform/Services.h"
#include "ui/main/MainForm.h"
#include "ui/widgets/DataTreeView.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

using namespace nimbrel;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    InitPlatformServices();
    const QStringList args = app.arguments();
    const QString skinFolder = args.value(1, QStringLiteral(NIMBREL_BIN_DIR_BUILT "/Skin"));
    const QString png = args.value(2);

    QTemporaryDir dir;
    SetFolders(dir.path(), QFileInfo(skinFolder).absolutePath());
    QDir().mkpath(Global().dataFolder);
    Global().config = OpenConfiguration(Global().dataFolder, 1, QStringLiteral("123456"));
    Global().passwordSalt = Global().config->GetProp(slot::PasswordSalt).GetText();
    Global().storedHash = StoredPasswordHash(*Global().config);
    Global().loginKdf = ReadLoginKdf(*Global().config);
    DeriveSessionKey(QStringLiteral("123456"));

    TfrmMain window({.contactsView = [](QWidget* page) { return MakeContactsView(page); }, .skinFolder = skinFolder});
    window.show();
    if (!png.isEmpty()) {
        QTimer::singleShot(500, [&] {
            window.grab().save(png);
            app.quit();
        });
    }
    return app.exec();
}
