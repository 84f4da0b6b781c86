// The vCard reader and the field mapping on any bytes: the walk always moves
// on and never crashes. Then the same bytes, cut into field values, as a
// contact: written as a card (3.0 and 4.0) and read back, it must come back
// field for field, with its UID and group path.
#include "FuzzCommon.h"

#include "contacts/VCard.h"
#include "contacts/VCardMapping.h"
#include "core/DataTable.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    {
        VCardReader reader(bytes);
        VCardReader::Item item;
        qsizetype last = -1;
        while (reader.Next(item)) {
            if (reader.Position() <= last && reader.Position() < reader.Size())
                abort(); // the walk must always move on
            last = reader.Position();
            if (item.error.isEmpty())
                ContactFromCard(item.card);
        }
    }

    // Values as the forms store them: line breaks as LF.
    QString text = QString::fromUtf8(bytes);
    text.remove(u'\r');
    const QStringList parts = text.split(u'\x01');
    TRow row;
    row.SetItemCount(50);
    for (int col = ContactCol::FirstField; col <= kContactUidColumn; ++col) {
        const int i = col - ContactCol::FirstField;
        if (i < parts.size())
            row.GetItem(col).SetText(parts[i]);
    }
    row.GetItem(kContactUidColumn).SetText(row.Text(kContactUidColumn).trimmed());
    QStringList path;
    if (parts.size() > 28)
        for (const QString& name : parts[28].split(u'\x02'))
            path << (name.isEmpty() ? QStringLiteral("g") : name);

    for (const VCardVersion version : {VCardVersion::V3, VCardVersion::V4}) {
        QByteArray out;
        VCardWriter writer(out);
        WriteContactCard(writer, row, path, version);
        VCardReader reader(out);
        VCardReader::Item item;
        if (!reader.Next(item) || !item.error.isEmpty())
            abort();
        const CardContact c = ContactFromCard(item.card);
        for (int col = ContactCol::FirstField; col <= ContactCol::LastField; ++col)
            if (c.Field(col) != row.Text(col))
                abort();
        if (c.uid != row.Text(kContactUidColumn) || c.groupPath != path || !c.unmapped.isEmpty())
            abort();
        if (reader.Next(item))
            abort();
    }
    return 0;
}
