// The import and export dialog driven through its widgets: the mapping grid
// and its menu, the duplicate policy, both export formats, the restore of the
// pre-import copy, a cancelled import, a malformed file and a lock.

#include "contacts/ContactImportExport.h"
#include "contacts/ContactImportForm.h"
#include "contacts/VCardImportExport.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "platform/Scripted.h"
#include "ui/main/HostedView.h"
#include "ui/dialogs/StoreDialogs.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>

namespace nimbrel {
namespace {

// The exports are compared as raw bytes, so the UTF-8 byte order mark is spelled out here; both
// the text and the HTML export are expected to begin with it.
const QByteArray kBom = QByteArrayLiteral("\xEF\xBB\xBF");

// Answers file choices from a queue; an unscripted choice fails the test.
class ScriptedChooser : public IContactFileChooser {
public:
    // Used from the front, one path for each choice, so a test has to push a path before the click
    // that opens the chooser.
    std::deque<QString> paths;
    // Entries are kept for the whole test, so the latest request is asked.back().
    std::vector<std::pair<QString, bool>> asked;   // filter, mustExist
    QString ChooseFile(QWidget*, const QString& filter, bool mustExist) override
    {
        asked.emplace_back(filter, mustExist);
        if (paths.empty()) {
            // ADD_FAILURE marks the test as failed but lets it run on; the dialog then receives an
            // empty path instead of the test reading from an empty queue.
            ADD_FAILURE() << "unscripted file choice";
            return {};
        }
        QString p = paths.front();
        paths.pop_front();
        return p;
    }
};

// The contacts view as the dialog sees it: records whether the store was still
// open when it was asked to empty its tree.
class FakeView : public QWidget, public IHostedView {
public:
    explicit FakeView(TContactStore& store) : m_store(store) {}
    QWidget* Widget() override { return this; }
    void OpenStore() override {}
    void ClearView() override
    {
        ++clears;
        // Sampled on each call, so it describes the latest clear. The restore test reads it to
        // prove that the view was emptied while the table still existed.
        storeOpenAtClear = m_store.IsOpen();
    }
    void CloseStore() override {}
    QString SealUnsavedAndClose() override { return QString(); }   // CloseStore never fails here
    void SaveStore() override {}
    void ApplySkinColors() override {}
    void IdleRefresh() override {}
    bool IsStoreOpen() const override { return m_store.IsOpen(); }
    int clears = 0;
    bool storeOpenAtClear = false;

private:
    // Only a reference: the store has to outlive the view. The fixture declares the store before
    // the view, which makes the view go first on destruction.
    TContactStore& m_store;
};

// Each test starts with a visible dialog over a freshly created store in its own temporary folder.
// The first-use content has six rows, numbered 0 to 5; the expected counts and row numbers in the
// tests build on that.
class ImportFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp keeps the test body from running, so nothing is written when
        // the folder could not be created.
        ASSERT_TRUE(dir.isValid());
        DeriveSessionKey(QStringLiteral("form-test-password"));
        // Kept as a member because several tests close the store, or open a second one, and need
        // the same key again.
        key = SessionKeyText();
        store = std::make_unique<TContactStore>(dir.path(), QStringLiteral("FormSalt"));
        store->OpenStore(key);
        store->SaveStore();   // "Contact.dat" holds the first-use content
        view = std::make_unique<FakeView>(*store);
        dialog = std::make_unique<TfrmContactImport>(*store, view.get());
        dialog->show();
    }
    void TearDown() override
    {
        // The dialog refers to the store and the view, so it goes first, while both still exist.
        // The remaining members are destroyed in reverse order of declaration, which leaves the
        // temporary folder until last.
        dialog.reset();
        ClearSessionKey();
    }

    QString File(const QString& name, const QByteArray& bytes)
    {
        QString path = dir.filePath(name);
        AtomicWriteFile(path, bytes);
        return path;
    }
    QByteArray Bytes(const QString& path)
    {
        QFile f(path);
        // A missing file and an empty one both give an empty array. A comparison with earlier
        // bytes therefore means something only because SetUp has already saved the store.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Chooses the import file through the "..." button.
    void ChooseImport(const QString& path)
    {
        // click() runs the handler before it returns, so the path must be in the queue first.
        chooser.paths.push_back(path);
        dialog->sbSelImportFile->click();
    }
    // Takes a field number, not a visible row. The result is the zero-based place of the paired
    // field in the file's header, or -1 when the field is unpaired.
    int Pos(int field) const { return int(dialog->Mapping().GetItem(field)->Value(MappingCol::Position)); }
    // Reads the store's table directly, not the dialog. In the contact rows used here column 10
    // holds the name and column 11 the mobile number; column 2 holds the name of a group row.
    QString Cell(int row, int column) const { return store->Table()->GetItem(row)->Text(column); }
    QStringList Messages() const { return platform.messages.texts(); }

    QTemporaryDir dir;
    ScriptedPlatform platform;
    ScriptedChooser chooser;
    // Declared after the chooser it points to, so the scope ends before the chooser is destroyed.
    ScopedContactFileChooser chooserScope{&chooser};
    QString key;
    std::unique_ptr<TContactStore> store;
    std::unique_ptr<FakeView> view;
    std::unique_ptr<TfrmContactImport> dialog;
};

TEST_F(ImportFormTest, OpensOnTheImportTabWithTheFieldCaptions)
{
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("通讯录导入导出"));
    EXPECT_EQ(dialog->btnDo->text(), QStringLiteral("导 入"));
    EXPECT_FALSE(dialog->btnRecover->isEnabled());   // no copy yet
    EXPECT_EQ(dialog->ImportMode(), DuplicateSkip);
    EXPECT_EQ(dialog->ExportFormat(), ExportFormatText);
    EXPECT_EQ(dialog->captionCells[0]->text(), QStringLiteral("名称"));
    EXPECT_EQ(dialog->captionCells[11]->text(), QStringLiteral("POPO"));
    EXPECT_TRUE(dialog->ScrollBar1->isEnabled());   // the fields can be looked through before a file is read
    EXPECT_EQ(Global().currentDialog, dialog.get());
    EXPECT_TRUE(RegisteredStoreDialogs().contains(dialog.get()));

    // Without a file the file-field cells open no menu.
    dialog->MappingCellClick(0);
    EXPECT_FALSE(dialog->pmField->isVisible());

    // One button serves both pages; changing the page alone has to change its caption.
    dialog->spSkinPageControl1->setCurrentIndex(TfrmContactImport::ExportPage);
    EXPECT_EQ(dialog->btnDo->text(), QStringLiteral("导 出"));
}

TEST_F(ImportFormTest, MappingGridPairsByCaptionAndTheMenuChangesOneRow)
{
    // The header mixes a quoted name, three further captions that match contact fields, and "A&B",
    // which matches none. Its places are 0 to 4, so "QQ" is 2, "A&B" is 3 and "邮编" is 4.
    ChooseImport(File("a.csv", "\"名称\",手机,QQ,A&B,邮编\r\n张三,1,2,3,4\r\n"));
    ASSERT_EQ(chooser.asked.size(), 1u);
    EXPECT_EQ(chooser.asked[0].first, QStringLiteral("文本文件 (*.txt *.csv);;vCard文件 (*.vcf)"));
    EXPECT_TRUE(chooser.asked[0].second);
    EXPECT_TRUE(Messages().isEmpty()) << Messages().join("|").toStdString();

    EXPECT_EQ(Pos(0), 0);
    EXPECT_EQ(Pos(1), 1);
    EXPECT_EQ(Pos(7), 2);
    EXPECT_EQ(dialog->fieldCells[0]->text(), QStringLiteral("名称"));
    EXPECT_EQ(dialog->fieldCells[7]->text(), QStringLiteral("QQ"));
    EXPECT_EQ(dialog->fieldCells[2]->text(), QString());

    // 27 fields in 12 rows: positions 1 to 16; the last row shows "备注".
    ASSERT_TRUE(dialog->ScrollBar1->isEnabled());
    EXPECT_EQ(dialog->ScrollBar1->maximum(), 16);
    // At scroll position p, visible row r shows field p - 1 + r. Position 16 therefore shows
    // fields 15 to 26: row 8 is field 23 and row 11 is field 26.
    dialog->ScrollBar1->setValue(16);
    EXPECT_EQ(dialog->captionCells[11]->text(), QStringLiteral("备注"));
    EXPECT_EQ(dialog->captionCells[8]->text(), QStringLiteral("邮编"));   // field 23
    EXPECT_EQ(dialog->fieldCells[8]->text(), QStringLiteral("邮编"));

    // The menu: clear, separator, then the header's fields in order; a name
    // with "&" keeps it.
    const QList<QAction*> items = dialog->pmField->actions();
    ASSERT_EQ(items.size(), 2 + 5);
    EXPECT_EQ(items[0], dialog->muClearItem);
    EXPECT_TRUE(items[1]->isSeparator());
    // Each field entry carries its place in the header as data. With two fixed entries in front,
    // entry 5 is place 5 - 2 = 3, which is "A&B".
    EXPECT_EQ(items[5]->data().toInt(), 3);

    // Visible row 9 at position 16 is field 24 ("住址"): give it "A&B".
    dialog->MappingCellClick(9);
    EXPECT_TRUE(dialog->pmField->isVisible());
    items[5]->trigger();
    // trigger() called from code runs the action but does not close the popup, so it is hidden by
    // hand before the next step.
    dialog->pmField->hide();
    EXPECT_EQ(Pos(24), 3);
    EXPECT_EQ(dialog->Mapping().GetItem(24)->Text(MappingCol::FileField), QStringLiteral("A&B"));
    EXPECT_EQ(dialog->fieldCells[9]->text(), QStringLiteral("A&B"));

    // Clearing the "QQ" row leaves the others alone.
    dialog->ScrollBar1->setValue(1);
    dialog->MappingCellClick(7);
    dialog->muClearItem->trigger();
    dialog->pmField->hide();
    EXPECT_EQ(Pos(7), -1);
    EXPECT_EQ(dialog->fieldCells[7]->text(), QString());
    EXPECT_EQ(Pos(1), 1);
    EXPECT_EQ(Pos(24), 3);

    // A new file pairs afresh.
    ChooseImport(File("b.csv", "手机,名称\r\n"));
    // The header order is reversed here, so the two places swap. The pairing of field 24 made by
    // hand must not survive, because place 3 does not exist in a header of two fields.
    EXPECT_EQ(Pos(0), 1);
    EXPECT_EQ(Pos(1), 0);
    EXPECT_EQ(Pos(24), -1);
    EXPECT_EQ(dialog->pmField->actions().size(), 2 + 2);
}

TEST_F(ImportFormTest, MalformedFileGetsAMessageAndChangesNothing)
{
    const QByteArray before = Bytes(store->ContactFilePath());
    // A good file is loaded first so that there is a mapping which a failed load could damage.
    ChooseImport(File("good.csv", "名称,手机\r\n王五,1\r\n"));
    ASSERT_EQ(Pos(0), 0);

    // Two malformed inputs: a header with a single field and no comma, and a file of zero bytes.
    for (const QByteArray& bad : {QByteArray("名称\r\n王五\r\n"), QByteArray()}) {
        platform.messages.Clear();
        ChooseImport(File("bad.csv", bad));
        EXPECT_EQ(Messages(), QStringList{ContactMsg::BadFormat});
        // The path is emptied although the old mapping stays. That is why the import click further
        // down reports a missing file instead of importing "good.csv" again.
        EXPECT_TRUE(dialog->editImportFile->text().isEmpty());
        EXPECT_EQ(Pos(0), 0);   // the mapping stays as it was
        EXPECT_EQ(Pos(1), 1);
    }

    platform.messages.Clear();
    dialog->btnDo->click();
    EXPECT_EQ(Messages(), QStringList{ContactMsg::NoImportFile});
    EXPECT_FALSE(QFile::exists(store->BackupFilePath()));
    EXPECT_EQ(store->Table()->GetItemCount(), 6);
    EXPECT_EQ(Bytes(store->ContactFilePath()), before);
    EXPECT_TRUE(dialog->isVisible());

    // A file without "名称" paired is refused as well.
    ChooseImport(File("noname.csv", "姓名,手机\r\n王五,1\r\n"));
    platform.messages.Clear();
    dialog->btnDo->click();
    EXPECT_EQ(Messages(), QStringList{ContactMsg::NameUnmapped});
    EXPECT_FALSE(QFile::exists(store->BackupFilePath()));
}

TEST_F(ImportFormTest, PolicyChoiceReachesTheImport)
{
    // "张三" exists (row 4); "王五" is new.
    const QString file = File("p.csv", "名称,手机\r\n张三,111\r\n王五,333\r\n");
    struct Case {
        int policy;
        int imported;
        int rows;
        QString phoneOfZhang;
    };
    // Starting from 6 rows: skipping adds only "王五" (1 imported, 7 rows); overwriting also updates
    // row 4 (2 imported, still 7 rows, phone 111); adding new appends a second "张三" and "王五" (2
    // imported, 8 rows) and leaves the old row's phone empty.
    for (const Case& c : {Case{DuplicateSkip, 1, 7, ""}, Case{DuplicateOverwrite, 2, 7, "111"},
                          Case{DuplicateAddNew, 2, 8, ""}}) {
        SCOPED_TRACE(c.policy);
        // Closing the store, deleting its file and opening it again recreates the first-use
        // content, so no case sees contacts imported by the one before.
        store->CloseStore();
        QFile::remove(store->ContactFilePath());
        store->OpenStore(key);
        store->SaveStore();
        // A successful import closes the dialog, so each case needs a new one. The new dialog is
        // constructed before the assignment destroys the old one.
        dialog = std::make_unique<TfrmContactImport>(*store, view.get());
        dialog->show();
        ChooseImport(file);
        // The radio buttons are found by object name, which ends in the policy number; renaming
        // them or renumbering the policies breaks this lookup.
        dialog->findChild<QRadioButton*>(QStringLiteral("rbImportMode%1").arg(c.policy))->click();
        ASSERT_EQ(dialog->ImportMode(), c.policy);
        platform.messages.Clear();

        dialog->btnDo->click();
        EXPECT_EQ(Messages(), QStringList{ContactMsg::ImportSummary(c.imported, 0)});
        EXPECT_EQ(store->Table()->GetItemCount(), c.rows);
        EXPECT_EQ(Cell(4, 11), c.phoneOfZhang);
        EXPECT_EQ(Cell(c.rows - 1, 10), QStringLiteral("王五"));   // new contacts come last
        EXPECT_TRUE(QFile::exists(store->BackupFilePath()));
        EXPECT_FALSE(dialog->isVisible());   // something was imported
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
    }
}

TEST_F(ImportFormTest, ImportOfNothingKeepsTheDialogOpenAndTakesNoCopy)
{
    // One row repeats an existing name under the default skip policy and the other has only empty
    // fields. Neither counts as imported or as failed, hence the summary of 0 and 0.
    ChooseImport(File("dup.csv", "名称,手机\r\n张三,111\r\n,\r\n"));
    dialog->btnDo->click();
    EXPECT_EQ(Messages(), QStringList{ContactMsg::ImportSummary(0, 0)});
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->btnRecover->isEnabled());
    EXPECT_FALSE(QFile::exists(store->BackupFilePath()));
}

TEST_F(ImportFormTest, ExportsBothFormatsFromTheDialog)
{
    // One value serves both formats: the comma and the quotes force quoting in the text file, the
    // quotes and the angle brackets force escaping in HTML.
    store->Table()->GetItem(4)->GetItem(11).SetText(QStringLiteral("1,\"2\"<b>"));
    dialog->spSkinPageControl1->setCurrentIndex(TfrmContactImport::ExportPage);

    platform.messages.Clear();
    dialog->btnDo->click();
    EXPECT_EQ(Messages(), QStringList{ContactMsg::NoExportFile});

    // A chosen name without a dot gets the format's extension.
    const QString base = dir.filePath("通讯录");
    chooser.paths.push_back(base);
    dialog->sbSelExportFile->click();
    EXPECT_EQ(chooser.asked.back(), std::make_pair(QStringLiteral("文本文件 (*.txt)"), false));
    EXPECT_EQ(dialog->editExportFile->text(), base + ".txt");

    platform.messages.Clear();
    dialog->btnDo->click();
    EXPECT_EQ(Messages(), QStringList{ContactMsg::ExportDone});
    const QByteArray text = Bytes(base + ".txt");
    ASSERT_TRUE(text.startsWith(kBom + QStringLiteral("名称,手机,").toUtf8()));
    // The whole value is put in quotes and each inner quote is doubled, so 1,"2"<b> becomes
    // "1,""2""<b>". The angle brackets stay as they are in the text format.
    EXPECT_TRUE(text.contains(QStringLiteral("\r\n张三,\"1,\"\"2\"\"<b>\",").toUtf8()));
    EXPECT_TRUE(dialog->isVisible());   // the export keeps the dialog open

    // HTML: the ending follows the format, values are escaped.
    dialog->findChild<QRadioButton*>(QStringLiteral("rbExportFormat1"))->click();
    // Choosing the format rewrites the path already entered, .txt to .htm, without another file
    // choice.
    EXPECT_EQ(dialog->editExportFile->text(), base + ".htm");
    platform.messages.Clear();
    dialog->btnDo->click();
    EXPECT_EQ(Messages(), QStringList{ContactMsg::ExportDone});
    const QByteArray html = Bytes(base + ".htm");
    ASSERT_TRUE(html.startsWith(kBom + "<html>\r\n"));
    EXPECT_TRUE(html.contains("<td>1,&quot;2&quot;&lt;b&gt;</td>"));

    // An existing target is replaced only after "Yes".
    AtomicWriteFile(base + ".htm", "keep");
    platform.messages.Clear();
    platform.messages.QueueAnswer(Answer::No);
    dialog->btnDo->click();
    EXPECT_EQ(Messages(), QStringList{ContactMsg::AskOverwrite});
    EXPECT_EQ(Bytes(base + ".htm"), QByteArray("keep"));
    EXPECT_EQ(platform.messages.unexpectedCount(), 0);
}

TEST_F(ImportFormTest, RestoreBringsBackTheStateBeforeTheImport)
{
    const QByteArray before = Bytes(store->ContactFilePath());
    ChooseImport(File("r.csv", "名称,手机\r\n王五,333\r\n"));
    dialog->btnDo->click();
    ASSERT_EQ(store->Table()->GetItemCount(), 7);
    // Writes the imported row to disk, so that the restore has to undo a saved import and not just
    // a change in memory.
    store->SaveStore();

    // The import closed the first dialog. The new one finds the copy when it is created and offers
    // the restore from the start.
    dialog = std::make_unique<TfrmContactImport>(*store, view.get());
    dialog->show();
    ASSERT_TRUE(dialog->btnRecover->isEnabled());

    // The restore is offered on the import page only.
    dialog->spSkinPageControl1->setCurrentWidget(dialog->tabExport);
    EXPECT_FALSE(dialog->btnRecover->isVisible());
    dialog->spSkinPageControl1->setCurrentWidget(dialog->tabImport);
    ASSERT_TRUE(dialog->btnRecover->isVisible());

    // It asks first, No by default, saying what is lost; No changes nothing.
    platform.messages.Clear();
    // The answer has to be queued before the click, because the question is asked and answered
    // inside it.
    platform.messages.QueueAnswer(Answer::No);
    dialog->btnRecover->click();
    ASSERT_EQ(platform.messages.records().size(), 1u);
    const auto& question = platform.messages.records()[0];
    EXPECT_TRUE(question.question);
    EXPECT_EQ(question.defaultButton, Answer::No);
    EXPECT_TRUE(question.text.contains(QStringLiteral("导入后所做的修改将全部丢失"))) << question.text.toStdString();
    EXPECT_EQ(store->Table()->GetItemCount(), 7);
    EXPECT_EQ(view->clears, 0);
    EXPECT_TRUE(QFile::exists(store->BackupFilePath()));
    EXPECT_TRUE(dialog->isVisible());

    platform.messages.Clear();
    platform.messages.QueueAnswer(Answer::Yes);
    dialog->btnRecover->click();
    EXPECT_EQ(Messages(), (QStringList{ContactMsg::AskRestore, ContactMsg::RestoreDone}));
    EXPECT_EQ(view->clears, 1);
    EXPECT_TRUE(view->storeOpenAtClear);   // the tree let go before the table did
    ASSERT_TRUE(store->IsOpen());
    // The imported row is deleted as a new change; the six before are as they were.
    ASSERT_EQ(store->Table()->GetItemCount(), 7);
    // Rows 0 to 5 are the original ones, so the imported "王五" is row 6. The row count stays at 7
    // because the row is only marked as deleted.
    EXPECT_FALSE(store->IsLiveNode(6));
    const QString oldFolder = dir.path() + "/before/";
    EnsureFolder(oldFolder);
    AtomicWriteFile(oldFolder + "Contact.dat", before);
    // The saved bytes are opened as a store of their own, with the same salt and key. Comparing
    // files would not work here, since the restored table carries the extra deleted row; the six
    // original rows are compared as text instead.
    TContactStore earlier(oldFolder, store->PasswordSalt());
    earlier.OpenStore(key);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(store->Table()->GetItem(i)->ToString(), earlier.Table()->GetItem(i)->ToString()) << "row " << i;
    // A completed restore uses up the copy, which also disables the button.
    EXPECT_FALSE(QFile::exists(store->BackupFilePath()));
    EXPECT_FALSE(dialog->btnRecover->isEnabled());
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(ImportFormTest, CopyFromBeforeAPasswordChangeIsNotRestored)
{
    // A copy written under another key: refused before anything is touched.
    {
        // The salt is the same as the store's, so the key is the only difference under test.
        TContactStore other(dir.path() + "/other", store->PasswordSalt());
        EnsureFolder(dir.path() + "/other");
        other.OpenStore(QStringLiteral("an-older-session-key"));
        other.SaveStore();
        // Puts the foreign file where the dialog looks for its copy. This has to happen before the
        // dialog is created, so that the restore button is enabled.
        AtomicWriteFile(store->BackupFilePath(), Bytes(other.ContactFilePath()));
    }
    dialog = std::make_unique<TfrmContactImport>(*store, view.get());
    dialog->show();
    const QByteArray current = Bytes(store->ContactFilePath());
    platform.messages.QueueAnswer(Answer::Yes);
    dialog->btnRecover->click();
    // The user is asked first and the key is checked after "Yes", so both messages appear, in this
    // order.
    EXPECT_EQ(Messages(), (QStringList{ContactMsg::AskRestore, ContactMsg::BackupWrongKey()}));
    EXPECT_EQ(view->clears, 0);
    EXPECT_TRUE(store->IsOpen());
    EXPECT_EQ(Bytes(store->ContactFilePath()), current);
    EXPECT_TRUE(QFile::exists(store->BackupFilePath()));
    EXPECT_TRUE(dialog->isVisible());
}

// A file long enough that the import asks about progress several times.
QByteArray LongImportFile(int lines)
{
    QByteArray text = "名称,手机\r\n";
    for (int i = 0; i < lines; ++i)
        text += "联系人" + QByteArray::number(i) + "," + QByteArray::number(13900000000LL + i) + "\r\n";
    return text;
}

TEST_F(ImportFormTest, CancelledImportChangesNothing)
{
    ChooseImport(File("long.csv", LongImportFile(3000)));
    const QByteArray before = Bytes(store->ContactFilePath());
    bool cancelled = false;
    // Runs inside the import's first progress step.
    QTimer::singleShot(0, dialog.get(), [&] {
        if (auto* progress = dialog->findChild<QProgressDialog*>()) {
            progress->cancel();
            cancelled = true;
        }
    });
    dialog->btnDo->click();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(Messages(), QStringList{ContactMsg::ImportCancelled});
    EXPECT_EQ(store->Table()->GetItemCount(), 6);
    // Besides the row count, the table must not be marked as changed; otherwise a later save could
    // write after a cancelled import.
    EXPECT_FALSE(store->Table()->GetDataChanged());
    EXPECT_EQ(Bytes(store->ContactFilePath()), before);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->findChild<QProgressDialog*>(), nullptr);

    // The same file imports completely when left alone.
    platform.messages.Clear();
    dialog->btnDo->click();
    EXPECT_EQ(Messages(), QStringList{ContactMsg::ImportSummary(3000, 0)});
    // The 6 first-use rows plus 3000 new ones, which also shows that the cancelled attempt left
    // nothing behind that would count as a duplicate.
    EXPECT_EQ(store->Table()->GetItemCount(), 3006);
}

// A message box that waits like a real modal one (its own event loop keeps
// timers running) and notes whether a progress dialog showed over it.
class WaitingMessageBox : public IMessageBox {
public:
    QStringList texts;
    bool progressShownOverMessage = false;
    void Show(MessageKind, const QString& text, const QString&) override
    {
        texts << text;
        QEventLoop loop;
        // Keeps events running for 700 ms, so a progress dialog still waiting on its timer gets
        // the chance to appear before the check below.
        QTimer::singleShot(700, &loop, &QEventLoop::quit);
        loop.exec();
        // A dialog is a top-level window even when it has a parent, so this list includes a
        // progress dialog owned by the import dialog.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QProgressDialog*>(w) && w->isVisible())
                progressShownOverMessage = true;
    }
    Answer Ask(const QString&, const QString&, MessageKind, Answer) override { return Answer::No; }
    void CancelOpen() override {}
};

TEST_F(ImportFormTest, ResultMessageIsNotCoveredByTheProgressDialog)
{
    // A short import ends before the progress dialog's delay; the result
    // message must not be buried under that dialog showing up late.
    ChooseImport(File("short.csv", "名称,手机\r\n王五,333\r\n"));
    WaitingMessageBox box;
    // Replaces the fixture's message box until the end of the test, so the result is read from
    // box.texts and not from Messages(). The box is declared first and so outlives the scope.
    ScopedServices scope({.messages = &box});
    dialog->btnDo->click();
    EXPECT_EQ(box.texts, QStringList{ContactMsg::ImportSummary(1, 0)});
    EXPECT_FALSE(box.progressShownOverMessage);
}

TEST_F(ImportFormTest, LockClosesTheDialogAsCancelled)
{
    // The modal entry point: a lock (CloseStoreDialogs) ends it.
    dialog.reset();
    bool sawDialog = false;
    // Scheduled before the call because ShowContactImportDialog does not return until its dialog
    // closes. The timer runs in that modal loop and is what ends it.
    QTimer::singleShot(0, [&] {
        auto* shown = qobject_cast<TfrmContactImport*>(Global().currentDialog.data());
        sawDialog = shown && shown->isVisible() && RegisteredStoreDialogs().contains(shown);
        EXPECT_EQ(CloseStoreDialogs(), 1);
    });
    ShowContactImportDialog(*store, view.get());
    EXPECT_TRUE(sawDialog);
    EXPECT_TRUE(RegisteredStoreDialogs().isEmpty());
    EXPECT_EQ(Global().currentDialog, nullptr);
    EXPECT_TRUE(Messages().isEmpty());
}

TEST_F(ImportFormTest, LockDuringAnImportStopsItAndTouchesNothing)
{
    ChooseImport(File("long.csv", LongImportFile(3000)));
    const QByteArray before = Bytes(store->ContactFilePath());
    bool locked = false;
    // The main window's lock: close the store dialogs, then the store.
    QTimer::singleShot(0, [&] {
        locked = CloseStoreDialogs() == 1;
        store->CloseStore();
    });
    dialog->btnDo->click();
    ASSERT_TRUE(locked);
    EXPECT_TRUE(dialog->ClosedByLock());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    // Unlike a cancel by the user, which reports ImportCancelled, a lock ends the import without a
    // message.
    EXPECT_TRUE(Messages().isEmpty()) << Messages().join("|").toStdString();
    EXPECT_FALSE(store->IsOpen());
    EXPECT_EQ(Bytes(store->ContactFilePath()), before);
    // Reading the store again from disk shows that no part of the import was saved.
    store->OpenStore(key);
    EXPECT_EQ(store->Table()->GetItemCount(), 6);
}

TEST_F(ImportFormTest, LockDuringAVCardImportStopsItAndTouchesNothing)
{
    // All the cards name the same new group, so a partial import could leave a group behind as
    // well as contacts. The final count of 6 rules out both.
    QByteArray cards;
    for (int i = 0; i < 3000; ++i)
        cards += QStringLiteral("BEGIN:VCARD\r\nFN:人%1\r\nCATEGORIES:新组\r\nEND:VCARD\r\n").arg(i).toUtf8();
    ChooseImport(File("long.vcf", cards));
    const QByteArray before = Bytes(store->ContactFilePath());
    bool locked = false;
    QTimer::singleShot(0, [&] {
        locked = CloseStoreDialogs() == 1;
        store->CloseStore();
    });
    dialog->btnDo->click();
    ASSERT_TRUE(locked);
    EXPECT_TRUE(dialog->ClosedByLock());
    EXPECT_TRUE(Messages().isEmpty()) << Messages().join("|").toStdString();
    EXPECT_EQ(Bytes(store->ContactFilePath()), before);
    store->OpenStore(key);
    EXPECT_EQ(store->Table()->GetItemCount(), 6);
}

TEST_F(ImportFormTest, VCardFileImportsWithoutTheMappingGrid)
{
    // The content would pass as a CSV header, but the .vcf ending has it read as cards, and it
    // contains none.
    ChooseImport(File("none.vcf", "名称,手机\r\n"));
    EXPECT_TRUE(chooser.asked.back().first.contains(QStringLiteral("vCard文件 (*.vcf)")));
    EXPECT_EQ(Messages(), QStringList{ContactMsg::NoCards});
    EXPECT_TRUE(dialog->editImportFile->text().isEmpty());

    // A CSV file first fills the grid; the vCard file then empties and
    // disables it, and "名称" needs no file field.
    ChooseImport(File("a.csv", "名称,手机\r\n"));
    ASSERT_EQ(Pos(0), 0);
    // The first card is a new contact in a new group below "同事"; the second names the existing
    // "张三" and so exercises the overwrite policy.
    ChooseImport(File("cards.vcf",
                      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:王五\r\nTEL;TYPE=CELL:333\r\n"
                      "CATEGORIES:同事/新组\r\nEND:VCARD\r\n"
                      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:张三\r\nTEL;TYPE=CELL:111\r\nEND:VCARD\r\n"));
    EXPECT_FALSE(dialog->pnlImport->isEnabled());
    EXPECT_EQ(Pos(0), -1);
    dialog->findChild<QRadioButton*>(QStringLiteral("rbImportMode1"))->click(); // 覆盖
    platform.messages.Clear();
    dialog->btnDo->click();
    // Only contacts are counted: "王五" is added and "张三" updated. The new group adds a row to the
    // table but not to the summary, so the count is 6 + 2 = 8.
    EXPECT_EQ(Messages(), QStringList{QStringLiteral("导入结果：新增 1 条，更新 1 条，失败 0 条。")});
    EXPECT_EQ(Cell(4, 11), QStringLiteral("111"));
    ASSERT_EQ(store->Table()->GetItemCount(), 8); // the group 新组 and 王五
    EXPECT_EQ(Cell(6, 2), QStringLiteral("新组"));
    // The group is created before its contact, which puts "新组" in row 6 and "王五" in row 7 with 6
    // as its parent.
    EXPECT_EQ(store->Table()->GetItem(7)->Value(NodeCol::Parent), 6);
    EXPECT_TRUE(QFile::exists(store->BackupFilePath()));
    EXPECT_FALSE(dialog->isVisible());

    dialog = std::make_unique<TfrmContactImport>(*store, view.get());
    dialog->show();
    ChooseImport(File("b.csv", "名称,手机\r\n"));
    EXPECT_TRUE(dialog->pnlImport->isEnabled());
}

TEST_F(ImportFormTest, VCardExportOfTheCurrentGroup)
{
    store->SetCurrentRow(5); // 李三, in 同事/公司1
    dialog->spSkinPageControl1->setCurrentIndex(TfrmContactImport::ExportPage);
    // The restriction to the current group applies to vCard only, so the box is disabled while the
    // text format is selected.
    EXPECT_FALSE(dialog->chkCurrentGroup->isEnabled());
    const QString base = dir.filePath("名片");
    chooser.paths.push_back(base + ".txt");
    dialog->sbSelExportFile->click();
    dialog->findChild<QRadioButton*>(QStringLiteral("rbExportFormat2"))->click();
    EXPECT_EQ(dialog->editExportFile->text(), base + ".vcf");
    ASSERT_TRUE(dialog->chkCurrentGroup->isEnabled());
    // click() does nothing on a disabled button, so the format must be chosen first, as the
    // assertion above confirms.
    dialog->chkCurrentGroup->click();
    platform.messages.Clear();
    dialog->btnDo->click();
    EXPECT_EQ(Messages(), QStringList{ContactMsg::ExportDone});
    const QString text = QString::fromUtf8(Bytes(base + ".vcf"));
    EXPECT_TRUE(text.startsWith(QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:urn:uuid:")));
    EXPECT_TRUE(text.contains(QStringLiteral("FN:李三\r\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("张三")));
    // The new UID was saved with the store.
    TContactStore reread(dir.path(), QStringLiteral("FormSalt"));
    reread.OpenStore(key);
    EXPECT_TRUE(text.contains(reread.Table()->GetItem(5)->Text(kContactUidColumn)));
    // Needed beside the check above, because contains() is true for an empty string and would pass
    // with no UID at all.
    EXPECT_FALSE(reread.Table()->GetItem(5)->Text(kContactUidColumn).isEmpty());

    dialog->findChild<QRadioButton*>(QStringLiteral("rbExportFormat0"))->click();
    EXPECT_FALSE(dialog->chkCurrentGroup->isEnabled());
}

} // namespace
} // namespace nimbrel

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so the variable has to be
    // set before that. A value already in the environment is kept, which allows a run with visible
    // windows.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need an existing QApplication, and the tests create theirs inside RUN_ALL_TESTS, so
    // it lives in main for the whole run.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
