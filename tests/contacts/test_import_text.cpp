// Decoding of import files and their split into records.

#include "contacts/ImportText.h"

#include <QStringEncoder>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Two records with a CR LF after each, so a decoder must keep the line ends as well as the Chinese
// characters.
const QString kSample = QStringLiteral("名称,手机\r\n张三,138\r\n");

// Encodes the text and puts the given BOM bytes in front. The encoder is built without the
// WriteBom flag, so it adds no mark of its own and the result holds just one.
QByteArray Utf16(const QString& text, QStringConverter::Encoding e, const QByteArray& bom)
{
    QStringEncoder enc(e);
    return bom + QByteArray(enc.encode(text));
}

TEST(ImportText, EveryEncodingGivesTheSameText)
{
    // 名称,手机 CR LF 张三,138 CR LF in GBK, written out byte by byte.
    const QByteArray gbk = QByteArrayLiteral("\xC3\xFB\xB3\xC6,\xCA\xD6\xBB\xFA\r\n\xD5\xC5\xC8\xFD,138\r\n");
    struct Case {
        const char* what;
        QByteArray bytes;
        TextEncoding encoding;
    };
    const Case cases[] = {
        {"UTF-8 with BOM", QByteArrayLiteral("\xEF\xBB\xBF") + kSample.toUtf8(), TextEncoding::Utf8Bom},
        {"UTF-8", kSample.toUtf8(), TextEncoding::Utf8},
        {"UTF-16 LE", Utf16(kSample, QStringConverter::Utf16LE, QByteArrayLiteral("\xFF\xFE")), TextEncoding::Utf16LE},
        {"UTF-16 BE", Utf16(kSample, QStringConverter::Utf16BE, QByteArrayLiteral("\xFE\xFF")), TextEncoding::Utf16BE},
        {"GBK", gbk, TextEncoding::Gb18030},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Value-initialised, so the comparison below reads a defined value even if the call never
        // writes to it.
        TextEncoding detected{};
        EXPECT_EQ(DecodeImportText(c.bytes, &detected), kSample);
        EXPECT_EQ(detected, c.encoding);
    }
    // The same hand-written bytes serve as the reference for encoding, so the two directions
    // cannot share a mistake unnoticed.
    EXPECT_EQ(EncodeGb18030(kSample), gbk);
}

TEST(ImportText, Gb18030BeyondGbkAndInvalidBytes)
{
    // A four-byte GB18030 sequence (a character outside GBK) round-trips.
    const QString rare = QStringLiteral("\U00020000€");
    const QByteArray bytes = EncodeGb18030(rare);
    // Four bytes for U+20000 plus two for the euro sign.
    EXPECT_EQ(bytes.size(), 6);
    EXPECT_EQ(DecodeGb18030(bytes), rare);
    // A byte that no encoding accepts becomes U+FFFD; the rest is kept.
    EXPECT_EQ(DecodeImportText(QByteArrayLiteral("\xC3\xFB\x80,a\xFF")), QStringLiteral("名\uFFFD,a\uFFFD"));
}

// Reads until Next returns false. The one record is reused for each call, and push_back stores a
// copy of it.
std::vector<CsvRecord> Records(const QString& text)
{
    std::vector<CsvRecord> out;
    CsvRecordReader reader(text);
    CsvRecord r;
    while (reader.Next(r))
        out.push_back(r);
    return out;
}

TEST(ImportText, RecordsEndAtLineEndsOutsideQuotes)
{
    struct Case {
        const char* what;
        QString text;
        std::vector<QString> records;
        // Runs parallel to records and must have the same length, since only the size of records
        // is checked before both are indexed.
        std::vector<bool> broken;
    };
    // Record text stays raw: quotes and doubled quotes are not removed. A quote opens a quoted
    // value only at the value's start, so the one in 5'11" does not swallow the next line end. If
    // a quote never closes, its record ends at the first line end and is marked broken, and the
    // lines after it still come out as separate records.
    const Case cases[] = {
        {"CR LF", QStringLiteral("a,b\r\nc,d\r\n"), {QStringLiteral("a,b"), QStringLiteral("c,d")}, {false, false}},
        {"LF, no last line end", QStringLiteral("a,b\nc,d"), {QStringLiteral("a,b"), QStringLiteral("c,d")}, {false, false}},
        {"blank line kept", QStringLiteral("a\n\nb\n"), {QStringLiteral("a"), QString(), QStringLiteral("b")},
         {false, false, false}},
        {"quoted line break", QStringLiteral("x,\"1\r\n2\",y\r\nz\r\n"),
         {QStringLiteral("x,\"1\r\n2\",y"), QStringLiteral("z")}, {false, false}},
        {"doubled quote and comma", QStringLiteral("\"a\"\",\nb\",c\nd"),
         {QStringLiteral("\"a\"\",\nb\",c"), QStringLiteral("d")}, {false, false}},
        {"quote inside an unquoted value", QStringLiteral("5'11\",b\nc"), {QStringLiteral("5'11\",b"), QStringLiteral("c")},
         {false, false}},
        {"never closed", QStringLiteral("a,\"b\nc,d\ne,f"),
         {QStringLiteral("a,\"b"), QStringLiteral("c,d"), QStringLiteral("e,f")}, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto records = Records(c.text);
        // Must be fatal, because the loop indexes the expected lists by the actual record count.
        ASSERT_EQ(records.size(), c.records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].text, c.records[i]) << i;
            EXPECT_EQ(records[i].broken, c.broken[i]) << i;
        }
    }
}

} // namespace
} // namespace nimbrel
