#pragma once
// The services of a process without a desktop (nimbrel-cli, and any program
// before InitPlatformServices put the desktop's in their place): messages go
// to the standard error stream and questions take their default button, the
// desktop never counts as idle, programs still start (ProcessShell,
// platform/Shell.h), and the clipboard,
// the beep and web pages do nothing. Qt Core only.

#include "platform/Clipboard.h"
#include "platform/InputClock.h"
#include "platform/MessageBox.h"
#include "platform/Shell.h"

namespace nimbrel {

class HeadlessMessageBox : public IMessageBox {
public:
    void Show(MessageKind kind, const QString& text, const QString& caption) override;
    Answer Ask(const QString& text, const QString& caption, MessageKind icon, Answer defaultButton) override;
    void CancelOpen() override {}
    Answer AskWithOther(const QString& text, const QString& caption, MessageKind icon, Answer defaultButton,
                        const QString& other) override;
};

class HeadlessInput : public IIdleMonitor, public ICursor {
public:
    quint32 LastInputTick() override; // now: without a desktop nobody is idle
    QPoint Position() override { return {}; }
};

class HeadlessClipboard : public ISecretClipboard {
public:
    void PutSecret(const QString& text) override { Q_UNUSED(text); }
    bool ClearSecret() override { return false; }
};

class HeadlessBeep : public IBeep {
public:
    void Beep() override {}
};

} // namespace nimbrel
