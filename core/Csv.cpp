/*
 * Parses separator-delimited text into records in one forward scan, and quotes single fields for
 * writing. Next asks Have for characters, and Have calls Fetch to let the source append to
 * m_buffer, so a whole text and one arriving in pieces share one parser. Fields are gathered as
 * index ranges of the text or of m_scratch and become views only once the record is complete. A
 * record over the limits goes to SkipRestOfRecord, which drops text as it passes. ReadCsvRecord
 * makes a fresh reader for one record, and SplitCsvRecord calls it until the text is used up.
 */
#include "core/Csv.h"

#include <algorithm>
#include <utility>

namespace nimbrel {

namespace {

constexpr QChar kQuote = QLatin1Char('"');

} // namespace

// m_source stays empty here. Next and SkipRestOfRecord test it before cutting consumed text off
// the front, so m_pos simply runs on through the caller's text.
CsvReader::CsvReader(QStringView text, CsvStrictness strictness, QChar separator, CsvLimits limits)
    : m_view(text), m_sourceDone(true), m_strictness(strictness), m_separator(separator), m_limits(limits)
{}

// m_sourceDone tests the member, which is declared first and so already holds the moved source. An
// empty function counts as finished and is not called.
CsvReader::CsvReader(Source source, CsvStrictness strictness, QChar separator, CsvLimits limits)
    : m_source(std::move(source)), m_sourceDone(!m_source), m_strictness(strictness), m_separator(separator), m_limits(limits)
{}

bool CsvReader::Fetch()
{
    // A source may append its last piece and return false in the same call, so growth of the
    // buffer decides the result. A call that adds nothing but returns true is simply repeated.
    while (!m_sourceDone) {
        const qsizetype before = m_buffer.size();
        if (!m_source(m_buffer))
            m_sourceDone = true;
        // Appending can move the buffer's storage, so the view is taken again after each call. For
        // the same reason positions are kept as indexes, not pointers.
        m_view = m_buffer;
        if (m_buffer.size() > before)
            return true;
    }
    return false;
}

bool CsvReader::Have(qsizetype index)
{
    while (index >= m_view.size()) {
        if (!Fetch())
            return false;
    }
    return true;
}

void CsvReader::TakeLineEnd()
{
    if (At(m_pos) == QLatin1Char('\r')) {
        ++m_pos;
        // The LF may be the first character of the next piece. Without fetching it, a CR LF split
        // between pieces would count as two line ends and give a false blank record.
        if (Have(m_pos) && At(m_pos) == QLatin1Char('\n'))
            ++m_pos;
    } else {
        ++m_pos;
    }
    ++m_line;
}

bool CsvReader::OverLimits(qsizetype fieldChars) const
{
    // m_spans holds only finished fields, so with maxFields 3 the field being read is one too many
    // once three are there. The lengths may equal their limits. The record's length counts quotes
    // and separators too.
    return static_cast<qsizetype>(m_spans.size()) >= m_limits.maxFields || fieldChars > m_limits.maxFieldChars
        || m_pos - m_recordStart > m_limits.maxRecordChars;
}

void CsvReader::SkipRestOfRecord(bool inQuotes)
{
    // Nothing of the record is kept: what was read of it may go.
    bool fieldStart = false;
    for (;;) {
        // Text is dropped only when all that was fetched has been passed, so skipping a huge
        // record needs about one piece of memory. m_dropped grows by what m_pos loses, which keeps
        // Offset right.
        if (m_pos >= m_view.size() && m_source) {
            m_buffer.remove(0, m_pos);
            m_dropped += m_pos;
            m_pos = 0;
            m_view = m_buffer;
        }
        if (!Have(m_pos))
            return;
        const QChar c = At(m_pos);
        if (inQuotes) {
            if (c == kQuote) {
                if (Have(m_pos + 1) && At(m_pos + 1) == kQuote) {
                    m_pos += 2;
                    continue;
                }
                inQuotes = false;
                ++m_pos;
            } else if (IsLineEnd(c)) {
                TakeLineEnd();
            } else {
                ++m_pos;
            }
            continue;
        }
        if (c == m_separator) {
            fieldStart = true;
            ++m_pos;
            continue;
        }
        if (IsLineEnd(c)) {
            TakeLineEnd();
            return;
        }
        if (c == kQuote && fieldStart)
            inQuotes = true;
        // Cleared by the opening quote as well, so after the closing quote a further quote in the
        // same field is plain text and does not open again.
        fieldStart = false;
        ++m_pos;
    }
}

// Copies each view into a string, so the fields stay valid when the reader moves on. At the end of
// the text the record comes back without fields.
bool CsvReader::Next(CsvRecord& record)
{
    CsvRecordView view;
    const bool more = Next(view);
    record.fields.clear();
    record.fields.reserve(static_cast<qsizetype>(view.fields.size()));
    for (const QStringView field : view.fields)
        record.fields.append(field.toString());
    record.status = view.status;
    record.line = view.line;
    record.blank = view.blank;
    return more;
}

// False means only that no character was left at the start. A BadQuoting or TooLarge record also
// returns true, so callers must look at the status.
bool CsvReader::Next(CsvRecordView& record)
{
    record.fields.clear();
    record.status = CsvRecordStatus::Ok;
    record.blank = false;
    record.line = m_line;
    m_spans.clear();
    m_scratch.clear();
    // What earlier records left in the buffer goes.
    if (m_source && m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_dropped += m_pos;
        m_pos = 0;
        m_view = m_buffer;
    }
    if (!Have(m_pos))
        return false;
    const qsizetype recordStart = m_pos;
    m_recordStart = m_pos;
    const bool strict = m_strictness == CsvStrictness::Strict;
    auto tooLarge = [&](bool inQuotes) {
        // The ranges go first, because SkipRestOfRecord may cut away the text they index.
        m_spans.clear();
        record.status = CsvRecordStatus::TooLarge;
        SkipRestOfRecord(inQuotes);
        return true;
    };

    for (;;) {
        if (Have(m_pos) && At(m_pos) == kQuote) {
            ++m_pos;
            // The field stays a range of the text [contentStart, m_pos) until
            // a doubled quote makes it a copy: then m_scratch holds it from
            // scratchStart, and the text from `pending` on is not copied yet.
            const qsizetype contentStart = m_pos;
            const qsizetype scratchStart = m_scratch.size();
            bool copied = false;
            qsizetype pending = contentStart;
            auto fieldChars = [&] { return copied ? m_scratch.size() - scratchStart + (m_pos - pending) : m_pos - contentStart; };
            auto copyPending = [&](qsizetype upTo) {
                m_scratch.append(m_view.mid(pending, upTo - pending));
                pending = upTo;
                copied = true;
            };
            const qint64 lineAtQuote = m_line;
            // The first line end inside the quotes, and the field's copy then.
            qsizetype firstBreak = -1;
            qsizetype scratchAtBreak = 0;
            qsizetype pendingAtBreak = 0;
            bool copiedAtBreak = false;
            bool closed = false;
            while (Have(m_pos)) {
                while (m_pos < m_view.size() && At(m_pos) != kQuote && !IsLineEnd(At(m_pos)))
                    ++m_pos;
                // Checked at each stop of the scan, the end of a piece included, so a quote that
                // never closes cannot pull an unlimited source into memory.
                if (OverLimits(fieldChars()))
                    return tooLarge(true);
                // The scan used up the fetched text: the loop condition gets the next piece or
                // ends the field as unclosed.
                if (m_pos >= m_view.size())
                    continue;
                if (At(m_pos) == kQuote) {
                    // Example: in "a""b" the content starts at 1. At the quote at 2, the range 1
                    // to 3 is copied (a and one quote) and pending becomes 4. The closing quote at
                    // 5 then adds b, giving a"b.
                    if (Have(m_pos + 1) && At(m_pos + 1) == kQuote) {
                        copyPending(m_pos + 1); // one quote of the two
                        m_pos += 2;
                        pending = m_pos;
                        continue;
                    }
                    closed = true;
                    break;
                }
                // Saved because later doubled quotes append to m_scratch and move pending, and an
                // unclosed field must be put back to this point.
                if (firstBreak < 0) {
                    firstBreak = m_pos;
                    scratchAtBreak = m_scratch.size();
                    pendingAtBreak = pending;
                    copiedAtBreak = copied;
                }
                TakeLineEnd();
            }
            if (!closed) {
                // Never closed: only the first line of it is this record.
                record.status = CsvRecordStatus::BadQuoting;
                // Example: for "ab, LF, cd with no closing quote, the field is ab (start 1, length
                // 2) and the next record starts at cd. Going back works because the buffer is not
                // cut while a record is read. m_line goes back too, since it had counted every
                // line end inside the quotes.
                if (firstBreak >= 0) {
                    if (copiedAtBreak) {
                        m_scratch.truncate(scratchAtBreak);
                        m_scratch.append(m_view.mid(pendingAtBreak, firstBreak - pendingAtBreak));
                        m_spans.push_back({scratchStart, m_scratch.size() - scratchStart, true});
                    } else {
                        m_spans.push_back({contentStart, firstBreak - contentStart, false});
                    }
                    m_pos = firstBreak;
                    m_line = lineAtQuote;
                    TakeLineEnd();
                } else if (copied) {
                    copyPending(m_pos);
                    m_spans.push_back({scratchStart, m_scratch.size() - scratchStart, true});
                } else {
                    m_spans.push_back({contentStart, m_pos - contentStart, false});
                }
                break;
            }
            const qsizetype closingQuote = m_pos;
            ++m_pos;
            if (copied)
                copyPending(closingQuote);
            // Anything between the closing quote and the next separator.
            const qsizetype rest = m_pos;
            while (Have(m_pos) && At(m_pos) != m_separator && !IsLineEnd(At(m_pos)))
                ++m_pos;
            if (m_pos > rest) {
                // Strict mode leaves the extra text out of the field and reads on. Lenient mode
                // joins it: "a"b becomes ab, which needs a copy because the closing quote lies
                // between the two parts.
                if (strict) {
                    record.status = CsvRecordStatus::BadQuoting;
                } else {
                    if (!copied)
                        copyPending(closingQuote);
                    m_scratch.append(m_view.mid(rest, m_pos - rest));
                }
                if (OverLimits(copied ? m_scratch.size() - scratchStart : closingQuote - contentStart))
                    return tooLarge(false);
            }
            m_spans.push_back(copied ? Span{scratchStart, m_scratch.size() - scratchStart, true}
                                     : Span{contentStart, closingQuote - contentStart, false});
        } else {
            const qsizetype start = m_pos;
            bool quoteInside = false;
            for (;;) {
                while (m_pos < m_view.size()) {
                    const QChar c = At(m_pos);
                    if (c == m_separator || IsLineEnd(c))
                        break;
                    quoteInside = quoteInside || c == kQuote;
                    ++m_pos;
                }
                if (OverLimits(m_pos - start))
                    return tooLarge(false);
                // Stopping before the end of the view means a separator or line end was found.
                // Otherwise Have either brings more text for the same field or reports the end.
                if (m_pos < m_view.size() || !Have(m_pos))
                    break;
            }
            if (quoteInside && strict)
                record.status = CsvRecordStatus::BadQuoting;
            m_spans.push_back({start, m_pos - start, false});
        }
        if (!Have(m_pos))
            break;
        // Going round again even at the end of the text makes "x," two fields, the second empty.
        if (At(m_pos) == m_separator) {
            ++m_pos;
            if (static_cast<qsizetype>(m_spans.size()) >= m_limits.maxFields)
                return tooLarge(false);
            continue;
        }
        // Must come before TakeLineEnd moves m_pos. A line holding only a pair of quotes also
        // gives one empty field but is not blank, as its quotes were consumed.
        record.blank = m_pos == recordStart;
        TakeLineEnd();
        break;
    }
    // Only now: the text and the copies no longer move.
    record.fields.reserve(m_spans.size());
    for (const Span& span : m_spans)
        record.fields.push_back((span.copied ? QStringView(m_scratch) : m_view).mid(span.start, span.size));
    return true;
}

bool ReadCsvRecord(QStringView text, qsizetype& pos, QChar separator, QStringList& fields, CsvStrictness strictness)
{
    // pos must lie within 0 and text.size(). The reader counts from there, so its Offset is added:
    // with "a,b", LF, "c" and pos 0, pos becomes 4.
    CsvReader reader(text.sliced(pos), strictness, separator);
    CsvRecord record;
    // At the end of the text the result is one empty field and pos does not move, so callers must
    // end their loops by comparing pos with the size.
    if (!reader.Next(record)) {
        fields = QStringList{QString()};
        return true;
    }
    pos += reader.Offset();
    fields = std::move(record.fields);
    return !(strictness == CsvStrictness::Strict && record.status == CsvRecordStatus::BadQuoting);
}

QStringList SplitCsvRecord(QStringView text, QChar separator)
{
    QStringList out;
    qsizetype pos = 0;
    QStringList part;
    while (true) {
        ReadCsvRecord(text, pos, separator, part);
        // Empty only on the first pass, as a read gives at least one field. Example: "a,b", LF,
        // "c,d" gives a, then b and c joined by a line feed, then d. CR and CR LF are joined as a
        // line feed too, and a line end closing the text is dropped.
        if (out.isEmpty()) {
            out = part;
        } else {
            // A bare line break inside one record: join it onto the last field.
            out.last().append(QLatin1Char('\n'));
            out.last().append(part.value(0));
            for (qsizetype i = 1; i < part.size(); ++i)
                out.append(part[i]);
        }
        if (pos >= text.size())
            break;
    }
    return out;
}

QString QuoteCsvField(const QString& field, QChar separator, bool quoteAll)
{
    // One pass over the field: the export calls this for every value.
    const bool needs = quoteAll || std::any_of(field.cbegin(), field.cend(), [separator](QChar c) {
                           return c == separator || c == kQuote || c == QLatin1Char('\n') || c == QLatin1Char('\r');
                       });
    if (!needs)
        return field;
    QString out;
    out.reserve(field.size() + 2);
    out.append(kQuote);
    for (const QChar c : field) {
        // Doubling is what Next undoes: a"b is written as "a""b". The reserve covers only the two
        // outer quotes, so doubled ones may make the string grow.
        if (c == kQuote)
            out.append(kQuote);
        out.append(c);
    }
    out.append(kQuote);
    return out;
}

} // namespace nimbrel
