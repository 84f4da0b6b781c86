// The program as a user leaves it locked, for test_memory_at_lock: the main
// window with its two real pages on the offscreen platform (every platform
// service scripted). It types a contact and a password entry, locks, types
// a wrong and then the right password on the lock panel, so that both
// stores are read back from their files and shown, locks again, then prints
// "locked" and waits to be dumped and stopped.
//   locked_memory_probe <folder> <seed>
// The values it types are made from the seed (see ProbeValues in
// locked_memory_probe.h), so that they appear nowhere in its arguments.
#include "tests/ui/main/locked_memory_probe.h"

#include "contacts/ContactForm.h"
#include "core/Config.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "passbox/PassboxForm.h"
#include "platform/Scripted.h"
#include "ui/main/MainForm.h"
#include "ui/main/NimbrelApplication.h"
#include "ui/widgets/DataTreeModel.h"
#include "ui/widgets/DataTreeView.h"

#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>

#include <cstdio>

using namespace nimbrel;

namespace {

QString Shown(QWidget* widget)
{
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        return line->text();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(widget))
        return memo->toPlainText();
    return QString();
}

// Types the text as keystrokes into an edit that then shows it (or ends
// with it, after a placeholder the typing did not replace), and wipes the
// probe's own copy.
bool Type(QWidget* widget, QString text)
{
    widget->setFocus();
    QTest::keyClicks(widget, text);
    QApplication::processEvents();
    const bool shown = Shown(widget).endsWith(text);
    WipeString(text);
    return shown;
}

int Fail(const char* what)
{
    std::fprintf(stderr, "probe: %s\n", what);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    NimbrelApplication app(argc, argv);
    if (argc != 3)
        return Fail("usage: locked_memory_probe <folder> <seed>");
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString seed = QString::fromLatin1(argv[2]);

    ScriptedPlatform platform;
    SetFolders(folder + QStringLiteral("/app/"), QStringLiteral(NIMBREL_BIN_DIR_BUILT "/"));
    QDir().mkpath(Global().dataFolder);
    Global().config = OpenConfiguration(Global().dataFolder, 1, QStringLiteral("123456"));
    Global().passwordSalt = Global().config->GetProp(slot::PasswordSalt).GetText();
    Global().storedHash = StoredPasswordHash(*Global().config);
    Global().loginKdf = ReadLoginKdf(*Global().config);
    DeriveSessionKey(QStringLiteral("123456"));

    MainWindowSetup setup;
    setup.contactsView = [](QWidget* page) { return MakeContactsView(page); };
    setup.passboxView = [](QWidget* page) { return MakePassboxView(page); };
    setup.skinFolder = QStringLiteral(NIMBREL_BIN_DIR_BUILT "/Skin");
    TfrmMain w(setup);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w))
        return Fail("the window does not show");
    auto* pages = w.findChild<QTabWidget*>(QStringLiteral("pgMain"));
    auto* contacts = w.findChild<TfrmContact*>();
    auto* box = w.findChild<TfrmPassbox*>();
    if (!pages || !contacts || !box)
        return Fail("the pages are missing");

    // A contact: its name and a second field typed in.
    pages->setCurrentWidget(contacts->parentWidget());
    contacts->PreparePopup(nullptr);
    contacts->muTypeNewNameClick();
    auto* name = contacts->findChild<QLineEdit*>(QStringLiteral("editDetail0"));
    auto* field = contacts->findChild<QLineEdit*>(QStringLiteral("editDetail1"));
    if (!name || !field)
        return Fail("the contact's edits are missing");
    if (!Type(name, ProbeValue(seed, ProbeField::ContactName)))
        return Fail("an edit does not show what was typed");
    if (!Type(field, ProbeValue(seed, ProbeField::ContactField)))
        return Fail("an edit does not show what was typed");

    // A password entry in the first category: title, account, password, note.
    pages->setCurrentWidget(box->parentWidget());
    QApplication::processEvents();
    TDataTreeNode* category = box->Tree()->DataModel()->Root()->Child(0);
    if (!category)
        return Fail("the password box has no category");
    box->PreparePopup(category);
    box->muTypeNewNameClick();
    const auto boxEdit = [box](const char* name) { return box->findChild<QLineEdit*>(QString::fromLatin1(name)); };
    QLineEdit* title = boxEdit("editSecretName");
    QLineEdit* account = boxEdit("editUserName");
    QLineEdit* password = boxEdit("editPassword");
    auto* memo = box->findChild<QPlainTextEdit*>(QStringLiteral("editMemo"));
    if (!title || !account || !password || !memo)
        return Fail("the entry's edits are missing");
    if (!Type(title, ProbeValue(seed, ProbeField::EntryTitle)))
        return Fail("an edit does not show what was typed");
    if (!Type(account, ProbeValue(seed, ProbeField::EntryAccount)))
        return Fail("an edit does not show what was typed");
    if (!Type(password, ProbeValue(seed, ProbeField::EntryPassword)))
        return Fail("an edit does not show what was typed");
    if (!Type(memo, ProbeValue(seed, ProbeField::EntryNote)))
        return Fail("an edit does not show what was typed");

    if (!w.LockData() || !w.IsLocked())
        return Fail("the window does not lock");
    // On the lock panel a wrong password first, then the right one typed over
    // it: the stores open again from their files, each page showing its row.
    auto* pass = w.findChild<QLineEdit*>(QStringLiteral("editPass"));
    if (!pass)
        return Fail("the lock panel has no password edit");
    if (!Type(pass, ProbeValue(seed, ProbeField::WrongPassword)))
        return Fail("the password edit does not show what was typed");
    QTest::keyClick(pass, Qt::Key_Return);
    if (!w.IsLocked())
        return Fail("a wrong password unlocked the window");
    QTest::keyClicks(pass, QStringLiteral("123456"));
    QTest::keyClick(pass, Qt::Key_Return);
    QApplication::processEvents();
    if (w.IsLocked() || !contacts->IsStoreOpen() || !box->IsStoreOpen())
        return Fail("the right password does not unlock");
    if (!account->text().endsWith(ProbeValue(seed, ProbeField::EntryAccount).right(8)))
        return Fail("the password box does not show the entry again");
    if (!w.LockData() || !w.IsLocked())
        return Fail("the window does not lock again");

    // As a program left locked: its event loop has run for a moment.
    QTest::qWait(500);
    std::printf("locked\n");
    std::fflush(stdout);
    return app.exec();
}
