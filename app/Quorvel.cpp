// The program: takes no arguments.
#include "app/Startup.h"
#include "platform/Services.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    nimbrel::InitPlatformServices();
    nimbrel::StartupHooks hooks;
    return nimbrel::RunStartup(app, hooks);
}
