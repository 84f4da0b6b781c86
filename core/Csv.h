#pragma once
// Comma-separated records as RFC 4180 writes them: a field in double quotes may
// hold separators, doubled quotes and line breaks.

#include <QString>
#include <QStringList>
#include <QStringView>

namespace nimbrel {

enum class CsvStrictness {
    Lenient,   // text after a closing quote is kept; an unclosed quote runs to the end
    Strict,    // either is an error
};

// Reads one record starting at `pos` and moves `pos` past its line end (CR LF,
// LF or CR). Returns false in strict mode on a malformed record (pos then
// points at the fault). An empty line gives one empty field.
bool ReadCsvRecord(QStringView text, qsizetype& pos, QChar separator, QStringList& fields,
                   CsvStrictness strictness = CsvStrictness::Lenient);

// Splits one record (a whole text) at the separator.
QStringList SplitCsvRecord(QStringView text, QChar separator = QLatin1Char(','));

// A field quoted when it holds the separator, a quote or a line break (or
// always, with quoteAll).
QString QuoteCsvField(const QString& field, QChar separator = QLatin1Char(','), bool quoteAll = false);

} // namespace nimbrel
