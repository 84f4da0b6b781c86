#pragma once
// What the other windows (backup, options, colour editor, update) need of the
// main window, so that they need not know the window itself: they ask
// MainWindowHost(), which is nullptr while no main window exists (a test that
// shows a dialog alone, the time before the login). Library nimbrel_mainhost.
// User-interface thread only.

class QWidget;

namespace nimbrel {

class TSkinTable;

class IMainWindowHost {
public:
    virtual ~IMainWindowHost() = default;
    // Saves the configuration record and both stores; false when something
    // could not be saved (the window has said what).
    virtual bool SaveAll() = 0;
    // Locks: the session key goes, the stores are saved and closed.
    virtual bool LockData() = 0;
    // Ends the program once a task has been handed to Assist.
    virtual void CloseForHandOver() = 0;
    // Queues the restart for Assist after a finished update download, starts
    // it and closes.
    virtual void RestartViaAssist() = 0;
    // Syncs the address book with its CardDAV account now (nothing without one).
    virtual void SyncNow() = 0;
    virtual void SetTransparency(bool on, int level) = 0;
    virtual void UpdateModuleTabs() = 0;
    virtual void ApplyViewColors() = 0;
    virtual TSkinTable& Skins() = 0;
};

// The main window while it exists.
IMainWindowHost* MainWindowHost();
// Called by the main window at its creation (itself) and destruction (nullptr).
void SetMainWindowHost(IMainWindowHost* host);

} // namespace nimbrel
