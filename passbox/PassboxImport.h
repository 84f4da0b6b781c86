#pragma once
// Passwords brought in from another password manager or a browser: KeePass 2
// XML, KeePassXC CSV, and the CSV exports of Chrome/Edge, Firefox and
// Bitwarden. Reading a file gives a list of entries, each with the path of
// the category it goes to; applying the list adds categories and entries to
// the open password table. Reading changes nothing; applying happens in one
// step after the whole file was read, so a cancelled, failed or interrupted
// import leaves the store as it was.

#include "core/Error.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace nimbrel {

class TDataTable;

enum class PasswordFileFormat { Auto, KeePassXml, KeePassXcCsv, ChromeCsv, FirefoxCsv, BitwardenCsv };

// The names the command line uses: "auto", "keepass-xml", "keepassxc-csv",
// "chrome-csv", "firefox-csv", "bitwarden-csv".
QString PasswordFileFormatName(PasswordFileFormat format);
std::optional<PasswordFileFormat> PasswordFileFormatFromName(const QString& name);
// What the dialog shows, e.g. "KeePass 2 XML", "Chrome / Edge CSV".
QString PasswordFileFormatCaption(PasswordFileFormat format);

// An import or export that could not be carried out; userMessage() is the
// Chinese text for the user and names the file and, for a malformed file,
// the line.
class PassboxTransferError : public NimbrelError {
public:
    explicit PassboxTransferError(const QString& message) : NimbrelError(QString(), message) {}
    QString userMessage() const override { return detail(); }
};

struct ImportedEntry {
    QStringList category; // from the top level down; never empty
    QString title;
    QString account;
    QString password; // in the clear until applied
    QString url;
    QString note;
};

// The entries of one file; the passwords are wiped when it goes.
struct ImportedFile {
    ImportedFile() = default;
    ImportedFile(const ImportedFile&) = delete;
    ImportedFile& operator=(const ImportedFile&) = delete;
    ImportedFile(ImportedFile&&) = default;
    ImportedFile& operator=(ImportedFile&&) = default;
    ~ImportedFile();

    PasswordFileFormat format = PasswordFileFormat::Auto;
    std::vector<ImportedEntry> entries;
    int skippedEmpty = 0; // records with no field at all
};

// The category of entries whose file names none (browser exports, entries
// outside every folder).
QString DefaultImportCategory(); // "导入"

// Progress while a file is read: `done` of `total` bytes. Returning false
// cancels the read (ReadPasswordFile then returns std::nullopt).
using ImportProgressFn = std::function<bool(qint64 done, qint64 total)>;

// Which format a file is, from its first bytes (the XML root or the CSV
// header line); Auto when none fits.
PasswordFileFormat DetectPasswordFileFormat(const QByteArray& head);

// Reads the whole file. With Auto the format is detected from the header.
// Throws PassboxTransferError for a missing or unreadable file, text that is
// not UTF-8, a header of another format, a malformed record or XML, and XML
// whose values are encrypted. std::nullopt when progress cancelled.
std::optional<ImportedFile> ReadPasswordFile(const QString& path, PasswordFileFormat format,
                                             const ImportProgressFn& progress = {});
// The same for bytes already in memory (`name` names them in messages).
std::optional<ImportedFile> ParsePasswordFile(const QByteArray& bytes, PasswordFileFormat format, const QString& name,
                                              const ImportProgressFn& progress = {});

// KeePass 2 XML read by Qt's standard XML reader alone. The import reads
// large files with a faster reader of its own that hands over to this one
// on anything it does not take; tests and the fuzz target compare the two.
std::optional<ImportedFile> ParseKeePassXmlStandard(const QByteArray& bytes, const QString& name);

// The living nodes of a password table in the order the page's tree shows
// them (depth first, with the tree's own rules for broken parent links):
// each node's row and the row of its parent node (-1 at the top level).
struct PassboxTreeRow {
    int row;
    int parent;
};
std::vector<PassboxTreeRow> PassboxTreeRows(const TDataTable& table);

enum class PassboxDuplicates { Skip, Keep };

struct ImportCounts {
    int imported = 0;
    int skippedDuplicate = 0; // same title, account and address as an entry already there
    int categoriesCreated = 0;
    bool cancelled = false; // the progress callback stopped it; nothing was added
};

// True when an entry with the same title, account and web address lives in
// the table already (anywhere in the tree) or comes earlier in the file.
// Marks each entry of `file` accordingly, in file order.
std::vector<bool> FindDuplicates(const TDataTable& table, const ImportedFile& file);

// Adds the entries to the open password table: each under the category of its
// path, found by name among the living categories or created at the end of
// its siblings; the password sealed as the page seals a typed one. With Skip,
// duplicates (FindDuplicates) are left out.
// `progress` is told how many of the entries' passwords are sealed; every
// call comes before the table is first touched, so it may run the event loop
// (a lock may close the store then): returning false stops the import with
// `cancelled` set, the table as it was and never touched again.
ImportCounts ApplyImport(TDataTable& table, const ImportedFile& file, PassboxDuplicates policy,
                         const ImportProgressFn& progress = {});

} // namespace nimbrel
