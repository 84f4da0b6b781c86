// The keys of the dialogs: Enter presses the focused button or else the
// default one, Esc cancels, and every dialog shows a button that closes it
// (without a window manager there is no title bar to close it with).

#include "platform/Scripted.h"
#include "ui/dialogs/DialogButtons.h"
#include "ui/dialogs/PasswordForm.h"
#include "ui/dialogs/RemindConfirmForm.h"
#include "ui/dialogs/StringInputForm.h"
#include "ui/dialogs/TextInputForm.h"
#include "ui/dialogs/LoginForm.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace nimbrel;

namespace {

struct DialogCase {
    const char* name;
    std::function<std::unique_ptr<QDialog>()> make;
    const char* okName; // the button Enter presses from an edit
    const char* cancelName; // the visible button that closes the dialog
};

std::vector<DialogCase> Cases()
{
    return {
        {"password question", [] { return std::make_unique<TfrmPassword>(); }, "btnOk", "btnCancel"},
        {"password question, key entry",
         [] {
             auto d = std::make_unique<TfrmPassword>();
             d->SetKeyEntryMode(true);
             return std::unique_ptr<QDialog>(std::move(d));
         },
         nullptr, "btnCancel"},
        {"login", [] { return std::make_unique<TfrmLogin>(QStringLiteral("123"), true); }, "btnOk", "btnClose"},
        {"reminder", [] { return std::make_unique<TfrmRemindConfirm>(); }, "btnOk", "btnCancel"},
        {"one-line editor", [] { return std::make_unique<TfrmStringInput>(); }, "btnSave", "btnCancel"},
        {"long-text editor", [] { return std::make_unique<TfrmTextInput>(); }, "btnSave", "btnCancel"},
    };
}

void ShowAndSettle(QDialog& d)
{
    d.setResult(-1);
    d.show();
    QApplication::processEvents();
}

class DialogKeysTest : public ::testing::TestWithParam<DialogCase> {
protected:
    ScriptedPlatform platform;
};

TEST_P(DialogKeysTest, EnterEscAndAVisibleCloseButton)
{
    const DialogCase& c = GetParam();

    { // A visible button closes the dialog as cancelled.
        auto d = c.make();
        ShowAndSettle(*d);
        auto* cancel = d->findChild<QPushButton*>(QString::fromLatin1(c.cancelName));
        ASSERT_TRUE(cancel);
        EXPECT_TRUE(cancel->isVisible());
        cancel->click();
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), QDialog::Rejected);
    }
    { // Esc cancels, wherever the focus is.
        auto d = c.make();
        ShowAndSettle(*d);
        QWidget* focus = d->focusWidget() ? d->focusWidget() : d.get();
        QTest::keyClick(focus, Qt::Key_Escape);
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), QDialog::Rejected);
    }
    { // Enter on the focused cancel button cancels: it does not press the default.
        auto d = c.make();
        ShowAndSettle(*d);
        auto* cancel = d->findChild<QPushButton*>(QString::fromLatin1(c.cancelName));
        cancel->setFocus();
        QTest::keyClick(cancel, Qt::Key_Return);
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), QDialog::Rejected);
    }
    if (c.okName) { // Enter in a one-line edit (or on the focused OK) presses OK.
        auto d = c.make();
        ShowAndSettle(*d);
        auto* ok = d->findChild<QPushButton*>(QString::fromLatin1(c.okName));
        ASSERT_TRUE(ok);
        EXPECT_TRUE(ok->isDefault());
        QWidget* target = d->findChild<QLineEdit*>();
        if (!target)
            target = ok;
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), QDialog::Accepted);
    }
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogKeysTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DialogCase>& info) {
                             std::string n;
                             for (const char ch : std::string(info.param.name))
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// Enter that a control uses itself stays with it; a default button that is
// hidden or disabled is not pressed.
TEST(DialogKeys, ControlsKeepTheirOwnEnterAndAnUnusableDefaultIsNotPressed)
{
    ScriptedPlatform platform;
    QDialog d;
    auto* memo = new QPlainTextEdit(&d);
    auto* edit = new QLineEdit(&d);
    QPushButton* ok = NewDialogButton(QStringLiteral("确定"), QStringLiteral("btnOk"), &d);
    int pressed = 0;
    QObject::connect(ok, &QPushButton::clicked, &d, [&] { ++pressed; });
    auto* root = new QVBoxLayout(&d);
    root->addWidget(memo);
    root->addWidget(edit);
    root->addLayout(NewButtonRow({ok}));
    SetDialogKeys(d, ok);
    ShowAndSettle(d);

    memo->setFocus();
    QTest::keyClick(memo, Qt::Key_Return);
    EXPECT_EQ(memo->toPlainText(), QStringLiteral("\n"));
    EXPECT_EQ(pressed, 0);

    ok->setEnabled(false);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(pressed, 0);
    EXPECT_TRUE(d.isVisible());

    ok->setEnabled(true);
    QTest::keyClick(edit, Qt::Key_Return, Qt::ControlModifier); // not plain Enter
    EXPECT_EQ(pressed, 0);
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(pressed, 1);
}

} // namespace
