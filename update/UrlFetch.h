#pragma once
// One HTTP(S) fetch on a background thread of its own (below normal priority),
// on Qt Network: a text query (the update page) or a file download (a
// package). Progress and completion are signals of this object, which lives on
// the thread that made it (the UI thread), so their handlers run there.
//
//   auto* fetch = UrlFetch::Text(QUrl(address), this);
//   connect(fetch, &UrlFetch::Finished, this, [](UrlFetch* f) { ... f->ResultText() ...; f->deleteLater(); });
//   fetch->Start();
//
// Guards: only http and https; a redirect is followed only to the same scheme
// or to https (at most five); a transfer that stalls longer than the stall
// timeout fails; a body larger than the cap fails as soon as it grows past it
// (for a download the cap is the expected size); a download succeeds only when
// exactly the expected number of bytes arrived with HTTP status 200. A 404 or
// any other status is a failure, whatever body it carries.

#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>

class QThread;

namespace nimbrel::upd {

class FetchWorker;

class UrlFetch : public QObject {
    Q_OBJECT
public:
    enum class Kind { Text, File };

    static constexpr qint64 kDefaultTextCap = 4 * 1024 * 1024;
    static constexpr int kDefaultStallMs = 30000;

    // A text query: on success ResultText() holds the body read as UTF-8.
    static UrlFetch* Text(const QUrl& url, QObject* parent = nullptr);
    // A download into `localFile` (written atomically, owner-only; left as it
    // was when the download fails).
    static UrlFetch* File(const QUrl& url, const QString& localFile, qint64 expectedSize, QObject* parent = nullptr);
    ~UrlFetch() override;

    // Settings, before Start.
    void SetStallTimeout(int milliseconds) { m_stallMs = milliseconds; }
    void SetTextCap(qint64 bytes) { m_textCap = bytes; }

    void Start();
    // Sets the cancel flag and asks the transfer to stop; Finished follows
    // with Cancelled() true (unless it had finished already).
    void Cancel();

    Kind GetKind() const { return m_kind; }
    const QUrl& Url() const { return m_url; }
    const QString& LocalFile() const { return m_localFile; }
    qint64 ExpectedSize() const { return m_expected; }
    bool IsRunning() const { return m_started && !m_finished; }
    bool IsFinished() const { return m_finished; }
    bool Succeeded() const { return m_succeeded; }
    bool Cancelled() const { return m_cancel.load(); }
    const QString& ResultText() const { return m_text; }
    const QString& ErrorText() const { return m_error; }
    qint64 Received() const { return m_received; }

signals:
    // Bytes of the body received so far.
    void Progress(qint64 received);
    // Once, when the fetch ended in any way.
    void Finished(nimbrel::upd::UrlFetch* fetch);

private slots:
    void OnProgress(qint64 received);
    void OnDone(bool ok, const QString& text, const QString& error, qint64 received);

private:
    UrlFetch(Kind kind, const QUrl& url, const QString& localFile, qint64 expected, QObject* parent);

    Kind m_kind;
    QUrl m_url;
    QString m_localFile;
    qint64 m_expected = 0;
    qint64 m_textCap = kDefaultTextCap;
    int m_stallMs = kDefaultStallMs;
    bool m_started = false;
    bool m_finished = false;
    bool m_succeeded = false;
    std::shared_ptr<std::atomic<bool>> m_cancelShared;
    std::atomic<bool>& m_cancel;
    qint64 m_received = 0;
    QString m_text;
    QString m_error;
    QThread* m_thread = nullptr;      // child of this object
    FetchWorker* m_worker = nullptr;  // lives on m_thread, deleted when it ends
};

} // namespace nimbrel::upd
