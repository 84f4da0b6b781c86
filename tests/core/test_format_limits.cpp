// The limits of the table format, enforced by every reader: a file, a text
// form or a line beyond them is refused as a typed error and changes nothing;
// nothing beyond a limit is cut short or lands in another column.
#include "core/DataTable.h"
#include "core/FormatLimits.h"
#include "tests/CraftedTable.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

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
