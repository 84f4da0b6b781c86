#include "platform/Shell.h"

#include "platform/Services.h"

#include <QDesktopServices>

namespace nimbrel {

bool OpenLocalFile(const QString& path)
{
    return Services().shell->OpenUrl(QUrl::fromLocalFile(path));
}

bool OpenUrl(const QString& address)
{
    // Strict parsing rejects malformed text, such as an address with a space in it, where Qt's
    // default mode would repair it.
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty())
        return false;
    return Services().shell->OpenUrl(url);
}

bool OpenWebPage(const QString& address)
{
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    return Services().shell->OpenUrl(url);
}

bool DoExeFile(const QString& program, const QStringList& args)
{
    return Services().shell->StartDetached(program, args);
}

bool DoExeFileWithInput(const QString& program, const QStringList& args, const QByteArray& input)
{
    return Services().shell->StartDetachedWithInput(program, args, input);
}

bool QtShell::OpenUrl(const QUrl& url)
{
    // Needed here as well, because OpenLocalFile passes its URL on unchecked: an empty path ends
    // here.
    if (!url.isValid() || url.isEmpty())
        return false;
    return QDesktopServices::openUrl(url);
}

} // namespace nimbrel
