// The waits of tests/QtWait.h fail the GoogleTest test they are in when the
// condition never holds, and pass as soon as the event loop makes it hold.
#include "tests/QtWait.h"

#include <gtest/gtest-spi.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace {

TEST(QtWait, PassesOnceTheEventLoopMakesTheConditionHold)
{
    bool fired = false;
    QTimer::singleShot(50, [&fired] { fired = true; });
    QElapsedTimer clock;
    clock.start();
    EXPECT_EVENTUALLY(fired);
    EXPECT_TRUE(fired);
    // Well short of the whole wait, with room for a busy machine.
    EXPECT_LT(clock.elapsed(), nimbrel::testing::kEventuallyMs / 2) << "returns as soon as the condition holds";
}

TEST(QtWait, ExpectFailsTheTestWhenTheConditionNeverHolds)
{
    EXPECT_NONFATAL_FAILURE(EXPECT_EVENTUALLY_WITHIN(false, 100), "still false after 100 ms: false");
    int calls = 0;
    EXPECT_NONFATAL_FAILURE(EXPECT_EVENTUALLY_WITHIN(++calls > 1000000, 100), "++calls > 1000000");
    EXPECT_GT(calls, 1) << "the condition is asked again while waiting";
}

bool g_afterFailedAssert = false;

void AssertNeverTrue()
{
    ASSERT_EVENTUALLY_WITHIN(1 + 1 == 3, 100);
    g_afterFailedAssert = true;
}

TEST(QtWait, AssertFailsAndStopsTheTestWhenTheConditionNeverHolds)
{
    EXPECT_FATAL_FAILURE(AssertNeverTrue(), "still false after 100 ms: 1 + 1 == 3");
    EXPECT_FALSE(g_afterFailedAssert);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
