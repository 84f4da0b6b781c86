/*
 * Keeps one process-wide pointer to the main window's interface, null until set, and never owns
 * it.
 */
#include "ui/dialogs/MainWindowHost.h"

namespace nimbrel {
namespace {

IMainWindowHost*& Current()
{
    static IMainWindowHost* host = nullptr;
    return host;
}

} // namespace

IMainWindowHost* MainWindowHost()
{
    return Current();
}

void SetMainWindowHost(IMainWindowHost* host)
{
    Current() = host;
}

} // namespace nimbrel
