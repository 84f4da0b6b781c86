#pragma once
// The program body: names and folders, single instance, the update hand-over,
// the configuration record, the login, then the main window.

#include <QString>

#include <functional>
#include <memory>

class QApplication;

namespace nimbrel {

// What the login gate needs of the login dialog (the real one is
// TfrmLogin; tests script their own).
class ILoginDialog {
public:
    virtual ~ILoginDialog() = default;
    virtual QString PasswordText() const = 0;
    // Shows the dialog modally; true when it closed with OK.
    virtual bool ExecModal() = 0;
    virtual void ShowPasswordError() = 0;
    // Overwrites the edit with random characters, then empties it.
    virtual void ScrubPassword() = 0;
};

// Compares salted hashes until the password matches or the user cancels. A
// match derives the session key. An empty stored hash refuses at once.
// When another device changed the password (`changedElsewhere`, or files
// of this device still sealed under an older one), the old password typed
// instead of the new one is taken for those files, or asked for after the
// new one admitted, and the user is told (see settings/PasswordElsewhere.h).
bool LoginGate(ILoginDialog& dialog, bool changedElsewhere = false);
// After an admitted login of a data folder still on the original scheme:
// moves it to the calibrated derivation (see UpgradeLoginScheme) and, once
// the move is decided, puts the session on the new keys.
void UpgradeLoginIfOld(const QString& typed);

struct StartupHooks {
    // Makes the login dialog; by default the real TfrmLogin.
    std::function<std::unique_ptr<ILoginDialog>(const QString& initialPassword, bool showInitialPassword)> makeLogin;
    // Runs the main window after an admitted login and returns the exit code.
    std::function<int()> runMainWindow;
};

// Runs the whole start-up; returns the process exit code.
int RunStartup(QApplication& app, const StartupHooks& hooks);

} // namespace nimbrel
