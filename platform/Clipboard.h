#pragma once
// A clipboard for secrets (copied passwords and account names) and the system
// beep.

#include <QByteArray>
#include <QString>

namespace nimbrel {

class ISecretClipboard {
public:
    virtual ~ISecretClipboard() = default;
    // Puts the text on the clipboard marked so clipboard managers and the
    // clipboard history leave it out.
    virtual void PutSecret(const QString& text) = 0;
    // Empties the clipboard if it still holds the last text put by PutSecret;
    // anything the user copied since is left alone. True when it cleared.
    virtual bool ClearSecret() = 0;
};

class IBeep {
public:
    virtual ~IBeep() = default;
    virtual void Beep() = 0;
};

// Services().beep->Beep().
void Beep();

// The mark: "x-kde-passwordManagerHint" = "secret" (Linux clipboard managers);
// on Windows also ExcludeClipboardContentFromMonitorProcessing and
// CanIncludeInClipboardHistory = 0. Remembers only a hash of the text.
class QtSecretClipboard : public ISecretClipboard {
public:
    void PutSecret(const QString& text) override;
    bool ClearSecret() override;

private:
    QByteArray m_digest;   // keyed hash of the text we put, empty when none
    QByteArray m_salt;
};

class QtBeep : public IBeep {
public:
    void Beep() override;
};

} // namespace nimbrel
