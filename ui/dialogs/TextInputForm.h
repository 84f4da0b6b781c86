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

    // The editor's maximum length (0: no limit).
    int length = 0;

    QPlainTextEdit* txtEditor = nullptr;

protected:
    void LoadEditor() override;

private:
    void txtEditorChange();
    void btnSaveClick();
};

} // namespace nimbrel
