/*
 * Changes and queries a top-level window through any widget inside it, and measures a single
 * widget on the screen; a null pointer is ignored or gives false or an empty rectangle.
 */
#include "platform/Window.h"

#include <QWidget>

namespace nimbrel {

void SetStayOnTop(QWidget* window, bool onTop)
{
    if (!window)
        return;
    window = window->window();
    if (IsStayOnTop(window) == onTop)
        return;
    // Read before the flag changes, because that call hides the window and isVisible would then be
    // false.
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
    // Clears just the minimised bit, so a maximised window comes back maximised.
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
