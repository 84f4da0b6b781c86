#include "platform/Services.h"

#include "platform/AutoStart.h"
#include "platform/Clipboard.h"
#include "platform/InputClock.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "platform/SessionEvents.h"
#include "platform/Shell.h"
#include "platform/SystemInfo.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace nimbrel {
namespace {

// The real implementations, created together on first use and kept until exit.
struct RealSet {
    QtMessageBox messages;
    SystemClock clock;
    DesktopIdleMonitor idle;
    QtCursor cursor;
    QtShell shell;
    SystemPaths paths;
    RealSystemInfo system;
    SystemAutoStart autostart;
    QtSecretClipboard clipboard;
    QtBeep beep;
    // Reports nothing; InitPlatformServices puts the D-Bus listener in its place.
    ISessionEvents silentSession;
    // A child of the application, so its bus connections end with it.
    QPointer<DBusSessionEvents> dbusSession;
    PlatformServices services{&messages, &clock,     &idle,      &cursor, &shell,        &paths,
                              &system,   &autostart, &clipboard, &beep,   &silentSession};
};

RealSet& Real()
{
    static RealSet set;
    return set;
}

// Starts empty; Services() fills any gap from the real set, so a test that
// scripts every service never creates a real one.
PlatformServices& Current()
{
    static PlatformServices current;
    return current;
}

template <typename T>
void Take(T*& into, T* from)
{
    if (from)
        into = from;
}

} // namespace

const PlatformServices& Services()
{
    PlatformServices& c = Current();
    if (!c.messages || !c.clock || !c.idle || !c.cursor || !c.shell || !c.paths || !c.system || !c.autostart || !c.clipboard
        || !c.beep || !c.session) {
        const PlatformServices& r = Real().services;
        if (!c.messages) c.messages = r.messages;
        if (!c.clock) c.clock = r.clock;
        if (!c.idle) c.idle = r.idle;
        if (!c.cursor) c.cursor = r.cursor;
        if (!c.shell) c.shell = r.shell;
        if (!c.paths) c.paths = r.paths;
        if (!c.system) c.system = r.system;
        if (!c.autostart) c.autostart = r.autostart;
        if (!c.clipboard) c.clipboard = r.clipboard;
        if (!c.beep) c.beep = r.beep;
        if (!c.session)
            c.session = r.session;
    }
    return c;
}

const PlatformServices& RealServices() { return Real().services; }

void InitPlatformServices()
{
    RestrictNewFilePermissions();
    RealSet& real = Real();
    if (!real.dbusSession && QCoreApplication::instance()) {
        real.dbusSession = new DBusSessionEvents;
        real.dbusSession->setParent(QCoreApplication::instance());
        // Gone with the application: nothing may reach it afterwards.
        QObject::connect(real.dbusSession.data(), &QObject::destroyed, [](QObject* gone) {
            for (PlatformServices* set : {&Real().services, &Current()})
                if (set->session == gone)
                    set->session = &Real().silentSession;
        });
        if (Current().session == &real.silentSession)
            Current().session = real.dbusSession;
        real.services.session = real.dbusSession;
    }
    (void)Services();
}

void RestrictNewFilePermissions()
{
#ifdef Q_OS_UNIX
    ::umask(S_IRWXG | S_IRWXO);
#endif
}

ScopedServices::ScopedServices(const PlatformServices& o) : m_previous(Current())
{
    PlatformServices& c = Current();
    Take(c.messages, o.messages);
    Take(c.clock, o.clock);
    Take(c.idle, o.idle);
    Take(c.cursor, o.cursor);
    Take(c.shell, o.shell);
    Take(c.paths, o.paths);
    Take(c.system, o.system);
    Take(c.autostart, o.autostart);
    Take(c.clipboard, o.clipboard);
    Take(c.beep, o.beep);
    Take(c.session, o.session);
}

ScopedServices::~ScopedServices() { Current() = m_previous; }

} // namespace nimbrel
