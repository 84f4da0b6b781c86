// The program: takes no arguments.
#include "app/Startup.h"
#include "backup/DataBackup.h"
#include "contacts/ContactForm.h"
#include "contacts/ContactImportForm.h"
#include "core/Global.h"
#include "passbox/PassboxForm.h"
#include "settings/SettingsMenu.h"
#include "sync/carddav/SyncUi.h"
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
    // The contacts page's status line runs the syncs the menu asks for.
    auto syncLine = std::make_shared<QPointer<TSyncStatusLine>>();
    // The view is built later than this function's hooks, and the menu hook below needs the status
    // line too. Both lambdas therefore hold the same shared pointer, which stays empty until the
    // contacts page makes its line.
    setup.contactsView = [syncLine](QWidget* page) {
        ContactsViewHooks hooks;
        hooks.statusLine = [syncLine](TContactStore& store, std::function<void()> refresh, QWidget* parent) {
            auto* line = new TSyncStatusLine(store, std::move(refresh), parent);
            *syncLine = line;
            return line;
        };
        hooks.importDialog = [](TContactStore& store, QWidget* parent) { ShowContactImportDialog(store, parent); };
        // The parent window is looked up when a text is edited, not when the page is built, so the
        // editor opens over whichever window holds the page then.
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
    // The QPointer is null before the contacts page has made its line and again once that widget
    // is destroyed, so the command then does nothing.
    menu.syncNow = [syncLine] {
        if (*syncLine)
            (*syncLine)->SyncNow();
    };
    menu.syncAvailable = [] { return HasSyncAccount(); };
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
    // Runs after the event loop has ended and before window, a local of this scope, is destroyed.
    ReleaseModalDialogs();
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    nimbrel::NimbrelApplication app(argc, argv);
    // Must come before RunStartup, which asks Services() for the Windows version and the code
    // page.
    nimbrel::InitPlatformServices();
    nimbrel::StartupHooks hooks;
    // The hook may keep a reference to app because RunStartup calls it before returning, while app
    // still lives.
    hooks.runMainWindow = [&app] { return RunMainWindow(app); };
    return nimbrel::RunStartup(app, hooks);
}
