#pragma once
// The application object of the program. An error that escapes an event
// handler (a failed save, a failed load) is caught here and shown once in a
// message box with the display title as caption; the program goes on.

#include <QApplication>
#include <QString>

#include <exception>

namespace nimbrel {

class NimbrelApplication : public QApplication {
    Q_OBJECT
public:
    NimbrelApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Shows an error through the platform's message boxes. While one such box
    // is open, the same text is not shown a second time.
    static void ReportError(const QString& text);
};

// How long a tool-tip stays visible, in milliseconds.
inline constexpr int kToolTipDurationMs = 20000;

// Gives every widget of the application, as it is polished, the tool-tip
// duration kToolTipDurationMs (Qt has no application-wide setting). The
// filter belongs to `app`.
void KeepToolTipsShown(QApplication& app);

// When a modal dialog or message box closes and no window of the program is
// active any more (without a window manager nobody hands the keyboard back),
// activates the window it belonged to, unless another modal dialog has opened
// meanwhile. The filter belongs to `app`.
void ReturnFocusAfterModals(QApplication& app);

} // namespace nimbrel
