/*
 * Translates between parsed vCards and the address book's fields. Reading goes once through a
 * card's properties, puts the first value of a kind into its field and saves most surplus values
 * as captioned lines. What depends on the whole card (name, LABEL fallback, note) is settled after
 * that loop, because properties may come in any order. Writing takes a row's cells in a fixed
 * sequence and marks backup mail and blog with the same types the reader looks for, so they return
 * to their own fields. Both directions take the messenger properties from one field table, and the
 * group path travels as a single escaped category.
 */
#include "contacts/VCardMapping.h"

#include "core/DataTable.h"

#include <QDate>
#include <QHash>
#include <QUuid>

#include <algorithm>

namespace nimbrel {

namespace {

using R = VCardRole;

// Field-number order, as the schema has them.
constexpr VCardFieldMap kFieldTable[] = {
    {10, R::Name, "FN", ""},
    {11, R::Phone, "TEL", "CELL"},
    {12, R::Phone, "TEL", "HOME"},
    {13, R::Phone, "TEL", "WORK"},
    {14, R::Phone, "TEL", "FAX"},
    {15, R::Email, "EMAIL", ""},
    {16, R::Email, "EMAIL", "x-backup"},
    {18, R::Messenger, "X-QQ", ""},
    {17, R::Messenger, "IMPP", "msnim"},
    {31, R::Messenger, "X-UC", ""},
    {19, R::Messenger, "X-BAIDUHI", ""},
    {32, R::Messenger, "X-POPO", ""},
    {20, R::Messenger, "IMPP", "skype"},
    {33, R::Messenger, "X-FETION", ""},
    {34, R::Messenger, "X-WANGWANG", ""},
    {22, R::Web, "URL", ""},
    {21, R::Web, "URL", "x-blog"},
    {23, R::Text, "ROLE", ""},
    {24, R::Org, "ORG", ""},
    {36, R::OrgUnit, "ORG", ""},
    {25, R::Text, "TITLE", ""},
    {30, R::Birthday, "BDAY", ""},
    {26, R::Address, "ADR", "WORK"},
    {27, R::Postcode, "ADR", "WORK"},
    {28, R::Address, "ADR", "HOME"},
    {29, R::Postcode, "ADR", "HOME"},
    {35, R::Text, "NOTE", ""},
};
// A field added to the schema without a row here stops the build. The check compares counts alone,
// so a column entered twice in place of another would pass.
static_assert(std::size(kFieldTable) == SchemaFieldCount);

// Names for the columns that the code below addresses directly. They repeat the numbers in
// kFieldTable and have to change together with it.
constexpr int kName = 10, kMobile = 11, kHomePhone = 12, kWorkPhone = 13, kFax = 14;
constexpr int kEmail = 15, kEmail2 = 16, kSkype = 20, kMsn = 17;
constexpr int kWebsite = 22, kBlog = 21, kCompany = 24, kDepartment = 36;
constexpr int kBirthday = 30, kAddress = 26, kPostcode = 27, kHomeAddress = 28, kHomePostcode = 29, kNote = 35;

// The caption an overflow line in 备注 starts with.
QString OverflowCaption(int column)
{
    // Columns that share a caption also share one running number in CardFields, because its
    // counters are keyed by this text. 邮箱 and 备邮 are such a pair, and so are 网站 and 博客.
    switch (column) {
    case kMobile:
        return QStringLiteral("手机");
    case kHomePhone:
        return QStringLiteral("宅电");
    case kWorkPhone:
        return QStringLiteral("办公");
    case kFax:
        return QStringLiteral("传真");
    case kEmail:
    case kEmail2:
        return QStringLiteral("邮箱");
    case kWebsite:
    case kBlog:
        return QStringLiteral("网站");
    case kAddress:
        return QStringLiteral("地址");
    case kHomeAddress:
        return QStringLiteral("住址");
    case kCompany:
        return QStringLiteral("公司");
    case 18:
        return QStringLiteral("QQ");
    case kMsn:
        return QStringLiteral("MSN");
    case 31:
        return QStringLiteral("UC");
    case 19:
        return QStringLiteral("HI");
    case 32:
        return QStringLiteral("POPO");
    case kSkype:
        return QStringLiteral("Skype");
    case 33:
        return QStringLiteral("飞信");
    case 34:
        return QStringLiteral("旺旺");
    case kBirthday:
        return QStringLiteral("生日");
    case 23:
        return QStringLiteral("职业");
    case 25:
        return QStringLiteral("职务");
    default:
        return QStringLiteral("其他");
    }
}

bool IsCjk(QChar c)
{
    // A QChar is one UTF-16 unit, so ideographs beyond the basic plane arrive as two surrogates.
    // Any surrogate counts as CJK here, which takes in everything else outside that plane too.
    const char16_t u = c.unicode();
    return (u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || c.isSurrogate();
}

bool HasCjk(const QString& text)
{
    for (const QChar c : text)
        if (IsCjk(c))
            return true;
    return false;
}

bool AllCjk(const QString& text)
{
    // Without this an empty text would pass the loop and count as all Chinese.
    if (text.isEmpty())
        return false;
    // Surrogates are refused here although IsCjk accepts them. SplitPersonName counts and cuts by
    // UTF-16 unit, and a cut after one unit would tear a pair apart.
    for (const QChar c : text)
        if (!IsCjk(c) || c.isSurrogate())
            return false;
    return true;
}

// Collects the fields of one card; a second value of a filled kind goes to
// the overflow lines.
class CardFields {
public:
    // Keeps a reference, so the contact must outlive this object. ContactFromCard also writes some
    // fields of the same contact directly, and Put and PutEither see those values as filled.
    explicit CardFields(CardContact& c) : m_c(c) {}

    void Put(int column, const QString& value)
    {
        // An empty property neither occupies a field nor leaves a bare caption in the overflow
        // lines.
        if (value.isEmpty())
            return;
        QString& field = m_c.Field(column);
        if (field.isEmpty()) {
            field = value;
            return;
        }
        // The comparison is exact: the same number with other spacing counts as a second value and
        // gets a line.
        if (field == value)
            return; // the same value twice is kept once
        Overflow(column, value);
    }
    // The first free of two fields (邮箱/备邮, 网站/博客), else overflow.
    void PutEither(int first, int second, const QString& value)
    {
        if (value.isEmpty())
            return;
        // Overflow starts at 3 because the two fields already hold the first two values. Four
        // plain EMAIL properties go to 邮箱, 备邮, "邮箱3：…" and "邮箱4：…".
        if (m_c.Field(first).isEmpty())
            m_c.Field(first) = value;
        else if (m_c.Field(second).isEmpty())
            m_c.Field(second) = value;
        else
            Overflow(first, value, 3);
    }
    void Overflow(int column, const QString& value, int firstNumber = 2)
    {
        const QString caption = OverflowCaption(column);
        // A caption not seen before enters the hash as 0, which marks it as unused. firstNumber
        // therefore matters at the first overflow of a caption, and later ones go on counting from
        // there.
        int& n = m_counts[caption];
        if (n == 0)
            n = firstNumber;
        // The number is used first and raised afterwards: a second and a third mobile number
        // become "手机2：…" and "手机3：…".
        m_lines << caption + QString::number(n++) + QStringLiteral("：") + value;
    }
    // To be read after the last property has been handled, since each overflow adds a line.
    const QStringList& Lines() const { return m_lines; }

private:
    CardContact& m_c;
    QHash<QString, int> m_counts;
    QStringList m_lines;
};

// The order of the tests decides for numbers with several types. WORK with FAX is a fax number,
// and CELL with WORK or HOME is a mobile number, so the broad place types are tested last.
int PhoneColumn(const VCardProperty& p)
{
    if (p.HasType(u"FAX"))
        return kFax;
    if (p.HasType(u"CELL") || p.HasType(u"MOBILE") || p.HasType(u"IPHONE"))
        return kMobile;
    if (p.HasType(u"WORK"))
        return kWorkPhone;
    if (p.HasType(u"HOME"))
        return kHomePhone;
    // A number of no kind is taken for a mobile number: that is what phones
    // leave untyped.
    return kMobile;
}

QString StripScheme(const QString& value, QLatin1StringView scheme)
{
    // The scheme is passed without its colon, and the colon must follow it directly: "tel:123"
    // gives "123", while "telephone" stays whole. The size test comes before at() to keep the
    // index within the text.
    if (value.startsWith(scheme, Qt::CaseInsensitive) && value.size() > scheme.size() && value.at(scheme.size()) == u':')
        return value.mid(scheme.size() + 1);
    return value;
}

// A birthday as the address book writes dates ("-" between the parts).
QString BirthdayFromCard(const VCardProperty& p)
{
    QString text = UnescapeVCardText(p.value);
    // A birthday declared as text is kept word for word, even if it looks like a date.
    if (p.Param(u"VALUE").compare(QLatin1String("text"), Qt::CaseInsensitive) == 0)
        return text;
    QString date = text.trimmed();
    // Cuts off a time of day: "19850412T000000" becomes "19850412". Only the working copy is cut,
    // so a text that turns out to be no date is still returned whole at the end.
    const qsizetype t = date.indexOf(u'T');
    if (t > 0)
        date = date.left(t);
    // The validity check keeps eight characters that form no calendar date, such as "19851340",
    // from being turned into an empty text.
    if (date.size() == 8 && QDate::fromString(date, QStringLiteral("yyyyMMdd")).isValid())
        return QDate::fromString(date, QStringLiteral("yyyyMMdd")).toString(QStringLiteral("yyyy-MM-dd"));
    if (date.size() == 10 && QDate::fromString(date, QStringLiteral("yyyy-MM-dd")).isValid())
        return date;
    // A birthday without a year: "--0412" becomes "--04-12". BirthdayForCard recognises this
    // seven-character form and turns it back for version 4.
    if (date.size() == 6 && date.startsWith(QLatin1String("--")))
        return date.left(4) + u'-' + date.mid(4);
    return text;
}

// Builds one line of text from the parts of an ADR value. Part 5, the postal code, is left out
// because the caller stores it in a field of its own.
QString AddressText(const QStringList& c)
{
    // A value may have fewer than seven parts, and those that are absent read as empty.
    auto part = [&](int i) { return i < c.size() ? c[i].trimmed() : QString(); };
    const QString pobox = part(0), ext = part(1), street = part(2), locality = part(3), region = part(4), country = part(6);
    // A street alone (what this program writes) is taken as it is.
    if (pobox.isEmpty() && ext.isEmpty() && locality.isEmpty() && region.isEmpty() && country.isEmpty())
        return c.value(2);
    const QStringList all{pobox, ext, street, locality, region, country};
    bool chinese = false;
    for (const QString& s : all)
        chinese = chinese || HasCjk(s);
    // Chinese addresses run from the largest unit to the smallest without separators: region 广东
    // and locality 深圳 give "广东深圳". Chinese characters in a single part are enough to choose this
    // order for the whole address.
    if (chinese)
        return country + region + locality + street + ext + pobox;
    // Other addresses run from the smallest unit to the largest. Empty parts are dropped first so
    // that no doubled commas appear.
    QStringList parts;
    for (const QString& s : all)
        if (!s.isEmpty())
            parts << s;
    return parts.join(QStringLiteral(", "));
}

bool IsHome(const VCardProperty& p)
{
    // An address typed as both home and work, or not typed at all, goes to the work fields.
    return p.HasType(u"HOME") && !p.HasType(u"WORK");
}

// Properties that describe the file or another property, not the contact.
bool IsBookkeeping(const QString& name)
{
    // These names are skipped without an entry in CardContact::unmapped, so they are not listed as
    // something the import lost.
    return name == QLatin1String("VERSION") || name == QLatin1String("PRODID") || name == QLatin1String("REV")
        || name == QLatin1String("X-ABLABEL");
}

} // namespace

std::span<const VCardFieldMap> VCardFieldTable()
{
    // The table has static storage, so the span stays valid for the whole run and the caller owns
    // nothing.
    return kFieldTable;
}

QString NewContactUid(const TRow& row)
{
    // The result depends on the row identity alone, with nothing random in it. fromRfc4122 needs
    // 16 bytes and answers any other length with the null UUID, which would be the same for every
    // row.
    const RowId& id = row.GetId();
    const QByteArray bytes(reinterpret_cast<const char*>(id.data()), static_cast<qsizetype>(id.size()));
    return QStringLiteral("urn:uuid:") + QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
}

qsizetype LongestCellText(const CardContact& c)
{
    // Lengths are UTF-16 units. Group names are measured one by one and not as a joined path. For
    // a contact from ContactFromCard the note already includes the overflow lines, so many surplus
    // values can make it the longest text.
    qsizetype longest = c.uid.size();
    for (const QString& field : c.fields)
        longest = std::max(longest, field.size());
    for (const QString& group : c.groupPath)
        longest = std::max(longest, group.size());
    return longest;
}

bool CardContact::IsEmpty() const
{
    // A UID alone makes a contact non-empty, while a group path or unmapped names do not: a card
    // with nothing but CATEGORIES counts as empty.
    for (const QString& f : fields)
        if (!f.isEmpty())
            return false;
    return uid.isEmpty();
}

// Sorts each property into its field in one pass and then completes what needed the whole card.
// Where a kind can occur more than once, the first value in card order takes the field.
CardContact ContactFromCard(const VCard& card)
{
    CardContact c;
    CardFields put(c);
    // FN and N are gathered separately because either may come first, and N matters only if no FN
    // has text.
    QString fn;
    QStringList n;
    QString note;
    QString workLabel, homeLabel;
    bool categoriesSeen = false;

    for (const VCardProperty& p : card.properties) {
        const QString& name = p.name;
        if (IsBookkeeping(name))
            continue;
        if (name == QLatin1String("FN")) {
            // The first FN with text wins. Later ones are dropped without an overflow line.
            if (fn.isEmpty())
                fn = UnescapeVCardText(p.value);
        } else if (name == QLatin1String("N")) {
            if (n.isEmpty())
                n = SplitVCardValue(p.value, u';');
        } else if (name == QLatin1String("TEL")) {
            // With VALUE=uri the number carries a scheme, so "tel:123" is stored as "123". Without
            // that parameter the value is kept as it stands.
            QString number = UnescapeVCardText(p.value);
            if (p.Param(u"VALUE").compare(QLatin1String("uri"), Qt::CaseInsensitive) == 0)
                number = StripScheme(number.trimmed(), QLatin1StringView("tel"));
            put.Put(PhoneColumn(p), number);
        } else if (name == QLatin1String("EMAIL")) {
            // A marked backup address goes straight to 备邮. Otherwise a contact with 备邮 filled and
            // 邮箱 empty would come back with the address in 邮箱.
            if (p.HasType(u"x-backup"))
                put.Put(kEmail2, UnescapeVCardText(p.value));
            else
                put.PutEither(kEmail, kEmail2, UnescapeVCardText(p.value));
        } else if (name == QLatin1String("ADR")) {
            // The raw value is split, because unescaping it first would make a ";" inside a part
            // look like a separator.
            const QStringList parts = SplitVCardValue(p.value, u';');
            const bool home = IsHome(p);
            const int addressColumn = home ? kHomeAddress : kAddress;
            const int postColumn = home ? kHomePostcode : kPostcode;
            const QString text = AddressText(parts);
            const QString code = parts.value(5);
            // Address and postal code are taken as a pair, and only while both fields are empty.
            // Filling them singly could join the street of one ADR to the code of another.
            if (c.Field(addressColumn).isEmpty() && c.Field(postColumn).isEmpty()) {
                c.Field(addressColumn) = text;
                c.Field(postColumn) = code;
            } else if (!text.isEmpty() || !code.isEmpty()) {
                put.Overflow(addressColumn, code.isEmpty() ? text : text + u' ' + code);
            }
        } else if (name == QLatin1String("LABEL")) {
            (IsHome(p) ? homeLabel : workLabel) = UnescapeVCardText(p.value);
        } else if (name == QLatin1String("ORG")) {
            const QStringList parts = SplitVCardValue(p.value, u';');
            // Further components are joined by spaces, as there is one department field:
            // "Acme;Sales;East" gives the company "Acme" and the department "Sales East".
            QStringList units;
            for (int i = 1; i < parts.size(); ++i)
                if (!parts[i].isEmpty())
                    units << parts[i];
            // Company and department are filled together for the same reason as an address and its
            // code. A second ORG becomes a single 公司 line.
            if (c.Field(kCompany).isEmpty() && c.Field(kDepartment).isEmpty()) {
                c.Field(kCompany) = parts.value(0);
                c.Field(kDepartment) = units.join(u' ');
            } else {
                put.Overflow(kCompany, (QStringList{parts.value(0)} + units).join(u' '));
            }
        } else if (name == QLatin1String("TITLE")) {
            put.Put(25, UnescapeVCardText(p.value));
        } else if (name == QLatin1String("ROLE")) {
            put.Put(23, UnescapeVCardText(p.value));
        } else if (name == QLatin1String("NOTE")) {
            // Several notes are joined by line breaks. The text waits in a local variable so that
            // the overflow lines can follow it at the end.
            const QString text = UnescapeVCardText(p.value);
            if (!text.isEmpty())
                note = note.isEmpty() ? text : note + u'\n' + text;
        } else if (name == QLatin1String("BDAY")) {
            put.Put(kBirthday, BirthdayFromCard(p));
        } else if (name == QLatin1String("URL")) {
            const QString url = UnescapeVCardText(p.value);
            // A URL marked as a blog goes to 博客 even if 网站 is empty; an unmarked one takes the
            // first free field of the two.
            if (p.HasType(u"x-blog") || p.HasType(u"blog"))
                put.Put(kBlog, url);
            else
                put.PutEither(kWebsite, kBlog, url);
        } else if (name == QLatin1String("IMPP")) {
            const QString value = UnescapeVCardText(p.value);
            // "skype:user1" gives the scheme "skype" and the handle "user1". Only the first colon
            // separates, so a handle may contain more. Without a colon indexOf gives -1, the
            // scheme stays empty and the property ends up in unmapped.
            const qsizetype colon = value.indexOf(u':');
            const QString scheme = colon > 0 ? value.left(colon).toLower() : QString();
            const QString handle = value.mid(colon + 1);
            if (scheme == QLatin1String("skype") || scheme == QLatin1String("callto"))
                put.Put(kSkype, handle);
            else if (scheme == QLatin1String("msnim") || scheme == QLatin1String("msn"))
                put.Put(kMsn, handle);
            else if (scheme == QLatin1String("qq") || scheme == QLatin1String("tencent"))
                put.Put(18, handle);
            else
                c.unmapped << (scheme.isEmpty() ? name : name + QStringLiteral("(") + scheme + QStringLiteral(")"));
        } else if (name == QLatin1String("X-SKYPE") || name == QLatin1String("X-SKYPE-USERNAME")) {
            put.Put(kSkype, UnescapeVCardText(p.value));
        } else if (name == QLatin1String("X-MSN")) {
            put.Put(kMsn, UnescapeVCardText(p.value));
        } else if (name == QLatin1String("CATEGORIES")) {
            // Only the first CATEGORIES property counts, and of it the first entry, since a
            // contact has one group path. The flag is needed because that first entry may be empty
            // and leave groupPath empty.
            if (!categoriesSeen) {
                categoriesSeen = true;
                const QStringList list = SplitVCardValue(p.value, u',');
                c.groupPath = SplitGroupPath(list.value(0));
            }
        } else if (name == QLatin1String("UID")) {
            if (c.uid.isEmpty())
                c.uid = UnescapeVCardText(p.value).trimmed();
        } else if (name == QLatin1String("KIND")
                   && p.value.trimmed().compare(QLatin1String("individual"), Qt::CaseInsensitive) == 0) {
            // The default kind of a card.
        } else {
            // Looks for a messenger with a property of its own, such as X-QQ. IMPP was dealt with
            // above, so the table rows that carry a scheme cannot match here. A KIND other than
            // "individual" also arrives here and is listed as unmapped.
            bool taken = false;
            for (const VCardFieldMap& m : kFieldTable) {
                if (m.role == R::Messenger && name == QLatin1String(m.property)) {
                    put.Put(m.column, UnescapeVCardText(p.value));
                    taken = true;
                    break;
                }
            }
            if (!taken)
                c.unmapped << name;
        }
    }

    // LABEL stands in for an address that no ADR supplied. This has to wait until after the loop,
    // as a LABEL may come before its ADR.
    if (c.Field(kAddress).isEmpty())
        c.Field(kAddress) = workLabel;
    if (c.Field(kHomeAddress).isEmpty())
        c.Field(kHomeAddress) = homeLabel;

    if (!fn.isEmpty()) {
        c.Field(kName) = fn;
    } else if (!n.isEmpty()) {
        // List components ("Philip,Paul") read as words.
        auto part = [&](int i) { return QString(n.value(i)).replace(u',', u' ').trimmed(); };
        // The parts of N are family, given, additional, prefix and suffix, in that order. A
        // Chinese name is family and given name without a space, and the other parts are left out.
        const QString family = part(0), given = part(1);
        if (HasCjk(family) || HasCjk(given)) {
            c.Field(kName) = family + given;
        } else {
            // Other names are put in spoken order, skipping empty parts: "Doe;John;;Dr.;" becomes
            // "Dr. John Doe".
            QStringList words;
            for (const QString& w : {part(3), given, part(2), family, part(4)})
                if (!w.isEmpty())
                    words << w;
            c.Field(kName) = words.join(u' ');
        }
    }

    // The card's own notes come first and the overflow lines after them. With neither, the join
    // gives an empty text and 备注 stays empty.
    QStringList noteLines;
    if (!note.isEmpty())
        noteLines << note;
    noteLines << put.Lines();
    c.Field(kNote) = noteLines.join(u'\n');
    return c;
}

// ---- Writing --------------------------------------------------------------

namespace {

// Returns the value ready for the line. asText tells the caller to declare it as VALUE=text; that
// is also the one case where the value is escaped, since dates contain nothing to escape.
QString BirthdayForCard(const QString& stored, VCardVersion version, bool& asText)
{
    asText = false;
    // Version 4 gets the short form "19850412", version 3 the stored "1985-04-12".
    // BirthdayFromCard reads both back to the same text.
    if (stored.size() == 10 && QDate::fromString(stored, QStringLiteral("yyyy-MM-dd")).isValid())
        return version == VCardVersion::V4 ? QString(stored).remove(u'-') : stored;
    // The year 2000 is put in front just to check month and day: "--04-12" is tested as
    // "2000-04-12". It is a leap year, so 29 February passes. The line then carries "--0412".
    // Version 3 writes such a birthday as text instead.
    if (version == VCardVersion::V4 && stored.size() == 7 && stored.startsWith(QLatin1String("--"))
        && QDate::fromString(QStringLiteral("2000") + stored.mid(1), QStringLiteral("yyyy-MM-dd")).isValid())
        return QStringLiteral("--") + stored.mid(2, 2) + stored.mid(5, 2);
    asText = true;
    return EscapeVCardText(stored);
}

} // namespace

// The caller supplies the group path, as the row's own cells are not consulted for it. Nothing in
// the row is changed, and a row without a UID is written without one.
void WriteContactCard(VCardWriter& w, const TRow& row, const QStringList& groupPath, VCardVersion version)
{
    const bool v4 = version == VCardVersion::V4;
    auto field = [&](int column) { return row.Text(column); };
    // Skips empty cells, so an unused field leaves no line in the card.
    auto text = [&](QByteArrayView head, int column) {
        const QString value = field(column);
        if (!value.isEmpty())
            w.Line(head, EscapeVCardText(value));
    };

    w.Line("BEGIN", QStringLiteral("VCARD"));
    w.Line("VERSION", v4 ? QStringLiteral("4.0") : QStringLiteral("3.0"));
    const QString uid = row.Text(kContactUidColumn);
    if (!uid.isEmpty())
        w.Line("UID", EscapeVCardText(uid));
    const QString name = field(kName);
    // FN is written even when the name is empty, because the vCard standard demands it in both
    // versions.
    w.Line("FN", EscapeVCardText(name));
    const auto [family, given] = SplitPersonName(name);
    // Each part is escaped by itself and the ";" between them is added afterwards; escaping the
    // joined text would merge the parts. The trailing ";;;" leaves the additional names, prefix
    // and suffix empty.
    w.Line("N", EscapeVCardText(family) + u';' + EscapeVCardText(given) + QStringLiteral(";;;"));

    // The branches differ in how types are spelled. Whichever is written has to lead PhoneColumn
    // and the x-backup test back to the same field.
    if (v4) {
        text("TEL;TYPE=cell", kMobile);
        text("TEL;TYPE=home,voice", kHomePhone);
        text("TEL;TYPE=work,voice", kWorkPhone);
        text("TEL;TYPE=fax", kFax);
        text("EMAIL", kEmail);
        text("EMAIL;TYPE=x-backup", kEmail2);
    } else {
        text("TEL;TYPE=CELL", kMobile);
        text("TEL;TYPE=HOME", kHomePhone);
        text("TEL;TYPE=WORK", kWorkPhone);
        text("TEL;TYPE=FAX", kFax);
        text("EMAIL;TYPE=INTERNET", kEmail);
        text("EMAIL;TYPE=INTERNET,x-backup", kEmail2);
    }
    auto address = [&](QByteArrayView head, int addressColumn, int postColumn) {
        if (field(addressColumn).isEmpty() && field(postColumn).isEmpty())
            return;
        // The whole address goes into the street part, third of seven, and the code into the
        // sixth: ";;street;;;code;". AddressText returns a street that stands alone unchanged, so
        // the text survives a round trip.
        w.Line(head,
               QStringLiteral(";;") + EscapeVCardText(field(addressColumn)) + QStringLiteral(";;;")
                   + EscapeVCardText(field(postColumn)) + u';');
    };
    address(v4 ? "ADR;TYPE=work" : "ADR;TYPE=WORK", kAddress, kPostcode);
    address(v4 ? "ADR;TYPE=home" : "ADR;TYPE=HOME", kHomeAddress, kHomePostcode);
    // A department without a company is written as ";Sales". The empty first component keeps it
    // from being read back as the company.
    if (!field(kCompany).isEmpty() || !field(kDepartment).isEmpty()) {
        QString org = EscapeVCardText(field(kCompany));
        if (!field(kDepartment).isEmpty())
            org += u';' + EscapeVCardText(field(kDepartment));
        w.Line("ORG", org);
    }
    text("TITLE", 25);
    text("ROLE", 23);
    if (!field(kBirthday).isEmpty()) {
        bool asText = false;
        const QString value = BirthdayForCard(field(kBirthday), version, asText);
        w.Line(asText ? "BDAY;VALUE=text" : "BDAY", value);
    }
    text("URL", kWebsite);
    text("URL;TYPE=x-blog", kBlog);
    // Messengers are written in table order. A row with a scheme becomes IMPP, for example
    // "msnim:" and the handle, and the others use their own property. detail must be "" and not
    // null, as its first character is read.
    for (const VCardFieldMap& m : kFieldTable) {
        if (m.role != R::Messenger || field(m.column).isEmpty())
            continue;
        if (*m.detail)
            w.Line("IMPP", QLatin1String(m.detail) + u':' + EscapeVCardText(field(m.column)));
        else
            w.Line(m.property, EscapeVCardText(field(m.column)));
    }
    text("NOTE", kNote);
    // Two layers of escaping: JoinGroupPath protects "/" inside names, and the vCard escaping
    // protects commas, which would otherwise split the path into several categories.
    if (!groupPath.isEmpty())
        w.Line("CATEGORIES", EscapeVCardText(JoinGroupPath(groupPath)));
    w.Line("END", QStringLiteral("VCARD"));
}

QString JoinGroupPath(const QStringList& names)
{
    QString out;
    for (int i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += u'/';
        for (const QChar c : names[i]) {
            // Escaping the backslash as well keeps the text reversible: the names "A/B" and "C"
            // become "A\/B/C", which SplitGroupPath takes apart into the same two names.
            if (c == u'/' || c == u'\\')
                out += u'\\';
            out += c;
        }
    }
    return out;
}

QStringList SplitGroupPath(const QString& path)
{
    QStringList names;
    // The code below adds a last name in any case, so an empty path would otherwise yield one
    // empty name instead of the top level.
    if (path.isEmpty())
        return names;
    QString current;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path[i];
        // The character after a backslash is taken literally and skipped by the loop. A backslash
        // at the very end has nothing to protect and is kept as an ordinary character.
        if (c == u'\\' && i + 1 < path.size()) {
            current += path[++i];
        } else if (c == u'/') {
            names << current;
            current.clear();
        } else {
            current += c;
        }
    }
    // The last name has no "/" after it. A path that ends in "/" therefore yields an empty last
    // name.
    names << current;
    return names;
}

std::pair<QString, QString> SplitPersonName(const QString& name)
{
    // The two-character family names that SplitPersonName knows. A name that starts with any other
    // pair is split after its first character.
    static const QStringList compound{
        QStringLiteral("欧阳"), QStringLiteral("司马"), QStringLiteral("诸葛"), QStringLiteral("上官"), QStringLiteral("东方"),
        QStringLiteral("皇甫"), QStringLiteral("令狐"), QStringLiteral("慕容"), QStringLiteral("尉迟"), QStringLiteral("公孙"),
        QStringLiteral("长孙"), QStringLiteral("宇文"), QStringLiteral("司徒"), QStringLiteral("夏侯"), QStringLiteral("轩辕"),
        QStringLiteral("端木"), QStringLiteral("独孤"), QStringLiteral("南宫"), QStringLiteral("西门"), QStringLiteral("呼延"),
        QStringLiteral("澹台"), QStringLiteral("申屠"), QStringLiteral("太史"), QStringLiteral("钟离"),
    };
    const QString trimmed = name.trimmed();
    if (AllCjk(trimmed) && trimmed.size() >= 2 && trimmed.size() <= 4) {
        // A compound family name is considered from three characters on, so that a given name
        // remains. Three characters beginning with 欧阳 split 2 and 1, while the two characters 欧阳
        // alone split 1 and 1.
        const qsizetype familyLength = trimmed.size() >= 3 && compound.contains(trimmed.left(2)) ? 2 : 1;
        return {trimmed.left(familyLength), trimmed.mid(familyLength)};
    }
    // "John Paul Doe" gives the family name "Doe" and the given name "John Paul". Single words,
    // mixed scripts and Chinese names of five or more characters fall through to the last return.
    // ContactFromCard prefers FN, so that split does not alter the name when the card is read
    // back.
    const qsizetype space = trimmed.lastIndexOf(u' ');
    if (space > 0 && !HasCjk(trimmed))
        return {trimmed.mid(space + 1), trimmed.left(space).trimmed()};
    return {QString(), trimmed};
}

} // namespace nimbrel
