#pragma once
// A notice with a continue button and a "don't show again" box (kept between
// uses; see ShowModalDialog).

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

namespace nimbrel {

class TfrmRemindConfirm : public QDialog {
    Q_OBJECT
public:
    explicit TfrmRemindConfirm(QWidget* parent = nullptr);

    QLabel* lblMsg = nullptr;
    QCheckBox* chkEnableWindow = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
};

} // namespace nimbrel
