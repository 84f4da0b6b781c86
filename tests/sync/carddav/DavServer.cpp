/*
 * Runs one CardDAV server process for a test and reports when it can be used. The constructor
 * picks a port and, for radicale, writes the users file and the config into the temporary folder;
 * Start then launches the process through StartOnce, which polls until that very process listens
 * on the port. Config, certificate and storage stay in m_dir, so they outlast a Stop and serve the
 * next Start. Url is built from m_port, which a first Start may still change, so read it after
 * Start has succeeded.
 */
#include "tests/sync/carddav/DavServer.h"

#include "tests/ServerPort.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace nimbrel::testing {

namespace {

void WriteText(const QString& path, const QByteArray& text)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text);
}

} // namespace

DavServer::DavServer(DavServerKind kind, bool https) : m_kind(kind), m_https(https), m_port(testkit::FreePort())
{
    if (kind == DavServerKind::Radicale) {
        WriteText(m_dir.path() + "/users", (User() + ':' + Password() + '\n').toUtf8());
        WriteConfig();
        if (https)
            NewCertificate();
    }
}

// Radicale learns its port from this file alone, so every change of m_port has to be followed by
// another call before the process is launched.
void DavServer::WriteConfig() const
{
    const QString dir = m_dir.path();
    QByteArray config = "[server]\nhosts = 127.0.0.1:" + QByteArray::number(m_port) + "\n";
    if (m_https)
        config += "ssl = True\ncertificate = " + (dir + "/cert.pem").toUtf8() + "\nkey = " + (dir + "/key.pem").toUtf8() + "\n";
    // The plain encryption setting matches the unhashed user:password line that the constructor
    // writes to the users file.
    config += "[auth]\ntype = htpasswd\nhtpasswd_filename = " + (dir + "/users").toUtf8()
        + "\nhtpasswd_encryption = plain\ndelay = 0\n"
          "[rights]\ntype = owner_only\n"
          "[storage]\nfilesystem_folder = "
        + (dir + "/storage").toUtf8() + "\n[logging]\nlevel = warning\n";
    WriteText(dir + "/config", config);
}

DavServer::~DavServer()
{
    Stop();
}

bool DavServer::Installed(DavServerKind kind)
{
    return QFileInfo::exists(kind == DavServerKind::Radicale ? QStringLiteral("/usr/bin/radicale")
                                                             : QStringLiteral("/usr/bin/xandikos"));
}

bool DavServer::NewCertificate()
{
    const QString dir = m_dir.path();
    QProcess openssl;
    openssl.setStandardOutputFile(QProcess::nullDevice());
    openssl.setStandardErrorFile(QProcess::nullDevice());
    // -nodes leaves the key without a passphrase, so the server can load it unattended; the CN is
    // the host that Url returns.
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout",
                   dir + "/key.pem", "-out", dir + "/cert.pem"});
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

bool DavServer::Start()
{
    // A first start may find its probed port taken by another test meanwhile:
    // it moves to another port. A restart keeps the port the clients know.
    const int attempts = m_started ? 1 : 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            m_port = testkit::FreePort();
            if (m_kind == DavServerKind::Radicale)
                WriteConfig();
        }
        if (StartOnce()) {
            m_started = true;
            return true;
        }
    }
    return false;
}

bool DavServer::StartOnce()
{
    // On a restart this frees the port for the new process; on a retry it clears away what the
    // failed attempt left.
    Stop();
    m_process = std::make_unique<QProcess>();
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // The file is truncated at each launch, so it holds the errors of the latest attempt only.
    m_process->setStandardErrorFile(m_dir.path() + "/server.log");
    const QString dir = m_dir.path();
    if (m_kind == DavServerKind::Radicale) {
        m_process->start(QStringLiteral("/usr/bin/radicale"), {"--config", dir + "/config"});
    } else {
        m_process->start(QStringLiteral("/usr/bin/xandikos"),
                         {"-d", dir + "/storage", "-l", "127.0.0.1", "-p", QString::number(m_port), "--defaults",
                          "--current-user-principal", "/" + User() + "/"});
    }
    if (!m_process->waitForStarted(10000))
        return false;
    // A Python server takes seconds to start on a busy machine.
    for (QDeadlineTimer deadline(60000); !deadline.hasExpired();) {
        if (m_process->state() != QProcess::Running)
            return false;
        // Something answers on the port: it must be this server, not another
        // test's that took the port first.
        if (testkit::ListensOn(m_process->processId(), static_cast<quint16>(m_port)))
            return true;
        QThread::msleep(50);
    }
    // The process is alive but never listened within the minute; it must not linger beside the
    // next attempt.
    Stop();
    return false;
}

void DavServer::Stop()
{
    // Null before the first launch and after an earlier Stop, so the destructor may follow a
    // test's own Stop.
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill(); // SIGKILL to its PID: a cut as hard as a crash
        // Waiting for the exit lets a restart bind the same port again.
        m_process->waitForFinished(10000);
    }
    m_process.reset();
}

QUrl DavServer::Url() const
{
    QUrl url;
    url.setScheme(m_https ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    url.setPath(QStringLiteral("/"));
    return url;
}

} // namespace nimbrel::testing
