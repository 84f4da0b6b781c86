// vCard reading and writing, the field mapping, and the import and export of
// the address book through it.

#include "ContactsTestUtil.h"

#include "contacts/ContactImportExport.h"
#include "core/FileUtils.h"
#include "core/FormatLimits.h"
#include "core/ImportText.h"
#include "core/StoreMerge.h"
#include "contacts/VCard.h"
#include "contacts/VCardImportExport.h"
#include "contacts/VCardMapping.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QStringDecoder>

#include <gtest/gtest.h>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace nimbrel {
namespace {

using namespace nimbrel::testing;

// The macro has to expand to a string literal, because it is joined to "/" at compile time inside
// QStringLiteral. File names go through QLatin1String, so keep the sample names in ASCII.
QString DataFile(const char* name)
{
    return QStringLiteral(NIMBREL_VCARD_DATA_DIR "/") + QLatin1String(name);
}

// Drains the reader into a vector, damaged cards included: a card that fails still yields an item,
// with its error text set. Callers that index into the result therefore see one entry per card and
// have to look at error themselves.
std::vector<VCardReader::Item> ReadAll(const QByteArray& bytes)
{
    VCardReader reader(bytes);
    std::vector<VCardReader::Item> items;
    VCardReader::Item item;
    while (reader.Next(item))
        items.push_back(item);
    return items;
}

// The contact of a one-card text.
CardContact ContactOf(const QByteArray& card)
{
    // ContactOf returns a value, so it can only use EXPECT macros; gtest's ASSERT macros return
    // void. The check for an empty result below is what keeps items[0] from being read out of
    // range after a failed expectation.
    const auto items = ReadAll(card);
    EXPECT_EQ(items.size(), 1u);
    if (items.empty())
        return {};
    EXPECT_EQ(items[0].error, QString());
    return ContactFromCard(items[0].card);
}

// Wraps property lines in a 3.0 card. The body must end each of its lines with CRLF itself,
// otherwise END:VCARD would run on into the last property and the card would have no end. VERSION
// counts as a property, so the body starts at properties[1].
QByteArray Card(const char* body)
{
    return QByteArrayLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\n") + QByteArray(body) + QByteArrayLiteral("END:VCARD\r\n");
}

// ---- Reader ---------------------------------------------------------------

TEST(VCardReader, UnfoldsEscapesAndGroupsInEveryLineEnding)
{
    for (const QByteArray& eol : {QByteArrayLiteral("\r\n"), QByteArrayLiteral("\n")}) {
        // The line breaks plus one space or tab are folds and vanish. The raw value becomes one\,
        // two\;three\nfour\\five, which unescapes to "one, two;three", a line break and
        // "four\five". The doubled backslash directly before a fold checks that unfolding comes
        // before unescaping and that escapes are taken in pairs from the left.
        QByteArray text = "BEGIN:VCARD" + eol + "VERSION:3.0" + eol + "item1.NOTE;TYPE=\"a,b\":one\\, two\\;" + eol
            + " three\\nfour\\\\" + eol + "\tfive" + eol + "END:VCARD" + eol;
        const auto items = ReadAll(text);
        ASSERT_EQ(items.size(), 1u);
        // VERSION and NOTE; the BEGIN and END lines frame the card and are not listed as
        // properties.
        ASSERT_EQ(items[0].card.properties.size(), 2u);
        const VCardProperty& p = items[0].card.properties[1];
        EXPECT_EQ(p.group, QStringLiteral("item1"));
        EXPECT_EQ(p.name, QStringLiteral("NOTE"));
        // The quoted "a,b" has to give two types, and the test asks for one of them in the other
        // case, so the comparison must ignore case.
        EXPECT_TRUE(p.HasType(u"A"));
        EXPECT_TRUE(p.HasType(u"b"));
        EXPECT_EQ(UnescapeVCardText(p.value), QStringLiteral("one, two;three\nfour\\five"));
        EXPECT_EQ(items[0].card.version, QStringLiteral("3.0"));
    }
}

TEST(VCardReader, SplitsStructuredValuesOnlyAtUnescapedSeparators)
{
    // Splitting and unescaping happen together: the escaped semicolon stays inside "a;b", and the
    // escaped comma is resolved although it is not the separator here. The empty third part is
    // kept, because the position of a part carries its meaning in values such as N and ADR.
    EXPECT_EQ(SplitVCardValue(u"a\\;b;c\\,d;;e", u';'),
              (QStringList{QStringLiteral("a;b"), QStringLiteral("c,d"), QString(), QStringLiteral("e")}));
    EXPECT_EQ(SplitVCardValue(u"x,y\\,z", u','), (QStringList{QStringLiteral("x"), QStringLiteral("y,z")}));
    EXPECT_EQ(UnescapeVCardText(EscapeVCardText(u"a,b;c\\d\ne")), QStringLiteral("a,b;c\\d\ne"));
}

TEST(VCardReader, DecodesQuotedPrintableInTheNamedCharset)
{
    // 2.1: bare types, GBK and UTF-8 values, a soft line break.
    const QByteArray gbk = EncodeGb18030(QStringLiteral("张三"));
    QByteArray qp;
    // The cast matters: these octets are above 0x7F, and a signed char would reach number() as a
    // negative value. number() does not pad, which is fine only because no octet here is below
    // 0x10.
    for (const char c : gbk)
        qp += '=' + QByteArray::number(static_cast<unsigned char>(c), 16).toUpper();
    // The NOTE value encodes a CRLF as =0D=0A and then has a soft break, a lone "=" at the line
    // end. The soft break disappears while the encoded CRLF is content, and it must arrive as a
    // single \n.
    const QByteArray text = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=GB2312;ENCODING=QUOTED-PRINTABLE:" + qp
        + "\r\nNOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:=E4=B8=80=0D=0A=\r\n=E4=BA=8C\r\n"
          "TEL;CELL;PREF:123\r\nEND:VCARD\r\n";
    const auto items = ReadAll(text);
    ASSERT_EQ(items.size(), 1u);
    const auto& props = items[0].card.properties;
    // VERSION, FN, NOTE and TEL. A fifth entry would mean that the line after the soft break was
    // taken for a property of its own.
    ASSERT_EQ(props.size(), 4u);
    EXPECT_EQ(props[1].value, QStringLiteral("张三"));
    EXPECT_EQ(props[2].value, QStringLiteral("一\n二"));
    // Version 2.1 writes types as bare parameters without TYPE=, and HasType must find them just
    // the same.
    EXPECT_TRUE(props[3].HasType(u"cell"));
    EXPECT_TRUE(props[3].HasType(u"PREF"));
}

TEST(VCardReader, QuotedPrintableSoftBreaksOnIndentedLines)
{
    // Some phones indent the line after a soft line break as if folding it;
    // a fold that splits an encoded octet keeps its "=".
    struct Case {
        const char* what;
        QByteArray value;
        QString want;
    } cases[] = {
        {"soft break, then an indented line", "=D5=C5=\r\n =C8=FD", QStringLiteral("张三")},
        {"soft break inside a character, indented", "=D5=\r\n\t=C5=C8=FD", QStringLiteral("张三")},
        {"a fold after the = of an octet", "=D5=C5=\r\n C8=FD", QStringLiteral("张三")},
        {"soft break, then text", "ab=\r\n xy", QStringLiteral("abxy")},
    };
    // What follows the indentation decides what a trailing "=" means. In "=D5=C5=" followed by "
    // C8=FD" two hex digits follow, so the "=" belongs to the octet =C8. In "ab=" followed by "
    // xy" they are no hex digits, so it is a soft break and gives "abxy". Decoding to GBK must
    // wait until all the lines are joined, since the second case cuts a character between its two
    // octets.
    for (const Case& c : cases) {
        const QByteArray text = "BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=GB2312:" + c.value
            + "\r\nTEL;CELL:1\r\nEND:VCARD\r\n";
        const auto items = ReadAll(text);
        ASSERT_EQ(items.size(), 1u) << c.what;
        EXPECT_EQ(items[0].error, QString()) << c.what;
        // VERSION, NOTE and TEL: the count shows that the joining stopped at the end of the NOTE
        // value and left the TEL line alone.
        ASSERT_EQ(items[0].card.properties.size(), 3u) << c.what;
        EXPECT_EQ(items[0].card.properties[1].value, c.want) << c.what;
    }
    // A soft line break at the end of the last value does not swallow the
    // card's end, nor the next card.
    const auto items = ReadAll("BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE;ENCODING=QUOTED-PRINTABLE:=D5=C5=\r\nEND:VCARD\r\n"
                               "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:x\r\nEND:VCARD\r\n");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].error, QString());
    ASSERT_EQ(items[0].card.properties.size(), 2u);
    EXPECT_EQ(items[0].card.properties[1].value, QStringLiteral("张"));
    EXPECT_EQ(items[1].error, QString());
}

TEST(VCardReader, A21PhotoWithoutIndentedLinesEndsAtItsBlankLine)
{
    // The continuation lines have no leading space, so plain unfolding would read each of them as
    // a property line without a colon, which damages a card. In a base64 value they must be
    // appended until the blank line, and the TEL line after it is a property again.
    const auto items = ReadAll("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Tom\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:/9j/4AAQSkZJRg\r\n"
                               "R0lGODdhfgA4AOYAAAAAAK+vr62trVIxa6WlpZ+fnzEpCEpzlAha\r\nSuecKRhrtX9/fzE=\r\n\r\n"
                               "TEL;CELL:123\r\nEND:VCARD\r\n");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error, QString());
    ASSERT_EQ(items[0].card.properties.size(), 4u);
    EXPECT_EQ(items[0].card.properties[2].value,
              QStringLiteral("/9j/4AAQSkZJRgR0lGODdhfgA4AOYAAAAAAK+vr62trVIxa6WlpZ+fnzEpCEpzlAhaSuecKRhrtX9/fzE="));
    EXPECT_EQ(items[0].card.properties[3].value, QStringLiteral("123"));
}

TEST(VCardReader, RawValuesWithoutCharsetAreUtf8OrElseGbk)
{
    // The two values of this card use different encodings, so the choice has to be made for each
    // value and not once per file. The GBK bytes of 李四 are not valid UTF-8, which is what triggers
    // the fallback. With no VERSION line, FN is properties[0].
    const QByteArray text = "BEGIN:VCARD\nFN:" + EncodeGb18030(QStringLiteral("李四"))
        + "\nNOTE:" + QStringLiteral("备注").toUtf8() + "\nEND:VCARD\n";
    const auto items = ReadAll(text);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].card.properties[0].value, QStringLiteral("李四"));
    EXPECT_EQ(items[0].card.properties[1].value, QStringLiteral("备注"));
}

TEST(VCardReader, ByteOrderMarksAreHonoured)
{
    const QString text = QStringLiteral("BEGIN:VCARD\r\nFN:王五\r\nEND:VCARD\r\n");
    QByteArray utf16le("\xFF\xFE", 2);
    // Writes each UTF-16 unit with its low byte first to match the FF FE mark: 王 is U+738B and
    // becomes 8B 73. The ASCII characters get a zero high byte, so this input is full of NUL bytes
    // and cannot be handled as a C string.
    for (const QChar c : text) {
        utf16le += char(c.unicode() & 0xFF);
        utf16le += char(c.unicode() >> 8);
    }
    // The mark must be consumed before lines are parsed; left in place, it would stand in front of
    // BEGIN:VCARD in the first line.
    for (const QByteArray& bytes : {QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8(), utf16le}) {
        const auto items = ReadAll(bytes);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].card.properties[0].value, QStringLiteral("王五"));
    }
}

TEST(VCardReader, ADamagedCardCostsOnlyItselfAndIsNamedByNumber)
{
    struct Case {
        // The reason is only a fragment that the error text has to contain, so the wording around
        // it may change without breaking the test.
        const char* what;
        QByteArray bad;
        const char* reason;
    };
    // Each entry fails in a different step. 0x81 opens a two-byte GBK character that 0x20 cannot
    // complete, and FF never occurs in UTF-8. The bytes under X-NOPE would be valid UTF-8, but an
    // unknown charset must be reported rather than guessed. The last entry has no END, so the
    // BEGIN of the following card has to close it.
    const Case cases[] = {
        {"line without colon", "BEGIN:VCARD\r\nFN:x\r\nno colon here\r\nEND:VCARD\r\n", "没有“:”"},
        {"invalid GBK", "BEGIN:VCARD\r\nFN;CHARSET=GBK:\x81\x20\r\nEND:VCARD\r\n", "GBK"},
        {"invalid UTF-8", "BEGIN:VCARD\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=FF=FE\r\nEND:VCARD\r\n", "UTF-8"},
        {"unknown charset", "BEGIN:VCARD\r\nFN;CHARSET=X-NOPE:\xC3\xA9\r\nEND:VCARD\r\n", "X-NOPE"},
        {"no END", "BEGIN:VCARD\r\nFN:x\r\n", "END:VCARD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The bad card stands between two good ones, so the test sees both that reading goes on
        // after it and, for the card without END, that the next card is not swallowed.
        const QByteArray text = "BEGIN:VCARD\r\nFN:one\r\nEND:VCARD\r\n" + c.bad + "BEGIN:VCARD\r\nFN:three\r\nEND:VCARD\r\n";
        const auto items = ReadAll(text);
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0].error, QString());
        // Card numbers start at 1 and count damaged cards too, so they match the position in the
        // file.
        EXPECT_EQ(items[1].card.number, 2);
        EXPECT_TRUE(items[1].error.contains(QString::fromUtf8(c.reason))) << items[1].error.toStdString();
        // Most of the bad cards hold a readable FN:x before the fault. Even so nothing of a failed
        // card is handed on, so no caller can import half of it.
        EXPECT_TRUE(items[1].card.properties.empty());
        EXPECT_EQ(items[2].error, QString());
        EXPECT_EQ(items[2].card.properties.at(0).value, QStringLiteral("three"));
    }
}

// ---- Writer ---------------------------------------------------------------

TEST(VCardWriter, FoldsAt75OctetsWithoutSplittingACharacter)
{
    QByteArray out;
    VCardWriter writer(out);
    // One group of 汉字😀 takes 3+3+4 = 10 octets in UTF-8. After "NOTE:a" (6 octets), six groups and
    // 汉字 the line stands at 72; 😀 would bring it to 76, so the fold has to come before the
    // character, short of 75. A count in UTF-16 units instead of octets would also show up here as
    // lines that are too long.
    const QString value = QStringLiteral("a") + QString(QStringLiteral("汉字😀")).repeated(40);
    writer.Line("NOTE", EscapeVCardText(value));
    const QList<QByteArray> lines = out.split('\n');
    ASSERT_GT(lines.size(), 3);
    for (const QByteArray& line : lines) {
        // The output ends in a line break, so split() leaves an empty piece at the end.
        if (line.isEmpty())
            continue;
        ASSERT_TRUE(line.endsWith('\r'));
        // Only the \r is taken off. The space that opens a continuation line counts towards the 75
        // octets.
        EXPECT_LE(line.size() - 1, 75);
        // A new decoder for each line carries no bytes over, so a line that begins with the rest
        // of a split character is an error. The fold's leading space is removed first, as it is
        // not part of the value.
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString decoded = utf8.decode(line.sliced(line.startsWith(' ') ? 1 : 0));
        EXPECT_FALSE(decoded.isEmpty());
        EXPECT_FALSE(utf8.hasError()) << "a line ends inside a character";
    }
    const auto items = ReadAll("BEGIN:VCARD\r\n" + out + "END:VCARD\r\n");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(UnescapeVCardText(items[0].card.properties[0].value), value);
}

// ---- Mapping --------------------------------------------------------------

TEST(VCardMapping, PhonesGoToTheirKindAndSurplusNumbersToTheNote)
{
    // Each kind has one column, and the first number of the kind gets it. WORK,FAX goes to the fax
    // column rather than the work one. Later numbers are appended to the note in file order,
    // numbered per kind: 2 and 3 are 手机2 and 手机3, 7 is 办公2, and the untyped 8 continues the mobile
    // count as 手机4. The final CELL:1 repeats a number already taken and adds nothing.
    const CardContact c = ContactOf(Card("FN:甲\r\nNOTE:旧备注\r\n"
                                         "TEL;TYPE=CELL:1\r\nTEL;TYPE=CELL:2\r\nTEL;TYPE=CELL:3\r\n"
                                         "TEL;TYPE=WORK:4\r\nTEL;TYPE=WORK,FAX:5\r\nTEL;TYPE=HOME,VOICE:6\r\n"
                                         "TEL;TYPE=WORK:7\r\nTEL:8\r\nTEL;TYPE=CELL:1\r\n"));
    EXPECT_EQ(c.Field(11), QStringLiteral("1"));
    EXPECT_EQ(c.Field(12), QStringLiteral("6"));
    EXPECT_EQ(c.Field(13), QStringLiteral("4"));
    EXPECT_EQ(c.Field(14), QStringLiteral("5"));
    // An untyped number counts as a mobile one; the same number twice once.
    EXPECT_EQ(c.Field(35), QStringLiteral("旧备注\n手机2：2\n手机3：3\n办公2：7\n手机4：8"));
}

TEST(VCardMapping, NamesMessengersAndDates)
{
    struct Case {
        const char* body;
        int column;
        const char* expected;
    };
    // N holds family name, given name, additional names, prefixes and suffixes. A Chinese name is
    // joined as family plus given name without a space; the Latin one is reordered to "Dr. John Q
    // R Doe Jr.". FN wins when both are there. For IMPP the scheme selects the column, and only
    // the part after the scheme is stored.
    const Case cases[] = {
        {"N:张;三丰;;;\r\n", 10, "张三丰"},
        {"N:Doe;John;Q,R;Dr.;Jr.\r\n", 10, "Dr. John Q R Doe Jr."},
        {"FN:显示名\r\nN:张;三;;;\r\n", 10, "显示名"},
        {"IMPP:skype:sk.user\r\n", 20, "sk.user"},
        {"IMPP:msnim:m@example.com\r\n", 17, "m@example.com"},
        {"X-QQ:10001\r\n", 18, "10001"},
        {"X-FETION:f1\r\n", 33, "f1"},
        {"X-WANGWANG:w1\r\n", 34, "w1"},
        {"X-UC:u1\r\n", 31, "u1"},
        {"X-BAIDUHI:h1\r\n", 19, "h1"},
        {"BDAY:19850412\r\n", 30, "1985-04-12"},
        {"BDAY:1985-04-12T00:00:00Z\r\n", 30, "1985-04-12"},
        {"BDAY:--0412\r\n", 30, "--04-12"},
        {"BDAY;VALUE=text:农历三月初三\r\n", 30, "农历三月初三"},
        {"ORG:公司;部门;小组\r\n", 36, "部门 小组"},
        {"URL:http://a\r\nURL:http://b\r\n", 21, "http://b"},
        {"URL;TYPE=x-blog:http://blog\r\n", 21, "http://blog"},
        {"LABEL;TYPE=HOME:家的地址\r\n", 28, "家的地址"},
        {"ADR;TYPE=HOME:;;路 1 号;;;100000;\r\nLABEL;TYPE=HOME:另写\r\n", 28, "路 1 号"},
        {"ADR:;;Main St 1;Springfield;IL;62701;USA\r\n", 26, "Main St 1, Springfield, IL, USA"},
        {"ADR:;;Main St 1;Springfield;IL;62701;USA\r\n", 27, "62701"},
    };
    // The later entries show precedence. The second plain URL lands in column 21, as does a single
    // one typed x-blog. An ADR beats a LABEL of the same type, which is used only when it stands
    // alone. The postcode is taken out of the address text into a column of its own. A birthday
    // loses its time part, may lack the year, and stays as it is when it is text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ContactOf(Card(c.body)).Field(c.column), QString::fromUtf8(c.expected));
    }
}

TEST(VCardMapping, ASecondFieldFilledAloneComesBackInItsOwnField)
{
    // 备邮 without 邮箱, 博客 without 网站, 住址 without 地址, a postcode alone,
    // values with edge spaces: written and read back unchanged.
    for (const VCardVersion version : {VCardVersion::V3, VCardVersion::V4}) {
        TRow row;
        // The row is built outside any store, so its cells have to be created before GetItem can
        // reach them.
        row.SetItemCount(ContactColumnCount);
        row.GetItem(10).SetText(QStringLiteral(" 名 "));
        // Column 16 is filled while column 15 stays empty. As the first address of a card normally
        // goes to 15, the writer has to mark this one in a way the reader recognises. The same
        // holds for column 21 without 22 and column 28 without 26.
        row.GetItem(16).SetText(QStringLiteral("second@example.com"));
        row.GetItem(21).SetText(QStringLiteral("http://blog.example"));
        row.GetItem(28).SetText(QStringLiteral("  家 "));
        row.GetItem(27).SetText(QStringLiteral("100000"));
        row.GetItem(36).SetText(QStringLiteral("部门"));
        QByteArray out;
        VCardWriter writer(out);
        WriteContactCard(writer, row, {}, version);
        const CardContact c = ContactOf(out);
        // Comparing the empty columns too is deliberate: a value that slipped into the
        // neighbouring field fails twice, once where it is missing and once where it turned up.
        for (int col = ContactCol::FirstField; col <= ContactCol::LastField; ++col)
            EXPECT_EQ(c.Field(col), row.Text(col)) << "column " << col << " version " << int(version);
    }
}

TEST(VCardMapping, PropertiesWithoutAFieldAreNamed)
{
    // VERSION, PRODID and REV are dropped without being named, so the user is not told of a loss
    // that is none. IMPP is listed with its scheme, because other schemes do have a field.
    const CardContact c = ContactOf(Card("FN:x\r\nPHOTO;ENCODING=b:AAAA\r\nGEO:geo:1,2\r\nIMPP:xmpp:a@b\r\n"
                                         "PRODID:-//x//y\r\nREV:20200101T000000Z\r\n"));
    EXPECT_EQ(c.unmapped, (QStringList{QStringLiteral("PHOTO"), QStringLiteral("GEO"), QStringLiteral("IMPP(xmpp)")}));
}

TEST(VCardMapping, PersonNamesSplitForN)
{
    using P = std::pair<QString, QString>;
    // The pair is family name first, then given name, in the order N needs.
    EXPECT_EQ(SplitPersonName(QStringLiteral("张三")), P(QStringLiteral("张"), QStringLiteral("三")));
    // Two-character surnames have to be tried before the one-character rule, which would give 欧
    // and 阳修文.
    EXPECT_EQ(SplitPersonName(QStringLiteral("欧阳修文")), P(QStringLiteral("欧阳"), QStringLiteral("修文")));
    EXPECT_EQ(SplitPersonName(QStringLiteral("John Smith")), P(QStringLiteral("Smith"), QStringLiteral("John")));
    // A name with a digit in it is not treated as a person's; all of it becomes the given name and
    // the family name stays empty.
    EXPECT_EQ(SplitPersonName(QStringLiteral("公司1前台")), P(QString(), QStringLiteral("公司1前台")));
}

TEST(VCardMapping, GroupPathsEscapeTheirSeparator)
{
    // Both "/" and "\" need escaping. If only the separator were escaped, a name ending in a
    // backslash would swallow the separator after it when the path is split again.
    const QStringList names{QStringLiteral("a/b"), QStringLiteral("c\\d"), QStringLiteral("e")};
    EXPECT_EQ(JoinGroupPath(names), QStringLiteral("a\\/b/c\\\\d/e"));
    EXPECT_EQ(SplitGroupPath(JoinGroupPath(names)), names);
    // Splitting keeps the empty part between two separators, so whoever walks the path decides
    // what an empty name means.
    EXPECT_EQ(SplitGroupPath(QStringLiteral("同事//研发")),
              (QStringList{QStringLiteral("同事"), QString(), QStringLiteral("研发")}));
}

// ---- Files of other programs ----------------------------------------------

std::vector<CardContact> ContactsOfFile(const char* name, std::vector<QString>* errors = nullptr)
{
    // Damaged cards are left out, so an index into the result is not the card's number in the
    // file. Without the errors argument they are passed over silently, and then only the expected
    // size notices them.
    std::vector<CardContact> out;
    for (const auto& item : ReadAll(ReadBytes(DataFile(name)))) {
        if (!item.error.isEmpty()) {
            if (errors)
                errors->push_back(item.error);
            continue;
        }
        out.push_back(ContactFromCard(item.card));
    }
    return out;
}

TEST(VCardSamples, Phone21WithGbkAndUtf8QuotedPrintable)
{
    const auto cs = ContactsOfFile("phone21_gbk.vcf");
    ASSERT_EQ(cs.size(), 2u);
    const CardContact& a = cs[0];
    EXPECT_EQ(a.Field(10), QStringLiteral("王五"));
    EXPECT_EQ(a.Field(11), QStringLiteral("13800138000"));
    EXPECT_EQ(a.Field(12), QStringLiteral("010-12345678"));
    EXPECT_EQ(a.Field(14), QStringLiteral("010-87654321"));
    EXPECT_EQ(a.Field(15), QStringLiteral("wangwu@example.com"));
    // Chinese address parts are joined without separators, beginning with the country, while the
    // Latin addresses in the other tests are joined with ", ". Columns 28 and 29 are the home
    // address and its postcode; 26 and 27 hold the other one.
    EXPECT_EQ(a.Field(28), QStringLiteral("中国北京海淀区中关村大街27号"));
    EXPECT_EQ(a.Field(29), QStringLiteral("100080"));
    EXPECT_EQ(a.Field(24), QStringLiteral("鑫源贸易"));
    EXPECT_EQ(a.Field(18), QStringLiteral("123456"));
    EXPECT_EQ(a.Field(35), QStringLiteral("手机2：13900139000"));
    EXPECT_EQ(a.unmapped, QStringList{QStringLiteral("PHOTO")});
    const CardContact& b = cs[1];
    EXPECT_EQ(b.Field(10), QStringLiteral("赵六"));
    EXPECT_EQ(b.Field(13), QStringLiteral("0755-1234567"));
    EXPECT_EQ(b.Field(35), QStringLiteral("第一行\n第二行"));
}

TEST(VCardSamples, Phone30Export)
{
    std::vector<QString> errors;
    const auto cs = ContactsOfFile("phone30.vcf", &errors);
    // The file has four cards, and the third is damaged, as the message in the StartVCardImport
    // test shows. cs[2] is therefore the fourth card.
    ASSERT_EQ(cs.size(), 3u);
    ASSERT_EQ(errors.size(), 1u);
    const CardContact& a = cs[0];
    EXPECT_EQ(a.Field(10), QStringLiteral("李四"));
    EXPECT_EQ(a.Field(24), QStringLiteral("示例科技有限公司"));
    EXPECT_EQ(a.Field(36), QStringLiteral("研发部"));
    EXPECT_EQ(a.Field(25), QStringLiteral("工程师"));
    EXPECT_EQ(a.Field(11), QStringLiteral("+86 138 0013 8000"));
    EXPECT_EQ(a.Field(13), QStringLiteral("021-5555 0000"));
    EXPECT_EQ(a.Field(15), QStringLiteral("lisi@example.com"));
    EXPECT_EQ(a.Field(16), QStringLiteral("si.li@example.org"));
    EXPECT_EQ(a.Field(26), QStringLiteral("中国上海上海浦东新区张江路 1 号"));
    EXPECT_EQ(a.Field(27), QStringLiteral("201203"));
    EXPECT_EQ(a.Field(22), QStringLiteral("https://example.com/~lisi"));
    EXPECT_EQ(a.Field(30), QStringLiteral("1985-04-12"));
    EXPECT_EQ(a.Field(20), QStringLiteral("li.si"));
    EXPECT_EQ(a.Field(18), QStringLiteral("10001"));
    // The card's own note comes first, then the surplus values. There are two mail columns, 15 and
    // 16, so the first mail in the note is number 3, while surplus mobile numbers start at 2.
    EXPECT_EQ(a.Field(35), QStringLiteral("喜欢喝茶, 不喝咖啡\n周末有空\n手机2：+86 139 0000 0000\n邮箱3：third@example.net"));
    EXPECT_EQ(a.groupPath, (QStringList{QStringLiteral("同事"), QStringLiteral("研发")}));
    EXPECT_EQ(a.unmapped, QStringList{QStringLiteral("PHOTO")});
    EXPECT_EQ(cs[1].uid, QStringLiteral("urn:uuid:6f1c2a9e-8d7b-4c55-9a1e-3b2f0d4c7e11"));
    EXPECT_EQ(cs[1].Field(12), QStringLiteral("020-1111111"));
    EXPECT_EQ(cs[2].Field(10), QStringLiteral("吴八"));
}

TEST(VCardSamples, Rfc6350Examples)
{
    const auto cs = ContactsOfFile("rfc6350.vcf");
    ASSERT_EQ(cs.size(), 2u);
    const CardContact& a = cs[0];
    EXPECT_EQ(a.Field(10), QStringLiteral("Simon Perreault"));
    EXPECT_EQ(a.Field(30), QStringLiteral("--02-03"));
    EXPECT_EQ(a.Field(24), QStringLiteral("Viagenie"));
    EXPECT_EQ(a.Field(26), QStringLiteral("Suite D2-630, 2875 Laurier, Quebec, QC, Canada"));
    EXPECT_EQ(a.Field(27), QStringLiteral("G1V 2M2"));
    EXPECT_EQ(a.Field(13), QStringLiteral("+1-418-656-9254;ext=102"));
    EXPECT_EQ(a.Field(11), QStringLiteral("+1-418-262-6501"));
    EXPECT_EQ(a.Field(15), QStringLiteral("simon.perreault@viagenie.ca"));
    EXPECT_EQ(a.Field(22), QStringLiteral("http://nomis80.org"));
    // Each occurrence is listed, so LANG appears twice. The import summary needs this to say how
    // many places were affected by each property.
    EXPECT_EQ(a.unmapped,
              (QStringList{QStringLiteral("ANNIVERSARY"), QStringLiteral("GENDER"), QStringLiteral("LANG"),
                           QStringLiteral("LANG"), QStringLiteral("GEO"), QStringLiteral("KEY"), QStringLiteral("TZ")}));
    EXPECT_EQ(cs[1].Field(10), QStringLiteral("Dr. John Philip Paul Stevenson Jr. M.D. A.C.P."));
    EXPECT_EQ(cs[1].unmapped, QStringList{QStringLiteral("IMPP(xmpp)")});
}

// ---- Import and export of the store ---------------------------------------

class VCardStoreTest : public ContactsTest {
protected:
    // A contact row with every field filled with a text of its own.
    int AddFullContact(TContactStore& s, const QString& name, int parent)
    {
        std::unique_ptr<TRow> row = NewContactRow(name, 0);
        row->GetItem(NodeCol::Parent).SetValue(parent);
        // Every text holds a comma, a semicolon and a backslash, so each column has to survive
        // escaping, and it names its column, so values that change places are noticed. The loop
        // starts after column 10, the name.
        for (int col = 11; col <= ContactCol::LastField; ++col)
            row->GetItem(col).SetText(QStringLiteral("%1 值%2, a;b\\c").arg(name).arg(col));
        // Set after the loop, which wrote ordinary text into both columns. Column 30 is the
        // birthday and gets a proper date; the note gets a line break, which must come back as
        // one.
        row->GetItem(30).SetText(QStringLiteral("1990-02-03"));
        row->GetItem(35).SetText(QStringLiteral("多行\n备注：,;"));
        // The table takes ownership of the row. The index returned is what child rows store as
        // their parent, so a group has to be added before its contents.
        return s.Table()->AddItem(std::move(row))->GetIndex();
    }
    int AddGroup(TContactStore& s, const QString& name, int parent)
    {
        std::unique_ptr<TRow> row = NewContactRow(name, 0);
        row->GetItem(NodeCol::Kind).SetValue(NodeKind::Group);
        row->GetItem(NodeCol::Parent).SetValue(parent);
        return s.Table()->AddItem(std::move(row))->GetIndex();
    }
    // A second store in its own folder whose rows are all deleted, so an
    // import starts from an empty tree.
    TContactStore& EmptyStore()
    {
        // Each call replaces the store of the call before, so a reference returned earlier must
        // not be used any more.
        other = std::make_unique<TContactStore>(otherDir.path(), kSalt);
        other->OpenStore(kKey);
        // Rows are marked, not removed, so they keep their places in the table and are skipped
        // only by code that asks whether a node is live.
        for (int r = 0; r < other->Table()->GetItemCount(); ++r)
            other->Table()->GetItem(r)->GetItem(NodeCol::Deleted).SetText(QStringLiteral("-1"));
        return *other;
    }
    // name -> (group path, fields 10..37) of every live contact.
    static std::map<QString, std::pair<QStringList, QStringList>> Snapshot(const TContactStore& s)
    {
        // Keyed by name, so two stores compare equal even if their rows have other indices or
        // another order. Live contacts must have distinct names here: a second one with the same
        // name would overwrite the first.
        std::map<QString, std::pair<QStringList, QStringList>> out;
        const TDataTable& t = *s.Table();
        for (int r = 0; r < t.GetItemCount(); ++r) {
            const TRow* row = t.GetItem(r);
            if (row->Value(NodeCol::Kind) != NodeKind::Item || !s.IsLiveNode(r))
                continue;
            QStringList path;
            // Parent is a row index and -1 at the top level. The walk goes from the inside out, so
            // each name is prepended: a contact in 项目/甲 gets 同事, 公司1, 项目/甲.
            for (int p = int(row->Value(NodeCol::Parent)); p >= 0; p = int(t.GetItem(p)->Value(NodeCol::Parent)))
                path.prepend(t.GetItem(p)->Text(NodeCol::Text));
            QStringList fields;
            // Runs up to the UID column, so a round trip that lost or renewed a UID would fail as
            // well.
            for (int col = ContactCol::FirstField; col <= kContactUidColumn; ++col)
                fields << row->Text(col);
            EXPECT_EQ(row->Text(NodeCol::Text), row->Text(NodeCol::Name));
            out[row->Text(NodeCol::Text)] = {path, fields};
        }
        return out;
    }

    // Declared before the store, so it is destroyed after it and the folder outlives the store
    // that uses it.
    QTemporaryDir otherDir;
    std::unique_ptr<TContactStore> other;
};

TEST_F(VCardStoreTest, RoundTripKeepsEveryFieldAndGroupAndIsByteIdentical)
{
    for (const VCardVersion version : {VCardVersion::V3, VCardVersion::V4}) {
        SCOPED_TRACE(int(version));
        store = std::make_unique<TContactStore>(dir.path(), kSalt);
        TContactStore& s = Opened();
        const int work = 2; // "同事"
        // The group's name contains the path separator. Unescaped in CATEGORIES, it would come
        // back as two nested groups.
        const int nested = AddGroup(s, QStringLiteral("项目/甲"), 3); // inside "公司1"
        AddFullContact(s, QStringLiteral("欧阳修文"), nested);
        AddFullContact(s, QStringLiteral("John Smith"), work);
        AddFullContact(s, QStringLiteral("顶层"), -1);

        const QString first = Path(QStringLiteral("first.vcf"));
        VCardExportOptions options;
        options.version = version;
        ASSERT_TRUE(ExportVCard(s, first, options, ui));
        TContactStore& t = EmptyStore();
        const VCardImportResult r = ImportVCard(t, first, DuplicateSkip);
        EXPECT_EQ(r.added, 5); // 张三, 李三 and the three above
        EXPECT_EQ(r.failed, 0);
        EXPECT_TRUE(r.unmapped.empty());
        // The source's snapshot is taken after the export, which has given its contacts their
        // UIDs, so the UIDs on both sides can be compared.
        EXPECT_EQ(Snapshot(t), Snapshot(s));

        const QString second = Path(QStringLiteral("second.vcf"));
        ASSERT_TRUE(ExportVCard(t, second, options, ui));
        // Identical bytes need the same order of cards, the same UIDs and nothing that depends on
        // the time of writing, hence the check for REV in the next line.
        EXPECT_EQ(ReadBytes(second), ReadBytes(first));
        EXPECT_FALSE(ReadBytes(first).contains("REV"));
        // Both paths are used again for the next version, and an export onto an existing file asks
        // before it overwrites.
        QFile::remove(first);
        QFile::remove(second);
        store->CloseStore();
        // Without this the next round would open a store that already holds the three added
        // contacts, and the count of five would be wrong.
        QFile::remove(store->ContactFilePath());
    }
}

TEST_F(VCardStoreTest, UidsAreGivenOnceKeptInTheStoreAndWrittenAgain)
{
    TContactStore& s = Opened();
    const QString a = Path(QStringLiteral("a.vcf"));
    const QString b = Path(QStringLiteral("b.vcf"));
    ASSERT_TRUE(ExportVCard(s, a, {}, ui));
    const QString uid = s.Table()->GetItem(4)->Text(kContactUidColumn); // 张三
    EXPECT_TRUE(uid.startsWith(QLatin1String("urn:uuid:"))) << uid.toStdString();
    // 9 characters for "urn:uuid:" and 36 for a UUID with its hyphens.
    EXPECT_EQ(uid.size(), 9 + 36);
    EXPECT_TRUE(s.Table()->GetItem(0)->Text(kContactUidColumn).isEmpty()) << "a group got a UID";
    // Saved with the store before the file was written.
    store->CloseStore();
    store->OpenStore(kKey);
    EXPECT_EQ(store->Table()->GetItem(4)->Text(kContactUidColumn), uid);
    ASSERT_TRUE(ExportVCard(*store, b, {}, ui));
    EXPECT_EQ(ReadBytes(a), ReadBytes(b));
    EXPECT_TRUE(ReadBytes(a).contains("UID:" + uid.toUtf8()));
    // The export is plain text, unlike the store, which is opened with a key. Neither the group
    // nor others may therefore read the file.
    EXPECT_EQ(QFileInfo(a).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
}

// Two devices that share the store (a synced folder) and export before the
// sync engine carried either export across give a contact the same UID, so
// the merge of the two files finds nothing to quarrel over.
TEST_F(VCardStoreTest, TwoDevicesExportingTheSameContactGiveItOneUid)
{
    TContactStore& here = Opened();
    here.SaveStore();
    // Taken before any export, so neither device starts with a UID. Equal UIDs must then come from
    // the shared row itself; a random one would differ between the two.
    const QByteArray shared = ReadBytes(here.ContactFilePath());
    const QString hereFile = Path(QStringLiteral("here.vcf"));
    ASSERT_TRUE(ExportVCard(here, hereFile, {}, ui));

    QTemporaryDir otherDevice;
    AtomicWriteFile(QDir(otherDevice.path()).filePath(QString::fromLatin1(kContactFileName)), shared);
    TContactStore there(otherDevice.path(), kSalt);
    there.OpenStore(kKey);
    const QString thereFile = Path(QStringLiteral("there.vcf"));
    ASSERT_TRUE(ExportVCard(there, thereFile, {}, ui));
    EXPECT_EQ(QString::fromUtf8(ReadBytes(hereFile)), QString::fromUtf8(ReadBytes(thereFile)));

    // The engine puts the other device's file in place; the next save here
    // merges it.
    AtomicWriteFile(here.ContactFilePath(), ReadBytes(there.ContactFilePath()));
    here.Table()->GetItem(5)->GetItem(11).SetText(QStringLiteral("13900000000")); // 李三's mobile
    here.SaveStore();
    here.CloseStore();
    here.OpenStore(kKey);
    // Counts names that begin with 张三 instead of equal ones, so a copy whose name carries an
    // addition is counted too.
    int zhangSan = 0;
    for (int r = 0; r < here.Table()->GetItemCount(); ++r)
        zhangSan += here.Table()->GetItem(r)->Text(NodeCol::Text).startsWith(QStringLiteral("张三"));
    EXPECT_EQ(zhangSan, 1) << "a conflict copy of a contact whose UID both devices set";
}

// Two devices of one synced store change 张三's mobile differently: the
// merge of the other device's file keeps the other number as a conflict copy,
// which a merge makes with every cell of the contact, its UID too.
class ConflictCopyUidTest : public VCardStoreTest {
protected:
    // Returns the copy's row in the store here, -1 when the merge made none.
    int MergeConflict(TContactStore& here)
    {
        // The export has to come before the file is copied to the other device. Both sides then
        // share a contact that already has its UID, and the merge copies that UID along with the
        // other cells.
        ExportVCard(here, Path(QStringLiteral("uids.vcf")), {}, ui); // 张三 gets his UID
        here.SaveStore();
        AtomicWriteFile(QDir(otherDevice.path()).filePath(QString::fromLatin1(kContactFileName)),
                        ReadBytes(here.ContactFilePath()));
        TContactStore there(otherDevice.path(), kSalt);
        there.OpenStore(kKey);
        there.Table()->GetItem(4)->GetItem(11).SetText(QStringLiteral("13900000002"));
        // Closing is what writes the other device's change to its file; there is no separate save,
        // and the merge below reads that file.
        there.CloseStore();
        // The same cell of the same row now differs on both sides from the state they shared,
        // which makes it a conflict and not a change that one side can simply take over.
        here.Table()->GetItem(4)->GetItem(11).SetText(QStringLiteral("13900000001"));
        here.Table()->MergeCopy(there.ContactFilePath());
        for (int r = 0; r < here.Table()->GetItemCount(); ++r)
            if (here.Table()->GetItem(r)->IsConflictCopy())
                return r;
        return -1;
    }
    QTemporaryDir otherDevice;
};

TEST_F(ConflictCopyUidTest, AMergedCopyGetsAUidOfItsOwnAndTheExportWritesEachUidOnce)
{
    TContactStore& here = Opened();
    const int copy = MergeConflict(here);
    ASSERT_GE(copy, 0);
    const QString uid = here.Table()->GetItem(4)->Text(kContactUidColumn);
    ASSERT_FALSE(uid.isEmpty());
    ASSERT_EQ(here.Table()->GetItem(copy)->Text(kContactUidColumn), uid) << "the merge no longer copies the UID";
    // The copy's UID cell is not empty, yet it counts as missing, because it repeats the UID of a
    // live contact.
    EXPECT_EQ(CountMissingUids(here, {}), 1);

    const QString file = Path(QStringLiteral("book.vcf"));
    ASSERT_TRUE(ExportVCard(here, file, {}, ui));
    QStringList uids;
    // A UID line has 4 + 45 = 49 octets, which is below the folding limit, so it can be read as
    // one whole line. trimmed() takes off the \r.
    for (const QByteArray& line : ReadBytes(file).split('\n'))
        if (line.startsWith("UID:"))
            uids << QString::fromUtf8(line.mid(4).trimmed());
    EXPECT_EQ(uids.size(), QSet<QString>(uids.begin(), uids.end()).size()) << uids.join(u' ').toStdString();
    const TRow& copyRow = *here.Table()->GetItem(copy);
    // NewContactUid gives the same result when called again for the same row, so the stored value
    // can be checked by recomputing it. The contact keeps the old UID; it is the copy that
    // changes.
    EXPECT_EQ(copyRow.Text(kContactUidColumn), NewContactUid(copyRow));
    EXPECT_EQ(here.Table()->GetItem(4)->Text(kContactUidColumn), uid);
    EXPECT_TRUE(uids.contains(uid));
    EXPECT_TRUE(uids.contains(NewContactUid(copyRow)));

    // Kept in the store, and not given again.
    const RowId copyId = copyRow.GetId();
    here.CloseStore();
    here.OpenStore(kKey);
    int again = -1;
    for (int r = 0; r < here.Table()->GetItemCount(); ++r)
        again = here.Table()->GetItem(r)->GetId() == copyId ? r : again;
    ASSERT_GE(again, 0);
    EXPECT_EQ(here.Table()->GetItem(again)->Text(kContactUidColumn), NewContactUid(*here.Table()->GetItem(again)));
    EXPECT_EQ(CountMissingUids(here, {}), 0);
}

// With the contact deleted the copy is the only live row with the UID: it
// stands for the contact's card then, and a save leaves its UID alone.
TEST_F(ConflictCopyUidTest, ACopyLeftAloneWithItsUidKeepsIt)
{
    TContactStore& here = Opened();
    const int copy = MergeConflict(here);
    ASSERT_GE(copy, 0);
    const QString uid = here.Table()->GetItem(4)->Text(kContactUidColumn);
    // The contact is only marked as deleted, so the index in copy still points to the same row.
    here.Table()->GetItem(4)->GetItem(NodeCol::Deleted).SetAsBool(true);
    here.SaveStore();
    EXPECT_EQ(here.Table()->GetItem(copy)->Text(kContactUidColumn), uid);
    EXPECT_TRUE(here.ConflictCopiesSharingUid().empty());
}

TEST_F(VCardStoreTest, ReimportByUidUpdatesOrLeavesButNeverAdds)
{
    TContactStore& s = Opened();
    const QString file = Path(QStringLiteral("book.vcf"));
    ASSERT_TRUE(ExportVCard(s, file, {}, ui));
    const int rows = s.Table()->GetItemCount();
    // The contact was renamed and its number changed since the export.
    TRow* zhang = s.Table()->GetItem(4);
    // Both name cells are changed, so a match by name is impossible and only the UID can find the
    // contact.
    zhang->GetItem(NodeCol::Text).SetText(QStringLiteral("张三丰"));
    zhang->GetItem(NodeCol::Name).SetText(QStringLiteral("张三丰"));
    zhang->GetItem(11).SetText(QStringLiteral("999"));

    // Even DuplicateAddNew skips a card whose UID is known. This differs from a match by name,
    // where the same policy adds a second contact.
    for (const int policy : {DuplicateSkip, DuplicateAddNew}) {
        const VCardImportResult r = ImportVCard(s, file, policy);
        EXPECT_EQ(r.added + r.updated, 0) << policy;
        EXPECT_EQ(r.skippedDuplicate, 2) << policy;
        EXPECT_EQ(s.Table()->GetItemCount(), rows);
        EXPECT_EQ(zhang->Text(NodeCol::Name), QStringLiteral("张三丰"));
    }
    const VCardImportResult r = ImportVCard(s, file, DuplicateOverwrite);
    EXPECT_EQ(r.updated, 2);
    EXPECT_EQ(r.added, 0);
    EXPECT_EQ(s.Table()->GetItemCount(), rows);
    EXPECT_EQ(zhang->Text(NodeCol::Text), QStringLiteral("张三"));
    EXPECT_EQ(zhang->Text(NodeCol::Name), QStringLiteral("张三"));
    // Overwriting also clears the fields that the card does not have: 张三 had no mobile number when
    // he was exported, so the 999 must go.
    EXPECT_TRUE(zhang->Text(11).isEmpty());
}

TEST_F(VCardStoreTest, WithoutUidTheNameDecidesAsInTheTextImport)
{
    TContactStore& s = Opened();
    const QString file = Path(QStringLiteral("names.vcf"));
    WriteBytes(file, Card("FN:张三\r\nTEL;TYPE=CELL:111\r\n") + Card("FN:朋友\r\nTEL;TYPE=CELL:222\r\n"));
    const int rows = s.Table()->GetItemCount();

    VCardImportResult r = ImportVCard(s, file, DuplicateSkip);
    EXPECT_EQ(r.skippedDuplicate, 2);
    EXPECT_EQ(s.Table()->GetItemCount(), rows);

    r = ImportVCard(s, file, DuplicateOverwrite);
    EXPECT_EQ(r.updated, 2);
    EXPECT_EQ(s.Table()->GetItem(4)->Text(11), QStringLiteral("111"));
    // Row 1 is a group, and the card's number is written into it: the match by name does not look
    // at the kind of the node.
    EXPECT_EQ(s.Table()->GetItem(1)->Text(11), QStringLiteral("222")) << "the group 朋友 matches by name too";

    r = ImportVCard(s, file, DuplicateAddNew);
    EXPECT_EQ(r.added, 2);
    EXPECT_EQ(s.Table()->GetItemCount(), rows + 2);
}

TEST_F(VCardStoreTest, CategoriesFindOrCreateGroups)
{
    TContactStore& s = Opened();
    const QString file = Path(QStringLiteral("groups.vcf"));
    // Only the first category of a card places it. 乙 names 新组/子组 and 别的, yet the count of five new
    // rows leaves no room for a group 别的. Missing groups are added just before the contact that
    // needs them, the outer one first, and 丙 finds those made for 乙 in the same run.
    WriteBytes(file,
               Card("FN:甲\r\nCATEGORIES:同事/公司1\r\n") + Card("FN:乙\r\nCATEGORIES:新组/子组,别的\r\n")
                   + Card("FN:丙\r\nCATEGORIES:新组/子组\r\n"));
    const int rows = s.Table()->GetItemCount();
    const VCardImportResult r = ImportVCard(s, file, DuplicateSkip);
    EXPECT_EQ(r.added, 3);
    const TDataTable& t = *s.Table();
    ASSERT_EQ(t.GetItemCount(), rows + 5); // 甲, 新组, 子组, 乙, 丙
    EXPECT_EQ(t.GetItem(rows)->Value(NodeCol::Parent), 3) << "甲 goes into the existing 公司1";
    EXPECT_EQ(t.GetItem(rows)->Value(NodeCol::Order), 1) << "after 李三";
    const TRow* group = t.GetItem(rows + 1);
    EXPECT_EQ(group->Text(NodeCol::Text), QStringLiteral("新组"));
    EXPECT_EQ(group->Text(NodeCol::Name), QStringLiteral("新组"));
    EXPECT_EQ(group->Value(NodeCol::Kind), NodeKind::Group);
    EXPECT_EQ(group->Value(NodeCol::Parent), -1);
    // New nodes go to the end of their level: three top-level nodes already hold 0 to 2.
    EXPECT_EQ(group->Value(NodeCol::Order), 3);
    EXPECT_EQ(t.GetItem(rows + 2)->Value(NodeCol::Parent), rows + 1);
    EXPECT_EQ(t.GetItem(rows + 3)->Value(NodeCol::Parent), rows + 2);
    EXPECT_EQ(t.GetItem(rows + 4)->Value(NodeCol::Parent), rows + 2);
    EXPECT_EQ(t.GetItem(rows + 4)->Value(NodeCol::Order), 1);
}

TEST_F(VCardStoreTest, StartImportCopiesFirstCountsAndNamesWhatItCouldNotTake)
{
    TContactStore& s = Opened();
    const QString file = DataFile("phone30.vcf");
    const VCardImportRun run = StartVCardImport(s, file, DuplicateSkip, ui);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(QFileInfo::exists(s.BackupFilePath()));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages[0],
              QStringLiteral("导入结果：新增 3 条，更新 0 条，失败 1 条。\n以下属性没有对应的字段，未导入：PHOTO（1 处）。\n"
                             "第 3 张名片：第 37 行格式不对（没有“:”）"));
}

// A value longer than a cell may hold fails its card alone: saved, the
// longest of them would leave an address book that no longer opens.
TEST_F(VCardStoreTest, AFieldBeyondTheCellLimitFailsItsCardAlone)
{
    TContactStore& s = Opened();
    // Card by card: the note of 超一 is one character too long; 多号 starts with limit - 2 characters
    // and gets a line break and "手机2：2" added, 6 more, which makes limit + 4; 分组 fails through its
    // group name. The length must therefore be checked after the mapping, not on the raw property.
    const qsizetype limit = limits::kMaxCellChars;
    const QByteArray atLimit(limit, 'a');
    const QString file = Path(QStringLiteral("long.vcf"));
    WriteBytes(file,
               Card("FN:刚好\r\nNOTE:" + atLimit + "\r\n") + Card("FN:超一\r\nNOTE:" + atLimit + "b\r\n")
                   + Card("FN:很长\r\nNOTE:" + QByteArray(3 * limit + 100, 'c') + "\r\n")
                   // The second number goes to the note, which then is too long.
                   + Card("FN:多号\r\nTEL;TYPE=CELL:1\r\nTEL;TYPE=CELL:2\r\nNOTE:" + QByteArray(limit - 2, 'd') + "\r\n")
                   + Card("FN:分组\r\nCATEGORIES:" + QByteArray(limit + 1, 'g') + "\r\n") + Card("FN:正常\r\n"));
    const VCardImportResult r = ImportVCard(s, file, DuplicateSkip);
    EXPECT_EQ(r.added, 2);
    EXPECT_EQ(r.failed, 4);
    ASSERT_EQ(r.errors.size(), 4);
    EXPECT_EQ(r.errors[0], QStringLiteral("第 2 张名片：一个字段长 %1 个字符，超过上限 %2 个").arg(limit + 1).arg(limit));
    EXPECT_TRUE(r.errors[1].startsWith(QStringLiteral("第 3 张名片："))) << r.errors[1].toStdString();
    EXPECT_TRUE(r.errors[2].startsWith(QStringLiteral("第 4 张名片："))) << r.errors[2].toStdString();
    EXPECT_TRUE(r.errors[3].startsWith(QStringLiteral("第 5 张名片："))) << r.errors[3].toStdString();

    s.SaveStore();
    // Opening the saved file a second time is the real test: a limit checked too late would let
    // the import succeed and show itself only here.
    TContactStore reopened(DataFolder(), kSalt);
    reopened.OpenStore(kKey);
    QStringList names;
    for (int row = 0; row < reopened.Table()->GetItemCount(); ++row)
        names << reopened.Table()->GetItem(row)->Text(NodeCol::Text);
    EXPECT_TRUE(names.contains(QStringLiteral("刚好")));
    EXPECT_TRUE(names.contains(QStringLiteral("正常")));
    EXPECT_FALSE(names.contains(QStringLiteral("很长")));
}

TEST_F(VCardStoreTest, RefusalsAndCancelChangeNothing)
{
    TContactStore& s = Opened();
    const QString notCards = Path(QStringLiteral("plain.vcf"));
    WriteBytes(notCards, "名称,手机\r\n张三,1\r\n");
    EXPECT_FALSE(StartVCardImport(s, notCards, DuplicateSkip, ui).started);
    EXPECT_FALSE(StartVCardImport(s, Path(QStringLiteral("missing.vcf")), DuplicateSkip, ui).started);
    EXPECT_FALSE(StartVCardImport(s, QString(), DuplicateSkip, ui).started);
    EXPECT_EQ(ui.messages,
              (QStringList{ContactMsg::NoCards,
                           ContactMsg::ImportFileUnreadable(Path(QStringLiteral("missing.vcf")), QStringLiteral("文件不存在")),
                           ContactMsg::NoImportFile}));
    // The three refusals come before the backup is made, so a file that cannot be imported does
    // not replace an earlier copy.
    EXPECT_FALSE(QFileInfo::exists(s.BackupFilePath()));

    struct Cancel : IImportProgress {
        bool ImportProgress(qint64, qint64) override { return false; }
    } cancel;
    QByteArray many;
    // Progress is the only way to cancel, so the test relies on 600 cards being enough for at
    // least one report. Each card also asks for a new group, and the unchanged row count covers
    // that group as well as the contacts.
    for (int i = 0; i < 600; ++i)
        many += Card(QStringLiteral("FN:人%1\r\nCATEGORIES:新组\r\n").arg(i).toUtf8().constData());
    const QString file = Path(QStringLiteral("many.vcf"));
    WriteBytes(file, many);
    const int rows = s.Table()->GetItemCount();
    const VCardImportResult r = ImportVCard(s, file, DuplicateSkip, &cancel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(s.Table()->GetItemCount(), rows);
}

// A file whose every card is already there (skipped) brings nothing in and
// leaves the copy of the import before as it was.
TEST_F(VCardStoreTest, AnImportOfNothingKeepsTheEarlierCopy)
{
    TContactStore& s = Opened();
    const QString file = DataFile("phone30.vcf");
    ASSERT_TRUE(StartVCardImport(s, file, DuplicateSkip, ui).started);
    const QByteArray copy = ReadBytes(s.BackupFilePath());
    ASSERT_FALSE(copy.isEmpty());
    s.SaveStore();
    // Makes sure the test can fail: if the store file still equalled the copy, a second backup
    // would look the same and go unnoticed.
    ASSERT_NE(ReadBytes(s.ContactFilePath()), copy);
    ui.messages.clear();
    const VCardImportRun again = StartVCardImport(s, file, DuplicateSkip, ui);
    EXPECT_TRUE(again.started);
    EXPECT_EQ(again.result.added + again.result.updated, 0);
    EXPECT_EQ(ReadBytes(s.BackupFilePath()), copy);
}

TEST_F(VCardStoreTest, ExportOfOneGroupTakesItsWholeSubtree)
{
    TContactStore& s = Opened();
    VCardExportOptions options;
    options.groupRow = FindGroupByPath(s, QStringLiteral("同事"));
    ASSERT_EQ(options.groupRow, 2);
    // A separator at the end of the path is ignored; a name that is not found gives -1.
    EXPECT_EQ(FindGroupByPath(s, QStringLiteral("同事/公司1/")), 3);
    EXPECT_EQ(FindGroupByPath(s, QStringLiteral("同事/无")), -1);
    const QString file = Path(QStringLiteral("group.vcf"));
    ASSERT_TRUE(ExportVCard(s, file, options, ui));
    const QString text = QString::fromUtf8(ReadBytes(file));
    EXPECT_TRUE(text.contains(QStringLiteral("FN:李三\r\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("CATEGORIES:同事/公司1\r\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("张三")));
    // Exporting part of the book gives UIDs only to the contacts it writes, so the rest of the
    // store stays unchanged.
    EXPECT_TRUE(s.Table()->GetItem(4)->Text(kContactUidColumn).isEmpty()) << "a contact outside got a UID";

    // On a contact the current group is its parent; on a group it is the group itself.
    s.SetCurrentRow(5); // 李三, inside 公司1
    EXPECT_EQ(CurrentGroupRow(s), 3);
    s.SetCurrentRow(2);
    EXPECT_EQ(CurrentGroupRow(s), 2);
}

TEST_F(VCardStoreTest, DeclinedOverwriteWritesNothing)
{
    TContactStore& s = Opened();
    const QString file = Path(QStringLiteral("old.vcf"));
    WriteBytes(file, "keep");
    // The single answer declines the question about overwriting. The export then stops without a
    // message, since the user has just made that choice.
    ui.answers = {false};
    EXPECT_FALSE(ExportVCard(s, file, {}, ui));
    EXPECT_EQ(ReadBytes(file), QByteArray("keep"));
    EXPECT_TRUE(ui.messages.isEmpty());
}

} // namespace
} // namespace nimbrel
