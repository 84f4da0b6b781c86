#include "platform/Window.h"

#include <QWidget>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace nimbrel {

void SetStayOnTop(QWidget* window, bool onTop)
{
    if (!window)
        return;
    window = window->window();
    if (IsStayOnTop(window) == onTop)
        return;
#ifdef Q_OS_WIN
    if (window->testAttribute(Qt::WA_WState_Created)) {
        // Changing the flag would re-create the window; the z-order call does
        // not.
        SetWindowPos(reinterpret_cast<HWND>(window->winId()), onTop ? HWND_TOPMOST : HWND_NOTOPMOST,
                     0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
#endif
    const bool visible = window->isVisible();
    const QRect geometry = window->geometry();
    const Qt::WindowStates states = window->windowState();
    window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);   // hides a visible window
    if (visible) {
        window->setGeometry(geometry);
        window->setWindowState(states);
        window->show();
    }
}

bool IsStayOnTop(const QWidget* window)
{
    return window && window->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

void BringToFront(QWidget* window)
{
    if (!window)
        return;
    window = window->window();
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

QRect ClientRectOnScreen(const QWidget* widget)
{
    if (!widget || !widget->isVisible() || widget->window()->isMinimized())
        return QRect();
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

} // namespace nimbrel
