#pragma once
// The multi-line text editor of the modal dialog service (kept between uses).
// Closing it with unsaved edits asks "是否要放弃修改？" first.

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

namespace nimbrel {

class TfrmTextInput : public QDialog {
    Q_OBJECT
public:
    explicit TfrmTextInput(QWidget* parent = nullptr);

    // The text being edited (set before showing, read after OK) and the
    // editor's maximum length (0: no limit).
    QString text;
    int length = 0;
    bool modified = false;

    QPlainTextEdit* txtEditor = nullptr;
    QPushButton* btnSave = nullptr;
    QPushButton* btnCancel = nullptr;

    // Cancel, Esc and the window's close button: asks first when modified.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void txtEditorChange();
    void btnSaveClick();
    bool m_loading = false;
};

} // namespace nimbrel
