#pragma once
// Ports for servers that tests start as separate programs. A free port is
// only free when it is probed: another test running at the same time may
// bind it before the server does, and the test then talks to the wrong
// server. ListensOn tells whether the started process (or one of its
// children) is the one listening, so a start can pick another port.

#include <QDir>
#include <QFile>
#include <QSet>
#include <QString>
#include <QTcpServer>

namespace nimbrel::testkit {

inline quint16 FreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// True when `pid` or a process below it holds a socket listening on `port`
// of 127.0.0.1 (or of every address).
inline bool ListensOn(qint64 pid, quint16 port)
{
    // Socket inodes listening on the port, from the kernel's tables.
    QSet<QByteArray> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the column names
        while (!file.atEnd()) {
            const QList<QByteArray> f = file.readLine().simplified().split(' ');
            if (f.size() < 10 || f[3] != "0A") // 0A: listening
                continue;
            const QList<QByteArray> local = f[1].split(':');
            bool ok = false;
            if (local.size() == 2 && local[1].toUInt(&ok, 16) == port && ok)
                inodes.insert(f[9]);
        }
    }
    if (inodes.isEmpty())
        return false;
    // The process and its descendants.
    QSet<qint64> family{pid};
    for (bool grew = true; grew;) {
        grew = false;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool isPid = false;
            const qint64 id = entry.toLongLong(&isPid);
            if (!isPid || family.contains(id))
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            // The parent's id is the second field after the command's closing parenthesis.
            const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (rest.size() > 1 && family.contains(rest[1].toLongLong())) {
                family.insert(id);
                grew = true;
            }
        }
    }
    for (const qint64 id : family) {
        const QString fds = QStringLiteral("/proc/%1/fd").arg(id);
        for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFile::symLinkTarget(fds + u'/' + fd);
            // "socket:[12345]"
            if (target.contains(QLatin1String("socket:["))) {
                const QString inode = target.section(u'[', 1).chopped(1);
                if (inodes.contains(inode.toLatin1()))
                    return true;
            }
        }
    }
    return false;
}

} // namespace nimbrel::testkit
