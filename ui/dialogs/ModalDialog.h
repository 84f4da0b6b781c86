#pragma once
// The modal dialog service: one call shows one of four small dialogs chosen by
// a kind name and hands back what the user entered.
//
//     bool cancelled = false;
//     QString result;
//     ShowModalDialog(QStringLiteral("Password"), QStringLiteral("恢复数据"), expectedHash, 0,
//                     false, cancelled, false, QString(), result);
//
// Kinds:
//   "Password"      asks until the typed password matches `text` (the expected
//                   salted hash, or with length > 0 a fragment made of its first
//                   and last `length` characters); result: the whole salted hash
//                   (returnPlain false) or the typed text; empty when cancelled.
//   "RemindConfirm" shows `text` as a notice; result "-1" when "不再提示" is
//                   ticked, else "0", also when cancelled.
//   "TextInput"     multi-line editor of `text`, at most `length` characters
//                   (0: no limit); result: the edited text, empty when cancelled.
//   "StringInput"   one-line editor of `text` (at most 60 characters).
// Any other kind does nothing (empty result, not cancelled).
//
// Every dialog this service (and the settings dialogs) shows modally goes
// through RunModalDialog, which tests replace with a script (ScopedModalRunner)
// so that no dialog ever blocks a test. User-interface thread only.

#include <QString>

#include <functional>

class QComboBox;
class QDialog;
class QKeyEvent;
class QLineEdit;
class QWidget;

namespace nimbrel {

namespace DialogKind {
inline const QString Password = QStringLiteral("Password");
inline const QString RemindConfirm = QStringLiteral("RemindConfirm");
inline const QString TextInput = QStringLiteral("TextInput");
inline const QString StringInput = QStringLiteral("StringInput");
} // namespace DialogKind

void ShowModalDialog(const QString& kind, const QString& caption, const QString& text, int length, bool hideOk,
                     bool& cancelled, bool returnPlain, const QString& salt, QString& result);

// The same, with the window the dialog is centred on and kept in front of
// (nullptr: the active window).
void ShowModalDialog(QWidget* parent, const QString& kind, const QString& caption, const QString& text, int length,
                     bool hideOk, bool& cancelled, bool returnPlain, const QString& salt, QString& result);

// The password question ("Password" kind) with its own test, for passwords
// that a salted hash comparison cannot check (the login's derivation, a
// backup's trailer): repeats until `accepts` (typed text) is true or the user
// cancels. True when accepted; `accepted` then sees the text once.
bool AskPassword(QWidget* parent, const QString& caption, const std::function<bool(const QString&)>& accepts,
                 const std::function<void(const QString&)>& accepted = {});

// The contacts view's "..." button: edits `text` in the multi-line editor
// (kind "TextInput") with the caption; `maxLength` 0 means no limit. True and
// `text` replaced when the user saved; false and `text` untouched when
// cancelled (also when a lock closed the editor).
bool EditLongText(QString& text, const QString& caption, QWidget* parent, int maxLength = 0);

// True when the edit's text, blanks at both ends removed, is empty; then tells
// the user 请输入"<caption>"。 (a final ":" or "：" of the caption dropped) and
// gives the edit the focus.
bool IsInputEmpty(QLineEdit* edit, const QString& labelCaption);
// The message IsInputEmpty shows for a label caption.
QString InputEmptyMessage(const QString& labelCaption);

// Selects the first item whose text equals `text`; no such item leaves the
// selection as it was.
void SelectComboItem(QComboBox* combo, const QString& text);

// ---- Showing dialogs modally, and the test seam --------------------------------

// Shows the dialog modally and returns its result code (QDialog::Accepted or
// Rejected). Default: dialog.exec(). A runner installed by a test gets the
// dialog instead; it may show it, drive its controls, click its buttons and
// must return the code the dialog closed with (usually dialog.result()).
using ModalRunner = std::function<int(QDialog& dialog)>;
int RunModalDialog(QDialog& dialog);

class ScopedModalRunner {
public:
    explicit ScopedModalRunner(ModalRunner runner);
    ~ScopedModalRunner();
    ScopedModalRunner(const ScopedModalRunner&) = delete;
    ScopedModalRunner& operator=(const ScopedModalRunner&) = delete;
    int calls() const { return m_calls; }

private:
    ModalRunner m_previous;
    int m_calls = 0;
};

// Frees the three dialogs that are kept between uses (at the program's end,
// and between tests).
void ReleaseModalDialogs();

// Records the dialog as the current dialog window (the one the main window
// brings forward and forwards typed characters to) and centres it on `parent`
// or the active window.
void PrepareDialogWindow(QDialog& dialog, QWidget* parent);

// ---- Key-entry mode of the password question ----------------------------------

// What one forwarded character does to the password edit. Codes are Windows
// virtual-key codes as the forwarding sender gives them.
struct KeyEntryAction {
    enum Kind { Backspace, Enter, Append, Nothing } kind = Nothing;
    QString text;   // Append only
};
KeyEntryAction KeyEntryFor(int code, bool shift);
// The virtual-key code of a Qt key event (letters, digits, Backspace, Enter,
// ";", "=", "-", ".", "[", "]" as on a US keyboard; other printable ASCII keys
// by their character); -1 for keys that carry no character.
int KeyEntryCode(const QKeyEvent& event);

} // namespace nimbrel
