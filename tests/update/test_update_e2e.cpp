// The whole update for real: the publisher's tool makes a release, a plain
// HTTP server on 127.0.0.1 serves it, the fetcher and the logic query,
// download, check and stage it, and the real installer puts it into a
// program folder and starts the new program.

#include "tests/update/UpdateTestKit.h"
#include "core/DataTable.h"
#include "update/UpdateFormat.h"
#include "update/UpdateKey.h"
#include "update/UpgradeLogic.h"
#include "update/UrlFetch.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

using namespace nimbrel;
using namespace nimbrel::upd;
using namespace nimbrel::testkit;

namespace {

QString Q(const char* s) { return QString::fromUtf8(s); }

// Stands in for a program: a shell script that carries the version marker in a comment, so it can
// be both run and checked for its version. The line in extra is what it does when started.
QByteArray Script(const char* version, const char* extra)
{
    return QByteArray("#!/bin/sh\n# NIMBREL-FILE-VERSION=") + version + "\n" + extra + "\n";
}

// Runs a fetch to its end on the event loop.
void Await(UrlFetch* fetch)
{
    QEventLoop loop;
    // Connected before Start() so that the end of the fetch cannot be missed. The timer stops a
    // hanging fetch after 30 seconds; Await does not tell which of the two ended the loop, so
    // callers check Succeeded() afterwards.
    QObject::connect(fetch, &UrlFetch::Finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    fetch->Start();
    loop.exec();
}

class HttpServerProcess {
public:
    // The server picks its own free port and names it in its first line, so
    // no other test can take the port between a probe and the start.
    explicit HttpServerProcess(const QString& folder)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(Q("/usr/bin/python3"),
                        {Q("-u"), Q("-m"), Q("http.server"), Q("0"), Q("--bind"), Q("127.0.0.1"), Q("--directory"), folder});
        QElapsedTimer waited;
        waited.start();
        QByteArray said;
        while (waited.elapsed() < 60000 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(200);
            said += m_process.readAll();
            // The whole line: a read may end in the middle of the number.
            const int at = said.indexOf(" port ");
            if (at < 0 || said.indexOf('\n', at) < 0)
                continue;
            bool number = false;
            const quint16 port = said.mid(at + 6).split(' ').value(0).toUShort(&number);
            if (number && port != 0) {
                m_port = port;
                m_ready = true;
            }
            break;
        }
    }
    ~HttpServerProcess()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool Ready() const { return m_ready; }
    QString Base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    QProcess m_process;
    quint16 m_port = 0;
    bool m_ready = false;
};

TEST(UpdateEndToEnd, PublishServeDownloadStageAndInstall)
{
    EnsureApp();
    const QString secretFile = Q(NIMBREL_TEST_DEV_SECRET);
    if (secretFile.isEmpty())
        GTEST_SKIP() << "this build trusts a publisher key whose secret the tests do not have";
    const QString bin = BinDir();
    ASSERT_FALSE(bin.isEmpty());

    QTemporaryDir root;
    const QString release = root.filePath(Q("release/"));
    const QString server = root.filePath(Q("server"));
    const QString program = root.filePath(Q("program/"));
    const QString dataHome = root.filePath(Q("data"));
    qputenv("XDG_DATA_HOME", dataHome.toUtf8());
    const QString appFolder = DefaultAppFolder();
    ASSERT_EQ(appFolder, dataHome + Q("/Quorvel/"));

    const QString programName = ProgramFileName();
    // The installed release 2.0.0.0 ...
    WriteFile(program + programName, Script("2.0.0.0", "echo old > \"$(dirname \"$0\")/started.txt\""), true);
    WriteFile(program + Q("Skin/Blue.skn"), QByteArray(1500, 'o'));
    WriteFile(program + Q("readme.txt"), "read me\n");
    // ... and the files of release 2.1.0.0.
    const QByteArray newProgram = Script("2.1.0.0", "echo new > \"$(dirname \"$0\")/started.txt\"");
    WriteFile(release + programName, newProgram, true);
    WriteFile(release + Q("Skin/Blue.skn"), QByteArray(1800, 'n'));
    WriteFile(release + Q("Skin/Green.skn"), QByteArray(900, 'g'));
    WriteFile(release + Q("readme.txt"), "read me\n");

    QProcess publish;
    publish.setProcessChannelMode(QProcess::ForwardedChannels);
    publish.start(Q(NIMBREL_TEST_PUBLISH_TOOL),
                  {Q("release"), Q("--from"), release, Q("--to"), server, Q("--version"), Q("2.1.0.0"),
                   Q("--release-folder"), Q("210"), Q("--key"), secretFile});
    ASSERT_TRUE(publish.waitForFinished(60000));
    ASSERT_EQ(publish.exitCode(), 0);

    HttpServerProcess http(server);
    ASSERT_TRUE(http.Ready());

    UpgradeSettings settings;
    settings.appFolder = appFolder;
    settings.programFolder = program;
    settings.programVersion = Q("2.0.0.0");
    settings.publicKey = UpdatePublicKey();
    TUpgradeLogic logic(settings);
    ASSERT_TRUE(logic.Begin(http.Base()));
    ASSERT_TRUE(logic.TakeQuery());
    std::unique_ptr<UrlFetch> query(UrlFetch::Text(QUrl(logic.QueryAddress())));
    Await(query.get());
    ASSERT_TRUE(query->Succeeded()) << query->ErrorText().toStdString();
    const ReplyResult reply = logic.ParseUpdateReply(query->ResultText());
    ASSERT_EQ(reply.next, ReplyResult::Next::Download) << reply.problem.toStdString();

    QStringList fetched;
    while (auto job = logic.NextDownload()) {
        std::unique_ptr<UrlFetch> download(UrlFetch::File(QUrl(job->address), job->localFile, job->expectedSize));
        Await(download.get());
        ASSERT_TRUE(download->Succeeded()) << job->address.toStdString() << " " << download->ErrorText().toStdString();
        QString problem;
        ASSERT_TRUE(logic.PackageArrived(&problem)) << problem.toStdString();
        fetched << logic.List()->GetItem(job->row)->Text(ColFileName);
    }
    // readme.txt is current and is not fetched.
    EXPECT_EQ(fetched, (QStringList{Q("Blue.skn"), Q("Green.skn"), programName}));
    ASSERT_TRUE(logic.AllFetched());
    logic.WriteUpdateList();
    logic.End();
    ASSERT_TRUE(UpdateWaiting(appFolder));

    QProcess installer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("XDG_DATA_HOME"), dataHome);
    env.insert(Q("QT_QPA_PLATFORM"), Q("offscreen"));
    installer.setProcessEnvironment(env);
    installer.start(bin + Q("/Uninst"), {Q("Upgrade"), program});
    ASSERT_TRUE(installer.waitForFinished(60000));
    EXPECT_EQ(installer.exitCode(), 0) << installer.readAllStandardError().toStdString();

    for (const QString& file : FilesBelow(release))
        EXPECT_EQ(ReadFile(program + file), ReadFile(release + file)) << file.toStdString();
    EXPECT_TRUE(QFileInfo(program + programName).isExecutable());
    EXPECT_FALSE(QFileInfo::exists(appFolder + Q("Update")));
    EXPECT_EQ(GetFileVersionString(program + programName), Q("2.1.0.0"));

    // The new program was started. Its shell creates the file before it
    // writes the line, so wait for the line, not for the file.
    QElapsedTimer waited;
    waited.start();
    while (!ReadFile(program + Q("started.txt")).endsWith('\n') && waited.elapsed() < 60000)
        QThread::msleep(50);
    EXPECT_EQ(ReadFile(program + Q("started.txt")), QByteArray("new\n"));
    QFile::remove(program + Q("started.txt"));
    EXPECT_EQ(FilesBelow(program), FilesBelow(release));
}

} // namespace
