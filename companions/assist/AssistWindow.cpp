/*
 * Builds and drives a fixed-width window with a progress line, an error label and an OK button,
 * the last two hidden until an error comes. The caller runs no event loop of its own, so
 * ShowMessage and ShowError process events themselves, and a waiting ShowError runs a local loop
 * until OK is pressed.
 */
#include "companions/assist/AssistWindow.h"

#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace nimbrel {

AssistWindow::AssistWindow(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint),
      lblMsg(new QLabel(this)), lblError(new QLabel(this)), btnOk(new QPushButton(QStringLiteral("确定"), this))
{
    setWindowTitle(QStringLiteral("Nimbrel"));
    setObjectName(QStringLiteral("frmAssist"));
    lblMsg->setObjectName(QStringLiteral("lblMsg"));
    lblError->setObjectName(QStringLiteral("lblError"));
    btnOk->setObjectName(QStringLiteral("btnOk"));
    lblMsg->setAlignment(Qt::AlignCenter);
    lblError->setWordWrap(true);
    lblError->setStyleSheet(QStringLiteral("color: #800000;"));
    lblError->hide();
    btnOk->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOk);
    auto* layout = new QVBoxLayout(this);
    // The side margins of 20 are counted again in ShowError, which wraps the error text at width()
    // - 40, here 380 - 40 = 340; change them together.
    layout->setContentsMargins(20, 16, 20, 14);
    layout->addWidget(lblMsg);
    layout->addWidget(lblError);
    layout->addLayout(buttons);
    setFixedWidth(380);
    connect(btnOk, &QPushButton::clicked, this, [this] { btnOk->hide(); });
}

void AssistWindow::ShowMessage(const QString& text)
{
    lblMsg->setText(text.isEmpty() ? QString() : text + QStringLiteral("..."));
    lblMsg->setVisible(!text.isEmpty());
    // Centred only when it is about to appear, so a window the user has moved stays put on later
    // messages.
    if (!isVisible()) {
        adjustSize();
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
        show();
    }
    QApplication::processEvents();
}

void AssistWindow::ShowError(const QString& text, bool wait)
{
    // Later errors are added on a new line, so earlier ones stay readable.
    lblError->setText(lblError->text().isEmpty() ? text : lblError->text() + QLatin1Char('\n') + text);
    lblError->show();
    if (!isVisible())
        ShowMessage(QString());
    // A wrapped label does not report its height to the layout by itself.
    lblError->setMinimumHeight(lblError->heightForWidth(width() - 40));
    adjustSize();
    if (!wait) {
        QApplication::processEvents();
        return;
    }
    btnOk->show();
    btnOk->setFocus();
    QEventLoop loop;
    // The constructor's own handler for the same click hides the button, so each error that waits
    // has to show it anew. This connection ends with loop.
    connect(btnOk, &QPushButton::clicked, &loop, &QEventLoop::quit);
    loop.exec();
}

void AssistWindow::Pause(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace nimbrel
