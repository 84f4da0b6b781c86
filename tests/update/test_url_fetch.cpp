// The fetcher against a small HTTP server of the test's own on 127.0.0.1.

#include "tests/update/UpdateTestKit.h"
#include "update/UrlFetch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

using namespace nimbrel;
using namespace nimbrel::upd;
using namespace nimbrel::testkit;

namespace {

// A copy of what the fetch reported, taken inside the Finished handler, so that a test can check
// it after the event loop has ended. finished still false means that the time limit ran out first;
// lastProgress of -1 means that no progress was reported, which 0 would not tell.
struct Outcome {
    bool finished = false;
    bool ok = false;
    bool cancelled = false;
    bool onMainThread = false;
    QString text;
    QString error;
    qint64 lastProgress = -1;
};

// Starts the fetch and runs the event loop until it finishes (at most 20 s).
Outcome RunFetch(UrlFetch* fetch, std::function<void(qint64)> onProgress = {})
{
    Outcome o;
    QEventLoop loop;
    // Both connections use the loop as their context: they end with it, so no later signal can
    // reach the local variables that the handlers hold by reference. They are made before Start,
    // so that an early signal is not missed.
    QObject::connect(fetch, &UrlFetch::Progress, &loop, [&](qint64 n) {
        o.lastProgress = n;
        if (onProgress)
            onProgress(n);
    });
    QObject::connect(fetch, &UrlFetch::Finished, &loop, [&](UrlFetch* f) {
        o.finished = true;
        o.ok = f->Succeeded();
        o.cancelled = f->Cancelled();
        o.text = f->ResultText();
        o.error = f->ErrorText();
        o.onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        loop.quit();
    });
    // Running out of time only quits the loop and leaves the outcome at its defaults, so a fetch
    // that hangs shows up as finished == false instead of blocking the whole test run.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    fetch->Start();
    loop.exec();
    return o;
}

class UrlFetchTest : public ::testing::Test {
protected:
    // RunFetch needs an application object for its event loop, its timer and the comparison with
    // the main thread.
    static void SetUpTestSuite() { EnsureApp(); }
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that never opened its port.
    void SetUp() override { ASSERT_TRUE(server.isListening()); }
    // GoogleTest builds a new fixture for each test, so the routes and the files of one test are
    // not seen by the next.
    TinyHttpServer server;
    QTemporaryDir dir;
};

TEST_F(UrlFetchTest, TextQueryGetsThePageOnTheUiThread)
{
    // The Chinese character takes three bytes in UTF-8, so the comparison below also fails when
    // the page is decoded byte by byte.
    server.Set("/quorvel_up.htm", {TinyHttpServer::Ok(QStringLiteral("Version:页}").toUtf8())});
    std::unique_ptr<UrlFetch> fetch(UrlFetch::Text(QUrl(server.Url(QStringLiteral("/quorvel_up.htm")))));
    const Outcome o = RunFetch(fetch.get());
    ASSERT_TRUE(o.finished);
    EXPECT_TRUE(o.ok) << o.error.toStdString();
    EXPECT_EQ(o.text, QStringLiteral("Version:页}"));
    EXPECT_TRUE(o.onMainThread);
}

// Each failure says why in the program's language: the update window and
// the installer show these texts.
TEST_F(UrlFetchTest, FailuresOfTextQueries)
{
    struct Case {
        const char* what;
        QByteArray path;
        TinyHttpServer::Route route;
        // 0 leaves the fetcher's own limit in place; the loop below sets a limit only for a
        // positive value.
        qint64 cap;
        const char* error;
    };
    // The 404 carries a body that looks like an update page, to show that the status decides and
    // not the content. Both oversized answers send 5000 bytes against a limit of 1000; the
    // handwritten one has no Content-Length header, so its excess can only be noticed by counting
    // what arrives. The redirects lead away from http to ftp and to a local file, and the error
    // must name the refused target.
    const Case cases[] = {
        {"404 with a body",
         "/a",
         {TinyHttpServer::Status(404, "Not Found", "Version:x}")},
         0,
         "服务器返回了错误（HTTP 状态码 404）。"},
        {"500", "/a", {TinyHttpServer::Status(500, "Oops", "")}, 0, "服务器返回了错误（HTTP 状态码 500）。"},
        {"over the cap, announced",
         "/a",
         {TinyHttpServer::Ok(QByteArray(5000, 'v'))},
         1000,
         "服务器发来的数据超过了允许的大小。"},
        {"over the cap, not announced",
         "/a",
         {"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + QByteArray(5000, 'v')},
         1000,
         "服务器发来的数据超过了允许的大小。"},
        {"redirect to another scheme",
         "/a",
         {TinyHttpServer::Status(302, "Found", "", "Location: ftp://127.0.0.1/x\r\n")},
         0,
         "服务器要求转到不安全或不支持的地址，已拒绝：ftp://127.0.0.1/x"},
        {"redirect to a file",
         "/a",
         {TinyHttpServer::Status(302, "Found", "", "Location: file:///etc/passwd\r\n")},
         0,
         "服务器要求转到不安全或不支持的地址，已拒绝：file:///etc/passwd"},
    };
    for (const Case& c : cases) {
        server.Set(c.path, c.route);
        std::unique_ptr<UrlFetch> fetch(UrlFetch::Text(QUrl(server.Url(QString::fromLatin1(c.path)))));
        if (c.cap > 0)
            fetch->SetTextCap(c.cap);
        const Outcome o = RunFetch(fetch.get());
        ASSERT_TRUE(o.finished) << c.what;
        EXPECT_FALSE(o.ok) << c.what;
        // Part of a body may already have arrived, from the 404 or before the limit was passed;
        // none of it may be handed out as a result.
        EXPECT_TRUE(o.text.isEmpty()) << c.what;
        // A failure must stay distinguishable from a cancel, which also ends with ok == false.
        EXPECT_FALSE(o.cancelled) << c.what;
        EXPECT_EQ(o.error, QString::fromUtf8(c.error)) << c.what;
    }
    // Here the address given by the caller is itself wrong, so the text differs from the one for a
    // refused redirect, and the server plays no part.
    std::unique_ptr<UrlFetch> file(UrlFetch::Text(QUrl(QStringLiteral("file:///etc/hostname"))));
    const Outcome local = RunFetch(file.get());
    EXPECT_FALSE(local.ok);
    EXPECT_EQ(local.error, QStringLiteral("地址不是 http 或 https 地址：file:///etc/hostname"));

    // Nobody listens on a port the server just gave up.
    QString closed;
    {
        // The address has to be taken while this server still holds its port; the end of the block
        // destroys the server, and only the string lives on.
        TinyHttpServer gone;
        closed = gone.Url(QStringLiteral("/a"));
    }
    std::unique_ptr<UrlFetch> refused(UrlFetch::Text(QUrl(closed)));
    const Outcome o = RunFetch(refused.get());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, QStringLiteral("服务器拒绝了连接。"));
}

TEST_F(UrlFetchTest, RedirectOnTheSameSchemeIsFollowed)
{
    // The Location is a bare path, so it has to be resolved against the address of the request,
    // which keeps the scheme, host and port. The 301 itself has an empty body, so the text
    // expected below can only come from /new.
    server.Set("/old", {TinyHttpServer::Status(301, "Moved", "", "Location: /new\r\n")});
    server.Set("/new", {TinyHttpServer::Ok("Version:moved}")});
    std::unique_ptr<UrlFetch> fetch(UrlFetch::Text(QUrl(server.Url(QStringLiteral("/old")))));
    const Outcome o = RunFetch(fetch.get());
    EXPECT_TRUE(o.ok) << o.error.toStdString();
    EXPECT_EQ(o.text, QStringLiteral("Version:moved}"));
}

TEST_F(UrlFetchTest, StalledTransferTimesOut)
{
    server.Set("/slow", {TinyHttpServer::Ok(QByteArray(100, 's')), true});
    std::unique_ptr<UrlFetch> fetch(UrlFetch::Text(QUrl(server.Url(QStringLiteral("/slow")))));
    // The stall has to be noticed well before the 20 seconds of RunFetch are over, or finished
    // would stay false and the test would fail there.
    fetch->SetStallTimeout(300);
    const Outcome o = RunFetch(fetch.get());
    ASSERT_TRUE(o.finished);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, QStringLiteral("服务器长时间没有响应，传输已中止。"));
}

TEST_F(UrlFetchTest, FileMustArriveWithExactlyTheListedSize)
{
    const QByteArray body(300000, 'k');
    server.Set("/p.nbz", {TinyHttpServer::Ok(body)});
    // The same bytes without a Content-Length header: the fetcher cannot compare sizes in advance
    // and has to notice the surplus while receiving.
    server.Set("/raw.nbz", {"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + body});
    struct Case { const char* path; qint64 expected; bool ok; };
    // The body has 300000 bytes. Expecting 300000 succeeds; expecting 299999 fails with and
    // without an announced length, since one byte is too many; expecting 300001 fails because one
    // is missing. The last path has no route, so there is no package to get.
    for (const Case c : {Case{"/p.nbz", body.size(), true}, Case{"/p.nbz", body.size() - 1, false},
                         Case{"/raw.nbz", body.size() - 1, false}, Case{"/p.nbz", body.size() + 1, false},
                         Case{"/missing.nbz", 10, false}}) {
        const QString local = dir.filePath(QStringLiteral("p.nbz"));
        std::unique_ptr<UrlFetch> fetch(UrlFetch::File(QUrl(server.Url(QString::fromLatin1(c.path))), local,
                                                       c.expected));
        const Outcome o = RunFetch(fetch.get());
        ASSERT_TRUE(o.finished) << c.path << " " << c.expected;
        EXPECT_EQ(o.ok, c.ok) << c.path << " " << c.expected << " " << o.error.toStdString();
        EXPECT_TRUE(o.onMainThread);
        if (c.ok) {
            EXPECT_EQ(ReadFile(local), body);
            // Progress reports the running total and not the size of the latest piece, so the last
            // value equals the whole body.
            EXPECT_EQ(o.lastProgress, body.size());
        } else {
            // A failed download must not leave a partial file under the final name, where it could
            // be taken for a complete package.
            EXPECT_FALSE(QFileInfo::exists(local)) << c.path << " " << c.expected;
        }
        // All cases save to the same name; without this the file of the first, successful case
        // would make the existence check of the next one fail.
        QFile::remove(local);
    }
}

// The download window shows the error: the system's reason, in Chinese.
TEST_F(UrlFetchTest, ALocalFileThatCannotBeWrittenIsNamedWithItsReason)
{
    server.Set("/p.nbz", {TinyHttpServer::Ok("package")});
    const QString local = dir.filePath(QStringLiteral("no/such/folder/p.nbz"));
    // "package" has 7 bytes, so the listed size is right and the missing folder is the only reason
    // left to fail. The fetcher is expected to report that folder, not to create it.
    std::unique_ptr<UrlFetch> fetch(UrlFetch::File(QUrl(server.Url(QStringLiteral("/p.nbz"))), local, 7));
    const Outcome o = RunFetch(fetch.get());
    ASSERT_TRUE(o.finished);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, QStringLiteral("无法写入文件“%1”：文件或文件夹不存在。").arg(QDir::toNativeSeparators(local)));
}

TEST_F(UrlFetchTest, CancelEndsTheDownloadWithNothingSaved)
{
    server.Set("/slow.nbz", {TinyHttpServer::Ok(QByteArray(1000, 'c')), true});
    const QString local = dir.filePath(QStringLiteral("slow.nbz"));
    std::unique_ptr<UrlFetch> fetch(UrlFetch::File(QUrl(server.Url(QStringLiteral("/slow.nbz"))), local, 1000));
    // The timer can fire only once RunFetch runs its event loop, so the cancel comes after Start.
    // The expected size equals the full body of 1000 bytes, so a wrong size cannot be what ends
    // this download.
    QTimer::singleShot(200, fetch.get(), [&] { fetch->Cancel(); });
    const Outcome o = RunFetch(fetch.get());
    ASSERT_TRUE(o.finished);
    EXPECT_FALSE(o.ok);
    // A cancel counts as not succeeded, and this flag is what tells it from an error.
    EXPECT_TRUE(o.cancelled);
    EXPECT_FALSE(QFileInfo::exists(local));
}

} // namespace
