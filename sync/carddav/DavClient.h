#pragma once
// A small WebDAV client for one CardDAV account: requests with HTTP Basic or
// Digest authentication (QNetworkAccessManager answers the challenge), https
// (plain http only to a loopback address), a self-signed certificate only by
// the SHA-256 fingerprint the user confirmed, and the CardDAV steps on top:
// discovery of the address book, listing, reports, conditional writes.
//
// Every call waits for its reply in a local event loop and can be cancelled
// from inside that loop (a lock of the program does so); a cancelled call
// throws DavError Cancelled and leaves it to the caller to change nothing.

#include "sync/carddav/DavXml.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace nimbrel::carddav {

enum class DavFailure {
    Unreachable, // no connection, a timeout, the connection cut
    Insecure, // plain http to a host that is not this machine
    Certificate, // a certificate the system does not trust and whose fingerprint is not the confirmed one
    Unauthorized, // 401: wrong user or password
    Forbidden, // 403
    Full, // 507: the server has no room
    Malformed, // a reply (or a card in it) that cannot be read
    NotFound, // no address book at that address
    Refused, // any other status the step cannot go on with
    Cancelled, // the program locked (or the user stopped) in the middle
};

class DavError : public std::runtime_error {
public:
    DavError(DavFailure kind, const QString& detail, int status = 0, QString fingerprint = {});
    DavFailure kind() const { return m_kind; }
    int status() const { return m_status; }
    // The SHA-256 fingerprint of an untrusted certificate ("AB:CD:…").
    const QString& fingerprint() const { return m_fingerprint; }
    // What the user reads: the reason in words, and the detail.
    QString userMessage() const;

private:
    DavFailure m_kind;
    int m_status;
    QString m_detail;
    QString m_fingerprint;
};

struct DavAccount {
    QUrl url; // a server address to discover from, or the address book itself
    QString user;
    QString password;
    QString fingerprint; // the accepted certificate's SHA-256 fingerprint; empty: only trusted ones
};

struct HttpRequest {
    QByteArray method;
    QUrl url;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
};

struct HttpReply {
    int status = 0;
    QByteArray body;
    QByteArray etag;
    QUrl url; // after redirects
};

// A card as the server holds it.
struct RemoteCard {
    QString href; // the path, decoded
    QString etag;
    QByteArray data; // empty when only the ETag is known
};

class DavClient {
public:
    explicit DavClient(DavAccount account, std::chrono::milliseconds timeout = std::chrono::minutes(5));
    ~DavClient();
    DavClient(const DavClient&) = delete;
    DavClient& operator=(const DavClient&) = delete;

    // One request; follows up to five redirects with the same method. Throws
    // DavError for the failures above (401, 403, 507 included); any other
    // status is returned.
    HttpReply Send(const HttpRequest& request);
    // Several requests, up to `parallel` at once, replies in request order.
    // `finished` (when given) hears of each request whose reply is in, by its
    // index, while the others still run.
    std::vector<HttpReply> SendAll(const std::vector<HttpRequest>& requests, int parallel = 6,
                                   const std::function<void(std::size_t)>& finished = {});

    // Stops the running call (it throws Cancelled) and every later one.
    void Cancel();
    bool Cancelled() const { return m_cancelled; }

    // The address book: the account's address when it is one; otherwise found
    // through current-user-principal (also from /.well-known/carddav) and
    // addressbook-home-set; an empty home gets a new address book.
    QUrl Discover();

    // The members of the collection with their ETags.
    std::vector<RemoteCard> ListCards(const QUrl& collection);
    // A sync-collection report from `token` (empty: from the start). Nothing
    // when the server does not support it or no longer knows the token.
    struct Changes {
        std::vector<RemoteCard> changed; // ETag only
        QStringList removed; // hrefs
        QString token;
    };
    std::optional<Changes> SyncCollection(const QUrl& collection, const QString& token);
    // The cards at these hrefs (addressbook-multiget), in batches; `progress`
    // (when given) hears how many of them have come in after each batch.
    std::vector<RemoteCard> FetchCards(const QUrl& collection, const QStringList& hrefs,
                                       const std::function<void(int done, int total)>& progress = {});

    QUrl UrlOf(const QUrl& base, const QString& href) const;
    static QString NormalHref(const QUrl& base, const QString& href);
    // True for http://127.0.0.0/8, [::1] and localhost.
    static bool IsLoopback(const QUrl& url);

private:
    std::optional<Multistatus> Propfind(const QUrl& url, int depth, const QByteArray& props, QUrl* finalUrl = nullptr);
    QNetworkReply* Start(const HttpRequest& request);
    HttpReply Finish(QNetworkReply* reply, const HttpRequest& request);
    void Check(const QUrl& url) const;
    // A transport failure before any answer, which a pause and a new try may mend.
    bool WorthRetrying(const QNetworkReply* reply) const;

    DavAccount m_account;
    std::chrono::milliseconds m_timeout;
    std::unique_ptr<QNetworkAccessManager> m_net;
    bool m_cancelled = false;
    QString m_badFingerprint;
    std::vector<QNetworkReply*> m_running; // owned by m_net until finished
};

// The SHA-256 fingerprint of a DER certificate as "AB:CD:…".
QString FingerprintOf(const QByteArray& der);
// Fingerprints compared without case, colons or spaces.
bool SameFingerprint(const QString& a, const QString& b);

} // namespace nimbrel::carddav
