// Takes the single-instance lock at argv[1] and reports "acquired" or
// "refused" on stdout. When it got the lock it holds it until its stdin closes
// (or it is killed). Exit code 0 acquired, 3 refused.
#include "platform/SingleInstance.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A name that differs from the program file's, as the real program's does.
    QCoreApplication::setApplicationName(QStringLiteral("Quorvel"));
    if (argc < 2)
        return 2;
    nimbrel::SingleInstance lock = nimbrel::SingleInstance::AtPath(QString::fromLocal8Bit(argv[1]));
    if (!lock.TryAcquire()) {
        std::puts("refused");
        std::fflush(stdout);
        return 3;
    }
    std::puts("acquired");
    std::fflush(stdout);
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    return 0;
}
