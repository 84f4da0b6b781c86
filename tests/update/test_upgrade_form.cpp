// The update window against a small HTTP server on 127.0.0.1: a release made
// by the publisher's code, queried through the main window's query service,
// downloaded with both gauges, staged, and the restart handed to the main
// window; hostile replies, cancel, hide and the menu's entry point.

#include "tests/update/UpdateTestKit.h"

#include "core/AssistQueue.h"
#include "core/Config.h"
#include "core/DataTable.h"
#include "core/Global.h"
#include "platform/Paths.h"
#include "platform/Scripted.h"
#include "ui/main/MainForm.h"
#include "update/MainServices.h"
#include "update/UpdateFormat.h"
#include "update/UpgradeForm.h"
#include "update/UrlFetch.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

using namespace nimbrel;
using namespace nimbrel::upd;
using namespace nimbrel::testkit;

namespace {

QString Q(const char* s) { return QString::fromUtf8(s); }

// Runs the event loop until `done` holds or the time is up.
bool WaitFor(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

QByteArray Noise(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char& c : bytes)
        c = char(gen.bounded(256));
    return bytes;
}

QByteArray PackagePath(const Release& r, const QString& fileRelative)
{
    // The publisher's layout: upgrade/<release folder>/<sub-folder><package>.
    for (const QString& f : FilesBelow(r.Server())) {
        if (f.startsWith(Q("upgrade/")) && f.contains(fileRelative))
            return ("/" + f).toUtf8();
    }
    return {};
}

// One user's folders, a configuration whose update base address points at
// the server, the main window (for the restart and the close question) on
// the build's skins, and scripted message boxes and shell.
class UpgradeFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_oldVersion = Global().versionText;
        Global().versionText = Q("2.0.0.0");
        SetFolders(r.AppFolder(), r.ProgramFolder());
        QDir().mkpath(Global().dataFolder);
        Global().config = OpenConfiguration(Global().dataFolder, 0, Q("initial"));
        Global().config->GetProp(slot::UpdateBase).SetText(server.Url(QString()));
        Global().config->GetProp(slot::SkinName).SetText(Q("Dawn"));
        // A logged-in user (the main window closes itself without one).
        m_oldHash = std::exchange(Global().storedHash, Global().config->GetProp(slot::PasswordHash).Text());
        MainWindowSetup setup;
        setup.skinFolder = Q(NIMBREL_BIN_DIR_BUILT) + Q("/Skin");
        main = std::make_unique<TfrmMain>(std::move(setup));
        main->SetMenuHooks({.checkUpdate = [this] { ShowUpgradeWindow(main.get()); },
                            .updateInProgress = [] { return UpgradeInProgress(); }});
        main->show();
    }

    void TearDown() override
    {
        delete TfrmUpgrade::Instance();
        main.reset();   // saves and frees the configuration
        Global().config.reset();
        Global().versionText = m_oldVersion;
        Global().storedHash = m_oldHash;
        EXPECT_EQ(platform.messages.unexpectedCount(), 0) << platform.messages.texts().join(Q(" | ")).toStdString();
    }

    // Publishes the release and serves it.
    void PublishAndServe(const QString& version = Q("2.1.0.0"))
    {
        r.Publish(version);
        server.ServeFolder(r.Server());
    }

    // The update window on the release's key, with short pauses.
    TfrmUpgrade* MakeWindow()
    {
        auto* w = new TfrmUpgrade(r.Settings(), main.get());
        w->SetPause(20);
        w->SetStallTimeout(5000);
        return w;
    }

    bool Asked(const QString& text) const { return platform.messages.texts().contains(text); }
    int Shown(const QString& text, const QString& caption) const
    {
        int n = 0;
        for (const auto& rec : platform.messages.records())
            n += rec.text == text && rec.caption == caption;
        return n;
    }

    Release r;
    TinyHttpServer server;
    ScriptedPlatform platform;
    std::unique_ptr<TfrmMain> main;

private:
    QString m_oldVersion;
    QString m_oldHash;
};

TEST_F(UpgradeFormTest, QueryDownloadStageAskAndQueueTheRestart)
{
    const QByteArray program = ProgramBytes(Q("2.1.0.0"), 3000);
    const QByteArray skin = Noise(120000);
    r.Add(Q("nimbrel"), program, true);
    r.Add(Q("Skin/Blue.skn"), skin);
    r.Add(Q("notes.txt"), "unchanged notes");
    r.Install(Q("nimbrel"), ProgramBytes(Q("2.0.0.0"), 3000), true);
    r.Install(Q("notes.txt"), "unchanged notes");
    PublishAndServe();
    platform.messages.QueueAnswer(Answer::Yes);

    TfrmUpgrade* w = MakeWindow();
    EXPECT_EQ(w->windowTitle(), Q("软件更新"));
    w->show();
    EXPECT_TRUE(w->UpgradeInProgress());
    EXPECT_EQ(w->lblMsg->text(), Q("正在查询最新版本信息 ..."));
    ASSERT_TRUE(WaitFor([&] { return Asked(texts::kRestartQuestion); }))
        << platform.messages.texts().join(Q(" | ")).toStdString() << " / " << w->lblMsg->text().toStdString()
        << " / " << w->lblFileName->text().toStdString() << " / " << FilesBelow(r.Staging()).join(Q(",")).toStdString();

    // Only the changed files came over the wire, each once; one query.
    EXPECT_EQ(server.Hits("/quorvel_up.htm"), 1);
    EXPECT_EQ(server.Hits(PackagePath(r, Q("nimbrel"))), 1);
    EXPECT_EQ(server.Hits(PackagePath(r, Q("Blue.skn"))), 1);
    EXPECT_EQ(server.Hits(PackagePath(r, Q("notes.txt"))), 0);
    // Staged whole; "Update.dat" lists every file; nothing else is left.
    EXPECT_EQ(ReadFile(r.Staging() + Q("nimbrel")), program);
    EXPECT_EQ(ReadFile(r.Staging() + Q("Skin/Blue.skn")), skin);
    EXPECT_EQ(ReadFile(r.Staging() + Q("Update.dat")), QByteArray("Skin\\Blue.skn\r\nnimbrel\r\nnotes.txt\r\n"));
    EXPECT_EQ(FilesBelow(r.Staging()), (QStringList{Q("Down.dat"), Q("Skin/Blue.skn"), Q("Update.dat"),
                                                    Q("Update.lst"), Q("nimbrel")}));
    TDataTable record;
    record.Load(r.Staging() + Q("Down.dat"));
    EXPECT_EQ(record.GetItemCount(), 2);
    // Both gauges ended full together; the window closed before it asked.
    EXPECT_EQ(w->ggFile->value(), 100);
    EXPECT_EQ(w->ggAll->value(), 100);
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->UpgradeInProgress());
    EXPECT_EQ(platform.messages.records().back().caption, Q("请确认"));

    // Yes: the restart task is queued, Assist started, the main window closed.
    const std::optional<AssistTask> task = TakeNextAssistTask(r.AppFolder());
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->kind, kAssistKindRestart);
    EXPECT_EQ(task->message, Q("正在重新运行"));
    EXPECT_TRUE(task->flag);
    EXPECT_EQ(task->number, 1);
    EXPECT_TRUE(task->arg1.isEmpty() && task->message2.isEmpty());
    ASSERT_EQ(platform.shell.started.size(), 1u);
    EXPECT_EQ(platform.shell.started[0].program, r.ProgramFolder() + AssistProgramName());
    ASSERT_EQ(platform.shell.started[0].args.size(), 2);
    EXPECT_TRUE(AssistTaskIsValid(*task, platform.shell.started[0].args[1], QDateTime::currentDateTimeUtc()));
    EXPECT_FALSE(main->isVisible());
}

TEST_F(UpgradeFormTest, HostileRepliesAreAskedOnceMoreThenReportedWithNothingStaged)
{
    r.Add(Q("notes.txt"), "new notes");
    PublishAndServe();
    const QByteArray page = ReadFile(r.Server() + Q("quorvel_up.htm"));
    QByteArray badSignature = page;
    const qsizetype sig = badSignature.lastIndexOf("ed25519 ") + 8;
    badSignature[sig] = badSignature[sig] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        TinyHttpServer::Route route;
    };
    const Case cases[] = {
        {"bad signature", {TinyHttpServer::Ok(badSignature)}},
        {"oversized", {TinyHttpServer::Ok(page + QByteArray(UrlFetch::kDefaultTextCap, ' '))}},
        {"redirect to another scheme",
         {TinyHttpServer::Status(302, "Found", "", "Location: file:///etc/passwd\r\n")}},
        {"not found", {TinyHttpServer::Status(404, "Not Found", page)}},
        {"silent server", {TinyHttpServer::Ok(page), true}},
    };
    TMainServices::Instance().SetQueryStallTimeout(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set("/quorvel_up.htm", c.route);
        const int before = server.Hits("/quorvel_up.htm");
        platform.messages.Clear();
        TfrmUpgrade* w = TfrmUpgrade::Instance() ? TfrmUpgrade::Instance() : MakeWindow();
        w->show();
        ASSERT_TRUE(WaitFor([&] { return !w->UpgradeInProgress(); }));
        EXPECT_EQ(server.Hits("/quorvel_up.htm") - before, 2);
        EXPECT_EQ(platform.messages.texts(), QStringList{Q("暂时无法连接服务器，请稍后再试。")});
        EXPECT_EQ(Shown(texts::kNoServer, Q("软件更新")), 1);
        EXPECT_EQ(w->lblMsg->text(), texts::kNoServer);
        EXPECT_FALSE(w->isVisible());
        EXPECT_EQ(server.Hits(PackagePath(r, Q("notes.txt"))), 0);
        EXPECT_TRUE(FilesBelow(r.Staging()).isEmpty()) << FilesBelow(r.Staging()).join(Q(",")).toStdString();
    }
    TMainServices::Instance().SetQueryStallTimeout(0);
}

TEST_F(UpgradeFormTest, HostilePackagesEndInTheDownloadErrorWithNothingOfThemStaged)
{
    r.Add(Q("a.txt"), Noise(5000));
    r.Add(Q("b.txt"), Noise(7000));
    PublishAndServe();
    const QByteArray pathB = PackagePath(r, Q("b.txt"));
    const QByteArray packageB = ReadFile(r.Server() + QString::fromUtf8(pathB.mid(1)));
    QByteArray tampered = packageB;
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 0x55);
    struct Case {
        const char* name;
        TinyHttpServer::Route route;
    };
    const Case cases[] = {
        {"digest differs", {TinyHttpServer::Ok(tampered)}},
        {"larger than listed", {TinyHttpServer::Ok(packageB + "more")}},
        {"shorter than listed", {TinyHttpServer::Ok(packageB.left(packageB.size() - 1))}},
        {"redirect to another scheme", {TinyHttpServer::Status(302, "Found", "", "Location: ftp://127.0.0.1/b\r\n")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set(pathB, c.route);
        platform.messages.Clear();
        TfrmUpgrade* w = TfrmUpgrade::Instance() ? TfrmUpgrade::Instance() : MakeWindow();
        w->show();
        ASSERT_TRUE(WaitFor([&] { return !w->UpgradeInProgress(); }));
        EXPECT_EQ(platform.messages.texts(), QStringList{Q("下载文件时发生错误，请稍后重试。")});
        EXPECT_EQ(Shown(texts::kDownloadError, Q("软件更新")), 1);
        EXPECT_FALSE(w->isVisible());
        // a.txt (fetched before, in the first round) stays staged and
        // recorded; nothing of b.txt is there, and no "Update.dat".
        EXPECT_EQ(FilesBelow(r.Staging()), (QStringList{Q("Down.dat"), Q("a.txt")}));
        TDataTable record;
        record.Load(r.Staging() + Q("Down.dat"));
        ASSERT_EQ(record.GetItemCount(), 1);
        EXPECT_EQ(record.GetItem(0)->Text(ColFileName), Q("a.txt"));
    }
    // a.txt was fetched once only: the later showings found it staged.
    EXPECT_EQ(server.Hits(PackagePath(r, Q("a.txt"))), 1);
}

TEST_F(UpgradeFormTest, HideKeepsTheDownloadCancelLeavesNothingHalfStagedAndTheNextShowingResumes)
{
    const QByteArray a = Noise(4000);
    const QByteArray b = Noise(300000);
    r.Add(Q("a.txt"), a);
    r.Add(Q("b.bin"), b);
    PublishAndServe();
    const QByteArray pathB = PackagePath(r, Q("b.bin"));
    const QByteArray packageB = ReadFile(r.Server() + QString::fromUtf8(pathB.mid(1)));
    server.Set(pathB, {TinyHttpServer::Ok(packageB), false, int(packageB.size() / 2)});

    TfrmUpgrade* w = MakeWindow();
    w->show();
    ASSERT_TRUE(WaitFor([&] { return w->DownloadThread() && w->ggFile->value() >= 20; }));
    EXPECT_EQ(w->lblFileName->text(), texts::FileLabel(Q("b.bin"), packageB.size()));
    EXPECT_EQ(w->lblMsg->text(), Q("正在下载最新版本 2.1.0.0 ..."));
    EXPECT_LT(w->ggFile->value(), 100);
    // All-files gauge: a.txt's package and half of b's over both.
    EXPECT_GT(w->ggAll->value(), w->ggFile->value() / 2);
    EXPECT_LT(w->ggAll->value(), 100);
    const QString shot = qEnvironmentVariable("NIMBREL_UPGRADE_SHOT");
    if (!shot.isEmpty())
        w->grab().save(shot);

    // Hide: the download runs on; "检查更新" shows the same progress, no new query.
    const QPointer<UrlFetch> download = w->DownloadThread();
    const int fileGauge = w->ggFile->value();
    w->btnHideClick();
    EXPECT_FALSE(w->isVisible());
    QCoreApplication::processEvents();
    EXPECT_TRUE(w->UpgradeInProgress());
    ASSERT_TRUE(download && download->IsRunning());
    ShowUpgradeWindow(main.get());
    EXPECT_EQ(TfrmUpgrade::Instance(), w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->ggFile->value(), fileGauge);
    EXPECT_EQ(w->DownloadThread(), download.data());
    EXPECT_EQ(server.Hits("/quorvel_up.htm"), 1);

    // Closing the main window during the update asks first; No keeps both.
    platform.messages.QueueAnswer(Answer::No);
    main->close();
    EXPECT_TRUE(Asked(Q("软件正在下载更新，是否停止并退出？")));
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(download && download->IsRunning());

    // Cancel asks; No keeps the download running.
    platform.messages.QueueAnswer(Answer::No);
    w->btnCancelClick();
    EXPECT_EQ(platform.messages.records().back().text, Q("更新尚未完成，是否取消？"));
    EXPECT_EQ(platform.messages.records().back().caption, Q("请确认"));
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(download && download->IsRunning());

    // Yes: the download stops, the window closes, nothing of b is left.
    platform.messages.QueueAnswer(Answer::Yes);
    w->btnCancelClick();
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->UpgradeInProgress());
    EXPECT_FALSE(UpgradeInProgress());
    server.ReleaseHeld();   // the rest of b arrives too late to matter
    ASSERT_TRUE(WaitFor([&] { return download.isNull(); }));
    EXPECT_EQ(FilesBelow(r.Staging()), (QStringList{Q("Down.dat"), Q("a.txt")}));

    // The next showing fetches only b and finishes; No keeps the program.
    server.Set(pathB, {TinyHttpServer::Ok(packageB)});
    platform.messages.QueueAnswer(Answer::No);
    ShowUpgradeWindow(main.get());
    ASSERT_TRUE(WaitFor([&] { return Asked(texts::kRestartQuestion); }));
    EXPECT_EQ(server.Hits(PackagePath(r, Q("a.txt"))), 1);
    EXPECT_EQ(server.Hits(pathB), 2);
    EXPECT_EQ(ReadFile(r.Staging() + Q("b.bin")), b);
    EXPECT_EQ(ReadFile(r.Staging() + Q("Update.dat")), QByteArray("a.txt\r\nb.bin\r\n"));
    EXPECT_FALSE(TakeNextAssistTask(r.AppFolder()).has_value());
    EXPECT_TRUE(platform.shell.started.empty());
    EXPECT_TRUE(main->isVisible());
}

// The list that would wait for the next start cannot be written: the error
// names the file and says why in the program's words, and no restart is offered.
TEST_F(UpgradeFormTest, AnUnwritableUpdateListIsReportedInChineseAndNothingWaits)
{
    r.Add(Q("notes.txt"), "new notes");
    PublishAndServe();
    ASSERT_TRUE(QDir().mkpath(r.Staging() + Q("Update.dat"))); // a folder where the list goes
    TfrmUpgrade* w = MakeWindow();
    w->show();
    ASSERT_TRUE(WaitFor([&] { return !w->UpgradeInProgress(); }));
    ASSERT_EQ(platform.messages.records().size(), 1u) << platform.messages.texts().join(Q(" | ")).toStdString();
    const QString text = platform.messages.records().front().text;
    EXPECT_TRUE(text.startsWith(texts::kDownloadError)) << text.toStdString();
    EXPECT_TRUE(text.contains(Q("无法读写文件“") + QDir::toNativeSeparators(r.Staging() + Q("Update.dat")) + Q("”")))
        << text.toStdString();
    EXPECT_FALSE(Asked(texts::kRestartQuestion));
    EXPECT_FALSE(QFileInfo(r.Staging() + Q("Update.dat")).isFile());
}

TEST_F(UpgradeFormTest, UpToDateAndAWaitingUpdate)
{
    r.Add(Q("notes.txt"), "notes");
    PublishAndServe(Q("2.0.0.0"));
    TfrmUpgrade* w = MakeWindow();
    w->show();
    ASSERT_TRUE(WaitFor([&] { return !w->UpgradeInProgress(); }));
    EXPECT_EQ(platform.messages.texts(), QStringList{Q("当前已是最新版本，不需升级。")});
    EXPECT_EQ(Shown(texts::kUpToDate, Q("软件更新")), 1);
    EXPECT_FALSE(w->isVisible());

    // "检查更新" while an update waits for the next start only says so.
    WriteFile(r.Staging() + Q("Update.dat"), "notes.txt\r\n");
    platform.messages.Clear();
    ShowUpgradeWindow(main.get());
    EXPECT_EQ(platform.messages.texts(), QStringList{Q("最近一次更新已完成，重新运行软件时生效！")});
    EXPECT_EQ(platform.messages.records().back().caption, Q("提示"));
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->UpgradeInProgress());
    EXPECT_EQ(server.Hits("/quorvel_up.htm"), 1);
}

TEST_F(UpgradeFormTest, OnlyTheLatestQueryInSlotOneReachesTheUpdateWindow)
{
    r.Add(Q("notes.txt"), "notes");
    PublishAndServe(Q("2.0.0.0"));
    server.Set("/slow", {TinyHttpServer::Ok(ReadFile(r.Server() + Q("quorvel_up.htm"))), false, 10});
    TfrmUpgrade* w = MakeWindow();
    w->SetPause(60000);   // the test sends the queries itself
    w->show();
    ASSERT_TRUE(w->Logic().TakeQuery());
    TMainServices& services = TMainServices::Instance();
    services.StartUrlQuery(1, server.Url(Q("/slow")), w->Logic().QueryTag());
    const QPointer<UrlFetch> first = services.QuerySlot(1);
    ASSERT_TRUE(WaitFor([&] { return server.Hits("/slow") == 1; }));
    services.StartUrlQuery(1, server.Url(Q("/nothing-here")), w->Logic().QueryTag());
    server.ReleaseHeld();   // the first, replaced, now ends with a good page
    ASSERT_TRUE(WaitFor([&] { return first.isNull(); }));
    // Its "up to date" page was ignored; the second's empty reply counts.
    ASSERT_TRUE(WaitFor([&] { return services.QuerySlot(1)->IsFinished(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(platform.messages.texts().isEmpty());
    EXPECT_EQ(w->lblMsg->text(), texts::kReplyFailed);
    EXPECT_TRUE(w->UpgradeInProgress());
}

// Closed while its query was out and shown again: the old query's answer
// arrives during the new showing and must not be taken for its own.
TEST_F(UpgradeFormTest, TheAnswerToAClosedShowingsQueryNeverReachesTheNextShowing)
{
    r.Add(Q("notes.txt"), "notes");
    PublishAndServe(Q("2.0.0.0")); // "up to date", which would close the window
    server.Set("/quorvel_up.htm", {TinyHttpServer::Ok(ReadFile(r.Server() + Q("quorvel_up.htm"))), false, 10});
    TfrmUpgrade* w = MakeWindow();
    w->SetPause(0);
    w->show();
    ASSERT_TRUE(WaitFor([&] { return server.Hits("/quorvel_up.htm") == 1; }));
    w->close();
    w->SetPause(60000); // the new showing's own query waits
    w->show();
    ASSERT_TRUE(w->UpgradeInProgress());
    const QPointer<UrlFetch> old = TMainServices::Instance().QuerySlot(1);
    server.ReleaseHeld();
    ASSERT_TRUE(WaitFor([&] { return old.isNull() || old->IsFinished(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(platform.messages.texts().isEmpty());
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->UpgradeInProgress());
    EXPECT_EQ(w->lblMsg->text(), texts::kQuerying);
}

} // namespace

// The application lives on main's stack, so it ends before Qt's own caches
// (fonts) do; a static one would outlive them and leave them unfreed. The
// test server listens on its event loop.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
