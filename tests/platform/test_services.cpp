// The services accessor and the scripted twins, used the way the program's
// forms and start-up use them.
#include "platform/Scripted.h"

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

// A caller in the style of the start-up's update hand-over: asks on newer
// systems, then starts the installer with its two arguments.
bool HandOverUpdate()
{
    // Below version 6 the && stops before AskYesNo, so no message is recorded, no queued answer is
    // used up and control goes straight to the installer. From 6 on, anything but a Yes returns
    // before the shell is touched.
    if (Services().system->WindowsMajorVersion() >= 6 &&
        !AskYesNo(QStringLiteral("新版本已准备就绪,是否完成更新？"), QStringLiteral("Nimbrel"),
                  MessageKind::Question, Answer::No))
        return false;
    // The folder and the program name are joined without a separator, so this relies on
    // PerUserFolder ending in a slash. The arguments go as a list, which keeps a program folder
    // with a space in it one argument.
    return DoExeFile(PerUserFolder(QStringLiteral("Quorvel")) + InstallerProgramName(),
                     {QStringLiteral("Upgrade"), ProgramFolder()});
}

// A caller in the style of a tree's delete command.
bool ConfirmDelete(const QString& node)
{
    // Kind and default button are left to AskYesNo's own defaults, which the tests below pin as
    // Question and No. Changing those defaults would change what an unanswered delete does.
    return AskYesNo(QStringLiteral("确定删除“") + node + QStringLiteral("”吗？\n\n删除后不可恢复。"),
                    QStringLiteral("请确认"));
}

} // namespace

TEST(ScriptedPlatform, UpdateHandOverAsksThenStartsInstallerWithArgumentList)
{
    // Constructing the platform puts its scripted services in force for the free functions, and
    // they stay so until it goes out of scope.
    ScriptedPlatform p;
    p.paths = ScriptedPaths(QStringLiteral("/home/u/.local/share"), QStringLiteral("/opt/my prog"));
    // Answers are handed out in the order queued: the first hand-over gets No, the second Yes.
    p.messages.QueueAnswer(Answer::No);
    p.messages.QueueAnswer(Answer::Yes);

    EXPECT_FALSE(HandOverUpdate());
    EXPECT_TRUE(p.shell.started.empty());

    EXPECT_TRUE(HandOverUpdate());
    ASSERT_EQ(p.shell.started.size(), 1u);
    // The scripted paths were given without a final slash, so this and the argument check below
    // also prove that the folder functions add one.
    EXPECT_EQ(p.shell.started[0].program,
              QStringLiteral("/home/u/.local/share/Quorvel/") + InstallerProgramName());
    EXPECT_EQ(p.shell.started[0].args,
              QStringList({QStringLiteral("Upgrade"), QStringLiteral("/opt/my prog/")}));

    ASSERT_EQ(p.messages.records().size(), 2u);
    for (const auto& r : p.messages.records()) {
        EXPECT_TRUE(r.question);
        EXPECT_EQ(r.caption, QStringLiteral("Nimbrel"));
        EXPECT_EQ(r.defaultButton, Answer::No);
        EXPECT_FALSE(r.unexpected);
    }
    // Two records and an empty queue together show that each hand-over asked exactly once.
    EXPECT_EQ(p.messages.pendingAnswers(), 0u);
}

TEST(ScriptedPlatform, OldWindowsSkipsTheQuestion)
{
    ScriptedPlatform p;
    // 5 fails the >= 6 test, so the installer starts although no answer was queued.
    p.system.windowsMajor = 5;
    EXPECT_TRUE(HandOverUpdate());
    EXPECT_TRUE(p.messages.records().empty());
    EXPECT_EQ(p.shell.started.size(), 1u);
}

TEST(ScriptedPlatform, UnscriptedQuestionAnswersDefaultAndIsFlagged)
{
    ScriptedPlatform p;
    EXPECT_FALSE(ConfirmDelete(QStringLiteral("朋友")));   // default No: nothing deleted
    EXPECT_TRUE(AskYesNo(QStringLiteral("继续？"), QStringLiteral("请确认"),
                         MessageKind::Information, Answer::Yes));
    // With nothing queued, a question returns its default button and is counted here, so a test
    // can tell a forgotten answer from a scripted one.
    EXPECT_EQ(p.messages.unexpectedCount(), 2);
    ASSERT_EQ(p.messages.records().size(), 2u);
    EXPECT_EQ(p.messages.records()[0].text,
              QStringLiteral("确定删除“朋友”吗？\n\n删除后不可恢复。"));
    EXPECT_EQ(*p.messages.records()[0].answer, Answer::No);
    EXPECT_EQ(*p.messages.records()[1].answer, Answer::Yes);
}

TEST(ScriptedPlatform, MessagesAreRecordedWithKindAndCaption)
{
    ScriptedPlatform p;
    ShowMsg(QStringLiteral("导出完成！"));
    ShowWarning(QStringLiteral("w"), QStringLiteral("软件更新"));
    ShowError(QStringLiteral("e"), QStringLiteral("Nimbrel"));
    p.messages.QueueAnswer(Answer::Yes);
    EXPECT_TRUE(ConfirmDelete(QStringLiteral("x")));

    const auto& r = p.messages.records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].kind, MessageKind::Information);
    EXPECT_TRUE(r[0].caption.isEmpty());
    EXPECT_FALSE(r[0].question);
    EXPECT_EQ(r[1].kind, MessageKind::Warning);
    EXPECT_EQ(r[1].caption, QStringLiteral("软件更新"));
    EXPECT_EQ(r[2].kind, MessageKind::Error);
    EXPECT_EQ(r[3].kind, MessageKind::Question);
    EXPECT_EQ(r[3].caption, QStringLiteral("请确认"));
    // The one question had a queued answer, and plain messages need none, so neither kind counts
    // as unexpected.
    EXPECT_EQ(p.messages.unexpectedCount(), 0);
    // Messages and questions share one record list, in the order of the calls.
    EXPECT_EQ(p.messages.texts(),
              QStringList({QStringLiteral("导出完成！"), QStringLiteral("w"), QStringLiteral("e"),
                           QStringLiteral("确定删除“x”吗？\n\n删除后不可恢复。")}));
}

TEST(ScopedServices, OverridesOnlyWhatIsGivenAndRestoresInNestedOrder)
{
    ScriptedPlatform outer;
    ScriptedMessageBox inner;
    {
        // Only the named member is replaced; those left out keep the service already in force,
        // here the outer platform's.
        ScopedServices scope({.messages = &inner});
        EXPECT_EQ(Services().messages, &inner);
        EXPECT_EQ(Services().shell, &outer.shell);   // untouched
        ShowMsg(QStringLiteral("in"));
    }
    // Leaving the inner scope goes back one level, to the outer script, not all the way to the
    // real services.
    EXPECT_EQ(Services().messages, &outer.messages);
    ShowMsg(QStringLiteral("out"));
    EXPECT_EQ(inner.texts(), QStringList({QStringLiteral("in")}));
    EXPECT_EQ(outer.messages.texts(), QStringList({QStringLiteral("out")}));
}

TEST(ScopedServices, RealServicesComeBackAfterTheScope)
{
    const PlatformServices before = Services();
    EXPECT_EQ(before.messages, RealServices().messages);
    {
        ScriptedPlatform p;
        EXPECT_NE(Services().messages, RealServices().messages);
    }
    EXPECT_EQ(Services().messages, RealServices().messages);
    EXPECT_EQ(Services().clock, RealServices().clock);
}

TEST(ScriptedShell, OpenFailuresAreReportedNotThrown)
{
    ScriptedPlatform p;
    // The scripted shell still records what it was asked to open when told to fail, which is why
    // two entries are expected below.
    p.shell.openResult = false;
    EXPECT_FALSE(OpenUrl(QStringLiteral("https://www.nimbrel.example/forum.shtml")));
    EXPECT_FALSE(OpenLocalFile(QStringLiteral("/opt/nimbrel/Help.html")));
    ASSERT_EQ(p.shell.opened.size(), 2u);
    EXPECT_EQ(p.shell.opened[0].host(), QStringLiteral("www.nimbrel.example"));
    EXPECT_TRUE(p.shell.opened[1].isLocalFile());
    EXPECT_EQ(p.shell.opened[1].toLocalFile(), QStringLiteral("/opt/nimbrel/Help.html"));
    // Text that is no address at all never reaches the desktop.
    EXPECT_FALSE(OpenUrl(QString()));
    EXPECT_EQ(p.shell.opened.size(), 2u);
}

TEST(ScriptedClipboard, ClearsOnlyItsOwnSecret)
{
    ScriptedPlatform p;
    Services().clipboard->PutSecret(QStringLiteral("s3cret"));
    EXPECT_EQ(p.clipboard.text, QStringLiteral("s3cret"));
    EXPECT_TRUE(Services().clipboard->ClearSecret());
    EXPECT_TRUE(p.clipboard.text.isEmpty());
    EXPECT_FALSE(Services().clipboard->ClearSecret());   // nothing left to clear

    Services().clipboard->PutSecret(QStringLiteral("s3cret"));
    // Writing the field directly plays a copy made by another program: the text no longer matches
    // the secret, so ClearSecret must refuse and leave it.
    p.clipboard.text = QStringLiteral("copied by the user");
    EXPECT_FALSE(Services().clipboard->ClearSecret());
    EXPECT_EQ(p.clipboard.text, QStringLiteral("copied by the user"));
    // Only the first ClearSecret counts; the call with nothing left and the one that met foreign
    // text do not.
    EXPECT_EQ(p.clipboard.clears, 1);

    Beep();
    Beep();
    EXPECT_EQ(p.beep.count, 2);
}

TEST(ScriptedAutoStart, FailingWritesChangeNothing)
{
    ScriptedPlatform p;
    EXPECT_TRUE(Services().autostart->Create(QStringLiteral("/opt/n/nimbrel")));
    EXPECT_TRUE(Services().autostart->Exists());
    // The switch affects the writes that follow: Remove reports false and the entry stays, and
    // once it is turned off the same call succeeds.
    p.autostart.failWrites = true;
    EXPECT_FALSE(Services().autostart->Remove());
    EXPECT_TRUE(Services().autostart->Exists());
    p.autostart.failWrites = false;
    EXPECT_TRUE(Services().autostart->Remove());
    EXPECT_FALSE(Services().autostart->Exists());
}

TEST(TickClock, IdleDifferenceSurvivesTheWrap)
{
    // In the second row the last input is at 4294966295; advancing 5000 takes the 32-bit tick past
    // its end to 3999, and the unsigned difference 3999 - 4294966295 is 5000 again.
    struct Case {
        quint32 lastInput;
        quint32 advance;
    } cases[] = {
        {0u, 120000u},
        {0xFFFFFFFFu - 1000u, 5000u},   // wraps between input and now
        {0xFFFFFFFFu, 1u},
        {123u, 0u},
    };
    for (const Case& c : cases) {
        ScriptedPlatform p;
        p.input.SetTick(c.lastInput);
        // Input stamps the current tick as the last input, so it must come after SetTick and
        // before Advance, which moves the clock alone.
        p.input.Input();
        p.input.Advance(c.advance);
        EXPECT_EQ(IdleMilliseconds(), c.advance) << c.lastInput;
        EXPECT_EQ(TickDiff(p.input.TickCount(), c.lastInput), c.advance);
    }
}

// The desktop monitor takes in pending input when asked and stamps it with
// the tick of that moment, which may be later than a tick read just before:
// the idle time reads the input's tick first, so input arriving during the
// question is no idle time, never a wrapped one of 49 days that would lock.
TEST(TickClock, InputTakenInWhileAskedIsNoIdleTime)
{
    ScriptedPlatform p;
    p.input.SetTick(5000);
    struct StampsInputWhenAsked : IIdleMonitor {
        ScriptedInput& clock;
        explicit StampsInputWhenAsked(ScriptedInput& c) : clock(c) {}
        quint32 LastInputTick() override
        {
            // Moving the clock before stamping makes the input later than any tick read before
            // this call. Here it is stamped 5001; a caller still holding 5000 would compute 5000 -
            // 5001, which wraps to 4294967295 ms.
            clock.Advance(1);
            clock.Input();
            return clock.LastInputTick();
        }
    } monitor(p.input);
    // Only the idle source is replaced. The clock is still p.input, which the monitor advances, so
    // both readings come from one timeline and give 5001 - 5001 = 0.
    const ScopedServices scope({.idle = &monitor});
    EXPECT_EQ(IdleMilliseconds(), 0u);
}

TEST(TickClock, RealClockMovesForward)
{
    SystemClock clock;
    const quint32 a = clock.TickCount();
    const quint32 b = clock.TickCount();
    // The difference is unsigned, so a clock stepping back by even one tick would give a huge
    // value and fail this upper bound too.
    EXPECT_LT(TickDiff(b, a), 1000u);
}

TEST(PointInRect, EdgesAsTheWatchdogCountsThem)
{
    const QRect r(100, 50, 200, 80);   // x 100..299, y 50..129
    // The first two rows are the opposite corner pixels, which count as inside; the next four lie
    // one pixel beyond the right, bottom, left and top edges.
    struct Case {
        QPoint p;
        bool inside;
    } cases[] = {
        {{100, 50}, true},   {{299, 129}, true}, {{300, 60}, false}, {{150, 130}, false},
        {{99, 60}, false},   {{150, 49}, false}, {{200, 90}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PointInRect(c.p, r), c.inside) << c.p.x() << "," << c.p.y();
    EXPECT_FALSE(PointInRect({0, 0}, QRect()));   // a minimised window's empty rect
    // One zero dimension is enough for a rectangle to contain nothing, even its own top left
    // corner.
    EXPECT_FALSE(PointInRect({0, 0}, QRect(0, 0, 0, 10)));
}
