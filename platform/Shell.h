#pragma once
// Handing things to the desktop: opening a web address or a document with the
// user's default handler, and starting a companion program without waiting.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace nimbrel {

class IShell {
public:
    virtual ~IShell() = default;
    // Opens the address with the desktop's default handler. False when the
    // desktop refused; callers ignore failures.
    virtual bool OpenUrl(const QUrl& url) = 0;
    // Starts the program with the arguments, each passed to it as one argument
    // (no shell, no command line to quote), and does not wait. False when it
    // could not be started.
    virtual bool StartDetached(const QString& program, const QStringList& args) = 0;
    // The same, with `input` on the program's standard input (a pipe that is
    // closed after it), so a secret the program needs never lies in a file
    // or on its command line.
    virtual bool StartDetachedWithInput(const QString& program, const QStringList& args, const QByteArray& input) = 0;
};

// Opens a local file (help document) with its default handler.
bool OpenLocalFile(const QString& path);
// Opens a web address given as text.
bool OpenUrl(const QString& address);
// Opens the address only when it is a valid http or https address: the
// addresses come from files and must not start programs or open local files.
// False when refused or when the desktop refused.
bool OpenWebPage(const QString& address);
// Runs a program without waiting.
bool DoExeFile(const QString& program, const QStringList& args = {});
// Runs a program without waiting, with `input` on its standard input.
bool DoExeFileWithInput(const QString& program, const QStringList& args, const QByteArray& input);

// Starts programs; opens nothing (Qt Core only: the shell of a process
// without a desktop).
class ProcessShell : public IShell {
public:
    bool OpenUrl(const QUrl& url) override;
    bool StartDetached(const QString& program, const QStringList& args) override;
    bool StartDetachedWithInput(const QString& program, const QStringList& args, const QByteArray& input) override;
};

// Also opens pages and files on the desktop.
class QtShell : public ProcessShell {
public:
    bool OpenUrl(const QUrl& url) override;
};

} // namespace nimbrel
