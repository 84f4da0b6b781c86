// The import's readers: text decoding, the one CSV tokenizer over a whole
// text and fed in pieces (both must give the same records), the RFC 4180
// split of TRow.Init; a joined row splits back to the same fields, and a
// line beyond the format's limits is refused as Malformed.
#include "FuzzCommon.h"

#include "core/ImportText.h"
#include "core/Csv.h"

using namespace nimbrel;

namespace {

void SameRecords(const QString& text, CsvStrictness strictness)
{
    // Pieces of a few characters each, so every cut between pieces is met.
    qsizetype fed = 0;
    CsvReader pieces(
        [&](QString& piece) {
            if (fed >= text.size())
                return false;
            const qsizetype n = std::min<qsizetype>(1 + fed % 7, text.size() - fed);
            piece.append(QStringView(text).mid(fed, n));
            fed += n;
            return true;
        },
        strictness);
    CsvReader whole(QStringView(text), strictness);
    CsvRecord a;
    CsvRecord b;
    qint64 last = -1;
    while (whole.Next(a)) {
        if (!pieces.Next(b) || a.fields != b.fields || a.status != b.status || a.line != b.line || a.blank != b.blank)
            abort();
        if (whole.Offset() <= last)
            abort(); // the walk must always move on
        last = whole.Offset();
    }
    if (pieces.Next(b))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = DecodeImportText(bytes);

    // Decoding in pieces gives the text decoding at once gives.
    ImportTextDecoder decoder;
    QString pieced;
    for (qsizetype at = 0; at < bytes.size(); at += 5)
        decoder.Decode(QByteArrayView(bytes).sliced(at, std::min<qsizetype>(5, bytes.size() - at)), at + 5 >= bytes.size(),
                       pieced);
    if (bytes.isEmpty())
        decoder.Decode({}, true, pieced);
    if (pieced != text)
        abort();

    SameRecords(text, CsvStrictness::Lenient);
    SameRecords(text, CsvStrictness::Strict);

    CsvReader reader{QStringView(text)};
    CsvRecord record;
    while (reader.Next(record)) {
        const QString line = record.fields.join(QLatin1Char(','));
        TRow row;
        try {
            row.Init(line, QStringLiteral(","));
        } catch (const DataTableError& e) {
            // More fields, or a longer one, than a row can hold: refused
            // whole, the row as it was.
            if (e.reason() != DataTableError::Reason::Malformed || row.GetItemCount() != 0)
                abort();
            continue;
        }
        const QString joined = row.ToString(false, QStringLiteral(","), -1);
        TRow again;
        again.Init(joined, QStringLiteral(","));
        if (again.GetItemCount() != row.GetItemCount())
            abort();
        for (int i = 0; i < row.GetItemCount(); ++i)
            if (again.Text(i) != row.Text(i))
                abort();
    }
    return 0;
}
