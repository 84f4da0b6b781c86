#pragma once
// A CardDAV server for tests: Debian's radicale (htpasswd users, optional
// https with a certificate made by openssl) or xandikos, on 127.0.0.1 at a
// free port, with its storage in a temporary folder, stopped by its PID.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace nimbrel::testing {

enum class DavServerKind { Radicale, Xandikos };

class DavServer {
public:
    explicit DavServer(DavServerKind kind, bool https = false);
    ~DavServer();

    static bool Installed(DavServerKind kind);
    // Starts (again, on the same port and storage); false when it does not answer.
    bool Start();
    void Stop();
    // A new self-signed certificate (https only); takes effect at the next Start.
    bool NewCertificate();

    QUrl Url() const; // the server's root
    // Radicale's storage folder, for filling an address book without a client.
    QString StoragePath() const { return m_dir.path() + QStringLiteral("/storage"); }
    QString User() const { return QStringLiteral("alice"); }
    QString Password() const { return QStringLiteral("s3cret-pw"); }
    bool ChecksPasswords() const { return m_kind == DavServerKind::Radicale; }
    DavServerKind Kind() const { return m_kind; }

private:
    void WriteConfig() const;
    bool StartOnce();

    DavServerKind m_kind;
    bool m_https;
    QTemporaryDir m_dir;
    int m_port = 0;
    bool m_started = false; // once started, the port stays (clients know it)
    std::unique_ptr<QProcess> m_process;
};

} // namespace nimbrel::testing
