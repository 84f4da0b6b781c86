// The data table's text form (the update list travels in it): any text
// fills a table or raises, and a table that filled writes a text that reads
// back the same.
#include "FuzzCommon.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    TDataTable t;
    try {
        t.Init(text);
    } catch (const DataTableError&) {
        return 0;
    }
    TDataTable back;
    back.Init(t.ToText());
    if (back.GetItemCount() != t.GetItemCount() || back.GetPropCount() != t.GetPropCount())
        abort();
    for (int r = 0; r < t.GetItemCount(); ++r)
        for (int c = 0; c < t.GetItem(r)->GetItemCount(); ++c)
            if (back.GetItem(r)->Text(c) != t.GetItem(r)->Text(c))
                abort();
    return 0;
}
