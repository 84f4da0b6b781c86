#pragma once
// The language table "Lang.dat" in the program folder: the program keeps one
// row of it, the cells of column 1 of all its rows, in row order.

#include <QString>
#include <QStringList>

namespace nimbrel {

// Reads "Lang.dat" from the program folder afresh into the language row. A
// missing or unreadable file gives an empty row (the program does without).
void LoadLanguageTable();
const QStringList& LanguageRow();

} // namespace nimbrel
