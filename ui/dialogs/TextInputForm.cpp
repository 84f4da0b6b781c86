#include "ui/dialogs/TextInputForm.h"

#include "ui/dialogs/InputLimit.h"

#include <QPushButton>
#include <QTextCursor>

#include <algorithm>

namespace nimbrel {

TfrmTextInput::TfrmTextInput(QWidget* parent) : TInputDialogBase(parent, QStringLiteral("frmTextInput"))
{
    // Plain text: the stored fields are plain text, pasted formatting is dropped.
    txtEditor = new TLimitedTextEdit(this);
    txtEditor->setObjectName(QStringLiteral("txtEditor"));
    txtEditor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtEditor->setTabChangesFocus(true);
    AddButtons(txtEditor, 1, QStringLiteral("保 存"), QMargins(12, 12, 12, 12), 8);
    resize(420, 300);

    connect(txtEditor, &QPlainTextEdit::textChanged, this, [this] {
        if (!Loading())
            EditorChanged();
    });
    connect(btnSave, &QPushButton::clicked, this, &TfrmTextInput::btnSaveClick);
}

void TfrmTextInput::LoadEditor()
{
    // Shown whole even when longer than the limit: a cut here would reach the
    // stored value with the next save.
    txtEditor->ShowText(text);
    txtEditor->SetLimit(std::max(CellInputLimit(length), int(txtEditor->toPlainText().size())));
    txtEditor->moveCursor(QTextCursor::End);
    txtEditor->setFocus();
}

void TfrmTextInput::btnSaveClick() { Save(txtEditor->toPlainText()); }

} // namespace nimbrel
