#pragma once
// What the one-line and the multi-line text editors of the modal dialog
// service share: the text being edited, the modified flag, the Save and
// Cancel buttons under the editor, and the question before unsaved edits are
// dropped ("是否要放弃修改？").

#include <QDialog>
#include <QMargins>

class QPushButton;

namespace nimbrel {

class TInputDialogBase : public QDialog {
    Q_OBJECT
public:
    // The text being edited: set before showing, read after Save.
    QString text;
    bool modified = false;

    QPushButton* btnSave = nullptr;
    QPushButton* btnCancel = nullptr;

    // Cancel, Esc and the window's close button: asks first when modified.
    void reject() override;

protected:
    // Wears the shared skin and takes the object name and the window title
    // "输入文本". The editor is made by the subclass, then AddButtons.
    TInputDialogBase(QWidget* parent, const QString& objectName);

    // Makes btnSave (with the caption) and btnCancel (80x24 each, right-aligned
    // under the editor), lays the editor out above them and connects Cancel
    // to reject. The subclass connects Save to its own slot.
    void AddButtons(QWidget* editor, int editorStretch, const QString& saveCaption, const QMargins& margins,
                    int spacing);

    // Called on every change of the editor: an edit of the user's sets
    // `modified`, the text put in while loading does not.
    void EditorChanged();
    // Keeps the edited text and closes the dialog as accepted.
    void Save(const QString& edited);

    // On show: puts `text` into the editor, gives it the focus and puts the
    // cursor at the end. What it changes does not count as an edit.
    virtual void LoadEditor() = 0;
    bool Loading() const { return m_loading; }

    void showEvent(QShowEvent* event) override;

private:
    bool m_loading = false;
};

} // namespace nimbrel
