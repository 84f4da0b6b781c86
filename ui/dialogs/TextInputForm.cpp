#include "ui/dialogs/TextInputForm.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

namespace nimbrel {

TfrmTextInput::TfrmTextInput(QWidget* parent) : TInputDialogBase(parent, QStringLiteral("frmTextInput"))
{
    // Plain text: the stored fields are plain text, pasted formatting is dropped.
    txtEditor = new QPlainTextEdit(this);
    txtEditor->setObjectName(QStringLiteral("txtEditor"));
    txtEditor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtEditor->setTabChangesFocus(true);
    AddButtons(txtEditor, 1, QStringLiteral("保 存"), QMargins(12, 12, 12, 12), 8);
    resize(420, 300);

    connect(txtEditor, &QPlainTextEdit::textChanged, this, &TfrmTextInput::txtEditorChange);
    connect(btnSave, &QPushButton::clicked, this, &TfrmTextInput::btnSaveClick);
}

void TfrmTextInput::LoadEditor()
{
    txtEditor->setPlainText(length > 0 ? text.left(length) : text);
    txtEditor->moveCursor(QTextCursor::End);
    txtEditor->setFocus();
}

void TfrmTextInput::txtEditorChange()
{
    if (Loading())
        return;
    // The editor has no length limit of its own: cut what goes beyond it.
    if (length > 0 && txtEditor->document()->characterCount() - 1 > length) {
        const QString cut = txtEditor->toPlainText().left(length);
        const QSignalBlocker block(txtEditor);
        txtEditor->setPlainText(cut);
        txtEditor->moveCursor(QTextCursor::End);
    }
    EditorChanged();
}

void TfrmTextInput::btnSaveClick() { Save(txtEditor->toPlainText()); }

} // namespace nimbrel
