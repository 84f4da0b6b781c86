#pragma once
// The multi-line text editor of the modal dialog service (kept between uses).
// Closing it with unsaved edits asks "是否要放弃修改？" first.

#include "ui/dialogs/InputDialogBase.h"

class QPlainTextEdit;

namespace nimbrel {

class TfrmTextInput : public TInputDialogBase {
    Q_OBJECT
public:
    explicit TfrmTextInput(QWidget* parent = nullptr);

    // The editor's maximum length (0: no limit). A text that is already
    // longer is shown and kept whole: typing cannot make it longer still.
    int length = 0;

    QPlainTextEdit* txtEditor = nullptr;

protected:
    void LoadEditor() override;

private:
    void txtEditorChange();
    void btnSaveClick();

    int m_limit = 0;          // the length in force while the dialog is shown
    int m_insertedEnd = -1;   // where the text of the last change ends
    int m_insertedCount = 0;  // how many characters that change put in
};

} // namespace nimbrel
