// Every test process gets a temporary folder of its own, made before main()
// and removed at exit. Tests keep their data folders in QTemporaryDir folders,
// and the lock files of a data folder sit in the folder holding it: with the
// one shared temporary folder, tests running at the same time would take the
// same "save.lock" and "instance.lock", wait on each other's saves and take
// each other's running program for a second copy. Programs a test starts
// inherit the folder, so a test and its helpers still share their locks.

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdio>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

class PrivateTempFolder {
public:
    PrivateTempFolder()
    {
#ifndef _WIN32
        QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/nimbrel-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp"); // the test then runs in the shared folder, as before
            return;
        }
        m_path = QFile::decodeName(pattern);
        m_owner = ::getpid();
        qputenv("TMPDIR", pattern);
#endif
    }
    ~PrivateTempFolder()
    {
#ifndef _WIN32
        if (!m_path.isEmpty() && ::getpid() == m_owner)
            QDir(m_path).removeRecursively();
#endif
    }
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

private:
    QString m_path;
#ifndef _WIN32
    pid_t m_owner = 0;
#endif
};

const PrivateTempFolder privateTempFolder;

} // namespace
