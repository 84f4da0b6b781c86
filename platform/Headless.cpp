/*
 * Answers for the desktop where no user can: a message is printed to stderr, and a question is
 * printed the same way, then answered with its default button. AskWithOther goes through Ask and
 * Ask through Show, so one place sets the output format. Programs start through QProcess, or
 * through a pipe and posix_spawn when the child needs input.
 */
#include "platform/Headless.h"

#include "platform/Clock.h"

#include <QFile>
#include <QProcess>

#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;
#endif

namespace nimbrel {

void HeadlessMessageBox::Show(MessageKind kind, const QString& text, const QString& caption)
{
    Q_UNUSED(kind);
    // Caption "Backup" with text "Done" prints "Backup: Done"; an empty caption drops the colon
    // too.
    const QString line = caption.isEmpty() ? text : caption + QStringLiteral(": ") + text;
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

Answer HeadlessMessageBox::Ask(const QString& text, const QString& caption, MessageKind icon, Answer defaultButton)
{
    Show(icon, text, caption);
    return defaultButton;
}

Answer HeadlessMessageBox::AskWithOther(const QString& text, const QString& caption, MessageKind icon, Answer defaultButton,
                                        const QString& other)
{
    Q_UNUSED(other);
    return Ask(text, caption, icon, defaultButton);
}

quint32 HeadlessInput::LastInputTick()
{
    return SystemClock().TickCount();
}

bool ProcessShell::OpenUrl(const QUrl& url)
{
    Q_UNUSED(url);
    return false;
}

bool ProcessShell::StartDetached(const QString& program, const QStringList& args)
{
    if (program.isEmpty())
        return false;
    return QProcess::startDetached(program, args);
}

bool ProcessShell::StartDetachedWithInput(const QString& program, const QStringList& args, const QByteArray& input)
{
#ifndef _WIN32
    // With Linux's PIPE_BUF of 4096, 4095 bytes pass and 4096 are refused.
    if (program.isEmpty() || input.size() >= PIPE_BUF)
        return false; // a larger input could block the write before the child reads
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; only the duplicate made on its standard
    // input survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // The whole input sits in the pipe before the child starts; the write
    // end is closed so the child reads it and then the end of the input.
    const bool written = ::write(fds[1], input.constData(), static_cast<std::size_t>(input.size())) == input.size();
    ::close(fds[1]);
    if (!written) {
        ::close(fds[0]);
        return false;
    }
    std::vector<std::string> words;
    words.reserve(static_cast<std::size_t>(args.size()) + 1);
    words.push_back(QFile::encodeName(program).toStdString());
    for (const QString& a : args)
        words.push_back(QFile::encodeName(a).toStdString());
    // These pointers lead into the strings of words, which must not change or go away before the
    // spawn returns.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session, as a detached start: it outlives the program.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // Unlike posix_spawnp, this does not search PATH, so program has to be a path.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // Zero says only that the child started, not that it read the input or succeeded.
    return rc == 0;
#else
    Q_UNUSED(program);
    Q_UNUSED(args);
    Q_UNUSED(input);
    return false;
#endif
}

} // namespace nimbrel
