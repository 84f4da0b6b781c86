// The desktop idle time from the X screen-saver extension, on the X display
// that the test run provides (xvfb-run). Input faked with XTEST resets it.
#include "platform/InputClock.h"

#include <QApplication>
#include <QThread>

#include <cstdio>

#include <gtest/gtest.h>

// Last: Xlib's macros (None, Bool, ...) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace nimbrel;

namespace {
constexpr int kSkipped = 77;

void FakeMouseMove(int x, int y)
{
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XSync(d, False);
    XCloseDisplay(d);
}
} // namespace

TEST(DesktopIdleX11, ReportsIdleTimeAndSeesInputFromOtherClients)
{
    DesktopIdleMonitor monitor;
    ASSERT_EQ(monitor.source(), DesktopIdleMonitor::Source::X11ScreenSaver);

    // Input from another X client (as another application's would be).
    FakeMouseMove(10, 10);
    const quint32 fresh = TickDiff(SystemTickClock().TickCount(), monitor.LastInputTick());
    EXPECT_LT(fresh, 1000u);

    QThread::msleep(400);
    const quint32 later = TickDiff(SystemTickClock().TickCount(), monitor.LastInputTick());
    EXPECT_GE(later, 300u);
    EXPECT_GT(later, fresh);

    FakeMouseMove(20, 30);
    const quint32 again = TickDiff(SystemTickClock().TickCount(), monitor.LastInputTick());
    EXPECT_LT(again, later);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        // CTest reports this exit code as "Not Run" (SKIP_RETURN_CODE), not as passed.
        std::fputs("no X display: skipped\n", stderr);
        return kSkipped;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
