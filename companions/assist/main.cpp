// Assist: carries out the tasks the program left in "Assist.dat" while the
// program is not running (restore of the data folder, restart).
//
//   Assist [--restart-program PATH] [--lock-file PATH] [--unattended]
//          [--wait-limit MS] [--task-token TOKEN] [--archive-key-on-stdin]
// Without options it starts "nimbrel" from its own folder afterwards and
// waits for the program's instance lock (beside the data folder) to be free.
// --unattended prints errors instead of waiting for OK (scripts, tests).
// --task-token is the one-time token of the hand-over that queued the tasks:
// tasks with another token, or older than 10 minutes, are removed unrun.
// --archive-key-on-stdin reads the restore's archive key as one line from
// standard input (the program's pipe).
// Exit code: 0 done, 1 a task failed or another writer kept the data busy,
// 2 the queue could not be read.

#include "core/AssistQueue.h"
#include "companions/assist/AssistRunner.h"
#include "companions/assist/AssistWindow.h"
#include "companions/assist/ProgramLock.h"
#include "core/SecureBytes.h"
#include "core/SyncFolder.h"
#include "platform/Paths.h"
#include "platform/Services.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdio>

using namespace nimbrel;

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Assist"));

    QCommandLineParser parser;
    const QCommandLineOption programOption(QStringLiteral("restart-program"),
                                           QStringLiteral("Program to start afterwards."), QStringLiteral("path"));
    const QCommandLineOption lockOption(QStringLiteral("lock-file"),
                                        QStringLiteral("The program's instance lock file (default: beside the data folder)."),
                                        QStringLiteral("path"));
    const QCommandLineOption unattendedOption(QStringLiteral("unattended"),
                                              QStringLiteral("Print errors instead of waiting for OK."));
    const QCommandLineOption waitOption(QStringLiteral("wait-limit"),
                                        QStringLiteral("Milliseconds to wait for the program to end."),
                                        QStringLiteral("ms"), QStringLiteral("60000"));
    const QCommandLineOption tokenOption(AssistTokenOption().mid(2),
                                         QStringLiteral("The one-time token of the hand-over."), QStringLiteral("token"));
    const QCommandLineOption keyOption(AssistKeyInputOption().mid(2),
                                       QStringLiteral("Read the archive key from standard input."));
    parser.addOptions({programOption, lockOption, unattendedOption, waitOption, tokenOption, keyOption});
    parser.addHelpOption();
    parser.process(app);

    const bool unattended = parser.isSet(unattendedOption);

    AssistWindow window;
    AssistEnvironment env;
    // The same per-user folder the program uses (on Windows the "AppData"
    // shell folder, which is not Qt's generic data location).
    env.appFolder = PerUserFolder(QStringLiteral("Quorvel"));
    env.dataFolder = ResolveDataFolder(env.appFolder + QStringLiteral("Data") + QDir::separator());
    env.programPath = parser.isSet(programOption)
        ? parser.value(programOption)
        : LayoutFromCompanionFolder(QCoreApplication::applicationDirPath()).programFolder + MainProgramName();
    env.waitLimitMs = parser.value(waitOption).toInt();
    env.taskToken = parser.value(tokenOption);
    env.clock = Services().clock;
    if (parser.isSet(keyOption)) {
        QFile in;
        if (in.open(stdin, QIODevice::ReadOnly)) {
            QByteArray line = in.readLine(256);
            env.archiveKey = QString::fromLatin1(line).trimmed();
            WipeBytes(line);
        }
    }
    const QString lockFile = parser.isSet(lockOption) ? parser.value(lockOption) : InstanceLockPath(env.dataFolder);
    // Once the program has ended Assist holds its lock while it works.
    ProgramLock programLock(lockFile);
    env.programRunning = [&programLock] { return programLock.ProgramRunning(); };
    env.lockError = [&programLock] { return programLock.ErrorText(); };
    env.pause = [](int ms) { AssistWindow::Pause(ms); };
    env.showMessage = [&window](const QString& text) { window.ShowMessage(text); };
    env.showError = [&window, unattended](const QString& text) {
        if (unattended)
            std::fprintf(stderr, "Assist: %s\n", text.toLocal8Bit().constData());
        window.ShowError(text, !unattended);
    };
    env.startProgram = [&programLock](const QString& program) {
        programLock.Release();
        return QProcess::startDetached(program, {});
    };

    const AssistOutcome outcome = RunAssistQueue(env);
    if (outcome.queueDamaged)
        return 2;
    return outcome.failures > 0 || outcome.queueBusy || outcome.programStillRunning ? 1 : 0;
}
