#pragma once
// The process-wide set of platform services. main() installs the desktop's
// (InitPlatformServices) once the QApplication exists; a test replaces any of
// them for its own scope with ScopedServices and gets the previous set back
// when the scope ends. Callers always go through Services(), never through a
// concrete class, so every message box, clock, shell call and clipboard write
// can be scripted. User-interface thread only.

namespace nimbrel {

class IMessageBox;
class IClock;
class IIdleMonitor;
class ICursor;
class IShell;
class IPaths;
class ISystemInfo;
class IAutoStart;
class ISecretClipboard;
class IBeep;
class ISessionEvents;

// Non-owning pointers; in the set returned by Services() none is null.
struct PlatformServices {
    IMessageBox* messages = nullptr;
    IClock* clock = nullptr;
    IIdleMonitor* idle = nullptr;
    ICursor* cursor = nullptr;
    IShell* shell = nullptr;
    IPaths* paths = nullptr;
    ISystemInfo* system = nullptr;
    IAutoStart* autostart = nullptr;
    ISecretClipboard* clipboard = nullptr;
    IBeep* beep = nullptr;
    ISessionEvents* session = nullptr;
};

// The services in force. Until InstallDesktopServices ran (and in a program
// without a desktop, nimbrel-cli) the real ones are those of
// platform/Headless.h beside the system's clock, paths, system information
// and autostart entry; they are created on first use.
const PlatformServices& Services();

// Library nimbrel_platform (Qt Widgets): puts the desktop's real services
// (message boxes, the desktop's idle time and pointer, the shell, the secret
// clipboard, the beep) in place of the headless ones and starts listening on
// D-Bus for the session's lock and the machine's sleep. Idempotent; call it
// right after the QApplication is constructed, so the in-application input
// watcher sees input from the first event on. A test that never calls it
// talks to no desktop and no bus by accident.
void InstallDesktopServices();

// RestrictNewFilePermissions, then InstallDesktopServices: what the program's
// main() does first.
void InitPlatformServices();

// Sets the process's file creation mask so that files and folders it creates
// from now on, its own and those Qt writes for it (the file dialog's
// QtProject.conf, caches), are readable by their owner only (0600 / 0700).
// Idempotent.
void RestrictNewFilePermissions();

// The real services (created on first use), whatever is in force now.
const PlatformServices& RealServices();

// For InstallDesktopServices: makes each non-null service of `desktop` the
// real one, also in force wherever the real one was (not where a test put
// its own). DropRealSession goes back to the silent session service when the
// desktop's is destroyed with the application.
void ReplaceRealServices(const PlatformServices& desktop);
void DropRealSession(const ISessionEvents* gone);

// Replaces, for its lifetime, every service whose pointer is not null in
// `overrides`; the others stay as they were. Scopes nest; destroy them in
// reverse order of creation (as automatic variables are).
//     ScriptedMessageBox box;
//     ScopedServices scope({.messages = &box});
class ScopedServices {
public:
    explicit ScopedServices(const PlatformServices& overrides);
    ~ScopedServices();
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;

private:
    PlatformServices m_previous;
    PlatformServices m_realBefore;
};

} // namespace nimbrel
