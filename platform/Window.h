#pragma once
// Window services that act on a real widget: always on top, bringing a window
// forward, and the client area on the screen as the idle watchdog sees it.

#include <QRect>

class QWidget;

namespace nimbrel {

// Makes the top-level window stay on top (or not) without moving or resizing
// it; a visible window stays visible.
void SetStayOnTop(QWidget* window, bool onTop);
bool IsStayOnTop(const QWidget* window);

// Shows, raises and activates the window (un-minimising it).
void BringToFront(QWidget* window);

// The widget's client area in global coordinates; empty while the window is
// hidden or minimised, so the pointer counts as outside.
QRect ClientRectOnScreen(const QWidget* widget);

} // namespace nimbrel
