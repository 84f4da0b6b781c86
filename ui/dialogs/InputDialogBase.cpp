/*
 * Carries a text through a modal edit: each show loads it into the subclass's editor, and the
 * dialog then closes through Save, which keeps the edit, or through reject, which drops it. The
 * subclass has to create its editor and call AddButtons before the dialog is shown.
 */
#include "ui/dialogs/InputDialogBase.h"

#include "platform/MessageBox.h"
#include "skins/SharedSkin.h"
#include "ui/dialogs/DialogButtons.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace nimbrel {

TInputDialogBase::TInputDialogBase(QWidget* parent, const QString& objectName)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    ApplySkinToForm(this);
    setObjectName(objectName);
    setWindowTitle(QStringLiteral("输入文本"));
}

void TInputDialogBase::AddButtons(QWidget* editor, int editorStretch, const QString& saveCaption,
                                  const QMargins& margins, int spacing)
{
    btnSave = NewDialogButton(saveCaption, QStringLiteral("btnSave"), this);
    btnCancel = NewDialogButton(QStringLiteral("取 消"), QStringLiteral("btnCancel"), this);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(margins);
    root->setSpacing(spacing);
    root->addWidget(editor, editorStretch);
    root->addLayout(NewButtonRow({btnSave, btnCancel}));

    connect(btnCancel, &QPushButton::clicked, this, &TInputDialogBase::reject);
    SetDialogKeys(*this, btnSave, btnCancel);
}

void TInputDialogBase::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Filling the editor can set off its change signal; the flag makes EditorChanged ignore that.
    m_loading = true;
    LoadEditor();
    m_loading = false;
    modified = false;
}

void TInputDialogBase::EditorChanged()
{
    if (!m_loading)
        modified = true;
}

void TInputDialogBase::Save(const QString& edited)
{
    // The text is stored before accept, because the caller reads it once the dialog has closed.
    text = edited;
    modified = false;
    accept();
}

void TInputDialogBase::reject()
{
    // Unless the user agrees, the dialog stays open with its edits and the modified flag kept.
    if (modified && !AskYesNo(QStringLiteral("是否要放弃修改？"), QStringLiteral("请确认"),
                              MessageKind::Information, Answer::No))
        return;
    modified = false;
    QDialog::reject();
}

} // namespace nimbrel
