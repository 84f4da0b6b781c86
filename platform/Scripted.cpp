#include "platform/Scripted.h"

#include <QtDebug>

namespace nimbrel {

void ScriptedMessageBox::Show(MessageKind kind, const QString& text, const QString& caption)
{
    Record r;
    r.kind = kind;
    r.text = text;
    r.caption = caption;
    m_records.push_back(std::move(r));
}

Answer ScriptedMessageBox::Ask(const QString& text, const QString& caption, MessageKind icon,
                               Answer defaultButton)
{
    Q_UNUSED(icon);
    Record r;
    r.kind = MessageKind::Question;
    r.text = text;
    r.caption = caption;
    r.question = true;
    r.defaultButton = defaultButton;
    if (m_answers.empty()) {
        r.unexpected = true;
        r.answer = defaultButton;
        qWarning().noquote() << "ScriptedMessageBox: question without a scripted answer:" << caption
                             << "/" << text;
    } else {
        Queued next = std::move(m_answers.front());
        m_answers.pop_front();
        r.answer = next.answer;
        if (next.whileOpen) {
            ++m_openQuestions;
            const bool outer = m_cancelOpen;
            m_cancelOpen = false;
            next.whileOpen();
            if (m_cancelOpen) {
                r.cancelled = true;
                r.answer = Answer::No;
            }
            m_cancelOpen = outer || m_cancelOpen;
            --m_openQuestions;
        }
    }
    m_records.push_back(r);
    return *r.answer;
}

void ScriptedMessageBox::CancelOpen()
{
    ++cancels;
    if (m_openQuestions > 0)
        m_cancelOpen = true;
}

Answer ScriptedMessageBox::AskWithOther(const QString& text, const QString& caption, MessageKind icon, Answer defaultButton,
                                        const QString& other)
{
    const Answer answer = Ask(text, caption, icon, defaultButton);
    m_records.back().otherButton = other;
    return answer;
}

QStringList ScriptedMessageBox::texts() const
{
    QStringList list;
    for (const Record& r : m_records)
        list << r.text;
    return list;
}

int ScriptedMessageBox::unexpectedCount() const
{
    int n = 0;
    for (const Record& r : m_records)
        n += r.unexpected ? 1 : 0;
    return n;
}

bool ScriptedShell::OpenUrl(const QUrl& url)
{
    opened.push_back(url);
    return openResult;
}

bool ScriptedShell::StartDetached(const QString& program, const QStringList& args)
{
    started.push_back({program, args, {}});
    return startResult;
}

bool ScriptedShell::StartDetachedWithInput(const QString& program, const QStringList& args, const QByteArray& input)
{
    started.push_back({program, args, input});
    return startResult;
}

bool ScriptedAutoStart::Create(const QString& programPath)
{
    if (failWrites)
        return false;
    ++creates;
    exists = true;
    program = programPath;
    return true;
}

bool ScriptedAutoStart::Remove()
{
    // Succeeds only if there was no entry to begin with, since the wanted state already holds.
    if (failWrites)
        return !exists;
    ++removes;
    exists = false;
    return true;
}

void ScriptedClipboard::PutSecret(const QString& t)
{
    ++puts;
    text = t;
    m_secret = t;
    holdsSecret = true;
}

bool ScriptedClipboard::ClearSecret()
{
    // After PutSecret("a") and a test setting text to "b", this is false: "b" stays and clears is
    // not raised. The secret is forgotten either way, so a second call also returns false.
    const bool ours = holdsSecret && text == m_secret;
    holdsSecret = false;
    m_secret.clear();
    if (!ours)
        return false;
    text.clear();
    ++clears;
    return true;
}

ScriptedPlatform::ScriptedPlatform()
    : m_scope({&messages, &input, &input, &input, &shell, &paths, &system, &autostart, &clipboard, &beep, &session})
{
}

} // namespace nimbrel
