#pragma once
// Message boxes. Every information, warning, error and Yes/No question of the
// program goes through Services().messages, so no test ever blocks on one.

#include <QString>

class QWidget;

namespace nimbrel {

enum class MessageKind { Information, Warning, Error, Question };
enum class Answer { Yes, No, Other };

class IMessageBox {
public:
    virtual ~IMessageBox() = default;
    // A message with an OK button. An empty caption shows the application's
    // display title.
    virtual void Show(MessageKind kind, const QString& text, const QString& caption) = 0;
    // A question with Yes and No buttons, the given icon and default button.
    // Closing the box without choosing answers No.
    virtual Answer Ask(const QString& text, const QString& caption, MessageKind icon,
                       Answer defaultButton) = 0;
    // A question with Yes, No and a third button captioned `other`, which
    // answers Other. Closing the box without choosing answers No. A box that
    // has no third button asks with Yes and No only.
    virtual Answer AskWithOther(const QString& text, const QString& caption, MessageKind icon, Answer defaultButton,
                                const QString& other)
    {
        Q_UNUSED(other);
        return Ask(text, caption, icon, defaultButton);
    }
};

// The callers' shorthands, all through Services().messages.
void ShowMsg(const QString& text, const QString& caption = QString());   // information
void ShowWarning(const QString& text, const QString& caption = QString());
void ShowError(const QString& text, const QString& caption = QString());
// True when the answer is Yes. Deletions ask with defaultButton No.
bool AskYesNo(const QString& text, const QString& caption,
              MessageKind icon = MessageKind::Question, Answer defaultButton = Answer::No);
// Yes, No or the third button `other`.
Answer AskYesNoOther(const QString& text, const QString& caption, const QString& other, MessageKind icon = MessageKind::Question,
                     Answer defaultButton = Answer::No);

// QMessageBox with Chinese buttons (是 / 否 / 确定), parented to the active
// modal or active window so it stays in front of a topmost main window.
// On the "offscreen" platform (tests) it never opens a window unless
// `showOffscreen` is set: it prints a warning and returns the default button,
// so a message box nobody scripted cannot hang a test run.
// The window a message box of QtMessageBox belongs to: the active modal
// dialog, else the active window, else the program's visible main-level
// window when none is active, else (nothing shown yet) a main-level window
// that carries a style sheet; null when there is none. The box takes its
// skin (style sheet, icons) from it.
QWidget* MessageBoxOwner();

class QtMessageBox : public IMessageBox {
public:
    explicit QtMessageBox(bool showOffscreen = false) : m_showOffscreen(showOffscreen) {}
    void Show(MessageKind kind, const QString& text, const QString& caption) override;
    Answer Ask(const QString& text, const QString& caption, MessageKind icon,
               Answer defaultButton) override;
    Answer AskWithOther(const QString& text, const QString& caption, MessageKind icon, Answer defaultButton,
                        const QString& other) override;

private:
    bool m_showOffscreen;
};

} // namespace nimbrel
