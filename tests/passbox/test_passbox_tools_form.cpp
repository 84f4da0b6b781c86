// The password box page's generator, strength bar, long stored values, and
// its import and export dialogs, driven through their widgets with every
// dialog and message scripted.

#include "passbox/PassboxDialogs.h"
#include "passbox/PassboxForm.h"
#include "passbox/PasswordGenerator.h"

#include "core/CryptUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "platform/Scripted.h"
#include "tests/FormChild.h"
#include "ui/dialogs/InputLimit.h"
#include "ui/dialogs/ModalDialog.h"
#include "ui/dialogs/PasswordForm.h"
#include "ui/dialogs/StoreDialogs.h"
#include "ui/widgets/DataTreeView.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

using namespace nimbrel;
using nimbrel::testing::FormChild;
using namespace nimbrel::passbox;

namespace {

// The session key and, in the export test, the stored login hash are both built from this one
// value, so the password typed into the export question matches the key in use.
const QString kLoginPassword = QStringLiteral("open-sesame-1");

// Positions count the direct children of the tree's root, which are the categories. The result
// belongs to the model, so take it again after the store or the tree changes.
TDataTreeNode* TopNode(TfrmPassbox& form, int position)
{
    return form.Tree()->DataModel()->Root()->Child(position);
}

// A new entry under the first category, selected.
TRow* NewEntry(TfrmPassbox& form)
{
    // The entry is made the way a person makes it: a right click in the middle of the first
    // category's row, then the menu's command. The row must have a real rectangle on screen, which
    // is why makeForm shows the form first.
    TDataTreeNode* parent = TopNode(form, 0);
    const QRect rect = form.Tree()->visualRect(form.Tree()->DataModel()->IndexOf(parent));
    if (!form.tvTypeContextPopup(rect.center()))
        return nullptr;
    // The handler leaves its popup menu up; it is hidden here and the command's handler is called
    // directly, so no menu stays open over the test.
    FormChild<QMenu>(form, "pmType")->hide();
    form.muTypeNewNameClick();
    // The row belongs to the open store's table. Once the store has been closed, the pointer must
    // not be used again; fetch the row anew by its index.
    return form.Store().CurrentItem();
}

// A failing check in here leaves only this helper, and the calling test goes on with its next
// line. The file is flushed and closed when f goes out of scope.
void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A browser export of `count` entries, each of its own site.
QByteArray ManyEntries(int count)
{
    QByteArray csv = "name,url,username,password,note\n";
    for (int i = 0; i < count; ++i)
        csv += QStringLiteral("site%1.example,https://site%1.example/,user%1,pw-%1,\n").arg(i).toUtf8();
    return csv;
}

// The import's own progress dialog while it is up (not the read's).
QProgressDialog* ImportProgressOf(QDialog& dialog)
{
    // Reading the file can put up a progress dialog under the same parent, so the label's text
    // tells the two apart. The result is null before the import's dialog appears and after it is
    // gone.
    for (QProgressDialog* progress : dialog.findChildren<QProgressDialog*>())
        if (progress->labelText() == QStringLiteral("正在导入密码……"))
            return progress;
    return nullptr;
}

} // namespace

class TestPassboxToolsForm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void generatorPutsItsPasswordIntoTheEntryOnlyOnUse();
    void generatorShowsEntropyAndRefusesNoClass();
    void generatorNeverCopiesItsPassword();
    void strengthFollowsThePassword();
    void longStoredValuesAreShownWholeAndNeverWrittenBack();
    void importPreviewsWithoutPasswordsAddsAndOffersToDelete();
    void importChangesNothingWhenALockClosesIt();
    void aLargeImportShowsItsProgressAndStartsNoSecondOne();
    void aLockOrCancelDuringTheImportAddsNothing();
    void exportAsksTheLoginPasswordFirst();
    void dialogsAnswerEnterAndEscLikeEveryOther();

private:
    std::unique_ptr<TfrmPassbox> makeForm();
    // Path of m_temp's folder, used both as the program's folders and as the place for import and
    // export files.
    QString m_dir;
    // Owns the folder on disk: resetting it deletes the folder with whatever the test left there.
    std::unique_ptr<QTemporaryDir> m_temp;
    // Holds the scripted messages and clipboard, made new for each test so that queued answers and
    // counts do not carry over.
    std::unique_ptr<ScriptedPlatform> m_platform;
};

void TestPassboxToolsForm::initTestCase()
{
    // The export test joins this salt to the login password when it builds the stored hash, so
    // both must come from the same values.
    Global().passwordSalt = QStringLiteral("Zq8xLm2P");
    DeriveSessionKey(kLoginPassword);
}

void TestPassboxToolsForm::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    m_dir = m_temp->path();
    // The folders are redirected before the data folder is created and before a form opens its
    // store, so each test starts with a store of its own in an empty directory.
    SetFolders(m_dir, m_dir);
    QVERIFY(QDir().mkpath(Global().dataFolder));
    m_platform = std::make_unique<ScriptedPlatform>();
    // The key from initTestCase normally lasts through the run; it is derived again only if an
    // earlier test left the session without one.
    if (!HasSessionKey())
        DeriveSessionKey(kLoginPassword);
}

void TestPassboxToolsForm::cleanup()
{
    // This check runs after each test, so a message the script did not expect fails a test whose
    // own checks passed. If it fails, cleanup returns here and the next init replaces both
    // objects.
    QCOMPARE(m_platform->messages.unexpectedCount(), 0);
    m_platform.reset();
    m_temp.reset();
}

std::unique_ptr<TfrmPassbox> TestPassboxToolsForm::makeForm()
{
    auto form = std::make_unique<TfrmPassbox>();
    // A fixed size, a visible window and one round of events give the tree its layout. NewEntry
    // needs that to find the row to click, and key events need shown widgets.
    form->resize(900, 480);
    form->show();
    QCoreApplication::processEvents();
    return form;
}

// Runs the generator four times on one entry: cancelled, closed by a lock, used after the store
// was reopened, and used normally. The first three must leave the password empty; only the last
// may fill it.
void TestPassboxToolsForm::generatorPutsItsPasswordIntoTheEntryOnlyOnUse()
{
    auto form = makeForm();
    TRow* row = NewEntry(*form);
    QVERIFY(row);
    QVERIFY(FormChild<QPushButton>(*form, "btnGenerate")->isEnabled());
    QString generated;
    {
        // Cancel: the entry keeps its (empty) password.
        ScopedModalRunner cancel([](QDialog& d) {
            static_cast<TfrmPasswordGenerator&>(d).btnCancel->click();
            return d.result();
        });
        form->btnGenerateClick();
    }
    QVERIFY(row->Text(kColPassword).isEmpty());
    {
        // A lock closes the generator as well: nothing reaches the entry.
        ScopedModalRunner locked([](QDialog& d) {
            d.show();
            // The check macros contain a bare return, which does not compile in a script that
            // returns an int. Wrapping them in a lambda called at once solves that, but a failure
            // then leaves only the wrapper and the script continues.
            [&] { QCOMPARE(CloseStoreDialogs(), 1); }();
            static_cast<TfrmPasswordGenerator&>(d).btnUse->click(); // too late
            return d.result();
        });
        form->btnGenerateClick();
    }
    QVERIFY(row->Text(kColPassword).isEmpty());
    {
        // The store closed and opened again behind the generator (a lock
        // and an unlock): the same entry is selected, but of another table.
        const int rowIndex = row->GetIndex();
        // After the reopening the row number is the same as before, so an equal index cannot show
        // that the entry is still the one the generator was opened for. The password must be
        // dropped all the same.
        ScopedModalRunner reopened([&](QDialog& d) {
            form->CloseStore();
            form->OpenStore();
            [&] { QCOMPARE(form->Store().CurrentRow(), rowIndex); }();
            static_cast<TfrmPasswordGenerator&>(d).btnUse->click();
            return d.result();
        });
        form->btnGenerateClick();
        // The old row went with the closed store, so the checks below need the row from the new
        // table.
        row = form->Store().Table()->GetItem(rowIndex);
    }
    QVERIFY(row->Text(kColPassword).isEmpty());
    QVERIFY(FormChild<QLineEdit>(*form, "editPassword")->text().isEmpty());
    {
        ScopedModalRunner use([&](QDialog& d) {
            auto& g = static_cast<TfrmPasswordGenerator&>(d);
            // Hidden here as on the page, since "显示" is not ticked there.
            [&] { QCOMPARE(g.editResult->echoMode(), QLineEdit::Password); }();
            g.spinLength->setValue(32);
            g.chkSymbols->setChecked(false);
            // Changing a setting makes a new password, so it is read after both changes and just
            // before it is taken.
            generated = g.Password();
            g.btnUse->click();
            return d.result();
        });
        form->btnGenerateClick();
    }
    QCOMPARE(generated.size(), 32);
    for (const QChar c : generated)
        QVERIFY(c.isLetterOrNumber());
    // EntryPassword gives the readable password, while Text(kColPassword) gives the column as
    // stored. The raw text is enough for the emptiness checks above, but not for this comparison.
    QCOMPARE(EntryPassword(*row), generated);
    QCOMPARE(FormChild<QLineEdit>(*form, "editPassword")->echoMode(), QLineEdit::Password);
    QCOMPARE(FormChild<QLineEdit>(*form, "editPassword")->text(), generated);
    QCOMPARE(m_platform->clipboard.puts, 0); // never copied unasked
}

// Works on the dialog alone, without a form or a modal script, since the generator answers its
// widgets' changes at once.
void TestPassboxToolsForm::generatorShowsEntropyAndRefusesNoClass()
{
    // The second argument opens the result readable, unlike the hidden result seen when the page's
    // own box is not ticked.
    TfrmPasswordGenerator g(nullptr, true);
    QCOMPARE(g.editResult->echoMode(), QLineEdit::Normal);
    QCOMPARE(g.spinLength->value(), 20);
    QCOMPARE(g.Password().size(), 20);
    const QString before = g.lblEntropy->text();
    QVERIFY(before.contains(QStringLiteral("位")));
    g.spinLength->setValue(GeneratorSettings::kMaxLength);
    QCOMPARE(g.Password().size(), GeneratorSettings::kMaxLength);
    QVERIFY(g.lblEntropy->text() != before);

    // With no character class left there is nothing to draw from: the password becomes empty, the
    // use button is disabled and the entropy label carries the hint instead.
    for (QCheckBox* box : {g.chkUpper, g.chkLower, g.chkDigits, g.chkSymbols})
        box->setChecked(false);
    QVERIFY(g.Password().isEmpty());
    QVERIFY(!g.btnUse->isEnabled());
    QCOMPARE(g.lblEntropy->text(), QStringLiteral("请至少选择一种字符。"));

    // Words do not depend on the character classes, so the dialog is usable again with all four
    // boxes still unticked. The length field is disabled because the number of words decides the
    // length.
    g.rbPassphrase->setChecked(true);
    QVERIFY(g.btnUse->isEnabled());
    QVERIFY(!g.spinLength->isEnabled());
    // A few words hold a hyphen themselves ("yo-yo"): counted with another
    // separator.
    QCOMPARE(g.editSeparator->text(), QStringLiteral("-"));
    // N words have N - 1 separators, and hyphens inside words only add to that, hence "at least".
    // The three words yo-yo, cat and dog give "yo-yo-cat-dog" with three hyphens, where two are
    // separators. Joined by dots they split into exactly three parts.
    QVERIFY(g.Password().count(QLatin1Char('-')) >= GeneratorSettings::kDefaultWords - 1);
    g.editSeparator->setText(QStringLiteral("."));
    QCOMPARE(g.Password().split(QLatin1Char('.')).size(), GeneratorSettings::kDefaultWords);
}

void TestPassboxToolsForm::generatorNeverCopiesItsPassword()
{
    // The result must be readable here: a line edit in password mode refuses to copy by itself,
    // and the test would then prove nothing about the generator.
    TfrmPasswordGenerator g(nullptr, true);
    g.show();
    g.editResult->setFocus();
    g.editResult->selectAll();
    // Without a selection the copy keys would have nothing to copy, and the checks below would
    // pass for the wrong reason.
    QVERIFY(!g.editResult->selectedText().isEmpty());
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A known text on the real clipboard shows whether either shortcut replaced it; the scripted
    // clipboard's count covers copies made through the platform layer.
    clipboard->setText(QStringLiteral("before"));
    QTest::keySequence(g.editResult, QKeySequence::Copy);
    QTest::keyClick(g.editResult, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), QStringLiteral("before"));
    QCOMPARE(m_platform->clipboard.puts, 0);
    QVERIFY(g.isVisible());
}

void TestPassboxToolsForm::strengthFollowsThePassword()
{
    auto form = makeForm();
    QVERIFY(NewEntry(*form));
    QVERIFY(FormChild<QLabel>(*form, "lblStrength")->text().isEmpty());
    // Real key presses cover typing; the stronger password below is set in one step, so both ways
    // of changing the edit must update the bar.
    QTest::keyClicks(FormChild<QLineEdit>(*form, "editPassword"), "password");
    QCOMPARE(FormChild<QLabel>(*form, "lblStrength")->text(), QStringLiteral("弱"));
    FormChild<QLineEdit>(*form, "editPassword")->setText(QStringLiteral("vR7#qL9!mZ2@xT5$"));
    QCOMPARE(FormChild<QLabel>(*form, "lblStrength")->text(), QStringLiteral("很强"));
    QCOMPARE(FormChild<QProgressBar>(*form, "ggStrength")->value(), FormChild<QProgressBar>(*form, "ggStrength")->maximum());
    // The plain edit shows the same password, and the same word.
    FormChild<QCheckBox>(*form, "chkDisplayPass")->setChecked(true);
    QCOMPARE(FormChild<QLabel>(*form, "lblStrength")->text(), QStringLiteral("很强"));
    // A category has no password, so no word.
    form->Tree()->SelectNode(TopNode(*form, 1));
    QVERIFY(FormChild<QLabel>(*form, "lblStrength")->text().isEmpty());
}

// Follows one entry through values at the limit, over the limit and back to a generated password.
// The page must show the stored text in full, lock the fields that could cut it, and leave the
// table's text as it was.
void TestPassboxToolsForm::longStoredValuesAreShownWholeAndNeverWrittenBack()
{
    auto form = makeForm();
    TRow* row = NewEntry(*form);
    QVERIFY(row);
    const int entry = row->GetIndex();
    // A password of the edit's full length can be typed.
    const QString full(kMaxPassword, QLatin1Char('k'));
    FormChild<QLineEdit>(*form, "editPassword")->setText(full);
    QCOMPARE(EntryPassword(*row), full);

    // An imported entry with values longer than the edits take.
    const QString longPassword(kMaxPassword + 20, QLatin1Char('p'));
    const QString longNote(kMaxNote + 5, QLatin1Char('n'));
    // The prefix has 20 characters, so this address is 20 over kMaxUrl; the password is also 20
    // over its limit and the note 5 over.
    const QString longUrl = QStringLiteral("https://example.com/") + QString(kMaxUrl, QLatin1Char('u'));
    // The values go straight into the row, past the edits and their limits, as an import can store
    // them.
    SetEntryPassword(*row, longPassword);
    row->GetItem(kColNote).SetText(longNote);
    row->GetItem(kColUrl).SetText(longUrl);
    // The stored text itself is kept, so the later comparison covers what lies in the table and
    // not only the password it opens to.
    const QString sealed = row->Text(kColPassword);
    // The page fills its edits when the selection changes. Leaving for a category and coming back
    // makes it load the values written behind it.
    form->Tree()->SelectNode(TopNode(*form, 1));
    QVERIFY(form->Tree()->Navigate(entry));
    QCOMPARE(FormChild<QLineEdit>(*form, "editPassword")->text(), longPassword);
    QVERIFY(FormChild<QLineEdit>(*form, "editPassword")->isReadOnly());
    QCOMPARE(FormChild<QLineEdit>(*form, "editUrl")->text(), longUrl);
    QVERIFY(FormChild<QLineEdit>(*form, "editUrl")->isReadOnly());
    QCOMPARE(FormChild<QPlainTextEdit>(*form, "editMemo")->toPlainText(), longNote);
    QVERIFY(FormChild<QPlainTextEdit>(*form, "editMemo")->isReadOnly());
    // The lock is decided field by field: the name fits its edit and stays editable beside three
    // read-only fields.
    QVERIFY(!FormChild<QLineEdit>(*form, "editSecretName")->isReadOnly());
    // Ticking the box switches from the hidden edit to the plain one, which has to show the whole
    // password and be read-only too. Switching there and back must not count as an edit.
    FormChild<QCheckBox>(*form, "chkDisplayPass")->setChecked(true);
    QCOMPARE(FormChild<QLineEdit>(*form, "editUserData")->text(), longPassword);
    QVERIFY(FormChild<QLineEdit>(*form, "editUserData")->isReadOnly());
    FormChild<QCheckBox>(*form, "chkDisplayPass")->setChecked(false);
    QCOMPARE(row->Text(kColPassword), sealed);
    QCOMPARE(row->Text(kColNote), longNote);
    QCOMPARE(row->Text(kColUrl), longUrl);

    // A note with a line too long to wrap (a key, an encoded blob) is shown
    // unwrapped: wrapping it would hold the window. Short lines wrap again.
    const QString blob = QStringLiteral("key: ") + QString(TLimitedTextEdit::kLongestWrappedLine, QLatin1Char('k'));
    const auto showNote = [&](const QString& note) {
        row->GetItem(kColNote).SetText(note);
        form->Tree()->SelectNode(TopNode(*form, 1));
        QVERIFY(form->Tree()->Navigate(entry));
    };
    auto* memo = FormChild<QPlainTextEdit>(*form, "editMemo");
    showNote(blob);
    QCOMPARE(memo->toPlainText(), blob);
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    // An unwrapped line can be read to its end only by scrolling sideways, so the bar is allowed
    // together with NoWrap and switched off again with wrapping.
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    showNote(QStringLiteral("short\nlines"));
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(row->Text(kColNote), QStringLiteral("short\nlines"));

    // "生成" replaces a long password with a new one.
    ScopedModalRunner use([](QDialog& d) {
        static_cast<TfrmPasswordGenerator&>(d).btnUse->click();
        return d.result();
    });
    form->btnGenerateClick();
    // The generator opens with its default settings, so the new password has the default length.
    // It fits the edit, which is why the field can be edited again.
    QCOMPARE(EntryPassword(*row).size(), GeneratorSettings::kDefaultLength);
    QVERIFY(!FormChild<QLineEdit>(*form, "editPassword")->isReadOnly());
}

void TestPassboxToolsForm::importPreviewsWithoutPasswordsAddsAndOffersToDelete()
{
    auto form = makeForm();
    const QString file = QDir(m_dir).filePath(QStringLiteral("chrome.csv"));
    // The first two lines share site, address and account and differ only in the password, so the
    // second counts as a duplicate: 3 read, 1 skipped, 2 added.
    WriteFile(file,
              "name,url,username,password,note\n"
              "site.example,https://site.example/,ann,SECRET-one,\n"
              "site.example,https://site.example/,ann,SECRET-two,\n"
              "other.example,https://other.example/,bo,SECRET-three,hi\n");
    const int rowsBefore = form->Store().Table()->GetItemCount();
    // The answer is queued before the dialog opens because the question about deleting the file
    // comes up while the import command is still running.
    m_platform->messages.QueueAnswer(Answer::Yes); // delete the file afterwards
    QString summary;
    ScopedModalRunner runner([&](QDialog& d) {
        auto& dialog = static_cast<TfrmPassboxImport&>(d);
        d.show();
        dialog.editFile->setText(file);
        [&] { QVERIFY(dialog.LoadFile()); }();
        // Copied out because the dialog is out of reach once the menu command has returned.
        summary = dialog.lblSummary->text();
        [&] {
            // The preview lists the duplicate as well, so it has three rows although two entries
            // will be added. Each cell is searched for the passwords' common prefix.
            QCOMPARE(dialog.tblPreview->rowCount(), 3);
            for (int r = 0; r < dialog.tblPreview->rowCount(); ++r)
                for (int c = 0; c < dialog.tblPreview->columnCount(); ++c)
                    QVERIFY(!dialog.tblPreview->item(r, c)->text().contains(QStringLiteral("SECRET")));
            QCOMPARE(dialog.tblPreview->item(0, 0)->text(), DefaultImportCategory());
            // The columns fill the table: no bare header strip at the right.
            const QHeaderView* header = dialog.tblPreview->horizontalHeader();
            const int last = header->count() - 1;
            // The last column's left edge plus its width must equal the visible width: a column
            // starting at 500 and 120 wide needs a viewport of 620.
            QCOMPARE(header->sectionViewportPosition(last) + header->sectionSize(last), dialog.tblPreview->viewport()->width());
        }();
        dialog.btnImport->click();
        return d.result();
    });
    QVERIFY(form->Store().IsOpen());
    form->muTypeImportClick();
    QVERIFY2(summary.contains(QStringLiteral("共 3 项，其中 1 项")), qPrintable(summary));
    // Two entries and the category "导入"; the file is gone.
    QCOMPARE(form->Store().Table()->GetItemCount(), rowsBefore + 3);
    QVERIFY(!QFileInfo::exists(file));
    const QStringList texts = m_platform->messages.texts();
    QVERIFY(!texts.isEmpty());
    QVERIFY(texts.last().contains(QStringLiteral("新增 2 个密码项，跳过重复的 1 个")));
    QVERIFY(texts.last().contains(QStringLiteral("明文")));
    // The tree shows them.
    const TDataTreeNode* imported = TopNode(*form, 6);
    QVERIFY(imported);
    QCOMPARE(imported->Text(), DefaultImportCategory());
    QCOMPARE(imported->ChildCount(), 2);
}

void TestPassboxToolsForm::importChangesNothingWhenALockClosesIt()
{
    auto form = makeForm();
    const QString file = QDir(m_dir).filePath(QStringLiteral("ff.csv"));
    WriteFile(file, "url,username,password,httpRealm\nhttps://a.example,u,p,\n");
    const int rowsBefore = form->Store().Table()->GetItemCount();
    bool closedByLock = false;
    ScopedModalRunner runner([&](QDialog& d) {
        auto& dialog = static_cast<TfrmPassboxImport&>(d);
        d.show();
        dialog.editFile->setText(file);
        [&] { QVERIFY(dialog.LoadFile()); }();
        // The lock closes every store dialog before the store closes.
        [&] { QCOMPARE(CloseStoreDialogs(), 1); }();
        closedByLock = dialog.ClosedByLock();
        // The handler is called directly, since a click on a disabled button would do nothing.
        // This way the handler itself has to refuse after the lock.
        dialog.btnImportClick();
        return d.result();
    });
    form->muTypeImportClick();
    QVERIFY(closedByLock);
    QCOMPARE(form->Store().Table()->GetItemCount(), rowsBefore);
    QVERIFY(QFileInfo::exists(file));
    // No message at all also means no question about deleting the file, which must still be there.
    QVERIFY(m_platform->messages.records().empty());
}

// While a large import works its progress advances, the window's events
// run (the progress dialog repaints, a lock could come), and nothing starts
// a second import of the same entries.
void TestPassboxToolsForm::aLargeImportShowsItsProgressAndStartsNoSecondOne()
{
    auto form = makeForm();
    constexpr int kEntries = 3000;
    const QString file = QDir(m_dir).filePath(QStringLiteral("many.csv"));
    WriteFile(file, ManyEntries(kEntries));
    const int rowsBefore = form->Store().Table()->GetItemCount();
    m_platform->messages.QueueAnswer(Answer::No); // keep the file
    QList<int> values;
    // Both flags start with the value that fails, so the test passes only if the timer really saw
    // the button disabled and the finished progress without a cancel button.
    bool importEnabledMeanwhile = true;
    bool cancelAtTheEnd = true;
    ScopedModalRunner runner([&](QDialog& d) {
        auto& dialog = static_cast<TfrmPassboxImport&>(d);
        d.show();
        dialog.editFile->setText(file);
        [&] { QVERIFY(dialog.LoadFile()); }();
        // Runs each time the import lets the event loop run.
        QTimer watch;
        // A zero interval fires whenever the event loop runs with nothing else waiting, so each
        // pause the import makes gives a sample.
        watch.setInterval(0);
        QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
            QProgressDialog* progress = ImportProgressOf(dialog);
            if (!progress)
                return;
            values << progress->value();
            // Once every password is sealed nothing can be cancelled any more.
            if (progress->value() == progress->maximum())
                cancelAtTheEnd = progress->findChild<QPushButton*>() != nullptr;
            importEnabledMeanwhile = importEnabledMeanwhile && dialog.btnImport->isEnabled();
            // Calling the handler goes past the disabled button and tests the handler's own guard;
            // a second run would show in the final row count or message.
            dialog.btnImportClick(); // a second press meanwhile does nothing
        });
        // The watch has to run before the click, which returns only when the import has ended.
        watch.start();
        dialog.btnImport->click();
        return d.result();
    });
    form->muTypeImportClick();
    QVERIFY(!values.isEmpty());
    // The scale ends at 1000, not at the number of entries. A first sample strictly between the
    // ends shows that the window got events in the middle of the work.
    QVERIFY2(values.first() > 0 && values.first() < 1000, qPrintable(QString::number(values.first())));
    // Equal neighbours are allowed, since the timer can fire twice at one step; a step backwards
    // is not.
    QVERIFY(std::is_sorted(values.begin(), values.end()));
    QVERIFY(!importEnabledMeanwhile);
    QCOMPARE(values.last(), 1000);
    QVERIFY(!cancelAtTheEnd);
    // The entries once, under the category "导入".
    QCOMPARE(form->Store().Table()->GetItemCount(), rowsBefore + 1 + kEntries);
    QVERIFY(m_platform->messages.texts().last().contains(QStringLiteral("新增 %1 个密码项").arg(kEntries)));
}

// The import stops at the next progress step when the person cancels it or a
// lock closes the dialog and the store; the store then holds none of it.
void TestPassboxToolsForm::aLockOrCancelDuringTheImportAddsNothing()
{
    // Cancel is tried first, then the lock. Each round has its own form on the same data folder,
    // and writing the file again replaces the first round's copy.
    for (const bool lock : {false, true}) {
        auto form = makeForm();
        const QString file = QDir(m_dir).filePath(QStringLiteral("many.csv"));
        WriteFile(file, ManyEntries(3000));
        const int rowsBefore = form->Store().Table()->GetItemCount();
        QString summary;
        ScopedModalRunner runner([&](QDialog& d) {
            auto& dialog = static_cast<TfrmPassboxImport&>(d);
            d.show();
            dialog.editFile->setText(file);
            [&] { QVERIFY(dialog.LoadFile()); }();
            QTimer watch;
            watch.setInterval(0);
            QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
                QProgressDialog* progress = ImportProgressOf(dialog);
                if (!progress)
                    return;
                // The watch is stopped first so that the lock or the cancel happens once, even if
                // events run again before the import notices it.
                watch.stop();
                if (lock) {
                    // What the main window's lock does: store dialogs first,
                    // then the store is saved and closed.
                    CloseStoreDialogs();
                    form->CloseStore();
                } else {
                    progress->cancel();
                }
            });
            watch.start();
            dialog.btnImportClick();
            summary = dialog.lblSummary->text();
            return d.result();
        });
        form->muTypeImportClick();
        QVERIFY(QFileInfo::exists(file));
        if (lock) {
            QVERIFY(!form->IsStoreOpen());
            // The store is opened again from disk, so the row count below covers what the lock
            // saved and not just what was in memory.
            form->OpenStore();
        } else {
            QCOMPARE(summary, QStringLiteral("已取消导入，密码箱没有改动。"));
        }
        QVERIFY(form->IsStoreOpen());
        QCOMPARE(form->Store().Table()->GetItemCount(), rowsBefore);
        QVERIFY(m_platform->messages.records().empty());
    }
}

void TestPassboxToolsForm::exportAsksTheLoginPasswordFirst()
{
    // Makes kLoginPassword the password the export question accepts; without a matching hash the
    // export dialog would not follow.
    Global().storedHash = HashString(Global().passwordSalt + kLoginPassword, 2);
    auto form = makeForm();
    TRow* row = NewEntry(*form);
    QVERIFY(row);
    FormChild<QLineEdit>(*form, "editUserName")->setText(QStringLiteral("alice"));
    // The value looks like a spreadsheet formula. The exported file must give it back character
    // for character, which the reading below checks.
    FormChild<QLineEdit>(*form, "editPassword")->setText(QStringLiteral("=SUM(A1)"));
    const QString target = QDir(m_dir).filePath(QStringLiteral("box.xml"));

    // Cancelling the password question shows no export dialog.
    {
        int shown = 0;
        // Counting the dialogs and testing their type shows that nothing follows a rejected
        // question: an export dialog would raise the count to 2.
        ScopedModalRunner runner([&](QDialog& d) {
            ++shown;
            [&] { QVERIFY(qobject_cast<TfrmPassword*>(&d)); }();
            d.reject();
            return int(QDialog::Rejected);
        });
        form->muTypeExportClick();
        QCOMPARE(shown, 1);
    }
    QStringList seen;
    ScopedModalRunner runner([&](QDialog& d) {
        // One script serves both dialogs and tells them apart by type; the list seen records their
        // order. The question is answered by filling its edit and returning Accepted, without a
        // click.
        if (auto* question = qobject_cast<TfrmPassword*>(&d)) {
            seen << QStringLiteral("password");
            question->editPassword->setText(kLoginPassword);
            return int(QDialog::Accepted);
        }
        auto& dialog = static_cast<TfrmPassboxExport&>(d);
        seen << QStringLiteral("export");
        [&] { QVERIFY(dialog.lblWarning->text().contains(QStringLiteral("明文"))); }();
        dialog.rbXml->setChecked(true);
        dialog.editFile->setText(target);
        dialog.btnExport->click();
        return d.result();
    });
    form->muTypeExportClick();
    QCOMPARE(seen, (QStringList{QStringLiteral("password"), QStringLiteral("export")}));
    QVERIFY(QFileInfo::exists(target));
    // The file holds readable passwords, so neither the group nor others may read it: mode 0600
    // passes, 0644 fails on both bits.
    QCOMPARE(QFileInfo(target).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    const auto file = ReadPasswordFile(target, PasswordFileFormat::Auto);
    // Removed before the checks, because a failing check leaves the test at once; the content has
    // already been read into file.
    QFile::remove(target);
    QVERIFY(file);
    QCOMPARE(file->entries.size(), size_t(1));
    QCOMPARE(file->entries[0].password, QStringLiteral("=SUM(A1)"));
    QCOMPARE(file->entries[0].account, QStringLiteral("alice"));
    QVERIFY(m_platform->messages.texts().last().contains(QStringLiteral("已导出 1 个密码项")));
}

// The dialogs are built directly and shown without a modal loop, so keys can be sent to them and
// their results read without a script. Each refers to the form's store or has the form as parent,
// so the form must outlive them.
void TestPassboxToolsForm::dialogsAnswerEnterAndEscLikeEveryOther()
{
    auto form = makeForm();
    {
        // Enter on the focused "取 消" cancels: the password is not taken.
        TfrmPasswordGenerator g(form.get());
        g.show();
        g.btnCancel->setFocus();
        QTest::keyClick(g.btnCancel, Qt::Key_Return);
        QVERIFY(!g.isVisible());
        QCOMPARE(g.result(), int(QDialog::Rejected));
    }
    {
        // Enter in the length takes the password; Esc cancels.
        TfrmPasswordGenerator g(form.get());
        g.show();
        g.spinLength->setFocus();
        QTest::keyClick(g.spinLength, Qt::Key_Return);
        QCOMPARE(g.result(), int(QDialog::Accepted));
        // The first dialog has already finished with a result, so Esc needs a fresh one.
        TfrmPasswordGenerator other(form.get());
        other.show();
        QTest::keyClick(other.spinLength, Qt::Key_Escape);
        QVERIFY(!other.isVisible());
        QCOMPARE(other.result(), int(QDialog::Rejected));
    }
    const QString file = QDir(m_dir).filePath(QStringLiteral("keys.csv"));
    WriteFile(file, "name,url,username,password,note\nkeys.example,https://keys.example/,kim,pw-1,\n");
    const int rowsBefore = form->Store().Table()->GetItemCount();
    {
        // The first Enter in the file name shows the preview and imports
        // nothing; the second imports.
        TfrmPassboxImport dialog(form->Store(), form.get());
        dialog.show();
        dialog.editFile->setFocus();
        dialog.editFile->setText(file);
        QTest::keyClick(dialog.editFile, Qt::Key_Return);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.tblPreview->rowCount(), 1);
        QCOMPARE(form->Store().Table()->GetItemCount(), rowsBefore);
        // Queued after the first Enter, since only the real import asks about the file.
        m_platform->messages.QueueAnswer(Answer::No); // keep the file
        QTest::keyClick(dialog.editFile, Qt::Key_Return);
        QVERIFY(dialog.Imported());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(form->Store().Table()->GetItemCount(), rowsBefore + 2); // the entry and "导入"
    }
    {
        TfrmPassboxImport dialog(form->Store(), form.get());
        dialog.show();
        QTest::keyClick(dialog.editFile, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QVERIFY(!dialog.Imported());
    }
    {
        // Enter in the export's file name exports; Enter on "取 消" does not.
        const QString target = QDir(m_dir).filePath(QStringLiteral("out.csv"));
        TfrmPassboxExport cancelled(form->Store(), form.get());
        cancelled.show();
        // The file name is filled in, so the cancel is the only thing that keeps the file from
        // being written.
        cancelled.editFile->setText(target);
        cancelled.btnCancel->setFocus();
        QTest::keyClick(cancelled.btnCancel, Qt::Key_Return);
        QCOMPARE(cancelled.result(), int(QDialog::Rejected));
        QVERIFY(!QFileInfo::exists(target));
        // The login password is asked by the menu command, so a dialog built directly goes
        // straight to the export.
        TfrmPassboxExport dialog(form->Store(), form.get());
        dialog.show();
        dialog.editFile->setFocus();
        dialog.editFile->setText(target);
        QTest::keyClick(dialog.editFile, Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(QFileInfo::exists(target));
        QVERIFY(m_platform->messages.texts().last().contains(QStringLiteral("已导出")));
    }
}

// Supplies main with an application object and runs the test slots in the order they are declared.
// The class is defined in a source file, so its generated moc code has to be included below it.
QTEST_MAIN(TestPassboxToolsForm)
#include "test_passbox_tools_form.moc"
