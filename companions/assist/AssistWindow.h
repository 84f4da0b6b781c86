#pragma once
// The companion's small window: one line of progress, and an error with an
// OK button when something went wrong.

#include <QWidget>

class QLabel;
class QPushButton;

namespace nimbrel {

class AssistWindow : public QWidget {
    Q_OBJECT
public:
    explicit AssistWindow(QWidget* parent = nullptr);

    void ShowMessage(const QString& text);
    // Shows the error; when `wait` is set, returns once the user pressed OK.
    void ShowError(const QString& text, bool wait);
    // Lets the given time pass while the window keeps drawing.
    static void Pause(int milliseconds);

    QLabel* messageLabel() const { return lblMsg; }
    QLabel* errorLabel() const { return lblError; }
    QPushButton* okButton() const { return btnOk; }

private:
    QLabel* lblMsg;
    QLabel* lblError;
    QPushButton* btnOk;
};

} // namespace nimbrel
