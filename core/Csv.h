#pragma once
// Comma-separated records as RFC 4180 writes them: a field in double quotes may
// hold separators, doubled quotes and line breaks. A record ends at CR LF, LF
// or a lone CR outside quotes (old spreadsheet exports end lines with CR).
// Every reader of such text in the program goes through CsvReader.

#include "core/FormatLimits.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <limits>
#include <vector>

namespace nimbrel {

enum class CsvStrictness {
    Lenient, // text after a closing quote is kept, a quote inside an unquoted value too
    Strict, // either makes the record BadQuoting
};

enum class CsvRecordStatus {
    Ok,
    // A quote never closed (both modes: the record is then only the text up
    // to the first line end after that quote, and reading goes on after it),
    // or, in strict mode, text after a closing quote or a quote inside an
    // unquoted value.
    BadQuoting,
    // More fields, a longer field or a longer record than the limits allow:
    // the record was skipped to its end without being kept, and has no fields.
    TooLarge,
};

// What one reader keeps of a record at most.
struct CsvLimits {
    int maxFields = std::numeric_limits<int>::max();
    qsizetype maxFieldChars = std::numeric_limits<qsizetype>::max();
    qsizetype maxRecordChars = std::numeric_limits<qsizetype>::max();
    // The limits of a data-table row (core/FormatLimits.h), for text from
    // outside the program.
    static CsvLimits Rows() { return {limits::kMaxCells, limits::kMaxCellChars, limits::kMaxLineChars}; }
};

struct CsvRecord {
    QStringList fields;
    CsvRecordStatus status = CsvRecordStatus::Ok;
    qint64 line = 0; // the line of the text where the record starts, from 1
    bool blank = false; // an empty line (one empty field, no quotes)
};

// A record as views into the reader's text: no string of its own per field.
// The views hold until the reader's next record.
struct CsvRecordView {
    std::vector<QStringView> fields;
    CsvRecordStatus status = CsvRecordStatus::Ok;
    qint64 line = 0; // the line of the text where the record starts, from 1
    bool blank = false; // an empty line (one empty field, no quotes)
};

// Walks the records of a text, either held whole by the caller or handed
// over in pieces by a source, so that a large file is read with memory for
// one record and one piece at a time.
class CsvReader {
public:
    // Appends the next piece of text to `piece`; false when there is no more.
    using Source = std::function<bool(QString& piece)>;

    // The text must outlive the reader.
    explicit CsvReader(QStringView text, CsvStrictness strictness = CsvStrictness::Lenient, QChar separator = QLatin1Char(','),
                       CsvLimits limits = {});
    // A temporary text would be gone before the first record is read.
    explicit CsvReader(QString&& text, CsvStrictness strictness = CsvStrictness::Lenient, QChar separator = QLatin1Char(','),
                       CsvLimits limits = {}) = delete;
    CsvReader(Source source, CsvStrictness strictness = CsvStrictness::Lenient, QChar separator = QLatin1Char(','),
              CsvLimits limits = {});

    // The next record; false at the end of the text. A text that ends with a
    // line end has no empty record after it; an empty text has none at all.
    bool Next(CsvRecord& record);
    // The same record as views, for a reader that copies only what it keeps.
    bool Next(CsvRecordView& record);
    // Characters consumed so far.
    qint64 Offset() const { return m_dropped + m_pos; }

private:
    bool Have(qsizetype index); // true when the character at `index` is there, fetching more if needed
    bool Fetch();
    QChar At(qsizetype index) const { return m_view[index]; }
    bool IsLineEnd(QChar c) const { return c == QLatin1Char('\n') || c == QLatin1Char('\r'); }
    void TakeLineEnd(); // at a CR or LF: consumes CR LF, CR or LF
    void SkipRestOfRecord(bool inQuotes);
    bool OverLimits(qsizetype fieldChars) const;
    // A field read: a range of m_view, or of m_scratch when it had to be
    // copied (doubled quotes, text after the closing quote).
    struct Span {
        qsizetype start;
        qsizetype size;
        bool copied;
    };

    Source m_source;
    QString m_buffer; // what the source gave and the reader still needs
    QStringView m_view; // the whole text, or m_buffer
    qsizetype m_pos = 0; // in m_view
    qsizetype m_recordStart = 0; // in m_view
    qint64 m_dropped = 0; // characters dropped from m_buffer
    qint64 m_line = 1;
    bool m_sourceDone = false;
    CsvStrictness m_strictness;
    QChar m_separator;
    CsvLimits m_limits;
    std::vector<Span> m_spans; // the fields of the record being read
    QString m_scratch; // the copied fields of the record being read
};

// Reads one record of a whole text starting at `pos` and moves `pos` past its
// line end. Returns false on a BadQuoting record in strict mode (the walk can
// still go on from `pos`). An empty line gives one empty field.
bool ReadCsvRecord(QStringView text, qsizetype& pos, QChar separator, QStringList& fields,
                   CsvStrictness strictness = CsvStrictness::Lenient);

// Splits one record (a whole text) at the separator. Line breaks outside
// quotes belong to the field here: the text is one record.
QStringList SplitCsvRecord(QStringView text, QChar separator = QLatin1Char(','));

// A field quoted when it holds the separator, a quote or a line break (or
// always, with quoteAll).
QString QuoteCsvField(const QString& field, QChar separator = QLatin1Char(','), bool quoteAll = false);

} // namespace nimbrel
