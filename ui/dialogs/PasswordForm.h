#pragma once
// The password question of the modal dialog service: created for each call
// and freed before the call returns (see ShowModalDialog).

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace nimbrel {

class TfrmPassword : public QDialog {
    Q_OBJECT
public:
    explicit TfrmPassword(QWidget* parent = nullptr);
    // Scrubs the password edit.
    ~TfrmPassword() override;

    // Key-entry mode is on while btnOk is hidden.
    void SetKeyEntryMode(bool on);
    bool KeyEntryMode() const;
    // One forwarded character (a virtual-key code); ignored unless in key-entry mode.
    void KeyEntryChar(int code, bool shift);
    // Overwrites the edit with 16 random characters, then empties it.
    void ScrubPassword();

    QLabel* Label1 = nullptr;
    QLabel* lblMsg = nullptr;
    QLabel* lblHelp = nullptr;
    QLineEdit* editPassword = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr; // shown in both modes

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void editPasswordChange();
    void editPasswordKeyPress();
    void btnOkClick();
};

} // namespace nimbrel
