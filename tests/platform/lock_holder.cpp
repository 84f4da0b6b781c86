// Takes the file lock at argv[1] (shared when argv[2] is "shared") and
// reports "acquired", "refused" or "failed" on stdout. When it got the lock
// it holds it until its stdin closes (or it is killed). Exit code 0 acquired,
// 3 refused, 4 failed.
#include "platform/FileLock.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const bool shared = argc > 2 && QByteArray(argv[2]) == "shared";
    nimbrel::FileLock lock(QString::fromLocal8Bit(argv[1]),
                           shared ? nimbrel::FileLock::Mode::Shared : nimbrel::FileLock::Mode::Exclusive);
    switch (lock.TryLock()) {
    case nimbrel::FileLock::Result::Busy:
        std::puts("refused");
        std::fflush(stdout);
        return 3;
    case nimbrel::FileLock::Result::Failed:
        std::puts("failed");
        std::fflush(stdout);
        return 4;
    case nimbrel::FileLock::Result::Acquired:
        break;
    }
    std::puts("acquired");
    std::fflush(stdout);
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    return 0;
}
