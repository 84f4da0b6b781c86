#include "ui/dialogs/PasswordForm.h"

#include "skins/SharedSkin.h"
#include "ui/dialogs/DialogButtons.h"
#include "ui/dialogs/ModalDialog.h"
#include "ui/dialogs/PasswordEdit.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbrel {

TfrmPassword::TfrmPassword(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    ApplySkinToForm(this);
    setObjectName(QStringLiteral("frmPassword"));
    setWindowTitle(QStringLiteral("Tolvane"));

    const PasswordRow row = MakePasswordRow(this);
    Label1 = row.caption;
    editPassword = row.edit;
    lblMsg = row.message;
    lblHelp = new QLabel(QStringLiteral("（按退格修改，按回车确定）"), this);
    lblHelp->setObjectName(QStringLiteral("lblHelp"));
    lblHelp->setVisible(false);
    KeepSpaceWhenHidden(lblHelp);

    btnOk = NewDialogButton(QStringLiteral("确 定"), QStringLiteral("btnOk"), this);
    KeepSpaceWhenHidden(btnOk);
    btnCancel = NewDialogButton(QStringLiteral("取 消"), QStringLiteral("btnCancel"), this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 20, 24, 16);
    root->setSpacing(12);
    root->addLayout(row.grid);
    root->addLayout(NewButtonRow({btnOk, btnCancel}, lblHelp));
    setFixedSize(sizeHint().expandedTo(QSize(340, 0)));

    connect(editPassword, &QLineEdit::textChanged, this, &TfrmPassword::editPasswordChange);
    connect(editPassword, &QLineEdit::returnPressed, this, &TfrmPassword::editPasswordKeyPress);
    connect(btnOk, &QPushButton::clicked, this, &TfrmPassword::btnOkClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    SetDialogKeys(*this, btnOk, btnCancel);
}

// The child widgets are deleted after this body, so editPasswordChange, run by the scrubbing, can
// still reach lblMsg.
TfrmPassword::~TfrmPassword() { ScrubPassword(); }

void TfrmPassword::ScrubPassword()
{
    ScrubPasswordEdit(editPassword);
}

void TfrmPassword::SetKeyEntryMode(bool on)
{
    btnOk->setVisible(!on);
    lblHelp->setVisible(on);
}

// isHidden() reports an explicit hide; isVisible() would be false for btnOk before the first show
// in either mode.
bool TfrmPassword::KeyEntryMode() const { return btnOk->isHidden(); }

void TfrmPassword::KeyEntryChar(int code, bool shift)
{
    if (!KeyEntryMode())
        return;
    const KeyEntryAction action = KeyEntryFor(code, shift);
    switch (action.kind) {
    case KeyEntryAction::Backspace:
        // The cursor may stand anywhere in the text; moved to the end first, the backspace removes
        // the last character.
        editPassword->end(false);
        editPassword->backspace();
        break;
    case KeyEntryAction::Enter:
        accept();
        return;
    case KeyEntryAction::Append:
        editPassword->setText(editPassword->text() + action.text);
        break;
    case KeyEntryAction::Nothing:
        break;
    }
    editPassword->end(false);
}

void TfrmPassword::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    FocusPasswordEdit(this, editPassword);
}

void TfrmPassword::keyPressEvent(QKeyEvent* event)
{
    // Characters forwarded to the dialog itself (the focused edit gets its
    // own keys directly) while in key-entry mode.
    if (KeyEntryMode()) {
        const int code = KeyEntryCode(*event);
        // A negative code, for a key without a character, goes on to QDialog's own key handling.
        if (code >= 0) {
            KeyEntryChar(code, event->modifiers().testFlag(Qt::ShiftModifier));
            event->accept();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

void TfrmPassword::editPasswordChange() { lblMsg->setVisible(false); }

void TfrmPassword::editPasswordKeyPress() { accept(); }

void TfrmPassword::btnOkClick() { accept(); }

} // namespace nimbrel
