#include "contacts/ContactImportExport.h"

#include "core/Csv.h"
#include "core/FileUtils.h"
#include "core/ImportText.h"
#include "core/StoreMerge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringEncoder>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace nimbrel {

namespace {

// Cells a spreadsheet would take for a formula: a CSV export writes them with
// a leading apostrophe (the spreadsheets' own mark for "text"), and the
// import takes it off again, so an export imports back to what was stored.
bool StartsLikeAFormula(QStringView text)
{
    if (text.isEmpty())
        return false;
    const char16_t c = text.front().unicode();
    return c == u'=' || c == u'+' || c == u'-' || c == u'@' || c == u'\t';
}

// A plain number or phone number ("+86 139 0000 1111", "-12.5") starts with
// + or - yet is no formula: it goes out as it is.
bool IsPlainNumber(const QString& text)
{
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9][0-9 ().-]*$"));
    return number.match(text).hasMatch();
}

// The first character after any leading apostrophes.
QStringView AfterApostrophes(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == u'\'')
        ++i;
    return QStringView(text).mid(i);
}

// Whether the CSV export writes a stored value with the formula mark.
bool NeedsFormulaMark(const QString& stored)
{
    const bool formula = StartsLikeAFormula(stored) && !IsPlainNumber(stored);
    // A stored text that already starts with the mark gets one more, which
    // the import takes off.
    return formula || (stored.startsWith(u'\'') && StartsLikeAFormula(AfterApostrophes(stored)));
}

} // namespace

QString CsvExportCell(const QString& stored)
{
    return NeedsFormulaMark(stored) ? QLatin1Char('\'') + stored : stored;
}

QString CsvImportCell(const QString& cell)
{
    if (cell.startsWith(u'\'') && StartsLikeAFormula(AfterApostrophes(cell)))
        return cell.mid(1);
    return cell;
}


// ---- Messages -------------------------------------------------------------

namespace ContactMsg {

// Records skipped as empty or as duplicates appear in neither number, so the two may add up to
// less than the records in the file.
QString ImportSummary(int imported, int failed)
{
    return QStringLiteral("导入结果：成功导入记录 ") + QString::number(imported) + QStringLiteral(" 条，失败 ") +
           QString::number(failed) + QStringLiteral(" 条。");
}

QString CopyFailed(const QString& detail)
{
    return QStringLiteral("无法保存导入前的数据副本“Contact.bak”（%1），导入已取消，通讯录未作任何改动。").arg(detail);
}

QString ImportFileUnreadable(const QString& path, const QString& reason)
{
    if (reason.isEmpty())
        return QStringLiteral("无法读取文件“%1”，导入已取消，通讯录未作任何改动。").arg(path);
    return QStringLiteral("无法读取文件“%1”：%2。导入已取消，通讯录未作任何改动。").arg(path, reason);
}

// One text covers both a changed password and a damaged copy, because both reach
// RestorePreImportCopy as a DataTableError.
QString BackupWrongKey()
{
    return QStringLiteral("导入前的数据“Contact.bak”无法用当前密码打开（可能是修改密码之前保存的，或文件已损坏），"
                          "数据未作任何改动。");
}

QString RestoreFailed(const QString& detail)
{
    // Used when the copy cannot be read and when the data file cannot be replaced.
    return QStringLiteral("恢复数据失败（%1），当前数据未被改动。").arg(detail);
}

QString ExportFailed(const QString& path, const QString& reason)
{
    if (reason.isEmpty())
        return QStringLiteral("导出失败：无法写入文件“%1”，原有文件未被改动。").arg(path);
    return QStringLiteral("导出失败：无法写入文件“%1”（%2），原有文件未被改动。").arg(path, reason);
}

QString HeaderTooLarge()
{
    return QStringLiteral("第一行（字段名）的字段太多或太长，超出了本软件的限制（最多 %1 个字段，每个最多 %2 个字符）")
        .arg(limits::kMaxCells)
        .arg(limits::kMaxCellChars);
}

QString LineTooLarge()
{
    return QStringLiteral("字段太多或太长，超出了本软件的限制");
}

QString LineBadQuoting()
{
    return QStringLiteral("引号不成对");
}

QString LineInvalidBytes()
{
    return QStringLiteral("含有无效的字符：不是有效的 UTF-8 或 GB18030 文本");
}

QString LineTooShort()
{
    return QStringLiteral("字段比对应关系用到的少");
}

QString ImportReport(const ImportResult& result)
{
    QString text = ImportSummary(result.imported, result.failed);
    if (result.failures.empty())
        return text;
    QStringList named;
    for (const ImportFailure& f : result.failures)
        named << QStringLiteral("第 %1 行（%2）").arg(f.line).arg(f.reason);
    text += QStringLiteral("\n失败的行：") + named.join(QStringLiteral("；"));
    if (result.failed > static_cast<int>(result.failures.size()))
        text += QStringLiteral("；另有 %1 行").arg(result.failed - static_cast<int>(result.failures.size()));
    return text + QStringLiteral("。");
}

QString ImportNotSaved(int imported, const QString& detail)
{
    return QStringLiteral("已读入记录 %1 条，但通讯录无法保存：%2\n这些记录还没有写入文件，软件会在下次保存时再试。")
        .arg(imported)
        .arg(detail);
}

QString ExportNotAFile(const QString& path)
{
    return QStringLiteral("导出失败：“%1”不是普通文件（可能是文件夹或设备），只能导出到新文件或已有的普通文件。")
        .arg(QDir::toNativeSeparators(path));
}

} // namespace ContactMsg

QString ExportFileFilter(int format)
{
    if (format == ExportFormatVCard)
        return QStringLiteral("vCard文件 (*.vcf)");
    return format == ExportFormatHtml ? QStringLiteral("HTML文件 (*.htm)") : QStringLiteral("文本文件 (*.txt)");
}

// ---- Mapping --------------------------------------------------------------

std::unique_ptr<TDataTable> MakeMappingTable(const TDataTable& schema)
{
    // Gives the mapping one row per schema field in schema order, since ImportContacts matches the
    // two tables by row index alone. A position of -1 means that no file field feeds the field.
    auto mapping = std::make_unique<TDataTable>(QString(), ColumnRange(0, 9));
    mapping->Init(schema.GetItemCount(), 3);
    for (int i = 0; i < schema.GetItemCount(); ++i)
        mapping->InitData({schema.GetItem(i)->Text(SchemaCol::Caption), QString(), QStringLiteral("-1")});
    return mapping;
}

void ClearMapping(TDataTable& mapping)
{
    // Captions stay, because PairFieldsByCaption looks the rows up by them.
    for (int i = 0; i < mapping.GetItemCount(); ++i) {
        TRow* row = mapping.GetItem(i);
        row->GetItem(MappingCol::FileField).SetText(QString());
        row->GetItem(MappingCol::Position).SetValue(-1);
    }
}

namespace {

// The reader of every comma-separated import file: records beyond a row's
// limits are skipped and reported, never held.
CsvReader ImportRecords(ImportTextFile& file)
{
    return CsvReader([&file](QString& piece) { return file.Read(piece); }, CsvStrictness::Lenient, QLatin1Char(','),
                     CsvLimits::Rows());
}

} // namespace

std::optional<QStringList> ReadImportHeader(const QString& path)
{
    ImportTextFile file(path);
    CsvReader reader = ImportRecords(file);
    CsvRecord header;
    if (!reader.Next(header) || header.blank)
        return std::nullopt;
    if (header.status == CsvRecordStatus::TooLarge)
        throw FileError(path, ContactMsg::HeaderTooLarge());
    if (header.fields.size() < 2)
        return std::nullopt;
    return std::move(header.fields);
}
void PairFieldsByCaption(TDataTable& mapping, const QStringList& fields)
{
    ClearMapping(mapping);
    // A caption the schema holds more than once ("邮编" of 地址 and of 住址)
    // is paired in order: the file's first such column with the first field,
    // its second with the second. Further columns of that name, and a later
    // column of a name the schema holds once, override the last pairing.
    QHash<QString, int> seen;
    for (int i = 0; i < fields.size(); ++i) {
        QList<int> rows;
        for (int r = 0; r < mapping.GetItemCount(); ++r) {
            if (mapping.GetItem(r)->Text(MappingCol::Caption) == fields[i])
                rows.append(r);
        }
        if (rows.isEmpty())
            continue;
        const int occurrence = seen[fields[i]]++;
        const int row = rows[std::min<qsizetype>(occurrence, rows.size() - 1)];
        mapping.GetItem(row)->GetItem(MappingCol::FileField).SetText(fields[i]);
        mapping.GetItem(row)->GetItem(MappingCol::Position).SetValue(i);
    }
}

std::optional<QStringList> ChooseImportFile(const QString& path, TDataTable& mapping, IContactsUi& ui)
{
    std::optional<QStringList> fields;
    try {
        fields = ReadImportHeader(path);
    } catch (const FileError& e) {
        ui.ShowMsg(ContactMsg::ImportFileUnreadable(path, e.detail()));
        return std::nullopt;
    }
    if (!fields) {
        ui.ShowMsg(ContactMsg::BadFormat);
        return std::nullopt;
    }
    PairFieldsByCaption(mapping, *fields);
    return fields;
}

// ---- Import ---------------------------------------------------------------

namespace {

// An import read to its end and not applied yet: what it would change.
struct PreparedImport {
    struct Write {
        int row;
        int column;
        QString text;
    };
    ImportResult result;
    std::vector<Write> overwrites;
    std::vector<std::unique_ptr<TRow>> added;
};

void NoteFailure(ImportResult& result, qint64 line, const QString& reason)
{
    ++result.failed;
    if (result.failures.size() < kNamedFailures)
        result.failures.push_back({line, reason});
}

bool HoldsInvalidBytes(const std::vector<QStringView>& fields)
{
    return std::any_of(fields.cbegin(), fields.cend(), [](QStringView f) { return f.contains(QChar(0)); });
}

// A cell as the import stores it: the formula mark of an export taken off.
QString ImportCellText(QStringView cell)
{
    if (cell.startsWith(u'\'') && StartsLikeAFormula(AfterApostrophes(cell)))
        cell = cell.sliced(1);
    return cell.toString();
}

// Works out against the store what the lines read change, changing nothing
// yet (a cancelled read gives a cancelled run).
PreparedImport PrepareImport(const TContactStore& store, ImportFileRead& read, int policy)
{
    // A read cancelled by a lock meets a closed store: neither is touched.
    PreparedImport prepared;
    if (read.result.cancelled) {
        prepared.result.cancelled = true;
        return prepared;
    }
    const TDataTable* table = store.Table();
    if (!table)
        throw std::logic_error("ImportContacts: the contact store is closed");
    ImportResult& result = prepared.result;
    result = std::move(read.result);

    // New contacts go after the existing top-level nodes (deleted ones count).
    int top = 0;
    const int base = table->GetItemCount();
    // The duplicate lookup over the existing nodes plus the rows of this run:
    // name -> first row that is not deleted. Built once so a large import does
    // not scan the whole table per line.
    // A run that adds every line as a new contact never looks a name up.
    const bool lookUp = policy != DuplicateAddNew;
    QHash<QString, int> firstByName;
    if (lookUp)
        firstByName.reserve(base);
    for (int i = base - 1; i >= 0; --i) {
        const TRow* row = table->GetItem(i);
        if (row->Value(NodeCol::Parent) == -1)
            ++top;
        if (lookUp && row->Text(NodeCol::Deleted) == QLatin1String("0"))
            firstByName.insert(row->Text(NodeCol::Text), i);
    }

    // The lines that fail here join those the read named, in line order.
    ImportResult here;
    prepared.added.reserve(read.lines.size());
    for (ImportFileRead::Line& line : read.lines) {
        const int existing = lookUp ? firstByName.value(line.name, -1) : -1;
        if (existing >= 0 && policy == DuplicateSkip) {
            ++result.skippedDuplicate;
            continue;
        }
        if (existing >= 0 && policy == DuplicateOverwrite) {
            // Fields written before a missing piece stay written.
            const bool complete = line.row != nullptr;
            const std::size_t count = complete ? read.columns.size() : static_cast<std::size_t>(line.prefix.size());
            for (std::size_t k = 0; k < count; ++k) {
                const int column = read.columns[k];
                const QString& text = complete ? line.row->Data(column).text : line.prefix[static_cast<qsizetype>(k)];
                if (existing >= base)
                    prepared.added[existing - base]->GetItem(column).SetText(text);
                else
                    prepared.overwrites.push_back({existing, column, text});
            }
            if (complete)
                ++result.imported;
            else
                NoteFailure(here, line.number, ContactMsg::LineTooShort());
            continue;
        }
        // Not found, or a new contact anyway: the row is added only when
        // every mapped piece is there.
        if (!line.row) {
            NoteFailure(here, line.number, ContactMsg::LineTooShort());
            continue;
        }
        line.row->GetItem(NodeCol::Order).SetValue(top);
        if (lookUp)
            firstByName.insert(line.name, firstByName.value(line.name, base + static_cast<int>(prepared.added.size())));
        prepared.added.push_back(std::move(line.row));
        ++top;
        ++result.imported;
    }
    result.failed += here.failed;
    std::vector<ImportFailure> named;
    std::merge(std::make_move_iterator(result.failures.begin()), std::make_move_iterator(result.failures.end()),
               std::make_move_iterator(here.failures.begin()), std::make_move_iterator(here.failures.end()),
               std::back_inserter(named), [](const ImportFailure& a, const ImportFailure& b) { return a.line < b.line; });
    named.resize(std::min(named.size(), kNamedFailures));
    result.failures = std::move(named);
    return prepared;
}

void ApplyImport(TContactStore& store, PreparedImport& prepared)
{
    TDataTable* table = store.Table();
    for (const PreparedImport::Write& w : prepared.overwrites)
        table->GetItem(w.row)->GetItem(w.column).SetText(w.text);
    table->AddItems(std::move(prepared.added));
}

} // namespace

ImportFileRead ReadImportFile(const TDataTable& schema, const QString& fileName, const TDataTable& mapping,
                              IImportProgress* progress)
{
    // pos[i]: the piece feeding field i; mapped: the fields with a piece, in
    // field-number order.
    const int fieldCount = std::min(mapping.GetItemCount(), schema.GetItemCount());
    std::vector<int> pos(fieldCount, -1);
    std::vector<int> dataColumn(fieldCount, -1);
    std::vector<int> mapped;
    for (int i = 0; i < fieldCount; ++i) {
        pos[i] = static_cast<int>(mapping.GetItem(i)->Value(MappingCol::Position));
        dataColumn[i] = static_cast<int>(schema.GetItem(i)->Value(SchemaCol::DataColumn));
        if (pos[i] >= 0)
            mapped.push_back(i);
    }
    if (fieldCount == 0 || pos[0] < 0)
        throw std::logic_error("ImportContacts: the name field has no file field");

    // The mapped fields by data column: a new row's cells then go in at its
    // end, in the order it keeps them.
    std::vector<int> byColumn = mapped;
    std::stable_sort(byColumn.begin(), byColumn.end(), [&](int a, int b) { return dataColumn[a] < dataColumn[b]; });

    ImportTextFile file(fileName);
    CsvReader reader = ImportRecords(file);
    ImportFileRead read;
    for (int f : mapped)
        read.columns.push_back(dataColumn[f]);
    ImportResult& result = read.result;
    auto cancelled = [] {
        ImportFileRead none;
        none.result.cancelled = true;
        return none;
    };
    CsvRecordView record;
    reader.Next(record); // the header line
    int lines = 0;
    while (reader.Next(record)) {
        if (progress && (++lines % 512) == 0 && !progress->ImportProgress(file.BytesRead(), file.Size()))
            return cancelled();
        if (record.blank) {
            ++result.skippedEmpty;
            continue;
        }
        if (record.status == CsvRecordStatus::TooLarge) {
            NoteFailure(result, record.line, ContactMsg::LineTooLarge());
            continue;
        }
        if (record.status == CsvRecordStatus::BadQuoting) {
            NoteFailure(result, record.line, ContactMsg::LineBadQuoting());
            continue;
        }
        if (HoldsInvalidBytes(record.fields)) {
            NoteFailure(result, record.line, ContactMsg::LineInvalidBytes());
            continue;
        }
        const std::vector<QStringView>& pieces = record.fields;
        const int count = static_cast<int>(pieces.size());

        // The first mapped value that is not empty; a line without one is
        // skipped. A position beyond the line before that is a failure.
        bool any = false;
        bool tooShort = false;
        for (int f : mapped) {
            if (pos[f] >= count) {
                tooShort = true;
                break;
            }
            if (!pieces[pos[f]].isEmpty()) {
                any = true;
                break;
            }
        }
        if (tooShort || (any && pos[0] >= count)) {
            NoteFailure(result, record.line, ContactMsg::LineTooShort());
            continue;
        }
        if (!any) {
            ++result.skippedEmpty;
            continue;
        }
        ImportFileRead::Line& line = read.lines.emplace_back();
        line.number = record.line;
        line.name = ImportCellText(pieces[pos[0]]);
        if (std::any_of(mapped.cbegin(), mapped.cend(), [&](int f) { return pos[f] >= count; })) {
            for (int f : mapped) {
                if (pos[f] >= count)
                    break;
                line.prefix.append(f == 0 ? line.name : ImportCellText(pieces[pos[f]]));
            }
            continue;
        }
        // Room for the values the row stores: those that are not empty,
        // beyond the name, which NewContactRow sets.
        const int moreCells = static_cast<int>(std::count_if(
            mapped.cbegin(), mapped.cend(), [&](int f) { return dataColumn[f] != NodeCol::Name && !pieces[pos[f]].isEmpty(); }));
        line.row = NewContactRow(line.name, 0, moreCells);
        for (int f : byColumn) {
            const QStringView piece = pieces[pos[f]];
            if (f == 0)
                line.row->GetItem(dataColumn[f]).SetText(line.name);
            else if (!piece.isEmpty())
                line.row->GetItem(dataColumn[f]).SetText(ImportCellText(piece));
        }
    }
    if (progress && !progress->ImportProgress(file.Size(), file.Size()))
        return cancelled();
    return read;
}

ImportResult ImportContacts(TContactStore& store, ImportFileRead read, int policy)
{
    PreparedImport prepared = PrepareImport(store, read, policy);
    if (!prepared.result.cancelled)
        ApplyImport(store, prepared);
    return std::move(prepared.result);
}

ImportResult ImportContacts(TContactStore& store, const QString& fileName, const TDataTable& mapping, int policy,
                            IImportProgress* progress)
{
    if (!store.IsOpen())
        throw std::logic_error("ImportContacts: the contact store is closed");
    return ImportContacts(store, ReadImportFile(store.FieldSchema(), fileName, mapping, progress), policy);
}

void MakePreImportCopy(const TContactStore& store)
{
    // Copies the file on disk, not the table in memory, which is why StartImport saves first. An
    // earlier copy is replaced.
    AtomicWriteFile(store.BackupFilePath(), ReadWholeFile(store.ContactFilePath()));
}

ImportRun StartImport(TContactStore& store, const QString& fileName, const TDataTable& mapping, int policy,
                      IContactsUi& ui, IImportProgress* progress)
{
    return StartImport(store, fileName, mapping, policy, ui,
                       [&] { return ReadImportFile(store.FieldSchema(), fileName, mapping, progress); });
}

ImportRun StartImport(TContactStore& store, const QString& fileName, const TDataTable& mapping, int policy, IContactsUi& ui,
                      const std::function<ImportFileRead()>& read)
{
    ImportRun run;
    if (fileName.isEmpty()) {
        ui.ShowMsg(ContactMsg::NoImportFile);
        return run;
    }
    if (mapping.GetItemCount() == 0 || mapping.GetItem(0)->Value(MappingCol::Position) < 0) {
        ui.ShowMsg(ContactMsg::NameUnmapped);
        return run;
    }
    if (!store.IsOpen()) {
        ui.ShowMsg(ContactMsg::StoreClosed);
        return run;
    }
    try {
        store.SaveStore();
    } catch (const DataTableError& e) {
        ui.ShowMsg(ContactMsg::CopyFailed(e.userMessage()));
        return run;
    }
    PreparedImport prepared;
    try {
        ImportFileRead lines = read();
        prepared = PrepareImport(store, lines, policy);
    } catch (const FileError& e) {
        ui.ShowMsg(ContactMsg::ImportFileUnreadable(fileName, e.detail()));
        return run;
    }
    run.started = true;
    run.result = prepared.result;
    if (run.result.cancelled) {
        ui.ShowMsg(ContactMsg::ImportCancelled);
        return run;
    }
    // A run that brings nothing in changes nothing: the copy from before
    // the last import that did stays what the restore button brings back.
    if (run.result.imported == 0) {
        run.saved = true;
        ui.ShowMsg(ContactMsg::ImportReport(run.result));
        return run;
    }
    try {
        MakePreImportCopy(store);
    } catch (const FileError& e) {
        ui.ShowMsg(ContactMsg::CopyFailed(e.detail()));
        run = ImportRun{};
        return run;
    }
    ApplyImport(store, prepared);
    // The count is told once the records are in the file, never before a
    // save that then fails.
    try {
        store.SaveStore();
        run.saved = true;
    } catch (const DataTableError& e) {
        ui.ShowMsg(ContactMsg::ImportNotSaved(run.result.imported, e.userMessage()));
        return run;
    }
    ui.ShowMsg(ContactMsg::ImportReport(run.result));
    return run;
}
bool RestorePreImportCopy(TContactStore& store, const QString& sessionKey, IContactsUi& ui,
                          const std::function<void()>& clearView)
{
    const QString backup = store.BackupFilePath();
    if (!QFileInfo(backup).isFile()) {
        ui.ShowMsg(ContactMsg::NoBackup);
        return false;
    }
    // The copy must open under the current key before anything is touched.
    std::unique_ptr<TDataTable> copy;
    try {
        copy = store.MakeContactTable(sessionKey);
        copy->Load(backup);
    } catch (const DataTableError&) {
        ui.ShowMsg(ContactMsg::BackupWrongKey());
        return false;
    }
    if (!store.IsOpen()) {
        ui.ShowMsg(ContactMsg::StoreClosed);
        return false;
    }
    // What was typed since the last save goes to the file first, so that a
    // failed restore can go back to the file.
    try {
        store.SaveStore();
    } catch (const DataTableError& e) {
        ui.ShowMsg(ContactMsg::RestoreFailed(e.userMessage()));
        return false;
    }

    if (clearView)
        clearView();
    // The copy's rows come back as new changes of this writer: whatever
    // another writer saved in the meantime merges with them like any edit.
    TDataTable& table = *store.Table();
    RestoreFromCopy(table, *copy, LayoutOf(StoreKind::AddressBook));
    store.SetCurrentRow(static_cast<int>(table.GetProp(0).GetValue()));
    try {
        store.SaveStore();
    } catch (const DataTableError& e) {
        // Back to what the file holds: the state before the restore.
        store.ReleaseStore();
        try {
            store.OpenStore(sessionKey);
        } catch (const DataTableError&) {}
        ui.ShowMsg(ContactMsg::RestoreFailed(e.userMessage()));
        return false;
    }
    QFile::remove(backup);
    ui.ShowMsg(ContactMsg::RestoreDone);
    return true;
}

// ---- Export ---------------------------------------------------------------

namespace {

// A value as HTML text: & < > " escaped, a line break shown as one.
bool HtmlPlain(QStringView text)
{
    return std::none_of(text.cbegin(), text.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        return u == u'&' || u == u'<' || u == u'>' || u == u'"' || u == u'\n' || u == u'\r';
    });
}

QString HtmlEscaped(const QString& text)
{
    QString out = text.toHtmlEscaped();
    out.remove(u'\r');
    out.replace(u'\n', QLatin1String("<br>"));
    return out;
}

bool NeedsCsvQuotes(QStringView text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        return u == u',' || u == u'"' || u == u'\n' || u == u'\r';
    });
}

// Hands the export over in pieces of about this many bytes.
constexpr qsizetype kExportPieceBytes = 64 * 1024;

// The export's UTF-8 bytes, written straight from the stored texts (no
// copy of a value on the way) into one reused buffer that goes to the sink
// piece by piece.
class ExportBytes {
public:
    explicit ExportBytes(const std::function<void(QByteArrayView)>& sink) : m_sink(sink)
    {
        m_buffer.resize(kExportPieceBytes + 4096);
    }
    // The contacts' texts leave no copy in freed memory.
    ~ExportBytes() { sodium_memzero(m_buffer.data(), m_buffer.size()); }
    ExportBytes(const ExportBytes&) = delete;
    ExportBytes& operator=(const ExportBytes&) = delete;
    void Ascii(QLatin1StringView text)
    {
        char* const at = Room(text.size());
        std::memcpy(at, text.data(), static_cast<std::size_t>(text.size()));
        m_used += text.size();
    }
    void Text(QStringView text)
    {
        if (text.isEmpty())
            return;
        // UTF-8 takes at most three bytes per UTF-16 unit.
        char* const start = Room(text.size() * 3);
        char* out = start;
        qsizetype i = 0;
        for (; i < text.size() && text[i].unicode() < 0x80; ++i)
            *out++ = static_cast<char>(text[i].unicode());
        if (i < text.size()) {
            out = m_encoder.appendToBuffer(out, text.sliced(i));
            if (m_encoder.hasError()) {
                // A surrogate of no pair: written as QString::toUtf8 writes it.
                m_encoder.resetState();
                const QByteArray bytes = text.toUtf8();
                std::memcpy(start, bytes.constData(), static_cast<std::size_t>(bytes.size()));
                out = start + bytes.size();
            }
        }
        m_used = out - m_buffer.data();
    }
    // A CSV cell: the formula mark where a spreadsheet would run it (for
    // values, not captions), then quotes when it holds a comma, a quote or
    // a line break.
    void CsvCell(const QString& stored, bool markFormulas = true)
    {
        const bool mark = markFormulas && NeedsFormulaMark(stored);
        if (!NeedsCsvQuotes(stored)) {
            if (mark)
                Ascii(QLatin1StringView("'"));
            Text(stored);
            return;
        }
        Ascii(mark ? QLatin1StringView("\"'") : QLatin1StringView("\""));
        QStringView rest(stored);
        for (qsizetype quote = rest.indexOf(u'"'); quote >= 0; quote = rest.indexOf(u'"')) {
            Text(rest.first(quote + 1));
            Ascii(QLatin1StringView("\""));
            rest = rest.sliced(quote + 1);
        }
        Text(rest);
        Ascii(QLatin1StringView("\""));
    }
    void HtmlText(const QString& text)
    {
        if (HtmlPlain(text))
            Text(text);
        else
            Text(HtmlEscaped(text));
    }
    void EndLine()
    {
        Ascii(QLatin1StringView("\r\n"));
        if (m_used >= kExportPieceBytes)
            Flush();
    }
    void Flush()
    {
        if (m_used == 0)
            return;
        m_sink(QByteArrayView(m_buffer.data(), m_used));
        m_used = 0;
    }

private:
    // Room for `bytes` more after what is used (the buffer grows for a
    // value longer than a piece).
    char* Room(qsizetype bytes)
    {
        if (m_used + bytes > static_cast<qsizetype>(m_buffer.size())) {
            std::vector<char> larger(static_cast<std::size_t>(m_used + bytes));
            std::memcpy(larger.data(), m_buffer.data(), static_cast<std::size_t>(m_used));
            sodium_memzero(m_buffer.data(), m_buffer.size());
            m_buffer.swap(larger);
        }
        return m_buffer.data() + m_used;
    }

    const std::function<void(QByteArrayView)>& m_sink;
    std::vector<char> m_buffer;
    qsizetype m_used = 0;
    // Each value is whole: nothing carries over from one to the next.
    QStringEncoder m_encoder{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
};

} // namespace

void WriteContactsExport(const TContactStore& store, int format, const std::function<void(QByteArrayView)>& sink)
{
    const TDataTable* table = store.Table();
    if (!table)
        throw std::logic_error("ExportContacts: the contact store is closed");
    const TDataTable& schema = store.FieldSchema();
    const int fieldCount = schema.GetItemCount();
    std::vector<int> dataColumn(fieldCount);
    for (int i = 0; i < fieldCount; ++i)
        dataColumn[i] = static_cast<int>(schema.GetItem(i)->Value(SchemaCol::DataColumn));
    const bool html = format == ExportFormatHtml;

    ExportBytes out(sink);
    if (html) {
        out.Text(u"<html>\r\n<head>\r\n<title>联系人</title>\r\n</head>\r\n<body>\r\n"
                 u"<table width=\"100%\" cellspacing=\"0\" cellpadding=\"6\" border=\"1\">\r\n");
        out.Ascii(QLatin1StringView("<tr><th>"));
        for (int i = 0; i < fieldCount; ++i) {
            if (i > 0)
                out.Ascii(QLatin1StringView("</th><th>"));
            out.HtmlText(schema.GetItem(i)->Data(SchemaCol::Caption).text);
        }
        out.Ascii(QLatin1StringView("</th></tr>"));
    } else {
        for (int i = 0; i < fieldCount; ++i) {
            if (i > 0)
                out.Ascii(QLatin1StringView(","));
            out.CsvCell(schema.GetItem(i)->Data(SchemaCol::Caption).text, false);
        }
    }
    out.EndLine();

    for (int r = 0; r < table->GetItemCount(); ++r) {
        const TRow* row = table->GetItem(r);
        if (row->Value(NodeCol::Kind) != NodeKind::Item || row->Data(NodeCol::Deleted).text != QLatin1StringView("0"))
            continue;
        if (html) {
            out.Ascii(QLatin1StringView("<tr>"));
            for (int f = 0; f < fieldCount; ++f) {
                const QString& value = row->Data(dataColumn[f]).text;
                if (value.isEmpty()) {
                    out.Ascii(QLatin1StringView("<td>&nbsp;</td>"));
                } else {
                    out.Ascii(QLatin1StringView("<td>"));
                    out.HtmlText(value);
                    out.Ascii(QLatin1StringView("</td>"));
                }
            }
            out.Ascii(QLatin1StringView("</tr>"));
        } else {
            for (int f = 0; f < fieldCount; ++f) {
                if (f > 0)
                    out.Ascii(QLatin1StringView(","));
                out.CsvCell(row->Data(dataColumn[f]).text);
            }
        }
        out.EndLine();
    }
    if (html)
        out.Ascii(QLatin1StringView("</table>\r\n</body>\r\n</html>\r\n"));
    out.Flush();
}

QString ExportContactsText(const TContactStore& store, int format)
{
    QByteArray bytes;
    WriteContactsExport(store, format, [&bytes](QByteArrayView piece) { bytes += piece; });
    return QString::fromUtf8(bytes);
}

bool ExportContacts(const TContactStore& store, const QString& path, int format, IContactsUi& ui)
{
    if (!store.IsOpen()) {
        ui.ShowMsg(ContactMsg::StoreClosed);
        return false;
    }
    // Only a new file or an existing regular file: replacing a device node,
    // a pipe or a folder would "export" into nothing, or break the system.
    const QFileInfo target(path);
    if (target.exists() && !target.isFile()) {
        ui.ShowMsg(ContactMsg::ExportNotAFile(path));
        return false;
    }
    if (target.exists() && !ui.Confirm(ContactMsg::AskOverwrite))
        return false;
    // Written piece by piece into a temporary file that replaces the target
    // only when complete. UTF-8 with a byte-order mark, so spreadsheets on
    // every system read the Chinese text correctly.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    try {
        if (!file.open(QIODevice::WriteOnly))
            throw FileError(path, QStringLiteral("无法在文件旁建立临时文件"));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        WriteToSaveFile(file, QByteArrayLiteral("\xEF\xBB\xBF"));
        WriteContactsExport(store, format, [&file](QByteArrayView piece) {
            WriteToSaveFile(file, QByteArray::fromRawData(piece.data(), piece.size()));
        });
        CommitSaveFile(file);
    } catch (const FileError& e) {
        file.cancelWriting();
        ui.ShowMsg(ContactMsg::ExportFailed(path, e.detail()));
        return false;
    }
    ui.ShowMsg(ContactMsg::ExportDone);
    return true;
}
bool StartExport(const TContactStore& store, const QString& path, int format, IContactsUi& ui)
{
    if (path.isEmpty()) {
        ui.ShowMsg(ContactMsg::NoExportFile);
        return false;
    }
    return ExportContacts(store, path, format, ui);
}

QString ExportExtension(int format)
{
    if (format == ExportFormatVCard)
        return QStringLiteral(".vcf");
    return format == ExportFormatHtml ? QStringLiteral(".htm") : QStringLiteral(".txt");
}

QString ExportTargetFromDialog(const QString& chosen, int format)
{
    // An empty choice stays empty instead of turning into a bare ".txt", so StartExport can still
    // report that no file was chosen. A plain "D:/list" becomes "D:/list.txt" for text.
    if (chosen.isEmpty() || chosen.contains(u'.'))
        return chosen;
    return chosen + ExportExtension(format);
}

QString ExportTargetForFormat(const QString& target, int format)
{
    if (target.isEmpty())
        return target;
    // Looks for the extension behind the last separator of either kind, so a dot in a folder name
    // is not taken for one: "D:/v1.2/list" becomes "D:/v1.2/list.htm" for HTML. Without a
    // separator `sep` is -1, which makes the folder empty and the name the whole target.
    const qsizetype sep = std::max(target.lastIndexOf(u'/'), target.lastIndexOf(u'\\'));
    const QString folder = target.left(sep + 1);
    const QString name = target.mid(sep + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot >= 0 ? name.mid(dot) : QString();
    const QString wanted = ExportExtension(format);
    // The comparison is case-sensitive, so "list.TXT" is rewritten as "list.txt".
    if (extension == wanted)
        return target;
    // Replaces the part from the last dot on: "a.b.txt" becomes "a.b.htm".
    return folder + (dot >= 0 ? name.left(dot) : name) + wanted;
}

} // namespace nimbrel
