// The desktop idle time on the X display that the test run provides
// (xvfb-run): input from other clients (xdotool, XTEST) counts, a program that
// only resets the screen saver does not, unless XInput2 is missing.
#include "platform/InputClock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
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

void RunProgram(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    ASSERT_TRUE(p.waitForFinished(10000)) << program.toStdString();
    ASSERT_EQ(p.exitCode(), 0) << program.toStdString() << p.readAllStandardError().toStdString();
}

quint32 IdleOf(DesktopIdleMonitor& monitor)
{
    QCoreApplication::processEvents();
    // Asked first: taking in pending input stamps it with the tick of now.
    const quint32 lastInput = monitor.LastInputTick();
    return TickDiff(SystemClock().TickCount(), lastInput);
}

// Waits (up to 30 s, a busy machine's moment) until the monitor has seen
// input: the events of another client reach our connection a moment after
// that client's request.
quint32 IdleAfterInput(DesktopIdleMonitor& monitor)
{
    QElapsedTimer t;
    t.start();
    quint32 idle = IdleOf(monitor);
    while (idle >= 200 && t.elapsed() < 30000) {
        QThread::msleep(10);
        idle = IdleOf(monitor);
    }
    return idle;
}

void Idle(int ms)
{
    QThread::msleep(ms);
    QCoreApplication::processEvents();
}
} // namespace

TEST(DesktopIdleX11, RawInputCountsAndScreenSaverResetsDoNot)
{
    DesktopIdleMonitor monitor;
    ASSERT_EQ(monitor.source(), DesktopIdleMonitor::Source::X11RawInput);

    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    ASSERT_FALSE(xdotool.isEmpty()) << "xdotool (tools/deps.sh) is missing";
    RunProgram(xdotool, {QStringLiteral("mousemove"), QStringLiteral("40"), QStringLiteral("50")});
    EXPECT_LT(IdleAfterInput(monitor), 200u);

    Idle(400);
    const quint32 before = IdleOf(monitor);
    ASSERT_GE(before, 300u);
    RunProgram(QStringLiteral(NIMBREL_RESET_SCREENSAVER), {});
    Idle(300);
    EXPECT_GE(IdleOf(monitor), before + 250) << "a screen-saver reset counted as input";

    // Keys and XTEST motion from another client count again.
    RunProgram(xdotool, {QStringLiteral("key"), QStringLiteral("shift")});
    EXPECT_LT(IdleAfterInput(monitor), 200u);
    Idle(400);
    FakeMouseMove(10, 10);
    EXPECT_LT(IdleAfterInput(monitor), 200u);
}

TEST(DesktopIdleX11, WithoutXInput2TheScreenSaverIdleTimeIsUsed)
{
    DesktopIdleMonitor monitor(DesktopIdleMonitor::X11Source::ScreenSaver);
    ASSERT_EQ(monitor.source(), DesktopIdleMonitor::Source::X11ScreenSaver);

    FakeMouseMove(20, 30);
    const quint32 fresh = IdleOf(monitor);
    EXPECT_LT(fresh, 1000u);
    Idle(400);
    const quint32 later = IdleOf(monitor);
    EXPECT_GE(later, 300u);
    EXPECT_GT(later, fresh);
    // This source cannot tell a reset from input: the reason it is only the
    // fallback.
    RunProgram(QStringLiteral(NIMBREL_RESET_SCREENSAVER), {});
    EXPECT_LT(IdleOf(monitor), later);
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
