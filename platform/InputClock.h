#pragma once
// The clock of the services (platform/Clock.h) and what the idle watchdog
// needs besides: the tick of the last keyboard or mouse input anywhere on the
// desktop (on the clock's tick scale) and the pointer position. Code asks
// Services().clock, never QDateTime::currentDateTime(), so tests set the time.

#include "platform/Clock.h"

#include <QDateTime>
#include <QPoint>
#include <QRect>
#include <QtGlobal>

#include <memory>

namespace nimbrel {

// Services().clock's date and time, in UTC and in local time.
QDateTime CurrentDateTimeUtc();
QDateTime CurrentDateTime();

// Tick (on the real tick clock's scale) of the last user input. Where the
// desktop tells (X11 raw input events, Windows last-input info) this is the
// last input into any application; elsewhere (Wayland, offscreen) the last
// input into this application.
class IIdleMonitor {
public:
    virtual ~IIdleMonitor() = default;
    virtual quint32 LastInputTick() = 0;
};

// Pointer position in global screen coordinates.
class ICursor {
public:
    virtual ~ICursor() = default;
    virtual QPoint Position() = 0;
};

// Milliseconds since the last input, through Services().
quint32 IdleMilliseconds();

// Point-in-rectangle as the watchdog uses it: left and top edges inside, right
// and bottom edges (left + width, top + height) outside; an empty rectangle
// contains nothing.
constexpr bool PointInRect(QPoint p, QRect r)
{
    return r.width() > 0 && r.height() > 0 && p.x() >= r.left() && p.y() >= r.top() &&
           p.x() < r.left() + r.width() && p.y() < r.top() + r.height();
}

// Real implementations.

// Chooses the desktop source at construction. On xcb: raw input events of the
// XInput2 extension on the root window, so that a program that only calls
// XResetScreenSaver (video players, games) does not count as input; the
// screen-saver extension's idle time only where XInput2 is missing. On
// Windows GetLastInputInfo. Else an application event filter watching input
// into this program. Construct it after the QApplication.
class DesktopIdleMonitor : public IIdleMonitor {
public:
    // ScreenSaver skips XInput2, as on a server without it.
    enum class X11Source { RawInput, ScreenSaver };
    explicit DesktopIdleMonitor(X11Source preference = X11Source::RawInput);
    ~DesktopIdleMonitor() override;
    DesktopIdleMonitor(const DesktopIdleMonitor&) = delete;
    DesktopIdleMonitor& operator=(const DesktopIdleMonitor&) = delete;
    quint32 LastInputTick() override;
    enum class Source { X11RawInput, X11ScreenSaver, WindowsLastInput, Application };
    Source source() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class QtCursor : public ICursor {
public:
    QPoint Position() override;
};

} // namespace nimbrel
