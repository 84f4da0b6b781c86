#include "ui/dialogs/TextInputForm.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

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

    connect(txtEditor->document(), &QTextDocument::contentsChange, this,
            [this](int position, int /*removed*/, int added) {
                m_insertedEnd = position + added;
                m_insertedCount = added;
            });
    connect(txtEditor, &QPlainTextEdit::textChanged, this, &TfrmTextInput::txtEditorChange);
    connect(btnSave, &QPushButton::clicked, this, &TfrmTextInput::btnSaveClick);
}

void TfrmTextInput::LoadEditor()
{
    // Shown whole even when longer than the limit: a cut here would reach the
    // stored value with the next save.
    txtEditor->setPlainText(text);
    m_limit = length > 0 ? std::max(length, int(txtEditor->toPlainText().size())) : 0;
    txtEditor->moveCursor(QTextCursor::End);
    txtEditor->setFocus();
}

void TfrmTextInput::txtEditorChange()
{
    if (Loading())
        return;
    // The editor has no length limit of its own. What goes beyond the limit
    // is dropped from the end of what was just typed or pasted, as a one-line
    // edit does; the text around it stays as it was.
    const int excess = m_limit > 0 ? int(txtEditor->toPlainText().size()) - m_limit : 0;
    if (excess > 0) {
        QTextCursor cursor(txtEditor->document());
        const int end = m_insertedCount >= excess ? m_insertedEnd : txtEditor->document()->characterCount() - 1;
        cursor.setPosition(end - excess);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        const QSignalBlocker block(txtEditor);
        cursor.removeSelectedText();
    }
    EditorChanged();
}

void TfrmTextInput::btnSaveClick() { Save(txtEditor->toPlainText()); }

} // namespace nimbrel
