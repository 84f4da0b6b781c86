#pragma once
// A release made by the publisher's code in a temporary folder, the folders
// of one user and one program folder, and a small HTTP server: what the
// update tests share.

#include "tools/publish/Publish.h"
#include "update/UpdateKey.h"
#include "update/UpgradeLogic.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <functional>

namespace nimbrel::testkit {

// A QCoreApplication for tests that need an event loop.
void EnsureApp();

// The program folder of this build (where Uninst lies).
QString BinDir();

// Bytes that look like one of our programs: a marker with the version inside
// filler, `size` bytes long in all (at least the marker's length).
QByteArray ProgramBytes(const QString& version, int size, char filler = 'p');

void WriteFile(const QString& path, const QByteArray& bytes, bool executable = false);
QByteArray ReadFile(const QString& path);
// Every file below a folder, relative, sorted.
QStringList FilesBelow(const QString& folder);

class Release {
public:
    Release();
    // A release signed with the given key (the build's development key, for
    // tests that run the real installer).
    explicit Release(upd::KeyPair key);
    QString Root() const { return m_dir.path() + QLatin1Char('/'); }
    QString ReleaseFiles() const { return Root() + QStringLiteral("release/"); }
    QString Server() const { return Root() + QStringLiteral("server/"); }
    QString AppFolder() const { return Root() + QStringLiteral("app/"); }
    QString ProgramFolder() const { return Root() + QStringLiteral("program/"); }
    QString Staging() const { return AppFolder() + QStringLiteral("Update/"); }

    // A file of the release (relative path with "/").
    void Add(const QString& relative, const QByteArray& bytes, bool executable = false);
    // A file installed in the program folder.
    void Install(const QString& relative, const QByteArray& bytes, bool executable = false);
    // Publishes the release files into Server(); fails the test on error.
    void Publish(const QString& version, const QString& releaseFolder = QStringLiteral("210"),
                 const QString& extra = QString());
    QString Page() const;

    upd::UpgradeSettings Settings(const QString& programVersion = QStringLiteral("2.0.0.0")) const;
    // Copies the package a job names from Server() to the job's local file, as
    // a download would. False when the server has no such file.
    bool ServeOffline(const upd::DownloadJob& job, const QString& baseAddress) const;

    const upd::KeyPair& Key() const { return m_key; }

private:
    QTemporaryDir m_dir;
    upd::KeyPair m_key;
};

// Runs the logic through one showing with downloads served from the release
// folder (no network): Begin, query, reply, every download. Returns the reply
// result; downloads stop at the first failure or after `maxDownloads`.
struct OfflineRun {
    upd::ReplyResult reply;
    int downloaded = 0;
    bool failed = false;
    QString problem;
};
OfflineRun RunOffline(upd::TUpgradeLogic& logic, const Release& release, int maxDownloads = 1000);

// A tiny HTTP/1.0 server on 127.0.0.1 for the fetcher's tests. Each route
// answers with a raw response, or stalls (sends the head, then nothing), or
// holds (sends the head and part of the body, the rest on ReleaseHeld()).
class TinyHttpServer : public QTcpServer {
public:
    struct Route {
        QByteArray response;   // the whole raw response
        bool stall = false;    // send only up to the blank line, then hold
        int holdAfter = -1;    // >= 0: send the head and this many body bytes, then hold
    };
    TinyHttpServer();
    void Set(const QByteArray& path, Route route) { m_routes.insert(path, std::move(route)); }
    // A route (200 OK) for every file below `folder`, at "/" + its relative
    // path with each segment percent-encoded, as a client asks for it.
    void ServeFolder(const QString& folder);
    // Sends the rest of every held response and closes those connections.
    void ReleaseHeld();
    // Requests received for a path so far.
    int Hits(const QByteArray& path) const { return m_hits.value(path); }
    QString Url(const QString& path) const;
    static QByteArray Ok(const QByteArray& body, const QByteArray& extraHeaders = {});
    static QByteArray Status(int code, const QByteArray& reason, const QByteArray& body,
                             const QByteArray& extraHeaders = {});

private:
    QHash<QByteArray, Route> m_routes;
    QHash<QByteArray, int> m_hits;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> m_held;   // socket, what is still to send
};

} // namespace nimbrel::testkit
