#pragma once
// The multi-line text editor of the modal dialog service (kept between uses).
// Closing it with unsaved edits asks "是否要放弃修改？" first.

#include "ui/dialogs/InputDialogBase.h"
#include "ui/dialogs/InputLimit.h"

namespace nimbrel {

class TfrmTextInput : public TInputDialogBase {
    Q_OBJECT
public:
    explicit TfrmTextInput(QWidget* parent = nullptr);

    // The editor's maximum length (0: what a store cell holds). A text that
    // is already longer is shown and kept whole: typing cannot make it longer
    // still. Input past it is refused whole (ui/dialogs/InputLimit.h).
    int length = 0;

    TLimitedTextEdit* txtEditor = nullptr;

protected:
    void LoadEditor() override;

private:
    void btnSaveClick();
};

} // namespace nimbrel
