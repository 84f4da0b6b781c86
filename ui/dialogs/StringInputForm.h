#pragma once
// The one-line text editor of the modal dialog service (kept between uses),
// at most 60 characters. Closing it with unsaved edits asks first.

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace nimbrel {

class TfrmStringInput : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 60;
    explicit TfrmStringInput(QWidget* parent = nullptr);

    QString text;
    bool modified = false;

    QLineEdit* editText = nullptr;
    QPushButton* btnSave = nullptr;
    QPushButton* btnCancel = nullptr;

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void editTextChange();
    void btnSaveClick();
    bool m_loading = false;
};

} // namespace nimbrel
