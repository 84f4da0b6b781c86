/*
 * Runs password lists through import and export and compares what comes out with what went in.
 * Most import tests parse a text literal into entries and check those directly; the round trips go
 * further, from a table through export bytes and the parser into a fresh table by way of
 * ApplyImport. Whole tables are compared through EntriesOf, which turns a table into a multiset of
 * plain tuples. The write-failure tests set counters in the shared TestFileFaults state and must
 * reset it before other file work follows. The last two tests exchange databases with the real
 * keepassxc-cli and are skipped where it is not installed.
 */
#include "passbox/PassboxExport.h"
#include "passbox/PassboxImport.h"
#include "passbox/PassboxStore.h"

#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/FormatLimits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>
#include <tuple>

using namespace nimbrel;
using namespace nimbrel::passbox;

namespace {

// One entry as the tree shows it: category path, then the five fields.
using Entry = std::tuple<QString, QString, QString, QString, QString, QString>;

// Tests pass 0 and 1 as parent rows into this table, so they rely on FillPassboxFirstUse putting
// categories at those two rows. They also rely on it adding no entries, since the expected counts
// cover just what a test adds itself.
std::unique_ptr<TDataTable> FirstUseTable()
{
    auto table = std::make_unique<TDataTable>();
    FillPassboxFirstUse(*table);
    return table;
}

// Climbs from `row` through the Parent values until one is negative, putting each title in front,
// so the outermost category comes first: "Deep" under "子分类" under row 1 gives "<title of row
// 1>/子分类/Deep". A negative `row` gives an empty string.
QString PathOf(const TDataTable& table, int row)
{
    QStringList steps;
    for (int r = row; r >= 0; r = int(table.GetItem(r)->Value(NodeCol::Parent)))
        steps.prepend(table.GetItem(r)->Text(kColTitle));
    return steps.join(QLatin1Char('/'));
}

// A multiset makes the comparison independent of row order while still counting equal entries, so
// an entry imported twice does not pass as one. Category rows are left out, which means an empty
// category makes no difference here.
std::multiset<Entry> EntriesOf(const TDataTable& table)
{
    std::multiset<Entry> out;
    for (const PassboxTreeRow& node : PassboxTreeRows(table)) {
        const TRow& row = *table.GetItem(node.row);
        if (row.Value(NodeCol::Kind) != NodeKind::Item)
            continue;
        // The path is built from the parent, so it names the category without the entry's own
        // title. The password is read with EntryPassword, the counterpart of SetEntryPassword
        // below, because its cell does not hold the plain text.
        out.emplace(PathOf(table, int(row.Value(NodeCol::Parent))), row.Text(kColTitle), row.Text(kColAccount),
                    EntryPassword(row), row.Text(kColUrl), row.Text(kColNote));
    }
    return out;
}

// `parent` is a row index, not the number given as third argument to AppendNodeRow.
TRow* AddEntry(TDataTable& table, int parent, const QString& title, const QString& account, const QString& password,
               const QString& url, const QString& note)
{
    // The number grows with the row count, so entries added one after another get different ones:
    // with 5 rows present the next entry gets 105. Starting from 100 also keeps them clear of the
    // 50 that SampleTable gives its category.
    TRow* row = AppendNodeRow(table, parent, 100 + table.GetItemCount(), title, NodeKind::Item);
    row->GetItem(kColAccount).SetText(account);
    SetEntryPassword(*row, password);
    row->GetItem(kColUrl).SetText(url);
    row->GetItem(kColNote).SetText(note);
    return row;
}

// The first-use box with awkward values: quotes, commas, line breaks, a
// formula-like password, markup, non-ASCII text, a nested category.
std::unique_ptr<TDataTable> SampleTable()
{
    auto table = FirstUseTable();
    AddEntry(*table, 0, QStringLiteral("Example, \"Inc\""), QStringLiteral("alice"), QStringLiteral("=cmd|' /C calc'!A0"),
             QStringLiteral("https://example.com/login?a=1&b=2"), QStringLiteral("line 1\nline 2, \"quoted\""));
    AddEntry(*table, 1, QStringLiteral("邮箱 <工作>"), QStringLiteral("bob@example.org"), QStringLiteral("p<&>\"'w"), QString(),
             QString());
    // The nested category is appended after two entries, so its row is not known beforehand; the
    // next call asks GetIndex for it.
    TRow* sub = AppendNodeRow(*table, 1, 50, QStringLiteral("子分类"), NodeKind::Group);
    AddEntry(*table, sub->GetIndex(), QStringLiteral("Deep"), QString(), QStringLiteral("  spaces  "),
             QStringLiteral("ftp://files"), QStringLiteral("@SUM(1+1)"));
    return table;
}

// The QByteArray is built from a C string and ends at the first NUL, so test texts must not
// contain one. A refused file throws PassboxTransferError, which fails a test that expected
// entries.
std::optional<ImportedFile> Parse(const char* text, PasswordFileFormat format = PasswordFileFormat::Auto)
{
    return ParsePasswordFile(QByteArray(text), format, QStringLiteral("test.csv"));
}

// An empty result means that nothing was thrown, so a `contains` check on it fails, as it should
// for a file that was wrongly accepted. Other exception types are not caught and fail the test by
// themselves.
QString ErrorOf(const QByteArray& bytes, PasswordFileFormat format = PasswordFileFormat::Auto)
{
    try {
        ParsePasswordFile(bytes, format, QStringLiteral("bad.csv"));
    } catch (const PassboxTransferError& e) {
        return e.userMessage();
    }
    return {};
}

} // namespace

// Each sample has one record, with the columns in the order its program writes them, and is read
// twice: once with the format left to detection and once with it named. Both ways must give the
// same fields.
TEST(PassboxImport, EachCsvFormatMapsItsColumns)
{
    struct Case {
        const char* text;
        PasswordFileFormat format;
        ImportedEntry expected;
    };
    // What the samples pin down: the KeePassXC path "Passwords/Mail/Work" loses its first step,
    // the root group, and becomes Mail, Work. Chrome and Firefox have no folders, so their entries
    // go to DefaultImportCategory. Firefox has no title column either, and the host of the address
    // stands in. Bitwarden's extra columns are added to the note after a blank line, whereas the
    // empty TOTP of the KeePassXC sample adds nothing.
    const Case cases[] = {
        {"\xEF\xBB\xBF\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\",\"Last "
         "Modified\",\"Created\"\n"
         "\"Passwords/Mail/Work\",\"Gmail\",\"bob\",\"s,e\"\"c\",\"https://mail\",\"a\nb\",\"\",\"0\",\"x\",\"y\"\n",
         PasswordFileFormat::KeePassXcCsv,
         {{QStringLiteral("Mail"), QStringLiteral("Work")},
          QStringLiteral("Gmail"),
          QStringLiteral("bob"),
          QStringLiteral("s,e\"c"),
          QStringLiteral("https://mail"),
          QStringLiteral("a\nb")}},
        {"name,url,username,password,note\r\nexample.com,https://example.com/,ann,pw1,hello\r\n",
         PasswordFileFormat::ChromeCsv,
         {{DefaultImportCategory()},
          QStringLiteral("example.com"),
          QStringLiteral("ann"),
          QStringLiteral("pw1"),
          QStringLiteral("https://example.com/"),
          QStringLiteral("hello")}},
        {"\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\",\"timeCreated\","
         "\"timeLastUsed\",\"timePasswordChanged\"\n"
         "\"https://www.mozilla.org\",\"fx\",\"pw2\",,\"https://www.mozilla.org\",\"{1}\",\"1\",\"2\",\"3\"\n",
         PasswordFileFormat::FirefoxCsv,
         {{DefaultImportCategory()},
          QStringLiteral("www.mozilla.org"),
          QStringLiteral("fx"),
          QStringLiteral("pw2"),
          QStringLiteral("https://www.mozilla.org"),
          QString()}},
        {"folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
         "Social/Chat,1,login,Matrix,my note,\"pin: 1234\",0,https://matrix.org,mx,pw3,otpauth://x\n",
         PasswordFileFormat::BitwardenCsv,
         {{QStringLiteral("Social"), QStringLiteral("Chat")},
          QStringLiteral("Matrix"),
          QStringLiteral("mx"),
          QStringLiteral("pw3"),
          QStringLiteral("https://matrix.org"),
          QStringLiteral("my note\n\nfields: pin: 1234\nTOTP: otpauth://x")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(PasswordFileFormatName(c.format).toStdString());
        EXPECT_EQ(DetectPasswordFileFormat(QByteArray(c.text)), c.format);
        // Naming the format takes a different way in than Auto, so a mapping that works only after
        // detection would show up here.
        for (const PasswordFileFormat asked : {PasswordFileFormat::Auto, c.format}) {
            const std::optional<ImportedFile> file = Parse(c.text, asked);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->format, c.format);
            ASSERT_EQ(file->entries.size(), 1u);
            const ImportedEntry& e = file->entries.front();
            EXPECT_EQ(e.category, c.expected.category);
            EXPECT_EQ(e.title, c.expected.title);
            EXPECT_EQ(e.account, c.expected.account);
            EXPECT_EQ(e.password, c.expected.password);
            EXPECT_EQ(e.url, c.expected.url);
            EXPECT_EQ(e.note, c.expected.note);
        }
    }
}

TEST(PassboxImport, BadFilesAreRefusedWithAMessage)
{
    // Unknown header, a header of another format than asked, an unclosed
    // quote (with its line), text that is not UTF-8, XML values that are
    // still encrypted, broken XML.
    EXPECT_TRUE(ErrorOf("a,b,c\n1,2,3\n").contains(QStringLiteral("无法识别")));
    // The header is a valid Chrome one. It is refused because Firefox was asked for, so a named
    // format is not quietly replaced by the one detected.
    EXPECT_TRUE(ErrorOf("name,url,username,password\n", PasswordFileFormat::FirefoxCsv).contains(QStringLiteral("表头")));
    EXPECT_TRUE(ErrorOf("name,url,username,password\nx,y,z,w\n\"open,1,2,3\n").contains(QStringLiteral("第 3 行")));
    // The bytes FF and FE cannot occur in UTF-8 at all, so no decoding of this field could
    // succeed.
    EXPECT_TRUE(ErrorOf("name,url,username,password\nx,y,\xff\xfe,w\n").contains(QStringLiteral("UTF-8")));
    EXPECT_TRUE(ErrorOf("<KeePassFile><Root><Group><Name>R</Name><Entry><String><Key>Password</Key>"
                        "<Value Protected=\"True\">AbCd</Value></String></Entry></Group></Root></KeePassFile>")
                    .contains(QStringLiteral("加密")));
    EXPECT_TRUE(ErrorOf("<KeePassFile><Root><Group><Name>R</Name><Entry>").contains(QStringLiteral("第")));
    // The XML reader's own English texts never reach the user.
    for (const char* broken : {"<KeePassFile><Root><Group><Name>R</Name><Entry>", "<KeePassFile><Root></Group>"}) {
        const QString message = ErrorOf(broken);
        EXPECT_TRUE(message.contains(QStringLiteral("XML"))) << message.toStdString();
        // The file name is removed first because "bad.csv" itself has a run of three small
        // letters. After that, such a run means an English word has slipped through; "XML" in
        // capitals does not match.
        EXPECT_FALSE(QString(message).remove(QStringLiteral("bad.csv")).contains(QRegularExpression(QStringLiteral("[a-z]{3,}"))))
            << message.toStdString();
    }
}

// A value longer than a cell of the password box holds would leave a box
// that no longer opens once saved: such a file is refused; one at the limit
// is taken.
TEST(PassboxImport, AFieldBeyondTheCellLimitRefusesTheFile)
{
    // Builds a file with one entry whose note is `note`; `extra` is put inside the same entry,
    // after the note, for further fields.
    auto xml = [](const QByteArray& note, const QByteArray& extra = {}) {
        return "<KeePassFile><Root><Group><Name>R</Name><Entry><String><Key>Title</Key><Value>t</Value></String>"
               "<String><Key>Notes</Key><Value>"
            + note + "</Value></String>" + extra + "</Entry></Group></Root></KeePassFile>";
    };
    const qsizetype limit = limits::kMaxCellChars;
    const QString tooLong = ErrorOf(xml(QByteArray(limit + 1, 'n')));
    EXPECT_TRUE(tooLong.contains(QStringLiteral("超过上限"))) << tooLong.toStdString();
    // An extra field joins the note ("PIN: 1"): together they are too long.
    EXPECT_TRUE(ErrorOf(xml(QByteArray(limit - 4, 'n'), "<String><Key>PIN</Key><Value>1</Value></String>"))
                    .contains(QStringLiteral("超过上限")));
    // A password is kept sealed: 800 000 Chinese characters seal to more
    // than a cell holds.
    EXPECT_TRUE(
        ErrorOf(xml("n", "<String><Key>Password</Key><Value>" + QString(800000, QChar(0x5BC6)).toUtf8() + "</Value></String>"))
            .contains(QStringLiteral("超过上限")));
    // The pointer from constData stays valid because the temporary array lives until the end of
    // the whole statement, and Parse has made its own copy by then.
    const std::optional<ImportedFile> atLimit = Parse(xml(QByteArray(limit, 'n')).constData());
    ASSERT_TRUE(atLimit);
    ASSERT_EQ(atLimit->entries.size(), 1u);
    EXPECT_EQ(atLimit->entries[0].note.size(), limit);
}

// The recycle bin is identified in Meta by the UUID "BIN=", which the second group carries. Of the
// four entries in the text, the one in History and the one in the bin must be dropped, leaving
// two.
TEST(PassboxImport, KeePassXmlSkipsHistoryAndRecycleBinAndKeepsExtraFields)
{
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<KeePassFile><Meta><RecycleBinEnabled>True</RecycleBinEnabled><RecycleBinUUID>BIN=</RecycleBinUUID></Meta>
<Root><Group><UUID>ROOT=</UUID><Name>Passwords</Name>
  <Entry><String><Key>Title</Key><Value>In root</Value></String>
    <String><Key>Password</Key><Value ProtectInMemory="True">r&amp;t</Value></String>
    <String><Key>PIN</Key><Value>4321</Value></String>
    <History><Entry><String><Key>Title</Key><Value>Old version</Value></String></Entry></History></Entry>
  <Group><UUID>BIN=</UUID><Name>Recycle Bin</Name>
    <Entry><String><Key>Title</Key><Value>Deleted</Value></String></Entry></Group>
  <Group><UUID>G=</UUID><Name>Bank</Name>
    <Entry><String><Key>Title</Key><Value>Card</Value></String></Entry></Group>
</Group></Root></KeePassFile>)";
    const std::optional<ImportedFile> file = Parse(xml);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->entries.size(), 2u);
    EXPECT_EQ(file->entries[0].title, QStringLiteral("In root"));
    // An entry directly in the root group takes the root's name as its category, since it would
    // have none otherwise. For "Card" the root is left out and just "Bank" remains.
    EXPECT_EQ(file->entries[0].category, QStringList{QStringLiteral("Passwords")});
    EXPECT_EQ(file->entries[0].password, QStringLiteral("r&t"));
    EXPECT_EQ(file->entries[0].note, QStringLiteral("PIN: 4321"));
    EXPECT_EQ(file->entries[1].category, QStringList{QStringLiteral("Bank")});
}

// The import's own XML reader gives the entries Qt's reader gives, or hands
// over to it; so both ways of reading agree on every file, good or bad.
TEST(PassboxImport, FastXmlReaderAgreesWithTheStandardReader)
{
    // Reduces an outcome to its entries, or nullopt when the file is refused. The wording of
    // errors is therefore not compared, just whether both readers refuse.
    auto read = [](const QByteArray& xml, bool standard) -> std::optional<std::vector<ImportedEntry>> {
        try {
            std::optional<ImportedFile> f = standard
                ? ParseKeePassXmlStandard(xml, QStringLiteral("x"))
                : ParsePasswordFile(xml, PasswordFileFormat::KeePassXml, QStringLiteral("x"));
            return f ? std::optional(std::move(f->entries)) : std::nullopt;
        } catch (const PassboxTransferError&) {
            return std::nullopt;
        }
    };
    // The varied value goes into Notes and a plain Title follows it, so a reader that stops at the
    // wrong place after the value also loses the title.
    auto entry = [](const char* value) {
        return "<KeePassFile><Root><Group><Name>R</Name><Entry><String><Key>Notes</Key>" + QByteArray(value)
            + "</String><String><Key>Title</Key><Value>t</Value></String></Entry></Group></Root></KeePassFile>";
    };
    // Values that should read well are mixed with malformed ones. In the CDATA case the text "]]>"
    // is split over two sections, because it would end a single one: the value is "<raw> & ]]>".
    // In the line-break case XML turns both CR LF and a lone CR into LF, giving "line", "break"
    // and "end" on three lines.
    const QByteArray cases[] = {
        entry("<Value>a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; &#65;&#x4E2D;</Value>"),
        entry("<Value><![CDATA[<raw> & ]]]]><![CDATA[>]]></Value>"),
        entry("<Value>line\r\nbreak\rend</Value>"),
        entry("<Value>x<!-- note -->y<?pi z?></Value>"),
        entry("<Value/>"),
        entry("<Value ProtectInMemory='True' >single quotes</Value>"),
        entry("<Value>\xE4\xB8\xAD\xE6\x96\x87</Value>"),
        entry("<Value>bad &unknown; entity</Value>"),
        entry("<Value>bad &#0; char</Value>"),
        entry("<Value>\x01 control</Value>"),
        entry("<Value>\xC3\x28 bad utf-8</Value>"),
        entry("<Value>a]]>b</Value>"),
        entry("<Value>child <b>element</b></Value>"),
        entry("<Value>unclosed"),
        entry("<Value a=\"1\" a=\"2\">dup</Value>"),
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + entry("<Value>caf\xE9</Value>"),
        "<!DOCTYPE KeePassFile>" + entry("<Value>d</Value>"),
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->" + entry("<Value>bom</Value>") + "\n",
        entry("<Value>trailing</Value>") + "junk",
        QByteArray("<KeePassFile><Meta><Generator>KeePassXC</Generator><Times a=\"x\"><T/></Times></Meta><Root><Group>"
                   "<Name>G</Name><Group><Name>H</Name><Entry><String><Key>Title</Key><Value>deep</Value></String>"
                   "<History><Entry><String><Key>Title</Key><Value>old</Value></String></Entry></History></Entry>"
                   "</Group></Group></Root></KeePassFile>"),
    };
    int good = 0;
    for (const QByteArray& xml : cases) {
        SCOPED_TRACE(xml.toStdString());
        const auto standard = read(xml, true);
        const auto ours = read(xml, false);
        ASSERT_EQ(ours.has_value(), standard.has_value());
        // Both refused the file, which counts as agreement; there are no entries to compare.
        if (!ours)
            continue;
        ++good;
        ASSERT_EQ(ours->size(), standard->size());
        for (size_t i = 0; i < ours->size(); ++i) {
            EXPECT_EQ((*ours)[i].category, (*standard)[i].category);
            EXPECT_EQ((*ours)[i].title, (*standard)[i].title);
            EXPECT_EQ((*ours)[i].note, (*standard)[i].note);
        }
    }
    // Two readers that refused everything would agree as well. Requiring at least 9 accepted files
    // keeps the comparison from passing empty.
    EXPECT_GE(good, 9);
}

// The table starts with one entry that matches the third CSV record in title, account and address
// but has another password and sits in another category.
TEST(PassboxImport, ApplyReusesCategoriesAndSkipsOrKeepsDuplicates)
{
    const char* csv = "name,url,username,password\n"
                      "site,https://a,ann,one\n"
                      "site,https://a,ann,two\n" // same title, account and address as the line above
                      "site,https://b,ann,three\n";
    // Each policy starts from a fresh table, because the imports below fill the table they are
    // given.
    for (const PassboxDuplicates policy : {PassboxDuplicates::Skip, PassboxDuplicates::Keep}) {
        auto table = FirstUseTable();
        AddEntry(*table, 0, QStringLiteral("site"), QStringLiteral("ann"), QStringLiteral("old"), QStringLiteral("https://b"),
                 QString());
        const std::optional<ImportedFile> file = Parse(csv);
        ASSERT_TRUE(file);
        const ImportCounts first = ApplyImport(*table, *file, policy);
        // With Skip, record one is new, record two repeats record one, and record three repeats
        // the entry already in the table: 1 imported, 2 skipped. The differing passwords "one" and
        // "two" do not make a record distinct, and duplicates inside the file count like those in
        // the table.
        if (policy == PassboxDuplicates::Skip) {
            EXPECT_EQ(first.imported, 1);
            EXPECT_EQ(first.skippedDuplicate, 2);
        } else {
            EXPECT_EQ(first.imported, 3);
            EXPECT_EQ(first.skippedDuplicate, 0);
        }
        EXPECT_EQ(first.categoriesCreated, 1);
        // A second import finds the category "导入" and creates none.
        const ImportCounts second = ApplyImport(*table, *file, PassboxDuplicates::Keep);
        EXPECT_EQ(second.categoriesCreated, 0);
        EXPECT_EQ(second.imported, 3);
        int categories = 0;
        // The entries themselves are titled "site", so a match on the title counts category rows.
        for (const PassboxTreeRow& node : PassboxTreeRows(*table))
            categories += table->GetItem(node.row)->Text(kColTitle) == DefaultImportCategory() ? 1 : 0;
        EXPECT_EQ(categories, 1);
    }
}

// The progress callback stops the read by returning false: `++calls < 2` is true on the first call
// and false on the second. A cancelled read returns an empty optional and does not throw.
TEST(PassboxImport, CancelledReadGivesNothing)
{
    // The 3000 records make the file long enough for progress to be reported more than once; a
    // short one might be finished before the second call.
    QByteArray csv = "name,url,username,password\n";
    for (int i = 0; i < 3000; ++i)
        csv += "n" + QByteArray::number(i) + ",u,a,p\n";
    int calls = 0;
    const auto cancelled = ParsePasswordFile(csv, PasswordFileFormat::Auto, QStringLiteral("x"), [&](qint64 done, qint64 total) {
        EXPECT_LE(done, total);
        return ++calls < 2;
    });
    EXPECT_FALSE(cancelled);
    // Exactly 2 also shows that the callback is not called again once it has refused.
    EXPECT_EQ(calls, 2);
}

// Exports the awkward sample in both formats of our own, lets detection find the format again, and
// imports into a fresh table. Comparing whole entry sets covers the category paths as well as the
// fields, including the outer spaces of "  spaces  ".
TEST(PassboxExport, OurExportImportsBackTheSameEntries)
{
    const auto source = SampleTable();
    for (const PasswordExportFormat format : {PasswordExportFormat::KeePassXcCsv, PasswordExportFormat::KeePassXml}) {
        SCOPED_TRACE(int(format));
        const QByteArray bytes = PassboxExportBytes(*source, format);
        EXPECT_EQ(DetectPasswordFileFormat(bytes),
                  format == PasswordExportFormat::KeePassXml ? PasswordFileFormat::KeePassXml : PasswordFileFormat::KeePassXcCsv);
        // Values verbatim: the formula-like password has no mark in front.
        if (format == PasswordExportFormat::KeePassXcCsv) {
            EXPECT_TRUE(bytes.contains("\"=cmd|' /C calc'!A0\""));
        }
        const std::optional<ImportedFile> file = ParsePasswordFile(bytes, PasswordFileFormat::Auto, QStringLiteral("x"));
        ASSERT_TRUE(file);
        // The target gets the same first-use categories as the source but no entries, so Skip
        // finds nothing to skip and all 3 entries must arrive.
        auto target = std::make_unique<TDataTable>();
        FillPassboxFirstUse(*target);
        const ImportCounts counts = ApplyImport(*target, *file, PassboxDuplicates::Skip);
        EXPECT_EQ(counts.imported, 3);
        EXPECT_EQ(counts.categoriesCreated, 1); // only "子分类"; the first-use ones are found
        EXPECT_EQ(EntriesOf(*target), EntriesOf(*source));
    }
}

// The first export must succeed, since its result serves as the old file for the failing second
// one.
TEST(PassboxExport, FileIsOwnerOnlyAndAFailedWriteKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    const auto table = SampleTable();
    const ExportCounts counts = ExportPassbox(*table, path, PasswordExportFormat::KeePassXcCsv);
    EXPECT_EQ(counts.entries, 3);
    // Masks out the owner's bits and requires the read and write bits of group and others to be
    // clear, because the file holds the passwords in plain text.
    EXPECT_EQ(QFileInfo(path).permissions()
                  & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    const QByteArray before = PassboxExportBytes(*table, PasswordExportFormat::KeePassXcCsv);
    // Makes the first rename fail. The new content therefore must not have touched the file at
    // `path` before that step.
    TestFileFaults().failRenameAt = 1;
    EXPECT_THROW(ExportPassbox(*table, path, PasswordExportFormat::KeePassXml), PassboxTransferError);
    // The fault counters are shared by the whole test program; left set, they could break file
    // work in later tests.
    TestFileFaults() = FileFaults{};
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The failed export asked for XML, so a file that still starts with the CSV header must be the
    // old one.
    EXPECT_TRUE(file.readAll().startsWith("\"Group\""));
    file.remove();
}

// A large box goes to the file in pieces: every entry arrives and reads back,
// and a write failing partway (on the second piece) keeps the old file.
TEST(PassboxExport, ALargeBoxIsWrittenInPiecesAndAFailureMidwayKeepsTheOldFile)
{
    QTemporaryDir dir;
    const auto table = FirstUseTable();
    // The notes alone come to 2000 * 100 = 200 000 bytes, already above the 3 * 64 * 1024 = 196
    // 608 checked below, so the size holds for both formats.
    for (int i = 0; i < 2000; ++i)
        AddEntry(*table, 0, QStringLiteral("站点 %1").arg(i), QStringLiteral("user%1").arg(i), QStringLiteral("pw-%1").arg(i),
                 QStringLiteral("https://example.com/%1").arg(i), QString(100, QLatin1Char('n')));
    for (const PasswordExportFormat format : {PasswordExportFormat::KeePassXcCsv, PasswordExportFormat::KeePassXml}) {
        SCOPED_TRACE(int(format));
        const QString path = dir.filePath(QStringLiteral("big.out"));
        ASSERT_EQ(ExportPassbox(*table, path, format).entries, 2000);
        // Kept in memory as the reference for the comparison after the failed write.
        const QByteArray whole = ReadWholeFile(path);
        ASSERT_GT(whole.size(), 3 * 64 * 1024);
        const std::optional<ImportedFile> back = ParsePasswordFile(whole, PasswordFileFormat::Auto, path);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->entries.size(), 2000u);
        EXPECT_EQ(back->entries.back().password, QStringLiteral("pw-1999"));

        TestFileFaults().failWriteAt = 2;
        EXPECT_THROW(ExportPassbox(*table, path, format), PassboxTransferError);
        // The counter starts at 2 and has to be used up. This proves that the export failed at the
        // second write and not earlier for some other reason.
        EXPECT_EQ(TestFileFaults().failWriteAt, 0) << "the second piece was written";
        TestFileFaults() = FileFaults{};
        EXPECT_EQ(ReadWholeFile(path), whole);
    }
}

// ---- With the real keepassxc-cli ------------------------------------------------

namespace {

// Finds the program on the search path and runs one command per call. Present must be checked
// first, since Run would otherwise start an empty program name.
class KeePassXcCli {
public:
    KeePassXcCli() : m_program(QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"))) {}
    bool Present() const { return !m_program.isEmpty(); }
    // Runs one command with `input` on standard input; returns standard output.
    QString Run(const QStringList& args, const QString& input, int* status = nullptr)
    {
        QProcess p;
        p.start(m_program, args);
        p.write(input.toUtf8());
        // Closing the channel gives the program end of input, so a prompt beyond the supplied
        // lines ends instead of waiting until the timeout.
        p.closeWriteChannel();
        if (!p.waitForFinished(60000))
            p.kill();
        // After a kill this waits until the process is really gone, so the exit status and output
        // read below are final. If it had already finished, the call returns at once.
        p.waitForFinished();
        // A crashed or killed process gives -1, so a check for 0 does not mistake it for success.
        if (status)
            *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        m_lastError = QString::fromUtf8(p.readAllStandardError());
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    // Holds the error output of the latest Run alone; read it before the next call.
    const QString& LastError() const { return m_lastError; }

private:
    QString m_program;
    QString m_lastError;
};

} // namespace

// Builds a database with the command line tool, exports it as XML and imports that, so the reader
// meets what KeePassXC really writes and not a hand-made sample.
TEST(PassboxKeePassXc, DatabaseExportedByKeePassXcImportsEveryField)
{
    KeePassXcCli cli;
    if (!cli.Present())
        GTEST_SKIP() << "keepassxc-cli is not installed";
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("t.kdbx"));
    // The line break is part of the value, as it answers a password prompt on standard input.
    // Creating the database needs the password twice, hence `pw + pw` there.
    const QString pw = QStringLiteral("db-pw\n");
    int status = 0;
    cli.Run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), QStringLiteral("-t"), QStringLiteral("100"),
             db},
            pw + pw, &status);
    ASSERT_EQ(status, 0) << cli.LastError().toStdString();
    // "Mail" has to exist before "Mail/Work" can be made in it, and both before the entries below
    // are added.
    cli.Run({QStringLiteral("mkdir"), QStringLiteral("-q"), db, QStringLiteral("Mail")}, pw, &status);
    ASSERT_EQ(status, 0) << cli.LastError().toStdString();
    cli.Run({QStringLiteral("mkdir"), QStringLiteral("-q"), db, QStringLiteral("Mail/Work")}, pw, &status);
    ASSERT_EQ(status, 0) << cli.LastError().toStdString();
    struct Added {
        QString path, user, password, url, notes;
    };
    const std::vector<Added> added = {
        {QStringLiteral("Top"), QStringLiteral("root-user"), QStringLiteral("r00t&<pw>"), QStringLiteral("https://top"),
         QStringLiteral("first\nsecond")},
        {QStringLiteral("Mail/Gmail"), QStringLiteral("bob"), QStringLiteral("s\"e,c"), QStringLiteral("https://mail"),
         QStringLiteral("工作邮箱")},
        {QStringLiteral("Mail/Work/Office"), QStringLiteral("office"), QStringLiteral("=1+1"), QString(), QString()},
    };
    for (const Added& a : added) {
        QStringList args{QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"), a.user, QStringLiteral("-p")};
        if (!a.url.isEmpty())
            args << QStringLiteral("--url") << a.url;
        if (!a.notes.isEmpty())
            args << QStringLiteral("--notes") << a.notes;
        args << db << a.path;
        // Two prompts are answered in this order: the database password first, then the password
        // of the new entry, which `-p` asks for.
        cli.Run(args, pw + a.password + QLatin1Char('\n'), &status);
        ASSERT_EQ(status, 0) << cli.LastError().toStdString();
    }
    const QString xmlPath = dir.filePath(QStringLiteral("export.xml"));
    {
        const QString xml = cli.Run(
            {QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("xml"), db}, pw, &status);
        ASSERT_EQ(status, 0) << cli.LastError().toStdString();
        // Declared in this inner block so that the file is flushed and closed when the block ends;
        // ReadPasswordFile might otherwise see it incomplete.
        QFile out(xmlPath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(xml.toUtf8());
    }
    const std::optional<ImportedFile> file = ReadPasswordFile(xmlPath, PasswordFileFormat::Auto);
    // Removes the plain-text passwords before the next ASSERT, which could leave the test early.
    QFile::remove(xmlPath);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->format, PasswordFileFormat::KeePassXml);
    auto table = FirstUseTable();
    ApplyImport(*table, *file, PassboxDuplicates::Skip);
    std::multiset<Entry> expected;
    for (const Added& a : added) {
        QStringList path = a.path.split(QLatin1Char('/'));
        // takeLast shortens `path`, so it must come before the category is formed:
        // "Mail/Work/Office" gives the title "Office" and leaves "Mail/Work", while "Top" leaves
        // nothing.
        const QString title = path.takeLast();
        // Entries of the root group go to a category named after it.
        const QString category = path.isEmpty() ? QStringLiteral("Passwords") : path.join(QLatin1Char('/'));
        expected.emplace(category, title, a.user, a.password, a.url, a.notes);
    }
    const std::multiset<Entry> got = EntriesOf(*table);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected);
}

// The opposite direction: KeePassXC must accept our XML, list each entry at its path and show the
// same field values.
TEST(PassboxKeePassXc, OurXmlImportsIntoKeePassXc)
{
    KeePassXcCli cli;
    if (!cli.Present())
        GTEST_SKIP() << "keepassxc-cli is not installed";
    QTemporaryDir dir;
    const auto table = SampleTable();
    const QString xmlPath = dir.filePath(QStringLiteral("ours.xml"));
    ExportPassbox(*table, xmlPath, PasswordExportFormat::KeePassXml);
    const QString db = dir.filePath(QStringLiteral("ours.kdbx"));
    const QString pw = QStringLiteral("db-pw\n");
    int status = 0;
    cli.Run({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"), QStringLiteral("-t"), QStringLiteral("100"),
             xmlPath, db},
            pw + pw, &status);
    QFile::remove(xmlPath);
    ASSERT_EQ(status, 0) << cli.LastError().toStdString();
    // The listing is recursive and flattened, so each line is a full path that can be compared
    // with "category/title". It may also contain lines for groups; the test looks just for the
    // entries.
    const QStringList listed =
        cli.Run({QStringLiteral("ls"), QStringLiteral("-q"), QStringLiteral("-R"), QStringLiteral("-f"), db}, pw, &status)
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(status, 0) << cli.LastError().toStdString();
    int shown = 0;
    for (const Entry& e : EntriesOf(*table)) {
        // None of the sample titles contains a slash, so the joined path leads to exactly one
        // entry, and the same string serves for `show`.
        const QString path = std::get<0>(e) + QLatin1Char('/') + std::get<1>(e);
        EXPECT_TRUE(listed.contains(path)) << path.toStdString();
        const QString show =
            cli.Run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-s"), QStringLiteral("-a"),
                     QStringLiteral("UserName"), QStringLiteral("-a"), QStringLiteral("Password"), QStringLiteral("-a"),
                     QStringLiteral("URL"), QStringLiteral("-a"), QStringLiteral("Notes"), db, path},
                    pw, &status);
        ASSERT_EQ(status, 0) << path.toStdString() << cli.LastError().toStdString();
        // The attributes are printed in the order asked, each ended by a line break, which matches
        // tuple fields 2 to 5. An empty one leaves an empty line: "邮箱 <工作>", with no address or
        // note, ends in two of them after its password.
        EXPECT_EQ(show,
                  std::get<2>(e) + QLatin1Char('\n') + std::get<3>(e) + QLatin1Char('\n') + std::get<4>(e) + QLatin1Char('\n')
                      + std::get<5>(e) + QLatin1Char('\n'))
            << path.toStdString();
        ++shown;
    }
    // Guards against a loop that ran over fewer entries than the sample has and so checked too
    // little.
    EXPECT_EQ(shown, 3);
}
