#pragma once
// The journal file of a store (core/StoreFormat.md) made from and taken apart
// into its plain chunks, for the fuzz target of its reader and the target's
// seeds: mutated chunks have to be sealed to get past the authentication and
// reach the parser. The program itself never calls these.

#include "core/DataTable.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace nimbrel::seams {

// A file of that store whose base and records hold these plain chunks, sealed
// under the table key of keyText and keyArgument as saves seal them.
QByteArray SealTableFile(const QString& keyText, const QString& keyArgument, StoreKind kind, const QByteArray& base,
                         const std::vector<QByteArray>& records);
// The plain chunks of such a file, the base first. Raises DataTableError.
std::vector<QByteArray> OpenTableFile(const QString& keyText, const QString& keyArgument, const QByteArray& file);

} // namespace nimbrel::seams
