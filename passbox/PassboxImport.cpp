/*
 * Turns password exports from other programs into entries and adds them to the password box table.
 * Reading comes first and leaves the table alone: ParsePasswordFile settles the format, a CSV or
 * XML reader fills an ImportedFile, and one overlong field refuses the whole file. ApplyImport is
 * the separate second step: it seals the passwords, finds duplicates, then appends categories and
 * items. Faults in a file are thrown as PassboxTransferError, while an empty optional tells the
 * caller that the progress callback asked to stop. XML goes to a quick, strict reader first and is
 * read again with Qt's reader if that one gives up.
 */
#include "passbox/PassboxImport.h"

#include "core/Csv.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/FormatLimits.h"
#include "core/ImportText.h"
#include "core/SecureBytes.h"
#include "passbox/PassboxStore.h"
#include "ui/widgets/DataTreeModel.h"

#include <QDir>
#include <QHash>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

namespace nimbrel {

using namespace passbox;

namespace {

constexpr int kProgressEvery = 512; // records or entries between two progress calls
// Bounds the recursion of ReadGroup, which calls itself once per nested group. The root group
// starts with an empty path, so 64 levels are read and a 65th is refused.
constexpr int kMaxGroupDepth = 64;

// Indexed by the numeric value of PasswordFileFormat, so the order must be that of the enum.
// PasswordFileFormatFromName walks the same six names; a new format needs a name here and a higher
// bound there.
const QString kFormatNames[] = {QStringLiteral("auto"),       QStringLiteral("keepass-xml"), QStringLiteral("keepassxc-csv"),
                                QStringLiteral("chrome-csv"), QStringLiteral("firefox-csv"), QStringLiteral("bitwarden-csv")};

QString Shown(const QString& name)
{
    return QDir::toNativeSeparators(name);
}

// The attribute tells the compiler that nothing after a call is reached, so the catch block in
// ReadPasswordFile, for one, needs no return of its own.
[[noreturn]] void Fail(const QString& message)
{
    throw PassboxTransferError(message);
}

// Progress of a read, asked every few records.
class Progress {
public:
    Progress(const ImportProgressFn& fn, qint64 total) : m_fn(fn), m_total(total) {}
    // False once the person cancelled.
    bool Step(qint64 done)
    {
        // The count goes up before the test, so the callback runs on the 512th call, the 1024th
        // and so on; 1000 entries give one call here and the last one from Finish. Without a
        // callback the read simply goes on.
        if (!m_fn || ++m_count % kProgressEvery != 0)
            return true;
        return m_fn(done, m_total);
    }
    // Reports the total as done, whatever the count stands at, and is the last chance to cancel:
    // false here discards a file that was read to its end.
    bool Finish() { return !m_fn || m_fn(m_total, m_total); }

private:
    // A reference, not a copy, so the callback has to outlive this object.
    const ImportProgressFn& m_fn;
    // The unit is the caller's choice: bytes for XML, characters for CSV, entries in ApplyImport.
    qint64 m_total;
    int m_count = 0;
};

// Extra fields that have no column of their own go to the end of the note,
// one "name: value" a line, so nothing of the file is lost.
void AppendToNote(QString& note, const QString& name, const QString& value)
{
    if (value.isEmpty())
        return;
    // A blank line parts the note's own text from the extras, which then follow line by line.
    // "abc" with fields and TOTP becomes "abc", a blank line, the fields line and right below it
    // the TOTP line: the first call puts in the double break, and the second finds it and adds a
    // single one.
    if (!note.isEmpty())
        note += note.contains(QStringLiteral("\n\n")) || note.endsWith(QLatin1Char('\n')) ? QStringLiteral("\n")
                                                                                          : QStringLiteral("\n\n");
    note += name + QStringLiteral(": ") + value;
}

bool AllEmpty(const ImportedEntry& e)
{
    // The category is not tested: the readers set one even for a blank record, so counting it
    // would let blank records through.
    return e.title.isEmpty() && e.account.isEmpty() && e.password.isEmpty() && e.url.isEmpty() && e.note.isEmpty();
}

// A group path as the CSV formats write it ("Root/Mail/Work"): the first step
// is the database's root group and is dropped when more follow.
QStringList CategoryFromGroupPath(const QString& path, bool firstIsRoot)
{
    QStringList steps;
    // Empty steps, as from a leading or doubled slash, are dropped rather than turned into
    // nameless categories.
    for (const QString& s : path.split(QLatin1Char('/')))
        if (!s.trimmed().isEmpty())
            steps << s.trimmed();
    // "Root/Mail/Work" gives Mail and Work, while "Root" alone is kept, so that its entries still
    // have a category.
    if (firstIsRoot && steps.size() > 1)
        steps.removeFirst();
    // At least one step is guaranteed; with none, ApplyImport would put the entry at the top
    // level, outside any category.
    if (steps.isEmpty())
        steps << DefaultImportCategory();
    return steps;
}

QString TitleFromUrl(const QString& url)
{
    // Text without a scheme has no host and is used whole. An empty address gives an empty title,
    // for which EntryTitle later puts in a placeholder.
    const QUrl parsed(url.trimmed());
    const QString host = parsed.host();
    return host.isEmpty() ? url.trimmed() : host;
}

QString DecodeUtf8(const QByteArray& bytes, const QString& name)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    // Bad bytes decode to replacement characters, which could change a password unnoticed, so the
    // file is refused instead.
    if (decoder.hasError())
        Fail(QStringLiteral("“%1”不是 UTF-8 编码的文本，无法导入。").arg(Shown(name)));
    // A byte order mark left in place would become part of the first column's name, and the header
    // would not be recognised.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

// ---- CSV --------------------------------------------------------------------

QStringList HeaderNames(const QStringList& header)
{
    QStringList names;
    // Lower case lets FormatOfHeader and CsvColumns::Get compare with lower-case literals:
    // "httpRealm" is found as "httprealm". Positions are kept, as ParseCsv uses them as column
    // numbers.
    for (const QString& h : header)
        names << h.trimmed().toLower();
    return names;
}

// The order of the tests decides when a header meets several of them: one with name, url,
// username, password and httprealm is Firefox's, since that test comes before Chrome's. Auto as a
// result means that no format fits.
PasswordFileFormat FormatOfHeader(const QStringList& names)
{
    auto has = [&](const char* n) { return names.contains(QLatin1String(n)); };
    if (has("group") && has("title") && has("username") && has("password"))
        return PasswordFileFormat::KeePassXcCsv;
    if (has("login_password") && has("name") && has("type"))
        return PasswordFileFormat::BitwardenCsv;
    if (has("url") && has("username") && has("password") && has("httprealm"))
        return PasswordFileFormat::FirefoxCsv;
    if (has("name") && has("url") && has("username") && has("password"))
        return PasswordFileFormat::ChromeCsv;
    // Without httprealm, a file whose first column is url still counts as Firefox's. One that also
    // has a name column was already taken as Chrome's above.
    if (!names.isEmpty() && names.first() == QLatin1String("url") && has("username") && has("password"))
        return PasswordFileFormat::FirefoxCsv;
    return PasswordFileFormat::Auto;
}

// The columns of one CSV format, by header name; -1 where the file has none.
struct CsvColumns {
    QHash<QString, int> index;
    // A missing column and a record shorter than the header both give an empty string, so
    // ReadCsvEntry needs no checks of its own. The name has to be in lower case, like the keys.
    QString Get(const QStringList& record, const char* name) const
    {
        const int i = index.value(QLatin1String(name), -1);
        return i >= 0 && i < record.size() ? record[i] : QString();
    }
};

void ReadCsvEntry(PasswordFileFormat format, const CsvColumns& c, const QStringList& r, ImportedEntry& e)
{
    switch (format) {
    case PasswordFileFormat::KeePassXcCsv:
        e.category = CategoryFromGroupPath(c.Get(r, "group"), true);
        e.title = c.Get(r, "title");
        e.account = c.Get(r, "username");
        e.password = c.Get(r, "password");
        e.url = c.Get(r, "url");
        e.note = c.Get(r, "notes");
        AppendToNote(e.note, QStringLiteral("TOTP"), c.Get(r, "totp"));
        break;
    case PasswordFileFormat::ChromeCsv:
        e.category = QStringList{DefaultImportCategory()};
        e.url = c.Get(r, "url");
        e.title = c.Get(r, "name");
        // A login saved without a name is titled with the host of its address.
        if (e.title.isEmpty())
            e.title = TitleFromUrl(e.url);
        e.account = c.Get(r, "username");
        e.password = c.Get(r, "password");
        e.note = c.Get(r, "note");
        break;
    case PasswordFileFormat::FirefoxCsv:
        e.category = QStringList{DefaultImportCategory()};
        e.url = c.Get(r, "url");
        e.title = TitleFromUrl(e.url);
        e.account = c.Get(r, "username");
        e.password = c.Get(r, "password");
        break;
    case PasswordFileFormat::BitwardenCsv:
        // The folder path has no root step, so "Mail/Work" keeps both of its steps.
        e.category = CategoryFromGroupPath(c.Get(r, "folder"), false);
        e.title = c.Get(r, "name");
        e.account = c.Get(r, "login_username");
        e.password = c.Get(r, "login_password");
        e.url = c.Get(r, "login_uri");
        e.note = c.Get(r, "notes");
        AppendToNote(e.note, QStringLiteral("fields"), c.Get(r, "fields"));
        AppendToNote(e.note, QStringLiteral("TOTP"), c.Get(r, "login_totp"));
        break;
    // Auto and KeePassXml do not get this far: ParseCsv requires the format to equal the one found
    // in the header, and FormatOfHeader does not name either for a header it knows.
    default:
        break;
    }
}

std::optional<ImportedFile> ParseCsv(const QString& text, PasswordFileFormat format, const QString& name,
                                     const ImportProgressFn& progressFn)
{
    CsvReader reader(QStringView(text), CsvStrictness::Strict, QLatin1Char(','), CsvLimits::Rows());
    CsvRecord record;
    // If there is no record to read, this test passes and the header check below refuses the file,
    // as no format fits an empty header.
    if (reader.Next(record) && record.status != CsvRecordStatus::Ok)
        Fail(QStringLiteral("“%1”第 1 行的格式有误，无法导入。").arg(Shown(name)));
    const QStringList names = HeaderNames(record.fields);
    const PasswordFileFormat found = FormatOfHeader(names);
    if (format == PasswordFileFormat::Auto)
        format = found;
    // A format chosen by the user must fit the header too. Chrome chosen for a header of url,
    // username and password is refused, because FormatOfHeader takes that one for Firefox's.
    if (format == PasswordFileFormat::Auto || found != format)
        Fail(QStringLiteral("“%1”的第一行不是%2的表头，无法导入。")
                 .arg(Shown(name),
                      format == PasswordFileFormat::Auto ? QStringLiteral("可识别格式")
                                                         : QStringLiteral(" %1 ").arg(PasswordFileFormatCaption(format))));
    CsvColumns columns;
    // When a column name occurs twice, the first column counts.
    for (int i = 0; i < names.size(); ++i)
        if (!columns.index.contains(names[i]))
            columns.index.insert(names[i], i);

    ImportedFile file;
    file.format = format;
    Progress progress(progressFn, text.size());
    while (reader.Next(record)) {
        // Throwing here drops the entries read so far, so a CSV file is taken whole or not at all.
        if (record.status == CsvRecordStatus::BadQuoting)
            Fail(QStringLiteral("“%1”第 %2 行的格式有误（引号不成对），无法导入，密码箱没有改动。")
                     .arg(Shown(name))
                     .arg(record.line));
        if (record.status == CsvRecordStatus::TooLarge)
            Fail(QStringLiteral("“%1”第 %2 行的字段太多或太长，超出了本软件的限制，无法导入，密码箱没有改动。")
                     .arg(Shown(name))
                     .arg(record.line));
        // Records flagged blank pass uncounted, while a record whose fields all come out empty
        // adds to skippedEmpty.
        if (!record.blank) {
            ImportedEntry e;
            ReadCsvEntry(format, columns, record.fields, e);
            if (AllEmpty(e))
                ++file.skippedEmpty;
            else
                file.entries.push_back(std::move(e));
        }
        // Comes after ReadCsvEntry has read the fields, and covers records that gave no entry as
        // well.
        for (QString& field : record.fields)
            WipeString(field);
        // The entries gathered so far go with the local file object, whose destructor wipes their
        // passwords.
        if (!progress.Step(reader.Offset()))
            return std::nullopt;
    }
    if (!progress.Finish())
        return std::nullopt;
    return file;
}

// ---- KeePass 2 XML ----------------------------------------------------------

// The standard reader, with the few calls the KeePass reader below makes.
class QtXml {
public:
    // Read at compile time by KeePassXmlReader::Problem: true makes a fault throw, false makes the
    // reader give up. The template calls both readers by the same member names, so a call added to
    // one is needed in the other.
    static constexpr bool kReportsErrors = true;
    explicit QtXml(const QByteArray& bytes) : m_xml(bytes) {}
    bool readNextStartElement() { return m_xml.readNextStartElement(); }
    bool is(const char* name) const { return m_xml.name() == QLatin1String(name); }
    QString readElementText() { return m_xml.readElementText(); }
    void skipCurrentElement() { m_xml.skipCurrentElement(); }
    // The attributes belong to the start tag the reader stands on, so this must be asked before
    // readElementText moves on.
    bool valueProtected() const
    {
        return m_xml.attributes().value(QLatin1String("Protected")).compare(QLatin1String("True"), Qt::CaseInsensitive) == 0;
    }
    qint64 offset() const { return m_xml.characterOffset(); }
    bool failed() const { return m_xml.hasError(); }
    bool finish() { return !m_xml.hasError(); }
    // Keeps the two readers alike; Problem makes this call only in its branch for readers that do
    // not report errors.
    void giveUp() {}
    // Qt's own error texts are English: the user is told the kind of fault.
    QString reason() const
    {
        switch (m_xml.error()) {
        case QXmlStreamReader::PrematureEndOfDocumentError:
            return QStringLiteral("文件不完整，XML 提前结束");
        case QXmlStreamReader::UnexpectedElementError:
            return QStringLiteral("XML 中有不该出现的元素");
        case QXmlStreamReader::NotWellFormedError:
            return QStringLiteral("XML 的格式不正确");
        default:
            return QStringLiteral("XML 无法解析");
        }
    }
    qint64 lineNumber() const { return m_xml.lineNumber(); }
    QString errorString() const { return m_xml.errorString(); }

private:
    QXmlStreamReader m_xml;
};

// A reader for the plain UTF-8 XML that KeePass and KeePassXC write, several
// times faster than the standard one on large files. It understands
// elements, attributes, character and entity references, CDATA, comments
// and processing instructions; on anything else (a DOCTYPE, another
// encoding, bad UTF-8, markup that is not well-formed, text between
// elements) it gives up, and the file is read again with the standard
// reader, which then decides and reports the fault with its line.
class FastXml {
public:
    static constexpr bool kReportsErrors = false;
    // The buffer has held decoded values, passwords among them.
    ~FastXml() { WipeBytes(m_text); }
    FastXml(const FastXml&) = delete;
    FastXml& operator=(const FastXml&) = delete;
    // Keeps pointers into bytes instead of a copy, and m_stack and m_name are views into it too,
    // so bytes must stay alive and unchanged as long as the reader. The whole input is checked as
    // UTF-8 up front; after that a '<' or '&' byte cannot be part of a longer character, and the
    // parser can work byte by byte.
    explicit FastXml(const QByteArray& bytes) : m_begin(bytes.constData()), m_p(m_begin), m_end(m_begin + bytes.size())
    {
        if (!ValidUtf8(m_p, m_end)) {
            giveUp();
            return;
        }
        // Only m_p moves past the mark, so offset() still counts from the start of the file.
        if (m_end - m_p >= 3 && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0)
            m_p += 3;
        // The declaration has to be passed here, because SkipMisc gives up on anything that starts
        // with "<?".
        if (StartsWith("<?xml")) {
            const char* close = Find("?>");
            if (!close) {
                giveUp();
                return;
            }
            // The declaration as the standard reader takes it (version,
            // standalone), and UTF-8 the only encoding read here.
            const QByteArray decl(m_p, close + 2 - m_p);
            // The empty element is added because a declaration alone is no complete document and
            // would be reported as an error.
            QXmlStreamReader check(decl + "<a/>");
            while (!check.atEnd())
                check.readNext();
            const QString encoding = check.documentEncoding().toString().toLower();
            // A missing encoding means UTF-8 and passes. The byte check above cannot replace this
            // test: a file of plain ASCII bytes is valid UTF-8 and may still declare another
            // encoding.
            if (check.hasError() || (!encoding.isEmpty() && encoding != QLatin1String("utf-8"))) {
                giveUp();
                return;
            }
            m_p = close + 2;
        }
    }

    bool failed() const { return m_failed; }
    // Puts the reader into a final state in which the loops end by themselves: no input is left,
    // no element is open, and m_failed makes the reading calls return at once. m_failed is not
    // cleared again.
    void giveUp()
    {
        m_failed = true;
        m_p = m_end;
        m_stack.clear();
        m_selfClosing = false;
    }
    qint64 offset() const { return m_p - m_begin; }
    QString reason() const { return {}; }
    bool is(const char* name) const { return m_name == QByteArrayView(name); }
    bool valueProtected() const { return m_protected; }

    // Works like Qt's call of that name: true on the start tag of a child, false once the end tag
    // of the current element is consumed. The caller has to read or skip the child to its end
    // before asking again, or m_stack no longer matches the caller's loops. False also stands for
    // failure, which failed() tells apart.
    bool readNextStartElement()
    {
        if (m_failed)
            return false;
        // A self-closing element has no end tag in the text, so its end is delivered here by
        // popping it.
        if (m_selfClosing) {
            m_selfClosing = false;
            m_stack.pop_back();
            return false;
        }
        for (;;) {
            if (!SkipSpace())
                return false;
            if (m_p == m_end) {
                // Running out of input is a normal end only when no element is open.
                if (!m_stack.empty())
                    giveUp();
                return false;
            }
            if (*m_p != '<')
                return Fail(); // text between elements
            if (SkipMisc()) {
                if (m_failed)
                    return false;
                continue;
            }
            if (m_p + 1 < m_end && m_p[1] == '/')
                return EndTag();
            return StartTag();
        }
    }

    // Gathers text, CDATA and references as UTF-8 in m_text and decodes them in one go at the end
    // tag, which is consumed. A child element, a comment or a missing end makes the reader give
    // up. An empty result can therefore mean an empty element or a failure; failed() decides.
    QString readElementText()
    {
        if (m_failed)
            return {};
        if (m_selfClosing) {
            m_selfClosing = false;
            m_stack.pop_back();
            return {};
        }
        ResetText();
        while (m_p < m_end) {
            const char c = *m_p;
            if (c == '<') {
                // Tested before SkipMisc, which would give up on any "<!". The 9 is the length of
                // the opening marker, the 3 below that of the closing one.
                if (StartsWith("<![CDATA[")) {
                    const char* close = Find("]]>", m_p + 9);
                    if (!close)
                        break;
                    if (!AppendRaw(m_p + 9, close, true))
                        return {};
                    m_p = close + 3;
                } else if (SkipMisc()) {
                    return {};
                } else if (m_p + 1 < m_end && m_p[1] == '/') {
                    // EndTag returns false on success too, so the outcome is read from m_failed.
                    EndTag();
                    if (m_failed)
                        return {};
                    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                    QString text = decoder.decode(m_text);
                    // Done as soon as the text is decoded, so the bytes of a password do not lie
                    // in the buffer until the next value.
                    ResetText();
                    if (decoder.hasError()) {
                        giveUp();
                        return {};
                    }
                    return text;
                } else {
                    break; // a child element: not text
                }
            } else if (c == '&') {
                if (!Reference())
                    return {};
            } else {
                const char* stop = m_p;
                while (stop < m_end && *stop != '<' && *stop != '&')
                    ++stop;
                if (!AppendRaw(m_p, stop))
                    return {};
                m_p = stop;
            }
        }
        // Reached through a break or when the input runs out before the end tag; both are left to
        // the standard reader.
        ResetText();
        giveUp();
        return {};
    }

    // Jumps from '<' to '<' without building any text. The starting depth includes the element
    // itself: at depth 3 its children take the stack to 4 and back, and the loop ends when its own
    // end tag leaves 2.
    void skipCurrentElement()
    {
        if (m_failed)
            return;
        if (m_selfClosing) {
            m_selfClosing = false;
            m_stack.pop_back();
            return;
        }
        const size_t depth = m_stack.size();
        while (!m_failed && m_stack.size() >= depth) {
            const char* lt = static_cast<const char*>(std::memchr(m_p, '<', size_t(m_end - m_p)));
            if (!lt) {
                giveUp();
                return;
            }
            if (!CheckText(m_p, lt))
                return;
            m_p = lt;
            // CDATA makes the reader give up here, although readElementText accepts it.
            if (StartsWith("<![CDATA[") || SkipMisc()) {
                giveUp();
                return;
            }
            if (m_p + 1 < m_end && m_p[1] == '/') {
                EndTag();
            } else if (StartTag() && m_selfClosing) {
                // StartTag has pushed the element, and no end tag will come to pop it.
                m_selfClosing = false;
                m_stack.pop_back();
            }
        }
    }

    // Only comments, processing instructions and white space may follow.
    bool finish()
    {
        // Runs after the root element has closed. White space passes; a comment there also sends
        // the file to the standard reader, since SkipMisc gives up on what it recognises.
        while (!m_failed && m_p < m_end) {
            if (!SkipSpace() || m_p == m_end)
                break;
            if (*m_p != '<' || !SkipMisc())
                giveUp();
        }
        return !m_failed;
    }

private:
    // Hides the free Fail, which throws. Inside this class a fault sets the failed state and gives
    // false, so a bool method can end with it in one statement.
    bool Fail()
    {
        giveUp();
        return false;
    }
    bool StartsWith(const char* text) const
    {
        const size_t n = std::strlen(text);
        return size_t(m_end - m_p) >= n && std::memcmp(m_p, text, n) == 0;
    }
    const char* Find(const char* text, const char* from = nullptr) const
    {
        const char* start = from ? from : m_p;
        const QByteArrayView hay(start, m_end - start);
        const qsizetype at = hay.indexOf(QByteArrayView(text));
        return at < 0 ? nullptr : start + at;
    }
    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // ASCII names only. A name with another letter stops short at that letter, and since the
    // callers of Name accept nothing of the kind after a name, the reader gives up.
    static bool IsNameChar(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'
            || c == ':';
    }
    bool SkipSpace()
    {
        while (m_p < m_end && IsSpace(*m_p))
            ++m_p;
        return true;
    }
    // Markup other than elements at m_p ("<!" or "<?": comments, processing
    // instructions, DOCTYPE): KeePass writes none, so the standard reader
    // takes the file (true, failed). Else false.
    bool SkipMisc()
    {
        if (StartsWith("<!") || StartsWith("<?")) {
            giveUp();
            return true;
        }
        return false;
    }
    // Well-formed UTF-8 of XML characters: no overlong forms, surrogates,
    // U+FFFE, U+FFFF or code points above U+10FFFF.
    static bool ValidUtf8(const char* from, const char* to)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(from);
        const auto* end = reinterpret_cast<const unsigned char*>(to);
        while (p < end) {
            // Runs of ASCII eight bytes at a time.
            std::uint64_t word;
            // One mask tests the high bit of eight bytes at once, in any byte order; memcpy loads
            // them without requiring alignment.
            while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ull) == 0))
                p += 8;
            if (p == end)
                break;
            const unsigned char c = *p;
            if (c < 0x80) {
                ++p;
                continue;
            }
            int n = 0;
            char32_t code = 0;
            // The lead byte gives the number n of bytes that follow and the first bits of the
            // code. For 0xE2 0x82 0xAC, n is 2 and code goes from 0x2 to 0x82 to 0x20AC, which is
            // above the minimum 0x800 and passes.
            if ((c & 0xE0) == 0xC0) {
                n = 1;
                code = c & 0x1F;
            } else if ((c & 0xF0) == 0xE0) {
                n = 2;
                code = c & 0x0F;
            } else if ((c & 0xF8) == 0xF0) {
                n = 3;
                code = c & 0x07;
            } else {
                // A continuation byte without a lead byte, or a byte from 0xF8 up.
                return false;
            }
            // The character needs n bytes beyond p; with fewer left, the input is cut off inside
            // it.
            if (end - p <= n)
                return false;
            for (int i = 1; i <= n; ++i) {
                if ((p[i] & 0xC0) != 0x80)
                    return false;
                code = (code << 6) | (p[i] & 0x3F);
            }
            // The smallest code that needs n further bytes; anything below is an overlong form.
            // 0xC0 0x80 gives code 0 with n at 1, under 0x80, and is refused. Index 0 is not used,
            // as n is at least 1 here.
            static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
            if (code < kMin[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF)
                return false;
            p += n + 1;
        }
        return true;
    }
    // Text that is not kept (inside skipped elements) is checked as the
    // standard reader checks it: allowed characters and references only.
    bool CheckText(const char* from, const char* to)
    {
        for (const char* q = from; q < to; ++q) {
            const unsigned char c = static_cast<unsigned char>(*q);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return Fail();
            if (c == ']' && to - q >= 3 && q[1] == ']' && q[2] == '>')
                return Fail();
            if (c == '&') {
                // Reference works at m_p and appends to m_text, so m_p is lent to it and put back,
                // and the added bytes are cut off again. q is left on the semicolon for the loop
                // to step over. After a failure m_p is not restored, because giveUp has set it to
                // the end.
                const char* save = m_p;
                m_p = q;
                const qsizetype before = m_text.size();
                if (!Reference())
                    return false;
                m_text.truncate(before);
                q = m_p - 1;
                m_p = save;
            }
        }
        return true;
    }
    QByteArrayView Name()
    {
        const char* start = m_p;
        // A name begins with a letter, '_' or ':'. An empty view means that there is no name,
        // which each caller treats as a fault.
        if (m_p < m_end && (IsNameChar(*m_p) && !(*m_p >= '0' && *m_p <= '9') && *m_p != '-' && *m_p != '.'))
            ++m_p;
        else
            return {};
        while (m_p < m_end && IsNameChar(*m_p))
            ++m_p;
        return QByteArrayView(start, m_p - start);
    }
    // Gives false on success as well, because readNextStartElement passes the result on as "no
    // further child". The comparison with the top of the stack catches crossed tags, such as Entry
    // being closed while String is still open.
    bool EndTag()
    {
        m_p += 2;
        const QByteArrayView name = Name();
        SkipSpace();
        if (name.isEmpty() || m_p == m_end || *m_p != '>' || m_stack.empty() || m_stack.back() != name)
            return Fail();
        ++m_p;
        m_stack.pop_back();
        return false;
    }
    // Sets m_name, m_protected and m_selfClosing, which describe the latest start tag, so is() and
    // valueProtected() must be asked before reading on. Self-closing elements are pushed as well,
    // and the next call that deals with them pops them.
    bool StartTag()
    {
        ++m_p;
        m_name = Name();
        if (m_name.isEmpty())
            return Fail();
        m_protected = false;
        // Room to find repeated attributes without allocating; a tag with a ninth attribute makes
        // the reader give up.
        QByteArrayView seen[8];
        int count = 0;
        for (;;) {
            // Noted before SkipSpace passes it: an attribute must be separated by white space from
            // what stands before it, so a second one right after a closing quote is refused.
            const bool spaced = m_p < m_end && IsSpace(*m_p);
            SkipSpace();
            if (m_p == m_end)
                return Fail();
            if (*m_p == '>') {
                ++m_p;
                m_selfClosing = false;
                break;
            }
            if (*m_p == '/') {
                if (m_p + 1 >= m_end || m_p[1] != '>')
                    return Fail();
                m_p += 2;
                m_selfClosing = true;
                break;
            }
            if (!spaced)
                return Fail();
            const QByteArrayView attribute = Name();
            SkipSpace();
            if (attribute.isEmpty() || m_p == m_end || *m_p != '=')
                return Fail();
            ++m_p;
            SkipSpace();
            if (m_p == m_end || (*m_p != '"' && *m_p != '\''))
                return Fail();
            const char quote = *m_p++;
            const char* valueStart = m_p;
            while (m_p < m_end && *m_p != quote) {
                // Values with references, tabs or line breaks are left to the standard reader, so
                // what is accepted can be compared as it stands.
                if (*m_p == '<' || *m_p == '&' || static_cast<unsigned char>(*m_p) < 0x20)
                    return Fail();
                ++m_p;
            }
            if (m_p == m_end)
                return Fail();
            const QByteArrayView value(valueStart, m_p - valueStart);
            ++m_p;
            for (int i = 0; i < count; ++i)
                if (seen[i] == attribute)
                    return Fail();
            if (count == 8)
                return Fail();
            seen[count++] = attribute;
            // Compared without regard to case, like QtXml::valueProtected, so both readers agree
            // on what is protected.
            if (attribute == QByteArrayView("Protected"))
                m_protected = value.compare(QByteArrayView("True"), Qt::CaseInsensitive) == 0;
        }
        m_stack.push_back(m_name);
        return true;
    }
    // Text as written, line ends made "\n" as XML reads them; control
    // characters other than tab and line ends, and "]]>", give up.
    bool AppendRaw(const char* from, const char* to, bool cdata = false)
    {
        // run marks the start of what is not copied yet, so unchanged stretches are appended in
        // one go. For "a\r\nb" the carriage return makes the loop append "a" and a line feed, step
        // over the original line feed and set run to "b", which the last append takes.
        const char* run = from;
        for (const char* q = from; q < to; ++q) {
            const unsigned char c = static_cast<unsigned char>(*q);
            if (c >= 0x20 && c != ']')
                continue;
            if (c == ']') {
                // Inside CDATA the sequence cannot occur, as the caller has cut the text at the
                // first one.
                if (!cdata && to - q >= 3 && q[1] == ']' && q[2] == '>')
                    return Fail();
                continue;
            }
            if (c == '\t' || c == '\n')
                continue;
            if (c != '\r')
                return Fail();
            m_text.append(run, q - run);
            m_text += '\n';
            if (q + 1 < to && q[1] == '\n')
                ++q;
            run = q + 1;
        }
        m_text.append(run, to - run);
        return true;
    }
    // Empties the text buffer, overwriting what it held; its memory stays
    // for the next value.
    void ResetText()
    {
        // Has to come before the resize: afterwards size() is 0 and the used length is lost.
        if (!m_text.isEmpty())
            std::memset(m_text.data(), 0, size_t(m_text.size()));
        m_text.resize(0);
    }
    bool Reference()
    {
        // Looks at twelve bytes at most, so a stray '&' does not cause a search through the rest
        // of the file. The longest form without padding, "&#x10FFFF;", takes ten; longer ones,
        // padded with zeros, go to the standard reader.
        const char* semi = static_cast<const char*>(std::memchr(m_p, ';', std::min<qsizetype>(m_end - m_p, 12)));
        if (!semi)
            return Fail();
        const QByteArrayView ref(m_p + 1, semi - m_p - 1);
        m_p = semi + 1;
        if (ref == QByteArrayView("amp"))
            m_text += '&';
        else if (ref == QByteArrayView("lt"))
            m_text += '<';
        else if (ref == QByteArrayView("gt"))
            m_text += '>';
        else if (ref == QByteArrayView("quot"))
            m_text += '"';
        else if (ref == QByteArrayView("apos"))
            m_text += '\'';
        else if (ref.startsWith('#')) {
            bool ok = false;
            const bool hex = ref.startsWith("#x");
            const QByteArray digits(ref.data() + (hex ? 2 : 1), ref.size() - (hex ? 2 : 1));
            const uint code = digits.toUInt(&ok, hex ? 16 : 10);
            // The characters XML 1.0 allows. Surrogates such as 0xD800 are out, and so is 0, which
            // toUInt also returns when the digits cannot be read.
            const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF)
                || (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
            if (!ok || !allowed || ref.size() < 2 || (ref.startsWith("#x") && ref.size() < 3))
                return Fail();
            const char32_t c32 = code;
            // m_text holds UTF-8, so a code from 0x80 up adds several bytes: "&#xE9;" adds 0xC3
            // 0xA9.
            m_text += QString::fromUcs4(&c32, 1).toUtf8();
        } else {
            return Fail();
        }
        return true;
    }

    const char* m_begin;
    const char* m_p;
    const char* m_end;
    // The open elements, outermost first, as views into the input. Empty before the root element,
    // after its end and once the reader has given up.
    std::vector<QByteArrayView> m_stack;
    QByteArrayView m_name;
    // readElementText collects its value here; CheckText borrows the buffer and restores its
    // length.
    QByteArray m_text;
    // True from the start tag of a self-closing element until a call takes its end; meanwhile the
    // element is still on m_stack.
    bool m_selfClosing = false;
    bool m_protected = false;
    bool m_failed = false;
};

// What a KeePass file holds, read with either reader. With the fast one a
// fault only makes it give up (Read gives std::nullopt with GaveUp true).
template <class Reader> class KeePassXmlReader {
public:
    KeePassXmlReader(const QByteArray& bytes, const QString& name, const ImportProgressFn& progress)
        : m_xml(bytes), m_name(name), m_progress(progress, bytes.size())
    {}

    // Tells the two empty results of Read apart: true asks for a second read with the other
    // reader, false means that the user cancelled.
    bool GaveUp() const { return m_gaveUp; }

    // Goes through the document once. Each loop covers the children of one element and ends at its
    // end tag or on a failure, which is examined after the loops. An object can be used for one
    // read, since m_xml is consumed and m_file moved out.
    std::optional<ImportedFile> Read()
    {
        m_file.format = PasswordFileFormat::KeePassXml;
        if (!m_xml.readNextStartElement() || !m_xml.is("KeePassFile"))
            return Problem(QStringLiteral("不是 KeePass 2 XML 文件"));
        bool rootSeen = false;
        while (m_xml.readNextStartElement()) {
            // Meta has to come before Root for the recycle bin to be known when the groups are
            // read. A failure inside ReadMeta shows in the check after the loop.
            if (m_xml.is("Meta")) {
                ReadMeta();
            } else if (m_xml.is("Root")) {
                rootSeen = true;
                while (m_xml.readNextStartElement()) {
                    if (m_xml.is("Group")) {
                        QStringList path;
                        // ReadGroup has already called Problem if something was wrong; otherwise
                        // this is a cancel.
                        if (!ReadGroup(path))
                            return std::nullopt;
                    } else {
                        m_xml.skipCurrentElement();
                    }
                }
            } else {
                m_xml.skipCurrentElement();
            }
        }
        // Comes before the test of rootSeen, since a broken file would otherwise be reported as
        // one without a Root element.
        if (!m_xml.finish() || m_xml.failed())
            return Problem(m_xml.reason());
        if (!rootSeen)
            return Problem(QStringLiteral("没有 Root 元素"));
        if (!m_progress.Finish())
            return std::nullopt;
        return std::move(m_file);
    }

private:
    // The standard reader reports the fault; the fast one gives up.
    std::nullopt_t Problem(const QString& reason)
    {
        // The choice has to be made at compile time: FastXml has no lineNumber(), so this branch
        // would not compile for it. Here Fail throws, and the return below is reached by the fast
        // reader alone.
        if constexpr (Reader::kReportsErrors) {
            Fail(QStringLiteral("“%1”第 %2 行：%3，无法导入，密码箱没有改动。")
                     .arg(Shown(m_name))
                     .arg(m_xml.lineNumber())
                     .arg(reason));
        } else {
            Q_UNUSED(reason);
            m_xml.giveUp();
            m_gaveUp = true;
        }
        return std::nullopt;
    }

    void ReadMeta()
    {
        while (m_xml.readNextStartElement()) {
            if (m_xml.is("RecycleBinUUID"))
                m_recycleBin = m_xml.readElementText().trimmed();
            else if (m_xml.is("RecycleBinEnabled"))
                m_recycleBinEnabled = m_xml.readElementText().trimmed().compare(QLatin1String("True"), Qt::CaseInsensitive) == 0;
            else
                m_xml.skipCurrentElement();
        }
    }

    bool IsRecycleBin(const QString& uuid) const
    {
        // Without the test for an empty UUID, a file that names no recycle bin would match a group
        // whose UUID is empty.
        return m_recycleBinEnabled && !uuid.isEmpty() && uuid == m_recycleBin
            && uuid != QLatin1String("AAAAAAAAAAAAAAAAAAAAAA==");
    }

    // One group with its entries and subgroups; false when cancelled or the
    // fast reader gave up. The recycle bin's content (deleted entries) is
    // left out.
    bool ReadGroup(QStringList& path)
    {
        // path is shared by the whole recursion: a level adds its name and takes it off at the
        // end, so the length is the depth. After a false return it is left as it is, because the
        // whole read is abandoned.
        if (path.size() >= kMaxGroupDepth) {
            Problem(QStringLiteral("分组嵌套过深"));
            return false;
        }
        bool named = false;
        bool skip = false;
        while (m_xml.readNextStartElement()) {
            // Set by the UUID element, so that has to stand before the entries and subgroups it
            // rules out. From then on children are passed over whole, nested groups included.
            if (skip) {
                m_xml.skipCurrentElement();
            } else if (m_xml.is("UUID")) {
                skip = IsRecycleBin(m_xml.readElementText().trimmed());
            } else if (m_xml.is("Name")) {
                path << m_xml.readElementText();
                named = true;
            } else if (m_xml.is("Entry")) {
                // A group without a name still needs its level in path; otherwise the name of a
                // subgroup would slide into the place of the root, which ReadEntry cuts off.
                EnsureNamed(path, named);
                if (!ReadEntry(path))
                    return false;
                if (!m_progress.Step(m_xml.offset()))
                    return false;
            } else if (m_xml.is("Group")) {
                EnsureNamed(path, named);
                if (!ReadGroup(path))
                    return false;
            } else {
                m_xml.skipCurrentElement();
            }
        }
        // The loop ends in the same way at the end tag and on a failure; here the two are told
        // apart.
        if (m_xml.failed()) {
            Problem(m_xml.reason());
            return false;
        }
        if (named)
            path.removeLast();
        return true;
    }

    static void EnsureNamed(QStringList& path, bool& named)
    {
        if (!named) {
            path << QString();
            named = true;
        }
    }

    bool ReadEntry(const QStringList& path)
    {
        ImportedEntry e;
        // The root group stands for the database: its subgroups are the
        // top-level categories; entries in the root itself go to a category
        // named after it.
        QStringList category = path.size() > 1 ? path.mid(1) : path;
        // With the path Database, Mail, Work the category is Mail, Work; an entry directly in
        // Database gets Database. Nameless steps, like those EnsureNamed adds, take the default
        // name.
        for (QString& step : category)
            if (step.trimmed().isEmpty())
                step = DefaultImportCategory();
        e.category = category;
        QStringList extras;
        while (m_xml.readNextStartElement()) {
            if (m_xml.is("String")) {
                QString key;
                QString value;
                // Key and value are collected first and assigned after the loop, so their order in
                // the file does not matter.
                while (m_xml.readNextStartElement()) {
                    if (m_xml.is("Key")) {
                        key = m_xml.readElementText();
                    } else if (m_xml.is("Value")) {
                        // The fast reader gives up here; the standard one then meets the same
                        // value and throws with its line number.
                        if (m_xml.valueProtected()) {
                            Problem(QStringLiteral("受保护的值已加密（这是数据库内部的 XML，请用导出功能另存为 XML）"));
                            return false;
                        }
                        value = m_xml.readElementText();
                    } else {
                        m_xml.skipCurrentElement();
                    }
                }
                if (key == QLatin1String("Title"))
                    e.title = value;
                else if (key == QLatin1String("UserName"))
                    e.account = value;
                else if (key == QLatin1String("Password"))
                    e.password = value;
                else if (key == QLatin1String("URL"))
                    e.url = value;
                else if (key == QLatin1String("Notes"))
                    e.note = value;
                else if (!value.isEmpty())
                    extras << key << value;
                WipeString(value);
            } else {
                // History (older versions of the entry), times, icons, auto-type.
                m_xml.skipCurrentElement();
            }
        }
        if (m_xml.failed()) {
            // e has not joined m_file yet, so the destructor of ImportedFile would not reach this
            // password.
            WipeString(e.password);
            Problem(m_xml.reason());
            return false;
        }
        // The list holds names and values in turn. The extras wait until now because Notes may
        // come after them in the file, and assigning it would overwrite lines already added.
        for (qsizetype i = 0; i + 1 < extras.size(); i += 2)
            AppendToNote(e.note, extras[i], extras[i + 1]);
        for (QString& x : extras)
            WipeString(x);
        if (AllEmpty(e))
            ++m_file.skippedEmpty;
        else
            m_file.entries.push_back(std::move(e));
        return true;
    }

    Reader m_xml;
    QString m_name;
    Progress m_progress;
    ImportedFile m_file;
    QString m_recycleBin;
    bool m_recycleBinEnabled = false;
    bool m_gaveUp = false;
};

std::optional<ImportedFile> ReadKeePassXml(const QByteArray& bytes, const QString& name, const ImportProgressFn& progress)
{
    {
        // The enclosing block ends the fast reader, together with the entries it had gathered,
        // before the second read begins.
        KeePassXmlReader<FastXml> fast(bytes, name, progress);
        std::optional<ImportedFile> file = fast.Read();
        // A cancel must not set off a second read, so an empty result is passed on unless the
        // reader gave up. The second read has its own Progress, so the callback sees the position
        // start over.
        if (file || !fast.GaveUp())
            return file;
    }
    // Something the fast reader does not take: the standard reader decides.
    return KeePassXmlReader<QtXml>(bytes, name, progress).Read();
}

// The separator keeps the parts distinct: without it, title "ab" with account "c" would equal
// title "a" with account "bc".
QString DuplicateKey(const QString& title, const QString& account, const QString& url)
{
    return title + QChar(0x1F) + account + QChar(0x1F) + url;
}

// Used both for comparing and for storing, so that importing a file again finds its untitled
// entries under the placeholder.
QString EntryTitle(const ImportedEntry& e)
{
    return e.title.isEmpty() ? QStringLiteral("（无标题）") : e.title;
}

// A field longer than a cell of the password box holds could be saved but
// never read back: the whole file is refused, like any other error in it.
void RefuseOverlongEntries(const ImportedFile& file, const QString& name)
{
    for (std::size_t i = 0; i < file.entries.size(); ++i) {
        const ImportedEntry& e = file.entries[i];
        // Passwords are measured apart and sealed for it only above a quarter of the limit, as
        // sealing is slow. The quarter comes from the worst case of the encoding: 300 characters
        // of three bytes each are 900 bytes, or 1200 characters in base64.
        qsizetype longest = std::max({e.title.size(), e.account.size(), e.url.size(), e.note.size()});
        for (const QString& category : e.category)
            longest = std::max(longest, category.size());
        // The password is kept sealed, in base64 of its UTF-8 bytes: up to
        // four times as long as typed.
        if (e.password.size() > limits::kMaxCellChars / 4)
            longest = std::max(longest, SealEntryPassword(e.password).size());
        // The number in the message counts the kept entries from 1, so empty ones left out by the
        // readers are not included. For a password the length is that of its sealed form.
        if (longest > limits::kMaxCellChars)
            Fail(QStringLiteral("“%1”的第 %2 个条目有一个字段长 %3 个字符，超过上限 %4 个，无法导入，密码箱没有改动。")
                     .arg(Shown(name))
                     .arg(i + 1)
                     .arg(longest)
                     .arg(limits::kMaxCellChars));
    }
}

} // namespace

// ---- Public -----------------------------------------------------------------

ImportedFile::~ImportedFile()
{
    // Runs on every way out of the reading functions that destroys the file object, so their early
    // returns need no wiping of their own for these entries.
    for (ImportedEntry& e : entries)
        WipeString(e.password);
}

QString DefaultImportCategory()
{
    return QStringLiteral("导入");
}

QString PasswordFileFormatName(PasswordFileFormat format)
{
    return kFormatNames[static_cast<int>(format)];
}

// The match is exact, including case. An unknown name gives an empty result and not Auto, so the
// caller can tell it from "auto".
std::optional<PasswordFileFormat> PasswordFileFormatFromName(const QString& name)
{
    for (int i = 0; i < 6; ++i)
        if (kFormatNames[i] == name)
            return static_cast<PasswordFileFormat>(i);
    return std::nullopt;
}

QString PasswordFileFormatCaption(PasswordFileFormat format)
{
    // There is no default case, so that the compiler can warn when the enum gets a value without a
    // caption.
    switch (format) {
    case PasswordFileFormat::Auto:
        return QStringLiteral("自动识别");
    case PasswordFileFormat::KeePassXml:
        return QStringLiteral("KeePass 2 XML");
    case PasswordFileFormat::KeePassXcCsv:
        return QStringLiteral("KeePassXC CSV");
    case PasswordFileFormat::ChromeCsv:
        return QStringLiteral("Chrome / Edge CSV");
    case PasswordFileFormat::FirefoxCsv:
        return QStringLiteral("Firefox CSV");
    case PasswordFileFormat::BitwardenCsv:
        return QStringLiteral("Bitwarden CSV");
    }
    return {};
}

PasswordFileFormat DetectPasswordFileFormat(const QByteArray& head)
{
    // The first 4096 bytes are enough, so a whole file may be passed. The KeePassFile tag must lie
    // within them; other XML gives Auto, which here means not recognised.
    QByteArray start = head.left(4096);
    if (start.startsWith("\xEF\xBB\xBF"))
        start.remove(0, 3);
    const QByteArray trimmed = start.trimmed();
    if (trimmed.startsWith('<'))
        return trimmed.contains("<KeePassFile") ? PasswordFileFormat::KeePassXml : PasswordFileFormat::Auto;
    // The cut at 4096 bytes may fall inside a quoted field or a character, so the header is read
    // leniently here; ParseCsv reads it again in strict mode.
    const QString text = QString::fromUtf8(start);
    qsizetype pos = 0;
    QStringList header;
    ReadCsvRecord(text, pos, QLatin1Char(','), header, CsvStrictness::Lenient);
    return FormatOfHeader(HeaderNames(header));
}

std::optional<ImportedFile> ParsePasswordFile(const QByteArray& bytes, PasswordFileFormat format, const QString& name,
                                              const ImportProgressFn& progress)
{
    // A format given by the caller skips detection but is still checked later, by ParseCsv against
    // the header or by KeePassXmlReader::Read against the root element.
    if (format == PasswordFileFormat::Auto) {
        format = DetectPasswordFileFormat(bytes);
        if (format == PasswordFileFormat::Auto)
            Fail(QStringLiteral("无法识别“%1”的格式：请选择 KeePass 2 XML、KeePassXC、Chrome/Edge、Firefox 或 Bitwarden "
                                "导出的文件。")
                     .arg(Shown(name)));
    }
    std::optional<ImportedFile> file;
    if (format == PasswordFileFormat::KeePassXml) {
        file = ReadKeePassXml(bytes, name, progress);
    } else {
        // The CSV reader gets a view of this text, so it must stay intact until ParseCsv has
        // returned.
        QString text = DecodeUtf8(bytes, name);
        file = ParseCsv(text, format, name, progress);
        WipeString(text);
    }
    // Throws before the caller gets the file, so one overlong field stops the import as a whole. A
    // cancelled read has nothing to check.
    if (file)
        RefuseOverlongEntries(*file, name);
    return file;
}

std::optional<ImportedFile> ReadPasswordFile(const QString& path, PasswordFileFormat format, const ImportProgressFn& progress)
{
    QByteArray bytes;
    // Only the reading stands inside the try: its errors become the same exception type as format
    // errors, while those of the parse below pass unchanged.
    try {
        bytes = ReadImportBytes(path);
    } catch (const FileError& e) {
        Fail(QStringLiteral("无法读取“%1”：%2").arg(Shown(path), e.detail()));
    }
    std::optional<ImportedFile> file = ParsePasswordFile(bytes, format, path, progress);
    // The fast XML reader points into these bytes while parsing, so the wipe has to wait until
    // ParsePasswordFile is done.
    WipeBytes(bytes);
    return file;
}

std::optional<ImportedFile> ParseKeePassXmlStandard(const QByteArray& bytes, const QString& name)
{
    // Goes past the fast reader and the length check. Without a callback nobody can cancel and
    // faults throw, so a normal return carries a file. The temporary callback lives until the end
    // of this statement, long enough for the reference in Progress.
    return KeePassXmlReader<QtXml>(bytes, name, {}).Read();
}

std::vector<PassboxTreeRow> PassboxTreeRows(const TDataTable& table)
{
    // The model only reads the table.
    TDataTreeModel model;
    model.SetTable(const_cast<TDataTable*>(&table));
    model.Load();
    std::vector<PassboxTreeRow> rows;
    rows.reserve(static_cast<size_t>(model.NodeCount()));
    // The order is that of the model. A row for which the model has no node is absent from the
    // result, so callers see the table as the tree does.
    for (int k = 0; k < model.NodeCount(); ++k) {
        const TDataTreeNode* node = model.NodeByAbsoluteIndex(k);
        const TDataTreeNode* parent = node->Parent();
        // -1 marks a top-level node, the same value ApplyImport passes as parent for new top-level
        // rows.
        rows.push_back({node->GetIndex(), parent ? parent->GetIndex() : -1});
    }
    model.SetTable(nullptr);
    return rows;
}

// Gives one flag per entry, at the same index as in file.entries. The key leaves out password and
// note, so an entry that differs only in its password still counts as a duplicate.
std::vector<bool> FindDuplicates(const TDataTable& table, const ImportedFile& file)
{
    QSet<QString> seen;
    for (const PassboxTreeRow& node : PassboxTreeRows(table)) {
        const TRow* row = table.GetItem(node.row);
        // Categories have a title too and could otherwise match an entry that has neither account
        // nor address.
        if (row->Value(NodeCol::Kind) == NodeKind::Item)
            seen.insert(DuplicateKey(row->Text(kColTitle), row->Text(kColAccount), row->Text(kColUrl)));
    }
    std::vector<bool> duplicate;
    duplicate.reserve(file.entries.size());
    for (const ImportedEntry& e : file.entries) {
        const QString key = DuplicateKey(EntryTitle(e), e.account, e.url);
        // Asked before the key is added, so the first of several equal entries is kept: A, B, A
        // against an empty table gives false, false, true.
        duplicate.push_back(seen.contains(key));
        seen.insert(key);
    }
    return duplicate;
}

ImportCounts ApplyImport(TDataTable& table, const ImportedFile& file, PassboxDuplicates policy,
                         const ImportProgressFn& progressFn)
{
    ImportCounts counts;
    // Sealing the passwords is the long part of a large import, and it needs
    // nothing of the table: the progress calls (which may let a lock close
    // the store) all come before the table is first touched, and none after.
    std::vector<QString> sealed;
    sealed.reserve(file.entries.size());
    Progress progress(progressFn, static_cast<qint64>(file.entries.size()));
    for (const ImportedEntry& e : file.entries) {
        // sealed runs parallel to file.entries; the loop below takes the password of entry i from
        // sealed[i].
        sealed.push_back(SealEntryPassword(e.password));
        if (!progress.Step(static_cast<qint64>(sealed.size()))) {
            counts.cancelled = true;
            return counts;
        }
    }
    if (!progress.Finish()) {
        counts.cancelled = true;
        return counts;
    }

    // Has to see the table as it was before the import: once the rows below are added, the entries
    // would match themselves.
    const std::vector<bool> duplicate = FindDuplicates(table, file);

    // Living categories by (parent row, name), and the next free order under
    // each parent.
    std::map<std::pair<int, QString>, int> categories;
    QHash<int, qint64> nextOrder;
    for (const PassboxTreeRow& node : PassboxTreeRows(table)) {
        const int r = node.row;
        const TRow* row = table.GetItem(r);
        const int parent = node.parent;
        // Categories and items under one parent share a sequence: orders 0, 1 and 5 make the next
        // one 6, and gaps are not filled. A parent without children is not in the map and starts
        // at 0.
        nextOrder[parent] = std::max(nextOrder.value(parent, 0), row->Value(NodeCol::Order) + 1);
        // emplace keeps the first of several siblings with the same name, and new entries go to
        // that one.
        if (row->Value(NodeCol::Kind) == NodeKind::Group)
            categories.emplace(std::make_pair(parent, row->Text(kColTitle)), r);
    }
    auto append = [&](int parent, const QString& title, int kind) {
        const qint64 order = nextOrder.value(parent, 0);
        nextOrder[parent] = order + 1;
        return AppendNodeRow(table, parent, static_cast<int>(order), title, kind);
    };

    for (size_t i = 0; i < file.entries.size(); ++i) {
        // Decided before the walk through the categories, so a skipped entry leaves no empty
        // category behind. Under any other policy the entry is added next to the one it repeats.
        if (policy == PassboxDuplicates::Skip && duplicate[i]) {
            ++counts.skippedDuplicate;
            continue;
        }
        const ImportedEntry& e = file.entries[i];
        // Walks down from the top level, creating what is missing. With Mail at row 3, the path
        // Mail, Work first finds (-1, Mail) and sets parent to 3, then misses (3, Work) and
        // creates it there. The same name under another parent is a different category.
        int parent = -1;
        for (const QString& step : e.category) {
            const auto found = categories.find({parent, step});
            if (found != categories.end()) {
                parent = found->second;
                continue;
            }
            TRow* created = append(parent, step, NodeKind::Group);
            // Registered at once, so later entries with the same path reuse this row.
            categories.emplace(std::make_pair(parent, step), created->GetIndex());
            parent = created->GetIndex();
            ++counts.categoriesCreated;
        }
        TRow* row = append(parent, EntryTitle(e), NodeKind::Item);
        row->GetItem(kColAccount).SetText(e.account);
        row->GetItem(kColPassword).SetText(sealed[i]);
        row->GetItem(kColUrl).SetText(e.url);
        row->GetItem(kColNote).SetText(e.note);
        ++counts.imported;
    }
    // Categories are created only on the way to an entry that is then added, so with none imported
    // the table is unchanged and need not be saved.
    if (counts.imported > 0)
        table.SetDataChanged(true);
    return counts;
}

} // namespace nimbrel
