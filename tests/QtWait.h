#pragma once
// Waiting for a condition inside a GoogleTest test.
//
// Qt Test's checks (QVERIFY, QCOMPARE, QTRY_VERIFY, ...) report to a Qt Test
// runner: inside a GoogleTest test nobody reads that report, so a failed
// check passes the test. Here a wait is a GoogleTest assertion:
//
//     EXPECT_EVENTUALLY(w.isMaximized());        // the test goes on when it fails
//     ASSERT_EVENTUALLY(spy.count() == 1);       // the test stops when it fails
//
// Each spins the event loop until the condition holds, for at most
// kEventuallyMs (the _WITHIN forms take the time in milliseconds). Once this header is included, Qt Test's checks do not
// compile, so none can slip back into a GoogleTest test.

#include <QTest>

#include <gtest/gtest.h>

namespace nimbrel::testing {

// Long enough for a busy machine: a wait ends as soon as its condition holds,
// so only a test that fails waits this long. (Qt Test's own QTRY_ checks wait
// 5 s, which a window manager or a D-Bus daemon under load can exceed.)
inline constexpr int kEventuallyMs = 30000;

} // namespace nimbrel::testing

#define NIMBREL_WAIT_FOR(condition, ms) QTest::qWaitFor([&]() -> bool { return static_cast<bool>(condition); }, ms)

#define EXPECT_EVENTUALLY_WITHIN(condition, ms) \
    EXPECT_TRUE(NIMBREL_WAIT_FOR(condition, ms)) << "still false after " << (ms) << " ms: " #condition
#define ASSERT_EVENTUALLY_WITHIN(condition, ms) \
    ASSERT_TRUE(NIMBREL_WAIT_FOR(condition, ms)) << "still false after " << (ms) << " ms: " #condition
#define EXPECT_EVENTUALLY(condition) EXPECT_EVENTUALLY_WITHIN(condition, ::nimbrel::testing::kEventuallyMs)
#define ASSERT_EVENTUALLY(condition) ASSERT_EVENTUALLY_WITHIN(condition, ::nimbrel::testing::kEventuallyMs)

#define NIMBREL_NO_QT_TEST_CHECK(...) \
    static_assert(false, "Qt Test checks never fail a GoogleTest test: use EXPECT_/ASSERT_ or *_EVENTUALLY")

#undef QVERIFY
#undef QVERIFY2
#undef QCOMPARE
#undef QFAIL
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#undef QTRY_VERIFY_WITH_TIMEOUT
#undef QTRY_VERIFY2_WITH_TIMEOUT
#undef QTRY_COMPARE_WITH_TIMEOUT
#define QVERIFY NIMBREL_NO_QT_TEST_CHECK
#define QVERIFY2 NIMBREL_NO_QT_TEST_CHECK
#define QCOMPARE NIMBREL_NO_QT_TEST_CHECK
#define QFAIL NIMBREL_NO_QT_TEST_CHECK
#define QTRY_VERIFY NIMBREL_NO_QT_TEST_CHECK
#define QTRY_VERIFY2 NIMBREL_NO_QT_TEST_CHECK
#define QTRY_COMPARE NIMBREL_NO_QT_TEST_CHECK
#define QTRY_VERIFY_WITH_TIMEOUT NIMBREL_NO_QT_TEST_CHECK
#define QTRY_VERIFY2_WITH_TIMEOUT NIMBREL_NO_QT_TEST_CHECK
#define QTRY_COMPARE_WITH_TIMEOUT NIMBREL_NO_QT_TEST_CHECK
