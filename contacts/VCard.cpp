/*
 * Reads vCard bytes into cards of decoded properties, and writes property lines back out. The
 * reader turns UTF-16 input into UTF-8 first, then joins folded and soft-broken lines into one
 * logical line, and parses that line into name, parameters and value between a BEGIN and an END
 * line. The reading position, the line number and a pending BEGIN line are kept from call to call,
 * so cards come out in file order. A card that cannot be read is still handed out, with an error
 * text and no properties, and reading goes on with the next one. Parsed values keep their
 * backslash escapes; the text functions near the end undo or add them.
 */
#include "contacts/VCard.h"

#include <QStringDecoder>

namespace nimbrel {

namespace {

bool EqualsNoCase(QByteArrayView a, QByteArrayView b)
{
    // Folds ASCII letters only, so the result does not depend on a locale, and bytes of multi-byte
    // characters must match exactly.
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z')
            x = char(x - 32);
        if (y >= 'a' && y <= 'z')
            y = char(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

QByteArrayView Trimmed(QByteArrayView v)
{
    // Strips spaces and tabs but no line ends. The result is a view into the same bytes, so it
    // lives no longer than they do.
    while (!v.isEmpty() && (v.front() == ' ' || v.front() == '\t'))
        v = v.sliced(1);
    while (!v.isEmpty() && (v.back() == ' ' || v.back() == '\t'))
        v.chop(1);
    return v;
}

bool IsLine(QByteArrayView line, QByteArrayView what)
{
    // The marker must fill the whole line apart from blanks around it, so a property whose value
    // merely contains "END:VCARD" does not end a card.
    return EqualsNoCase(Trimmed(line), what);
}

// The position of the first `c` outside double quotes, or -1.
qsizetype IndexOutsideQuotes(QByteArrayView text, char c, qsizetype from = 0)
{
    // The scan takes `from` to be outside quotes, so a caller must not start in the middle of a
    // quoted value. After a quote that never closes, nothing more is found.
    bool quoted = false;
    for (qsizetype i = from; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '"')
            quoted = !quoted;
        else if (ch == c && !quoted)
            return i;
    }
    return -1;
}

// Splits at `c` outside double quotes.
std::vector<QByteArrayView> SplitOutsideQuotes(QByteArrayView text, char c)
{
    // There is at least one part, even for empty text, so callers may use the first without a
    // check. Empty parts are kept: "A;;B" gives "A", "" and "B". Each search starts just after a
    // separator found outside quotes, as IndexOutsideQuotes needs.
    std::vector<QByteArrayView> parts;
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = IndexOutsideQuotes(text, c, start);
        if (at < 0) {
            parts.push_back(text.sliced(start));
            return parts;
        }
        parts.push_back(text.sliced(start, at - start));
        start = at + 1;
    }
}

QString Unquoted(QByteArrayView v)
{
    v = Trimmed(v);
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.sliced(1, v.size() - 2);
    return QString::fromUtf8(v);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

QByteArray DecodeQuotedPrintable(QByteArrayView raw)
{
    // Works on bytes and leaves the character set to DecodeValue, because one character may be
    // spread over several encoded octets. "=" without two hex digits after it is kept as it
    // stands, so "a=b" stays "a=b".
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '=' && i + 2 < raw.size()) {
            const int hi = HexDigit(raw[i + 1]);
            const int lo = HexDigit(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.append(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

bool IsAscii(QByteArrayView bytes)
{
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// The name ICU knows for the character sets old phones declare. GB2312 and
// GBK labels often sit on text that uses characters beyond them, so every
// label of that family decodes as GB18030, which holds both.
QByteArray CharsetName(const QString& charset)
{
    QByteArray upper = charset.trimmed().toUpper().toLatin1();
    if (upper == "GB2312" || upper == "GBK" || upper == "CP936" || upper == "X-GBK" || upper == "EUC-CN" || upper == "GB_2312-80"
        || upper == "GB18030" || upper == "WINDOWS-936")
        return QByteArrayLiteral("GB18030");
    if (upper == "UTF8")
        return QByteArrayLiteral("UTF-8");
    return upper;
}

bool DecodeWith(QStringDecoder& decoder, QByteArrayView bytes, QString& out)
{
    // The conversion runs when the result is assigned to `out`, so the error state means something
    // only after this line. On failure `out` may already hold replacement characters.
    out = decoder.decode(bytes);
    return !decoder.hasError();
}

// Decodes one value; false with a reason when its bytes are not valid text
// in the character set.
bool DecodeValue(QByteArrayView bytes, const QString& charset, QString& out, QString& error)
{
    if (IsAscii(bytes)) {
        out = QString::fromLatin1(bytes);
        return true;
    }
    if (charset.isEmpty()) {
        // No character set named: UTF-8 when it is valid UTF-8, else what
        // Chinese phones and PCs write without saying so.
        // A value is not a file: a leading U+FEFF is part of it.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        // UTF-8 goes first because its rules are stricter: many UTF-8 sequences are also valid
        // GB18030 and would decode to wrong characters without an error.
        if (DecodeWith(utf8, bytes, out))
            return true;
        QStringDecoder gb("GB18030", QStringDecoder::Flag::Stateless);
        if (gb.isValid() && DecodeWith(gb, bytes, out))
            return true;
        error = QStringLiteral("内容既不是有效的 UTF-8 编码，也不是有效的 GBK 编码");
        return false;
    }
    const QByteArray name = CharsetName(charset);
    // Stateless makes a character cut off at the end of the value an error; otherwise the decoder
    // would wait for more bytes and report nothing.
    QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid()) {
        error = QStringLiteral("不认识的字符集“%1”").arg(charset);
        return false;
    }
    if (!DecodeWith(decoder, bytes, out)) {
        error = QStringLiteral("内容不是有效的 %1 编码").arg(charset);
        return false;
    }
    return true;
}

QString NormalizeLineBreaks(QString text)
{
    if (!text.contains(u'\r'))
        return text;
    // The pairs go first: replacing single CRs before them would turn one CR LF into two line
    // breaks.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

// Parses one unfolded content line; false with a reason when it cannot be.
bool ParseProperty(QByteArrayView line, int lineNumber, bool textIsUtf8, VCardProperty& p, QString& error)
{
    // A quoted parameter may contain a colon, so the value starts at the first colon outside
    // quotes. Later colons, as in a web address, belong to the value.
    const qsizetype colon = IndexOutsideQuotes(line, ':');
    if (colon < 0) {
        error = QStringLiteral("第 %1 行格式不对（没有“:”）").arg(lineNumber);
        return false;
    }
    const std::vector<QByteArrayView> head = SplitOutsideQuotes(line.first(colon), ';');
    QByteArrayView name = Trimmed(head.front());
    // A group prefix is split off at the last dot: "item1.TEL" gives the group "item1" and the
    // name "TEL".
    const qsizetype dot = name.lastIndexOf('.');
    if (dot >= 0) {
        p.group = QString::fromUtf8(name.first(dot));
        name = name.sliced(dot + 1);
    }
    if (name.isEmpty()) {
        error = QStringLiteral("第 %1 行没有属性名").arg(lineNumber);
        return false;
    }
    // Property and parameter names are stored in upper case; the lookups that compare them exactly
    // rely on it.
    p.name = QString::fromUtf8(name).toUpper();

    bool quotedPrintable = false;
    QString charset;
    for (size_t i = 1; i < head.size(); ++i) {
        const QByteArrayView token = Trimmed(head[i]);
        if (token.isEmpty())
            continue;
        const qsizetype eq = token.indexOf('=');
        QString pname;
        std::vector<QByteArrayView> values;
        // A bare token is an encoding if it is one of these four words, and a TYPE otherwise:
        // "TEL;CELL;HOME" ends up with the two parameters TYPE=CELL and TYPE=HOME.
        if (eq < 0) {
            // vCard 2.1 writes bare parameter values: "TEL;CELL;HOME:…".
            const bool encoding = EqualsNoCase(token, "QUOTED-PRINTABLE") || EqualsNoCase(token, "BASE64")
                || EqualsNoCase(token, "8BIT") || EqualsNoCase(token, "7BIT");
            pname = encoding ? QStringLiteral("ENCODING") : QStringLiteral("TYPE");
            values.push_back(token);
        } else {
            pname = QString::fromUtf8(Trimmed(token.first(eq))).toUpper();
            values = SplitOutsideQuotes(token.sliced(eq + 1), ',');
        }
        QStringList texts;
        for (const QByteArrayView v : values) {
            // A quoted list ("work,voice") is a list all the same for TYPE.
            if (pname == QLatin1String("TYPE"))
                texts << Unquoted(v).split(u',', Qt::SkipEmptyParts);
            else
                texts << Unquoted(v);
        }
        // Each value becomes a parameter entry of its own, so "TYPE=work,voice" is stored as two
        // TYPE entries. The value is moved away last, after the branches have read it.
        for (QString& value : texts) {
            if (pname == QLatin1String("ENCODING")) {
                const QString upper = value.toUpper();
                if (upper == QLatin1String("QUOTED-PRINTABLE") || upper == QLatin1String("Q"))
                    quotedPrintable = true;
                else if (upper == QLatin1String("B") || upper == QLatin1String("BASE64"))
                    p.binary = true;
            } else if (pname == QLatin1String("CHARSET")) {
                charset = value;
            }
            p.params.emplace_back(pname, std::move(value));
        }
    }

    const QByteArrayView raw = line.sliced(colon + 1);
    if (p.binary) {
        // A photo or sound: nothing of the address book reads it, but a sync
        // writes it back as it came.
        p.value = QString::fromLatin1(raw.trimmed());
        return true;
    }
    QString err;
    bool ok;
    // The octets are restored before the character set is applied: "=E4=BD=A0" becomes three
    // bytes, and those decode to one character.
    if (quotedPrintable)
        ok = DecodeValue(DecodeQuotedPrintable(raw), textIsUtf8 ? QString() : charset, p.value, err);
    else
        ok = DecodeValue(raw, textIsUtf8 ? QString() : charset, p.value, err);
    // This has to follow the decoding, since a quoted-printable value carries its line breaks as
    // "=0D=0A", which are no line breaks until then.
    p.value = NormalizeLineBreaks(std::move(p.value));
    if (!ok) {
        error = QStringLiteral("第 %1 行的属性 %2：%3").arg(lineNumber).arg(p.name, err);
        return false;
    }
    return true;
}

bool StartsWithBytes(const QByteArray& bytes, QByteArrayView prefix)
{
    return bytes.startsWith(prefix);
}

} // namespace

bool VCardProperty::HasType(QStringView type) const
{
    // Type values keep the case they had in the card, so they are compared without regard to case.
    for (const auto& [name, value] : params)
        if (name == QLatin1String("TYPE") && value.compare(type, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString VCardProperty::Param(QStringView name) const
{
    // The name must be given in upper case, as ParseProperty stores it. The first match wins, and
    // an empty result can mean a missing parameter as well as an empty one.
    for (const auto& [n, value] : params)
        if (n == name)
            return value;
    return {};
}

VCardReader::VCardReader(QByteArray bytes) : m_bytes(std::move(bytes))
{
    // A byte-order mark must not reach the first line, or that line would not match BEGIN:VCARD
    // and the first card would be skipped.
    if (StartsWithBytes(m_bytes, "\xEF\xBB\xBF")) {
        m_pos = 3;
    } else if (StartsWithBytes(m_bytes, "\xFF\xFE") || StartsWithBytes(m_bytes, "\xFE\xFF")) {
        const bool le = m_bytes.at(0) == '\xFF';
        QStringDecoder decoder(le ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
        m_bytes = QString(decoder.decode(QByteArrayView(m_bytes).sliced(2))).toUtf8();
        // The text is UTF-8 now, whatever CHARSET the cards name.
        m_textIsUtf8 = true;
    }
}

bool VCardReader::NextLine(QByteArray& line)
{
    const qsizetype size = m_bytes.size();
    if (m_pos >= size)
        return false;
    // Takes one line as it stands in the bytes, without its LF or CR LF, and moves the position
    // past it. The last line may lack a line end. It expects at least one unread byte.
    auto physical = [&](QByteArrayView& out) {
        const qsizetype nl = m_bytes.indexOf('\n', m_pos);
        const qsizetype end = nl < 0 ? size : nl;
        qsizetype stop = end;
        if (stop > m_pos && m_bytes[stop - 1] == '\r')
            --stop;
        out = QByteArrayView(m_bytes).sliced(m_pos, stop - m_pos);
        m_pos = nl < 0 ? size : nl + 1;
        ++m_lineNumber;
    };
    QByteArrayView first;
    physical(first);
    line = first.toByteArray();
    // A quoted-printable value continues after a line ending in "=".
    const qsizetype colon = line.indexOf(':');
    // Looks only at the part before the colon, so a value that mentions the encoding does not
    // switch it on.
    const bool quotedPrintable =
        colon > 0 && QByteArrayView(line).first(colon).toByteArray().toUpper().contains("QUOTED-PRINTABLE");
    while (m_pos < size) {
        const char next = m_bytes[m_pos];
        if (next == ' ' || next == '\t') {
            QByteArrayView more;
            physical(more);
            // Unfolding removes exactly one blank; further blanks belong to the value. The line
            // starts with that blank, so there is something to cut.
            const QByteArrayView rest = more.sliced(1);
            // A soft line break whose next line the writer also indented: the
            // "=" goes, unless the fold only split an encoded octet ("=|C8").
            const bool splitsOctet = rest.size() >= 2 && HexDigit(rest[0]) >= 0 && HexDigit(rest[1]) >= 0;
            if (quotedPrintable && line.endsWith('=') && !splitsOctet)
                line.chop(1);
            line.append(rest);
        } else if (quotedPrintable && line.endsWith('=')) {
            // The loop tests the joined line again, so a value may run over many soft breaks. The
            // next line is looked at before it is consumed: on END:VCARD the position stays put,
            // and Next still finds the end of the card.
            line.chop(1);
            // A soft line break at the very end of a value: the card still
            // ends there.
            const qsizetype nl = m_bytes.indexOf('\n', m_pos);
            QByteArrayView next = QByteArrayView(m_bytes).sliced(m_pos, (nl < 0 ? size : nl) - m_pos);
            if (next.endsWith('\r'))
                next.chop(1);
            if (IsLine(next, "END:VCARD"))
                break;
            QByteArrayView more;
            physical(more);
            line.append(more);
        } else {
            break;
        }
    }
    return true;
}

bool VCardReader::Next(Item& item)
{
    item = Item();
    QByteArray line;
    // The previous call already consumed this card's BEGIN line, so searching for one now would
    // skip the card.
    if (m_hasPending) {
        m_hasPending = false;
    } else {
        for (;;) {
            if (!NextLine(line))
                return false;
            if (IsLine(line, "BEGIN:VCARD"))
                break;
            // Anything between cards is not part of any card.
        }
    }
    // Numbers start at 1 and count unreadable cards too, so a number matches the card's place in
    // the file.
    item.card.number = ++m_cardCount;
    const int beginLine = m_lineNumber;
    while (NextLine(line)) {
        if (IsLine(line, "END:VCARD")) {
            if (!item.error.isEmpty())
                item.card.properties.clear();
            return true;
        }
        if (IsLine(line, "BEGIN:VCARD")) {
            // The card before never ended: it is lost, this one is read.
            m_hasPending = true;
            item.card.properties.clear();
            item.error = QStringLiteral("从第 %1 行开始的名片没有 END:VCARD").arg(beginLine);
            return true;
        }
        // After the first error the remaining lines are still read but not parsed, so the first
        // reason is kept and the next call starts behind this card's END line.
        if (Trimmed(line).isEmpty() || !item.error.isEmpty())
            continue;
        VCardProperty p;
        QString error;
        if (!ParseProperty(line, m_lineNumber, m_textIsUtf8, p, error)) {
            item.error = error;
            continue;
        }
        // The version is copied out and the property is also kept in the list like the others.
        if (p.name == QLatin1String("VERSION"))
            item.card.version = p.value.trimmed();
        item.card.properties.push_back(std::move(p));
    }
    // The bytes ended inside a card. It is reported as an item with an error, and the following
    // call returns false.
    item.card.properties.clear();
    item.error = QStringLiteral("从第 %1 行开始的名片没有 END:VCARD").arg(beginLine);
    return true;
}

bool LooksLikeVCard(const QByteArray& bytes)
{
    // Parses just the head of the data, so a large file costs little. A card cut off by that limit
    // makes Next report an error, which is not looked at here.
    VCardReader reader(bytes.left(kVCardHeadBytes));
    VCardReader::Item item;
    reader.Next(item);
    return reader.SawCard();
}

// ---- Values ---------------------------------------------------------------

QString UnescapeVCardText(QStringView text)
{
    if (!text.contains(u'\\'))
        return text.toString();
    QString out;
    out.reserve(text.size());
    // Pairs are consumed from left to right, so an escaped backslash followed by "n" gives a
    // backslash and an "n", not a line break. Unknown pairs keep their backslash, and so does a
    // backslash at the very end.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const QChar n = text[i + 1];
        switch (n.unicode()) {
        case u'n':
        case u'N':
            out += u'\n';
            break;
        case u'\\':
        case u',':
        case u';':
        case u':':
            out += n;
            break;
        default:
            out += c;
            out += n;
            break;
        }
        ++i;
    }
    return out;
}

QStringList SplitVCardValue(QStringView text, QChar separator)
{
    QStringList parts;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // The character after a backslash is skipped, so an escaped separator does not split.
        // Unescaping has to wait until the parts are cut: "a\;b;c" gives "a;b" and "c", while
        // unescaping first would give three parts.
        if (c == u'\\') {
            ++i;
        } else if (c == separator) {
            parts << UnescapeVCardText(text.sliced(start, i - start));
            start = i + 1;
        }
    }
    parts << UnescapeVCardText(text.sliced(std::min(start, text.size())));
    return parts;
}

QString EscapeVCardText(QStringView text)
{
    QString out;
    out.reserve(text.size() + 4);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        switch (c.unicode()) {
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u',':
            out += QLatin1String("\\,");
            break;
        case u';':
            out += QLatin1String("\\;");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            // CR LF must give one escaped break: the CR is dropped here and the LF writes it. A CR
            // on its own writes the break itself.
            if (i + 1 >= text.size() || text[i + 1] != u'\n')
                out += QLatin1String("\\n");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// ---- Writing --------------------------------------------------------------

void VCardWriter::Line(QByteArrayView head, const QString& value)
{
    // The value is written as given, so the caller escapes it beforehand; a raw line break in it
    // would split the property.
    m_line.clear();
    m_line.append(head);
    m_line.append(':');
    m_line.append(value.toUtf8());
    constexpr qsizetype kMax = 75;
    qsizetype pos = 0;
    const qsizetype size = m_line.size();
    bool first = true;
    while (pos < size) {
        // A continuation line spends one byte on its leading blank, which keeps each output line
        // within 75 bytes before CR LF. A line of 160 bytes is cut into 75, 74 and 11. NextLine
        // removes that same blank when reading.
        const qsizetype room = first ? kMax : kMax - 1;
        qsizetype end = std::min(size, pos + room);
        // Never end a line inside a character: back up over continuation bytes.
        while (end < size && end > pos + 1 && (static_cast<unsigned char>(m_line[end]) & 0xC0) == 0x80)
            --end;
        if (!first)
            m_out.append(' ');
        m_out.append(QByteArrayView(m_line).sliced(pos, end - pos));
        m_out.append("\r\n");
        // At least one byte was taken, because the backing up stops at pos + 1, so the loop moves
        // forward on each pass.
        pos = end;
        first = false;
    }
}

} // namespace nimbrel
