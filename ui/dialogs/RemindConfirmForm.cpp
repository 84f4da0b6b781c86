#include "ui/dialogs/RemindConfirmForm.h"

#include "skins/SharedSkin.h"
#include "ui/dialogs/DialogButtons.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbrel {

TfrmRemindConfirm::TfrmRemindConfirm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    ApplySkinToForm(this);
    setObjectName(QStringLiteral("frmRemindConfirm"));
    setWindowTitle(QStringLiteral("温馨提示"));

    lblMsg = new QLabel(QStringLiteral("提示"), this);
    lblMsg->setObjectName(QStringLiteral("lblNotice"));
    lblMsg->setWordWrap(true);
    lblMsg->setMinimumWidth(320);
    lblMsg->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    chkEnableWindow = new QCheckBox(QStringLiteral("我知道了，不再提示"), this);
    chkEnableWindow->setObjectName(QStringLiteral("chkEnableWindow"));
    btnOk = NewDialogButton(QStringLiteral("继 续 >>"), QStringLiteral("btnOk"), this);
    btnCancel = NewDialogButton(QStringLiteral("取 消"), QStringLiteral("btnCancel"), this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 20, 24, 16);
    root->setSpacing(16);
    root->addWidget(lblMsg, 1);
    root->addLayout(NewButtonRow({btnOk, btnCancel}, chkEnableWindow));

    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    SetDialogKeys(*this, btnOk, btnCancel);
}

void TfrmRemindConfirm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The text may have changed since the last showing, and the height of a word-wrapped label
    // changes with it, so the window is fitted again on each show.
    adjustSize();
    btnOk->setFocus();
}

} // namespace nimbrel
