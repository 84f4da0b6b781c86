// The one CSV tokenizer: RFC 4180 with CR, LF and CR LF line ends, whole or
// fed in pieces, and its limits.

#include "core/Csv.h"
#include "core/DataTable.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel {
namespace {

using Status = CsvRecordStatus;

struct Expected {
    QStringList fields;
    Status status = Status::Ok;
    qint64 line = 1;
};

std::vector<CsvRecord> ReadAll(CsvReader& reader)
{
    std::vector<CsvRecord> out;
    CsvRecord r;
    while (reader.Next(r))
        out.push_back(r);
    return out;
}

// Pieces of `size` characters, so a cut falls inside quotes, between CR and
// LF and between two quotes of a doubled quote.
CsvReader::Source InPieces(const QString& text, qsizetype size)
{
    return [text, size, at = qsizetype(0)](QString& piece) mutable {
        if (at >= text.size())
            return false;
        piece.append(QStringView(text).mid(at, size));
        at += size;
        return true;
    };
}

void ExpectRecords(const std::vector<CsvRecord>& got, const std::vector<Expected>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].fields, want[i].fields);
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].line, want[i].line);
    }
}

TEST(Csv, RecordsOfEveryLineEndAndQuoting)
{
    const QString q = QStringLiteral("\"");
    struct Case {
        const char* what;
        QString text;
        CsvStrictness strictness;
        std::vector<Expected> records;
    };
    const auto L = CsvStrictness::Lenient;
    const auto S = CsvStrictness::Strict;
    const Case cases[] = {
        {"empty text", QString(), L, {}},
        {"CR LF", QStringLiteral("a,b\r\nc,d\r\n"), L, {{{"a", "b"}}, {{"c", "d"}, Status::Ok, 2}}},
        {"LF, no last line end", QStringLiteral("a,b\nc"), L, {{{"a", "b"}}, {{"c"}, Status::Ok, 2}}},
        {"CR only (old spreadsheets)", QStringLiteral("a\rb,c\r"), L, {{{"a"}}, {{"b", "c"}, Status::Ok, 2}}},
        {"mixed line ends",
         QStringLiteral("a\r\nb\rc\nd"),
         L,
         {{{"a"}}, {{"b"}, Status::Ok, 2}, {{"c"}, Status::Ok, 3}, {{"d"}, Status::Ok, 4}}},
        {"blank line", QStringLiteral("a\n\nb"), L, {{{"a"}}, {{""}, Status::Ok, 2}, {{"b"}, Status::Ok, 3}}},
        {"empty fields", QStringLiteral(",a,\n"), L, {{{"", "a", ""}}}},
        {"quoted separator, quote and line breaks",
         QStringLiteral("\"a,\"\"b\"\"\r\nc\rd\",e\nf"),
         L,
         {{{"a,\"b\"\r\nc\rd", "e"}}, {{"f"}, Status::Ok, 4}}},
        {"quoted empty field", QStringLiteral("\"\",x"), L, {{{"", "x"}}}},
        {"text after a closing quote, lenient", QStringLiteral("\"a\"b,c"), L, {{{"ab", "c"}}}},
        {"text after a closing quote, strict", QStringLiteral("\"a\"b,c"), S, {{{"a", "c"}, Status::BadQuoting}}},
        {"quote inside an unquoted value, lenient", QStringLiteral("5'11\",b"), L, {{{"5'11" + q, "b"}}}},
        {"quote inside an unquoted value, strict", QStringLiteral("5'11\",b"), S, {{{"5'11" + q, "b"}, Status::BadQuoting}}},
        {"never closed: only its first line",
         QStringLiteral("a,\"b\r\nc,d\ne"),
         S,
         {{{"a", "b"}, Status::BadQuoting}, {{"c", "d"}, Status::Ok, 2}, {{"e"}, Status::Ok, 3}}},
        {"never closed on the last line", QStringLiteral("x\n\"ab"), L, {{{"x"}}, {{"ab"}, Status::BadQuoting, 2}}},
        // A doubled quote makes the reader copy the field: before or after
        // the first line end of a quote never closed, and with text after
        // the closing quote.
        {"never closed, a doubled quote on its first line",
         QStringLiteral("\"a\"\"b\r\nc,d"),
         L,
         {{{"a\"b"}, Status::BadQuoting}, {{"c", "d"}, Status::Ok, 2}}},
        {"never closed, a doubled quote after its first line",
         QStringLiteral("\"ab\nc\"\"d,e"),
         L,
         {{{"ab"}, Status::BadQuoting}, {{"c\"\"d", "e"}, Status::Ok, 2}}},
        {"never closed at the end, with a doubled quote", QStringLiteral("\"a\"\"b"), L, {{{"a\"b"}, Status::BadQuoting}}},
        {"doubled quote and text after the closing quote, lenient",
         QStringLiteral("\"a\"\"b\"c,\"d\"\"\""),
         L,
         {{{"a\"bc", "d\""}}}},
        {"doubled quote and text after the closing quote, strict",
         QStringLiteral("\"a\"\"b\"c,d"),
         S,
         {{{"a\"b", "d"}, Status::BadQuoting}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CsvReader whole(QStringView(c.text), c.strictness);
        ExpectRecords(ReadAll(whole), c.records);
        for (const qsizetype size : {1, 2, 3}) {
            SCOPED_TRACE(size);
            CsvReader pieces(InPieces(c.text, size), c.strictness);
            ExpectRecords(ReadAll(pieces), c.records);
        }
    }
}

TEST(Csv, RecordsBeyondTheLimitsAreSkippedWithoutBeingHeld)
{
    CsvLimits limits;
    limits.maxFields = 3;
    limits.maxFieldChars = 4;
    limits.maxRecordChars = 12;
    const QString text = QStringLiteral("a,b,c,d\n" // four fields
                                        "abcde,x\n" // a field of five
                                        "\"ab\ncdef\",y\n" // five inside quotes, across a line end
                                        "abcd,efgh,ijkl\n" // within the field limits, fourteen in all
                                        "ok,1\n");
    const std::vector<Expected> want = {{{}, Status::TooLarge, 1},
                                        {{}, Status::TooLarge, 2},
                                        {{}, Status::TooLarge, 3},
                                        {{}, Status::TooLarge, 5},
                                        {{"ok", "1"}, Status::Ok, 6}};
    CsvReader whole(QStringView(text), CsvStrictness::Lenient, QLatin1Char(','), limits);
    ExpectRecords(ReadAll(whole), want);
    CsvReader pieces(InPieces(text, 2), CsvStrictness::Lenient, QLatin1Char(','), limits);
    ExpectRecords(ReadAll(pieces), want);
}

TEST(Csv, AHugeRecordFedInPiecesKeepsOnlyWhatItMustHold)
{
    // 64 MiB of one unquoted field: what the reader holds stays within
    // the record limit plus a piece, and the next record is read whole.
    const qsizetype piece = 1 << 16;
    qsizetype sent = 0;
    qsizetype largest = 0;
    CsvReader reader(
        [&](QString& buffer) {
            largest = std::max(largest, buffer.size());
            if (sent >= qsizetype(64) << 20) {
                if (sent == qsizetype(64) << 20) {
                    buffer.append(QStringLiteral("\nnext,1\n"));
                    ++sent;
                    return true;
                }
                return false;
            }
            buffer.append(QString(piece, QLatin1Char('x')));
            sent += piece;
            return true;
        },
        CsvStrictness::Lenient, QLatin1Char(','), CsvLimits::Rows());
    CsvRecord r;
    ASSERT_TRUE(reader.Next(r));
    EXPECT_EQ(r.status, Status::TooLarge);
    ASSERT_TRUE(reader.Next(r));
    EXPECT_EQ(r.fields, (QStringList{"next", "1"}));
    EXPECT_EQ(r.line, 2);
    EXPECT_FALSE(reader.Next(r));
    EXPECT_LE(largest, limits::kMaxCellChars + 2 * piece);
}

TEST(Csv, RowSplitAndQuoteRoundTrip)
{
    // TRow.Init's split: the text is one record, a bare line break a part of
    // the field; a quoted field comes back as it was.
    EXPECT_EQ(SplitCsvRecord(u"a\rb,c"), (QStringList{"a\nb", "c"}));
    EXPECT_EQ(SplitCsvRecord(u""), QStringList{QString()});
    const QStringList fields{"plain", "with,comma", "with \"quote\"", "two\r\nlines", ""};
    QStringList quoted;
    for (const QString& f : fields)
        quoted << QuoteCsvField(f);
    EXPECT_EQ(quoted[0], QStringLiteral("plain"));
    const QString line = quoted.join(u',');
    CsvReader reader(line, CsvStrictness::Strict);
    CsvRecord r;
    ASSERT_TRUE(reader.Next(r));
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.fields, fields);
}

// The table's text form reads through the strict tokenizer; each fault it
// finds is told in Chinese with its line, and CR-only line ends read too.
TEST(Csv, TableTextFormFaultsNameTheirLine)
{
    TDataTable table;
    table.Init(QStringLiteral("NIMBREL-TABLE 1\rR,a,\"b,c\"\rR,d\r"));
    ASSERT_EQ(table.GetItemCount(), 2);
    EXPECT_EQ(table.GetItem(0)->Text(1), QStringLiteral("b,c"));
    struct Case {
        QString text;
        QString detail;
    };
    const Case cases[] = {
        {QStringLiteral("R,a\r\n"), QStringLiteral("缺少第一行的格式标记")},
        {QStringLiteral("NIMBREL-TABLE 1\r\nR,\"a\"b\r\n"), QStringLiteral("第 2 行的引号不成对")},
        {QStringLiteral("NIMBREL-TABLE 1\nR,a\nX,b\n"), QStringLiteral("第 3 行的类型无法识别")},
        {QStringLiteral("NIMBREL-TABLE 1\nP,1\nP,2\n"), QStringLiteral("第 3 行是第二个属性行")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail.toStdString());
        try {
            TDataTable t;
            t.Init(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const DataTableError& e) {
            EXPECT_EQ(e.reason(), DataTableError::Reason::Malformed);
            EXPECT_EQ(e.userMessage(), QStringLiteral("数据格式错误：数据表的文本形式: ") + c.detail);
        }
    }
}

} // namespace
} // namespace nimbrel
