/*
 * Edits one line of text in a fixed-size dialog, where Enter and the save button both end in
 * Save().
 */
#include "ui/dialogs/StringInputForm.h"

#include <QLineEdit>
#include <QPushButton>

namespace nimbrel {

TfrmStringInput::TfrmStringInput(QWidget* parent) : TInputDialogBase(parent, QStringLiteral("frmStringInput"))
{
    editText = new QLineEdit(this);
    editText->setObjectName(QStringLiteral("editText"));
    editText->setMaxLength(kMaxLength);
    editText->setFixedHeight(24);
    editText->setMinimumWidth(320);
    AddButtons(editText, 0, QStringLiteral("确 定"), QMargins(16, 16, 16, 12), 12);
    setFixedSize(sizeHint());

    connect(editText, &QLineEdit::textChanged, this, &TfrmStringInput::EditorChanged);
    connect(editText, &QLineEdit::returnPressed, this, &TfrmStringInput::btnSaveClick);
    connect(btnSave, &QPushButton::clicked, this, &TfrmStringInput::btnSaveClick);
}

void TfrmStringInput::LoadEditor()
{
    // setText cuts at the maximum length, so a text of 75 characters loads as its first 60, and a
    // save then hands on the shortened text.
    editText->setText(text);
    editText->setFocus();
    editText->end(false);
}

void TfrmStringInput::btnSaveClick() { Save(editText->text()); }

} // namespace nimbrel
