// The modal dialog service: each kind's result and cancelled flag, the
// password question's loop and fragment comparison, the key-entry table, the
// text editors' closing question, and the two input helpers.

#include "core/CryptUtils.h"
#include "core/Global.h"
#include "platform/Scripted.h"
#include "ui/dialogs/ModalDialog.h"
#include "ui/dialogs/PasswordForm.h"
#include "ui/dialogs/RemindConfirmForm.h"
#include "ui/dialogs/StringInputForm.h"
#include "ui/dialogs/TextInputForm.h"
#include "ui/dialogs/StoreDialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace nimbrel;

namespace {

// These tests drive the dialog service with no user at hand. A test builds a Script of steps, then
// calls Show or EditLongText; the service hands the dialog to the runner that the Script
// installed, which runs the next step on the live widgets and returns the dialog's result. The
// Script must therefore exist before the call and outlive it. Steps act on the widgets and copy
// out what is to be checked later, and the outcome is compared once the call is back. The fixture
// puts this salt into the global settings, so HashString(kSalt + password) is the value the
// password question is expected to match.
const QString kSalt = QStringLiteral("SaltSaltSalt0001");

// Both fields start at values that a call must overwrite: the unknown-kind test expects false and
// an empty string, so it fails if the service returns without setting either one.
struct Outcome {
    bool cancelled = true;   // the service must reset it on entry
    QString result = QStringLiteral("stale");
};

// The meaning of length depends on the kind: a fragment length for the password question, a typing
// limit for the long-text editor, where 0 means no limit. An empty salt selects the program's own.
// The two flags are adjacent bools, so "0, false, true" asks for plain text and leaves OK shown.
Outcome Show(const QString& kind, const QString& text, int length = 0, bool hideOk = false, bool plain = false,
             const QString& salt = QString())
{
    Outcome o;
    ShowModalDialog(kind, QStringLiteral("标题"), text, length, hideOk, o.cancelled, plain, salt, o.result);
    return o;
}

// Each showing of a dialog runs the next step; a dialog shown more often than
// scripted fails the test and closes as cancelled.
class Script {
public:
    using Step = std::function<void(QDialog&)>;
    // The runner's lambda captures this, so a Script has to stay where it was built and must not
    // be moved or copied while it is installed.
    explicit Script(std::vector<Step> steps)
        : m_steps(std::move(steps)), m_runner([this](QDialog& d) { return Run(d); })
    {
    }
    int shown() const { return m_runner.calls(); }

private:
    // Takes the place of the modal loop: it shows the dialog, lets one step operate it and returns
    // the result code the service would get from a user's choice.
    int Run(QDialog& dialog)
    {
        // The long-text editor is the same window from one call to the next, so an Accepted left
        // from an earlier showing has to be wiped before the step runs.
        dialog.setResult(QDialog::Rejected);
        dialog.show();
        // Delivers the pending show and focus events first; steps check visibility and the focused
        // widget as soon as they start.
        QApplication::processEvents();
        // Answering with Rejected lets a password question that keeps asking come to an end, so
        // the test fails with a message instead of looping.
        if (m_next >= m_steps.size()) {
            ADD_FAILURE() << "dialog shown more often than scripted";
            dialog.done(QDialog::Rejected);
            return QDialog::Rejected;
        }
        // The index moves on before the step is called, so a dialog opened from inside a step
        // would get the following step, not the same one again.
        m_steps[m_next++](dialog);
        // Nothing else would close the dialog here, so each step has to end it by a click, a key,
        // reject() or a lock.
        if (dialog.isVisible()) {
            ADD_FAILURE() << "a scripted step left the dialog open";
            dialog.done(QDialog::Rejected);
        }
        return dialog.result();
    }
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    // Declared last so that it is built after the steps and the index and destroyed before them:
    // the runner is gone before anything its lambda reads.
    ScopedModalRunner m_runner;
};

// The dialog must be a TfrmPassword, as the cast is unchecked. The box is cleared first so that
// the text replaces what is there, and the characters then arrive as key events, as from a
// keyboard.
void TypePassword(QDialog& d, const QString& text)
{
    auto& p = static_cast<TfrmPassword&>(d);
    p.editPassword->clear();
    QTest::keyClicks(p.editPassword, text);
}

class ModalDialogTest : public ::testing::Test {
protected:
    // Set before each test body, because the service falls back on this salt when Show passes
    // none.
    void SetUp() override { Global().passwordSalt = kSalt; }
    void TearDown() override
    {
        // The long-text editor survives between calls, so it is released here, while the platform
        // member still exists; the next test then starts without a window left over from this one.
        ReleaseModalDialogs();
        EXPECT_EQ(platform.messages.unexpectedCount(), 0);
    }
    ScriptedPlatform platform;
};

// ---- Password ---------------------------------------------------------------------

TEST_F(ModalDialogTest, PasswordAsksUntilTheHashMatches)
{
    // Salt first, then password: the same order as in the service. This string is both the value
    // to match and, when plain text is not asked for, the result.
    const QString expected = HashString(kSalt + QStringLiteral("right-pw"));
    bool errorShownOnRetry = false;
    // The comparison happens after the dialog has closed, so a wrong password shows up as a second
    // showing, not as a dialog that stays open. The first step confirms with the mouse and the
    // second with Enter, which covers both ways in.
    Script script({
        [](QDialog& d) {
            auto& p = static_cast<TfrmPassword&>(d);
            EXPECT_TRUE(p.editPassword->text().isEmpty());
            EXPECT_FALSE(p.lblMsg->isVisible());
            TypePassword(d, QStringLiteral("wrong"));
            QTest::mouseClick(p.btnOk, Qt::LeftButton);
        },
        [&](QDialog& d) {
            auto& p = static_cast<TfrmPassword&>(d);
            // Read before typing, since the first change to the password box hides the message
            // again.
            errorShownOnRetry = p.lblMsg->isVisible();
            TypePassword(d, QStringLiteral("right-pw"));
            EXPECT_FALSE(p.lblMsg->isVisible()) << "typing hides the error again";
            QTest::keyClick(p.editPassword, Qt::Key_Return);
        },
    });
    const Outcome o = Show(DialogKind::Password, expected);
    EXPECT_EQ(script.shown(), 2);
    EXPECT_TRUE(errorShownOnRetry);
    EXPECT_FALSE(o.cancelled);
    EXPECT_EQ(o.result, expected);
    EXPECT_EQ(Global().currentDialog, nullptr) << "the password dialog is freed before the call returns";
}

TEST_F(ModalDialogTest, PasswordResultForFragmentSaltAndPlainText)
{
    // With length 10 the expected value is 20 characters: the first 10 of the hash and its last
    // 10. A match still returns the whole hash, or the typed password if plain text is wanted.
    // With a salt of its own, the hash returned is the one made with that salt.
    const QString other = QStringLiteral("OtherSalt0000002");
    const QString pw = QStringLiteral("abc123XY");
    const QString full = HashString(kSalt + pw);
    const QString fullOther = HashString(other + pw);
    struct Case {
        const char* name;
        QString expected;
        int length;
        bool plain;
        QString salt;
        QString result;
    } cases[] = {
        {"whole hash, program salt", full, 0, false, QString(), full},
        {"10-character fragment gives the whole hash", full.left(10) + full.right(10), 10, false, QString(), full},
        {"fragment, plain text wanted", full.left(10) + full.right(10), 10, true, QString(), pw},
        {"own salt", fullOther, 0, false, other, fullOther},
    };
    for (const Case& c : cases) {
        // A new Script for each case starts again at its first step. It holds one step, so a
        // password that fails to match is reported as one showing too many.
        Script script({[&](QDialog& d) {
            TypePassword(d, pw);
            QTest::mouseClick(static_cast<TfrmPassword&>(d).btnOk, Qt::LeftButton);
        }});
        const Outcome o = Show(DialogKind::Password, c.expected, c.length, false, c.plain, c.salt);
        EXPECT_EQ(script.shown(), 1) << c.name;
        EXPECT_FALSE(o.cancelled) << c.name;
        EXPECT_EQ(o.result, c.result) << c.name;
    }
    // A fragment made of other characters of the hash does not match.
    Script wrongFragment({[&](QDialog& d) {
        TypePassword(d, pw);
        QTest::mouseClick(static_cast<TfrmPassword&>(d).btnOk, Qt::LeftButton);
    },
                          [](QDialog& d) { d.reject(); }});
    // The tail is right but the head starts 5 characters late, so both ends have to be compared.
    // The right password is typed, the question comes back, and the second step rejects it; had
    // the fragment matched, cancelled would be false.
    const Outcome o = Show(DialogKind::Password, full.mid(5, 10) + full.right(10), 10);
    EXPECT_TRUE(o.cancelled);
}

TEST_F(ModalDialogTest, PasswordCancelAndTheEmptyPassword)
{
    {
        Script script({[](QDialog& d) {
            TypePassword(d, QStringLiteral("typed"));
            d.reject();
        }});
        // The typed text must not leak into the result: a cancelled question hands back an empty
        // string.
        const Outcome o = Show(DialogKind::Password, HashString(kSalt + QStringLiteral("x")));
        EXPECT_TRUE(o.cancelled);
        EXPECT_TRUE(o.result.isEmpty());
    }
    {
        // An expected value that matches the empty password returns at once.
        Script script({});
        // Hashing the salt alone is hashing it with an empty password after it. Plain text is
        // asked for, so the result is that empty password and not its hash.
        const Outcome o = Show(DialogKind::Password, HashString(kSalt), 0, false, true);
        EXPECT_EQ(script.shown(), 0);
        EXPECT_FALSE(o.cancelled);
        EXPECT_TRUE(o.result.isEmpty());
    }
}

TEST(ModalDialogPasswordForm, ScrubOverwritesBeforeClearing)
{
    QStringList seen;   // outlives the form, whose destructor scrubs once more
    TfrmPassword form;
    form.editPassword->setText(QStringLiteral("secret"));
    // Connected after the secret is set, so the list holds just the changes made by the scrub: the
    // filler, then the empty text.
    QObject::connect(form.editPassword, &QLineEdit::textChanged, [&](const QString& t) { seen << t; });
    form.ScrubPassword();
    ASSERT_EQ(seen.size(), 2);
    // The filler is 16 characters although the secret has 6, so its length does not give away that
    // of the password.
    EXPECT_EQ(seen[0].size(), 16);
    EXPECT_NE(seen[0], QStringLiteral("secret"));
    EXPECT_TRUE(seen[1].isEmpty());
}

// ---- Key-entry mode ---------------------------------------------------------------

TEST(KeyEntryTable, CodesAsTheSenderGivesThem)
{
    // Shift matters for letters alone: 65 gives "a", or "A" with Shift, while 221 gives "]" and 13
    // is Enter even with Shift held. The range 65 to 90 is tested at both ends and one step
    // outside: 64 and 91 are appended as the characters with those codes.
    struct Case {
        int code;
        bool shift;
        KeyEntryAction::Kind kind;
        QString text;
    } cases[] = {
        {8, false, KeyEntryAction::Backspace, {}},
        {13, true, KeyEntryAction::Enter, {}},
        {186, false, KeyEntryAction::Append, QStringLiteral(";")},
        {187, false, KeyEntryAction::Append, QStringLiteral("=")},
        {189, false, KeyEntryAction::Append, QStringLiteral("-")},
        {190, false, KeyEntryAction::Append, QStringLiteral(".")},
        {219, false, KeyEntryAction::Append, QStringLiteral("[")},
        {221, true, KeyEntryAction::Append, QStringLiteral("]")},
        {65, false, KeyEntryAction::Append, QStringLiteral("a")},
        {90, false, KeyEntryAction::Append, QStringLiteral("z")},
        {65, true, KeyEntryAction::Append, QStringLiteral("A")},
        {90, true, KeyEntryAction::Append, QStringLiteral("Z")},
        {64, true, KeyEntryAction::Append, QStringLiteral("@")},   // just below the letters
        {91, false, KeyEntryAction::Append, QStringLiteral("[")},  // just above them
        {55, false, KeyEntryAction::Append, QStringLiteral("7")},
    };
    for (const Case& c : cases) {
        const KeyEntryAction a = KeyEntryFor(c.code, c.shift);
        EXPECT_EQ(a.kind, c.kind) << c.code;
        EXPECT_EQ(a.text, c.text) << c.code;
    }
}

TEST(KeyEntryTable, QtKeysGiveTheSenderCodes)
{
    // The other half of the path: KeyEntryCode turns a Qt key into the code that KeyEntryFor
    // takes. Return and keypad Enter share 13, letters and digits keep their own character code,
    // and a key with nothing to enter gives -1.
    struct Case {
        int key;
        int code;
    } cases[] = {
        {Qt::Key_Backspace, 8}, {Qt::Key_Return, 13}, {Qt::Key_Enter, 13},   {Qt::Key_Semicolon, 186},
        {Qt::Key_Equal, 187},   {Qt::Key_Minus, 189}, {Qt::Key_Period, 190}, {Qt::Key_BracketLeft, 219},
        {Qt::Key_BracketRight, 221}, {Qt::Key_Q, 81}, {Qt::Key_5, 53},       {Qt::Key_Comma, ','},
        {Qt::Key_Shift, -1},    {Qt::Key_F1, -1},
    };
    for (const Case& c : cases) {
        // The event carries no text, so the code has to come from the key itself.
        QKeyEvent e(QEvent::KeyPress, c.key, Qt::NoModifier);
        EXPECT_EQ(KeyEntryCode(e), c.code) << c.key;
    }
}

TEST_F(ModalDialogTest, KeyEntryModeTypesForwardedKeysAndEnterAccepts)
{
    const QString pw = QStringLiteral("aB;-");
    bool helpShown = false;
    bool okHidden = false;
    Script script({[&](QDialog& d) {
        auto& p = static_cast<TfrmPassword&>(d);
        // Copied to locals inside the step, because the password dialog is freed before Show
        // returns.
        okHidden = !p.btnOk->isVisible();
        helpShown = p.lblHelp->isVisible();
        // Keys go to the form and not to its edit, so it is the form's own forwarding that fills
        // the box. sendEvent delivers at once, which is why an event on the stack is enough.
        auto send = [&](int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
            QKeyEvent e(QEvent::KeyPress, key, mods);
            QCoreApplication::sendEvent(&p, &e);
        };
        // The box goes "a", "ax", back to "a", then "aB", "aB;" and "aB;-"; Return then accepts,
        // with no OK button to press.
        send(Qt::Key_A);
        send(Qt::Key_X);
        send(Qt::Key_Backspace);
        send(Qt::Key_B, Qt::ShiftModifier);
        send(Qt::Key_Semicolon);
        send(Qt::Key_Minus);
        EXPECT_EQ(p.editPassword->cursorPosition(), p.editPassword->text().size());
        send(Qt::Key_Return);
    }});
    // Hiding OK is what turns key entry on. Plain text is asked for so that the result shows the
    // exact characters that were built up.
    const Outcome o = Show(DialogKind::Password, HashString(kSalt + pw), 0, true, true);
    EXPECT_TRUE(okHidden);
    EXPECT_TRUE(helpShown);
    EXPECT_FALSE(o.cancelled);
    EXPECT_EQ(o.result, pw);
}

TEST(KeyEntryMode, IgnoredWhileOkIsShown)
{
    // The form is not shown, so btnOk->isVisible() is false in both halves; the form has to tell
    // the modes apart by some other state.
    TfrmPassword form;
    form.SetKeyEntryMode(false);
    form.KeyEntryChar(65, false);
    EXPECT_TRUE(form.editPassword->text().isEmpty());
    form.SetKeyEntryMode(true);
    form.KeyEntryChar(65, false);
    EXPECT_EQ(form.editPassword->text(), QStringLiteral("a"));
}

// ---- RemindConfirm ----------------------------------------------------------------

TEST_F(ModalDialogTest, RemindConfirmReportsTheBoxAlsoWhenCancelled)
{
    // The result is the box and the flag is the button, each independent of the other: "-1" when
    // ticked and "0" when not, also after Cancel. All four combinations are run.
    struct Case {
        bool tick;
        bool accept;
        const char* result;
    } cases[] = {{false, true, "0"}, {true, true, "-1"}, {true, false, "-1"}, {false, false, "0"}};
    for (const Case& c : cases) {
        QString shownText;
        QString caption;
        Script script({[&](QDialog& d) {
            auto& r = static_cast<TfrmRemindConfirm&>(d);
            shownText = r.lblMsg->text();
            caption = r.windowTitle();
            EXPECT_EQ(QApplication::focusWidget(), r.btnOk);
            // Set in both directions, so the case does not depend on how the box stands when the
            // dialog opens.
            r.chkEnableWindow->setChecked(c.tick);
            QTest::mouseClick(c.accept ? r.btnOk : r.btnCancel, Qt::LeftButton);
        }});
        const Outcome o = Show(DialogKind::RemindConfirm, QStringLiteral("请修改初始密码"));
        EXPECT_EQ(shownText, QStringLiteral("请修改初始密码"));
        EXPECT_EQ(caption, QStringLiteral("标题"));
        EXPECT_EQ(o.cancelled, !c.accept);
        EXPECT_EQ(o.result, QString::fromLatin1(c.result));
    }
}

// ---- Text editors -----------------------------------------------------------------

TEST_F(ModalDialogTest, TextInputSavesAndCancels)
{
    // A QPointer turns null when its dialog is deleted, so the later comparison cannot be
    // satisfied by a new window that happens to get the old address.
    QPointer<QDialog> first;
    {
        Script script({[&](QDialog& d) {
            auto& t = static_cast<TfrmTextInput&>(d);
            first = &d;
            EXPECT_EQ(t.txtEditor->toPlainText(), QStringLiteral("第一行\n第二行"));
            // Loading the text must not count as an edit, or cancelling an untouched editor would
            // ask a question.
            EXPECT_FALSE(t.modified);
            EXPECT_EQ(QApplication::focusWidget(), t.txtEditor);
            // appendPlainText starts a new line, which is why the result has "\nmore" and not
            // "more" directly after the second line.
            t.txtEditor->appendPlainText(QStringLiteral("more"));
            QTest::mouseClick(t.btnSave, Qt::LeftButton);
        }});
        const Outcome o = Show(DialogKind::TextInput, QStringLiteral("第一行\n第二行"), 100);
        EXPECT_FALSE(o.cancelled);
        EXPECT_EQ(o.result, QStringLiteral("第一行\n第二行\nmore"));
    }
    {
        // Unchanged: Cancel closes without a question. The editor is the same
        // window as before.
        Script script({[&](QDialog& d) {
            EXPECT_EQ(&d, first.data());
            QTest::mouseClick(static_cast<TfrmTextInput&>(d).btnCancel, Qt::LeftButton);
        }});
        // The earlier showing was edited, so this also needs the modified state to be reset on
        // loading. The result is empty after Cancel, not the "x" that was passed in.
        const Outcome o = Show(DialogKind::TextInput, QStringLiteral("x"), 0);
        EXPECT_TRUE(o.cancelled);
        EXPECT_TRUE(o.result.isEmpty());
        EXPECT_TRUE(platform.messages.records().empty());
    }
}

TEST_F(ModalDialogTest, CancellingEditsAsksAndNoKeepsTheEdits)
{
    // Answers are used in the order queued: No for the click on Cancel, which keeps the editor
    // open, then Yes for Esc, which closes it. Both ways out ask the same question.
    platform.messages.QueueAnswer(Answer::No);
    platform.messages.QueueAnswer(Answer::Yes);
    bool stillOpen = false;
    QString keptText;
    Script script({[&](QDialog& d) {
        auto& t = static_cast<TfrmTextInput&>(d);
        t.txtEditor->setPlainText(QStringLiteral("changed"));
        QTest::mouseClick(t.btnCancel, Qt::LeftButton);   // No
        stillOpen = t.isVisible();
        keptText = t.txtEditor->toPlainText();
        QTest::keyClick(&t, Qt::Key_Escape);               // Yes
    }});
    const Outcome o = Show(DialogKind::TextInput, QStringLiteral("original"), 0);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(keptText, QStringLiteral("changed"));
    // Must be an ASSERT, since the lines below index into the records.
    ASSERT_EQ(platform.messages.records().size(), 2u);
    EXPECT_EQ(platform.messages.records()[0].text, QStringLiteral("是否要放弃修改？"));
    EXPECT_EQ(platform.messages.records()[0].caption, QStringLiteral("请确认"));
    EXPECT_TRUE(o.cancelled);
    EXPECT_TRUE(o.result.isEmpty());
}

TEST_F(ModalDialogTest, TextInputHoldsTypingToItsLengthAndKeepsALongerTextWhole)
{
    // A stored text longer than the limit (an import, an older file) is shown
    // and saved whole; only what is typed or pasted is held to the limit: a
    // key past it does nothing, a paste that would go past it is refused
    // whole (never cut), and the text around it stays as it was.
    enum Via { Keys, Paste, InputMethod }; // how `typed` comes in
    // A cursor of -2 selects the last three characters. A text already over the limit may grow
    // back to its loaded length: "1234567" with limit 5 loses two to become "12345", then takes A
    // and B to reach 7 and drops C. A paste counts what it replaces: "abcde" less "cde" plus "XYZ"
    // is 5 and fits, while "abc" plus "XYZ" is 6 and is refused whole.
    const struct {
        const char* name;
        QString text;
        int length;
        int cursor;   // -1: at the end
        int backspaces;
        QString typed;
        Via via;
        QString result;
    } cases[] = {
        {"typing stops at the limit", "123", 5, -1, 0, "4567", Keys, "12345"},
        {"longer text whole, typing adds nothing", "1234567", 5, -1, 0, "89", Keys, "1234567"},
        {"longer text, typing in the middle", "1234567", 5, 2, 0, "x", Keys, "1234567"},
        {"longer text, room made by deleting", "1234567", 5, -1, 2, "ABC", Keys, "12345AB"},
        {"paste that fits, in the middle", "abc", 5, 1, 0, "XY", Paste, "aXYbc"},
        {"paste past the limit refused whole", "abc", 5, 1, 0, "XYZ", Paste, "abc"},
        {"paste over a selection counts what it replaces", "abcde", 5, -2, 0, "XYZ", Paste, "abXYZ"},
        {"input method text that fits", "abc", 5, -1, 0, "中文", InputMethod, "abc中文"},
        {"input method text past the limit refused whole", "abc", 5, -1, 0, "中文字", InputMethod, "abc"},
        {"typing in the middle keeps the tail", "abc", 5, 1, 0, "XYZ", Keys, "aXYbc"},
        {"no limit", "1234567", 0, -1, 0, "89", Keys, "123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString shown;
        QString refusedHint;
        Script script({[&](QDialog& d) {
            auto& t = static_cast<TfrmTextInput&>(d);
            shown = t.txtEditor->toPlainText();
            QTextCursor cursor = t.txtEditor->textCursor();
            if (c.cursor == -2) { // the last three characters selected
                // The anchor goes three characters before the end and the position to the end, so
                // that "cde" of "abcde" is what the paste replaces.
                cursor.setPosition(int(shown.size()) - 3);
                cursor.setPosition(int(shown.size()), QTextCursor::KeepAnchor);
            } else {
                cursor.setPosition(c.cursor < 0 ? int(shown.size()) : c.cursor);
            }
            t.txtEditor->setTextCursor(cursor);
            for (int i = 0; i < c.backspaces; ++i)
                QTest::keyClick(t.txtEditor, Qt::Key_Backspace);
            if (c.via == Keys) {
                // Each character is an event of its own, so the limit cuts in between them: "4567"
                // after "123" leaves "12345". A paste or an input method commit comes in one piece
                // and is taken or refused as such.
                QTest::keyClicks(t.txtEditor, c.typed);
            } else {
                if (c.via == Paste) {
                    QGuiApplication::clipboard()->setText(c.typed);
                    QTest::keySequence(t.txtEditor, QKeySequence::Paste);
                } else {
                    QInputMethodEvent commit;
                    commit.setCommitString(c.typed);
                    QCoreApplication::sendEvent(t.txtEditor, &commit);
                }
                // Read while the editor is still open, right after the input that may have raised
                // the hint.
                refusedHint = QToolTip::isVisible() ? QToolTip::text() : QString();
                QToolTip::hideText();
            }
            QTest::mouseClick(t.btnSave, Qt::LeftButton);
        }});
        const Outcome o = Show(DialogKind::TextInput, c.text, c.length);
        EXPECT_EQ(shown, c.text);
        EXPECT_FALSE(o.cancelled);
        EXPECT_EQ(o.result, c.result);
        if (c.via != Keys) {
            // In these cases an accepted input changes the text, so a result equal to the original
            // means a refusal and must come with the hint. "XYZ" into "abc" expects
            // InputTooLongHint(5); "XY" expects no hint. Typed keys are left out of this check.
            EXPECT_EQ(refusedHint, o.result == c.text ? InputTooLongHint(c.length) : QString());
        }
    }
}

// A line too long to wrap (wrapping it would hold the window for minutes),
// shown or pasted, is shown unwrapped; a text of short lines wraps.
TEST_F(ModalDialogTest, TextInputLeavesALineTooLongToWrapUnwrapped)
{
    // One character over the longest line that still wraps, so the test sits right at the
    // boundary.
    const QString blob(TLimitedTextEdit::kLongestWrappedLine + 1, QLatin1Char('b'));
    QPlainTextEdit::LineWrapMode shownMode{};
    QPlainTextEdit::LineWrapMode pastedMode{};
    QPlainTextEdit::LineWrapMode shortMode{};
    // One script serves two calls, one step each. As the editor window is kept, the second step
    // also proves that wrapping comes back after a text that had switched it off.
    Script script({[&](QDialog& d) {
                       auto& t = static_cast<TfrmTextInput&>(d);
                       shownMode = t.txtEditor->lineWrapMode();
                       QTest::mouseClick(t.btnCancel, Qt::LeftButton);
                   },
                   [&](QDialog& d) {
                       auto& t = static_cast<TfrmTextInput&>(d);
                       // Taken before the paste, which changes the mode of the same editor.
                       shortMode = t.txtEditor->lineWrapMode();
                       QGuiApplication::clipboard()->setText(blob);
                       QTest::keySequence(t.txtEditor, QKeySequence::Paste);
                       pastedMode = t.txtEditor->lineWrapMode();
                       QTest::mouseClick(t.btnSave, Qt::LeftButton);
                   }});
    Show(DialogKind::TextInput, blob);
    EXPECT_EQ(shownMode, QPlainTextEdit::NoWrap);
    const Outcome o = Show(DialogKind::TextInput, QStringLiteral("short\nlines"));
    EXPECT_EQ(shortMode, QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(pastedMode, QPlainTextEdit::NoWrap);
    // The step does not move the cursor, so the blob landing after "lines" shows that the editor
    // opens with the cursor at the end.
    EXPECT_EQ(o.result, QStringLiteral("short\nlines") + blob);
    // The clipboard is shared by the whole process, so the long text is not left there for later
    // tests.
    QGuiApplication::clipboard()->clear();
}

TEST_F(ModalDialogTest, StringInputIgnoresTheLengthArgument)
{
    const QString longText(70, QLatin1Char('x'));
    Script script({[&](QDialog& d) {
        auto& s = static_cast<TfrmStringInput&>(d);
        // The passed length of 5 has no effect; the form has its own limit of 60, and a
        // 70-character text is cut to it on loading, unlike in the long-text editor.
        EXPECT_EQ(s.editText->text(), longText.left(60));
        s.editText->setText(QStringLiteral("新名字"));
        QTest::keyClick(s.editText, Qt::Key_Return);
    },
                   [&](QDialog& d) {
                       QTest::mouseClick(static_cast<TfrmStringInput&>(d).btnCancel, Qt::LeftButton);
                   }});
    Outcome o = Show(DialogKind::StringInput, longText, 5);
    EXPECT_FALSE(o.cancelled);
    EXPECT_EQ(o.result, QStringLiteral("新名字"));
    o = Show(DialogKind::StringInput, QStringLiteral("abc"));
    EXPECT_TRUE(o.cancelled);
    EXPECT_TRUE(o.result.isEmpty());
}

TEST_F(ModalDialogTest, ALockClosesTheLongTextEditorAsCancelled)
{
    Script script({[](QDialog& d) {
        static_cast<TfrmTextInput&>(d).txtEditor->setPlainText(QStringLiteral("typed before the lock"));
        // Called while the dialog is still running, as a lock would be. The return value is the
        // number of dialogs closed. The text has been changed by now, yet no question may hold up
        // the closing.
        EXPECT_EQ(CloseStoreDialogs(), 1);
    }});
    // The text is both input and output: when EditLongText returns false, the caller's string must
    // be as it was.
    QString text = QStringLiteral("stored");
    EXPECT_FALSE(EditLongText(text, QStringLiteral("输入备注"), nullptr, 200));
    EXPECT_EQ(text, QStringLiteral("stored"));
    EXPECT_TRUE(platform.messages.records().empty()) << "a lock asks nothing";
}

TEST_F(ModalDialogTest, ALockClosesThePasswordQuestionAsCancelled)
{
    const QString pw = QStringLiteral("right-pw");
    Script script({[&](QDialog& d) {
        TypePassword(d, pw);
        // The box holds the right password but OK was not pressed. If the service compared the
        // text without regard to how the dialog closed, it would return the hash here.
        EXPECT_EQ(CloseStoreDialogs(), 1);
    }});
    const Outcome o = Show(DialogKind::Password, HashString(kSalt + pw));
    EXPECT_TRUE(o.cancelled);
    EXPECT_TRUE(o.result.isEmpty()) << "a lock hands back nothing, not even a typed right password";
}

TEST_F(ModalDialogTest, EditLongTextReplacesTheTextOnSave)
{
    QString caption;
    Script script({[&](QDialog& d) {
        auto& t = static_cast<TfrmTextInput&>(d);
        caption = t.windowTitle();
        t.txtEditor->setPlainText(QStringLiteral("北京市\n海淀区"));
        QTest::mouseClick(t.btnSave, Qt::LeftButton);
    }});
    QString text = QStringLiteral("old");
    EXPECT_TRUE(EditLongText(text, QStringLiteral("输入地址"), nullptr));
    EXPECT_EQ(text, QStringLiteral("北京市\n海淀区"));
    EXPECT_EQ(caption, QStringLiteral("输入地址"));
}

TEST_F(ModalDialogTest, AnUnknownKindDoesNothing)
{
    Script script({});
    // The kind is matched exactly, so "password" in lower case is not the password question. The
    // flag comes back false although nothing was shown, so a caller cannot tell an unknown kind
    // from an accepted empty result by looking at it.
    for (const QString& kind : {QStringLiteral("password"), QStringLiteral("Other"), QString()}) {
        const Outcome o = Show(kind, QStringLiteral("x"));
        EXPECT_FALSE(o.cancelled);
        EXPECT_TRUE(o.result.isEmpty());
    }
    EXPECT_EQ(script.shown(), 0);
}

// ---- Input helpers ----------------------------------------------------------------

TEST_F(ModalDialogTest, IsInputEmptyReportsAndFocuses)
{
    // Blanks and tabs count as empty, but " a " does not. The message quotes the caption without
    // its closing colon, full-width or ASCII, so "Password:" becomes "Password"; a caption with no
    // colon is quoted as it stands.
    struct Case {
        QString typed;
        QString caption;
        bool empty;
        QString message;
    } cases[] = {
        {QString(), QStringLiteral("当前密码："), true, QStringLiteral("请输入\"当前密码\"。")},
        {QStringLiteral("   "), QStringLiteral("新密码："), true, QStringLiteral("请输入\"新密码\"。")},
        {QStringLiteral("\t"), QStringLiteral("Password:"), true, QStringLiteral("请输入\"Password\"。")},
        {QString(), QStringLiteral("再输一次"), true, QStringLiteral("请输入\"再输一次\"。")},
        {QStringLiteral(" a "), QStringLiteral("新密码："), false, QString()},
    };
    QWidget form;
    auto* other = new QLineEdit(&form);
    auto* edit = new QLineEdit(&form);
    form.show();
    // hasFocus() is true only in the active window, so the form has to be shown and activated
    // before focus can be checked.
    QApplication::setActiveWindow(&form);
    for (const Case& c : cases) {
        // Dropping the records of the previous case lets a size of 1 mean one message from this
        // call.
        platform.messages.Clear();
        // Focus starts on the other edit, so it must move when the input is empty and stay put
        // when it is not.
        other->setFocus();
        edit->setText(c.typed);
        EXPECT_EQ(IsInputEmpty(edit, c.caption), c.empty) << c.caption.toStdString();
        if (c.empty) {
            ASSERT_EQ(platform.messages.records().size(), 1u);
            EXPECT_EQ(platform.messages.records()[0].text, c.message);
            EXPECT_TRUE(edit->hasFocus());
        } else {
            EXPECT_TRUE(platform.messages.records().empty());
            EXPECT_TRUE(other->hasFocus());
        }
    }
}

TEST(SelectComboItem, SelectsTheFirstEqualItemOnly)
{
    QComboBox combo;
    // "2" appears at 1 and 3 to show that the first one wins, and "10" begins with "1" to show
    // that a shared beginning is not a match.
    combo.addItems({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("10"), QStringLiteral("2")});
    combo.setCurrentIndex(0);
    SelectComboItem(&combo, QStringLiteral("2"));
    EXPECT_EQ(combo.currentIndex(), 1);
    SelectComboItem(&combo, QStringLiteral("10"));
    EXPECT_EQ(combo.currentIndex(), 2);
    SelectComboItem(&combo, QStringLiteral("7"));   // none: unchanged
    EXPECT_EQ(combo.currentIndex(), 2);
    // The trailing space keeps this from equalling "1"; if the text were trimmed, the index would
    // jump to 0.
    SelectComboItem(&combo, QStringLiteral("1 "));
    EXPECT_EQ(combo.currentIndex(), 2);
}

} // namespace
