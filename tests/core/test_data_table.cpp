/*
 * Checks the data table from single cells and rows up to the files it saves, in the clear and
 * encrypted. The file tests run in the TableFile fixture, which gives each its own folder and
 * clears the injected write faults afterwards. The usual path is StoreTable for a keyed table,
 * Fill for known content, SaveAs, and then a second table that loads the file and is compared with
 * the first. Two tables can share an encrypted file only if salt and key text agree, and both must
 * be set before loading or saving. Row identities are recomputed here with libsodium and compared
 * with those a load assigns.
 */
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/SecureBytes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sodium.h>

using namespace nimbrel;
using Reason = DataTableError::Reason;

namespace {

// Goes into the key of an encrypted file: a table made with another salt cannot open it, even with
// the right key text.
const QString kSalt = QStringLiteral("Sa1tSa1t");
const QString kKey = QStringLiteral("session-key-one");
const QString kOtherKey = QStringLiteral("session-key-two");

// By default column 2 and columns 10 to 49 are the sealed ones, while 0, 1 and 3 to 9 stay open.
// Mode and key text are set before the table is handed out, because an encrypted table without a
// key text refuses to load or save.
std::unique_ptr<TDataTable> StoreTable(const QString& key, const QString& salt = kSalt,
                                       const ColumnSet& columns = ColumnRange(10, 49).set(2))
{
    auto t = std::make_unique<TDataTable>(salt, columns);
    t->SetMode(TableMode::Encrypted);
    t->SetKeyText(key);
    return t;
}

// Uses EXPECT because a fatal assertion returns without a value and so compiles only in void
// functions. A file that cannot be opened is reported and then reads as empty.
QByteArray Bytes(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

// A failed ASSERT leaves only this helper, not the test that called it. The file is flushed and
// closed when f goes out of scope, so a Load right after the call sees all the bytes.
void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A small store with every cell kind, sealed and unsealed columns, properties.
void Fill(TDataTable& t)
{
    // The 50 is the column count, to which InitData pads the shorter rows below.
    t.Init(3, 50);
    t.SetPropCount(3);
    t.GetProp(0).SetValue(4);
    t.GetProp(1).SetText(QStringLiteral("Laconic"));
    t.GetProp(2).SetAsBool(true);
    t.InitData({QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("亲人"), QStringLiteral("0")});
    TRow* r = t.InitData({QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("张三"), QStringLiteral("1")});
    r->GetItem(4).SetAsBool(false);
    // Repeats the text of column 2, so one row holds the same text twice.
    r->GetItem(10).SetText(QStringLiteral("张三"));
    // Separator, quotes, line break and tab in one cell, which a file format must not treat as
    // structure.
    r->GetItem(11).SetText(QStringLiteral("139 0000, \"x\"\r\nline two\ttab"));
    r->GetItem(24).SetText(QString(5000, QChar(0x4e2d)));
    // Negative and beyond 32 bits, so a number cut to 32 bits on its way through the file would
    // show.
    r->GetItem(49).SetValue(-123456789012LL);
}

// GoogleTest builds a new fixture for each test, so dir and path are fresh each time and the
// folder goes with the fixture. The file at path does not exist until a test writes it.
class TableFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a path
        // in a folder that could not be made.
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("Contact.dat"));
    }
    // The faults are global to the process. A test that ends early would otherwise leave one armed
    // and make saves fail in the tests after it.
    void TearDown() override { TestFileFaults() = FileFaults{}; }
    QTemporaryDir dir;
    QString path;
};

} // namespace

TEST(TCell, ConversionsBetweenTextValueAndBool)
{
    TRow row;
    // A text has a number only if all of it, apart from spaces around it, is an integer that fits
    // 64 bits: 9223372036854775807 is the largest, while "3x" and the twenty nines give 0. As a
    // bool, a text is true if its number is not 0 or if it reads "true".
    const struct {
        const char* text;
        qint64 value;
        bool asBool;
    } cases[] = {{"10", 10, true}, {"-1", -1, true}, {"0", 0, false}, {" 42 ", 42, true},
                 {"", 0, false},   {"abc", 0, false}, {"3x", 0, false}, {"true", 0, true},
                 {"-", 0, false},  {"007", 7, true},  {"-0", 0, false}, {"+5", 5, true},
                 {"123456789012345678", 123456789012345678LL, true}, {"9223372036854775807", 9223372036854775807LL, true},
                 {"99999999999999999999", 0, false}, {"1-2", 0, false}};
    // One cell is reused for all the texts, so a number kept from an earlier text would show: the
    // twenty nines must give 0, not the value of the case before.
    for (const auto& c : cases) {
        row.GetItem(0).SetText(QString::fromUtf8(c.text));
        EXPECT_EQ(row.GetItem(0).GetValue(), c.value) << c.text;
        EXPECT_EQ(row.GetItem(0).GetAsBool(), c.asBool) << c.text;
    }
    row.GetItem(1).SetValue(-7);
    EXPECT_EQ(row.GetItem(1).GetText(), QStringLiteral("-7"));
    // True is stored as -1, so code that reads the number must test for nonzero, not for 1.
    row.GetItem(2).SetAsBool(true);
    EXPECT_EQ(row.GetItem(2).GetText(), QStringLiteral("-1"));
    EXPECT_EQ(row.GetItem(2).GetValue(), -1);
    row.GetItem(2).SetAsBool(false);
    EXPECT_EQ(row.GetItem(2).GetText(), QStringLiteral("0"));
    // Beyond the count a cell reads empty, and writing it extends the row.
    EXPECT_EQ(row.GetItemCount(), 3);
    EXPECT_TRUE(row.GetItem(40).GetText().isEmpty());
    row.GetItem(9).SetText(QStringLiteral("x"));
    // Ten and not 41: reading cell 40 above did not extend the row, only writing cell 9 did.
    EXPECT_EQ(row.GetItemCount(), 10);
}

TEST_F(TableFile, EveryKindRoundTripsThroughASavedFile)
{
    // Both file forms go through the same checks. The mode 0 table has neither salt nor key text.
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "mode 6" : "mode 0");
        auto t = encrypted ? StoreTable(kKey) : std::make_unique<TDataTable>(QString(), Columns({5, 6, 7}));
        Fill(*t);
        t->SaveAs(path);
        // The permissions are checked for mode 0 as well, where the file mode is what keeps other
        // users from reading the content.
        const auto perms = QFileInfo(path).permissions();
        EXPECT_TRUE(perms & QFileDevice::ReadOwner);
        EXPECT_FALSE(perms & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther))
            << "owner only";

        auto back = encrypted ? StoreTable(kKey) : std::make_unique<TDataTable>(QString(), Columns({5, 6, 7}));
        back->Load(path);
        // A load must leave the table unchanged, or the next Save would rewrite the file for
        // nothing.
        EXPECT_FALSE(back->GetDataChanged());
        ASSERT_EQ(back->GetItemCount(), 2);
        EXPECT_EQ(back->GetColumnCount(), 50);
        EXPECT_EQ(back->GetPropCount(), 3);
        EXPECT_EQ(back->GetProp(0).GetValue(), 4);
        // The kind has to survive, not just the content: as text, the number 4 and the string "4"
        // look the same.
        EXPECT_EQ(back->GetProp(0).GetKind(), CellKind::Value);
        EXPECT_EQ(back->GetProp(1).GetText(), QStringLiteral("Laconic"));
        EXPECT_TRUE(back->GetProp(2).GetAsBool());
        EXPECT_EQ(back->GetProp(2).GetKind(), CellKind::Bool);
        TRow* r = back->GetItem(1);
        EXPECT_EQ(r->GetIndex(), 1);
        EXPECT_EQ(r->GetItemCount(), 50);
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(r->Data(i), t->GetItem(1)->Data(i)) << "column " << i;
        // The text "0" alone would fit a number too. Only the kind tells that the cell holds
        // false.
        EXPECT_EQ(r->GetItem(4).GetKind(), CellKind::Bool);
        EXPECT_EQ(r->GetItem(4).GetText(), QStringLiteral("0"));
        // Only four values were given for this row. The padding up to 50 cells is saved and loaded
        // with it.
        EXPECT_EQ(back->GetItem(0)->GetItemCount(), 50);
    }
}

// Texts that look like numbers, or repeat an earlier cell of the row, stay as
// written and change only where they are set.
TEST_F(TableFile, NumberLikeAndRepeatedTextsComeBackAsWritten)
{
    // Several of these would change if turned into a number and back: "00" into "0", "0123" into
    // "123", " 7" into "7". Entries 11 and 12 are equal and entry 13 is their beginning, for a
    // format that stores a repeated text once.
    const QStringList texts = {QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("00"), QStringLiteral("-0"),
                               QStringLiteral("0123"), QStringLiteral("4095"), QStringLiteral("4096"), QStringLiteral("9999"),
                               QStringLiteral("-"), QStringLiteral("12a"), QStringLiteral(" 7"), QStringLiteral("张三丰先生"),
                               QStringLiteral("张三丰先生"), QStringLiteral("张三丰先"), QStringLiteral("12345")};
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "mode 6" : "mode 0");
        auto t = encrypted ? StoreTable(kKey) : std::make_unique<TDataTable>(QString(), Columns({5, 6, 7}));
        t->Init(0, 20);
        TRow* row = t->InitData({});
        for (int i = 0; i < texts.size(); ++i)
            row->GetItem(i).SetText(texts[i]);
        // Numbers that repeat from row to row, around the small ones a load shares.
        const std::vector<qint64> numbers = {0, -1, 1, 1023, 1024, -2, 7, 7};
        // Two rows with the same numbers, so a repeat occurs both within a row (the two sevens)
        // and between rows.
        for (int r = 0; r < 2; ++r) {
            TRow* more = t->InitData({});
            for (std::size_t i = 0; i < numbers.size(); ++i)
                more->GetItem(static_cast<int>(i)).SetValue(numbers[i]);
        }
        t->SaveAs(path);
        auto back = encrypted ? StoreTable(kKey) : std::make_unique<TDataTable>(QString(), Columns({5, 6, 7}));
        back->Load(path);
        for (int i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(back->GetItem(0)->Text(i), texts[i]) << "column " << i;
            // Even "0" and "12345" must come back as texts, since they were set with SetText.
            EXPECT_EQ(back->GetItem(0)->GetItem(i).GetKind(), CellKind::Text);
        }
        for (int r = 1; r <= 2; ++r)
            for (std::size_t i = 0; i < numbers.size(); ++i) {
                EXPECT_EQ(back->GetItem(r)->Text(static_cast<int>(i)), QString::number(numbers[i])) << r << " " << i;
                EXPECT_EQ(back->GetItem(r)->GetItem(static_cast<int>(i)).GetKind(), CellKind::Value);
            }
        back->GetItem(0)->GetItem(11).SetText(QStringLiteral("改"));
        EXPECT_EQ(back->GetItem(0)->Text(12), texts[12]) << "a shared text changes only where it is set";
        // Cells 6 and 7 both hold 7 in both rows. After the change, the neighbour in this row and
        // the same cell of the next row must still read 7.
        back->GetItem(1)->GetItem(6).SetValue(5);
        EXPECT_EQ(back->GetItem(1)->Text(7), QStringLiteral("7"));
        EXPECT_EQ(back->GetItem(2)->Text(6), QStringLiteral("7"));
    }
}

TEST_F(TableFile, MissingFileGivesEmptyTableThatSaveCreates)
{
    auto t = StoreTable(kKey);
    // A missing file is no error: the table stays empty but takes the path, so a later Save knows
    // where to write. A file that exists and cannot be read leaves the file name empty instead.
    t->Load(path);
    EXPECT_EQ(t->GetItemCount(), 0);
    EXPECT_EQ(t->GetFileName(), path);
    t->Save();
    EXPECT_FALSE(QFile::exists(path)) << "nothing changed, nothing written";
    t->InitData({QStringLiteral("a")});
    t->Save();
    EXPECT_TRUE(QFile::exists(path));
}

TEST_F(TableFile, SaveWritesOnlyAfterAChange)
{
    auto t = StoreTable(kKey);
    Fill(*t);
    t->SaveAs(path);
    const QByteArray first = Bytes(path);

    // Setting a cell to the value it holds is no change.
    t->GetProp(0).SetValue(4);
    // Writes back the text just read. If this marked the table as changed, merely leaving an edit
    // field could cause a save.
    t->GetItem(1)->GetItem(11).SetText(t->GetItem(1)->Text(11));
    EXPECT_FALSE(t->GetDataChanged());
    t->Save();
    EXPECT_EQ(Bytes(path), first);

    // Forces a save of the same content. Since the bytes differ from save to save, two files
    // cannot be compared byte by byte to find out whether their tables are equal.
    t->SetDataChanged(true);
    t->Save();
    EXPECT_NE(Bytes(path), first) << "fresh nonce on every save";

    // Each of these must mark the table as changed, or Save would skip it and lose the edit.
    // Property 7 lies beyond the three that Fill sets, and Sort counts as a change although the
    // first cells (0, 1, 9) already stand in order.
    for (const auto& change : std::initializer_list<std::function<void(TDataTable&)>>{
             [](TDataTable& x) { x.GetItem(0)->GetItem(2).SetText(QStringLiteral("x")); },
             [](TDataTable& x) { x.GetProp(7).SetValue(1); }, [](TDataTable& x) { x.InitData({QStringLiteral("9")}); },
             [](TDataTable& x) { x.GetItem(0)->AddItem(QStringLiteral("more")); }, [](TDataTable& x) { x.Sort(1); }}) {
        // Saving first clears the mark, so it can only come from the change that follows.
        t->Save();
        ASSERT_FALSE(t->GetDataChanged());
        change(*t);
        EXPECT_TRUE(t->GetDataChanged());
    }
}

TEST(TDataTable, QueriesCallersRelyOn)
{
    TDataTable t(kSalt, {});
    t.Init(27, 10);
    t.InitData({QStringLiteral("2"), QStringLiteral("0"), QStringLiteral("邮编"), QStringLiteral("20"), QStringLiteral("27"),
                QStringLiteral("0"), QStringLiteral("-1")});
    t.InitData({QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("公司"), QStringLiteral("200"), QStringLiteral("24"),
                QStringLiteral("1"), QStringLiteral("-1")});
    t.InitData({QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("POPO"), QStringLiteral("30"), QStringLiteral("32"),
                QStringLiteral("0"), QStringLiteral("0")});
    t.InitData({QStringLiteral("3"), QStringLiteral("0"), QStringLiteral("备注"), QStringLiteral("200"), QStringLiteral("35"),
                QStringLiteral("1"), QStringLiteral("-1")});
    EXPECT_EQ(t.GetItem(0)->GetItemCount(), 10) << "InitData pads to the column count";

    EXPECT_EQ(t.IndexOfText(2, QStringLiteral("POPO")), 2);
    EXPECT_EQ(t.IndexOfText(2, QStringLiteral("nope")), -1);
    // With two column and text pairs both must match, and the first such row wins: "1" in column 5
    // fits rows 1 and 3, both have "-1" in column 6, so the result is 1.
    EXPECT_EQ(t.IndexOfText(5, QStringLiteral("1"), 6, QStringLiteral("-1")), 1);
    EXPECT_EQ(t.IndexOfText(5, QStringLiteral("0"), 6, QStringLiteral("0")), 2);
    EXPECT_EQ(t.IndexOfValue(4, 35), 3);
    EXPECT_EQ(t.IndexOfValue(4, 99), -1);
    // Collects column 4 of the rows whose column 5 reads "1", which are rows 1 and 3 with 24 and
    // 35.
    EXPECT_EQ(t.GetColValueSet(5, QStringLiteral("1"), 4), (std::set<qint64>{24, 35}));

    // Turns column 2 into one row with a cell for each table row, in row order.
    const auto captions = t.MakeRow(2);
    EXPECT_EQ(captions->ToString(false, QStringLiteral(","), -1), QStringLiteral("邮编,公司,POPO,备注"));

    int n = 0;
    // Rows 0, 1 and 3 fit both conditions. Row 2 has "0" in column 6 and is left out.
    auto shown = t.MakeDT(1, QStringLiteral("0"), 6, QStringLiteral("-1"), &n);
    EXPECT_EQ(n, 3);
    // The argument does not name column 1, which reads "0" in all three rows. The order expected
    // below is that of column 0: 0, 2, 3.
    shown->Sort(1);
    ASSERT_EQ(shown->GetItemCount(), 3);
    EXPECT_EQ(shown->GetItem(0)->Text(2), QStringLiteral("公司"));
    EXPECT_EQ(shown->GetItem(1)->Text(2), QStringLiteral("邮编"));
    EXPECT_EQ(shown->GetItem(2)->Text(2), QStringLiteral("备注"));
    // The index is the row's place in its present table: this row was number 3 in the source and
    // is number 2 here.
    EXPECT_EQ(shown->GetItem(2)->GetIndex(), 2);
    EXPECT_EQ(t.GetItemCount(), 4) << "MakeDT copies; the source keeps its rows";
    EXPECT_EQ(t.GetItem(0)->Text(2), QStringLiteral("邮编"));

    // AddItem: the table takes the row over, or appends a copy.
    auto own = std::make_unique<TRow>();
    own->AddItem(7);
    own->AddItem(QStringLiteral("seven"));
    TRow* added = t.AddItem(std::move(own));
    EXPECT_EQ(added->GetIndex(), 4);
    TRow copy;
    copy.AddItem(8);
    TRow* copied = t.AddItem(copy);
    // Changes the source after it was added. The table's row must keep its 8, which shows that it
    // shares nothing with the caller's row.
    copy.GetItem(0).SetValue(9);
    EXPECT_EQ(copied->Value(0), 8);
}

TEST(TRow, SplitAndJoinFollowRfc4180)
{
    // Empty text is one empty field, not zero fields, and two commas make three. A CR LF inside
    // quotes belongs to the field and stays as it is.
    const struct {
        const char* line;
        std::vector<const char*> fields;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"", {""}},
        {",,", {"", "", ""}},
        {"\"x, y\",z", {"x, y", "z"}},
        {"\"say \"\"hi\"\"\",2", {"say \"hi\"", "2"}},
        {"\"two\r\nlines\",3", {"two\r\nlines", "3"}},
        {"名称,手机", {"名称", "手机"}},
    };
    for (const auto& c : cases) {
        TRow row;
        row.Init(QString::fromUtf8(c.line), QStringLiteral(","));
        ASSERT_EQ(row.GetItemCount(), static_cast<int>(c.fields.size())) << c.line;
        for (std::size_t i = 0; i < c.fields.size(); ++i)
            EXPECT_EQ(row.Text(static_cast<int>(i)), QString::fromUtf8(c.fields[i])) << c.line;
        // Joining and splitting again gives the same fields.
        TRow again;
        // The false asks for quotes only where a field needs them, and -1 for all cells. A field
        // with a comma, quote or line break that was left unquoted would split differently here.
        again.Init(row.ToString(false, QStringLiteral(","), -1), QStringLiteral(","));
        ASSERT_EQ(again.GetItemCount(), row.GetItemCount()) << c.line;
        for (int i = 0; i < row.GetItemCount(); ++i)
            EXPECT_EQ(again.Text(i), row.Text(i)) << c.line;
    }
    TRow row;
    row.Init(QStringLiteral("a,b,c"), QStringLiteral(","));
    // A count of 2 joins only the first two cells, and the row itself is not shortened: the next
    // line still gives all three.
    EXPECT_EQ(row.ToString(false, QStringLiteral(","), 2), QStringLiteral("a,b"));
    EXPECT_EQ(row.ToString(true, QStringLiteral(","), -1), QStringLiteral("\"a\",\"b\",\"c\""));
}

TEST_F(TableFile, RekeyingCarriesSealedColumnsToTheNewKey)
{
    auto t = StoreTable(kKey);
    Fill(*t);
    t->SaveAs(path);

    // The password change: same key argument, empty column set, mode 6.
    {
        // The order matters: the file is loaded under the old key before the new one is set, since
        // the new key could not open it. Save skips a table without changes, and no cell was
        // touched, hence the explicit mark.
        TDataTable rekey(kSalt, {});
        rekey.SetMode(TableMode::Encrypted);
        rekey.SetKeyText(kKey);
        rekey.Load(path);
        rekey.SetKeyText(kOtherKey);
        rekey.SetDataChanged(true);
        rekey.Save();
    }

    auto old = StoreTable(kKey);
    try {
        old->Load(path);
        FAIL() << "the old key still opens the file";
    } catch (const DataTableError& e) {
        // The file is intact but sealed with another key, and this must be told apart from damage.
        EXPECT_EQ(e.reason(), Reason::WrongKey);
    }
    auto back = StoreTable(kOtherKey);
    // The writing tables did not set long text columns. The setting on the reader must not alter a
    // cell, not even the 5000 characters in column 24.
    back->SetLongTextColumns(Columns({24, 26, 28, 35}));
    back->Load(path);
    ASSERT_EQ(back->GetItemCount(), 2);
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(back->GetItem(row)->Data(i), t->GetItem(row)->Data(i)) << row << "/" << i;
    EXPECT_EQ(back->GetProp(0).GetValue(), 4);
}

TEST_F(TableFile, UnreadableFilesRaiseAndSurviveALaterSave)
{
    auto writer = StoreTable(kKey);
    Fill(*writer);
    writer->SaveAs(path);
    const QByteArray good = Bytes(path);

    struct Case {
        const char* name;
        QByteArray bytes;
        QString key;
        QString salt;
        Reason reason;
    };
    QByteArray flipped = good;
    // Turns over a single bit in the middle of the file. The key is right, so only an integrity
    // check can notice it.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    QByteArray flippedHeader = good;
    flippedHeader[12] = static_cast<char>(flippedHeader[12] ^ 0x10);   // the sealed-column bitmap
    // The reason tells the cases apart. Wrong key or salt on an intact file gives WrongKey, while
    // any altered or shortened table file gives Damaged, even when just its first 20 bytes are
    // left. Content that does not begin like a table, an empty file included, is Foreign.
    const Case cases[] = {
        {"wrong key", good, kOtherKey, kSalt, Reason::WrongKey},
        {"other installation's salt", good, kKey, QStringLiteral("0therSlt"), Reason::WrongKey},
        {"flipped body bit", flipped, kKey, kSalt, Reason::Damaged},
        {"flipped header bit", flippedHeader, kKey, kSalt, Reason::Damaged},
        {"truncated", good.left(good.size() - 5), kKey, kSalt, Reason::Damaged},
        {"header only", good.left(20), kKey, kSalt, Reason::Damaged},
        {"foreign", QByteArray("name,phone\r\n张三,123\r\n"), kKey, kSalt, Reason::Foreign},
        {"empty file", QByteArray(), kKey, kSalt, Reason::Foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, c.bytes);
        auto t = StoreTable(c.key, c.salt);
        // Gives the table an unsaved change. Without one, the Save below would have nothing to
        // write and would prove nothing.
        t->InitData({QStringLiteral("first use")});
        try {
            t->Load(path);
            ADD_FAILURE() << "loaded";
        } catch (const DataTableError& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_TRUE(e.userMessage().contains(QStringLiteral("Contact.dat")));
        }
        // The table did not take the path: a later Save cannot overwrite it.
        EXPECT_TRUE(t->GetFileName().isEmpty());
        EXPECT_THROW(t->Save(), DataTableError);
        EXPECT_EQ(Bytes(path), c.bytes);
    }

    // An unencrypted file is checked too.
    TDataTable plain(QString(), Columns({5, 6, 7}));
    Fill(plain);
    plain.SaveAs(path);
    QByteArray p = Bytes(path);
    // Without a key there is still a check over the content, so one turned bit in a mode 0 file is
    // refused instead of being loaded as other data.
    p[40] = static_cast<char>(p[40] ^ 0x04);
    WriteBytes(path, p);
    TDataTable reader(QString(), Columns({5, 6, 7}));
    EXPECT_THROW(reader.Load(path), DataTableError);
}

TEST_F(TableFile, EncryptionModeNeedsAKeyText)
{
    auto writer = StoreTable(kKey);
    Fill(*writer);
    writer->SaveAs(path);
    const QByteArray before = Bytes(path);

    TDataTable locked(kSalt, ColumnRange(10, 19));
    locked.SetMode(TableMode::Encrypted);
    EXPECT_THROW(locked.Load(path), DataTableError);
    locked.InitData({QStringLiteral("x")});
    // Without a key text, saving must fail outright and not fall back to an unencrypted file. The
    // bytes compared next show that the old file was not touched by the attempt.
    EXPECT_THROW(locked.SaveAs(path), DataTableError);
    EXPECT_EQ(Bytes(path), before);

    // A key cleared on lock stops the open table from saving in the clear.
    auto open = StoreTable(kKey);
    open->Load(path);
    // An unsaved edit, so that Save really tries to write once the key is gone.
    open->GetItem(0)->GetItem(2).SetText(QStringLiteral("changed"));
    open->SetKeyText(QString());
    try {
        open->Save();
        FAIL();
    } catch (const DataTableError& e) {
        EXPECT_EQ(e.reason(), Reason::NoKey);
    }
    EXPECT_EQ(Bytes(path), before);

    // A table without a key cannot read an encrypted file, and an encrypted
    // table refuses a plain one put in its place.
    TDataTable plain(kSalt, {});
    EXPECT_THROW(plain.Load(path), DataTableError);
    // The refused Load left this table usable: it is filled and saved in the clear for the last
    // check.
    Fill(plain);
    const QString plainPath = dir.filePath(QStringLiteral("plain.dat"));
    plain.SaveAs(plainPath);
    auto strict = StoreTable(kKey);
    EXPECT_THROW(strict->Load(plainPath), DataTableError);
}

TEST_F(TableFile, FailedSaveKeepsTheOldFileAndRetries)
{
    auto t = StoreTable(kKey);
    Fill(*t);
    t->SaveAs(path);
    const QByteArray before = Bytes(path);

    // Each case arms one fault, and together they cover the steps of replacing a file: writing,
    // syncing to disk, renaming, and running out of space.
    const struct {
        const char* name;
        FileFaults faults;
    } cases[] = {{"write", {1, 0, 0, false}}, {"fsync", {0, 1, 0, false}}, {"rename", {0, 0, 1, false}},
                 {"disk full", {0, 0, 0, true}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new text for each case, so Save has something to write. The name of the last case is
        // what the final save has to bring to the file.
        t->GetItem(0)->GetItem(2).SetText(QString::fromUtf8(c.name));
        TestFileFaults() = c.faults;
        try {
            t->Save();
            ADD_FAILURE() << "a failed save reported success";
        } catch (const DataTableError& e) {
            EXPECT_EQ(e.reason(), Reason::WriteFailed);
        }
        // Cleared before the checks, so that no fault is left to disturb them.
        TestFileFaults() = FileFaults{};
        // The mark must outlast the failure. The Save after the loop relies on it, as nothing is
        // changed in between.
        EXPECT_TRUE(t->GetDataChanged());
        EXPECT_EQ(Bytes(path), before);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1) << "no temporary file left behind";
        auto check = StoreTable(kKey);
        check->Load(path);
        // Loads the file afresh: it must hold the text from before the loop, not that of any
        // failed attempt.
        EXPECT_EQ(check->GetItem(0)->Text(2), QStringLiteral("亲人"));
    }
    t->Save();
    auto check = StoreTable(kKey);
    check->Load(path);
    EXPECT_EQ(check->GetItem(0)->Text(2), QStringLiteral("disk full"));
}

TEST(TDataTable, TextFormRoundTripsAndRejectsMalformedText)
{
    TDataTable t(QString(), Columns({1}));
    t.Init(0, 8);
    t.SetPropCount(2);
    t.GetProp(0).SetText(QStringLiteral("2.1.0.0"));
    t.GetProp(1).SetText(QStringLiteral("v2.1"));
    t.InitData({QStringLiteral("0"), QStringLiteral("nimbrel"), QStringLiteral("2.1.0.0"), QStringLiteral("1048576"),
                QString(), QStringLiteral("nimbrel.pkg"), QStringLiteral("400000"), QString()});
    t.InitData({QStringLiteral("0"), QStringLiteral("a,b \"c\"\nd.txt"), QString(), QStringLiteral("5")});
    const QString text = t.ToText();

    TDataTable back(QString(), Columns({1}));
    back.Init(text);
    ASSERT_EQ(back.GetItemCount(), 2);
    EXPECT_EQ(back.GetProp(0).GetText(), QStringLiteral("2.1.0.0"));
    EXPECT_EQ(back.GetProp(1).GetText(), QStringLiteral("v2.1"));
    EXPECT_EQ(back.GetItem(0)->Value(3), 1048576);
    EXPECT_FALSE(back.GetItem(0)->AsBool(0));
    EXPECT_EQ(back.GetItem(1)->Text(1), QStringLiteral("a,b \"c\"\nd.txt"));
    // Writing the table that was read gives the same text again, so repeated round trips do not
    // drift.
    EXPECT_EQ(back.ToText(), text);

    // Hand-written text with comments and blank lines.
    back.Init(QStringLiteral("NIMBREL-TABLE 1\n# a comment\n\nP,9.9\nR,0,x\n"));
    // Also shows that Init replaces what the table held: the two rows and the properties from
    // before are gone.
    EXPECT_EQ(back.GetItemCount(), 1);
    EXPECT_EQ(back.GetProp(0).GetText(), QStringLiteral("9.9"));

    const char* malformed[] = {
        "", "hello", "NIMBREL-TABLE 2\nR,1", "<html>404</html>", "NIMBREL-TABLE 1\nX,1",
        "NIMBREL-TABLE 1\nR,\"unterminated", "NIMBREL-TABLE 1\nR,\"a\"b", "NIMBREL-TABLE 1\nR,a\"b",
        "NIMBREL-TABLE 1\nP,1\nP,2",
    };
    for (const char* m : malformed) {
        TDataTable bad(QString(), Columns({1}));
        // Text is refused as a whole. A line such as "R,1" before the fault must not reach the
        // table, so the row put in here has to be the only one left.
        bad.InitData({QStringLiteral("kept")});
        try {
            bad.Init(QString::fromUtf8(m));
            ADD_FAILURE() << "accepted: " << m;
        } catch (const DataTableError& e) {
            EXPECT_EQ(e.reason(), Reason::Malformed) << m;
        }
        EXPECT_EQ(bad.GetItemCount(), 1) << "no half-filled table: " << m;
    }
}

// A loaded table's texts share large buffers: whatever a caller does with a
// text it took (keeps it past the table, changes its copy, wipes it), and
// whatever the table does to a cell, touches no other cell or copy. Texts
// at the edges of decoding (a leading byte-order mark, surrogate pairs, a
// text longer than a buffer, numbers) come back as written, in both formats.
TEST_F(TableFile, LoadedTextsStayApartFromEachOtherAndFromTheirCopies)
{
    const QStringList edges = {QString(QChar(0xfeff)) + QStringLiteral("bom"), QStringLiteral("😀 emoji 𠀀"),
                               QString(600000, QChar(0x4e2d)), QStringLiteral("x"), QStringLiteral("备注：第一行\r\n第二行")};
    // Row 3 holds the edge texts, and each other cell names its own row and column, so a text that
    // landed in the wrong place is recognised.
    auto text = [&edges](int row, int column) {
        return row == 3 && column < edges.size() ? edges[column] : QStringLiteral("行%1列%2").arg(row).arg(column);
    };
    constexpr int kRows = 25000; // more text than one buffer holds, rows for a load in parts
    for (const StoreKind kind : {StoreKind::None, StoreKind::AddressBook}) {
        SCOPED_TRACE(kind == StoreKind::None ? "format 1" : "format 2");
        // Removes the file of the former round, so each format starts without one.
        QFile::remove(path);
        auto t = StoreTable(kKey);
        // The store kind decides the format version that is written, so it is set before SaveAs
        // and, on the reading table, before Load.
        t->SetStoreKind(kind);
        t->Init(0, 20);
        for (int r = 0; r < kRows; ++r) {
            TRow* row = t->InitData({});
            for (int c = 0; c < 6; ++c)
                row->GetItem(c + 10).SetText(text(r, c));
            row->GetItem(1).SetValue(r - 1);
            // Beyond 32 bits and different in each row: row 7 holds -9000000007, which is checked
            // again at the end.
            row->GetItem(19).SetValue(-9000000000LL - r);
            row->GetItem(18).SetAsBool(r % 2 == 0);
        }
        t->SaveAs(path);
        auto back = StoreTable(kKey);
        back->SetStoreKind(kind);
        back->Load(path);
        ASSERT_EQ(back->GetItemCount(), kRows);
        // Compares 25000 rows of 20 cells and stops at the first difference, since one misplaced
        // text could make half a million checks fail.
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < 20; ++c)
                ASSERT_EQ(back->GetItem(r)->Data(c), t->GetItem(r)->Data(c)) << "row " << r << " column " << c;

        TRow* row = back->GetItem(3);
        // Appending to the copy must give it memory of its own. Growing in place would run into
        // the text stored behind it.
        QString kept = row->Text(10);
        kept += QStringLiteral("!");
        QString wiped = row->Text(11);
        // Overwrites the characters of the copy. The cell must still read as before, so the wipe
        // may not reach the buffer that the cell uses.
        WipeString(wiped);
        row->GetItem(13).SetText(QStringLiteral("改"));
        row->GetItem(14).SetText(QString());
        EXPECT_EQ(row->Text(10), edges[0]);
        EXPECT_EQ(row->Text(11), edges[1]);
        EXPECT_EQ(row->Text(12), edges[2]);
        EXPECT_EQ(row->Text(13), QStringLiteral("改"));
        EXPECT_TRUE(row->Text(14).isEmpty());
        EXPECT_EQ(back->GetItem(4)->Text(10), text(4, 0));

        // Copies outlive the table whole, their data ending as every text's does.
        const QString survivor = back->GetItem(kRows - 1)->Text(15);
        const QString number = back->GetItem(7)->Text(19);
        // Destroys the table while survivor, number and kept are still held. Each must keep its
        // characters alive without it.
        back.reset();
        EXPECT_EQ(survivor, text(kRows - 1, 5));
        // QString::utf16 promises a zero after the last character. A text cut from a shared buffer
        // could have the next text there instead.
        EXPECT_EQ(survivor.utf16()[survivor.size()], 0);
        EXPECT_EQ(number, QStringLiteral("-9000000007"));
        EXPECT_EQ(kept, edges[0] + QStringLiteral("!"));
    }
}

// Rows of a format-1 file get identities from the key argument and their
// position: the same for the file and its pre-import copy, and pinned here
// because every migrated store and its copy depend on them.
TEST_F(TableFile, FormatOneRowsGetIdentitiesFromTheirPosition)
{
    const QByteArray arg = kSalt.toUtf8();
    // The array is static, so the lambda below can use it without capturing it. It ends in a zero
    // byte, which the length passed as sizeof domain - 1 leaves out.
    static const char domain[] = "Nimbrel.Table.legacy-row-id.v1";
    // The identity is a BLAKE2b hash keyed with the domain text, over the UTF-8 bytes of the key
    // argument followed by the row number. The number goes in as 8 bytes in the machine's own byte
    // order. Changing the order, a width or the domain gives every row another identity.
    const auto expectedId = [&arg](int i) {
        RowId expected{};
        crypto_generichash_state st;
        crypto_generichash_init(&st, reinterpret_cast<const unsigned char*>(domain), sizeof domain - 1, expected.size());
        crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(arg.constData()),
                                  static_cast<std::size_t>(arg.size()));
        const quint64 index = static_cast<quint64>(i);
        crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(&index), sizeof index);
        crypto_generichash_final(&st, expected.data(), expected.size());
        return expected;
    };
    // A few rows are read in one go; a large table in parts at once, whose
    // seams must neither lose, repeat nor shift a row, its cells or its
    // identity: each row holds its number in an open and in a sealed cell,
    // and rows of other lengths lie around the seams.
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large ? "large" : "small");
        auto t = StoreTable(kKey);
        if (!large) {
            Fill(*t);
        } else {
            t->Init(0, 50);
            for (int i = 0; i < 25003; ++i) {
                TRow* r = t->InitData({QString::number(i % 7), QString::number(i)});
                r->GetItem(12).SetText(QStringLiteral("密%1").arg(i));
                // Adds texts of 0 to 49 characters in columns 30 to 49, so the rows take up
                // different lengths in the file. Row 6, for example, gets six characters in column
                // 36.
                if (i % 3 == 0)
                    r->GetItem(30 + i % 20).SetText(QString(i % 50, QChar(u'x')));
                // Cuts rows 999, 1999 and so on to three cells, which also drops the sealed text
                // just written to column 12.
                if (i % 1000 == 999)
                    r->SetItemCount(3);
            }
        }
        t->SaveAs(path);
        auto back = StoreTable(kKey);
        back->Load(path);
        // No store kind was set, which gives format 1. The identities expected here hold for that
        // format only.
        ASSERT_EQ(back->GetFormatVersion(), 1);
        ASSERT_EQ(back->GetItemCount(), t->GetItemCount());
        for (int i = 0; i < t->GetItemCount(); ++i) {
            EXPECT_EQ(back->GetItem(i)->GetId(), expectedId(i)) << "row " << i;
            const TRow& r = *back->GetItem(i);
            const TRow& w = *t->GetItem(i);
            // The counts are compared first because a cell beyond the end reads as empty:
            // comparing texts alone would not notice a row that came back with extra cells.
            ASSERT_EQ(r.GetItemCount(), w.GetItemCount()) << "row " << i;
            for (int c = 0; c < w.GetItemCount(); ++c)
                ASSERT_EQ(r.Text(c), w.Text(c)) << "row " << i << " cell " << c;
        }
    }
}
