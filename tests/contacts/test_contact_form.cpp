// The address book page driven as a user would: keystrokes, the popup menu,
// drops and the search, on the offscreen platform with scripted message boxes.
#include "contacts/ContactForm.h"
#include "contacts/VCardMapping.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "platform/Scripted.h"
#include "tests/FormChild.h"
#include "ui/dialogs/InputLimit.h"
#include "ui/widgets/DataTreeView.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include <memory>

using namespace nimbrel;
using nimbrel::testing::FormChild;

namespace {

const QString kSalt = QStringLiteral("FormSalt");
const QString kPassword = QStringLiteral("123456");

// A data folder of its own, the salt, a session key and scripted services.
struct Fixture {
    QTemporaryDir dir;
    ScriptedPlatform platform;

    Fixture()
    {
        SetFolders(dir.path(), dir.path());
        QDir().mkpath(Global().dataFolder);
        Global().passwordSalt = kSalt;
        DeriveSessionKey(kPassword);
    }
    ~Fixture() { ClearSessionKey(); }

    QString ContactFile() const { return QDir(Global().dataFolder).filePath(QStringLiteral("Contact.dat")); }

    std::unique_ptr<TfrmContact> View(ContactsViewHooks hooks = {})
    {
        auto view = std::make_unique<TfrmContact>(nullptr, std::move(hooks));
        view->resize(760, 500);
        view->show();
        return view;
    }
};

// The detail editor's slots as the user's tools see them, by object name.
QLineEdit* SlotEdit(const TfrmContact& view, int slot)
{
    return FormChild<QLineEdit>(view, QStringLiteral("editDetail%1").arg(slot));
}

QLabel* SlotLabel(const TfrmContact& view, int slot)
{
    return FormChild<QLabel>(view, QStringLiteral("lblDetail%1").arg(slot));
}

QToolButton* SlotButton(const TfrmContact& view, int slot)
{
    return FormChild<QToolButton>(view, QStringLiteral("sbDetail%1").arg(slot));
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Selects the node of a row and returns the slot edit of a data column.
QLineEdit* EditFor(TfrmContact& view, int row, int column)
{
    view.Tree()->Navigate(row);
    const int slot = view.SlotOfColumn(column);
    return slot < 0 ? nullptr : SlotEdit(view, slot);
}

void TypeInto(QLineEdit* edit, const QString& ascii, bool replace = true)
{
    edit->setFocus();
    if (replace)
        edit->selectAll();
    else
        edit->end(false);
    QTest::keyClicks(edit, ascii);
}

QStringList VisibleCaptions(const TfrmContact& view)
{
    QStringList captions;
    for (int i = 0; i < TfrmContact::kSlotCount; ++i)
        if (SlotEdit(view, i)->isVisibleTo(const_cast<TfrmContact*>(&view)))
            captions << SlotLabel(view, i)->text();
    return captions;
}

} // namespace

class TestContactForm : public QObject {
    Q_OBJECT
private slots:
    void firstUseTreeGroupAndContactFields();
    void keystrokesLandInTableAndSurviveReopen();
    void renameThroughNameField();
    void aPasteTooLongForAFieldIsRefusedWhole();
    void newContactAndGroupLandings_data();
    void newContactAndGroupLandings();
    void deleteRules();
    void drops();
    void searchWalksHitsAndRestarts();
    void unreadableFileStaysUntouched_data();
    void unreadableFileStaysUntouched();
    void zeroByteFileIsMovedAsideOnlyWhenTheUserSaysSo_data();
    void zeroByteFileIsMovedAsideOnlyWhenTheUserSaysSo();
    void aFileEmptiedWhileOpenIsToldOnceAndTheRowsAreSaved();
    void hooksAndTheirButtons();
    void aFailingImportIsShownOnThePage();
    void keyboard();
    void anotherWritersChangesShowAndTheSelectionStays();
};

void TestContactForm::firstUseTreeGroupAndContactFields()
{
    Fixture f;
    auto view = f.View();
    TDataTreeView* tree = view->Tree();
    QVERIFY(view->IsStoreOpen());
    QCOMPARE(tree->NodeCount(), 6);
    // Depth-first: 亲人, 朋友 > 张三, 同事 > 公司1 > 李三.
    QStringList order;
    for (int i = 0; i < tree->NodeCount(); ++i)
        order << tree->NodeByAbsoluteIndex(i)->Text();
    QCOMPARE(order, QStringList({"亲人", "朋友", "张三", "同事", "公司1", "李三"}));
    QCOMPARE(tree->Selected()->GetIndex(), 4);
    QCOMPARE(view->CurrentRow(), 4);
    QVERIFY(FormChild<QLabel>(*view, "lblPath")->text().contains(QStringLiteral("张三")));
    QVERIFY(FormChild<QLabel>(*view, "lblPath")->text().startsWith(QStringLiteral("朋友")));

    // A contact shows 26 fields, "POPO" not among them; slots 26 and 27 stay hidden.
    const QStringList contactFields = VisibleCaptions(*view);
    QCOMPARE(contactFields.size(), 26);
    QVERIFY(!contactFields.contains(QStringLiteral("POPO")));
    QCOMPARE(contactFields.first(), QStringLiteral("名称"));
    QCOMPARE(SlotLabel(*view, 14)->text(), QStringLiteral("网站")); // first of the second column
    QCOMPARE(SlotEdit(*view, 0)->text(), QStringLiteral("张三"));
    // Second column sits right of the first, same tops.
    QVERIFY(SlotEdit(*view, 14)->x() > SlotEdit(*view, 0)->x() + SlotEdit(*view, 0)->width());
    QCOMPARE(SlotEdit(*view, 14)->y(), SlotEdit(*view, 0)->y());

    // A group shows only its name.
    tree->Navigate(2);
    QCOMPARE(VisibleCaptions(*view), QStringList({"名称"}));
    QCOMPARE(SlotEdit(*view, 0)->text(), QStringLiteral("同事"));

    // Nothing reaches the disk before the save; filling the editor wrote nothing.
    QVERIFY(!QFile::exists(f.ContactFile()));
    view->SaveStore();
    QVERIFY(QFile::exists(f.ContactFile()));
    QVERIFY(!view->Store().Table()->GetDataChanged());
    tree->Navigate(5);
    tree->Navigate(0);
    QVERIFY(!view->Store().Table()->GetDataChanged());
}

void TestContactForm::keystrokesLandInTableAndSurviveReopen()
{
    Fixture f;
    {
        auto view = f.View();
        QLineEdit* mobile = EditFor(*view, 5, 11);   // 李三's "手机"
        QVERIFY(mobile);
        TypeInto(mobile, QStringLiteral("1380013"));
        QCOMPARE(view->Store().Table()->GetItem(5)->Text(11), QStringLiteral("1380013"));
        QLineEdit* qq = EditFor(*view, 5, 18);       // "QQ" lives in column 18
        TypeInto(qq, QStringLiteral("777"));
        QCOMPARE(view->Store().Table()->GetItem(5)->Text(18), QStringLiteral("777"));
        QCOMPARE(view->Store().Table()->GetItem(5)->Text(17), QString());

        // A value too wide for its edit becomes the edit's tooltip; a short one clears it.
        QLineEdit* mail = EditFor(*view, 5, 15);
        // 30 characters, the field's maximum: one more is refused.
        TypeInto(mail, QStringLiteral("a.long.mail.address@example.cn!"));
        QCOMPARE(view->Store().Table()->GetItem(5)->Text(15), QStringLiteral("a.long.mail.address@example.cn"));
        QCOMPARE(mail->toolTip(), QStringLiteral("a.long.mail.address@example.cn"));
        TypeInto(mail, QStringLiteral("a@b.c"));
        QVERIFY(mail->toolTip().isEmpty());

        // A stored value longer than the field allows is shown whole and kept whole.
        const QString longValue(40, QLatin1Char('9'));
        view->Store().Table()->GetItem(4)->GetItem(12).SetText(longValue);
        QLineEdit* home = EditFor(*view, 4, 12);
        QCOMPARE(home->text(), longValue);
        home->setFocus();
        home->end(false);
        QTest::keyClick(home, Qt::Key_Backspace);
        QCOMPARE(view->Store().Table()->GetItem(4)->Text(12), longValue.left(39));
        view->Tree()->Navigate(5);

        // A lock and unlock: clear, close (saves), open again.
        view->ClearView();
        QCOMPARE(view->Tree()->NodeCount(), 0);
        QVERIFY(SlotEdit(*view, 0)->text().isEmpty());
        view->CloseStore();
        QVERIFY(!view->IsStoreOpen());
        view->OpenStore();
        QCOMPARE(view->CurrentRow(), 5);
        QCOMPARE(SlotEdit(*view, view->SlotOfColumn(11))->text(), QStringLiteral("1380013"));
    }
    // A new view reads the file: the saved row is selected again, its values shown.
    auto view = f.View();
    QCOMPARE(view->Tree()->Selected()->GetIndex(), 5);
    QCOMPARE(SlotEdit(*view, view->SlotOfColumn(18))->text(), QStringLiteral("777"));
    QCOMPARE(SlotEdit(*view, view->SlotOfColumn(15))->text(), QStringLiteral("a@b.c"));
}

void TestContactForm::renameThroughNameField()
{
    Fixture f;
    auto view = f.View();
    TDataTable* table = view->Store().Table();
    QLineEdit* name = EditFor(*view, 2, 10);   // the group 同事
    QCOMPARE(name, SlotEdit(*view, 0));
    TypeInto(name, QStringLiteral("Work"));
    QCOMPARE(table->GetItem(2)->Text(2), QStringLiteral("Work"));
    QCOMPARE(table->GetItem(2)->Text(10), QStringLiteral("Work"));
    QCOMPARE(view->Tree()->NodeForRow(2)->Text(), QStringLiteral("Work"));
    // The path of a node below it follows.
    view->Tree()->Navigate(5);
    QVERIFY(FormChild<QLabel>(*view, "lblPath")->text().startsWith(QStringLiteral("Work")));

    // A contact's rename; another row keeps its name.
    TypeInto(EditFor(*view, 4, 10), QStringLiteral("Zhang"), false);
    QCOMPARE(table->GetItem(4)->Text(2), QStringLiteral("张三Zhang"));
    QCOMPARE(table->GetItem(4)->Text(10), QStringLiteral("张三Zhang"));
    QCOMPARE(table->GetItem(5)->Text(2), QStringLiteral("李三"));
}

void TestContactForm::aPasteTooLongForAFieldIsRefusedWhole()
{
    Fixture f;
    auto view = f.View();
    TRow& row = *view->Store().Table()->GetItem(5);
    QLineEdit* mobile = EditFor(*view, 5, 11); // "手机" takes 30 characters
    TypeInto(mobile, QStringLiteral("1380013"));
    const auto paste = [](QLineEdit* edit, const QString& text) {
        QGuiApplication::clipboard()->setText(text);
        edit->setFocus();
        edit->end(false);
        QTest::keySequence(edit, QKeySequence::Paste);
    };
    paste(mobile, QString(24, QLatin1Char('5')));
    QCOMPARE(row.Text(11), QStringLiteral("1380013"));
    QCOMPARE(mobile->text(), QStringLiteral("1380013"));
    QVERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), InputTooLongHint(30));
    paste(mobile, QString(23, QLatin1Char('5')));
    QCOMPARE(row.Text(11), QStringLiteral("1380013") + QString(23, QLatin1Char('5')));

    // A stored value longer than the field is its limit while it is shown.
    const QString longValue(40, QLatin1Char('9'));
    row.GetItem(12).SetText(longValue);
    view->Tree()->Navigate(4);
    QLineEdit* home = EditFor(*view, 5, 12);
    QCOMPARE(home->text(), longValue);
    paste(home, QStringLiteral("0"));
    QCOMPARE(row.Text(12), longValue);
    QCOMPARE(InputLimit(home), 40);
    QGuiApplication::clipboard()->clear();
}

void TestContactForm::newContactAndGroupLandings_data()
{
    QTest::addColumn<int>("popupRow");
    QTest::addColumn<bool>("group");
    QTest::addColumn<int>("parent");
    QTest::addColumn<QString>("caption");
    QTest::newRow("contact on a contact: sibling in its group") << 4 << false << 1 << QStringLiteral("名称");
    QTest::newRow("contact on a group: child") << 2 << false << 2 << QStringLiteral("名称");
    QTest::newRow("group on a contact in a group: beside it") << 5 << true << 3 << QStringLiteral("新分组");
    QTest::newRow("group on a top-level group: top level") << 0 << true << -1 << QStringLiteral("新分组");
}

void TestContactForm::newContactAndGroupLandings()
{
    QFETCH(int, popupRow);
    QFETCH(bool, group);
    QFETCH(int, parent);
    QFETCH(QString, caption);
    Fixture f;
    auto view = f.View();
    QApplication::setActiveWindow(view.get());
    TDataTable* table = view->Store().Table();
    view->PreparePopup(view->Tree()->NodeForRow(popupRow));
    QVERIFY(FormChild<QAction>(*view, "muTypeNewName")->isEnabled());
    (group ? FormChild<QAction>(*view, "muTypeNew") : FormChild<QAction>(*view, "muTypeNewName"))->trigger();

    QCOMPARE(table->GetItemCount(), 7);
    TRow* row = table->GetItem(6);
    QCOMPARE(row->Value(1), qint64(parent));
    QCOMPARE(row->Text(2), caption);
    QCOMPARE(row->Text(10), caption);
    QCOMPARE(row->Value(3), qint64(group ? 0 : 1));
    QCOMPARE(row->Text(4), QStringLiteral("0"));
    // The new node is selected, the name field has the focus and typing replaces the name.
    QCOMPARE(view->CurrentRow(), 6);
    QCOMPARE(SlotEdit(*view, 0)->text(), caption);
    QVERIFY(SlotEdit(*view, 0)->hasFocus());
    QTest::keyClicks(SlotEdit(*view, 0), QStringLiteral("Li"));
    QCOMPARE(row->Text(2), QStringLiteral("Li"));
    QCOMPARE(row->Text(10), QStringLiteral("Li"));
}

void TestContactForm::deleteRules()
{
    Fixture f;
    auto view = f.View();
    TDataTreeView* tree = view->Tree();
    TDataTable* table = view->Store().Table();

    // A group with children cannot be deleted.
    view->PreparePopup(tree->NodeForRow(2));
    QVERIFY(!FormChild<QAction>(*view, "muTypeDelete")->isEnabled());
    view->PreparePopup(tree->NodeForRow(5));
    QVERIFY(FormChild<QAction>(*view, "muTypeDelete")->isEnabled());

    // "No" (also the default) changes nothing.
    f.platform.messages.QueueAnswer(Answer::No);
    FormChild<QAction>(*view, "muTypeDelete")->trigger();
    QCOMPARE(f.platform.messages.records().size(), size_t(1));
    const auto& question = f.platform.messages.records().back();
    QVERIFY(question.question);
    QCOMPARE(question.caption, QStringLiteral("请确认"));
    QCOMPARE(question.defaultButton, Answer::No);
    QCOMPARE(question.text, QStringLiteral("确定删除“李三”吗？\n\n删除后不可恢复。"));
    QCOMPARE(table->GetItem(5)->Text(4), QStringLiteral("0"));
    QCOMPARE(tree->NodeCount(), 6);

    // Yes on the selected node: marked deleted, gone from the tree, another
    // node selected and the editor writing into that one.
    tree->Navigate(4);
    f.platform.messages.QueueAnswer(Answer::Yes);
    emit tree->deleteRequested(tree->Selected());   // the Delete key
    QCOMPARE(table->GetItem(4)->AsBool(4), true);
    QVERIFY(!tree->NodeForRow(4));
    QVERIFY(tree->Selected());
    QVERIFY(view->CurrentRow() != 4);
    const int now = view->CurrentRow();
    TypeInto(SlotEdit(*view, 0), QStringLiteral("Renamed"));
    QCOMPARE(table->GetItem(now)->Text(2), QStringLiteral("Renamed"));
    QCOMPARE(table->GetItem(4)->Text(2), QStringLiteral("张三"));
    QCOMPARE(f.platform.messages.unexpectedCount(), 0);

    // The deleted row survives a save and a reload, shown and found by nobody.
    view->SaveStore();
    view.reset();
    view = f.View();
    QCOMPARE(view->Store().Table()->GetItemCount(), 6);
    QVERIFY(view->Store().Table()->GetItem(4)->AsBool(4));
    QVERIFY(!view->Tree()->NodeForRow(4));
    view->FindNext(QStringLiteral("张三"));
    QCOMPARE(f.platform.beep.count, 1);

    // The last node left cannot be deleted.
    for (int row : {5, 3, 0, 1}) {
        view->PreparePopup(view->Tree()->NodeForRow(row));
        f.platform.messages.QueueAnswer(Answer::Yes);
        view->muTypeDeleteClick();
    }
    QCOMPARE(view->Tree()->NodeCount(), 1);
    view->PreparePopup(view->Tree()->NodeForRow(2));
    QVERIFY(!FormChild<QAction>(*view, "muTypeDelete")->isEnabled());
    const size_t asked = f.platform.messages.records().size();
    view->muTypeDeleteClick();
    QCOMPARE(f.platform.messages.records().size(), asked);
}

void TestContactForm::drops()
{
    Fixture f;
    auto view = f.View();
    TDataTreeView* tree = view->Tree();
    TDataTable* table = view->Store().Table();
    auto node = [&](int row) { return tree->NodeForRow(row); };

    // Into a contact: refused by the page's rule; beside it: allowed.
    QVERIFY(!view->tvTypeDragOverIsAccept(node(4), node(5), DropCode::Into));
    QVERIFY(view->tvTypeDragOverIsAccept(node(4), node(5), DropCode::After));
    QVERIFY(view->tvTypeDragOverIsAccept(node(4), node(3), DropCode::Into));
    QVERIFY(!tree->DropNode(node(4), node(5), DropCode::Into));
    // A group into its own subtree: refused, nothing changes.
    QVERIFY(!tree->DropNode(node(2), node(3), DropCode::Into));
    QCOMPARE(table->GetItem(2)->Value(1), qint64(-1));

    // 张三 next to 李三 inside 公司1: parent and order rewritten, selected.
    QVERIFY(tree->DropNode(node(4), node(5), DropCode::After));
    QCOMPARE(table->GetItem(4)->Value(1), qint64(3));
    QCOMPARE(table->GetItem(5)->Value(0), qint64(0));
    QCOMPARE(table->GetItem(4)->Value(0), qint64(1));
    QCOMPARE(view->CurrentRow(), 4);
    QVERIFY(FormChild<QLabel>(*view, "lblPath")->text().startsWith(QStringLiteral("同事")));
    // The group 亲人 into 朋友: the top level closes its gap.
    QVERIFY(tree->DropNode(node(0), node(1), DropCode::Into));
    QCOMPARE(table->GetItem(0)->Value(1), qint64(1));
    QCOMPARE(table->GetItem(1)->Value(0), qint64(0));
    QCOMPARE(table->GetItem(2)->Value(0), qint64(1));
}

void TestContactForm::searchWalksHitsAndRestarts()
{
    Fixture f;
    auto view = f.View();
    TDataTable* table = view->Store().Table();
    table->GetItem(0)->GetItem(10).SetText(QStringLiteral("亲人"));
    table->GetItem(4)->GetItem(24).SetText(QStringLiteral("Acme Ltd"));   // 张三, "公司"
    table->GetItem(5)->GetItem(32).SetText(QStringLiteral("Acme-popo"));  // 李三, only in the hidden "POPO"
    view->Tree()->Navigate(0);

    // The first press opens the box; Enter then walks from hit to hit.
    QVERIFY(FormChild<QLineEdit>(*view, "editQueryName")->isHidden());
    FormChild<QToolButton>(*view, "sbQuery")->click();
    QVERIFY(FormChild<QLineEdit>(*view, "editQueryName")->isVisible());
    QVERIFY(FormChild<QToolButton>(*view, "sbClearQuery")->isVisible());
    QTest::keyClicks(FormChild<QLineEdit>(*view, "editQueryName"), QStringLiteral("Acme"));
    QTest::keyClick(FormChild<QLineEdit>(*view, "editQueryName"), Qt::Key_Return);
    QCOMPARE(view->CurrentRow(), 4);
    QTest::keyClick(FormChild<QLineEdit>(*view, "editQueryName"), Qt::Key_Return);
    QCOMPARE(view->CurrentRow(), 5);
    QCOMPARE(f.platform.beep.count, 0);
    // Past the last hit: a beep, a visible note, and the next search starts at the top.
    QTest::keyClick(FormChild<QLineEdit>(*view, "editQueryName"), Qt::Key_Return);
    QCOMPARE(view->CurrentRow(), 5);
    QCOMPARE(f.platform.beep.count, 1);
    QVERIFY(FormChild<QLabel>(*view, "lblMsg")->isVisible());
    QCOMPARE(view->SearchStart(), 0);
    QTest::keyClick(FormChild<QLineEdit>(*view, "editQueryName"), Qt::Key_Return);
    QCOMPARE(view->CurrentRow(), 4);
    QVERIFY(!FormChild<QLabel>(*view, "lblMsg")->isVisible());
    // Case-sensitive; a group is found by its name.
    FormChild<QLineEdit>(*view, "editQueryName")->setText(QStringLiteral("acme"));
    view->sbQueryClick();
    QCOMPARE(f.platform.beep.count, 2);
    // The vCard UID kept with a contact is not searched.
    table->GetItem(4)->GetItem(kContactUidColumn).SetText(QStringLiteral("urn:uuid:uid-only-text"));
    FormChild<QLineEdit>(*view, "editQueryName")->setText(QStringLiteral("uid-only"));
    view->sbQueryClick();
    QCOMPARE(f.platform.beep.count, 3);
    FormChild<QLineEdit>(*view, "editQueryName")->setText(QStringLiteral("公司"));
    view->Tree()->Navigate(0);
    view->sbQueryClick();
    QCOMPARE(view->CurrentRow(), 3);

    FormChild<QToolButton>(*view, "sbClearQuery")->click();
    QVERIFY(FormChild<QLineEdit>(*view, "editQueryName")->isHidden());
    QVERIFY(FormChild<QLineEdit>(*view, "editQueryName")->text().isEmpty());
}

void TestContactForm::zeroByteFileIsMovedAsideOnlyWhenTheUserSaysSo_data()
{
    QTest::addColumn<bool>("moveAside");
    QTest::newRow("no: the file stays and the page stays closed") << false;
    QTest::newRow("yes: the file goes aside and first use begins") << true;
}

void TestContactForm::zeroByteFileIsMovedAsideOnlyWhenTheUserSaysSo()
{
    QFETCH(bool, moveAside);
    Fixture f;
    {
        QFile file(f.ContactFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    f.platform.messages.QueueAnswer(moveAside ? Answer::Yes : Answer::No);
    {
        auto view = f.View();
        QCOMPARE(f.platform.messages.records().size(), size_t(1));
        const auto& question = f.platform.messages.records().front();
        QVERIFY(question.question);
        QVERIFY(question.text.contains(QDir::toNativeSeparators(f.ContactFile())));
        QCOMPARE(question.defaultButton, Answer::No);
        QCOMPARE(view->IsStoreOpen(), moveAside);
        QCOMPARE(view->Tree()->NodeCount(), moveAside ? 6 : 0);
        view->SaveStore();
    }
    const QStringList aside = QDir(Global().dataFolder).entryList({QStringLiteral("Contact.dat.empty-*")});
    if (!moveAside) {
        QVERIFY(aside.isEmpty());
        QCOMPARE(QFileInfo(f.ContactFile()).size(), 0);
        return;
    }
    QCOMPARE(aside.size(), 1);
    QCOMPARE(QFileInfo(QDir(Global().dataFolder).filePath(aside.front())).size(), 0);
    // The fresh store was written under its own name and reads back.
    TContactStore store(Global().dataFolder, kSalt);
    store.OpenStore(SessionKeyText());
    QCOMPARE(store.Table()->GetItemCount(), 6);
}

void TestContactForm::aFileEmptiedWhileOpenIsToldOnceAndTheRowsAreSaved()
{
    Fixture f;
    auto view = f.View();
    view->SaveStore();
    QTest::keyClicks(SlotEdit(*view, 0), "x");
    const QString typed = SlotEdit(*view, 0)->text();
    {
        QFile file(f.ContactFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }
    view->SaveStore();
    QCOMPARE(f.platform.messages.records().size(), size_t(1));
    const auto& note = f.platform.messages.records().front();
    QVERIFY(!note.question);
    QVERIFY(note.text.contains(QDir::toNativeSeparators(f.ContactFile())));
    const QStringList aside = QDir(Global().dataFolder).entryList({QStringLiteral("Contact.dat.empty-*")});
    QCOMPARE(aside.size(), 1);
    QVERIFY2(note.text.contains(aside.front()), qPrintable(note.text));
    view->SaveStore();
    QCOMPARE(f.platform.messages.records().size(), size_t(1));

    TContactStore store(Global().dataFolder, kSalt);
    store.OpenStore(SessionKeyText());
    QCOMPARE(store.Table()->GetItemCount(), 6);
    QCOMPARE(store.Table()->GetItem(view->CurrentRow())->Text(NodeCol::Name), typed);
}

void TestContactForm::unreadableFileStaysUntouched_data()
{
    QTest::addColumn<bool>("wrongKey");
    QTest::newRow("damaged") << false;
    QTest::newRow("written under another key") << true;
}

void TestContactForm::unreadableFileStaysUntouched()
{
    QFETCH(bool, wrongKey);
    Fixture f;
    if (wrongKey) {
        TContactStore other(Global().dataFolder, kSalt);
        other.OpenStore(QStringLiteral("some-other-session-key"));
        other.CloseStore();
    } else {
        QFile file(f.ContactFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a table at all, but somebody's data");
    }
    const QByteArray before = ReadAll(f.ContactFile());
    QVERIFY(!before.isEmpty());
    {
        ContactsViewHooks hooks;
        hooks.editLongText = [](QString&, const QString&) { return true; };
        auto view = f.View(hooks);
        view->show();
        QVERIFY(!view->IsStoreOpen());
        // Nothing on the page takes input that would go nowhere.
        for (int i = 0; i < TfrmContact::kSlotCount; ++i) {
            QVERIFY2(!SlotEdit(*view, i)->isEnabled(), qPrintable(QString::number(i)));
            QVERIFY(!SlotButton(*view, i)->isEnabled());
        }
        QTest::keyClicks(SlotEdit(*view, 0), "typed");
        QVERIFY(SlotEdit(*view, 0)->text().isEmpty());
        for (QAction* command : {FormChild<QAction>(*view, "muTypeNewName"), FormChild<QAction>(*view, "muTypeNew"),
                                 FormChild<QAction>(*view, "muTypeDelete")})
            QVERIFY2(!command->isEnabled(), qPrintable(command->text()));
        QCOMPARE(view->Tree()->NodeCount(), 0);
        QCOMPARE(f.platform.messages.records().size(), size_t(1));
        QCOMPARE(f.platform.messages.records().front().kind, MessageKind::Error);
        QVERIFY(f.platform.messages.records().front().text.contains(QStringLiteral("Contact.dat")));
        // The main window's own attempt raises; saving and closing write nothing.
        QVERIFY_THROWS_EXCEPTION(DataTableError, view->OpenStore());
        view->SaveStore();
        view->CloseStore();
        QVERIFY(!FormChild<QToolButton>(*view, "sbImport")->isEnabled());
        view->FindNext(QStringLiteral("x"));
        view->tvTypeContextPopup(QPoint(5, 5));
        QVERIFY(!FormChild<QMenu>(*view, "pmType")->isVisible());
        QCOMPARE(ReadAll(f.ContactFile()), before);

        // Once a store opens, the page takes input again.
        QVERIFY(QFile::remove(f.ContactFile()));
        view->OpenStore();
        QVERIFY(view->IsStoreOpen());
        QVERIFY(SlotEdit(*view, 0)->isEnabled());
        QVERIFY(FormChild<QAction>(*view, "muTypeNewName")->isEnabled());
        QVERIFY(FormChild<QAction>(*view, "muTypeNew")->isEnabled());
        QTest::keyClicks(SlotEdit(*view, 0), "x");
        QCOMPARE(view->Store().Table()->GetItem(view->CurrentRow())->Text(NodeCol::Name), SlotEdit(*view, 0)->text());
        QVERIFY(SlotEdit(*view, 0)->text().startsWith(QLatin1Char('x')));
    }
}

void TestContactForm::aFailingImportIsShownOnThePage()
{
    Fixture f;
    ContactsViewHooks hooks;
    const QString file = QDir(Global().dataFolder).filePath(QStringLiteral("contacts.csv"));
    hooks.importDialog = [&](TContactStore&, QWidget*) { throw FileError(file, QStringLiteral("Permission denied")); };
    auto view = f.View(hooks);
    const int nodes = view->Tree()->NodeCount();
    // The click's handler catches what the dialog raised: nothing reaches Qt.
    FormChild<QToolButton>(*view, "sbImport")->click();
    QCOMPARE(f.platform.messages.records().size(), size_t(1));
    const auto& shown = f.platform.messages.records().front();
    QCOMPARE(shown.kind, MessageKind::Error);
    QVERIFY(shown.text.contains(QDir::toNativeSeparators(file)));
    QVERIFY(shown.text.contains(QStringLiteral("Permission denied")));
    QVERIFY(view->IsStoreOpen());
    QCOMPARE(view->Tree()->NodeCount(), nodes);
}

void TestContactForm::hooksAndTheirButtons()
{
    Fixture f;
    {
        auto view = f.View();
        const int company = view->SlotOfColumn(24);
        QVERIFY(SlotButton(*view, company)->isVisible());
        QVERIFY(!SlotButton(*view, company)->isEnabled());
        QVERIFY(!SlotButton(*view, view->SlotOfColumn(11))->isVisible());
        QVERIFY(!FormChild<QToolButton>(*view, "sbImport")->isEnabled());
    }

    QString askedCaption;
    int imports = 0;
    ContactsViewHooks hooks;
    hooks.editLongText = [&](QString& text, const QString& caption) {
        askedCaption = caption;
        text += QStringLiteral("\nsecond line");
        return true;
    };
    TfrmContact* shown = nullptr;
    int nodesBehindDialog = -1;
    int rowBehindDialog = -1;
    hooks.importDialog = [&](TContactStore& store, QWidget*) {
        ++imports;
        // The tree stays filled behind the dialog, the selection kept.
        nodesBehindDialog = shown->Tree()->NodeCount();
        rowBehindDialog = shown->CurrentRow();
        // Saved before; the dialog adds a contact to the open table.
        QVERIFY(QFile::exists(store.ContactFilePath()));
        auto row = NewContactRow(QStringLiteral("Imported"), 3);
        store.Table()->AddItem(std::move(row));
    };
    auto view = f.View(hooks);
    shown = view.get();
    view->Tree()->Navigate(4);
    TypeInto(SlotEdit(*view, view->SlotOfColumn(24)), QStringLiteral("Acme"));
    SlotButton(*view, view->SlotOfColumn(24))->click();
    QCOMPARE(askedCaption, QStringLiteral("输入公司"));
    QCOMPARE(view->Store().Table()->GetItem(4)->Text(24), QStringLiteral("Acme\nsecond line"));
    // Another keystroke keeps both lines.
    TypeInto(SlotEdit(*view, view->SlotOfColumn(24)), QStringLiteral("!"), false);
    QCOMPARE(view->Store().Table()->GetItem(4)->Text(24), QStringLiteral("Acme\nsecond line!"));

    QVERIFY(FormChild<QToolButton>(*view, "sbImport")->isEnabled());
    FormChild<QToolButton>(*view, "sbImport")->click();
    QCOMPARE(imports, 1);
    QCOMPARE(nodesBehindDialog, 6);
    QCOMPARE(rowBehindDialog, 4);
    QCOMPARE(view->Tree()->NodeCount(), 7);
    QVERIFY(view->Tree()->NodeForRow(6));
    QCOMPARE(view->CurrentRow(), 4);
}

void TestContactForm::keyboard()
{
    Fixture f;
    int editorOpened = 0;
    ContactsViewHooks hooks;
    hooks.editLongText = [&](QString&, const QString&) {
        ++editorOpened;
        return false;
    };
    auto view = f.View(hooks);
    QApplication::setActiveWindow(view.get());
    view->Tree()->Navigate(4);
    // A long-text field's "..." button follows its edit in the Tab order,
    // tells about Ctrl+Enter, and Enter presses it.
    const int company = view->SlotOfColumn(24);
    QToolButton* more = SlotButton(*view, company);
    QVERIFY(more->isVisible() && more->isEnabled());
    QVERIFY(more->toolTip().contains(QStringLiteral("Ctrl+Enter")));
    SlotEdit(*view, company)->setFocus();
    QTest::keyClick(SlotEdit(*view, company), Qt::Key_Tab);
    QVERIFY(more->hasFocus());
    QTest::keyClick(more, Qt::Key_Return);
    QCOMPARE(editorOpened, 1);
    QVERIFY(SlotEdit(*view, company)->hasFocus()); // back in the field after the editor
    QTest::keyClick(SlotEdit(*view, company), Qt::Key_Tab);
    QVERIFY(more->hasFocus());
    QTest::keyClick(more, Qt::Key_Tab);
    QVERIFY(qobject_cast<QLineEdit*>(QApplication::focusWidget())); // on to the next field
    QTest::keyClick(SlotEdit(*view, company), Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(editorOpened, 2);

    // Tab walks the visible fields in their on-screen order.
    SlotEdit(*view, 0)->setFocus();
    QTest::keyClick(SlotEdit(*view, 0), Qt::Key_Tab);
    QVERIFY(SlotEdit(*view, 1)->hasFocus());
    SlotEdit(*view, 13)->setFocus();
    QTest::keyClick(SlotEdit(*view, 13), Qt::Key_Tab);
    QVERIFY(SlotEdit(*view, 14)->hasFocus());
    // Ctrl+F opens the search box from the tree; arrow keys move the selection.
    view->Tree()->setFocus();
    QTest::keyClick(view->Tree(), Qt::Key_Down);
    QCOMPARE(view->CurrentRow(), 2);
    QTest::keyClick(view->Tree(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(FormChild<QLineEdit>(*view, "editQueryName")->isVisible());
    QVERIFY(FormChild<QLineEdit>(*view, "editQueryName")->hasFocus());
    QTest::keyClick(FormChild<QLineEdit>(*view, "editQueryName"), Qt::Key_Escape);
    QVERIFY(FormChild<QLineEdit>(*view, "editQueryName")->isHidden());
}

// Another writer (nimbrel-cli, another copy) saves while the page is open and
// the user types: its changes show at the page's next save, the selected node
// and the field being typed in stay, and both sides' values reach the file.
void TestContactForm::anotherWritersChangesShowAndTheSelectionStays()
{
    Fixture f;
    auto view = f.View();
    view->SaveStore();
    QLineEdit* phone = EditFor(*view, 4, 11);
    QVERIFY(phone);
    TypeInto(phone, "13900001111");
    const int cursor = phone->cursorPosition();
    {
        TContactStore other(Global().dataFolder, kSalt);
        other.OpenStore(SessionKeyText());
        TDataTable& t = *other.Table();
        auto row = NewContactRow(QStringLiteral("王五"), 1);
        row->GetItem(NodeCol::Parent).SetValue(1);
        t.AddItem(std::move(row));
        t.GetItem(4)->GetItem(12).SetText(QStringLiteral("zhang@example.com"));
        other.SaveStore();
    }
    view->SaveStore();
    TDataTreeView* tree = view->Tree();
    QCOMPARE(tree->NodeCount(), 7);
    QVERIFY(tree->NodeForRow(6));
    QCOMPARE(tree->NodeForRow(6)->Text(), QStringLiteral("王五"));
    QCOMPARE(tree->Selected()->GetIndex(), 4);
    QCOMPARE(phone->text(), QStringLiteral("13900001111"));
    QCOMPARE(phone->cursorPosition(), cursor);
    QCOMPARE(SlotEdit(*view, view->SlotOfColumn(12))->text(), QStringLiteral("zhang@example.com"));
    // Typing on lands in the merged row.
    QTest::keyClicks(phone, "2");
    view->SaveStore();
    TContactStore reader(Global().dataFolder, kSalt);
    reader.OpenStore(SessionKeyText());
    QCOMPARE(reader.Table()->GetItem(4)->Text(11), QStringLiteral("139000011112"));
    QCOMPARE(reader.Table()->GetItem(4)->Text(12), QStringLiteral("zhang@example.com"));
    QCOMPARE(reader.Table()->GetItem(6)->Text(NodeCol::Name), QStringLiteral("王五"));
}

QTEST_MAIN(TestContactForm)
#include "test_contact_form.moc"
