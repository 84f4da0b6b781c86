/*
 * Finds or creates one account's address book on a CardDAV server, lists its cards, asks for
 * changes since a token and fetches cards in batches. These steps go through Send, which follows
 * redirects, or straight to SendAll, which starts requests with Start, waits in a local event loop
 * and turns finished replies into results with Finish. Errors met inside that loop are stored and
 * thrown once it has ended. m_running holds the replies Cancel has to abort, and m_cancelled stays
 * set, so a cancelled client sends nothing more.
 */
#include "sync/carddav/DavClient.h"

#include "platform/NetworkText.h"

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <functional>

namespace nimbrel::carddav {

namespace {

const QByteArray kXml = QByteArrayLiteral("application/xml; charset=utf-8");
// The two names are dynamic properties set on a QNetworkReply, so the state belongs to one try and
// a retry, which gets a new reply, starts fresh.
constexpr char kAuthTries[] = "nimbrelAuthTries";
constexpr char kTooLarge[] = "nimbrelTooLarge";
// No reply of an address book comes near this; a server sending more is
// refused before it fills the memory.
constexpr qint64 kMaxReplyBytes = qint64(256) << 20;

QString ReasonText(DavFailure kind, int status)
{
    // The switch names each DavFailure and has no default, so a compiler can warn when a new kind
    // lacks its text. The status appears only in the text for Refused.
    switch (kind) {
    case DavFailure::Unreachable:
        return QStringLiteral("无法连接同步服务器");
    case DavFailure::Insecure:
        return QStringLiteral("服务器地址必须以 https:// 开头（http 只用于本机地址）");
    case DavFailure::Certificate:
        return QStringLiteral("服务器的证书不受信任，且与已确认的指纹不符");
    case DavFailure::Unauthorized:
        return QStringLiteral("服务器拒绝登录：用户名或密码错误");
    case DavFailure::Forbidden:
        return QStringLiteral("服务器拒绝访问（403）");
    case DavFailure::Full:
        return QStringLiteral("服务器空间已满（507）");
    case DavFailure::Malformed:
        return QStringLiteral("服务器的回复无法识别");
    case DavFailure::NotFound:
        return QStringLiteral("在该地址找不到通讯录");
    case DavFailure::Refused:
        return QStringLiteral("服务器拒绝了请求（%1）").arg(status);
    case DavFailure::Cancelled:
        return QStringLiteral("同步已中止");
    }
    return {};
}

bool IsRedirect(int status)
{
    // 304 and 300 are left out on purpose of the list: neither tells the client to repeat the
    // request at a Location.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

// The text of what() is built from the parameters because the base class is constructed before the
// members. It is UTF-8 and keeps the colon even when the detail is empty; userMessage() builds the
// form with a proper ending.
DavError::DavError(DavFailure kind, const QString& detail, int status, QString fingerprint)
    : std::runtime_error((ReasonText(kind, status) + QStringLiteral("：") + detail).toStdString()),
      m_kind(kind),
      m_status(status),
      m_detail(detail),
      m_fingerprint(std::move(fingerprint))
{}

QString DavError::userMessage() const
{
    const QString reason = ReasonText(m_kind, m_status);
    return m_detail.isEmpty() ? reason + QStringLiteral("。") : reason + QStringLiteral("：") + m_detail;
}

// SHA-256 gives 32 bytes, so the result has 64 upper-case hex digits with 31 colons between them,
// 95 characters in all.
QString FingerprintOf(const QByteArray& der)
{
    return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':').toUpper());
}

// Why a request got no answer, in the user's words, without the closing stop
// (it stands in brackets after the address).
QString TransportReason(const QNetworkReply& reply)
{
    switch (reply.error()) {
    case QNetworkReply::OperationCanceledError: // the transfer timeout aborts the reply
        return QStringLiteral("连接超时");
    case QNetworkReply::NoError:
        return QStringLiteral("服务器没有回复");
    default: {
        QString text = NetworkErrorText(reply.error());
        if (text.endsWith(u'。'))
            text.chop(1);
        return text;
    }
    }
}

bool SameFingerprint(const QString& a, const QString& b)
{
    // Both sides are reduced to bare upper-case digits, so "ab:cd" and "AB CD" both become "ABCD"
    // and match.
    auto plain = [](QString s) { return s.remove(u':').remove(u' ').toUpper(); };
    const QString pa = plain(a);
    // Two empty fingerprints do not count as equal. Otherwise a certificate without a fingerprint
    // would match an account that has confirmed none.
    return !pa.isEmpty() && pa == plain(b);
}

DavClient::DavClient(DavAccount account, std::chrono::milliseconds timeout)
    : m_account(std::move(account)), m_timeout(timeout), m_net(std::make_unique<QNetworkAccessManager>())
{
    // The manager is also the context object, so the connection ends with it and the captured this
    // is not used after m_net is gone.
    QObject::connect(m_net.get(), &QNetworkAccessManager::authenticationRequired, m_net.get(),
                     [this](QNetworkReply* reply, QAuthenticator* auth) {
                         // A second challenge for the same request means the
                         // credentials were refused: answer nothing, so the
                         // 401 comes through instead of a loop.
                         const int tries = reply->property(kAuthTries).toInt();
                         // An unset property reads as 0. The first challenge sees 0, stores 1 and
                         // fills in the credentials; the second sees 1 and leaves the
                         // authenticator untouched, after which Finish turns the 401 into
                         // Unauthorized.
                         reply->setProperty(kAuthTries, tries + 1);
                         if (tries > 0)
                             return;
                         auth->setUser(m_account.user);
                         auth->setPassword(m_account.password);
                     });
}

DavClient::~DavClient()
{
    for (QNetworkReply* reply : m_running)
        reply->abort();
}

bool DavClient::IsLoopback(const QUrl& url)
{
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Start calls this before anything is sent, so retries and redirect targets are checked as well as
// the first address. The address in the error is stripped of user name and password, since it is
// shown to the user.
void DavClient::Check(const QUrl& url) const
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return;
    if (scheme == QLatin1String("http") && IsLoopback(url))
        return;
    throw DavError(DavFailure::Insecure, url.toDisplayString(QUrl::RemoveUserInfo));
}

QNetworkReply* DavClient::Start(const HttpRequest& request)
{
    // Nothing resets m_cancelled, so this also stops later calls on the same client, including the
    // next request of a call with several steps such as Discover.
    if (m_cancelled)
        throw DavError(DavFailure::Cancelled, {});
    Check(request.url);
    QNetworkRequest req(request.url);
    // Qt must hand the 3xx back instead of following it by its own policy: Send compares the
    // target with the current server first and repeats the request with its own method and body.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // This limits the time without any transferred bytes, not the whole duration, so a large reply
    // that keeps arriving is not cut off.
    req.setTransferTimeout(static_cast<int>(m_timeout.count()));
    req.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Nimbrel"));
    for (const auto& [name, value] : request.headers)
        req.setRawHeader(name, value);
    QNetworkReply* reply = m_net->sendCustomRequest(req, request.method, request.body);
    // The signal comes only for a certificate the system does not accept, so one it trusts is not
    // compared with the fingerprint. ignoreSslErrors has to be called inside this slot; without it
    // the handshake fails, and the fingerprint kept in m_badFingerprint lets Finish report
    // Certificate and show the user what was seen.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [this, reply](const QList<QSslError>& errors) {
        const QSslCertificate cert = reply->sslConfiguration().peerCertificate();
        const QString seen = FingerprintOf(cert.toDer());
        if (!m_account.fingerprint.isEmpty() && SameFingerprint(seen, m_account.fingerprint)) {
            reply->ignoreSslErrors(errors);
            return;
        }
        m_badFingerprint = seen;
    });
    // The body is buffered in the reply until Finish reads it, so the limit of 268435456 bytes
    // (256 MiB) has to act during the transfer. The property is set before abort() because abort()
    // emits finished at once, and both WorthRetrying and Finish look for the mark.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxReplyBytes) {
            reply->setProperty(kTooLarge, true);
            reply->abort();
        }
    });
    m_running.push_back(reply);
    return reply;
}

// Expects a reply that has finished and takes it over. Failures with a meaning of their own are
// thrown; any other status is returned for the caller to judge.
HttpReply DavClient::Finish(QNetworkReply* reply, const HttpRequest& request)
{
    // The deletion is deferred because this runs inside the reply's own finished signal. The owner
    // is set up first, so each throw below releases the reply too.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });
    m_running.erase(std::remove(m_running.begin(), m_running.end(), reply), m_running.end());
    if (m_cancelled)
        throw DavError(DavFailure::Cancelled, {});
    HttpReply out;
    out.url = request.url;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString where = request.url.toDisplayString(QUrl::RemoveUserInfo);
    // This comes before the status checks because a reply cut off for its size may already carry a
    // 200, and its partial body must not reach the parser.
    if (reply->property(kTooLarge).toBool())
        throw DavError(DavFailure::Malformed, where + QStringLiteral("（回复过大）"));
    // Without an HTTP answer the status attribute is missing and reads as 0, so everything in this
    // block is a transport failure.
    if (out.status == 0) {
        if (reply->error() == QNetworkReply::SslHandshakeFailedError || !m_badFingerprint.isEmpty())
            throw DavError(DavFailure::Certificate, where, 0, m_badFingerprint);
        throw DavError(DavFailure::Unreachable, where + QStringLiteral("（") + TransportReason(*reply) + QStringLiteral("）"));
    }
    out.body = reply->readAll();
    out.etag = reply->rawHeader("ETag");
    if (out.status == 401)
        throw DavError(DavFailure::Unauthorized, where, 401);
    if (out.status == 403)
        throw DavError(DavFailure::Forbidden, where, 403);
    if (out.status == 507)
        throw DavError(DavFailure::Full, where, 507);
    if (IsRedirect(out.status)) {
        const QByteArray location = reply->rawHeader("Location");
        if (!location.isEmpty())
            out.url = request.url.resolved(QUrl::fromEncoded(location));
    }
    return out;
}

// Decides from a finished reply, before Finish takes it over. A refused certificate, an oversized
// reply or a cancelled client would fail the same way again, so these are ruled out before the
// error code is looked at.
bool DavClient::WorthRetrying(const QNetworkReply* reply) const
{
    if (m_cancelled || !m_badFingerprint.isEmpty() || reply->property(kTooLarge).toBool())
        return false;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 0)
        return false; // the server answered: its answer stands
    switch (reply->error()) {
    case QNetworkReply::NoError: // closed before any answer
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false; // timeouts, certificates, names that do not resolve
    }
}

std::vector<HttpReply> DavClient::SendAll(const std::vector<HttpRequest>& requests, int parallel,
                                          const std::function<void(std::size_t)>& finished)
{
    // A connection the server (or the network) drops before it answers is
    // tried again a few times after a short pause. Writes are safe to repeat:
    // every PUT and DELETE carries If-Match or If-None-Match, so a write that
    // did land the first time comes back as 412 and is settled as a change on
    // the server.
    constexpr int kRetries = 3;
    // The pause grows with each try: 300, 600 and 900 ms. A request is thus sent at most four
    // times, with 1.8 seconds of waiting in between.
    constexpr int kPauseMs = 300;
    std::vector<HttpReply> replies(requests.size());
    std::vector<QNetworkReply*> inFlight(requests.size(), nullptr);
    std::vector<int> attempts(requests.size(), 0);
    std::size_t next = 0;
    std::size_t done = 0;
    int waiting = 0; // paused before a retry
    QEventLoop loop;
    std::exception_ptr failure;
    // The two functions call each other, startNext through launch and launch from its finished
    // handler, so both are declared before either is assigned. They capture the locals by
    // reference, which holds because all their calls happen before SendAll returns.
    std::function<void(std::size_t)> launch;
    std::function<void()> startNext;
    // A paused request keeps its slot. With parallel at 2, one reply in flight and one pause mean
    // that nothing new starts, so the retry cannot push the number above the limit.
    const auto running = [&] {
        return waiting + static_cast<int>(std::count_if(inFlight.begin(), inFlight.end(), [](auto* r) { return r != nullptr; }));
    };
    launch = [&](std::size_t i) {
        QNetworkReply* reply = nullptr;
        // launch also runs from timers and reply signals, and an exception must not pass through
        // Qt's event loop. It is kept in failure and thrown again after the loop.
        try {
            reply = Start(requests[i]);
        } catch (...) {
            failure = std::current_exception();
            loop.quit();
            return;
        }
        inFlight[i] = reply;
        // i and reply are captured by value because they are gone once launch returns. The loop is
        // the context object, so the clean-up at the end can disconnect exactly this handler.
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, i, reply]() {
            // Clearing the entry first frees the slot for running() and keeps the final clean-up
            // away from a reply that is released below.
            inFlight[i] = nullptr;
            if (!failure && attempts[i] < kRetries && WorthRetrying(reply)) {
                ++attempts[i];
                // A retried reply does not pass through Finish, so it is taken off m_running and
                // released here.
                m_running.erase(std::remove(m_running.begin(), m_running.end(), reply), m_running.end());
                reply->deleteLater();
                ++waiting;
                QTimer::singleShot(kPauseMs * attempts[i], &loop, [&, i]() {
                    --waiting;
                    // Cancel cannot abort a paused request, as it has no reply at that moment. The
                    // timer therefore checks the flag itself and ends the loop.
                    if (failure || m_cancelled) {
                        loop.quit();
                        return;
                    }
                    launch(i);
                });
                return;
            }
            try {
                // Results are stored by index, so they keep the order of the requests whichever
                // reply comes in first.
                replies[i] = Finish(reply, requests[i]);
            } catch (...) {
                // The first failure wins; later ones are often just a result of it, such as
                // replies aborted by the same Cancel.
                if (!failure)
                    failure = std::current_exception();
            }
            // Counts requests that are settled, not tries: the retry path returns before this
            // point. The loop ends when the count reaches the number of requests.
            ++done;
            if (!failure && finished)
                finished(i);
            if (failure || done == requests.size())
                loop.quit();
            else
                startNext();
        });
    };
    startNext = [&] {
        while (!failure && next < requests.size() && running() < parallel)
            launch(next++);
    };
    // Only a reply handler, a retry timer or a failed start ends the loop, so with no requests
    // exec() would wait forever.
    if (requests.empty())
        return replies;
    startNext();
    // quit() has no effect on a loop that is not yet running, so a failure during the first starts
    // has to skip exec() altogether.
    if (!failure)
        loop.exec();
    // Entries are left here only after a failure or a cancel. The handler is disconnected before
    // abort(), which would otherwise emit finished and run it again during the clean-up.
    for (QNetworkReply* reply : inFlight) {
        if (!reply)
            continue;
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        m_running.erase(std::remove(m_running.begin(), m_running.end(), reply), m_running.end());
        reply->abort();
        reply->deleteLater();
    }
    if (failure)
        std::rethrow_exception(failure);
    // Covers a cancel that came while the remaining requests were paused: no reply was there to
    // abort, so failure is still empty.
    if (m_cancelled)
        throw DavError(DavFailure::Cancelled, {});
    return replies;
}

// Runs one request through SendAll and repeats it at the new address for each redirect. The
// returned url is the one that answered, which callers use as the base for relative hrefs.
HttpReply DavClient::Send(const HttpRequest& request)
{
    HttpRequest current = request;
    for (int hop = 0;; ++hop) {
        HttpReply reply = SendAll({current}, 1).front();
        // At most six requests go out, the first and five redirects. A sixth 3xx is returned as it
        // is, as is one without a Location or one pointing to itself, and the caller sees an
        // unexpected status.
        if (!IsRedirect(reply.status) || reply.url == current.url || hop >= 5)
            return reply;
        // The password goes only to the server the user named: a redirect
        // elsewhere is refused, not followed.
        if (reply.url.scheme() != current.url.scheme() || reply.url.host() != current.url.host()
            || reply.url.port() != current.url.port())
            throw DavError(DavFailure::Refused,
                           QStringLiteral("服务器要求转到另一个地址 %1").arg(reply.url.toDisplayString(QUrl::RemoveUserInfo)),
                           reply.status);
        // Only the address changes; method, headers and body stay, so a PROPFIND remains a
        // PROPFIND even after a 303.
        current.url = reply.url;
    }
}

void DavClient::Cancel()
{
    // The flag has to be set before the aborts, whose finished handlers run at once: Finish then
    // reports Cancelled, where the bare abort would read as a timeout.
    m_cancelled = true;
    // A copy is needed because each abort leads to Finish, which erases the reply from m_running
    // during the walk.
    const std::vector<QNetworkReply*> running = m_running;
    for (QNetworkReply* reply : running)
        reply->abort();
}

QString DavClient::NormalHref(const QUrl& base, const QString& href)
{
    return base.resolved(QUrl(href, QUrl::TolerantMode)).path(QUrl::FullyDecoded);
}

// The way back from NormalHref: takes a decoded path and keeps scheme, host and port of the base.
// An href that names another host therefore still leads to the server of the base.
QUrl DavClient::UrlOf(const QUrl& base, const QString& href) const
{
    QUrl url = base;
    url.setPath(href, QUrl::DecodedMode);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

// Gives nothing for a status other than 207, so the caller can try another way, but throws when a
// 207 cannot be parsed. props is inserted as raw XML and may use the prefixes d and c declared in
// the body.
std::optional<Multistatus> DavClient::Propfind(const QUrl& url, int depth, const QByteArray& props, QUrl* finalUrl)
{
    HttpRequest request;
    request.method = "PROPFIND";
    request.url = url;
    request.headers = {{"Depth", QByteArray::number(depth)}, {"Content-Type", kXml}};
    request.body = QByteArrayLiteral(R"(<?xml version="1.0" encoding="utf-8"?>)"
                                     R"(<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:prop>)")
        + props + QByteArrayLiteral("</d:prop></d:propfind>");
    const HttpReply reply = Send(request);
    // Set even when the status is not 207, so Discover has a base address in either case.
    if (finalUrl)
        *finalUrl = reply.url;
    if (reply.status != 207)
        return std::nullopt;
    std::optional<Multistatus> ms = ParseMultistatus(reply.body);
    if (!ms)
        throw DavError(DavFailure::Malformed, url.toDisplayString(QUrl::RemoveUserInfo));
    return ms;
}

// Tries the account's address first, then the well-known path, then the principal, until an
// address book or a home is known. Each step asks for the same three properties, since any of them
// may already answer the question.
QUrl DavClient::Discover()
{
    const QByteArray props = QByteArrayLiteral("<d:resourcetype/><d:current-user-principal/><c:addressbook-home-set/>");
    auto isBook = [](const DavItem& item) {
        const DavProp* type = item.Find(u"resourcetype");
        return type && type->children.contains(QLatin1String("addressbook"));
    };
    auto firstHref = [](const Multistatus& ms, QStringView name) -> QString {
        for (const DavItem& item : ms.items)
            if (const DavProp* p = item.Find(name); p && !p->hrefs.isEmpty())
                return p->hrefs.front();
        return {};
    };
    QUrl at;
    const QUrl start = m_account.url;
    std::optional<Multistatus> ms = Propfind(start, 0, props, &at);
    // Depth 0 asks about the address alone, so the first item describes the address itself. The
    // result is the address after redirects.
    if (ms && !ms->items.empty() && isBook(ms->items.front()))
        return at;
    QString principal = ms ? firstHref(*ms, u"current-user-principal") : QString();
    QString home = ms ? firstHref(*ms, u"addressbook-home-set") : QString();
    QUrl base = at;
    // The well-known path is tried only when the first address named neither a principal nor a
    // home. base then moves to the address that answered, because the hrefs just read are relative
    // to it.
    if (principal.isEmpty() && home.isEmpty()) {
        QUrl wellKnown = start;
        wellKnown.setPath(QStringLiteral("/.well-known/carddav"));
        ms = Propfind(wellKnown, 0, props, &base);
        principal = ms ? firstHref(*ms, u"current-user-principal") : QString();
        home = ms ? firstHref(*ms, u"addressbook-home-set") : QString();
    }
    // A principal alone is not enough: it has to be asked for its home. principalUrl is worked out
    // before Propfind overwrites base.
    if (home.isEmpty() && !principal.isEmpty()) {
        const QUrl principalUrl = UrlOf(base, NormalHref(base, principal));
        ms = Propfind(principalUrl, 0, props, &base);
        home = ms ? firstHref(*ms, u"addressbook-home-set") : QString();
    }
    if (home.isEmpty())
        throw DavError(DavFailure::NotFound, start.toDisplayString(QUrl::RemoveUserInfo));
    QUrl homeUrl = UrlOf(base, NormalHref(base, home));
    // Depth 1 lists the home and its direct members. The first address book in the server's order
    // is taken.
    ms = Propfind(homeUrl, 1, QByteArrayLiteral("<d:resourcetype/>"));
    if (ms)
        for (const DavItem& item : ms->items)
            if (isBook(item))
                return UrlOf(homeUrl, NormalHref(homeUrl, item.href));
    // An empty home: make the address book the other devices will find.
    QString path = homeUrl.path();
    // Both "/dav/anna" and "/dav/anna/" have to lead to "/dav/anna/contacts/".
    if (!path.endsWith(u'/'))
        path += u'/';
    QUrl book = homeUrl;
    book.setPath(path + QStringLiteral("contacts/"));
    HttpRequest mkcol;
    mkcol.method = "MKCOL";
    mkcol.url = book;
    mkcol.headers = {{"Content-Type", kXml}};
    mkcol.body = QByteArrayLiteral(
        R"(<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">)"
        R"(<d:set><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>)"
        R"(<d:displayname>通讯录</d:displayname></d:prop></d:set></d:mkcol>)");
    const HttpReply made = Send(mkcol);
    // Only 201 says that the collection was created; any other status, even another 2xx, counts as
    // a failure.
    if (made.status != 201)
        throw DavError(DavFailure::NotFound, book.toDisplayString(QUrl::RemoveUserInfo), made.status);
    return book;
}

std::vector<RemoteCard> DavClient::ListCards(const QUrl& collection)
{
    const std::optional<Multistatus> ms = Propfind(collection, 1, QByteArrayLiteral("<d:getetag/><d:resourcetype/>"));
    if (!ms)
        throw DavError(DavFailure::NotFound, collection.toDisplayString(QUrl::RemoveUserInfo));
    // A depth 1 listing includes the collection itself. Its own path goes through NormalHref too,
    // so that both sides of the comparison have the same form.
    const QString self = NormalHref(collection, collection.path());
    std::vector<RemoteCard> cards;
    for (const DavItem& item : ms->items) {
        const QString href = NormalHref(collection, item.href);
        const DavProp* type = item.Find(u"resourcetype");
        // A server may name the collection without its closing slash, hence the second comparison.
        // Other collections below it are no cards and are skipped as well.
        if (href == self || href + u'/' == self || (type && type->children.contains(QLatin1String("collection"))))
            continue;
        const DavProp* etag = item.Find(u"getetag");
        cards.push_back(RemoteCard{href, etag ? etag->text.trimmed() : QString(), {}});
    }
    return cards;
}

std::optional<DavClient::Changes> DavClient::SyncCollection(const QUrl& collection, const QString& token)
{
    HttpRequest request;
    request.method = "REPORT";
    request.url = collection;
    request.headers = {{"Content-Type", kXml}};
    // An empty token is sent as an empty element, which asks for all members. A given token comes
    // from the server and is escaped before it goes into the XML.
    request.body = QByteArrayLiteral(R"(<?xml version="1.0" encoding="utf-8"?><d:sync-collection xmlns:d="DAV:">)")
        + (token.isEmpty() ? QByteArrayLiteral("<d:sync-token/>")
                           : "<d:sync-token>" + XmlText(token).toUtf8() + "</d:sync-token>")
        + QByteArrayLiteral("<d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop></d:sync-collection>");
    const HttpReply reply = Send(request);
    if (reply.status != 207)
        return std::nullopt; // not supported (400, 405, 501) or the token is no longer valid (409 …)
    const std::optional<Multistatus> ms = ParseMultistatus(reply.body);
    // A report without a new token is refused even if its items are readable, because the next
    // sync would have no point to continue from.
    if (!ms || ms->syncToken.isEmpty())
        throw DavError(DavFailure::Malformed, collection.toDisplayString(QUrl::RemoveUserInfo));
    Changes changes;
    changes.token = ms->syncToken;
    const QString self = NormalHref(collection, collection.path());
    for (const DavItem& item : ms->items) {
        const QString href = NormalHref(collection, item.href);
        if (href == self)
            continue;
        // A status of 404 on the response itself, not on one of its properties, is how the report
        // names a member that has been removed.
        if (item.status == 404) {
            changes.removed << href;
            continue;
        }
        const DavProp* etag = item.Find(u"getetag");
        if (!etag)
            continue; // a member without an ETag (a sub-collection)
        changes.changed.push_back(RemoteCard{href, etag->text.trimmed(), {}});
    }
    return changes;
}

// The result can be shorter than hrefs and follows the server's order within a batch, so callers
// should match cards by href, not by position. No hrefs means no requests and an empty result.
std::vector<RemoteCard> DavClient::FetchCards(const QUrl& collection, const QStringList& hrefs,
                                              const std::function<void(int, int)>& progress)
{
    std::vector<HttpRequest> requests;
    constexpr qsizetype kBatch = 250;
    // For 600 hrefs this builds three requests with 250, 250 and 100 entries.
    for (qsizetype from = 0; from < hrefs.size(); from += kBatch) {
        QByteArray body = QByteArrayLiteral(R"(<?xml version="1.0" encoding="utf-8"?>)"
                                            R"(<c:addressbook-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">)"
                                            R"(<d:prop><d:getetag/><c:address-data/></d:prop>)");
        // The hrefs are decoded paths, so each is percent-encoded again for the server and then
        // escaped for XML.
        for (qsizetype i = from; i < std::min(hrefs.size(), from + kBatch); ++i)
            body += "<d:href>" + XmlText(UrlOf(collection, hrefs[i]).path(QUrl::FullyEncoded)).toUtf8() + "</d:href>";
        body += "</c:addressbook-multiget>";
        requests.push_back(HttpRequest{"REPORT", collection, body, {{"Content-Type", kXml}, {"Depth", "1"}}});
    }
    const int total = static_cast<int>(hrefs.size());
    int fetched = 0;
    // Counts the hrefs asked for, not the cards received. With 600 hrefs, batch 2 starts at 500
    // and adds 100. Batches may finish in any order, and the sum still ends at the total.
    auto batchIn = [&](std::size_t batch) {
        const qsizetype from = static_cast<qsizetype>(batch) * kBatch;
        fetched += static_cast<int>(std::min(kBatch, hrefs.size() - from));
        progress(fetched, total);
    };
    std::vector<RemoteCard> cards;
    // Without a progress callback an empty function is passed, since batchIn would call progress
    // unchecked. The replies are parsed only after all batches are in.
    for (const HttpReply& reply : SendAll(requests, 2, progress ? std::function<void(std::size_t)>(batchIn) : nullptr)) {
        if (reply.status != 207)
            throw DavError(DavFailure::Refused, collection.toDisplayString(QUrl::RemoveUserInfo), reply.status);
        const std::optional<Multistatus> ms = ParseMultistatus(reply.body);
        if (!ms)
            throw DavError(DavFailure::Malformed, collection.toDisplayString(QUrl::RemoveUserInfo));
        for (const DavItem& item : ms->items) {
            const DavProp* data = item.Find(u"address-data");
            const DavProp* etag = item.Find(u"getetag");
            if (!data || !etag)
                continue; // gone since the listing: the next sync sees it removed
            cards.push_back(RemoteCard{NormalHref(collection, item.href), etag->text.trimmed(), data->text.toUtf8()});
        }
    }
    return cards;
}

} // namespace nimbrel::carddav
