// The program: takes no arguments.
#include "app/Startup.h"
#include "backup/DataBackup.h"
#include "contacts/ContactForm.h"
#include "contacts/ContactImportForm.h"
#include "core/Global.h"
#include "passbox/PassboxForm.h"
#include "settings/SettingsMenu.h"
#include "ui/dialogs/ModalDialog.h"
#include "update/UpgradeForm.h"
#include "platform/Services.h"
#include "ui/main/MainForm.h"
#include "ui/main/NimbrelApplication.h"
#include "update/EmbeddedVersion.h"

namespace {

// The main window after an admitted login, until it closes. Its destruction
// (at the end of this scope) saves and frees the configuration record.
int RunMainWindow(nimbrel::NimbrelApplication& app)
{
    using namespace nimbrel;
    MainWindowSetup setup;
    setup.contactsView = [](QWidget* page) {
        ContactsViewHooks hooks;
        hooks.importDialog = [](TContactStore& store, QWidget* parent) { ShowContactImportDialog(store, parent); };
        hooks.editLongText = [page](QString& text, const QString& caption) {
            return EditLongText(text, caption, page->window());
        };
        return MakeContactsView(page, std::move(hooks));
    };
    setup.passboxView = [](QWidget* page) { return MakePassboxView(page); };
    TfrmMain window(std::move(setup));
    MainMenuHooks menu;
    menu.options = [&window] { ShowOptionDialog(&window); };
    menu.colorEditor = [&window] { ShowColorEditor(&window); };
    menu.about = [&window] { ShowAboutBox(&window); };
    menu.backup = [&window] { ShowDataBackupDialog(&window); };
    menu.checkUpdate = [&window] { ShowUpgradeWindow(&window); };
    menu.updateInProgress = [] { return UpgradeInProgress(); };
    menu.stopUpdate = [] {
        if (TfrmUpgrade* upgrade = TfrmUpgrade::Instance())
            upgrade->close();   // its close ends the download in progress
    };
    window.SetMenuHooks(std::move(menu));
    window.show();
    ShowRestoreNotice(Global().appFolder);
    ShowInitialPasswordReminder(&window);
    const int code = app.exec();
    ReleaseModalDialogs();
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    nimbrel::NimbrelApplication app(argc, argv);
    nimbrel::InitPlatformServices();
    nimbrel::StartupHooks hooks;
    hooks.runMainWindow = [&app] { return RunMainWindow(app); };
    return nimbrel::RunStartup(app, hooks);
}
