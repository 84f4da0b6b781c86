/*
 * Runs four small dialogs and hands their outcome back through reference parameters.
 * ShowModalDialog picks a routine by kind; that routine places its window with PrepareDialogWindow
 * and waits in RunModalDialog, which calls an installed runner or else exec(). The password
 * question is built anew on the stack for each call, while the other three dialogs sit in QPointer
 * slots until ReleaseModalDialogs deletes them. The key-entry pair at the end stands apart: one
 * function turns a Qt key event into a code, the other turns a code into an edit action.
 */
#include "ui/dialogs/ModalDialog.h"

#include "core/CryptUtils.h"
#include "core/Global.h"
#include "core/SecureBytes.h"
#include "platform/MessageBox.h"
#include "platform/Window.h"
#include "ui/dialogs/PasswordForm.h"
#include "ui/dialogs/RemindConfirmForm.h"
#include "ui/dialogs/StringInputForm.h"
#include "ui/dialogs/TextInputForm.h"
#include "ui/dialogs/StoreDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>

namespace nimbrel {

namespace {

ModalRunner& Runner()
{
    static ModalRunner runner;
    return runner;
}

// The three dialogs kept from their first use until ReleaseModalDialogs.
QPointer<TfrmRemindConfirm>& RemindDialog()
{
    static QPointer<TfrmRemindConfirm> d;
    return d;
}
QPointer<TfrmTextInput>& TextDialog()
{
    static QPointer<TfrmTextInput> d;
    return d;
}
QPointer<TfrmStringInput>& StringDialog()
{
    static QPointer<TfrmStringInput> d;
    return d;
}

// The dialog gets no parent, so no window destroys it along with itself. Should it be deleted
// elsewhere, the QPointer reads null and the next use builds a new one.
template <class T>
T& Kept(QPointer<T>& slot)
{
    if (!slot) {
        slot = new T(nullptr);
        Global().currentDialog = slot.data();
    }
    return *slot;
}

// HashString (salt + typed, 2), or its first and last `length` characters.
QString PasswordHash(const QString& salt, const QString& typed, int length)
{
    QString input = salt + typed;
    QString h = HashString(input, 2);
    WipeString(input);
    // With length 2, a hash "ab12…ef90" becomes "ab90" when the middle is left out: the first two
    // characters, then the last two. A length of 0 or less keeps the whole hash.
    if (length > 0)
        h = h.left(length) + h.right(length);
    return h;
}

// Asks until `accepts` takes the typed text or the user cancels; the first
// test is made with the edit still empty. `accepted` then sees the text.
void RunPasswordWith(QWidget* parent, const QString& caption, bool hideOk, bool& cancelled,
                     const std::function<bool(const QString&)>& accepts, const std::function<void(const QString&)>& accepted)
{
    TfrmPassword dialog(parent);
    PrepareDialogWindow(dialog, parent);
    // The restore asks this; a lock closes it as cancelled like its dialog.
    StoreDialogRegistration guard(&dialog);
    dialog.setWindowTitle(caption);
    dialog.SetKeyEntryMode(hideOk);
    dialog.ScrubPassword();

    // The edit was scrubbed just above, so this first text is empty. If `accepts` takes it, the
    // loop is skipped and no dialog is shown at all.
    QString typed = dialog.editPassword->text();
    while (!accepts(typed)) {
        // Each refused text is wiped before the variable takes the next one.
        WipeString(typed);
        if (RunModalDialog(dialog) != QDialog::Accepted) {
            cancelled = true;
            break;
        }
        // Reached only after the user confirmed, so the error message stays hidden on the first
        // showing and is there when a wrong password brings the dialog back.
        dialog.lblMsg->setVisible(true);
        typed = dialog.editPassword->text();
    }
    // `accepted` may be an empty function (AskPassword's default), and calling that would throw.
    // `cancelled` is only ever set to true here, so the caller must pass it in as false.
    if (!cancelled && accepted)
        accepted(typed);
    WipeString(typed);
    // The destructor scrubs the edit once more; do it here as the last step too.
    dialog.ScrubPassword();
}

void RunPassword(QWidget* parent, const QString& caption, const QString& expected, int length, bool hideOk, bool& cancelled,
                 bool returnPlain, const QString& saltArgument, QString& result)
{
    const QString salt = saltArgument.isEmpty() ? Global().passwordSalt : saltArgument;
    RunPasswordWith(
        parent, caption, hideOk, cancelled,
        [&](const QString& typed) { return HashEquals(PasswordHash(salt, typed, length), expected); },
        [&](const QString& typed) {
            // The result is the typed text or the whole hash, even where `length` made the
            // comparison use a fragment.
            if (returnPlain) {
                result = typed;
            } else {
                QString input = salt + typed;
                result = HashString(input, 2);
                WipeString(input);
            }
        });
}

void RunRemind(QWidget* parent, const QString& caption, const QString& text, bool& cancelled, QString& result)
{
    TfrmRemindConfirm& dialog = Kept(RemindDialog());
    PrepareDialogWindow(dialog, parent);
    dialog.setWindowTitle(caption);
    dialog.lblMsg->setText(text);
    if (RunModalDialog(dialog) != QDialog::Accepted)
        cancelled = true;
    result = dialog.chkEnableWindow->isChecked() ? QStringLiteral("-1") : QStringLiteral("0");
}

// `dialog.text` carries the text both ways: the caller fills it before this call, and it is read
// back only on acceptance. After a cancel `result` stays as ShowModalDialog left it, empty.
template <class T>
void RunEditor(T& dialog, QWidget* parent, const QString& caption, bool& cancelled, QString& result)
{
    PrepareDialogWindow(dialog, parent);
    dialog.setWindowTitle(caption);
    // A lock closes the editor as cancelled: the caller then writes nothing
    // into a store that is already closed.
    StoreDialogRegistration guard(&dialog);
    if (RunModalDialog(dialog) != QDialog::Accepted)
        cancelled = true;
    else
        result = dialog.text;
}

} // namespace

int RunModalDialog(QDialog& dialog)
{
    if (Runner())
        return Runner()(dialog);
    return dialog.exec();
}

// The runner in force is set aside before the new one replaces it, so scopes can nest. The
// installed lambda counts through `this`, which is why the object must neither be copied nor end
// while its runner is installed.
ScopedModalRunner::ScopedModalRunner(ModalRunner runner) : m_previous(std::move(Runner()))
{
    Runner() = [this, runner = std::move(runner)](QDialog& dialog) {
        ++m_calls;
        return runner(dialog);
    };
}

// Nested scopes must end in reverse order; otherwise the inner one would put back a lambda that
// points to an outer object already gone.
ScopedModalRunner::~ScopedModalRunner() { Runner() = std::move(m_previous); }

// Deleting a dialog clears its QPointer, so a second call deletes nothing and a later use creates
// the dialog again.
void ReleaseModalDialogs()
{
    delete RemindDialog().data();
    delete TextDialog().data();
    delete StringDialog().data();
}

void PrepareDialogWindow(QDialog& dialog, QWidget* parent)
{
    Global().currentDialog = &dialog;
    QWidget* anchor = parent ? parent->window() : QApplication::activeWindow();
    // A kept dialog can itself be the active window; centring it on itself would leave it where it
    // is, so the screen is used instead.
    if (anchor == &dialog)
        anchor = nullptr;
    dialog.adjustSize();
    QRect area;
    if (anchor && anchor->isVisible())
        area = anchor->frameGeometry();
    else if (const QScreen* screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    // For an area of 1920 by 1040 at (0, 0) and a dialog of 400 by 200, the centre (959, 519) less
    // (200, 100) gives (759, 419). Without a visible anchor or a screen the area is invalid and
    // the dialog is not moved.
    if (area.isValid())
        dialog.move(area.center() - QPoint(dialog.width() / 2, dialog.height() / 2));
}

void ShowModalDialog(QWidget* parent, const QString& kind, const QString& caption, const QString& text, int length,
                     bool hideOk, bool& cancelled, bool returnPlain, const QString& salt, QString& result)
{
    // Cleared before `text` is read, so `result` must not be the same string as `text`. The
    // routines below rely on both resets, since they set `cancelled` only to true.
    result.clear();
    cancelled = false;
    if (kind == DialogKind::Password) {
        RunPassword(parent, caption, text, length, hideOk, cancelled, returnPlain, salt, result);
    } else if (kind == DialogKind::RemindConfirm) {
        RunRemind(parent, caption, text, cancelled, result);
    } else if (kind == DialogKind::TextInput) {
        TfrmTextInput& dialog = Kept(TextDialog());
        dialog.text = text;
        // A negative length counts as 0, no limit.
        dialog.length = qMax(0, length);
        RunEditor(dialog, parent, caption, cancelled, result);
    } else if (kind == DialogKind::StringInput) {
        TfrmStringInput& dialog = Kept(StringDialog());
        dialog.text = text;
        RunEditor(dialog, parent, caption, cancelled, result);
    }
}

bool AskPassword(QWidget* parent, const QString& caption, const std::function<bool(const QString&)>& accepts,
                 const std::function<void(const QString&)>& accepted)
{
    bool cancelled = false;
    RunPasswordWith(parent, caption, false, cancelled, accepts, accepted);
    return !cancelled;
}

void ShowModalDialog(const QString& kind, const QString& caption, const QString& text, int length, bool hideOk,
                     bool& cancelled, bool returnPlain, const QString& salt, QString& result)
{
    ShowModalDialog(nullptr, kind, caption, text, length, hideOk, cancelled, returnPlain, salt, result);
}

bool EditLongText(QString& text, const QString& caption, QWidget* parent, int maxLength)
{
    bool cancelled = false;
    QString result;
    ShowModalDialog(parent, DialogKind::TextInput, caption, text, maxLength, false, cancelled, false, QString(),
                    result);
    // The flag decides, not an empty result: a user may save an empty text, and that must replace
    // the old one.
    if (cancelled)
        return false;
    text = result;
    return true;
}

QString InputEmptyMessage(const QString& labelCaption)
{
    QString caption = labelCaption;
    // One colon at most goes, ASCII or full-width (U+FF1A): "Name:" gives "Name", "Name::" gives
    // "Name:".
    if (caption.endsWith(QLatin1Char(':')) || caption.endsWith(QChar(0xFF1A)))
        caption.chop(1);
    return QStringLiteral("请输入\"%1\"。").arg(caption);
}

bool IsInputEmpty(QLineEdit* edit, const QString& labelCaption)
{
    QString typed = edit->text();
    const bool empty = typed.trimmed().isEmpty();
    // The copy is wiped on both paths, as the edit may hold a password.
    WipeString(typed);
    if (!empty)
        return false;
    ShowMsg(InputEmptyMessage(labelCaption), QString());
    edit->setFocus();
    return true;
}

void SelectComboItem(QComboBox* combo, const QString& text)
{
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i) == text) {
            combo->setCurrentIndex(i);
            return;
        }
    }
}

// Undoes the mapping of KeyEntryCode, so a code changed in one must change in the other. `shift`
// affects letters alone: 186 gives ";" with or without it.
KeyEntryAction KeyEntryFor(int code, bool shift)
{
    switch (code) {
    case 8:
        return {KeyEntryAction::Backspace, {}};
    case 13:
        return {KeyEntryAction::Enter, {}};
    case 186:
        return {KeyEntryAction::Append, QStringLiteral(";")};
    case 187:
        return {KeyEntryAction::Append, QStringLiteral("=")};
    case 189:
        return {KeyEntryAction::Append, QStringLiteral("-")};
    case 190:
        return {KeyEntryAction::Append, QStringLiteral(".")};
    case 219:
        return {KeyEntryAction::Append, QStringLiteral("[")};
    case 221:
        return {KeyEntryAction::Append, QStringLiteral("]")};
    default:
        break;
    }
    // Code 65 gives "A" with shift and, as 65 + 32 = 97, "a" without.
    if (code >= 65 && code <= 90)
        return {KeyEntryAction::Append, QString(QChar(shift ? code : code + 32))};
    // Takes in the -1 of KeyEntryCode, and codes too large for one QChar.
    if (code <= 0 || code > 0xFFFF)
        return {KeyEntryAction::Nothing, {}};
    // Remaining codes stand for their own character: 49 appends "1".
    return {KeyEntryAction::Append, QString(QChar(code))};
}

int KeyEntryCode(const QKeyEvent& event)
{
    switch (event.key()) {
    case Qt::Key_Backspace:
        return 8;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Semicolon:
        return 186;
    case Qt::Key_Equal:
        return 187;
    case Qt::Key_Minus:
        return 189;
    case Qt::Key_Period:
        return 190;
    case Qt::Key_BracketLeft:
        return 219;
    case Qt::Key_BracketRight:
        return 221;
    default:
        break;
    }
    // Letters give the same key with or without Shift, so the caller has to pass the shift state
    // to KeyEntryFor separately.
    const int key = event.key();
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return key;   // Qt's letter keys are the virtual-key codes 65 to 90
    // Other printable ASCII keys (digits, space, punctuation): the character itself.
    if (key >= 0x20 && key < 0x7F)
        return key;
    // Qt numbers arrows, function keys and the like far above 0x7F, so they end here.
    return -1;
}

} // namespace nimbrel
