/*
 * Fetches one address as text or into a file, on a thread of its own. UrlFetch lives on the
 * caller's thread and starts a FetchWorker, which owns the network objects and answers with queued
 * Progress and Done signals that UrlFetch passes on. Cancelling works through a shared atomic flag
 * plus a queued Abort, since the reply may only be touched on the worker's thread. A transfer ends
 * in the worker's Finish or Fail, whichever comes first.
 */
#include "update/UrlFetch.h"

#include "platform/NetworkText.h"
#include "platform/SystemErrorText.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

namespace nimbrel::upd {

// Runs one transfer on the fetch's thread and reports back by queued signals.
class FetchWorker : public QObject {
    Q_OBJECT
public:
    FetchWorker(UrlFetch::Kind kind, QUrl url, QString localFile, qint64 cap, int stallMs,
                std::shared_ptr<std::atomic<bool>> cancel)
        : m_kind(kind), m_url(std::move(url)), m_localFile(std::move(localFile)), m_cap(cap), m_stallMs(stallMs),
          m_cancel(std::move(cancel))
    {
    }

public slots:
    void Run();
    void Abort()
    {
        // The abort makes the reply emit finished, and Finish then reports the cancellation. If no
        // reply exists yet, nothing happens here and Run notices the flag itself.
        if (m_reply && !m_done)
            m_reply->abort();
    }

signals:
    void Progress(qint64 received);
    void Done(bool ok, const QString& text, const QString& error, qint64 received);

private:
    void Fail(const QString& error);
    void ReadBody();
    void Finish();
    bool StatusOk() const;

    UrlFetch::Kind m_kind;
    QUrl m_url;
    QString m_localFile;
    // For a file this is the exact size expected, for text only the upper limit.
    qint64 m_cap;
    int m_stallMs;
    // Set from the caller's thread and read here, hence atomic. The shared pointer keeps it alive
    // for as long as either side holds it.
    std::shared_ptr<std::atomic<bool>> m_cancel;
    QNetworkAccessManager* m_nam = nullptr;
    QNetworkReply* m_reply = nullptr;
    QTimer* m_stall = nullptr;
    std::unique_ptr<QSaveFile> m_file;
    QByteArray m_body;
    qint64 m_received = 0;
    // The value of m_received at the last Progress signal, used to space the signals out.
    qint64 m_reported = 0;
    QElapsedTimer m_sinceReport;
    // Set once, by Finish or Fail. It keeps later timer, network and abort events from sending a
    // second Done.
    bool m_done = false;
};

namespace {

// The texts of a failed fetch reach the user's eyes, so they are in the
// program's language; Qt's own network error texts are not.
QString CancelledText()
{
    return QStringLiteral("已取消。");
}

QString CannotWriteText(const QString& path, const QFileDevice& file)
{
    return QStringLiteral("无法写入文件“%1”：%2。").arg(QDir::toNativeSeparators(path), FileCauseText(file));
}

QString RedirectRefusedText(const QUrl& target)
{
    return QStringLiteral("服务器要求转到不安全或不支持的地址，已拒绝：") + target.toString();
}

} // namespace

static bool SchemeAllowed(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

void FetchWorker::Run()
{
    if (!SchemeAllowed(m_url) || !m_url.isValid()) {
        Fail(QStringLiteral("地址不是 http 或 https 地址：") + m_url.toString());
        return;
    }
    // Catches a Cancel that came before the worker began, so that no file is opened and no request
    // sent.
    if (m_cancel->load()) {
        Fail(CancelledText());
        return;
    }
    if (m_kind == UrlFetch::Kind::File) {
        // QSaveFile writes to a temporary file and moves it into place on commit, so a broken
        // transfer leaves no partial file under the final name.
        m_file = std::make_unique<QSaveFile>(m_localFile);
        if (!m_file->open(QIODevice::WriteOnly)) {
            Fail(CannotWriteText(m_localFile, *m_file));
            return;
        }
        m_file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // Created here and not in the constructor, which runs on the caller's thread: the manager and
    // the timer have to be used on the thread they belong to. Both are children of the worker and
    // go with it.
    m_nam = new QNetworkAccessManager(this);
    m_stall = new QTimer(this);
    // Limits silence, not the whole duration. Every redirect, header and body chunk restarts it,
    // so with 20000 ms a transfer may run for an hour as long as no gap reaches 20 seconds.
    m_stall->setSingleShot(true);
    m_stall->setInterval(m_stallMs);
    connect(m_stall, &QTimer::timeout, this, [this] { Fail(QStringLiteral("服务器长时间没有响应，传输已中止。")); });

    QNetworkRequest request(m_url);
    // Under this policy Qt waits at each redirect until redirectAllowed is emitted, which leaves
    // the decision to the handler below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Nimbrel/" NIMBREL_VERSION_TEXT));
    m_reply = m_nam->get(request);
    m_sinceReport.start();
    m_stall->start();

    connect(m_reply, &QNetworkReply::redirected, this, [this](const QUrl& target) {
        m_stall->start();
        const QString from = m_reply->url().scheme().toLower();
        const QString to = target.scheme().toLower();
        if (SchemeAllowed(target) && (to == from || to == QLatin1String("https")))
            emit m_reply->redirectAllowed();
        else
            Fail(RedirectRefusedText(target));
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
        m_stall->start();
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        // Stops an oversized answer before its body is read. Only a 200 counts, as a redirect or
        // error page has a length of its own; when no length is sent, the running count in
        // ReadBody does the work.
        if (StatusOk() && length.isValid() && length.toLongLong() > m_cap)
            Fail(QStringLiteral("服务器发来的数据超过了允许的大小。"));
    });
    connect(m_reply, &QNetworkReply::readyRead, this, [this] { ReadBody(); });
    connect(m_reply, &QNetworkReply::finished, this, [this] { Finish(); });
}

bool FetchWorker::StatusOk() const
{
    return m_reply && m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
}

void FetchWorker::ReadBody()
{
    if (m_done)
        return;
    m_stall->start();
    const QByteArray chunk = m_reply->readAll();
    if (!StatusOk())
        return;   // the body of a redirect or an error page is of no use
    // Counted and checked before anything is stored, so file and memory never hold more than m_cap
    // bytes. With a cap of 1000 and 900 received, a chunk of 200 fails and is not written.
    m_received += chunk.size();
    if (m_received > m_cap) {
        Fail(QStringLiteral("服务器发来的数据超过了允许的大小。"));
        return;
    }
    if (m_file) {
        if (m_file->write(chunk) != chunk.size()) {
            Fail(CannotWriteText(m_localFile, *m_file));
            return;
        }
    } else {
        m_body += chunk;
    }
    // Spares the caller's thread a signal for each small chunk. Of two quick 40 KB chunks the
    // first stays silent and the second, at 80 KB, is reported; on a slow line the 100 ms rule
    // takes over.
    if (m_received - m_reported >= 64 * 1024 || m_sinceReport.elapsed() >= 100) {
        m_reported = m_received;
        m_sinceReport.restart();
        emit Progress(m_received);
    }
}

void FetchWorker::Finish()
{
    if (m_done)
        return;
    // Picks up bytes that are still unread when the reply finishes. This can itself fail, on the
    // size limit or a write error, so m_done is checked again.
    ReadBody();
    if (m_done)
        return;
    if (m_cancel->load()) {
        Fail(CancelledText());
        return;
    }
    // A server's answer other than 200 says more than the network error Qt
    // derives from it.
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (m_reply->error() == QNetworkReply::TooManyRedirectsError) {
        Fail(m_reply->error() == QNetworkReply::OperationCanceledError ? CancelledText() : NetworkErrorText(m_reply->error()));
        return;
    }
    if (status >= 300 && status < 400) {
        // A redirect Qt would not follow (another scheme) ends here.
        Fail(RedirectRefusedText(QUrl(QString::fromUtf8(m_reply->rawHeader("Location")))));
        return;
    }
    // Status 0 means that no HTTP answer came, for example when the connection failed, and is left
    // to the network error below. A 404 is reported here by its number.
    if (status != 0 && status != 200) {
        Fail(QStringLiteral("服务器返回了错误（HTTP 状态码 %1）。").arg(status));
        return;
    }
    if (m_reply->error() != QNetworkReply::NoError) {
        Fail(m_reply->error() == QNetworkReply::OperationCanceledError ? CancelledText() : NetworkErrorText(m_reply->error()));
        return;
    }
    if (!StatusOk()) {
        Fail(QStringLiteral("服务器没有给出有效的回复。"));
        return;
    }
    QString text;
    if (m_file) {
        // ReadBody has already ruled out too many bytes, so this finds a transfer that ended
        // early, such as 900 of 1000 bytes.
        if (m_received != m_cap) {
            Fail(QStringLiteral("下载不完整：收到 %1 字节，应为 %2 字节。").arg(m_received).arg(m_cap));
            return;
        }
        // Has to come before Done, since the receiver opens the file as soon as it hears of the
        // success.
        if (!m_file->commit()) {
            Fail(CannotWriteText(m_localFile, *m_file));
            return;
        }
    } else {
        text = QString::fromUtf8(m_body);
    }
    m_done = true;
    m_stall->stop();
    // The spacing in ReadBody may have held back the last bytes, so the final count is sent once
    // more, ahead of Done.
    emit Progress(m_received);
    emit Done(true, text, QString(), m_received);
}

void FetchWorker::Fail(const QString& error)
{
    if (m_done)
        return;
    // Set before the reply is aborted, because abort emits finished at once and would otherwise
    // lead back into Finish.
    m_done = true;
    // Timer, file and reply are each tested because Run can fail before they exist, on a bad
    // address or an early cancel.
    if (m_stall)
        m_stall->stop();
    if (m_file)
        m_file->cancelWriting();
    m_file.reset();
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
    // After a cancel the actual error is only a consequence of it, so the user is told of the
    // cancellation instead.
    emit Done(false, QString(), m_cancel->load() ? CancelledText() : error, m_received);
}

UrlFetch::UrlFetch(Kind kind, const QUrl& url, const QString& localFile, qint64 expected, QObject* parent)
    : QObject(parent), m_kind(kind), m_url(url), m_localFile(localFile), m_expected(expected),
      m_cancelShared(std::make_shared<std::atomic<bool>>(false)), m_cancel(*m_cancelShared)
{
}

UrlFetch* UrlFetch::Text(const QUrl& url, QObject* parent)
{
    return new UrlFetch(Kind::Text, url, QString(), 0, parent);
}

UrlFetch* UrlFetch::File(const QUrl& url, const QString& localFile, qint64 expectedSize, QObject* parent)
{
    return new UrlFetch(Kind::File, url, localFile, expectedSize, parent);
}

UrlFetch::~UrlFetch()
{
    if (m_thread) {
        // The flag is set before Abort is queued, so that the worker takes the end for a
        // cancellation. wait then blocks until the thread has stopped, as a running QThread must
        // not be destroyed.
        m_cancel.store(true);
        if (m_worker)
            QMetaObject::invokeMethod(m_worker, "Abort", Qt::QueuedConnection);
        m_thread->quit();
        m_thread->wait();
    }
}

void UrlFetch::Start()
{
    if (m_started)
        return;
    m_started = true;
    // The expected size doubles as the limit for a file; text has no known size and uses
    // m_textCap.
    const qint64 cap = m_kind == Kind::File ? m_expected : m_textCap;
    m_thread = new QThread(this);
    m_worker = new FetchWorker(m_kind, m_url, m_localFile, cap, m_stallMs, m_cancelShared);
    // Must come before Run is queued, as the call is delivered on the thread the worker belongs to
    // at that time. The worker has no parent, since an object with one cannot be moved.
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &FetchWorker::Progress, this, &UrlFetch::OnProgress, Qt::QueuedConnection);
    connect(m_worker, &FetchWorker::Done, this, &UrlFetch::OnDone, Qt::QueuedConnection);
    m_thread->start(QThread::LowPriority);
    QMetaObject::invokeMethod(m_worker, "Run", Qt::QueuedConnection);
}

void UrlFetch::Cancel()
{
    if (m_finished)
        return;
    // Before Start there is no worker to abort, but the flag stays set and Run gives up at once.
    m_cancel.store(true);
    if (m_worker)
        QMetaObject::invokeMethod(m_worker, "Abort", Qt::QueuedConnection);
}

void UrlFetch::OnProgress(qint64 received)
{
    if (m_finished)
        return;
    m_received = received;
    emit Progress(received);
}

void UrlFetch::OnDone(bool ok, const QString& text, const QString& error, qint64 received)
{
    if (m_finished)
        return;
    m_finished = true;
    // A cancel can cross with a Done already on its way; the fetch then counts as failed although
    // the file may be in place. PackageFailed in the update logic removes it in that case.
    m_succeeded = ok && !m_cancel.load();
    m_text = text;
    m_error = error;
    m_received = received;
    // Cleared so that the destructor does not queue an Abort for an object that is about to be
    // deleted.
    m_worker = nullptr;   // deleted with the thread's end
    m_thread->quit();
    // Sent last, when the result fields are complete, because receivers read them from the object
    // they are handed.
    emit Finished(this);
}

} // namespace nimbrel::upd

#include "UrlFetch.moc"
