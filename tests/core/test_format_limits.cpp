// The limits of the table format, enforced by every reader: a file, a text
// form or a line beyond them is refused as a typed error and changes nothing;
// nothing beyond a limit is cut short or lands in another column.
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/FormatLimits.h"
#include "tests/CraftedTable.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <string>
#include <vector>

using namespace nimbrel;
using nimbrel::testing::CraftedTable;
using Reason = DataTableError::Reason;

namespace {

constexpr int kMax = limits::kMaxCells;

QString Line(int fields, const QString& last)
{
    QStringList parts(fields - 1, QString());
    parts.append(last);
    return parts.join(QLatin1Char(','));
}

// A row "X", "123", then empty cells up to `cells`, the last one "INJECTED".
CraftedTable RowFile(std::uint64_t cells)
{
    CraftedTable t;
    t.Varint(2).Varint(0).Varint(0).Varint(1);   // columns, properties, sealed block, rows
    t.Varint(cells).Text("X").Text("123").EmptyCells(cells - 3).Text("INJECTED");
    return t;
}

} // namespace

// 65 538 fields once put the last into column 1 (the index wrapped at 16
// bits); 100 001 threw std::out_of_range. Now both are a typed error and the
// row keeps what it had; at the limit every field is where it belongs.
TEST(FormatLimits, RowInitRefusesLinesBeyondTheLimitAndKeepsTheRow)
{
    for (const int fields : {kMax + 1, 65538, 100001}) {
        SCOPED_TRACE(fields);
        TRow row;
        row.Init(QStringLiteral("a,b"));
        try {
            row.Init(Line(fields, QStringLiteral("INJECTED")));
            FAIL() << "accepted";
        } catch (const DataTableError& e) {
            EXPECT_EQ(e.reason(), Reason::Malformed);
        }
        EXPECT_EQ(row.ToString(), QStringLiteral("a,b"));
    }
    TRow full;
    full.Init(Line(kMax, QStringLiteral("last")));
    ASSERT_EQ(full.GetItemCount(), kMax);
    EXPECT_EQ(full.Text(limits::kMaxColumnIndex), QStringLiteral("last"));
    EXPECT_EQ(full.Text(1), QString());

    TRow longField;
    EXPECT_THROW(longField.Init(QStringLiteral("a,") + QString(limits::kMaxCellChars + 1, QLatin1Char('x'))),
                 DataTableError);
    EXPECT_EQ(longField.GetItemCount(), 0);
}

TEST(FormatLimits, CellsBeyondTheLastColumnAreATypedError)
{
    TRow row;
    EXPECT_THROW(row.GetItem(limits::kMaxColumnIndex + 1).SetText(QStringLiteral("x")), DataTableError);
    EXPECT_THROW(row.GetItem(65536 + 1).SetText(QStringLiteral("x")), DataTableError);
    EXPECT_EQ(row.GetItemCount(), 0);
    row.GetItem(limits::kMaxColumnIndex).SetText(QStringLiteral("x"));
    EXPECT_EQ(row.Text(limits::kMaxColumnIndex), QStringLiteral("x"));

    TDataTable t;
    const QString tooWide = QStringLiteral("NIMBREL-TABLE 1\nR,") + Line(kMax + 1, QStringLiteral("x")) + QLatin1Char('\n');
    EXPECT_THROW(t.Init(tooWide), DataTableError);
    EXPECT_EQ(t.GetItemCount(), 0);
}

// Files with valid checksums whose counts or lengths are beyond the limits:
// each is refused as damaged, never loaded cut short or shifted, and the
// table keeps what it had.
TEST(FormatLimits, FilesBeyondTheLimitsAreRefusedAsDamaged)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* what;
        QByteArray file;
    };
    CraftedTable props100k;
    props100k.Varint(0).Varint(100001).EmptyCells(100001).Varint(0).Varint(0);
    CraftedTable propsOver;
    propsOver.Varint(0).Varint(kMax + 1).EmptyCells(kMax + 1).Varint(0).Varint(0);
    CraftedTable wideColumns;
    wideColumns.Varint(1u << 30).Varint(0).Varint(0).Varint(0);
    CraftedTable longCell;
    longCell.Varint(1).Varint(1).Text(QByteArray(static_cast<qsizetype>(limits::kMaxCellBytes) + 1, 'x')).Varint(0).Varint(0);
    const Case cases[] = {
        {"100 001 property cells", props100k.File()},
        {"one property cell too many", propsOver.File()},
        {"a row of 65 538 cells", RowFile(65538).File()},
        {"a row of 100 001 cells", RowFile(100001).File()},
        {"a row of one cell too many", RowFile(kMax + 1).File()},
        {"a column count beyond the limit", wideColumns.File()},
        {"a cell longer than the limit", longCell.File()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(QStringLiteral("Config.db"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.file);
        f.close();
        TDataTable t;
        t.Init(0, 2);
        t.InitData({QStringLiteral("kept")});
        try {
            t.Load(path);
            FAIL() << "loaded";
        } catch (const DataTableError& e) {
            EXPECT_EQ(e.reason(), Reason::Damaged);
        }
        ASSERT_EQ(t.GetItemCount(), 1);
        EXPECT_EQ(t.GetItem(0)->Text(0), QStringLiteral("kept"));
    }

    // At the limit the crafted row loads whole, each cell in its column.
    const QString path = dir.filePath(QStringLiteral("wide.db"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(RowFile(kMax).File());
    f.close();
    TDataTable t;
    t.Load(path);
    ASSERT_EQ(t.GetItemCount(), 1);
    EXPECT_EQ(t.GetItem(0)->GetItemCount(), kMax);
    EXPECT_EQ(t.GetItem(0)->Text(1), QStringLiteral("123"));
    EXPECT_EQ(t.GetItem(0)->Text(limits::kMaxColumnIndex), QStringLiteral("INJECTED"));
}

namespace {

// The three ways a table is written: format 1 in the clear, format 1
// encrypted with a sealed column, and a store's format 2.
struct Layout {
    const char* name;
    StoreKind kind;
    int mode;
    ColumnSet sealed;
};

const Layout kLayouts[] = {
    {"format 1, plain", StoreKind::None, TableMode::Plain, {}},
    {"format 1, sealed column", StoreKind::None, TableMode::Encrypted, Columns({1})},
    {"format 2", StoreKind::AddressBook, TableMode::Encrypted, {}},
};

std::unique_ptr<TDataTable> OpenTable(const Layout& layout, const QString& path)
{
    auto t = std::make_unique<TDataTable>(QStringLiteral("salt"), layout.sealed);
    t->SetStoreKind(layout.kind);
    t->SetMode(layout.mode);
    if (layout.mode == TableMode::Encrypted)
        t->SetKeyText(QStringLiteral("key"));
    t->Load(path);
    return t;
}

QByteArray FileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const qsizetype kCellBytes = static_cast<qsizetype>(limits::kMaxCellBytes);

// A text of `bytes` bytes of UTF-8 made of 3-byte characters and ASCII;
// more UTF-16 units than a cell's chars, so its bytes have to be counted.
QString WideText(qsizetype bytes)
{
    return QString(bytes / 3, QChar(0x4E2D)) + QString(bytes % 3, QLatin1Char('x'));
}

// Characters outside the BMP: four bytes for two UTF-16 units.
QString AstralText(qsizetype pairs)
{
    QString s;
    s.reserve(pairs * 2);
    for (qsizetype i = 0; i < pairs; ++i)
        s += QStringView(u"\U0001F600");
    return s;
}

struct LimitCase {
    const char* name;
    std::function<void(TDataTable&)> change;
    bool fits;
};

std::vector<LimitCase> LimitCases()
{
    const auto setCell = [](QString text) {
        return [text = std::move(text)](TDataTable& t) { t.GetItem(0)->GetItem(1).SetText(text); };
    };
    // A typed password is stored encrypted: a text that fits can grow beyond
    // the limit when sealed.
    const QString password(kCellBytes * 5 / 6, QLatin1Char('p'));
    const QString sealedPassword = Encrypt(password, QString());
    return {
        {"ASCII cell at the limit", setCell(QString(kCellBytes, QLatin1Char('a'))), true},
        {"ASCII cell one byte over", setCell(QString(kCellBytes + 1, QLatin1Char('a'))), false},
        {"3-byte characters at the limit", setCell(WideText(kCellBytes)), true},
        {"3-byte characters one byte over", setCell(WideText(kCellBytes + 1)), false},
        {"astral characters at the limit", setCell(AstralText(kCellBytes / 4)), true},
        {"astral characters one byte over", setCell(AstralText(kCellBytes / 4) + QLatin1Char('x')), false},
        {"sealed password that grew over", setCell(sealedPassword), false},
        {"row of the most cells", [](TDataTable& t) { t.GetItem(0)->GetItem(limits::kMaxColumnIndex).SetValue(-7); }, true},
        {"row of too many cells", [](TDataTable& t) { t.GetItem(0)->SetItemCount(limits::kMaxCells + 1); }, false},
        {"too many property cells", [](TDataTable& t) { t.SetPropCount(limits::kMaxCells + 1); }, false},
        {"property cell over", [](TDataTable& t) { t.GetProp(2).SetText(QString(kCellBytes + 1, QLatin1Char('q'))); }, false},
    };
}

} // namespace

// A save the readers would refuse at the next open is refused before it
// writes: the file stays as it was and the table keeps its changes for the
// next save. At the limit the table saves and reads back as it was.
TEST(FormatLimits, SavesBeyondTheLimitsAreRefusedAndLeaveTheFile)
{
    const std::vector<LimitCase> cases = LimitCases();
    {
        // The sealed-password case only shows something if the plain text fits.
        const QString password(kCellBytes * 5 / 6, QLatin1Char('p'));
        ASSERT_LE(password.size(), kCellBytes);
        ASSERT_GT(Encrypt(password, QString()).size(), kCellBytes);
    }
    for (const Layout& layout : kLayouts) {
        for (const LimitCase& c : cases) {
            SCOPED_TRACE(std::string(layout.name) + ": " + c.name);
            QTemporaryDir dir;
            const QString path = dir.filePath(QStringLiteral("Contact.dat"));
            auto t = OpenTable(layout, path);
            t->Init(0, 3);
            t->InitData({QStringLiteral("1"), QStringLiteral("秘密"), QStringLiteral("x")});
            t->GetProp(0).SetText(QStringLiteral("p"));
            t->Save();
            const QByteArray before = FileBytes(path);
            ASSERT_FALSE(before.isEmpty());

            c.change(*t);
            if (!c.fits) {
                try {
                    t->Save();
                    ADD_FAILURE() << "saved";
                } catch (const DataTableError& e) {
                    EXPECT_EQ(e.reason(), Reason::TooLarge);
                    EXPECT_EQ(e.path(), path);
                    EXPECT_TRUE(e.userMessage().contains(QStringLiteral("没有保存"))) << e.userMessage().toStdString();
                }
                EXPECT_EQ(FileBytes(path), before);
                EXPECT_TRUE(t->GetDataChanged());
                EXPECT_NO_THROW(OpenTable(layout, path));
                continue;
            }
            ASSERT_NO_THROW(t->Save());
            const auto back = OpenTable(layout, path);
            EXPECT_EQ(back->ToText(), t->ToText());
            ASSERT_EQ(back->GetItemCount(), 1);
            EXPECT_EQ(back->GetItem(0)->GetItemCount(), t->GetItem(0)->GetItemCount());
        }
    }
}

// A table refused once saves as soon as the offending text is shortened.
TEST(FormatLimits, ARefusedSaveSucceedsOnceTheCellIsShortened)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Passbox.dat"));
    const Layout& layout = kLayouts[2];
    auto t = OpenTable(layout, path);
    t->Init(0, 2);
    TRow* row = t->InitData({QStringLiteral("1"), QString(kCellBytes + 1, QLatin1Char('a'))});
    try {
        t->Save();
        ADD_FAILURE() << "saved";
    } catch (const DataTableError& e) {
        // The user learns which field to shorten.
        EXPECT_TRUE(e.detail().contains(QStringLiteral("第 1 行第 2 列"))) << e.detail().toStdString();
        EXPECT_TRUE(e.detail().contains(QString::number(limits::kMaxCellBytes + 1))) << e.detail().toStdString();
    }
    EXPECT_FALSE(QFile::exists(path));
    row->GetItem(1).SetText(QStringLiteral("短"));
    t->Save();
    EXPECT_EQ(OpenTable(layout, path)->GetItem(0)->Text(1), QStringLiteral("短"));
}
