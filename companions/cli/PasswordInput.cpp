#include "companions/cli/PasswordInput.h"

#include <sodium.h>

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace nimbrel::cli {

namespace {

// Restores the terminal's echo when the read ends, however it ends.
class EchoOff {
public:
    EchoOff()
    {
#ifdef _WIN32
        m_handle = GetStdHandle(STD_INPUT_HANDLE);
        m_active = GetConsoleMode(m_handle, &m_mode) && SetConsoleMode(m_handle, m_mode & ~ENABLE_ECHO_INPUT);
#else
        if (tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            quiet.c_lflag |= ECHONL;
            m_active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
#endif
    }
    ~EchoOff()
    {
        if (!m_active)
            return;
#ifdef _WIN32
        SetConsoleMode(m_handle, m_mode);
        std::fputc('\n', stderr);
#else
        // What the user typed after the password stays for whoever reads next.
        tcsetattr(STDIN_FILENO, TCSADRAIN, &m_saved);
#endif
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool m_active = false;
#ifdef _WIN32
    HANDLE m_handle = nullptr;
    DWORD m_mode = 0;
#else
    termios m_saved{};
#endif
};

bool StdinIsTerminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

// One line of standard input without its line end; nullopt at end of input
// before any character.
std::optional<std::string> ReadLine()
{
    std::string line;
    // Tells an empty line from end of input: "\n" alone sets it and yields an empty string, while
    // an immediate EOF yields nullopt.
    bool any = false;
    for (;;) {
        const int c = std::fgetc(stdin);
        if (c == EOF)
            break;
        any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    if (!any)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void Wipe(std::string& s)
{
    // Must come before clear(), after which size() is 0 and nothing would be overwritten.
    sodium_memzero(s.data(), s.size());
    s.clear();
}

} // namespace

bool StderrIsTerminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

std::optional<QString> ReadPassword(const QString& prompt)
{
    std::optional<std::string> line;
    if (StdinIsTerminal()) {
        // Echo goes off before the prompt shows: switching it off flushes
        // what was typed ahead, and nothing typed after the prompt may be
        // thrown away with it.
        EchoOff quiet;
        const QByteArray p = prompt.toUtf8();
        std::fwrite(p.constData(), 1, static_cast<size_t>(p.size()), stderr);
        std::fflush(stderr);
        line = ReadLine();
    } else {
        line = ReadLine();
    }
    if (!line)
        return std::nullopt;
    QString typed = QString::fromUtf8(line->data(), static_cast<qsizetype>(line->size()));
    Wipe(*line);
    return typed;
}

} // namespace nimbrel::cli
