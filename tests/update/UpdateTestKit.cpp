/*
 * Puts a signed release into a temporary folder and hands it to the update logic, either by
 * copying files or over loopback HTTP. Add fills the release folder, Publish signs it into the
 * server folder, and Settings gives the logic the matching public key, so all three must come from
 * one Release. RunOffline then drives the logic from the query page through the downloads without
 * an event loop. TinyHttpServer answers from its route table inside socket signals, so its tests
 * need a running event loop.
 */
#include "tests/update/UpdateTestKit.h"

#include "core/FileUtils.h"
#include "update/UpdateFormat.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace nimbrel::testkit {

void EnsureApp()
{
    // QCoreApplication keeps references to argc and argv, so they are static and live as long as
    // the application does.
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "update-tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
}

QString BinDir()
{
    const QString fromEnv = qEnvironmentVariable("NIMBREL_BIN_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(NIMBREL_TEST_BIN_DIR) : fromEnv;
}

QByteArray ProgramBytes(const QString& version, int size, char filler)
{
    QByteArray marker = "\x7f" "ELF" + QByteArray(12, filler) + "NIMBREL-FILE-VERSION=" + version.toLatin1() + '\0';
    if (marker.size() < size)
        marker += QByteArray(size - marker.size(), filler);
    return marker;
}

void WriteFile(const QString& path, const QByteArray& bytes, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed ASSERT returns from this helper alone; the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFile::ExeOwner);
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    // A missing file reads as empty, which lets a test poll for a file that does not exist yet.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QStringList FilesBelow(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    // The iterator promises no order; sorting lets two folders be compared as lists.
    std::sort(out.begin(), out.end());
    return out;
}

Release::Release() : Release(upd::MakeKeyPair()) {}

Release::Release(upd::KeyPair key) : m_key(std::move(key))
{
    QDir().mkpath(ReleaseFiles());
    QDir().mkpath(Server());
    QDir().mkpath(AppFolder());
    QDir().mkpath(ProgramFolder());
}

void Release::Add(const QString& relative, const QByteArray& bytes, bool executable)
{
    WriteFile(ReleaseFiles() + relative, bytes, executable);
}

void Release::Install(const QString& relative, const QByteArray& bytes, bool executable)
{
    WriteFile(ProgramFolder() + relative, bytes, executable);
}

void Release::Publish(const QString& version, const QString& releaseFolder, const QString& extra)
{
    publish::ReleaseOptions o;
    o.fromFolder = ReleaseFiles();
    o.toFolder = Server();
    o.version = version;
    o.releaseFolder = releaseFolder;
    o.extraSegment = extra;
    o.secretKey = m_key.secretKey;
    const publish::ReleaseResult r = publish::PublishRelease(o);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
}

QString Release::Page() const
{
    return QString::fromUtf8(ReadFile(Server() + upd::QueryPageName()));
}

upd::UpgradeSettings Release::Settings(const QString& programVersion) const
{
    upd::UpgradeSettings s;
    s.appFolder = AppFolder();
    s.programFolder = ProgramFolder();
    s.programVersion = programVersion;
    s.publicKey = m_key.publicKey;
    return s;
}

bool Release::ServeOffline(const upd::DownloadJob& job, const QString& baseAddress) const
{
    if (!job.address.startsWith(baseAddress + QLatin1Char('/')))
        return false;
    const QString path = QUrl::fromPercentEncoding(job.address.mid(baseAddress.size() + 1).toUtf8());
    const QString source = Server() + path;
    if (!QFileInfo(source).isFile())
        return false;
    QDir().mkpath(QFileInfo(job.localFile).absolutePath());
    // QFile::copy refuses to overwrite, so an earlier file has to go first.
    QFile::remove(job.localFile);
    return QFile::copy(source, job.localFile);
}

OfflineRun RunOffline(upd::TUpgradeLogic& logic, const Release& release, int maxDownloads)
{
    const QString base = QStringLiteral("http://updates.test");
    OfflineRun run;
    logic.Begin(base);
    logic.TakeQuery();
    run.reply = logic.ParseUpdateReply(release.Page());
    if (run.reply.next != upd::ReplyResult::Next::Download)
        return run;
    // The limit is tested before a job is taken: with maxDownloads 2, the third job is never
    // requested from the logic.
    while (run.downloaded < maxDownloads) {
        auto job = logic.NextDownload();
        if (!job)
            break;
        if (!release.ServeOffline(*job, base)) {
            run.failed = true;
            run.problem = QStringLiteral("not on the server: ") + job->address;
            logic.PackageFailed();
            break;
        }
        QString problem;
        if (!logic.PackageArrived(&problem)) {
            run.failed = true;
            run.problem = problem;
            break;
        }
        ++run.downloaded;
    }
    return run;
}

TinyHttpServer::TinyHttpServer()
{
    connect(this, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // A request may arrive in pieces, so the bytes so far are kept on the socket until
                // the blank line is there. The answered flag keeps later bytes from being counted
                // or answered again.
                QByteArray request = socket->property("request").toByteArray() + socket->readAll();
                socket->setProperty("request", request);
                if (!request.contains("\r\n\r\n") || socket->property("answered").toBool())
                    return;
                socket->setProperty("answered", true);
                const QList<QByteArray> first = request.left(request.indexOf("\r\n")).split(' ');
                const QByteArray path = first.size() > 1 ? first[1] : QByteArray();
                // Counted before the route lookup, so requests that end in 404 count too. The path
                // stays percent-encoded, as routes are keyed.
                ++m_hits[path];
                const auto it = m_routes.constFind(path);
                if (it == m_routes.constEnd()) {
                    socket->write(Status(404, "Not Found", "no such page"));
                    socket->disconnectFromHost();
                    return;
                }
                if (it->holdAfter >= 0) {
                    // With a 40-byte head, blank line included, and holdAfter 10, the cut is at
                    // byte 50. A shorter response is sent whole, yet the connection stays open
                    // until ReleaseHeld.
                    const qsizetype cut =
                        std::min(it->response.size(), it->response.indexOf("\r\n\r\n") + 4 + it->holdAfter);
                    socket->write(it->response.left(cut));
                    m_held.append({QPointer<QTcpSocket>(socket), it->response.mid(cut)});
                    return;
                }
                if (it->stall) {
                    socket->write(it->response.left(it->response.indexOf("\r\n\r\n") + 4));
                    return;   // holds the connection open
                }
                socket->write(it->response);
                socket->disconnectFromHost();
            });
        }
    });
    // Port 0 lets the system pick a free port, which Url reads back through serverPort.
    listen(QHostAddress::LocalHost, 0);
}

void TinyHttpServer::ServeFolder(const QString& folder)
{
    for (const QString& relative : FilesBelow(folder)) {
        QByteArray path;
        // Encoding each segment separately keeps the slashes: "Skin/A b.skn" is served at
        // /Skin/A%20b.skn.
        for (const QString& part : relative.split(QLatin1Char('/')))
            path += '/' + QUrl::toPercentEncoding(part);
        Set(path, {Ok(ReadFile(folder + QLatin1Char('/') + relative))});
    }
}

void TinyHttpServer::ReleaseHeld()
{
    // The list is emptied first, so a second call does not send the same rest twice.
    const auto held = std::exchange(m_held, {});
    for (const auto& [socket, rest] : held) {
        if (!socket)
            continue;
        socket->write(rest);
        socket->disconnectFromHost();
    }
}

QString TinyHttpServer::Url(const QString& path) const
{
    // The path goes in last, so an escape such as %20 in it is not taken for a placeholder.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
}

QByteArray TinyHttpServer::Status(int code, const QByteArray& reason, const QByteArray& body,
                                  const QByteArray& extraHeaders)
{
    // Each extra header must bring its own \r\n, since the blank line that ends the head follows
    // directly.
    return "HTTP/1.0 " + QByteArray::number(code) + ' ' + reason + "\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

QByteArray TinyHttpServer::Ok(const QByteArray& body, const QByteArray& extraHeaders)
{
    return Status(200, "OK", body, extraHeaders);
}

} // namespace nimbrel::testkit
