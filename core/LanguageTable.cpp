/*
 * Loads one column of "Lang.dat" into a static list; LanguageRow returns a reference to it, so a
 * reload changes what earlier callers see.
 */
#include "core/LanguageTable.h"

#include "core/DataTable.h"
#include "core/Global.h"

#include <QDir>

namespace nimbrel {

namespace {
QStringList& Row()
{
    static QStringList row;
    return row;
}
} // namespace

void LoadLanguageTable()
{
    // Cleared before loading, so a failed load leaves an empty row, not the previous one.
    Row().clear();
    TDataTable table(QString(), ColumnRange(0, 9));
    table.SetLongTextColumns(ColumnRange(0, 9));
    try {
        table.Load(QDir(Global().resourceFolder).filePath(QStringLiteral("Lang.dat")));
    } catch (const DataTableError&) {
        return;   // the language row only offers translations; without it nothing is lost
    }
    const auto cells = table.MakeRow(1);
    for (int i = 0; i < cells->GetItemCount(); ++i)
        Row().append(cells->Text(i));
}

const QStringList& LanguageRow() { return Row(); }

} // namespace nimbrel
