#pragma once
// Scripted twins of every platform service, for tests (library
// nimbrel_platform_testing). Install them with ScopedServices:
//     ScriptedMessageBox box;
//     box.QueueAnswer(Answer::Yes);
//     ScopedServices scope({.messages = &box});
// or take the whole scripted set at once with ScriptedPlatform.

#include "platform/AutoStart.h"
#include "platform/Clipboard.h"
#include "platform/InputClock.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "platform/ScriptedClock.h"
#include "platform/Services.h"
#include "platform/SessionEvents.h"
#include "platform/Shell.h"
#include "platform/SystemInfo.h"

#include <QStringList>
#include <QUrl>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace nimbrel {

// Records every message and answers questions from a queue. A question with
// no queued answer does not block: it answers its default button, is marked
// unexpected and prints a warning, so the test can fail on it.
class ScriptedMessageBox : public IMessageBox {
public:
    struct Record {
        MessageKind kind;       // Question for Ask, else the kind shown
        QString text;
        QString caption;
        bool question = false;
        Answer defaultButton = Answer::No;   // questions only
        std::optional<Answer> answer;        // questions only
        QString otherButton; // the third button's caption, if the question had one
        bool unexpected = false;             // asked with no scripted answer
        bool cancelled = false;              // closed by CancelOpen while open
    };

    void QueueAnswer(Answer a) { m_answers.push_back({a, {}}); }
    // The answer comes after `whileOpen` has run, as if it happened while the
    // box was on screen (a timer firing, a lock). When it cancels the open
    // boxes the question answers No and its record is marked cancelled.
    void QueueAnswer(Answer a, std::function<void()> whileOpen) { m_answers.push_back({a, std::move(whileOpen)}); }
    void Show(MessageKind kind, const QString& text, const QString& caption) override;
    Answer Ask(const QString& text, const QString& caption, MessageKind icon,
               Answer defaultButton) override;
    void CancelOpen() override;
    int cancels = 0;   // CancelOpen calls
    Answer AskWithOther(const QString& text, const QString& caption, MessageKind icon, Answer defaultButton,
                        const QString& other) override;

    const std::vector<Record>& records() const { return m_records; }
    QStringList texts() const;              // texts of all records, in order
    int unexpectedCount() const;
    std::size_t pendingAnswers() const { return m_answers.size(); }
    void Clear() { m_records.clear(); m_answers.clear(); }

private:
    struct Queued {
        Answer answer;
        std::function<void()> whileOpen;
    };
    std::deque<Queued> m_answers;
    std::vector<Record> m_records;
    int m_openQuestions = 0;
    bool m_cancelOpen = false;
};

// Idle monitor and cursor on the scripted clock's time: Advance(ms) moves the
// tick and the date and time without input; Input() records input now.
class ScriptedInput : public ScriptedClock, public IIdleMonitor, public ICursor {
public:
    explicit ScriptedInput(quint32 startTick = 0) : ScriptedClock(startTick), m_lastInput(startTick) {}
    quint32 LastInputTick() override { return m_lastInput; }
    QPoint Position() override { return m_cursor; }

    void Input() { m_lastInput = TickCount(); }
    void SetLastInputTick(quint32 tick) { m_lastInput = tick; }
    void SetCursor(QPoint p) { m_cursor = p; }

private:
    quint32 m_lastInput;
    QPoint m_cursor;
};

// Records every open and start; answers with the configured results.
class ScriptedShell : public IShell {
public:
    struct Start {
        QString program;
        QStringList args;
        QByteArray input; // what the program got on its standard input
    };
    bool OpenUrl(const QUrl& url) override;
    bool StartDetached(const QString& program, const QStringList& args) override;
    bool StartDetachedWithInput(const QString& program, const QStringList& args, const QByteArray& input) override;

    bool openResult = true;
    bool startResult = true;
    std::vector<QUrl> opened;
    std::vector<Start> started;
};

class ScriptedPaths : public IPaths {
public:
    ScriptedPaths(QString appDataRoot, QString programFolder)
        : appDataRoot(std::move(appDataRoot)), programFolder(std::move(programFolder)) {}
    QString AppDataRoot() override { return appDataRoot; }
    QString ProgramFolder() override { return WithTrailingSeparator(programFolder); }
    QString appDataRoot;
    QString programFolder;
};

class ScriptedSystemInfo : public ISystemInfo {
public:
    int WindowsMajorVersion() override { return windowsMajor; }
    int AnsiCodePage() override { return codePage; }
    int windowsMajor = 10;
    int codePage = kCodePageSimplifiedChinese;
};

// In-memory autostart entry.
class ScriptedAutoStart : public IAutoStart {
public:
    bool Exists() override { return exists; }
    bool Create(const QString& programPath) override;
    bool Remove() override;
    bool exists = false;
    bool failWrites = false;   // Create and Remove fail and change nothing
    QString program;           // target of the last Create
    int creates = 0;
    int removes = 0;
};

// Keeps the clipboard text in memory; `text` may be changed by a test to play
// a user who copied something else.
class ScriptedClipboard : public ISecretClipboard {
public:
    void PutSecret(const QString& t) override;
    bool ClearSecret() override;
    QString text;
    bool holdsSecret = false;   // text is the secret last put
    int puts = 0;
    int clears = 0;             // successful clears

private:
    QString m_secret;
};

class ScriptedBeep : public IBeep {
public:
    void Beep() override { ++count; }
    int count = 0;
};

// The session locks or the machine goes to sleep when the test says.
class ScriptedSessionEvents : public ISessionEvents {
public:
    void Lock() { emit LockRequested(); }
};

// Every service scripted and installed for the object's lifetime.
class ScriptedPlatform {
public:
    ScriptedPlatform();
    ScriptedMessageBox messages;
    ScriptedInput input;
    ScriptedShell shell;
    ScriptedPaths paths{QString(), QString()};
    ScriptedSystemInfo system;
    ScriptedAutoStart autostart;
    ScriptedClipboard clipboard;
    ScriptedBeep beep;
    ScriptedSessionEvents session;

private:
    ScopedServices m_scope;
};

} // namespace nimbrel
