/*
 * Splits separated text into fields and quotes fields for writing. ReadCsvRecord reads one record
 * from a position that the caller keeps and passes in again for the next one. SplitCsvRecord calls
 * it until the text is used up and joins the pieces into a single record. QuoteCsvField doubles
 * the quotes that ReadCsvRecord turns back into single ones.
 */
#include "core/Csv.h"

namespace nimbrel {

namespace {

bool IsLineEnd(QChar c) { return c == QLatin1Char('\n') || c == QLatin1Char('\r'); }

// Takes one line end at most: CR, LF or CR LF. Two line feeds in a row therefore leave an empty
// record between them.
void SkipLineEnd(QStringView text, qsizetype& pos)
{
    if (pos < text.size() && text[pos] == QLatin1Char('\r'))
        ++pos;
    if (pos < text.size() && text[pos] == QLatin1Char('\n'))
        ++pos;
}

} // namespace

// False comes only from strict reading; the fields before the bad one are then still in the list.
// At the end of the text it yields one empty field and true, so a caller's loop must compare pos
// with the size.
bool ReadCsvRecord(QStringView text, qsizetype& pos, QChar separator, QStringList& fields, CsvStrictness strictness)
{
    fields.clear();
    const QChar quote = QLatin1Char('"');
    const bool strict = strictness == CsvStrictness::Strict;
    QString field;
    for (;;) {
        field.clear();
        if (pos < text.size() && text[pos] == quote) {
            ++pos;
            bool closed = false;
            while (pos < text.size()) {
                const QChar c = text[pos++];
                if (c == quote) {
                    // A doubled quote stands for one quote inside the value; a single one closes
                    // it.
                    if (pos < text.size() && text[pos] == quote) {
                        field.append(quote);
                        ++pos;
                    } else {
                        closed = true;
                        break;
                    }
                } else {
                    field.append(c);
                }
            }
            if (!closed && strict)
                return false;
            // Anything between the closing quote and the next separator.
            const qsizetype rest = pos;
            while (pos < text.size() && text[pos] != separator && !IsLineEnd(text[pos]))
                ++pos;
            if (pos > rest) {
                if (strict) {
                    pos = rest;
                    return false;
                }
                // Lenient reading keeps such text: "ab"c becomes abc.
                field.append(text.mid(rest, pos - rest));
            }
        } else {
            const qsizetype start = pos;
            while (pos < text.size() && text[pos] != separator && !IsLineEnd(text[pos]))
                ++pos;
            if (strict && text.mid(start, pos - start).contains(quote)) {
                // Back to the start of the field, so that pos tells the caller where the bad field
                // begins.
                pos = start;
                return false;
            }
            field = text.mid(start, pos - start).toString();
        }
        fields.append(field);
        if (pos < text.size() && text[pos] == separator) {
            // Another field always follows a separator, even at the end of the text: a, gives a
            // and an empty field.
            ++pos;
            continue;
        }
        SkipLineEnd(text, pos);
        return true;
    }
}

QStringList SplitCsvRecord(QStringView text, QChar separator)
{
    // Line breaks outside quotes belong to the field here: the text is one record.
    QStringList out;
    qsizetype pos = 0;
    QStringList part;
    while (true) {
        ReadCsvRecord(text, pos, separator, part);
        if (out.isEmpty()) {
            out = part;
        } else {
            // A bare line break inside one record: join it onto the last field.
            out.last().append(QLatin1Char('\n'));
            // With a comma as separator, a,b then a line break then c,d becomes three fields: a,
            // then b and c joined by a line feed, then d.
            out.last().append(part.value(0));
            for (qsizetype i = 1; i < part.size(); ++i)
                out.append(part[i]);
        }
        // Checked after reading, so an empty text still gives one empty field, and a single line
        // break at the very end adds nothing.
        if (pos >= text.size())
            break;
    }
    return out;
}

QString QuoteCsvField(const QString& field, QChar separator, bool quoteAll)
{
    const QChar quote = QLatin1Char('"');
    // Left bare, a separator or line break would end the field when read back, and a quote could
    // be taken for an opening one.
    const bool needs = quoteAll || field.contains(separator) || field.contains(quote)
        || field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r'));
    if (!needs)
        return field;
    QString out;
    out.reserve(field.size() + 2);
    out.append(quote);
    for (const QChar c : field) {
        if (c == quote)
            out.append(quote);
        out.append(c);
    }
    out.append(quote);
    return out;
}

} // namespace nimbrel
