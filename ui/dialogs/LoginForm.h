#pragma once
// The login dialog shown at start-up before the main window exists.

#include <QDialog>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace nimbrel {

class TSkinData;

class TfrmLogin : public QDialog {
    Q_OBJECT
public:
    // showInitialPassword: the main window has never been opened, so the
    // initial password is shown to the new user.
    TfrmLogin(const QString& initialPassword, bool showInitialPassword, QWidget* parent = nullptr);
    ~TfrmLogin() override;

    QString PasswordText() const;
    // The dialog's own skin data (the main window's shared skin does not exist
    // yet): the skin named in the configuration when its file is there, else
    // the built-in look.
    TSkinData& SkinData() { return *m_skin; }
    void ShowPasswordError();
    // Overwrites the edit with 16 random characters, then empties it.
    void ScrubPassword();

    QLabel* lblMsg = nullptr;
    QLabel* lblInitPW = nullptr;
    QLineEdit* editPassword = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnClose = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void editPasswordChange();
    void btnOkClick();
    void btnCloseClick();

private:
    QLabel* Label1 = nullptr;
    QCheckBox* chkAutoLogin = nullptr;
    std::unique_ptr<TSkinData> m_skin;
};

} // namespace nimbrel
