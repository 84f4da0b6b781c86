// The password box page: first use, the detail form writing into the row, the
// masked and the plain password edit, categories, new and deleted nodes, the
// drop rule, the search, the secret clipboard, saving and reopening, and a
// store that cannot be read.

#include "passbox/PassboxForm.h"

#include "core/CryptUtils.h"
#include "core/FileUtils.h"
#include "core/FormatLimits.h"
#include "core/Global.h"
#include "core/Password.h"
#include "platform/Scripted.h"
#include "tests/FormChild.h"
#include "ui/dialogs/InputLimit.h"
#include "ui/widgets/DataTreeView.h"

#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QToolButton>

#include <functional>
#include <memory>

using namespace nimbrel;
using nimbrel::testing::FormChild;
using namespace nimbrel::passbox;

namespace {

// The password behind the session key in almost every test. rekeyedStoreOpensUnchanged swaps in
// another one for a while and has to put this one back before it ends.
const QString kLoginPassword = QStringLiteral("open-sesame-1");

// A file that cannot be opened and an empty file both give an empty array, so a caller has to
// compare with content that is not empty, as both uses here do.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opens the popup menu for the node as a right click would, and closes it
// again (the command is then run by the test, as a click on it would).
void PopupOn(TfrmPassbox& form, TDataTreeNode* node)
{
    // A failing check macro returns from this helper only. The failure is recorded, but the
    // calling test runs on and may then fail a second time on the menu command that follows.
    QVERIFY(node);
    // The rectangle is asked of the view by the node's model index. An invalid one means the view
    // has no place for the node, so there would be no point to click on.
    const QRect rect = form.Tree()->visualRect(form.Tree()->DataModel()->IndexOf(node));
    QVERIFY(rect.isValid());
    QVERIFY(form.tvTypeContextPopup(rect.center()));
    // The node noted here has to outlast the hiding of the menu, because the tests call
    // muTypeNewNameClick, muTypeNewClick and muTypeDeleteClick only after this helper has
    // returned.
    QCOMPARE(form.PopupNode(), node);
    FormChild<QMenu>(form, "pmType")->hide();
}

// Counts top-level nodes from 0, in tree order. After a first use, 0 is 网站, 1 is 邮箱, 2 is 游戏, 3 is
// 软件, 4 is 论坛 and 5 is 其它. Deleting or moving a category shifts the positions behind it.
TDataTreeNode* TopNode(TfrmPassbox& form, int position)
{
    return form.Tree()->DataModel()->Root()->Child(position);
}

} // namespace

// Each test slot runs between init and cleanup with its own empty data folder and its own scripted
// platform, so no test sees another's store, messages or clipboard record. The session key, the
// salt and the system clipboard belong to the process and carry over, which is why tests that
// change the key or the clipboard tidy up after themselves.
class TestPassboxForm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstUseShowsSixCategoriesAndWritesNothing();
    void categoryGreysOutAllButItsTitleAndRenames();
    void entryFieldsLandInTheirColumns();
    void passwordIsSealedAndBothEditsShowOneValue();
    void aPasteTooLongForAFieldIsRefusedWhole();
    void newNodesLandBesideOrInsideAndAreSelected();
    void deleteAsksAndFollowsItsRules();
    void deleteLooksTheNodeUpAgainAfterTheQuestion();
    void dropIntoAnEntryIsRefused();
    void menuKeyAndShiftF10OpenThePopupForTheSelectedNode();
    void searchSkipsPasswordsAndRestartsAfterAMiss();
    void copiedSecretsLeaveTheClipboardAgain();
    void keyboardCopyOfAShownPasswordGoesThroughTheSecretClipboard();
    void webAddressOpensOnlyForWebSchemes();
    void saveAndReopenKeepsEntryAndSelection();
    void rekeyedStoreOpensUnchanged();
    void unreadableStoreIsReportedAndLeftAlone();
    void zeroByteStoreIsOfferedAFreshStartThatALockCancels();
    void clearViewOverwritesPasswordEdits();
    void failedSaveOnCloseKeepsThePageOpen();
    void aLockWithATextTooLongForACellKeepsTheOtherChanges();
    void splitterKeepsTheTreeWidthInBounds();

private:
    // Built anew on each call, because init points the data folder at a new directory for every
    // test. The name is appended without a separator, so dataFolder has to end in one.
    QString storePath() const { return Global().dataFolder + QStringLiteral("Passbox.dat"); }
    std::unique_ptr<TfrmPassbox> makeForm();
    // A new entry under the category at the top-level position, all fields
    // typed through the edits. Returns its row index.
    int addEntry(TfrmPassbox& form, int category, const QString& title, const QString& account,
                 const QString& password, const QString& note);

    // The session key text for the login password, kept so that a store can be rekeyed from it.
    QString m_sessionKey;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Stands in for message boxes, beep, secret clipboard and shell. It has to exist before a form
    // is built and outlive it: the form can ask a question while it is being constructed and
    // clears the clipboard while it is being destroyed.
    std::unique_ptr<ScriptedPlatform> m_platform;
};

void TestPassboxForm::initTestCase()
{
    // Set once for the whole run, so a store written by one form is opened by the next with the
    // same salt.
    Global().passwordSalt = QStringLiteral("Zq8xLm2P");
    DeriveSessionKey(kLoginPassword);
    m_sessionKey = SessionKeyText();
}

void TestPassboxForm::init()
{
    // The new directory holds no Passbox.dat, so a test that does not write one itself starts from
    // the first-use state with its six categories.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    SetFolders(m_dir->path(), m_dir->path());
    QVERIFY(QDir().mkpath(Global().dataFolder));
    m_platform = std::make_unique<ScriptedPlatform>();
    // zeroByteStoreIsOfferedAFreshStartThatALockCancels clears the key and could fail before
    // deriving it again; this gives the next test a key all the same. It only notices a key that
    // is absent, not one derived from a different password.
    if (!HasSessionKey())
        DeriveSessionKey(kLoginPassword);
}

void TestPassboxForm::cleanup()
{
    // Checked while the platform still exists, since the message record goes with it. A mismatch
    // leaves cleanup at this point, and the next init then replaces both pointers.
    QCOMPARE(m_platform->messages.unexpectedCount(), 0);
    m_platform.reset();
    m_dir.reset();
}

// The constructor itself opens the store, so callers get a page that is already filled, or one
// with no open store if that failed. The form is shown because isVisible is false for a child of a
// hidden window, and many checks here depend on it.
std::unique_ptr<TfrmPassbox> TestPassboxForm::makeForm()
{
    auto form = std::make_unique<TfrmPassbox>();
    // The width matters to splitterKeepsTheTreeWidthInBounds, which splits the same 900 pixels
    // between the two panels.
    form->resize(900, 480);
    form->show();
    // Lets the pending show and layout events run, so that geometry, visibility and node
    // rectangles are settled before a test reads them.
    QCoreApplication::processEvents();
    return form;
}

// Takes the same path as a user: popup on the category, the new-entry command, then the edits,
// whose changes the form writes into the row of the selected node. The new entry is still selected
// on return. The row index is handed back rather than the node, because nodes are lost when the
// page is cleared while the index stays good after a reopen.
int TestPassboxForm::addEntry(TfrmPassbox& form, int category, const QString& title, const QString& account,
                              const QString& password, const QString& note)
{
    TDataTreeNode* parent = TopNode(form, category);
    PopupOn(form, parent);
    form.muTypeNewNameClick();
    TDataTreeNode* node = form.Tree()->Selected();
    // Without this check a failed command would leave the category selected, and the title typed
    // below would rename it instead of filling a new entry.
    if (!node || node->Parent() != parent)
        return -1;
    FormChild<QLineEdit>(form, "editSecretName")->setText(title);
    FormChild<QLineEdit>(form, "editUserName")->setText(account);
    FormChild<QLineEdit>(form, "editPassword")->setText(password);
    FormChild<QPlainTextEdit>(form, "editMemo")->setPlainText(note);
    return node->GetIndex();
}

// ---- First use and categories ------------------------------------------------------

void TestPassboxForm::firstUseShowsSixCategoriesAndWritesNothing()
{
    // No store file exists yet, so the constructor has to come up with the categories in memory.
    // The check for the missing file further down shows that opening alone does not create it;
    // SaveStore does.
    auto form = makeForm();
    QVERIFY(form->IsStoreOpen());
    const TDataTreeNode* root = form->Tree()->DataModel()->Root();
    QStringList names;
    for (int i = 0; i < root->ChildCount(); ++i) {
        names << root->Child(i)->Text();
        QVERIFY(!root->Child(i)->HasChildren());
        QCOMPARE(root->Child(i)->ImageIndex(), int(TreeImage::FolderClosed));
    }
    QCOMPARE(names, (QStringList{"网站", "邮箱", "游戏", "软件", "论坛", "其它"}));
    // The first category is selected without any click, and the detail form already follows that
    // selection.
    QCOMPARE(form->Tree()->Selected(), root->Child(0));
    QCOMPARE(FormChild<QLineEdit>(*form, "editSecretName")->text(), QStringLiteral("网站"));
    QVERIFY(!QFile::exists(storePath()));

    form->SaveStore();
    QVERIFY(QFile::exists(storePath()));
    QCOMPARE(form->Store().Table()->PropData(0).text, QStringLiteral("0"));
}

void TestPassboxForm::categoryGreysOutAllButItsTitleAndRenames()
{
    auto form = makeForm();
    // The title differs from the category's new name only in its first letter, \"mail\" against
    // \"Mail\", so the last check can tell a rename that reached the wrong row.
    const int entry = addEntry(*form, 1, "mail", "bob", "pw", "");
    QVERIFY(entry >= 0);
    QVERIFY(FormChild<QLineEdit>(*form, "editUserName")->isEnabled());

    form->Tree()->SelectNode(TopNode(*form, 1));
    QCOMPARE(FormChild<QLineEdit>(*form, "editSecretName")->text(), QStringLiteral("邮箱"));
    QVERIFY(FormChild<QLineEdit>(*form, "editSecretName")->isEnabled());
    // The explicit list type gives the line edits, the memo, the check box and the buttons one
    // common pointer type; their differing types would not let the compiler deduce one.
    for (QWidget* w : std::initializer_list<QWidget*>{
             FormChild<QLineEdit>(*form, "editUserName"), FormChild<QLineEdit>(*form, "editPassword"),
             FormChild<QLineEdit>(*form, "editUserData"), FormChild<QLineEdit>(*form, "editUrl"),
             FormChild<QPlainTextEdit>(*form, "editMemo"), FormChild<QCheckBox>(*form, "chkDisplayPass"),
             FormChild<QPushButton>(*form, "btnCopyUser"), FormChild<QPushButton>(*form, "btnCopyPass"),
             FormChild<QPushButton>(*form, "btnOpenUrl")})
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(FormChild<QLineEdit>(*form, "editPassword")->text().isEmpty());

    // With all text selected, the first key replaces 邮箱 and the rest append, which leaves
    // \"Mail\". Without the selection the keys would be added to the old name.
    FormChild<QLineEdit>(*form, "editSecretName")->selectAll();
    QTest::keyClicks(FormChild<QLineEdit>(*form, "editSecretName"), "Mail");
    // On a first use the categories take the first rows in tree order, so row 1 belongs to the
    // category at position 1.
    const TRow& row = *form->Store().Table()->GetItem(1);
    // The title is kept twice in a row: in its own column and in the node text column that goes
    // with the tree. An edit has to change both, or the tree and the detail form would show
    // different names.
    QCOMPARE(row.Text(kColTitle), QStringLiteral("Mail"));
    QCOMPARE(row.Text(NodeCol::Text), QStringLiteral("Mail"));
    QCOMPARE(TopNode(*form, 1)->Text(), QStringLiteral("Mail"));
    QVERIFY(FormChild<QLabel>(*form, "lblPath")->toolTip().contains("Mail"));
    // The entry under it is untouched.
    QCOMPARE(form->Store().Table()->GetItem(entry)->Text(kColTitle), QStringLiteral("mail"));
}

// ---- Entries -------------------------------------------------------------------------------

void TestPassboxForm::entryFieldsLandInTheirColumns()
{
    // The password is left out of the table below because its cell holds sealed text, whose
    // content and length cannot be compared with the keys typed. The next test covers it.
    auto form = makeForm();
    const int entry = addEntry(*form, 0, "", "", "", "");
    QVERIFY(entry >= 0);
    struct Case {
        QWidget* edit;
        int column;
        int maxLength;
    };
    const Case cases[] = {
        {FormChild<QLineEdit>(*form, "editSecretName"), kColTitle, kMaxTitle},
        {FormChild<QLineEdit>(*form, "editUserName"), kColAccount, kMaxAccount},
        {FormChild<QLineEdit>(*form, "editUrl"), kColUrl, kMaxUrl},
        {FormChild<QPlainTextEdit>(*form, "editMemo"), kColNote, kMaxNote},
    };
    // The reference stays in use while keys are typed, so each check reads the live cell and not a
    // copy taken earlier.
    TRow& row = *form->Store().Table()->GetItem(entry);
    for (const Case& c : cases) {
        const QString name = c.edit->objectName();
        if (auto* line = qobject_cast<QLineEdit*>(c.edit))
            line->clear();
        else
            static_cast<QPlainTextEdit*>(c.edit)->clear();
        // Typed as single keys, unlike the setText calls in addEntry, so the edit's own length
        // limit is in force.
        QTest::keyClicks(c.edit, "ab1");
        QVERIFY2(row.Text(c.column) == "ab1", qPrintable(name));
        // Longer text is cut at the edit's limit, in the edit and the cell.
        QTest::keyClicks(c.edit, QString(c.maxLength, QLatin1Char('x')));
        QVERIFY2(row.Text(c.column).size() == c.maxLength, qPrintable(name));
    }
    QCOMPARE(row.Text(NodeCol::Text), row.Text(kColTitle));

    // Reselecting the entry shows the stored note again.
    form->Tree()->SelectNode(TopNode(*form, 2));
    // Selecting a category has to empty the memo, or the entry's note would stay on screen under
    // the wrong node. The row keeps its note meanwhile, which the return to the entry shows.
    QVERIFY(FormChild<QPlainTextEdit>(*form, "editMemo")->toPlainText().isEmpty());
    form->Tree()->Navigate(entry);
    QCOMPARE(FormChild<QPlainTextEdit>(*form, "editMemo")->toPlainText(), row.Text(kColNote));
    // The tooltip on the path label holds the whole path from the top-level category down to the
    // node, joined with \" › \".
    QCOMPARE(FormChild<QLabel>(*form, "lblPath")->toolTip(), QStringLiteral("网站 › ") + row.Text(kColTitle));
}

void TestPassboxForm::passwordIsSealedAndBothEditsShowOneValue()
{
    auto form = makeForm();
    const int entry = addEntry(*form, 0, "bank", "alice", "", "");
    QVERIFY(entry >= 0);
    const TRow& row = *form->Store().Table()->GetItem(entry);
    QCOMPARE(FormChild<QLineEdit>(*form, "editPassword")->echoMode(), QLineEdit::Password);
    QCOMPARE(InputLimit(FormChild<QLineEdit>(*form, "editPassword")), kMaxPassword);
    QCOMPARE(InputLimit(FormChild<QLineEdit>(*form, "editUserData")), kMaxPassword);
    QVERIFY(FormChild<QLineEdit>(*form, "editPassword")->isVisible());
    QVERIFY(!FormChild<QLineEdit>(*form, "editUserData")->isVisible());
    // The masked and the plain edit lie on the same spot, and exactly one of them is visible at a
    // time, so ticking the check box looks like one field changing its display.
    QCOMPARE(FormChild<QLineEdit>(*form, "editUserData")->geometry(), FormChild<QLineEdit>(*form, "editPassword")->geometry());

    QTest::keyClicks(FormChild<QLineEdit>(*form, "editPassword"), "Tr0ub4dor");
    // Comparing with a second Encrypt call works because Encrypt gives the same text for the same
    // input as long as the session key stays the same.
    QCOMPARE(row.Text(kColPassword), Encrypt(QStringLiteral("Tr0ub4dor"), QString()));
    QVERIFY(!row.Text(kColPassword).contains("Tr0ub4dor"));

    FormChild<QCheckBox>(*form, "chkDisplayPass")->setChecked(true);
    QVERIFY(FormChild<QLineEdit>(*form, "editUserData")->isVisible());
    QVERIFY(!FormChild<QLineEdit>(*form, "editPassword")->isVisible());
    QCOMPARE(FormChild<QLineEdit>(*form, "editUserData")->text(), QStringLiteral("Tr0ub4dor"));
    // The password moves to the edit that is shown and the hidden one is emptied, so the plain
    // value sits in one widget only.
    QVERIFY(FormChild<QLineEdit>(*form, "editPassword")->text().isEmpty());

    // Typing into the plain edit seals the new value; the masked edit shows
    // it once it is back.
    QTest::keyClicks(FormChild<QLineEdit>(*form, "editUserData"), "&3");
    QCOMPARE(Decrypt(row.Text(kColPassword), QString()), QStringLiteral("Tr0ub4dor&3"));
    FormChild<QCheckBox>(*form, "chkDisplayPass")->setChecked(false);
    QVERIFY(FormChild<QLineEdit>(*form, "editPassword")->isVisible());
    QCOMPARE(FormChild<QLineEdit>(*form, "editPassword")->text(), QStringLiteral("Tr0ub4dor&3"));
    QVERIFY(FormChild<QLineEdit>(*form, "editUserData")->text().isEmpty());

    // The check box survives node changes: each selection fills the visible edit.
    FormChild<QCheckBox>(*form, "chkDisplayPass")->setChecked(true);
    // A category has no password, so the plain edit goes empty, yet the box stays ticked. Going
    // back to the entry has to fill the plain edit again and not the masked one.
    form->Tree()->SelectNode(TopNode(*form, 3));
    QVERIFY(FormChild<QCheckBox>(*form, "chkDisplayPass")->isChecked());
    QVERIFY(FormChild<QLineEdit>(*form, "editUserData")->text().isEmpty());
    form->Tree()->Navigate(entry);
    QCOMPARE(FormChild<QLineEdit>(*form, "editUserData")->text(), QStringLiteral("Tr0ub4dor&3"));

    // Chinese text committed by an input method is sealed too.
    FormChild<QLineEdit>(*form, "editUserData")->clear();
    // Such text arrives as one event with no key presses. Sealing therefore has to hang on the
    // change of the text, not on the keys.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("芝麻开门"));
    QCoreApplication::sendEvent(FormChild<QLineEdit>(*form, "editUserData"), &commit);
    QCOMPARE(Decrypt(row.Text(kColPassword), QString()), QStringLiteral("芝麻开门"));
}

// ---- New, delete, drop ---------------------------------------------------------------------

// A paste that would make a field longer than it takes is refused whole,
// never cut: the cell keeps its text and a tooltip says why. One that fits is
// taken whole.
void TestPassboxForm::aPasteTooLongForAFieldIsRefusedWhole()
{
    auto form = makeForm();
    const int entry = addEntry(*form, 0, "mail", "ann", "pw-1", "note-1");
    QVERIFY(entry >= 0);
    const TRow& row = *form->Store().Table()->GetItem(entry);
    struct Case {
        const char* edit;
        int column;
        int limit;
    };
    // The lengths differ per field, so each case carries its own limit, both for the text offered
    // and for the hint expected.
    const Case cases[] = {
        {"editSecretName", kColTitle, kMaxTitle},
        {"editUserName", kColAccount, kMaxAccount},
        {"editPassword", kColPassword, kMaxPassword},
        {"editUrl", kColUrl, kMaxUrl},
        {"editMemo", kColNote, kMaxNote},
    };
    for (const Case& c : cases) {
        auto* edit = FormChild<QWidget>(*form, c.edit);
        edit->setFocus();
        // For the password this is the sealed text. It is compared as it stands, which shows that
        // a refused paste does not even seal the old value again with a different result.
        const QString before = row.Text(c.column);
        // The paste would replace everything, so the clipboard text alone decides: limit + 1
        // characters are one too many. Without the selection the text already in the field would
        // count as well.
        QTest::keySequence(edit, QKeySequence::SelectAll);
        QGuiApplication::clipboard()->setText(QString(c.limit + 1, QLatin1Char('x')));
        QTest::keySequence(edit, QKeySequence::Paste);
        QVERIFY2(row.Text(c.column) == before, c.edit);
        QVERIFY2(QToolTip::isVisible() && QToolTip::text() == InputTooLongHint(c.limit), c.edit);
        // Hidden so that the check in the next round cannot be met by the tooltip of this one.
        QToolTip::hideText();

        // Exactly at the limit, and in another letter so leftovers cannot pass. It also relies on
        // the refused paste having left the selection alone: with \"mail\" still in the title and
        // nothing selected, the text would be four characters too long.
        QGuiApplication::clipboard()->setText(QString(c.limit, QLatin1Char('y')));
        QTest::keySequence(edit, QKeySequence::Paste);
        // The password cell has to be opened before it can be compared; the other cells hold what
        // was typed.
        const QString now = c.column == kColPassword ? EntryPassword(row) : row.Text(c.column);
        QVERIFY2(now == QString(c.limit, QLatin1Char('y')), c.edit);
    }
    // The system clipboard is shared by the whole process, so the long text is not left for the
    // tests that follow.
    QGuiApplication::clipboard()->clear();
}

void TestPassboxForm::newNodesLandBesideOrInsideAndAreSelected()
{
    auto form = makeForm();
    TDataTreeNode* web = TopNode(*form, 0);
    PopupOn(*form, web);
    form->muTypeNewNameClick();
    TDataTreeNode* first = form->Tree()->Selected();
    QVERIFY(first);
    QCOMPARE(first->Parent(), web);
    QCOMPARE(first->Text(), QStringLiteral("标题"));
    QCOMPARE(first->ImageIndex(), int(TreeImage::Item));
    QCOMPARE(form->Store().CurrentRow(), first->GetIndex());
    QCOMPARE(FormChild<QLineEdit>(*form, "editSecretName")->text(), QStringLiteral("标题"));
    QVERIFY(FormChild<QLineEdit>(*form, "editUserName")->isEnabled());
    // The title has the keyboard focus and its default text is selected, as the typing that
    // follows shows: \"shop\" takes the place of 标题 and is not added to it.
    QCOMPARE(QApplication::focusWidget(), FormChild<QLineEdit>(*form, "editSecretName"));
    // Typing replaces the default title of the new node, not the old node.
    QTest::keyClicks(FormChild<QLineEdit>(*form, "editSecretName"), "shop");
    QCOMPARE(first->Text(), QStringLiteral("shop"));
    QCOMPARE(web->Text(), QStringLiteral("网站"));
    const TRow& firstRow = *first->GetRow();
    // A new row has every column from the start, so the detail form can read and write any cell
    // without checking first.
    QCOMPARE(firstRow.GetItemCount(), kColumnCount);
    // The tree's structure is stored as the row index of the parent, not as a pointer, which lets
    // it be rebuilt from the table after a reopen.
    QCOMPARE(firstRow.Value(NodeCol::Parent), qint64(web->GetIndex()));

    // On an entry: a sibling entry in the same category.
    PopupOn(*form, first);
    form->muTypeNewNameClick();
    TDataTreeNode* second = form->Tree()->Selected();
    QCOMPARE(second->Parent(), web);
    QCOMPARE(second->Position(), 1);

    // "新建分类" on an entry inside a category: a category inside it.
    PopupOn(*form, second);
    form->muTypeNewClick();
    TDataTreeNode* sub = form->Tree()->Selected();
    // The new category becomes a sibling of the entry the menu was opened on and not its child,
    // because entries hold no nodes.
    QCOMPARE(sub->Parent(), web);
    QCOMPARE(sub->Text(), QStringLiteral("新分类"));
    QVERIFY(sub->IsGroup());
    QVERIFY(!FormChild<QLineEdit>(*form, "editUserName")->isEnabled());
    QCOMPARE(QApplication::focusWidget(), FormChild<QLineEdit>(*form, "editSecretName"));

    // On a top-level category: a top-level category.
    PopupOn(*form, TopNode(*form, 2));
    form->muTypeNewClick();
    // A top-level node reports no parent although it is a child of Root(), so code that walks
    // upwards ends at nullptr. The count rises from 6 to 7 because the category made before this
    // one sits inside 网站 and is not counted here.
    QVERIFY(form->Tree()->Selected()->Parent() == nullptr);
    QCOMPARE(form->Tree()->DataModel()->Root()->ChildCount(), 7);
}

void TestPassboxForm::deleteAsksAndFollowsItsRules()
{
    auto form = makeForm();
    const int entry = addEntry(*form, 0, "gone", "x", "y", "");
    QVERIFY(entry >= 0);
    TDataTreeNode* web = TopNode(*form, 0);

    PopupOn(*form, web);
    // A category that still holds nodes cannot be deleted, so there is no rule needed for what
    // happens to its entries.
    QVERIFY(!FormChild<QAction>(*form, "muTypeDelete")->isEnabled()); // it still holds a node
    QVERIFY(FormChild<QAction>(*form, "muTypeNewName")->isEnabled());
    QVERIFY(FormChild<QAction>(*form, "muTypeNew")->isEnabled());

    // "No" changes nothing.
    PopupOn(*form, form->Tree()->NodeForRow(entry));
    QVERIFY(FormChild<QAction>(*form, "muTypeDelete")->isEnabled());
    // Answers are queued before the command, because the question is asked and answered inside the
    // call.
    m_platform->messages.QueueAnswer(Answer::No);
    form->muTypeDeleteClick();
    QCOMPARE(m_platform->messages.records().size(), size_t(1));
    const auto& question = m_platform->messages.records().back();
    QVERIFY(question.question);
    QCOMPARE(question.caption, QStringLiteral("请确认"));
    // With No as the default button, a stray Return key does not delete anything.
    QCOMPARE(question.defaultButton, Answer::No);
    QCOMPARE(question.text, QStringLiteral("确定删除“gone”吗？\n\n删除后不可恢复。"));
    QVERIFY(form->Tree()->NodeForRow(entry));
    QVERIFY(!form->Store().Table()->GetItem(entry)->AsBool(NodeCol::Deleted));

    // "Yes" on the selected entry: its row is marked, another node is
    // selected and the detail form follows it.
    QCOMPARE(form->Store().CurrentRow(), entry);
    m_platform->messages.QueueAnswer(Answer::Yes);
    form->muTypeDeleteClick();
    QVERIFY(!form->Tree()->NodeForRow(entry));
    // Deleting marks the row and leaves it in the table, so the row indexes held by other nodes
    // and by parent links stay valid.
    QVERIFY(form->Store().Table()->GetItem(entry)->AsBool(NodeCol::Deleted));
    // The deleted entry was the only node in its category, so the selection moves up to that
    // category.
    QCOMPARE(form->Tree()->Selected(), web);
    QCOMPARE(form->Store().CurrentRow(), web->GetIndex());
    QCOMPARE(FormChild<QLineEdit>(*form, "editSecretName")->text(), QStringLiteral("网站"));
    QCOMPARE(FormChild<QLineEdit>(*form, "editUserName")->text(), QString());

    // Down to the last node: it cannot be deleted.
    while (form->Tree()->NodeCount() > 1) {
        // Each round deletes the category at position 0 and the rest move up. With six categories,
        // all empty by now, five rounds leave one.
        PopupOn(*form, TopNode(*form, 0));
        m_platform->messages.QueueAnswer(Answer::Yes);
        form->muTypeDeleteClick();
    }
    PopupOn(*form, TopNode(*form, 0));
    QVERIFY(!FormChild<QAction>(*form, "muTypeDelete")->isEnabled());
    // Called although the menu item is disabled: the handler has to refuse by itself and must not
    // rely on the menu.
    form->muTypeDeleteClick();
    QCOMPARE(form->Tree()->NodeCount(), 1);
    // All queued answers were used up, so no deletion above went through without asking.
    QCOMPARE(m_platform->messages.pendingAnswers(), size_t(0));
}

void TestPassboxForm::deleteLooksTheNodeUpAgainAfterTheQuestion()
{
    // While the question is open the page is cleared and closed (a lock), or
    // cleared and filled again (a lock and an unlock): the node the question
    // was about no longer exists, and the answer must not act on it.
    auto form = makeForm();
    // Only the row index is kept. It is the one handle on the entry that still means something
    // once the tree has been cleared and rebuilt.
    const int entry = addEntry(*form, 3, "doomed", "a", "b", "");
    QVERIFY(entry >= 0);
    form->SaveStore();

    PopupOn(*form, form->Tree()->NodeForRow(entry));
    // The function runs while the question is open, before the answer is handed back.
    // muTypeDeleteClick therefore resumes on a page whose nodes have already gone.
    m_platform->messages.QueueAnswer(Answer::Yes, [&] {
        form->ClearView();
        form->CloseStore();
    });
    form->muTypeDeleteClick();
    QVERIFY(!form->IsStoreOpen());
    QCOMPARE(form->Tree()->NodeCount(), 0);

    form->OpenStore();
    // The row came back unmarked, so the Yes given to the closed page was dropped and not saved up
    // for later.
    QVERIFY(form->Tree()->NodeForRow(entry));
    QVERIFY(!form->Store().Table()->GetItem(entry)->AsBool(NodeCol::Deleted));

    // Closed and reopened during the question: the answer deletes the row
    // through the new tree's node.
    PopupOn(*form, form->Tree()->NodeForRow(entry));
    m_platform->messages.QueueAnswer(Answer::Yes, [&] {
        form->ClearView();
        form->CloseStore();
        form->OpenStore();
    });
    form->muTypeDeleteClick();
    QVERIFY(!form->Tree()->NodeForRow(entry));
    QVERIFY(form->Store().Table()->GetItem(entry)->AsBool(NodeCol::Deleted));
    // Only the entry has gone; the six categories are all there again in the rebuilt tree.
    QCOMPARE(form->Tree()->NodeCount(), 6);
}

void TestPassboxForm::dropIntoAnEntryIsRefused()
{
    auto form = makeForm();
    const int entry = addEntry(*form, 0, "e", "", "", "");
    TDataTreeNode* item = form->Tree()->NodeForRow(entry);
    TDataTreeNode* games = TopNode(*form, 2);
    // The arguments are the dragged node, the target and the place. An entry takes nothing inside
    // it, but a node may be put before or after it, and a category takes an entry inside.
    QVERIFY(!form->tvTypeDragOverIsAccept(games, item, DropCode::Into));
    QVERIFY(form->tvTypeDragOverIsAccept(games, item, DropCode::After));
    QVERIFY(form->tvTypeDragOverIsAccept(item, games, DropCode::Into));
    // The tree asks this rule.
    QVERIFY(!form->Tree()->IsDropAccepted(games, item, DropCode::Into));
    QVERIFY(form->Tree()->IsDropAccepted(games, item, DropCode::Before));

    // A category dropped into another nests there and is selected.
    QVERIFY(form->Tree()->DropNode(games, TopNode(*form, 0), DropCode::Into));
    QCOMPARE(form->Tree()->Selected(), games);
    QCOMPARE(FormChild<QLabel>(*form, "lblPath")->toolTip(), QStringLiteral("网站 › 游戏"));
}

// ---- Search ---------------------------------------------------------------------------------

void TestPassboxForm::searchSkipsPasswordsAndRestartsAfterAMiss()
{
    auto form = makeForm();
    // \"alice.k\" stands in an account here and in a note below, which gives two hits in two
    // different columns. The words of the two passwords occur nowhere else, so a hit on them could
    // only come from the password column.
    const int a = addEntry(*form, 0, "forum", "alice.k", "zebra-horse", "");
    const int b = addEntry(*form, 3, "tools", "bob", "qwerty", "shared with alice.k");
    QVERIFY(a >= 0 && b >= 0);
    form->Tree()->SelectNode(TopNode(*form, 0));

    // The search box opens empty on the first click.
    QVERIFY(!FormChild<QLineEdit>(*form, "editQueryName")->isVisible());
    // The first click only opens the box; the beep count of 0 shows that no search ran. With the
    // box open and text in it, the same handler searches, as further down.
    form->sbQueryClick();
    QVERIFY(FormChild<QLineEdit>(*form, "editQueryName")->isVisible());
    QVERIFY(FormChild<QToolButton>(*form, "sbClearQuery")->isVisible());
    QCOMPARE(m_platform->beep.count, 0);

    // Hit by account, then by note, then one miss beeps and restarts at the top.
    QTest::keyClicks(FormChild<QLineEdit>(*form, "editQueryName"), "alice.k");
    // Four presses of Return with the same text give a, then b, then a miss, then a again. Each
    // search goes on behind the last hit, and only a miss sends it back to the top.
    QTest::keyClick(FormChild<QLineEdit>(*form, "editQueryName"), Qt::Key_Return);
    QCOMPARE(form->Store().CurrentRow(), a);
    QTest::keyClick(FormChild<QLineEdit>(*form, "editQueryName"), Qt::Key_Return);
    QCOMPARE(form->Store().CurrentRow(), b);
    QVERIFY(!FormChild<QLabel>(*form, "lblMsg")->isVisible());
    QTest::keyClick(FormChild<QLineEdit>(*form, "editQueryName"), Qt::Key_Return);
    QCOMPARE(m_platform->beep.count, 1);
    // A miss leaves the selection on the last hit; only the start of the next search goes back to
    // 0.
    QCOMPARE(form->Store().CurrentRow(), b);
    QCOMPARE(form->SearchStart(), 0);
    // The miss is also said on the screen (the beep may be silent), beside
    // the search box and clear of it.
    QVERIFY(FormChild<QLabel>(*form, "lblMsg")->isVisible());
    QCOMPARE(FormChild<QLabel>(*form, "lblMsg")->text(), SearchMissText(QStringLiteral("alice.k")));
    QVERIFY(!FormChild<QLabel>(*form, "lblMsg")->geometry().intersects(FormChild<QLineEdit>(*form, "editQueryName")->geometry()));
    QVERIFY(
        !FormChild<QLabel>(*form, "lblMsg")->geometry().intersects(FormChild<QToolButton>(*form, "sbClearQuery")->geometry()));
    QTest::keyClick(FormChild<QLineEdit>(*form, "editQueryName"), Qt::Key_Return);
    QCOMPARE(form->Store().CurrentRow(), a);
    QVERIFY2(!FormChild<QLabel>(*form, "lblMsg")->isVisible(), "a hit takes the note away");

    // Neither the plain password nor a piece of its ciphertext finds anything.
    const QString cipher = form->Store().Table()->GetItem(a)->Text(kColPassword);
    // Four characters from the middle of the sealed text. For a cell of 24 characters this would
    // be positions 12 to 15.
    const QString fragment = cipher.mid(cipher.size() / 2, 4);
    for (const QString& text : {QStringLiteral("zebra"), fragment}) {
        // The count runs on over the whole test, so each case compares with the value just before
        // it.
        const int beeps = m_platform->beep.count;
        FormChild<QLineEdit>(*form, "editQueryName")->setText(text);
        // A known selection before the search: had the text been found, the selection would have
        // moved to the entry.
        form->Tree()->SelectNode(TopNode(*form, 0));
        form->FindNext(text);
        QVERIFY2(m_platform->beep.count == beeps + 1, qPrintable(text));
        QCOMPARE(form->Tree()->Selected(), TopNode(*form, 0));
    }

    // Categories match on their name; the comparison is case-sensitive.
    FormChild<QLineEdit>(*form, "editQueryName")->setText(QStringLiteral("论坛"));
    form->sbQueryClick();
    QCOMPARE(form->Tree()->Selected(), TopNode(*form, 4));
    const int beeps = m_platform->beep.count;
    FormChild<QLineEdit>(*form, "editQueryName")->setText(QStringLiteral("ALICE"));
    // \"ALICE\" differs from the stored \"alice.k\" in case alone, so the extra beep is what shows
    // that case counts.
    form->sbQueryClick();
    QCOMPARE(m_platform->beep.count, beeps + 1);

    form->sbClearQueryClick();
    QVERIFY(FormChild<QLineEdit>(*form, "editQueryName")->text().isEmpty());
    QVERIFY(!FormChild<QLineEdit>(*form, "editQueryName")->isVisible());
    QVERIFY(!FormChild<QToolButton>(*form, "sbClearQuery")->isVisible());
}

// ---- Clipboard and web address ------------------------------------------------------------------

void TestPassboxForm::copiedSecretsLeaveTheClipboardAgain()
{
    auto form = makeForm();
    QVERIFY(addEntry(*form, 1, "mail", "carol", "s3cr3t!", "") >= 0);
    ScriptedClipboard& clip = m_platform->clipboard;

    QVERIFY(!FormChild<QLabel>(*form, "lblCopied")->isVisible());
    FormChild<QPushButton>(*form, "btnCopyPass")->click();
    QCOMPARE(clip.text, QStringLiteral("s3cr3t!"));
    QVERIFY(FormChild<QLineEdit>(*form, "editPassword")->isVisible()); // copying never shows it
    // A note under the button says it worked and for how long.
    QVERIFY(FormChild<QLabel>(*form, "lblCopied")->isVisible());
    // The 20 in the note has to agree with kClipboardMs, which is 20000 milliseconds and is
    // checked below. Changing one means changing the other.
    QCOMPARE(FormChild<QLabel>(*form, "lblCopied")->text(), QStringLiteral("已复制，20秒后清除"));
    QCOMPARE(FormChild<QLabel>(*form, "lblCopied")->geometry().right(),
             FormChild<QPushButton>(*form, "btnCopyPass")->geometry().right());
    QVERIFY(FormChild<QLabel>(*form, "lblCopied")->geometry().top()
            > FormChild<QPushButton>(*form, "btnCopyPass")->geometry().bottom());
    QVERIFY(!FormChild<QLabel>(*form, "lblCopied")->geometry().intersects(FormChild<QLineEdit>(*form, "editUrl")->geometry()));
    QVERIFY(FormChild<QTimer>(*form, "TimerClipboard")->isActive());
    QCOMPARE(FormChild<QTimer>(*form, "TimerClipboard")->interval(), TfrmPassbox::kClipboardMs);
    QCOMPARE(TfrmPassbox::kClipboardMs, 20000);
    // The handler is called directly, so the test does not wait for the real timer.
    form->TimerClipboardTimer();   // the 20 seconds are up
    QVERIFY(clip.text.isEmpty());
    QCOMPARE(clip.clears, 1);

    // Something the user copied since is left alone.
    FormChild<QPushButton>(*form, "btnCopyUser")->click();
    QCOMPARE(clip.text, QStringLiteral("carol"));
    // Set past the form, as another program would do it. When the time is up, the form clears the
    // clipboard only if it still holds what the form put there.
    clip.text = QStringLiteral("copied elsewhere");
    form->TimerClipboardTimer();
    QCOMPARE(clip.text, QStringLiteral("copied elsewhere"));

    // Locking clears it at once.
    FormChild<QPushButton>(*form, "btnCopyPass")->click();
    form->ClearView();
    QVERIFY(clip.text.isEmpty());
    QVERIFY(!FormChild<QTimer>(*form, "TimerClipboard")->isActive());
    // One clear came from the first timeout and one from the lock. The timeout that found foreign
    // text cleared nothing and is not counted.
    QCOMPARE(clip.clears, 2);

    // So does closing the page.
    form->OpenStore();
    // Clearing the page threw the old nodes away, so the entry is looked up anew: the first node
    // inside the second category.
    form->Tree()->SelectNode(form->Tree()->DataModel()->Root()->Child(1)->Child(0));
    FormChild<QPushButton>(*form, "btnCopyPass")->click();
    QCOMPARE(clip.text, QStringLiteral("s3cr3t!"));
    // The form goes while the platform is still alive, so clip stays a valid reference for the
    // check below.
    form.reset();
    QVERIFY(clip.text.isEmpty());
}

void TestPassboxForm::keyboardCopyOfAShownPasswordGoesThroughTheSecretClipboard()
{
    auto form = makeForm();
    QVERIFY(addEntry(*form, 1, "mail", "carol", "s3cr3t!", "") >= 0);
    FormChild<QCheckBox>(*form, "chkDisplayPass")->setChecked(true);
    ScriptedClipboard& clip = m_platform->clipboard;
    // A known text on the system clipboard. If a key reached the edit's built-in copy or cut, the
    // password would replace it.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // The usual copy and cut keys together with their older forms, Ctrl+Insert and Shift+Delete.
    // The edit handles all of them itself unless the form steps in.
    const QKeyCombination keys[] = {QKeyCombination(Qt::ControlModifier, Qt::Key_C),
                                    QKeyCombination(Qt::ControlModifier, Qt::Key_Insert),
                                    QKeyCombination(Qt::ControlModifier, Qt::Key_X),
                                    QKeyCombination(Qt::ShiftModifier, Qt::Key_Delete)};
    int puts = clip.puts;
    for (const QKeyCombination key : keys) {
        FormChild<QLineEdit>(*form, "editUserData")->setFocus();
        FormChild<QLineEdit>(*form, "editUserData")->selectAll();
        QTest::keyClick(FormChild<QLineEdit>(*form, "editUserData"), key.key(), key.keyboardModifiers());
        // Exactly one put per key: handling the same key twice would fail here, though the
        // clipboard text would look right.
        QCOMPARE(clip.puts, ++puts);
        QCOMPARE(clip.text, QStringLiteral("s3cr3t!"));
        QVERIFY(FormChild<QTimer>(*form, "TimerClipboard")->isActive());
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(FormChild<QLineEdit>(*form, "editUserData")->text(), QStringLiteral("s3cr3t!")); // cut removes nothing
        // Empties the secret clipboard, so the next key has to fill it again and cannot pass on
        // the text of this one.
        form->TimerClipboardTimer();
        QVERIFY(clip.text.isEmpty());
    }
    // The cell is checked as well as the edit, since a cut that was undone only on screen would
    // have left the stored password empty.
    QCOMPARE(EntryPassword(*form->Store().CurrentItem()), QStringLiteral("s3cr3t!"));

    // Selecting never fills the X11 primary selection (where there is one:
    // run under a real display, QT_QPA_PLATFORM=xcb).
    if (QGuiApplication::clipboard()->supportsSelection()) {
        QTest::mouseDClick(FormChild<QLineEdit>(*form, "editUserData"), Qt::LeftButton);
        QVERIFY(FormChild<QLineEdit>(*form, "editUserData")->hasSelectedText());
        QVERIFY(QGuiApplication::clipboard()->text(QClipboard::Selection) != QStringLiteral("s3cr3t!"));
        FormChild<QLineEdit>(*form, "editUserData")->setCursorPosition(0);
        QTest::keyClick(FormChild<QLineEdit>(*form, "editUserData"), Qt::Key_End, Qt::ShiftModifier);
        QVERIFY(QGuiApplication::clipboard()->text(QClipboard::Selection) != QStringLiteral("s3cr3t!"));
    }
}

void TestPassboxForm::webAddressOpensOnlyForWebSchemes()
{
    struct Case {
        const char* address;
        bool opens;
    };
    // Besides the scheme, the cases cover blanks around the address and a scheme in capitals, both
    // accepted, and a scheme with no host, a bare host name and an empty field, all refused.
    const Case cases[] = {
        {"https://bank.example/login", true},
        {"http://example.org", true},
        {"ftp://files.example.org/pub", true},
        {"  HTTPS://Example.org  ", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"mailto:someone@example.org", false},
        {"www.example.org", false},
        {"https://", false},
        {"", false},
    };
    auto form = makeForm();
    QVERIFY(addEntry(*form, 0, "site", "", "", "") >= 0);
    for (const Case& c : cases) {
        const QString address = QString::fromUtf8(c.address);
        // The same rule is checked in three places: the static function, the state of the button
        // and the handler. The handler is called even where the button is disabled, so it has to
        // refuse on its own.
        QVERIFY2(TfrmPassbox::IsOpenableUrl(address) == c.opens, c.address);
        FormChild<QLineEdit>(*form, "editUrl")->setText(address);
        QVERIFY2(FormChild<QPushButton>(*form, "btnOpenUrl")->isEnabled() == c.opens, c.address);
        const size_t before = m_platform->shell.opened.size();
        form->btnOpenUrlClick();
        QVERIFY2(m_platform->shell.opened.size() == before + (c.opens ? 1 : 0), c.address);
    }
    QCOMPARE(m_platform->shell.opened.front(), QUrl(QStringLiteral("https://bank.example/login")));
    // A refused address is passed over without a message; the warning below is kept for an address
    // that is allowed but could not be opened.
    QVERIFY(m_platform->messages.records().empty());

    // No browser to hand the address to: the user is told, not left waiting.
    m_platform->shell.openResult = false;
    FormChild<QLineEdit>(*form, "editUrl")->setText(QStringLiteral("https://bank.example/login"));
    form->btnOpenUrlClick();
    QCOMPARE(m_platform->messages.records().size(), size_t(1));
    QCOMPARE(m_platform->messages.records()[0].kind, MessageKind::Warning);
    QVERIFY(m_platform->messages.records()[0].text.contains(QStringLiteral("https://bank.example/login")));
}

// ---- Save, reopen, failures ---------------------------------------------------------------------

void TestPassboxForm::saveAndReopenKeepsEntryAndSelection()
{
    // Declared outside the block because the row index has to outlive the first form and still
    // name the same entry in the second.
    int entry = -1;
    {
        auto form = makeForm();
        entry = addEntry(*form, 2, "steam", "gamer01", "PlainPw-123", "two-factor on");
        QVERIFY(entry >= 0);
        FormChild<QLineEdit>(*form, "editUrl")->setText(QStringLiteral("https://store.example"));
        form->SaveStore();
        const QByteArray bytes = ReadAll(storePath());
        QVERIFY(!bytes.isEmpty());
        // Not only the password but the title, the account and the note too must be unreadable in
        // the file, so the table is sealed as a whole and not just its password cells.
        for (const char* plain : {"PlainPw-123", "gamer01", "steam", "two-factor"})
            QVERIFY2(!bytes.contains(plain), plain);
        // Another selection after the save is stored when the page closes.
        form->Tree()->SelectNode(TopNode(*form, 4));
        form->Tree()->Navigate(entry);
    }
    // A new form reads everything from the file. It has to restore the selected row as well, and
    // with it the detail form and the path.
    auto form = makeForm();
    QCOMPARE(form->Store().CurrentRow(), entry);
    QCOMPARE(form->Tree()->Selected()->GetIndex(), entry);
    QCOMPARE(FormChild<QLineEdit>(*form, "editSecretName")->text(), QStringLiteral("steam"));
    QCOMPARE(FormChild<QLineEdit>(*form, "editUserName")->text(), QStringLiteral("gamer01"));
    QCOMPARE(FormChild<QLineEdit>(*form, "editPassword")->text(), QStringLiteral("PlainPw-123"));
    QCOMPARE(FormChild<QLineEdit>(*form, "editUrl")->text(), QStringLiteral("https://store.example"));
    QCOMPARE(FormChild<QPlainTextEdit>(*form, "editMemo")->toPlainText(), QStringLiteral("two-factor on"));
    QCOMPARE(FormChild<QLabel>(*form, "lblPath")->toolTip(), QStringLiteral("游戏 › steam"));
}

void TestPassboxForm::rekeyedStoreOpensUnchanged()
{
    int entry = -1;
    {
        auto form = makeForm();
        entry = addEntry(*form, 0, "vpn", "dave", "K3y!", "note");
        QVERIFY(entry >= 0);
    }
    const QString newKey = SessionKeyFor(QStringLiteral("another-password"));
    // The file is rewritten while no form has it open. It needs the old key to read and the new
    // one to write, and the session has to be switched to the new key before the next form is
    // built.
    RekeyTableFile(storePath(), Global().passwordSalt, m_sessionKey, newKey);
    DeriveSessionKey(QStringLiteral("another-password"));
    {
        auto form = makeForm();
        QVERIFY(form->IsStoreOpen());
        QCOMPARE(form->Store().CurrentRow(), entry);
        QCOMPARE(FormChild<QLineEdit>(*form, "editSecretName")->text(), QStringLiteral("vpn"));
        QCOMPARE(FormChild<QLineEdit>(*form, "editUserName")->text(), QStringLiteral("dave"));
        // The password is sealed in its cell besides the sealing of the file, so it shows
        // correctly only if that inner layer can be opened under the new key too.
        QCOMPARE(FormChild<QLineEdit>(*form, "editPassword")->text(), QStringLiteral("K3y!"));
        QCOMPARE(FormChild<QPlainTextEdit>(*form, "editMemo")->toPlainText(), QStringLiteral("note"));
    }
    // Put back by hand, because init derives a key only when there is none and would go on with
    // the other password's key.
    DeriveSessionKey(kLoginPassword);
}

void TestPassboxForm::unreadableStoreIsReportedAndLeftAlone()
{
    const QByteArray garbage("not a data table, but the user's only copy");
    AtomicWriteFile(storePath(), garbage);
    {
        QWidget page;
        std::unique_ptr<IHostedView> view = MakePassboxView(&page);
        auto* form = qobject_cast<TfrmPassbox*>(view->Widget());
        QVERIFY(form);
        QCOMPARE(form->parentWidget(), &page);
        // The failure to open does not stop the construction: the page exists without a store, and
        // the error has gone out as a message.
        QVERIFY(!view->IsStoreOpen());
        QCOMPARE(m_platform->messages.records().size(), size_t(1));
        const auto& shown = m_platform->messages.records().front();
        QCOMPARE(shown.kind, MessageKind::Error);
        QVERIFY(shown.text.contains(QDir::toNativeSeparators(storePath())));
        QCOMPARE(form->Tree()->NodeCount(), 0);
        QVERIFY(!FormChild<QLineEdit>(*form, "editSecretName")->isEnabled());
        // Qt does not deliver key input to a disabled edit, so there is no row the text could be
        // written to.
        QTest::keyClicks(FormChild<QLineEdit>(*form, "editSecretName"), "typed"); // goes nowhere

        // The main window's unlock gets the error to report.
        QVERIFY_THROWS_EXCEPTION(DataTableError, view->OpenStore());
        QVERIFY(!view->IsStoreOpen());
        // With no store open, these three calls have to pass without an exception and, above all,
        // without writing a new empty store over the file.
        view->SaveStore();
        view->ClearView();
        view->CloseStore();
        // The view owns its widget although the widget also has a Qt parent, so releasing the view
        // has to remove the page from that parent.
        view.reset();
        QVERIFY(page.findChildren<TfrmPassbox*>().isEmpty());
    }
    // Byte for byte the same: neither the failed opens nor the calls after them may touch a file
    // that could not be read.
    QCOMPARE(ReadAll(storePath()), garbage);
}

void TestPassboxForm::zeroByteStoreIsOfferedAFreshStartThatALockCancels()
{
    AtomicWriteFile(storePath(), QByteArray());
    // A function rather than a stored list, because the folder has to be read again after each
    // attempt.
    const auto asideFiles = [] { return QDir(Global().dataFolder).entryList({QStringLiteral("Passbox.dat.empty-*")}); };
    // A lock while the question is open: the answer must not open anything.
    m_platform->messages.QueueAnswer(Answer::Yes, [] { ClearSessionKey(); });
    {
        // The question comes up inside the constructor. By the time it returns Yes the session key
        // is gone, so the form has to check for the key again before it acts on the answer.
        auto form = std::make_unique<TfrmPassbox>();
        QVERIFY(!form->IsStoreOpen());
    }
    // The cancelled start left no trace: nothing was set aside, and the store file is still there
    // with a length of 0.
    QVERIFY(asideFiles().isEmpty());
    QCOMPARE(QFileInfo(storePath()).size(), 0);

    DeriveSessionKey(kLoginPassword);
    // Empties the record, so the count of one message below belongs to the second attempt alone.
    m_platform->messages.Clear();
    m_platform->messages.QueueAnswer(Answer::Yes);
    {
        auto form = std::make_unique<TfrmPassbox>();
        QCOMPARE(m_platform->messages.records().size(), size_t(1));
        QVERIFY(m_platform->messages.records().front().text.contains(QDir::toNativeSeparators(storePath())));
        QVERIFY(form->IsStoreOpen());
        QCOMPARE(form->Tree()->NodeCount(), PassboxFirstUseCategories().size());
    }
    // The empty file is renamed and kept, not deleted, even when the user accepts a fresh start.
    QCOMPARE(asideFiles().size(), 1);
    // Opened without a form, straight from the disk, to show that the fresh store was really
    // written and can be read with the session key.
    TPassboxStore reopened;
    QVERIFY(reopened.OpenStore(Global().dataFolder, Global().passwordSalt, SessionKeyText()));
    QCOMPARE(reopened.Table()->GetItemCount(), PassboxFirstUseCategories().size());
}

void TestPassboxForm::clearViewOverwritesPasswordEdits()
{
    auto form = makeForm();
    QVERIFY(addEntry(*form, 0, "bank", "erin", "hunter2", "memo") >= 0);
    QStringList seen;
    // Records each text the masked edit passes through. The final text alone would not show that
    // something was written over the password before the edit was emptied.
    connect(FormChild<QLineEdit>(*form, "editPassword"), &QLineEdit::textChanged, form.get(),
            [&seen](const QString& t) { seen << t; });
    const int index = form->Store().CurrentRow();
    // Taken before the clearing, sealed password included, to compare cell by cell afterwards.
    QStringList before;
    for (int c = 0; c < kColumnCount; ++c)
        before << form->Store().Table()->GetItem(index)->Text(c);

    form->ClearView();
    // Two changes: first 16 characters of filler, more than the 7 of \"hunter2\", then the empty
    // text.
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0].size(), 16);
    QVERIFY(seen[0] != QStringLiteral("hunter2"));
    QVERIFY(seen[1].isEmpty());
    for (QLineEdit* e : {FormChild<QLineEdit>(*form, "editSecretName"), FormChild<QLineEdit>(*form, "editUserName"),
                         FormChild<QLineEdit>(*form, "editPassword"), FormChild<QLineEdit>(*form, "editUserData"),
                         FormChild<QLineEdit>(*form, "editUrl")})
        QVERIFY(e->text().isEmpty());
    QVERIFY(FormChild<QPlainTextEdit>(*form, "editMemo")->toPlainText().isEmpty());
    QCOMPARE(form->Tree()->NodeCount(), 0);
    // Clearing wrote nothing back into the row.
    const TRow& after = *form->Store().Table()->GetItem(index);
    for (int c = 0; c < kColumnCount; ++c)
        QCOMPARE(after.Text(c), before[c]);

    // Moving from an entry to a category scrubs the password edit too.
    form->OpenStore();
    // Reopening filled the edit and was recorded too. Emptying the list here leaves only the
    // changes made by the switch to the category.
    seen.clear();
    form->Tree()->SelectNode(TopNode(*form, 1));
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0].size(), 16);
    QVERIFY(seen[1].isEmpty());

    // "显示" ticked before a lock: the page after the unlock masks the password.
    form->Tree()->SelectNode(form->Tree()->NodeForRow(index));
    FormChild<QCheckBox>(*form, "chkDisplayPass")->setChecked(true);
    QCOMPARE(FormChild<QLineEdit>(*form, "editUserData")->text(), QStringLiteral("hunter2"));
    form->ClearView();
    form->CloseStore();
    form->OpenStore();
    // The tick is dropped with the page, unlike on a plain change of node, so an unlock does not
    // put the password on the screen by itself.
    QVERIFY(!FormChild<QCheckBox>(*form, "chkDisplayPass")->isChecked());
    QVERIFY(FormChild<QLineEdit>(*form, "editPassword")->isVisible());
    QVERIFY(!FormChild<QLineEdit>(*form, "editUserData")->isVisible());
    QVERIFY(FormChild<QLineEdit>(*form, "editUserData")->text().isEmpty());
}

void TestPassboxForm::failedSaveOnCloseKeepsThePageOpen()
{
    auto form = makeForm();
    const int entry = addEntry(*form, 0, "unsaved", "frank", "pw", "");
    QVERIFY(entry >= 0);
    TestFileFaults().diskFull = true;
    // CloseStore saves first and lets go of the data only after that succeeds. The exception
    // therefore leaves the page with everything it had.
    QVERIFY_THROWS_EXCEPTION(DataTableError, form->CloseStore());
    // The fault is a setting of the whole process. Left in place it would also fail the second
    // CloseStore below and the saves of later tests.
    TestFileFaults() = FileFaults{};
    // Nothing was dropped: the tree, the selection and the edits still work.
    QVERIFY(form->IsStoreOpen());
    QCOMPARE(form->Tree()->Selected()->GetIndex(), entry);
    // Typed after the failed close to show that the edits are still tied to the row: \"frank\"
    // becomes \"frank!\", and the later reopen finds that text in the file.
    QTest::keyClicks(FormChild<QLineEdit>(*form, "editUserName"), "!");
    QCOMPARE(form->Store().Table()->GetItem(entry)->Text(kColAccount), QStringLiteral("frank!"));
    form->CloseStore();
    QVERIFY(!form->IsStoreOpen());
    QCOMPARE(form->Tree()->NodeCount(), 0);
    QVERIFY(!FormChild<QLineEdit>(*form, "editSecretName")->isEnabled());

    form->OpenStore();
    QCOMPARE(form->Store().CurrentRow(), entry);
    QCOMPARE(FormChild<QLineEdit>(*form, "editUserName")->text(), QStringLiteral("frank!"));
}

// What the lock does when the save fails on a text too long for a cell
// (from older data or an import; the edits refuse one): the changes are
// sealed with that text cut, and the next open takes them back and says so.
void TestPassboxForm::aLockWithATextTooLongForACellKeepsTheOtherChanges()
{
    auto form = makeForm();
    const int entry = addEntry(*form, 0, "typed-at-lock", "frank", "pw", "short");
    QVERIFY(entry >= 0);
    // In lines, as a long note is: the memo lays out one huge line slowly.
    QString note = QString(99, QLatin1Char('n')) + QLatin1Char('\n');
    // A line is 100 characters long, and the integer division plus 1 takes the text past the limit
    // whatever its size: a limit of 1050 would give 11 lines, or 1100 characters.
    note = note.repeated(qsizetype(limits::kMaxCellBytes) / note.size() + 1);
    // Set in the cell directly, because the memo would refuse a text of this length.
    form->Store().Table()->GetItem(entry)->GetItem(kColNote).SetText(note);
    form->ClearView();
    // The same order as in a lock: the page is cleared first, then the close tries to save and
    // fails on the long cell. The store is still open after that, which SealUnsavedAndClose needs.
    QVERIFY_THROWS_EXCEPTION(DataTableError, form->CloseStore());
    // Returns the path of the file that holds the unsaved changes, and closes the store even
    // though the regular save did not succeed.
    const QString sealed = form->SealUnsavedAndClose();
    QVERIFY(QFileInfo::exists(sealed));
    QVERIFY(!form->IsStoreOpen());

    form->OpenStore();
    QVERIFY(form->IsStoreOpen());
    const TRow& row = *form->Store().Table()->GetItem(entry);
    QCOMPARE(row.Text(kColTitle), QStringLiteral("typed-at-lock"));
    QCOMPARE(row.Text(kColAccount), QStringLiteral("frank"));
    // The limit counts bytes and left counts characters. The two agree here because the note
    // consists of ASCII characters only.
    QCOMPARE(row.Text(kColNote), note.left(qsizetype(limits::kMaxCellBytes)));
    const QStringList told = m_platform->messages.texts();
    QCOMPARE(told.size(), 1);
    // The message names the entry by its title and the column counted from 1, hence the + 1 on an
    // index that starts at 0.
    QVERIFY2(told[0].contains(QStringLiteral("“typed-at-lock”第 %1 列").arg(kColNote + 1)), qPrintable(told[0]));
    form->SaveStore();
    // The sealed file may go only once its changes are in the store itself. Removed at the reopen,
    // they would be lost if the program ended before the next save.
    QVERIFY(!QFileInfo::exists(sealed));
}

void TestPassboxForm::splitterKeepsTheTreeWidthInBounds()
{
    // Both bounds are excluded: widths from 101 to 349 are allowed, 100 and 350 are not.
    QVERIFY(!TfrmPassbox::TreePanelCanResize(100));
    QVERIFY(TfrmPassbox::TreePanelCanResize(101));
    QVERIFY(TfrmPassbox::TreePanelCanResize(349));
    QVERIFY(!TfrmPassbox::TreePanelCanResize(350));
    auto form = makeForm();
    QCOMPARE(FormChild<QWidget>(*form, "pnlTree")->width(), 190);
    // One width below the lower bound and one above the upper, each filled up to the form's 900
    // pixels. The splitter has to bring both back into the allowed range.
    for (int wanted : {40, 600}) {
        FormChild<QSplitter>(*form, "splTree")->setSizes({wanted, 900 - wanted});
        QVERIFY(TfrmPassbox::TreePanelCanResize(FormChild<QWidget>(*form, "pnlTree")->width()));
    }
    // The path label keeps to the detail panel's left edge.
    const int detailLeft = FormChild<QWidget>(*form, "pnlDetail")->mapTo(form.get(), QPoint()).x();
    QCOMPARE(FormChild<QLabel>(*form, "lblPath")->mapTo(form.get(), QPoint()).x(), detailLeft + 6);
}

void TestPassboxForm::menuKeyAndShiftF10OpenThePopupForTheSelectedNode()
{
    auto form = makeForm();
    auto* menu = FormChild<QMenu>(*form, "pmType");
    TDataTreeView* tree = form->Tree();
    TDataTreeNode* second = tree->DataModel()->Root()->Child(1);
    tree->SelectNode(second);
    tree->setFocus();
    const QRect rect = tree->visualRect(tree->DataModel()->IndexOf(second));
    // The event carries the keyboard as its reason and goes to the tree itself, which is how the
    // menu key reaches a focused widget.
    const auto menuKey = [&] {
        QContextMenuEvent event(QContextMenuEvent::Keyboard, rect.center(), tree->viewport()->mapToGlobal(rect.center()));
        QCoreApplication::sendEvent(tree, &event);
    };
    const auto shiftF10 = [&] { QTest::keyClick(tree, Qt::Key_F10, Qt::ShiftModifier); };
    // Each lambda has a type of its own; wrapping both in std::function lets one loop run the same
    // checks on either way of opening the menu.
    for (const auto& open : {std::function<void()>(menuKey), std::function<void()>(shiftF10)}) {
        QVERIFY(!menu->isVisible());
        open();
        QVERIFY(menu->isVisible());
        // The menu acts on the selected node: a new entry lands inside it.
        const int children = second->ChildCount();
        menu->hide();
        // The menu was hidden without choosing anything, so the command has to work on the node
        // that was noted when the menu opened.
        form->muTypeNewNameClick();
        QCOMPARE(second->ChildCount(), children + 1);
        // The command selected the new entry. The category is selected again so that the next
        // round opens the menu for it and not for that entry.
        tree->SelectNode(second);
    }
    // F10 alone stays the main window's (its menu), not the tree's.
    QTest::keyClick(tree, Qt::Key_F10);
    QVERIFY(!menu->isVisible());
}

// Supplies main with a QApplication, which the widgets need. The moc file is included below
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestPassboxForm)
#include "test_passbox_form.moc"
