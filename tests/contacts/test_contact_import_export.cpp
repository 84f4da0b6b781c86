// Import from comma-separated text, export to text and HTML, and the
// pre-import copy with its restore.

#include "ContactsTestUtil.h"

#include "contacts/ContactImportExport.h"
#include "core/Csv.h"
#include "core/FormatLimits.h"
#include "core/ImportText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

namespace nimbrel::testing {
namespace {

// The UTF-8 byte order mark. It is three bytes long, so the export tests use mid(3) to reach the
// text behind it.
const QByteArray kBom = QByteArrayLiteral("\xEF\xBB\xBF");

// Fixture for the tests of one opened store. The mapping made in SetUp is shared state: Pair or
// ChooseImportFile fills it from a header, and a later StartImport or ImportContacts reads it. It
// keeps its pairings until another header is accepted, so one pairing can serve several files with
// the same header.
class ImportExportTest : public ContactsTest {
protected:
    // The base SetUp has to run first, because the mapping is built from the schema of the store
    // that the base class holds.
    void SetUp() override
    {
        ContactsTest::SetUp();
        Opened();
        mapping = MakeMappingTable(store->FieldSchema());
    }
    // Writes an import file (UTF-8 unless bytes are given) and pairs its header.
    QString Fixture(const QString& name, const QString& text)
    {
        return FixtureBytes(name, text.toUtf8());
    }
    // Takes the bytes as they are, for input that no QString could give: invalid UTF-8, other
    // encodings, line ends changed after encoding.
    QString FixtureBytes(const QString& name, const QByteArray& bytes)
    {
        QString path = Path(name);
        WriteBytes(path, bytes);
        return path;
    }
    // Pairs with a message sink of its own, so that nothing said here lands in ui.messages, which
    // many tests compare as a whole. A failed ASSERT in a helper returns from the helper alone;
    // the calling test runs on with whatever the mapping held before.
    void Pair(const QString& path)
    {
        ScriptedContactsUi quiet;
        ASSERT_TRUE(ChooseImportFile(path, *mapping, quiet).has_value()) << quiet.messages.join("|").toStdString();
    }
    // Asks the store for its table on every call instead of keeping a reference, since several
    // tests close and reopen the store between two uses.
    TDataTable& T() { return *store->Table(); }
    // The column here is a data column of the contact table, not a field number and not a position
    // in the file: the name is read from 2, 手机 from 11.
    QString Cell(int row, int column) { return T().GetItem(row)->Text(column); }

    // Holds one row for each schema field, in schema order. The Position cell is the zero-based
    // column in the import file, or -1 while the field is unpaired.
    std::unique_ptr<TDataTable> mapping;
};

// The field is a schema index, which is also the row in the mapping: 手机 is field 1 here although
// its data lies in column 11 of the contact table.
int Pos(const TDataTable& mapping, int field) { return static_cast<int>(mapping.GetItem(field)->Value(MappingCol::Position)); }

TEST_F(ImportExportTest, HeaderFieldsPairByCaption)
{
    // The quoted caption has to pair as if it had no quotes. "别的" is no schema caption: it is
    // still returned among the file's fields but pairs with nothing.
    const auto fields = ChooseImportFile(Fixture("a.csv", "名称,\"手机\",QQ,别的\r\n"), *mapping, ui);
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, (QStringList{"名称", "手机", "QQ", "别的"}));
    for (int f = 0; f < 27; ++f) {
        // The three known captions belong to fields 0, 1 and 7 and stand in file columns 0, 1 and
        // 2. The other 24 fields must read -1 and have an empty FileField.
        const int expected = f == 0 ? 0 : f == 1 ? 1 : f == 7 ? 2 : -1;
        EXPECT_EQ(Pos(*mapping, f), expected) << f;
        EXPECT_EQ(mapping->GetItem(f)->Text(MappingCol::FileField), expected < 0 ? QString() : (*fields)[expected]);
    }
    // "邮编" stands twice in the schema (of 地址, field 23, and of 住址, 25):
    // two such columns pair in order, one pairs with the first field, and a
    // third overrides the last pairing. A name the schema holds once still
    // goes to its later column.
    struct Case {
        const char* header;
        // Expected positions of field 23 (the first "邮编"), field 25 (the second) and field 0 (名称).
        int first, second, name;
    };
    // Traced for the third header: "邮编" in column 0 goes to field 23, the one in column 1 to field
    // 25, and the one in column 3 replaces that second pairing, which gives 0, 3 and 2. In the
    // fourth, 名称 stands in columns 0 and 3 and ends at 3.
    const Case cases[] = {
        {"邮编,名称,邮编", 0, 2, 1},
        {"名称,邮编", 1, -1, 0},
        {"邮编,邮编,名称,邮编", 0, 3, 2},
        {"名称,住址,邮编,名称", 2, -1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // The same mapping goes through all the cases, so an accepted header must first clear the
        // earlier pairings. The second case shows it: field 25 held 2 after the first header and
        // has to be back at -1.
        ASSERT_TRUE(ChooseImportFile(Fixture("b.csv", c.header), *mapping, ui));
        EXPECT_EQ(Pos(*mapping, 23), c.first);
        EXPECT_EQ(Pos(*mapping, 25), c.second);
        EXPECT_EQ(Pos(*mapping, 0), c.name);
        EXPECT_EQ(Pos(*mapping, 1), -1); // cleared from the first file
    }
    EXPECT_TRUE(ui.messages.isEmpty());
}

TEST_F(ImportExportTest, UnusableHeaderIsRefusedAndKeepsTheMapping)
{
    Pair(Fixture("good.csv", "名称,手机\r\n"));
    // A header of a single field, an empty file, and a good header that stands only on the second
    // line. The last shows that the header is taken from the first line and not searched for
    // further down.
    for (const char* text : {"名称\r\n张三\r\n", "", "\r\n名称,手机\r\n"}) {
        SCOPED_TRACE(text);
        ui.messages.clear();
        EXPECT_FALSE(ChooseImportFile(Fixture("bad.csv", QString::fromUtf8(text)), *mapping, ui));
        EXPECT_EQ(ui.messages, QStringList{ContactMsg::BadFormat});
        // 手机 keeps position 1 from good.csv, so a refused header must be turned down before the
        // old pairings are cleared.
        EXPECT_EQ(Pos(*mapping, 1), 1);
    }
}

// More fields than a row can hold: a header is refused naming the limit, a
// line is a failed line. 65 538 fields once put the last into 手机 (column
// index wrapped at 16 bits); 100 001 aborted the import.
TEST_F(ImportExportTest, LinesBeyondTheFormatLimitsFailAndWriteNothing)
{
    // Builds a line of the given number of fields, all empty but the first and the last: wide(3,
    // "a", "b") gives "a,,b".
    const auto wide = [](int fields, const QString& first, const QString& last) {
        QStringList parts(fields, QString());
        parts.first() = first;
        parts.last() = last;
        return parts.join(u',');
    };
    ui.messages.clear();
    const QString wideHeader = Fixture("wide-header.csv", wide(100001, QStringLiteral("名称"), QStringLiteral("手机")) + "\r\n");
    EXPECT_FALSE(ChooseImportFile(wideHeader, *mapping, ui));
    EXPECT_EQ(ui.messages, QStringList{ContactMsg::ImportFileUnreadable(wideHeader, ContactMsg::HeaderTooLarge())});

    // The last of 65 538 fields has index 65 537, which is 65 536 + 1. Cut to 16 bits it becomes
    // 1, the position of 手机 in this header, so a wrapped index would store INJECTED as a phone
    // number. The short line at the end shows that the import goes on after both failures.
    const QString file =
        Fixture("wide.csv",
                QStringLiteral("名称,手机\r\n") + wide(65538, QStringLiteral("甲"), QStringLiteral("INJECTED")) + "\r\n"
                    + wide(100001, QStringLiteral("乙"), QStringLiteral("INJECTED")) + "\r\n丙,123\r\n");
    // The header itself is short, so the pairing succeeds in spite of the wide lines below it.
    Pair(file);
    // New rows are appended, so the count before the import is also the index of the first row it
    // adds. Other tests here use it the same way.
    const int before = T().GetItemCount();
    const ImportRun run = StartImport(*store, file, *mapping, DuplicateAddNew, ui);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.result.imported, 1);
    EXPECT_EQ(run.result.failed, 2);
    ASSERT_EQ(T().GetItemCount(), before + 1);
    EXPECT_EQ(Cell(before, 2), QStringLiteral("丙"));
    EXPECT_EQ(Cell(before, 11), "123");
    // Looks through the text of whole rows, old ones included, so that a value stored in some
    // other column is found as well.
    for (int r = 0; r < T().GetItemCount(); ++r)
        EXPECT_FALSE(T().GetItem(r)->ToString().contains("INJECTED")) << r;
}

TEST_F(ImportExportTest, ImportIsRefusedWithoutFileOrName)
{
    const QString before = T().ToText();
    const QString file = Fixture("a.csv", "名称,手机\r\n王五,1\r\n");
    // The path is empty and nothing is paired yet, and the missing file is what gets reported.
    EXPECT_FALSE(StartImport(*store, QString(), *mapping, DuplicateSkip, ui).started);
    // "手机" paired but "名称" not.
    mapping->GetItem(1)->GetItem(MappingCol::Position).SetValue(1);
    // The file exists and has a 名称 column, but the mapping decides: its row 0 still has position
    // -1, so the import is refused.
    EXPECT_FALSE(StartImport(*store, file, *mapping, DuplicateSkip, ui).started);
    EXPECT_EQ(ui.messages, (QStringList{ContactMsg::NoImportFile, ContactMsg::NameUnmapped}));
    EXPECT_EQ(T().ToText(), before);
    // Both refusals come before the pre-import copy is made, so no copy is left behind.
    EXPECT_FALSE(QFileInfo::exists(store->BackupFilePath()));
}

TEST_F(ImportExportTest, DuplicatePolicies)
{
    // "张三" is a contact (row 4), "同事" a group (row 2); "王五" twice is new.
    const QString file = Fixture("a.csv", "名称,手机\r\n张三,111\r\n同事,222\r\n王五,333\r\n王五,444\r\n");
    // One pairing serves all three policies. The mapping is held by the fixture and outlives the
    // reopening of the store in the loop.
    Pair(file);
    struct Case {
        DuplicatePolicy policy;
        int imported, skipped, rows;
    };
    // A fresh store has six rows. Skip adds only the first 王五, because the second one matches it:
    // 1 imported, 3 skipped, 7 rows. Overwrite counts all four lines but adds one row, so again 7.
    // AddNew appends all four, so 10.
    for (const Case& c : {Case{DuplicateSkip, 1, 3, 7}, Case{DuplicateOverwrite, 4, 0, 7}, Case{DuplicateAddNew, 4, 0, 10}}) {
        SCOPED_TRACE(c.policy);
        // Each policy must start from the same rows. With the contact file removed between closing
        // and opening, the store comes up with its six starting rows and without the changes of
        // the previous round.
        store->CloseStore();
        QFile::remove(store->ContactFilePath());
        store->OpenStore(kKey);
        const ImportResult r = ImportContacts(*store, file, *mapping, c.policy);
        EXPECT_EQ(r.imported, c.imported);
        EXPECT_EQ(r.skippedDuplicate, c.skipped);
        EXPECT_EQ(r.failed, 0);
        ASSERT_EQ(T().GetItemCount(), c.rows);
        switch (c.policy) {
        case DuplicateSkip:
            EXPECT_EQ(Cell(4, 11), "");
            // The first 王五 wins under this policy; the 444 of the second is dropped.
            EXPECT_EQ(Cell(6, 11), "333");
            break;
        case DuplicateOverwrite:
            EXPECT_EQ(Cell(4, 11), "111");
            EXPECT_EQ(Cell(2, 11), "222");   // a group matches as well
            EXPECT_EQ(Cell(6, 11), "444");   // the row added earlier in this run
            break;
        case DuplicateAddNew:
            EXPECT_EQ(Cell(4, 11), "");
            for (int i = 0; i < 4; ++i) {
                const int row = 6 + i;
                EXPECT_EQ(T().GetItem(row)->Value(NodeCol::Order), 3 + i); // after the 3 top-level groups
                EXPECT_EQ(T().GetItem(row)->Value(NodeCol::Parent), -1);
                EXPECT_EQ(T().GetItem(row)->Value(NodeCol::Kind), 1);
                // An added contact carries its name in two columns, and both must agree.
                EXPECT_EQ(Cell(row, NodeCol::Text), Cell(row, NodeCol::Name));
            }
            EXPECT_EQ(Cell(6, 2), QStringLiteral("张三"));
            // 同事 exists as a group, yet this policy adds a contact of that name beside it, with
            // Kind 1 like the other three.
            EXPECT_EQ(Cell(7, 2), QStringLiteral("同事"));
            EXPECT_EQ(Cell(9, 11), "444");
            break;
        }
    }
}

// Old spreadsheets end lines with CR alone: such a file imports like any
// other (it used to import nothing and still replace the pre-import copy).
TEST_F(ImportExportTest, EveryLineEndImportsTheSameContacts)
{
    for (const char* end : {"\r\n", "\n", "\r"}) {
        // Line ends would not show in a failure message, so the trace gives them in hex: "0d0a",
        // "0a" or "0d".
        SCOPED_TRACE(QByteArray(end).toHex().toStdString());
        // The text is written with LF and each LF byte is then swapped for the line end under
        // test. The quoted name holds a comma, so splitting into fields is tried with each line
        // end too.
        const QString file =
            FixtureBytes("ends.csv", QStringLiteral("名称,手机\n王五,1\n\"赵,六\",2\n").toUtf8().replace("\n", end));
        Pair(file);
        // The store is not reset between the rounds, so the same two contacts are added again each
        // time. That needs AddNew, and a row count taken anew.
        const int before = T().GetItemCount();
        ui.messages.clear();
        const ImportRun run = StartImport(*store, file, *mapping, DuplicateAddNew, ui);
        EXPECT_EQ(run.result.imported, 2);
        EXPECT_EQ(ui.messages, QStringList{ContactMsg::ImportSummary(2, 0)});
        ASSERT_EQ(T().GetItemCount(), before + 2);
        EXPECT_EQ(Cell(before + 1, 2), QStringLiteral("赵,六"));
        EXPECT_EQ(Cell(before + 1, 11), "2");
    }
}

// One invalid byte in a data line fails that line alone, named by its number;
// the header still pairs and the other lines come in. A line with a field
// beyond a cell's limit fails the same way, without being held whole.
TEST_F(ImportExportTest, ABadLineFailsAloneAndIsNamed)
{
    const QByteArray bytes = QStringLiteral("名称,手机\r\n王五,1\r\n").toUtf8() + "\xC0\xFF,2\r\n"
        + QStringLiteral("赵六,3,").toUtf8() + QByteArray(limits::kMaxCellChars + 1, 'x') + "\r\n"
        + QStringLiteral("钱七,\uFFFD\r\n").toUtf8();
    const QString file = FixtureBytes("bad-byte.csv", bytes);
    ui.messages.clear();
    // Chosen with the test's own ui rather than through Pair, because the point is that the bad
    // bytes further down cause no message while the header is read.
    ASSERT_TRUE(ChooseImportFile(file, *mapping, ui));
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_EQ(Pos(*mapping, 0), 0);
    const int before = T().GetItemCount();
    const ImportRun run = StartImport(*store, file, *mapping, DuplicateAddNew, ui);
    EXPECT_EQ(run.result.imported, 2);
    EXPECT_EQ(run.result.failed, 2);
    EXPECT_EQ(ui.messages,
              QStringList{ContactMsg::ImportSummary(2, 2) + QStringLiteral("\n失败的行：第 3 行（")
                          + ContactMsg::LineInvalidBytes() + QStringLiteral("）；第 4 行（") + ContactMsg::LineTooLarge()
                          + QStringLiteral("）。")});
    ASSERT_EQ(T().GetItemCount(), before + 2);
    EXPECT_EQ(Cell(before, 2), QStringLiteral("王五"));
    EXPECT_EQ(Cell(before + 1, 2), QStringLiteral("钱七"));
    EXPECT_EQ(Cell(before + 1, 11), QStringLiteral("\uFFFD")); // a real U+FFFD is kept
}

TEST_F(ImportExportTest, SkippedAndFailedLines)
{
    const QString file = Fixture("a.csv",
                                 "名称,手机,QQ\r\n"
                                 ",,\r\n"                 // all mapped values empty: skipped
                                 "\r\n"                   // blank: skipped
                                 ",138,\r\n"              // empty name, other values: a contact
                                 "李四,139\r\n"           // shorter than the highest position: failed
                                 "\"broken,1,2\r\n"       // quote never closed: failed
                                 "赵六,1,2\r\n"
                                 "钱七,1,2,extra\n"
                                 "张三,999\r\n");         // existing, short, overwrite: failed, 手机 kept written
    Pair(file);
    const ImportRun run = StartImport(*store, file, *mapping, DuplicateOverwrite, ui);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.result.imported, 3);
    EXPECT_EQ(run.result.failed, 3);
    EXPECT_EQ(run.result.skippedEmpty, 2);
    // Spelled out here rather than built from the ContactMsg helpers, so the wording itself is
    // pinned. Skipped lines are not mentioned in it.
    EXPECT_EQ(ui.messages,
              QStringList{QStringLiteral("导入结果：成功导入记录 3 条，失败 3 条。\n"
                                         "失败的行：第 5 行（字段比对应关系用到的少）；第 6 行（引号不成对）；"
                                         "第 9 行（字段比对应关系用到的少）。")});
    // Six starting rows and three new contacts. The overwriting line for 张三 adds no row.
    ASSERT_EQ(T().GetItemCount(), 9);
    EXPECT_EQ(Cell(6, 2), "");
    EXPECT_EQ(Cell(6, 11), "138");
    EXPECT_EQ(Cell(7, 2), QStringLiteral("赵六"));
    EXPECT_EQ(Cell(7, 18), "2");   // QQ lives in column 18
    EXPECT_EQ(Cell(8, 2), QStringLiteral("钱七"));
    EXPECT_EQ(Cell(4, 11), "999");
}

// Lines that fail while the file is read (invalid bytes) and those that
// fail only against the store (a new contact short of a mapped field) are
// named together in line order, the first ten of them.
TEST_F(ImportExportTest, FailuresOfTheReadAndOfTheStoreAreNamedInLineOrder)
{
    QByteArray bytes = QStringLiteral("名称,手机,QQ\r\n").toUtf8();
    QStringList named;
    for (int i = 0; i < 12; ++i) {
        // Even numbers give a line with an invalid byte, which fails on reading. Odd ones give a
        // valid line of two fields where QQ needs a third, which fails against the store.
        // Alternating them shows whether the two kinds of failure are merged by line number or
        // merely put one after the other.
        const bool invalid = i % 2 == 0;
        bytes += invalid ? QByteArray("\xFF,1,2\r\n") : QStringLiteral("短行%1,1\r\n").arg(i).toUtf8();
        if (named.size() < 10)
            named << QStringLiteral("第 %1 行（%2）")
                         .arg(i + 2)
                         .arg(invalid ? ContactMsg::LineInvalidBytes() : ContactMsg::LineTooShort());
    }
    bytes += QStringLiteral("好,1,2\r\n").toUtf8();
    const QString file = FixtureBytes("failures.csv", bytes);
    Pair(file);
    ui.messages.clear();
    const ImportRun run = StartImport(*store, file, *mapping, DuplicateSkip, ui);
    EXPECT_EQ(run.result.imported, 1);
    EXPECT_EQ(run.result.failed, 12);
    EXPECT_EQ(ui.messages,
              QStringList{ContactMsg::ImportSummary(1, 12) + QStringLiteral("\n失败的行：") + named.join(QStringLiteral("；"))
                          + QStringLiteral("；另有 2 行。")});
}

// The file read before the store is open (as the command line reads it
// while the password is tested) imports as a read made after.
TEST_F(ImportExportTest, AFileReadBeforeTheStoreOpensImportsTheSame)
{
    // One line for each outcome: 张三 is already in the store, 新人 comes twice, 李四 is new, and the
    // last line has one field where two are needed.
    const QString file = Fixture("early.csv", "名称,手机\r\n张三,1\r\n新人,2\r\n新人,3\r\n李四,4\r\n短\r\n");
    Pair(file);
    const int before = T().GetItemCount();
    store->CloseStore();
    // Reading needs the field schema and the mapping but no open store; duplicates are looked for
    // only when the result is imported.
    ImportFileRead read = ReadImportFile(store->FieldSchema(), file, *mapping);
    // Importing into a closed store is an error of the caller and throws, instead of being
    // reported in the result. The read is moved into this call, so the import below takes another
    // one.
    EXPECT_THROW(ImportContacts(*store, std::move(read), DuplicateSkip), std::logic_error);
    store->OpenStore(kKey);
    const ImportResult r = ImportContacts(*store, ReadImportFile(store->FieldSchema(), file, *mapping), DuplicateSkip);
    EXPECT_EQ(r.imported, 2);
    EXPECT_EQ(r.skippedDuplicate, 2); // 张三 was there, the second 新人 is this run's
    EXPECT_EQ(r.failed, 1);
    ASSERT_EQ(T().GetItemCount(), before + 2);
    EXPECT_EQ(Cell(before, 2), QStringLiteral("新人"));
    EXPECT_EQ(Cell(before, 11), QStringLiteral("2"));
    EXPECT_EQ(Cell(before + 1, 2), QStringLiteral("李四"));
    // The skipped second 新人 stands between the two added lines and must not use up an order
    // number.
    EXPECT_EQ(T().GetItem(before + 1)->Value(NodeCol::Order), T().GetItem(before)->Value(NodeCol::Order) + 1);
}

TEST_F(ImportExportTest, EncodingsImportTheSameContacts)
{
    // The quoted company holds both a comma and a CR LF, so a field may run over a line break. The
    // last line ends in LF alone, which mixes two line ends in one file.
    const QString text = QStringLiteral("\"名称\",手机,公司\r\n张三,138,\"甲,乙\r\n公司\"\r\n李四,139,丙\n");
    QStringEncoder le(QStringConverter::Utf16LE);
    QStringEncoder be(QStringConverter::Utf16BE);
    // QStringEncoder writes no byte order mark by default, so the marks are put in front by hand.
    // The second and the last input, plain UTF-8 and GB18030, carry no mark and have to be told
    // apart by their bytes alone.
    const QByteArray inputs[] = {kBom + text.toUtf8(), text.toUtf8(), QByteArrayLiteral("\xFF\xFE") + QByteArray(le.encode(text)),
                                 QByteArrayLiteral("\xFE\xFF") + QByteArray(be.encode(text)), EncodeGb18030(text)};
    int n = 0;
    for (const QByteArray& bytes : inputs) {
        SCOPED_TRACE(n);
        // Each encoding gets a folder and a store of its own, so the imported rows are 6 and 7
        // every time.
        const QString folder = Path(QString::number(n++));
        ASSERT_TRUE(EnsureFolder(folder));
        TContactStore s(folder, kSalt);
        s.OpenStore(kKey);
        const QString file = folder + QStringLiteral("/in.csv");
        WriteBytes(file, bytes);
        Pair(file);
        const ImportResult r = ImportContacts(s, file, *mapping, DuplicateAddNew);
        EXPECT_EQ(r.imported, 2);
        ASSERT_EQ(s.Table()->GetItemCount(), 8);
        EXPECT_EQ(s.Table()->GetItem(6)->Text(2), QStringLiteral("张三"));
        // The CR LF inside the quoted field is data and has to arrive unchanged in every encoding.
        EXPECT_EQ(s.Table()->GetItem(6)->Text(24), QStringLiteral("甲,乙\r\n公司"));
        EXPECT_EQ(s.Table()->GetItem(7)->Text(11), QStringLiteral("139"));
        EXPECT_EQ(s.Table()->GetItem(7)->Text(24), QStringLiteral("丙"));
    }
}

TEST_F(ImportExportTest, TextExportImportsBackFieldForField)
{
    const TDataTable& schema = store->FieldSchema();
    auto row = NewContactRow(QStringLiteral("王,\"五\""), 3);
    const QString tricky[] = {QStringLiteral("a,b"), QStringLiteral("say \"hi\""), QStringLiteral("line1\r\nline2"),
                              QStringLiteral("lf\nonly"), QStringLiteral("\"quoted\""), QStringLiteral(" spaced ")};
    // Sets the other 26 fields through the schema's data columns. The field number at the end
    // makes each value unique, so two columns that changed places would show: field 1 gets say
    // "hi"1, field 7 gets say "hi"7.
    for (int f = 1; f < 27; ++f)
        row->GetItem(static_cast<int>(schema.GetItem(f)->Value(SchemaCol::DataColumn))).SetText(tricky[f % 6] + QString::number(f));
    // Field 0 is left out of the loop above, so its name is set here to the same text as the Text
    // column.
    row->GetItem(NodeCol::Name).SetText(row->Text(NodeCol::Text));
    T().AddItem(std::move(row));
    const QString out = Path("out.txt");
    ASSERT_TRUE(ExportContacts(*store, out, ExportFormatText, ui));

    TContactStore back(Path("back"), kSalt);
    // The second store has its own folder, which has to exist before the store is opened.
    ASSERT_TRUE(EnsureFolder(back.DataFolder()));
    back.OpenStore(kKey);
    Pair(out);
    const ImportResult r = ImportContacts(back, out, *mapping, DuplicateAddNew);
    EXPECT_EQ(r.imported, 3);   // 张三, 李三 and the new one
    EXPECT_EQ(r.failed, 0);
    TRow* a = T().GetItem(6);
    // The second store has six starting rows, then come 张三 and 李三 as exported from the first, so
    // the new contact lands in row 8. Groups are not exported, and AddNew keeps the two names from
    // being taken for duplicates.
    TRow* b = back.Table()->GetItem(8);
    EXPECT_EQ(b->Text(NodeCol::Text), a->Text(NodeCol::Text));
    // Every field comes back, both postal codes ("邮编" twice) included.
    for (int f = 0; f < 27; ++f) {
        const int col = static_cast<int>(schema.GetItem(f)->Value(SchemaCol::DataColumn));
        EXPECT_EQ(b->Text(col), a->Text(col)) << f;
    }
    // The values of these two columns end in different field numbers, so they must still differ
    // after the round trip. Equal ones would mean that one column had filled both.
    EXPECT_NE(b->Text(27), b->Text(29));
}

TEST_F(ImportExportTest, FormulaCellsGoOutMarkedAndImportBackAsStored)
{
    struct Case {
        QString stored;
        QString exported;   // the cell as the CSV export writes it
    };
    // A cell that would start a formula gets one apostrophe in front, and the import takes one off
    // again. A stored text that already looks marked therefore needs a second one: "'=already
    // marked" goes out as "''=already marked" and loses just the added mark on return. An
    // apostrophe with no formula start behind it is left alone in both directions.
    const Case cases[] = {
        {"=HYPERLINK(\"http://x.example\",\"看\")", "'=HYPERLINK(\"http://x.example\",\"看\")"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"+cmd", "'+cmd"},
        {"-2+3", "'-2+3"},
        {"\tTAB", "'\tTAB"},
        {"'=already marked", "''=already marked"},
        {"+86 139 0000 1111", "+86 139 0000 1111"},   // a phone number is no formula
        {"-12.5", "-12.5"},
        {"(010) 6000-1234", "(010) 6000-1234"},
        {"'just an apostrophe", "'just an apostrophe"},
        {"普通", "普通"},
    };
    for (const Case& c : cases) {
        // Checked both ways on the bare helpers first, so a fault in the marking shows up here
        // before files come into play.
        EXPECT_EQ(CsvExportCell(c.stored), c.exported) << c.stored.toStdString();
        EXPECT_EQ(CsvImportCell(c.exported), c.stored) << c.exported.toStdString();
    }

    // Through the files: the name and the other fields, out and back.
    const TDataTable& schema = store->FieldSchema();
    const int phone = static_cast<int>(schema.GetItem(1)->Value(SchemaCol::DataColumn));
    // Each value is stored as name and as phone number, so the marking is tried at the start of a
    // line and inside it.
    for (const Case& c : cases) {
        auto row = NewContactRow(c.stored, 9);
        row->GetItem(phone).SetText(c.stored);
        T().AddItem(std::move(row));
    }
    const QString out = Path("formulas.csv");
    ASSERT_TRUE(ExportContacts(*store, out, ExportFormatText, ui));
    const QString text = QString::fromUtf8(ReadBytes(out));
    EXPECT_FALSE(text.contains(QStringLiteral("\n=HYPERLINK"))) << "no line starts with a formula";
    EXPECT_TRUE(text.contains(QStringLiteral("'=HYPERLINK")));
    const QString html = Path("formulas.htm");
    ASSERT_TRUE(ExportContacts(*store, html, ExportFormatHtml, ui));
    // The mark belongs to the CSV export alone; a page must not show an apostrophe that is not in
    // the data.
    EXPECT_FALSE(QString::fromUtf8(ReadBytes(html)).contains(QStringLiteral("'@SUM"))) << "the page shows values as stored";

    TContactStore back(Path("back"), kSalt);
    ASSERT_TRUE(EnsureFolder(back.DataFolder()));
    back.OpenStore(kKey);
    Pair(out);
    ASSERT_EQ(ImportContacts(back, out, *mapping, DuplicateAddNew).failed, 0);
    // Collected over all rows and searched, because the second store also holds its starting rows
    // and the exported starting contacts. Where a value landed does not matter here.
    QStringList names, phones;
    for (int i = 0; i < back.Table()->GetItemCount(); ++i) {
        names << back.Table()->GetItem(i)->Text(NodeCol::Text);
        phones << back.Table()->GetItem(i)->Text(phone);
    }
    for (const Case& c : cases) {
        EXPECT_TRUE(names.contains(c.stored)) << c.stored.toStdString();
        EXPECT_TRUE(phones.contains(c.stored)) << c.stored.toStdString();
    }
}

TEST_F(ImportExportTest, ExportGoesOnlyToANewOrARegularFile)
{
    const QString folder = Path("a folder");
    ASSERT_TRUE(QDir().mkpath(folder));
    // One target is a folder, the other a device node. Both exist without being regular files, and
    // both must be refused with the same message.
    for (const QString& target : {folder, QStringLiteral("/dev/null")}) {
        ui.messages.clear();
        EXPECT_FALSE(ExportContacts(*store, target, ExportFormatText, ui)) << target.toStdString();
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages[0], ContactMsg::ExportNotAFile(target));
    }
    EXPECT_TRUE(QFileInfo(folder).isDir());
    // An export that wrote a new file and moved it over the target would have turned the node into
    // a regular file.
    EXPECT_FALSE(QFileInfo(QStringLiteral("/dev/null")).isFile()) << "the device node is still one";
}

TEST_F(ImportExportTest, TheImportCountIsToldOnlyOnceTheRecordsAreSaved)
{
    const QString file = Fixture("a.csv", "名称,手机\r\n王五,1\r\n赵六,2\r\n");
    Pair(file);
    // Saves what is pending first, so that the writes counted below are those of the import.
    store->SaveStore();
    // The pre-import copy is written, the save after the import is not.
    TestFileFaults().failWriteAt = 2;
    const ImportRun run = StartImport(*store, file, *mapping, DuplicateAddNew, ui);
    // The faults are shared by the whole program. Without this reset they would still be in force
    // for the save further down.
    TestFileFaults() = FileFaults{};
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.saved);
    ASSERT_EQ(ui.messages.size(), 1) << ui.messages.join('|').toStdString();
    // The usual success message must not appear in any form while the records exist only in
    // memory.
    EXPECT_FALSE(ui.messages[0].contains(ContactMsg::ImportSummary(2, 0)));
    EXPECT_TRUE(ui.messages[0].startsWith(QStringLiteral("已读入记录 2 条，但通讯录无法保存"))) << ui.messages[0].toStdString();
    // Nothing is lost: the next save writes them.
    store->SaveStore();
    ui.messages.clear();
    // Importing the same file with Skip proves that both contacts are in the store. They count as
    // duplicates, which are neither imported nor failed, so the summary reads 0 and 0.
    const ImportRun again = StartImport(*store, file, *mapping, DuplicateSkip, ui);
    EXPECT_TRUE(again.saved);
    EXPECT_EQ(ui.messages, QStringList{ContactMsg::ImportSummary(0, 0)});
}

TEST_F(ImportExportTest, AnImportReadsOnlyARegularFileOfAtMost256MiB)
{
    const QString big = Path("big.csv");
    {
        // The header is valid and the size is one byte over the limit, so the size alone is the
        // reason for the refusal. The inner block closes the file before it is used.
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("名称,手机\r\n");
        ASSERT_TRUE(f.resize(kMaxImportBytes + 1));   // sparse: no disk is spent
    }
    // /dev/zero never comes to an end, so reading it before checking what it is would not return.
    // The last entry is the test folder itself.
    for (const QString& file : {QStringLiteral("/dev/zero"), big, Path("")}) {
        ui.messages.clear();
        EXPECT_FALSE(ChooseImportFile(file, *mapping, ui)) << file.toStdString();
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_TRUE(ui.messages[0].startsWith(QStringLiteral("无法读取文件“%1”：").arg(file))) << ui.messages[0].toStdString();
        EXPECT_TRUE(ui.messages[0].contains(QStringLiteral("通讯录未作任何改动")));
    }
    // Paired with a good file, then pointed at the device: refused unread.
    Pair(Fixture("a.csv", "名称,手机\r\n王五,1\r\n"));
    const QString before = T().ToText();
    ui.messages.clear();
    // The mapping from the good file is valid, so the import gets as far as the file. The path is
    // checked again at this point and not taken on trust from the pairing.
    const ImportRun run = StartImport(*store, QStringLiteral("/dev/zero"), *mapping, DuplicateAddNew, ui);
    EXPECT_FALSE(run.saved);
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_TRUE(ui.messages[0].contains(QStringLiteral("不是普通文件"))) << ui.messages[0].toStdString();
    EXPECT_EQ(T().ToText(), before);
}

TEST_F(ImportExportTest, TextExportShape)
{
    // Only contacts that are not deleted, in row order; an all-empty contact
    // is 26 commas; UTF-8 with BOM and CR LF.
    T().GetItem(5)->GetItem(NodeCol::Deleted).SetAsBool(true); // 李三
    auto empty = NewContactRow(QString(), 3);
    T().AddItem(std::move(empty));
    const QString out = Path("out.txt");
    ASSERT_TRUE(StartExport(*store, out, ExportFormatText, ui));
    EXPECT_EQ(ui.messages, QStringList{ContactMsg::ExportDone});
    const QByteArray bytes = ReadBytes(out);
    ASSERT_TRUE(bytes.startsWith(kBom));
    // All 27 captions in schema order, with 邮编 twice because two fields bear that name.
    const QString header = QStringLiteral("名称,手机,宅电,办公,传真,邮箱,备邮,QQ,MSN,UC,HI,POPO,Skype,飞信,旺旺,网站,博客,职业,"
                                          "公司,部门,职务,生日,地址,邮编,住址,邮编,备注");
    // The comparison covers the whole file, so the groups and the deleted 李三 are shown to be
    // absent. A line of 27 fields has 26 separators, hence the 26 commas after 张三, whose other
    // fields are empty.
    EXPECT_EQ(QString::fromUtf8(bytes.mid(3)),
              header + QStringLiteral("\r\n张三") + QString(26, u',') + QStringLiteral("\r\n") + QString(26, u',') +
                  QStringLiteral("\r\n"));
    // The exported contacts must not be readable by the group or by other users of the machine.
    EXPECT_EQ(QFileInfo(out).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());

    // Groups only: the header line alone.
    T().GetItem(4)->GetItem(NodeCol::Deleted).SetAsBool(true);
    T().GetItem(6)->GetItem(NodeCol::Deleted).SetAsBool(true);
    // The file is there from the first export, so this one asks before replacing it and needs a
    // yes.
    ui.answers = {true};
    ASSERT_TRUE(ExportContacts(*store, out, ExportFormatText, ui));
    EXPECT_EQ(QString::fromUtf8(ReadBytes(out).mid(3)), header + QStringLiteral("\r\n"));
}

TEST_F(ImportExportTest, HtmlExportEscapesValuesAndCaptions)
{
    // Only the Name column is changed, and the changed text is what the page shows: the export
    // takes the name from there and not from the Text column.
    T().GetItem(4)->GetItem(NodeCol::Name).SetText(QStringLiteral("<script>alert(\"x\")</script>&co"));
    T().GetItem(4)->GetItem(11).SetText(QStringLiteral("a,b"));
    T().GetItem(4)->GetItem(12).SetText(QStringLiteral("一行\r\n二行\n三行"));
    const QString text = ExportContactsText(*store, ExportFormatHtml);
    QStringList lines = text.split(QStringLiteral("\r\n"));
    // Six opening lines, the caption row, one row each for 张三 and 李三, three closing lines, and the
    // empty piece behind the last CR LF: 6 + 1 + 2 + 3 + 1 = 13.
    ASSERT_EQ(lines.size(), 13);
    EXPECT_EQ(lines.takeLast(), "");
    EXPECT_EQ(lines.mid(0, 6), (QStringList{"<html>", "<head>", QStringLiteral("<title>联系人</title>"), "</head>", "<body>",
                                            "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"6\" border=\"1\">"}));
    EXPECT_TRUE(lines[6].startsWith(QStringLiteral("<tr><th>名称</th><th>手机</th>")));
    EXPECT_TRUE(lines[6].endsWith(QStringLiteral("</th><th>备注</th></tr>")));
    EXPECT_EQ(lines[6].count(QStringLiteral("<th>")), 27);
    const QString row = lines[7];
    EXPECT_TRUE(row.startsWith(QStringLiteral("<tr><td>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;co</td><td>a,b</td>"
                                              "<td>一行<br>二行<br>三行</td>"))) << "line breaks in a value show as breaks";
    EXPECT_FALSE(row.contains(QStringLiteral("<script")));
    EXPECT_EQ(row.count(QStringLiteral("<td>")), 27);
    // An empty value is written as a non-breaking space: the name and 26 such cells make up the 27
    // fields.
    EXPECT_EQ(lines[8], QStringLiteral("<tr>") + QStringLiteral("<td>李三</td>") + QStringLiteral("<td>&nbsp;</td>").repeated(26) +
                            QStringLiteral("</tr>"));
    EXPECT_EQ(lines.mid(9), (QStringList{"</table>", "</body>", "</html>"}));
}

TEST_F(ImportExportTest, ExportWritesEachValueAsTheCellHelpersDo)
{
    // The export writes UTF-8 straight from the stored texts; every value
    // must come out as the one-value helpers (and QString::toUtf8) make it,
    // surrogates that belong to no pair included.
    const QString values[] = {
        {},
        QStringLiteral("a,b"),
        QStringLiteral("say \"hi\""),
        QStringLiteral("\""),
        QStringLiteral("\"\"x\""),
        QStringLiteral("line1\r\nline2\rthree\nfour"),
        QStringLiteral("=1+2"),
        QStringLiteral("'=marked"),
        QStringLiteral("-\"a,b\""),
        QStringLiteral("+86 139 0000 1111"),
        QStringLiteral("中文，逗号,半角"),
        QStringLiteral("表情😀尾"),
        QStringLiteral("<b>&amp;\"</b>"),
        QString(QChar(0xD83D)) + QStringLiteral("孤"),
        QStringLiteral("孤") + QString(QChar(0xDE00)),
        QStringLiteral("尾") + QString(QChar(0xD83D)),
        QString(40000, u'长') + QStringLiteral("\",") + QString(QChar(0xDE00)), // beyond one written piece
    };
    // The starting rows are marked deleted, which keeps them out of the export, so the expected
    // output can be built from the values alone.
    for (int r = 0; r < T().GetItemCount(); ++r)
        T().GetItem(r)->GetItem(NodeCol::Deleted).SetAsBool(true);
    const TDataTable& schema = store->FieldSchema();
    const int phone = static_cast<int>(schema.GetItem(1)->Value(SchemaCol::DataColumn));
    // Field 26 is the last one, so each row is tested at its start, at its second cell and at its
    // end.
    const int note = static_cast<int>(schema.GetItem(26)->Value(SchemaCol::DataColumn));
    for (const QString& v : values) {
        auto row = NewContactRow(v, 0);
        row->GetItem(phone).SetText(v);
        // The leading character keeps this cell from being empty and moves the value away from the
        // start. "=1+2" becomes "末=1+2", which no longer begins with the formula character.
        row->GetItem(note).SetText(QStringLiteral("末") + v);
        T().AddItem(std::move(row));
    }
    QStringList captions;
    for (int f = 0; f < schema.GetItemCount(); ++f)
        captions << schema.GetItem(f)->Text(SchemaCol::Caption);

    // The captions hold no comma, quote or line break, so a plain join is the expected header.
    QByteArray csv = captions.join(u',').toUtf8() + "\r\n";
    QByteArray html;
    // Escaping has to come before the breaks are put in, or the <br> tags would be escaped too. CR
    // is dropped and LF becomes a break, so CR LF gives one break and a lone CR none:
    // "line1\r\nline2\rthree\nfour" shows as line1<br>line2three<br>four.
    const auto htmlCell = [](const QString& v) {
        if (v.isEmpty())
            return QByteArray("<td>&nbsp;</td>");
        QString shown = v.toHtmlEscaped();
        shown.remove(u'\r');
        shown.replace(u'\n', QLatin1String("<br>"));
        return "<td>" + shown.toUtf8() + "</td>";
    };
    for (const QString& v : values) {
        const QString fields[] = {v, v, QStringLiteral("末") + v};
        // Fields 2 to 25 are empty. Between field 1 and field 26 that takes 25 commas. The value
        // is marked first and quoted afterwards, so the apostrophe ends up inside the quotes.
        csv += (QuoteCsvField(CsvExportCell(fields[0])) + u',' + QuoteCsvField(CsvExportCell(fields[1])) + QString(25, u',')
                + QuoteCsvField(CsvExportCell(fields[2])))
                   .toUtf8()
            + "\r\n";
        // Two cells with the value, 24 empty ones and the note make 27.
        html += "<tr>" + htmlCell(v) + htmlCell(v) + htmlCell({}).repeated(24) + htmlCell(fields[2]) + "</tr>\r\n";
    }

    const QString out = Path("awkward.txt");
    ASSERT_TRUE(ExportContacts(*store, out, ExportFormatText, ui));
    EXPECT_EQ(ReadBytes(out), kBom + csv);
    ui.answers = {true};
    const QString page = Path("awkward.htm");
    ASSERT_TRUE(ExportContacts(*store, page, ExportFormatHtml, ui));
    const QByteArray pageBytes = ReadBytes(page);
    // The searched text is 12 bytes long, so this is the offset of the first contact row. If it is
    // not found, indexOf gives -1 and the sum is 11, which the next check rejects.
    const qsizetype rows = pageBytes.indexOf("</th></tr>\r\n") + 12;
    ASSERT_GT(rows, 12);
    EXPECT_EQ(pageBytes.mid(rows), html + "</table>\r\n</body>\r\n</html>\r\n");
}

TEST_F(ImportExportTest, ExistingTargetIsReplacedOnlyAfterYes)
{
    const QString out = Path("out.htm");
    WriteBytes(out, "old");
    // A no is the user's choice and not a failure: the export returns false, says nothing and
    // leaves the file alone.
    ui.answers = {false};
    EXPECT_FALSE(StartExport(*store, out, ExportFormatHtml, ui));
    EXPECT_EQ(ui.questions, QStringList{ContactMsg::AskOverwrite});
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_EQ(ReadBytes(out), "old");

    // A failed write leaves the old file whole.
    ui.answers = {true};
    TestFileFaults().diskFull = true;
    EXPECT_FALSE(StartExport(*store, out, ExportFormatHtml, ui));
    // Cleared before the file is looked at and before the next export, which has to succeed.
    TestFileFaults() = {};
    EXPECT_EQ(ReadBytes(out), "old");
    EXPECT_EQ(ui.messages, QStringList{ContactMsg::ExportFailed(out, QStringLiteral("写入失败：磁盘空间不足"))});

    ui.answers = {true};
    ui.messages.clear();
    EXPECT_TRUE(StartExport(*store, out, ExportFormatHtml, ui));
    // The page starts with the byte order mark as well, just like the text export.
    EXPECT_TRUE(ReadBytes(out).startsWith(kBom + "<html>\r\n"));
    EXPECT_EQ(ui.messages, QStringList{ContactMsg::ExportDone});

    ui.messages.clear();
    EXPECT_FALSE(StartExport(*store, QString(), ExportFormatHtml, ui));
    EXPECT_EQ(ui.messages, QStringList{ContactMsg::NoExportFile});
}

// These functions work on strings alone, so no store or fixture is needed and the paths do not
// have to exist.
TEST(ExportTarget, ExtensionRules)
{
    struct Case {
        const char* path;
        int format;
        const char* fromDialog;
        const char* afterFormatChange;
    };
    // Format 0 gives .txt and 1 gives .htm. A path from the dialog gets the extension only if it
    // holds no dot, and a dot in a folder name counts: "/home/u.v/out" stays as it is. A change of
    // format looks at the file name alone and replaces its last extension, so "a.b.csv" becomes
    // "a.b.htm". An empty path stays empty in both.
    const Case cases[] = {
        {"/home/u/out", 0, "/home/u/out.txt", "/home/u/out.txt"},
        {"/home/u/out", 1, "/home/u/out.htm", "/home/u/out.htm"},
        {"/home/u.v/out", 0, "/home/u.v/out", "/home/u.v/out.txt"},
        {"/home/u/out.txt", 1, "/home/u/out.txt", "/home/u/out.htm"},
        {"/home/u/out.htm", 0, "/home/u/out.htm", "/home/u/out.txt"},
        {"/home/u/out.htm", 1, "/home/u/out.htm", "/home/u/out.htm"},
        {"/home/u/out.TXT", 0, "/home/u/out.TXT", "/home/u/out.txt"},
        {"/home/u/a.b.csv", 1, "/home/u/a.b.csv", "/home/u/a.b.htm"},
        {"C:\\Users\\u\\out.txt", 1, "C:\\Users\\u\\out.txt", "C:\\Users\\u\\out.htm"},
        {"", 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ExportTargetFromDialog(QString::fromUtf8(c.path), c.format), QString::fromUtf8(c.fromDialog));
        EXPECT_EQ(ExportTargetForFormat(QString::fromUtf8(c.path), c.format), QString::fromUtf8(c.afterFormatChange));
    }
}

TEST_F(ImportExportTest, PreImportCopyAndRestore)
{
    // Restoring with no copy says so.
    EXPECT_FALSE(RestorePreImportCopy(*store, kKey, ui));
    EXPECT_EQ(ui.messages, QStringList{ContactMsg::NoBackup});
    ui.messages.clear();

    // A run that imports nothing takes no copy.
    const QString none = Fixture("none.csv", "名称,手机\r\n,\r\n");
    Pair(none);
    // The line holds only empty values and is skipped. The run still counts as started, although
    // it changes nothing.
    ASSERT_TRUE(StartImport(*store, none, *mapping, DuplicateAddNew, ui).started);
    EXPECT_EQ(ui.messages, QStringList{QStringLiteral("导入结果：成功导入记录 0 条，失败 0 条。")});
    EXPECT_FALSE(QFileInfo::exists(store->BackupFilePath()));

    // Two imports: the copy holds the state before the second.
    const QString file = Fixture("a.csv", "名称,手机\r\n王五,1\r\n");
    // Not paired again: the header is the same as in none.csv, so the mapping still fits.
    ASSERT_EQ(StartImport(*store, file, *mapping, DuplicateAddNew, ui).result.imported, 1);
    // A snapshot of the seven rows between the two imports, which is the state the restore has to
    // bring back.
    QStringList afterFirst;
    for (int i = 0; i < T().GetItemCount(); ++i)
        afterFirst << T().GetItem(i)->ToString();
    ASSERT_EQ(StartImport(*store, file, *mapping, DuplicateAddNew, ui).result.imported, 1);
    EXPECT_EQ(T().GetItemCount(), 8);

    // A run that imports nothing leaves that copy as it was, so the restore
    // still goes back to before the second import.
    const QByteArray copy = ReadBytes(store->BackupFilePath());
    // The copy has to differ from the current file, or a restore that did nothing could pass for a
    // good one.
    ASSERT_NE(copy, ReadBytes(store->ContactFilePath()));
    ui.messages.clear();
    ASSERT_TRUE(StartImport(*store, none, *mapping, DuplicateAddNew, ui).started);
    EXPECT_EQ(ui.messages, QStringList{QStringLiteral("导入结果：成功导入记录 0 条，失败 0 条。")});
    EXPECT_EQ(ReadBytes(store->BackupFilePath()), copy);
    T().GetItem(4)->GetItem(11).SetText(QStringLiteral("edited after the import"));

    int cleared = 0;
    ui.messages.clear();
    // The callback must run exactly once for a restore that goes through; the later tests of a
    // refused copy expect it not to run.
    EXPECT_TRUE(RestorePreImportCopy(*store, kKey, ui, [&] { ++cleared; }));
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(ui.messages, QStringList{ContactMsg::RestoreDone});
    ASSERT_TRUE(store->IsOpen());
    // The rows are as before the second import, the one it added is deleted
    // (a change like any other, so it merges with other writers' changes).
    ASSERT_EQ(T().GetItemCount(), 8);
    // This takes in row 4, whose phone number was edited after the import, so later edits are
    // undone as well.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(T().GetItem(i)->ToString(), afterFirst[i]) << "row " << i;
    // The row stays in the table and is only marked: a true flag is stored as "-1", and the node
    // no longer counts as live.
    EXPECT_EQ(T().GetItem(7)->Text(NodeCol::Deleted), QStringLiteral("-1"));
    EXPECT_FALSE(store->IsLiveNode(7));
    // And so does the file.
    TContactStore reader(store->DataFolder(), store->PasswordSalt());
    reader.OpenStore(kKey);
    EXPECT_EQ(reader.Table()->ToText(), T().ToText());
    // The copy is used up by a successful restore. After a failed or refused one it stays, as the
    // tests below check.
    EXPECT_FALSE(QFileInfo::exists(store->BackupFilePath()));
}

TEST_F(ImportExportTest, FailedCopyStopsBeforeAnyChange)
{
    const QString file = Fixture("a.csv", "名称,手机\r\n王五,1\r\n");
    Pair(file);
    // With a folder of that name in the way, the copy cannot be written, and without a copy the
    // import must not begin.
    ASSERT_TRUE(QDir().mkpath(store->BackupFilePath()));   // a folder where the copy should go
    const QString before = T().ToText();
    const ImportRun run = StartImport(*store, file, *mapping, DuplicateAddNew, ui);
    EXPECT_FALSE(run.started);
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_TRUE(ui.messages[0].startsWith(QStringLiteral("无法保存导入前的数据副本“Contact.bak”"))) << ui.messages[0].toStdString();
    EXPECT_EQ(T().ToText(), before);
}

TEST_F(ImportExportTest, CopyFromBeforeAPasswordChangeIsNotRestored)
{
    const QString file = Fixture("a.csv", "名称,手机\r\n王五,1\r\n");
    Pair(file);
    ASSERT_TRUE(StartImport(*store, file, *mapping, DuplicateAddNew, ui).started);

    // The password change re-keys "Contact.dat"; the copy keeps the old key.
    store->CloseStore();
    {
        // Stands in for a password change: the table is loaded with the old key and saved with the
        // new one. No row differs, so the table is marked as changed by hand before it is saved.
        auto t = store->MakeContactTable(kKey);
        t->Load(store->ContactFilePath());
        t->SetKeyText(kOtherKey);
        t->SetDataChanged(true);
        t->Save();
    }
    store->OpenStore(kOtherKey);
    // Both files are kept as bytes, so that even a rewrite with the same contacts would be
    // noticed.
    const QByteArray dat = ReadBytes(store->ContactFilePath());
    const QByteArray bak = ReadBytes(store->BackupFilePath());

    ui.messages.clear();
    int cleared = 0;
    EXPECT_FALSE(RestorePreImportCopy(*store, kOtherKey, ui, [&] { ++cleared; }));
    EXPECT_EQ(ui.messages, QStringList{ContactMsg::BackupWrongKey()});
    // The key of the copy has to be tested before the callback is run, since a refused restore
    // must leave the caller's state alone.
    EXPECT_EQ(cleared, 0);
    EXPECT_TRUE(store->IsOpen());
    EXPECT_EQ(T().GetItemCount(), 7);
    EXPECT_EQ(ReadBytes(store->ContactFilePath()), dat);
    EXPECT_EQ(ReadBytes(store->BackupFilePath()), bak);
}

TEST_F(ImportExportTest, FailedRestoreKeepsBothFiles)
{
    const QString file = Fixture("a.csv", "名称,手机\r\n王五,1\r\n");
    Pair(file);
    ASSERT_TRUE(StartImport(*store, file, *mapping, DuplicateAddNew, ui).started);
    // Brings the file up to date before its bytes are taken, so any later difference comes from
    // the restore.
    store->SaveStore();
    const QByteArray dat = ReadBytes(store->ContactFilePath());
    const QByteArray bak = ReadBytes(store->BackupFilePath());
    ui.messages.clear();
    TestFileFaults().diskFull = true;
    EXPECT_FALSE(RestorePreImportCopy(*store, kKey, ui));
    TestFileFaults() = {};
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_TRUE(ui.messages[0].startsWith(QStringLiteral("恢复数据失败"))) << ui.messages[0].toStdString();
    EXPECT_TRUE(store->IsOpen());
    // Six starting rows and the imported one: the table in memory also stays as it was, not only
    // the two files.
    EXPECT_EQ(T().GetItemCount(), 7);
    EXPECT_EQ(ReadBytes(store->ContactFilePath()), dat);
    EXPECT_EQ(ReadBytes(store->BackupFilePath()), bak);
}

// Progress receiver that checks each report and can cancel at a chosen call. It returns true to go
// on and false to cancel.
class ScriptedProgress : public IImportProgress {
public:
    explicit ScriptedProgress(int cancelAtCall) : m_cancelAt(cancelAtCall) {}
    bool ImportProgress(qint64 done, qint64 total) override
    {
        // The amount done may stand still between two reports but never go back or exceed the
        // total.
        EXPECT_GE(done, last);
        EXPECT_LE(done, total);
        last = done;
        lastTotal = total;
        // Calls are counted from 1, so 2 cancels at the second report, and -1 never matches and
        // lets the import run through.
        return ++calls != m_cancelAt;
    }
    int calls = 0;
    qint64 last = 0;
    qint64 lastTotal = 0;

private:
    int m_cancelAt;
};

TEST_F(ImportExportTest, CancelledImportChangesNothing)
{
    // The first data line would overwrite an existing contact. If lines were applied while they
    // are read, cancelling at the second report could leave that change behind. The other 2000
    // lines make the file long enough for several reports, and arg fills both places, as in
    // "人7,7".
    QString text = QStringLiteral("名称,手机\r\n张三,overwritten\r\n");
    for (int i = 0; i < 2000; ++i)
        text += QStringLiteral("人%1,%1\r\n").arg(i);
    const QString file = Fixture("big.csv", text);
    Pair(file);
    store->SaveStore();
    const QString before = T().ToText();

    ScriptedProgress cancelSecond(2);
    const ImportRun run = StartImport(*store, file, *mapping, DuplicateOverwrite, ui, &cancelSecond);
    EXPECT_TRUE(run.result.cancelled);
    EXPECT_EQ(run.result.imported, 0);
    // Cancelling gives this one message and no summary of an import.
    EXPECT_EQ(ui.messages, QStringList{ContactMsg::ImportCancelled});
    EXPECT_EQ(T().ToText(), before);

    ScriptedProgress all(-1);
    const ImportResult r = ImportContacts(*store, file, *mapping, DuplicateOverwrite, &all);
    EXPECT_FALSE(r.cancelled);
    // The overwritten 张三 and 2000 new contacts. The same file and mapping work in full after the
    // cancelled run.
    EXPECT_EQ(r.imported, 2001);
    EXPECT_GE(all.calls, 4);
    EXPECT_EQ(all.last, all.lastTotal);
    EXPECT_EQ(Cell(4, 11), "overwritten");
}

TEST_F(ImportExportTest, UnreadableImportFileChangesNothing)
{
    // Pairs with a good file first, so that StartImport does not stop at an unmapped name before
    // it gets to the missing file.
    Pair(Fixture("a.csv", "名称,手机\r\n"));
    const QString before = T().ToText();
    const QString missing = Path("gone.csv");
    EXPECT_FALSE(ChooseImportFile(missing, *mapping, ui));
    const ImportRun run = StartImport(*store, missing, *mapping, DuplicateAddNew, ui);
    const QString told = ContactMsg::ImportFileUnreadable(missing, QStringLiteral("文件不存在"));
    // Choosing the file and starting the import report the missing file in the same words, once
    // each.
    EXPECT_EQ(ui.messages, (QStringList{told, told}));
    EXPECT_EQ(run.result.imported, 0);
    EXPECT_EQ(T().ToText(), before);
}

} // namespace
} // namespace nimbrel::testing
