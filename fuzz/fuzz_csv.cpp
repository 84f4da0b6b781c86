// The import's readers: text decoding, the record walk, the RFC 4180 split of
// TRow.Init, and the strict record reader; a joined row splits back to the
// same fields, and a line beyond the format's limits is refused as Malformed.
#include "FuzzCommon.h"

#include "contacts/ImportText.h"
#include "core/Csv.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = DecodeImportText(bytes);

    CsvRecordReader reader(text);
    CsvRecord record;
    qsizetype last = -1;
    while (reader.Next(record)) {
        if (reader.Position() <= last)
            abort();   // the walk must always move on
        last = reader.Position();
        TRow row;
        try {
            row.Init(record.text, QStringLiteral(","));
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

    for (const CsvStrictness s : {CsvStrictness::Lenient, CsvStrictness::Strict}) {
        qsizetype pos = 0;
        QStringList fields;
        while (pos < text.size()) {
            const qsizetype before = pos;
            if (!ReadCsvRecord(text, pos, QLatin1Char(','), fields, s))
                break;
            if (pos <= before)
                abort();
        }
    }
    return 0;
}
