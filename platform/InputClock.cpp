#include "platform/InputClock.h"

#include "platform/Services.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>

#include <atomic>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#if defined(NIMBREL_HAVE_XSS)
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>
// Xlib's macros clash with Qt names used below.
#undef None
#undef Bool
#undef Status
#undef Unsorted
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#endif

namespace nimbrel {

quint32 IdleMilliseconds()
{
    const PlatformServices& s = Services();
    // The monitor may take in pending input and stamp it now: ask it first,
    // so "now" is never earlier than the last input.
    const quint32 lastInput = s.idle->LastInputTick();
    return TickDiff(s.clock->TickCount(), lastInput);
}

QDateTime CurrentDateTimeUtc()
{
    return Services().clock->CurrentDateTimeUtc();
}

QDateTime CurrentDateTime()
{
    return CurrentDateTimeUtc().toLocalTime();
}

namespace {

bool IsInputEvent(QEvent::Type t)
{
    switch (t) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    // Text composed through an input method can arrive without ordinary key events, so it counts
    // as input as well.
    case QEvent::InputMethod:
        return true;
    default:
        return false;
    }
}

// Watches every event of the application and notes the tick of the last input.
class InputWatcher : public QObject {
public:
    explicit InputWatcher(std::atomic<quint32>& last) : m_last(last) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (IsInputEvent(event->type()))
            m_last.store(SystemClock().TickCount(), std::memory_order_relaxed);
        return QObject::eventFilter(watched, event);
    }

private:
    std::atomic<quint32>& m_last;
};

} // namespace

struct DesktopIdleMonitor::Impl {
    Source source = Source::Application;
    std::atomic<quint32> lastInput{SystemClock().TickCount()};
    QPointer<QCoreApplication> app;
    std::unique_ptr<InputWatcher> watcher;
#if defined(NIMBREL_HAVE_XSS)
    Display* display = nullptr;
    XScreenSaverInfo* info = nullptr;
    int xiOpcode = 0;
    // A child of the application, so it goes before the event loop it
    // belongs to, also when this monitor outlives the application.
    QPointer<QSocketNotifier> notifier;

    // Takes the raw input events off our connection: any of them is input,
    // whoever's window it went to.
    void DrainRawEvents()
    {
        bool sawInput = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.xcookie.type == GenericEvent && event.xcookie.extension == xiOpcode)
                sawInput = true;
        }
        if (sawInput)
            lastInput.store(SystemClock().TickCount(), std::memory_order_relaxed);
    }

    // Raw key, button and motion events of every device, selected on the root
    // window: they come from real input (and XTEST), never from a program
    // that only resets the screen saver.
    bool SelectRawInput(Display* d)
    {
        int event = 0, error = 0;
        if (!XQueryExtension(d, "XInputExtension", &xiOpcode, &event, &error))
            return false;
        // 2.1 or later also delivers raw events while another client holds a grab.
        int major = 2, minor = 2;
        if (XIQueryVersion(d, &major, &minor) != Success)
            return false;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion, XI_RawTouchBegin,
                         XI_RawTouchUpdate})
            XISetMask(bits, type);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
        if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) != Success)
            return false;
        XFlush(d);
        return true;
    }
#endif

    void WatchApplication()
    {
        // Installs the filter once at most. Without an application it does nothing, so
        // LastInputTick can simply try again.
        if (watcher || !QCoreApplication::instance())
            return;
        app = QCoreApplication::instance();
        watcher = std::make_unique<InputWatcher>(lastInput);
        app->installEventFilter(watcher.get());
    }
};

DesktopIdleMonitor::DesktopIdleMonitor(X11Source preference) : m_impl(std::make_unique<Impl>())
{
#ifdef Q_OS_WIN
    m_impl->source = Source::WindowsLastInput;
    return;
#endif
#if defined(NIMBREL_HAVE_XSS)
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
        QGuiApplication::platformName() == QLatin1String("xcb")) {
        // A connection of our own, so our event selection and queries never
        // disturb Qt's.
        if (Display* d = XOpenDisplay(nullptr)) {
            m_impl->display = d;
            if (preference == X11Source::RawInput && m_impl->SelectRawInput(d)) {
                m_impl->source = Source::X11RawInput;
                m_impl->notifier = new QSocketNotifier(ConnectionNumber(d), QSocketNotifier::Read, QCoreApplication::instance());
                QObject::connect(m_impl->notifier.data(), &QSocketNotifier::activated,
                                 [impl = m_impl.get()] { impl->DrainRawEvents(); });
                return;
            }
            int eventBase = 0, errorBase = 0;
            if (XScreenSaverQueryExtension(d, &eventBase, &errorBase)) {
                if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
                    m_impl->info = info;
                    m_impl->source = Source::X11ScreenSaver;
                    return;
                }
            }
            m_impl->display = nullptr;
            XCloseDisplay(d);
        }
    }
#endif
    m_impl->WatchApplication();
}

DesktopIdleMonitor::~DesktopIdleMonitor()
{
    // The application may already be gone when the real services are
    // destroyed at exit.
    if (m_impl->watcher && m_impl->app)
        m_impl->app->removeEventFilter(m_impl->watcher.get());
#if defined(NIMBREL_HAVE_XSS)
    delete m_impl->notifier.data();
    if (m_impl->info)
        XFree(m_impl->info);
    if (m_impl->display)
        XCloseDisplay(m_impl->display);
#endif
}

DesktopIdleMonitor::Source DesktopIdleMonitor::source() const { return m_impl->source; }

quint32 DesktopIdleMonitor::LastInputTick()
{
    switch (m_impl->source) {
    case Source::WindowsLastInput: {
#ifdef Q_OS_WIN
        LASTINPUTINFO lii;
        lii.cbSize = sizeof(lii);
        if (GetLastInputInfo(&lii))
            return static_cast<quint32>(lii.dwTime);
#endif
        return SystemClock().TickCount();
    }
    case Source::X11RawInput:
#if defined(NIMBREL_HAVE_XSS)
        m_impl->DrainRawEvents();
#endif
        return m_impl->lastInput.load(std::memory_order_relaxed);
    case Source::X11ScreenSaver: {
#if defined(NIMBREL_HAVE_XSS)
        const quint32 now = SystemClock().TickCount();
        if (XScreenSaverQueryInfo(m_impl->display, DefaultRootWindow(m_impl->display),
                                  m_impl->info))
            return now - static_cast<quint32>(m_impl->info->idle);
        return now;
#else
        return SystemClock().TickCount();
#endif
    }
    case Source::Application:
        // An application created after this monitor is watched from now on.
        m_impl->WatchApplication();
        return m_impl->lastInput.load(std::memory_order_relaxed);
    }
    return SystemClock().TickCount();
}

QPoint QtCursor::Position() { return QCursor::pos(); }

} // namespace nimbrel
