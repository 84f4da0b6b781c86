#pragma once
// Import of contacts from comma-separated text, export to comma-separated
// text or an HTML page, and the copy of "Contact.dat" taken before each import
// with its restore. Logic only: the dialog calls these and routes every
// message and question through IContactsUi.

#include "contacts/ContactStore.h"
#include "contacts/ContactsUi.h"
#include "core/DataTable.h"
#include "core/ImportText.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nimbrel {

// What happens to a file line whose name already exists (the radio group's index).
enum DuplicatePolicy : int {
    DuplicateSkip = 0,       // "不导入": skip the line
    DuplicateOverwrite = 1,  // "覆盖": overwrite the existing node's fields
    DuplicateAddNew = 2,     // "不覆盖": add a new contact anyway
};

enum ExportFormat : int { ExportFormatText = 0, ExportFormatHtml = 1, ExportFormatVCard = 2 };

// Columns of the mapping table; row i belongs to field number i.
namespace MappingCol {
inline constexpr int Caption = 0;    // the field's caption
inline constexpr int FileField = 1;  // name of the paired file field, empty when none
inline constexpr int Position = 2;   // its position in a line, -1 when none
} // namespace MappingCol

// A line of the import file that could not be imported, and why.
struct ImportFailure {
    qint64 line = 0; // from 1, the header being line 1
    QString reason;
};

// How many failed lines a run names; the rest are only counted.
inline constexpr std::size_t kNamedFailures = 10;

struct ImportResult {
    int imported = 0; // lines added or written over an existing node
    int failed = 0; // lines that could not be handled (too short, broken quoting, invalid bytes, too large)
    int skippedEmpty = 0; // blank lines and lines whose mapped values are all empty
    int skippedDuplicate = 0; // lines left out under DuplicateSkip
    bool cancelled = false; // the progress callback asked to stop; nothing changed
    std::vector<ImportFailure> failures; // the first kNamedFailures failed lines
};

// The messages the import and export show.
namespace ContactMsg {
inline const QString BadFormat = QStringLiteral("文件格式不符合要求，请重新指定文件。");
inline const QString NoImportFile = QStringLiteral("请指定要导入的文件。");
inline const QString NameUnmapped = QStringLiteral("本软件字段“名称”必须有对应的文件字段。");
inline const QString RestoreDone = QStringLiteral("恢复数据成功！");
inline const QString NoExportFile = QStringLiteral("请指定要导出的目标文件。");
inline const QString AskOverwrite = QStringLiteral("该文件已存在，是否覆盖？");
inline const QString ExportDone = QStringLiteral("导出完成！");
inline const QString ImportCancelled = QStringLiteral("导入已取消，通讯录未作任何改动。");
inline const QString StoreClosed = QStringLiteral("通讯录尚未打开，无法导入或导出。");
inline const QString NoBackup = QStringLiteral("没有找到导入前的数据，无法恢复。");
inline const QString AskRestore = QStringLiteral("要恢复为导入前的数据吗？\n导入后所做的修改将全部丢失。");
QString ImportSummary(int imported, int failed);
QString CopyFailed(const QString& detail);
QString ImportFileUnreadable(const QString& path, const QString& reason = QString());
QString BackupWrongKey();
QString RestoreFailed(const QString& detail);
QString ExportFailed(const QString& path, const QString& reason = QString());
// The header is beyond a row's limits (core/FormatLimits.h).
QString HeaderTooLarge();
// Why a line failed, for the result message.
QString LineTooLarge();
QString LineBadQuoting();
QString LineInvalidBytes();
QString LineTooShort();
// ImportSummary, then the failed lines by number with their causes.
QString ImportReport(const ImportResult& result);
QString ExportNotAFile(const QString& path);
QString ImportNotSaved(int imported, const QString& detail);
} // namespace ContactMsg

// File-dialog filters in Qt's syntax.
inline const QString kImportFileFilter = QStringLiteral("文本文件 (*.txt *.csv)");
QString ExportFileFilter(int format);

// ---- Mapping --------------------------------------------------------------

// 27 rows (one per schema field): caption, no file field, position -1.
std::unique_ptr<TDataTable> MakeMappingTable(const TDataTable& schema);
// Every row: file field empty, position -1.
void ClearMapping(TDataTable& mapping);

// The header fields of an import file, from its first record only (quotes
// removed as RFC 4180 has them), or nullopt when the file is empty or its
// first line holds fewer than two fields. Throws FileError when the file
// cannot be read, or its first line holds more fields (or a longer one) than
// a row can hold (core/FormatLimits.h; HeaderTooLarge).
std::optional<QStringList> ReadImportHeader(const QString& path);
// Clears the mapping, then pairs every header field with the schema field of
// the same caption; a later header field of that name wins. A caption the
// schema holds twice ("邮编") is paired in order when the file has it twice:
// first with first, second with second.
void PairFieldsByCaption(TDataTable& mapping, const QStringList& fields);
// The file choice of the dialog: reads the header and pairs it. On an
// unusable header shows BadFormat and returns nullopt, leaving the mapping
// as it was (the dialog then empties its file box). Returns the header fields
// for the file-field menu.
std::optional<QStringList> ChooseImportFile(const QString& path, TDataTable& mapping, IContactsUi& ui);

// ---- Import ---------------------------------------------------------------

// An import file read to its end, with no store looked at yet: its lines
// checked, and the rows of the contacts it would add built. What becomes of
// each line (added, written over an existing contact, skipped as a
// duplicate) is decided only by ImportContacts, against the store.
struct ImportFileRead {
    struct Line {
        qint64 number = 0; // in the file, from 1
        QString name;
        // A line with every mapped field: the new contact's row (its order
        // among the top-level nodes is set when it is added).
        std::unique_ptr<TRow> row;
        // A line that ends before its last mapped field: the values it has,
        // in the order of `columns`; they can only write over a contact.
        QStringList prefix;
    };
    // The lines that failed or were empty, whatever the store holds; cancelled.
    ImportResult result;
    std::vector<Line> lines; // the other lines, in file order
    std::vector<int> columns; // the data column of each mapped field, in field-number order
};

// The first half of ImportContacts: reads and checks the file with the
// mapping and the field schema alone (so it may run while the store is
// still being opened). Throws FileError when the file cannot be read and
// std::logic_error when "名称" is unmapped. A cancel through `progress`
// gives a read with `result.cancelled` set and no lines.
ImportFileRead ReadImportFile(const TDataTable& schema, const QString& fileName, const TDataTable& mapping,
                              IImportProgress* progress = nullptr);
// The second half: imports the lines read into the open store (see below).
// Throws std::logic_error when the store is closed.
ImportResult ImportContacts(TContactStore& store, ImportFileRead read, int policy);

// Reads the file as a stream in one pass (any encoding ImportTextDecoder
// tells; at most kMaxImportBytes; a line beyond a row's limits, badly quoted
// or holding invalid bytes fails alone) and imports its lines into the open
// store: new contacts land at the top level after the
// existing top-level nodes, in file order. The store is changed only once the
// whole file has been read, so a cancelled run changes nothing. Not saved
// here. Throws FileError when the file cannot be read and std::logic_error
// when the store is closed or "名称" is unmapped.
ImportResult ImportContacts(TContactStore& store, const QString& fileName, const TDataTable& mapping, int policy,
                            IImportProgress* progress = nullptr);

// Copies "Contact.dat" to "Contact.bak" (atomically, owner-only). Throws FileError.
void MakePreImportCopy(const TContactStore& store);

struct ImportRun {
    bool started = false; // the checks passed, the file was read and the copy made (none when nothing came in)
    ImportResult result;
    bool saved = false;     // the imported records reached the contact file
};

// The import button: refuses an empty file name or an unmapped "名称" with
// their messages; saves the store; reads the whole file; only when that
// brings in at least one line, takes the pre-import copy (a failure stops
// with a message before anything changed), applies the import and saves the
// store. Shows ImportReport once saved (ImportNotSaved when the save failed,
// ImportCancelled after a cancel). A run that imports nothing leaves
// "Contact.bak" as it was. When result.imported > 0 the caller rebuilds the
// tree and closes the dialog.
ImportRun StartImport(TContactStore& store, const QString& fileName, const TDataTable& mapping, int policy,
                      IContactsUi& ui, IImportProgress* progress = nullptr);
// The same with the file read by `read` (ReadImportFile, perhaps begun
// earlier); a FileError it throws is shown as the file being unreadable.
ImportRun StartImport(TContactStore& store, const QString& fileName, const TDataTable& mapping, int policy, IContactsUi& ui,
                      const std::function<ImportFileRead()>& read);

// The restore button. Checks first that "Contact.bak" opens under the session
// key (a copy from before a password change does not): if not, says so and
// changes nothing. Then clearView (the view empties its tree), writes the
// copy's rows into the open store as new changes (rows imported since are
// marked deleted), saves, deletes the copy and shows RestoreDone. If the save
// fails the store is reopened from the file (the state before the restore),
// the copy is kept and a failure message is shown. Returns true only on
// success. Whenever clearView was called the store is open afterwards (the
// caller rebinds its tree).
bool RestorePreImportCopy(TContactStore& store, const QString& sessionKey, IContactsUi& ui,
                          const std::function<void()>& clearView = {});

// ---- Export ---------------------------------------------------------------

// A cell of the CSV export: one that a spreadsheet would run as a formula
// (starting with = + - @ or a tab, other than a plain number or phone
// number) gets a leading apostrophe; CsvImportCell takes one off again, so
// an export imports back to the stored values. The HTML export is unchanged.
QString CsvExportCell(const QString& stored);
QString CsvImportCell(const QString& cell);

// The export file's text in UTF-8 (without the byte-order mark), handed to
// `sink` in pieces of some 64 KiB: the 27 captions, then every
// contact (kind 1, not deleted) in row order. Text:
// comma-separated, a value holding a comma, quote or line break in double
// quotes with quotes doubled. HTML: a table page, & < > " escaped in every
// value and caption. Lines end with CR LF.
void WriteContactsExport(const TContactStore& store, int format, const std::function<void(QByteArrayView)>& sink);
// The same text whole.
QString ExportContactsText(const TContactStore& store, int format);

// Streams the export to `path` in UTF-8 with a byte-order mark through the
// atomic writer (core/FileUtils), so a failed export never damages an
// existing file. An existing file is only replaced after AskOverwrite was
// answered Yes. Shows ExportDone after the
// write, or a failure message. True when the file was written.
bool ExportContacts(const TContactStore& store, const QString& path, int format, IContactsUi& ui);
// The export button: NoExportFile for an empty target, else ExportContacts.
bool StartExport(const TContactStore& store, const QString& path, int format, IContactsUi& ui);

// ".txt" for text, ".htm" for HTML, ".vcf" for vCard.
QString ExportExtension(int format);
// A path chosen in the file dialog: the format's extension is appended when
// the path holds no "." anywhere.
QString ExportTargetFromDialog(const QString& chosen, int format);
// The target after a format change: when the file name's extension (from its
// last ".", compared exactly) is not the format's, it is replaced by the
// format's. An empty target stays empty.
QString ExportTargetForFormat(const QString& target, int format);

} // namespace nimbrel
