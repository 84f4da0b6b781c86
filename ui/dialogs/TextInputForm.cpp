#include "ui/dialogs/TextInputForm.h"

#include "platform/MessageBox.h"
#include "skins/SharedSkin.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

namespace nimbrel {

TfrmTextInput::TfrmTextInput(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    ApplySkinToForm(this);
    setObjectName(QStringLiteral("frmTextInput"));
    setWindowTitle(QStringLiteral("输入文本"));

    // Plain text: the stored fields are plain text, pasted formatting is dropped.
    txtEditor = new QPlainTextEdit(this);
    txtEditor->setObjectName(QStringLiteral("txtEditor"));
    txtEditor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtEditor->setTabChangesFocus(true);
    btnSave = new QPushButton(QStringLiteral("保 存"), this);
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
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(8);
    root->addWidget(txtEditor, 1);
    root->addLayout(bottom);
    resize(420, 300);

    connect(txtEditor, &QPlainTextEdit::textChanged, this, &TfrmTextInput::txtEditorChange);
    connect(btnSave, &QPushButton::clicked, this, &TfrmTextInput::btnSaveClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmTextInput::reject);
}

void TfrmTextInput::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_loading = true;
    txtEditor->setPlainText(length > 0 ? text.left(length) : text);
    m_loading = false;
    txtEditor->moveCursor(QTextCursor::End);
    txtEditor->setFocus();
    modified = false;
}

void TfrmTextInput::txtEditorChange()
{
    if (m_loading)
        return;
    // The editor has no length limit of its own: cut what goes beyond it.
    if (length > 0 && txtEditor->document()->characterCount() - 1 > length) {
        const QString cut = txtEditor->toPlainText().left(length);
        const QSignalBlocker block(txtEditor);
        txtEditor->setPlainText(cut);
        txtEditor->moveCursor(QTextCursor::End);
    }
    modified = true;
}

void TfrmTextInput::btnSaveClick()
{
    text = txtEditor->toPlainText();
    modified = false;
    accept();
}

void TfrmTextInput::reject()
{
    if (modified && !AskYesNo(QStringLiteral("是否要放弃修改？"), QStringLiteral("请确认"),
                              MessageKind::Information, Answer::No))
        return;
    modified = false;
    QDialog::reject();
}

} // namespace nimbrel
