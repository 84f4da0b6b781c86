#pragma once
// The options dialog: start with the system, the main window's transparency,
// the password change and the lock time. Shown modally by the settings
// command (ShowOptionDialog) and freed when it closes.

#include "settings/PasswordChange.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTabWidget;

namespace nimbrel {

// What the dialog asks of the main window. An empty member is skipped (no
// main window: nothing is open, nothing to lock).
struct OptionHost {
    std::function<bool()> lockData;                 // true when locked (stores saved and closed)
    std::function<bool()> saveAll;
    std::function<void(bool on, int level)> setTransparency;
    std::function<void()> updateModuleTabs;
    std::function<void()> syncNow; // "立即同步" of the "同步" page
    // The folder chooser of "数据位置" (empty: cancelled).
    std::function<QString(QWidget* parent)> browseFolder;
    // The login password of the stores found in a chosen folder: asked until
    // `matches` takes it, or cancelled (empty).
    std::function<QString(QWidget* parent, const std::function<bool(const QString&)>& matches)> askStoresPassword;
};

class TfrmOption : public QDialog {
    Q_OBJECT
public:
    explicit TfrmOption(OptionHost host, QWidget* parent = nullptr);
    ~TfrmOption() override;

    // Test seam of the re-keying (see RekeyDataFiles).
    void SetRekeyHook(RekeyStepHook hook) { m_rekeyHook = std::move(hook); }

    // Closing, whichever way: FormClose runs once.
    void done(int result) override;
    // Opens on the "安全" page with the focus in the current-password edit
    // (the initial-password notice's "继续").
    void OpenOnPasswordFields();
    // True when the stores moved to another folder but this run cannot go
    // on there (another device's login could not be taken over): the
    // program must end when the dialog has closed, and the next start opens
    // the new folder. A move that worked switches at once: the window stays
    // locked and its unlock opens the stores from the new folder.
    bool RestartNeeded() const { return m_restartNeeded; }

    QTabWidget* pgOptions = nullptr;
    QWidget* tabBasic = nullptr;
    QWidget* tabSecurity = nullptr;
    QWidget* tabSync = nullptr; // the CardDAV account
    QCheckBox* chkAutoRun = nullptr;
    QCheckBox* chkUseTransForm = nullptr;
    QSlider* trbTransForm = nullptr;
    QLabel* lblDataLocation = nullptr;
    QLineEdit* editDataLocation = nullptr;
    QPushButton* btnBrowseDataLocation = nullptr;
    QPushButton* btnMoveData = nullptr;
    QLabel* Label7 = nullptr;
    QComboBox* cbLanguage = nullptr;
    QGroupBox* gbPassword = nullptr;
    QLabel* lblOldPass = nullptr;
    QLineEdit* editOldPass = nullptr;
    QLabel* lblNewPass = nullptr;
    QLineEdit* editNewPass = nullptr;
    QLabel* lblNewPass2 = nullptr;
    QLineEdit* editNewPass2 = nullptr;
    QPushButton* btnModifyPass = nullptr;
    QLabel* Label9 = nullptr;
    QComboBox* cbLockElapseTime = nullptr;
    QLabel* Label23 = nullptr;
    QLabel* Label24 = nullptr;
    QCheckBox* chkLockOnSessionLock = nullptr;
    QPushButton* btnClose = nullptr;

    void chkAutoRunClick();
    void chkUseTransFormClick();
    void trbTransFormChange();
    void cbLockElapseTimeChange();
    void chkLockOnSessionLockClick();
    void btnModifyPassClick();
    void btnBrowseDataLocationClick();
    void btnMoveDataClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    void FormClose();
    bool m_focusPassword = false;
    void ScrubPasswords();

    OptionHost m_host;
    RekeyStepHook m_rekeyHook;
    bool m_loading = false;
    bool m_closed = false;
    bool m_restartNeeded = false;
};

} // namespace nimbrel
