#pragma once
// The one-line text editor of the modal dialog service (kept between uses),
// at most 60 characters. Closing it with unsaved edits asks first.

#include "ui/dialogs/InputDialogBase.h"

class QLineEdit;

namespace nimbrel {

class TfrmStringInput : public TInputDialogBase {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 60;
    explicit TfrmStringInput(QWidget* parent = nullptr);

    QLineEdit* editText = nullptr;

protected:
    void LoadEditor() override;

private:
    void btnSaveClick();
};

} // namespace nimbrel
