// The program: takes no arguments.
#include "app/Startup.h"
#include "platform/Services.h"
#include "ui/main/MainForm.h"
#include "ui/main/NimbrelApplication.h"
#include "update/EmbeddedVersion.h"

namespace {

// The main window after an admitted login, until it closes. Its destruction
// (at the end of this scope) saves and frees the configuration record.
int RunMainWindow(nimbrel::NimbrelApplication& app)
{
    // The views of the two pages are added here as their windows land; a page
    // without a view shows an empty page.
    nimbrel::MainWindowSetup setup;
    nimbrel::TfrmMain window(std::move(setup));
    window.show();
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    nimbrel::NimbrelApplication app(argc, argv);
    nimbrel::InitPlatformServices();
    nimbrel::StartupHooks hooks;
    // RunStartup calls this before it returns, so the reference to app stays valid; a cancelled
    // login returns without calling it.
    hooks.runMainWindow = [&app] { return RunMainWindow(app); };
    return nimbrel::RunStartup(app, hooks);
}
