#pragma once
// What the idle watchdog needs of the system: a millisecond tick count that
// wraps like a 32-bit counter, the tick of the last keyboard or mouse input
// anywhere on the desktop (same scale), and the pointer position.

#include <QPoint>
#include <QRect>
#include <QtGlobal>

#include <memory>

namespace nimbrel {

// Milliseconds on a 32-bit counter that wraps after about 49.7 days.
class ITickClock {
public:
    virtual ~ITickClock() = default;
    virtual quint32 TickCount() = 0;
};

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

// later - earlier on the wrapping counter (unsigned 32-bit difference), right
// across a wrap as long as less than 2^32 ms passed.
constexpr quint32 TickDiff(quint32 later, quint32 earlier) { return later - earlier; }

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
class SystemTickClock : public ITickClock {
public:
    quint32 TickCount() override;
};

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
