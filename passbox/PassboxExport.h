#pragma once
// The whole password box as a file for another password manager: KeePassXC
// CSV or KeePass 2 XML. Every password is in the clear in that file; values
// are written exactly as stored (no marks against spreadsheet formulas: the
// file is for a password manager to read). Written atomically and readable by
// the owner only.

#include <QByteArray>
#include <QString>

namespace nimbrel {

class TDataTable;

enum class PasswordExportFormat { KeePassXcCsv, KeePassXml };

// The name of the root group both formats put the categories under.
QString ExportRootGroupName(); // "Root"

// The file's bytes (UTF-8) for every living entry and category of the table,
// whole (for tests; ExportPassbox never holds them whole).
QByteArray PassboxExportBytes(const TDataTable& table, PasswordExportFormat format);

struct ExportCounts {
    int entries = 0;
    int categories = 0;
};
ExportCounts CountExport(const TDataTable& table);

// Streams the file through the atomic writer, wiping each piece once it is
// written. Throws PassboxTransferError when it cannot be written (the old
// file, if any, stays as it was).
ExportCounts ExportPassbox(const TDataTable& table, const QString& path, PasswordExportFormat format);

// The warning shown before an export.
QString ExportWarningText();

} // namespace nimbrel
