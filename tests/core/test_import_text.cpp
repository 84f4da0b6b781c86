// Decoding of import files and their split into records.

#include "core/ImportText.h"

#include "core/FileUtils.h"

#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

const QString kSample = QStringLiteral("名称,手机\r\n张三,138\r\n");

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
        TextEncoding detected{};
        EXPECT_EQ(DecodeImportText(c.bytes, &detected), kSample);
        EXPECT_EQ(detected, c.encoding);
    }
    EXPECT_EQ(EncodeGb18030(kSample), gbk);
}

TEST(ImportText, Gb18030BeyondGbkAndInvalidBytes)
{
    // A four-byte GB18030 sequence (a character outside GBK) round-trips.
    const QString rare = QStringLiteral("\U00020000€");
    const QByteArray bytes = EncodeGb18030(rare);
    EXPECT_EQ(bytes.size(), 6);
    EXPECT_EQ(DecodeGb18030(bytes), rare);
    // A byte that no encoding accepts becomes U+FFFD; the rest is kept.
    EXPECT_EQ(DecodeImportText(QByteArrayLiteral("\xC3\xFB\x80,a\xFF")), QStringLiteral("名\uFFFD,a\uFFFD"));
}

TEST(ImportText, DecodingInPiecesGivesTheSameText)
{
    // Every cut: inside a UTF-8 character, a GB18030 one (two and four
    // bytes), a UTF-16 unit and the byte-order mark.
    const QString text = QStringLiteral("名称,手机\r\n张三,138\r\n\U00020000€,x\r\n");
    const QByteArray inputs[] = {text.toUtf8(), QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8(), EncodeGb18030(text),
                                 Utf16(text, QStringConverter::Utf16LE, QByteArrayLiteral("\xFF\xFE"))};
    for (const QByteArray& bytes : inputs) {
        for (qsizetype size = 1; size <= 4; ++size) {
            SCOPED_TRACE(size);
            ImportTextDecoder decoder;
            QString out;
            for (qsizetype at = 0; at < bytes.size(); at += size)
                decoder.Decode(QByteArrayView(bytes).sliced(at, std::min(size, bytes.size() - at)), at + size >= bytes.size(),
                               out);
            EXPECT_EQ(out, text);
        }
    }
}

TEST(ImportText, AStrayInvalidByteInUtf8TextKeepsTheFileUtf8)
{
    // The header in UTF-8, one data line with a byte no UTF-8 holds: the
    // file stays UTF-8 (so its header still pairs) and the bad byte is
    // marked where the import can tell it from a real U+FFFD.
    const QByteArray bytes =
        QStringLiteral("名称,手机\n张三,138\n").toUtf8() + "\xFF\xBF,139\n" + QStringLiteral("王五,\uFFFD\n").toUtf8();
    ImportTextDecoder decoder(InvalidBytes::MarkNull);
    QString text;
    decoder.Decode(bytes, true, text);
    EXPECT_EQ(decoder.Encoding(), TextEncoding::Utf8);
    EXPECT_EQ(text, QStringLiteral("名称,手机\n张三,138\n") + QChar(0) + QChar(0) + QStringLiteral(",139\n王五,\uFFFD\n"));
    // ASCII first and GB18030 only later, past a whole piece: decided then.
    QString late;
    ImportTextDecoder gb;
    const QByteArray ascii(100000, 'a');
    gb.Decode(ascii, false, late);
    gb.Decode(EncodeGb18030(QStringLiteral("\n张三")), true, late);
    EXPECT_EQ(gb.Encoding(), TextEncoding::Gb18030);
    EXPECT_EQ(late, QString::fromLatin1(ascii) + QStringLiteral("\n张三"));
}

TEST(ImportText, FilesAnImportRefuses)
{
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("big.csv"));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(kMaxImportBytes + 1)); // sparse: no disk is spent
    }
    struct Case {
        QString path;
        QString reason;
    };
    const Case cases[] = {
        {dir.filePath(QStringLiteral("none.csv")), QStringLiteral("文件不存在")},
        {dir.path(), QStringLiteral("它不是普通文件")},
        {QStringLiteral("/dev/zero"), QStringLiteral("它不是普通文件")},
        {big, QStringLiteral("文件大于 256 MiB，不能导入")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        try {
            ImportTextFile file(c.path);
            ADD_FAILURE() << "opened";
        } catch (const FileError& e) {
            EXPECT_EQ(e.reason(), c.reason);
        }
        EXPECT_THROW(ReadImportBytes(c.path), FileError);
    }
}

} // namespace
} // namespace nimbrel
