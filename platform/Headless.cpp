#include "platform/Headless.h"

#include "platform/Clock.h"

#include <QProcess>

#include <cstdio>

namespace nimbrel {

void HeadlessMessageBox::Show(MessageKind kind, const QString& text, const QString& caption)
{
    Q_UNUSED(kind);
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

} // namespace nimbrel
