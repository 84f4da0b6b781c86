#include "ui/dialogs/StringInputForm.h"

#include "platform/MessageBox.h"
#include "skins/SharedSkin.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbrel {

TfrmStringInput::TfrmStringInput(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    ApplySkinToForm(this);
    setObjectName(QStringLiteral("frmStringInput"));
    setWindowTitle(QStringLiteral("输入文本"));

    editText = new QLineEdit(this);
    editText->setObjectName(QStringLiteral("editText"));
    editText->setMaxLength(kMaxLength);
    editText->setFixedHeight(24);
    editText->setMinimumWidth(320);
    btnSave = new QPushButton(QStringLiteral("确 定"), this);
    btnSave->setObjectName(QStringLiteral("btnSave"));
    btnCancel = new QPushButton(QStringLiteral("取 消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    for (QPushButton* b : {btnSave, btnCancel}) {
        b->setFixedSize(80, 24);
        b->setAutoDefault(false);
    }

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(btnSave);
    bottom->addSpacing(8);
    bottom->addWidget(btnCancel);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 12);
    root->setSpacing(12);
    root->addWidget(editText);
    root->addLayout(bottom);
    setFixedSize(sizeHint());

    connect(editText, &QLineEdit::textChanged, this, &TfrmStringInput::editTextChange);
    connect(editText, &QLineEdit::returnPressed, this, &TfrmStringInput::btnSaveClick);
    connect(btnSave, &QPushButton::clicked, this, &TfrmStringInput::btnSaveClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmStringInput::reject);
}

void TfrmStringInput::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_loading = true;
    editText->setText(text);
    m_loading = false;
    editText->setFocus();
    editText->end(false);
    modified = false;
}

void TfrmStringInput::editTextChange()
{
    if (!m_loading)
        modified = true;
}

void TfrmStringInput::btnSaveClick()
{
    text = editText->text();
    modified = false;
    accept();
}

void TfrmStringInput::reject()
{
    if (modified && !AskYesNo(QStringLiteral("是否要放弃修改？"), QStringLiteral("请确认"),
                              MessageKind::Information, Answer::No))
        return;
    modified = false;
    QDialog::reject();
}

} // namespace nimbrel
