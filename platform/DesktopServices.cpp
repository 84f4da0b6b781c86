// The desktop's real services, put in place by InstallDesktopServices.
#include "platform/Clipboard.h"
#include "platform/InputClock.h"
#include "platform/MessageBox.h"
#include "platform/Services.h"
#include "platform/SessionEvents.h"
#include "platform/Shell.h"

#include <QCoreApplication>
#include <QPointer>

namespace nimbrel {
namespace {

// Holds the services by value, so one static object keeps every pointer handed out below valid.
struct DesktopSet {
    QtMessageBox messages;
    DesktopIdleMonitor idle;
    QtCursor cursor;
    QtShell shell;
    QtSecretClipboard clipboard;
    QtBeep beep;
};

} // namespace

void InstallDesktopServices()
{
    static DesktopSet desktop;
    // Turns null by itself when the application deletes its child, so a later call under a new
    // application creates a fresh object.
    static QPointer<DBusSessionEvents> session;
    PlatformServices services{.messages = &desktop.messages,
                              .idle = &desktop.idle,
                              .cursor = &desktop.cursor,
                              .shell = &desktop.shell,
                              .clipboard = &desktop.clipboard,
                              .beep = &desktop.beep};
    // The object becomes a child of the application, so without one none is created and the
    // session entry stays null.
    if (!session && QCoreApplication::instance()) {
        // A child of the application, so its bus connections end with it.
        session = new DBusSessionEvents;
        session->setParent(QCoreApplication::instance());
        // The raw pointer is captured by value because the QPointer is already null when destroyed
        // is emitted.
        QObject::connect(session.data(), &QObject::destroyed, [gone = session.data()] { DropRealSession(gone); });
        services.session = session;
    }
    ReplaceRealServices(services);
}

void InitPlatformServices()
{
    // Comes first, so that the restriction is in place before the services are installed.
    RestrictNewFilePermissions();
    InstallDesktopServices();
}

} // namespace nimbrel
