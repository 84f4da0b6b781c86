#include "platform/Services.h"

#include "platform/AutoStart.h"
#include "platform/Headless.h"
#include "platform/Paths.h"
#include "platform/SessionEvents.h"
#include "platform/SystemInfo.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace nimbrel {
namespace {

// The real implementations without a desktop, created together on first use
// and kept until exit; InstallDesktopServices puts the desktop's in place of
// the headless ones.
struct RealSet {
    HeadlessMessageBox messages;
    SystemClock clock;
    HeadlessInput input;
    ProcessShell shell;
    SystemPaths paths;
    RealSystemInfo system;
    SystemAutoStart autostart;
    HeadlessClipboard clipboard;
    HeadlessBeep beep;
    ISessionEvents silentSession; // reports nothing
    PlatformServices headless{&messages, &clock,     &input,     &input, &shell,        &paths,
                              &system,   &autostart, &clipboard, &beep,  &silentSession};
    PlatformServices services = headless;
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

void ReplaceRealServices(const PlatformServices& desktop)
{
    PlatformServices& real = Real().services;
    PlatformServices& current = Current();
    // A slot in force that held the real service takes the new one; one a
    // test scripted stays.
    auto swap = [](auto*& realSlot, auto*& currentSlot, auto* replacement) {
        if (!replacement)
            return;
        if (currentSlot == realSlot)
            currentSlot = replacement;
        realSlot = replacement;
    };
    swap(real.messages, current.messages, desktop.messages);
    swap(real.clock, current.clock, desktop.clock);
    swap(real.idle, current.idle, desktop.idle);
    swap(real.cursor, current.cursor, desktop.cursor);
    swap(real.shell, current.shell, desktop.shell);
    swap(real.paths, current.paths, desktop.paths);
    swap(real.system, current.system, desktop.system);
    swap(real.autostart, current.autostart, desktop.autostart);
    swap(real.clipboard, current.clipboard, desktop.clipboard);
    swap(real.beep, current.beep, desktop.beep);
    swap(real.session, current.session, desktop.session);
}

void DropRealSession(const ISessionEvents* gone)
{
    for (PlatformServices* set : {&Real().services, &Current()}) {
        if (set->session == gone)
            set->session = Real().headless.session;
    }
}

void RestrictNewFilePermissions()
{
#ifdef Q_OS_UNIX
    ::umask(S_IRWXG | S_IRWXO);
#endif
}

ScopedServices::ScopedServices(const PlatformServices& o) : m_previous(Current()), m_realBefore(Real().services)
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

ScopedServices::~ScopedServices()
{
    // A slot that held the real service gets the real one of now, in case
    // the desktop's were installed meanwhile.
    const PlatformServices& real = Real().services;
    auto back = [](auto*& slot, auto* previous, auto* realBefore, auto* realNow) {
        slot = previous == realBefore ? realNow : previous;
    };
    PlatformServices& c = Current();
    const PlatformServices& p = m_previous;
    const PlatformServices& r = m_realBefore;
    back(c.messages, p.messages, r.messages, real.messages);
    back(c.clock, p.clock, r.clock, real.clock);
    back(c.idle, p.idle, r.idle, real.idle);
    back(c.cursor, p.cursor, r.cursor, real.cursor);
    back(c.shell, p.shell, r.shell, real.shell);
    back(c.paths, p.paths, r.paths, real.paths);
    back(c.system, p.system, r.system, real.system);
    back(c.autostart, p.autostart, r.autostart, real.autostart);
    back(c.clipboard, p.clipboard, r.clipboard, real.clipboard);
    back(c.beep, p.beep, r.beep, real.beep);
    back(c.session, p.session, r.session, real.session);
}

} // namespace nimbrel
