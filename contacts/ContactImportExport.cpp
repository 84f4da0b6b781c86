#include "contacts/ContactImportExport.h"

#include "contacts/ImportText.h"
#include "core/FileUtils.h"
#include "core/StoreMerge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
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
QStringView AfterApostrophes(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == u'\'')
        ++i;
    return QStringView(text).mid(i);
}

} // namespace

QString CsvExportCell(const QString& stored)
{
    const bool formula = StartsLikeAFormula(stored) && !IsPlainNumber(stored);
    // A stored text that already starts with the mark gets one more, which
    // the import takes off.
    const bool marked = stored.startsWith(u'\'') && StartsLikeAFormula(AfterApostrophes(stored));
    return formula || marked ? QLatin1Char('\'') + stored : stored;
}

QString CsvImportCell(const QString& cell)
{
    if (cell.startsWith(u'\'') && StartsLikeAFormula(AfterApostrophes(cell)))
        return cell.mid(1);
    return cell;
}


// ---- Messages -------------------------------------------------------------

namespace ContactMsg {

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

QString BackupWrongKey()
{
    return QStringLiteral("导入前的数据“Contact.bak”无法用当前密码打开（可能是修改密码之前保存的，或文件已损坏），"
                          "数据未作任何改动。");
}

QString RestoreFailed(const QString& detail)
{
    return QStringLiteral("恢复数据失败（%1），当前数据未被改动。").arg(detail);
}

QString ExportFailed(const QString& path)
{
    return QStringLiteral("导出失败：无法写入文件“%1”，原有文件未被改动。").arg(path);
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
    auto mapping = std::make_unique<TDataTable>(QString(), ColumnRange(0, 9));
    mapping->Init(schema.GetItemCount(), 3);
    for (int i = 0; i < schema.GetItemCount(); ++i)
        mapping->InitData({schema.GetItem(i)->Text(SchemaCol::Caption), QString(), QStringLiteral("-1")});
    return mapping;
}

void ClearMapping(TDataTable& mapping)
{
    for (int i = 0; i < mapping.GetItemCount(); ++i) {
        TRow* row = mapping.GetItem(i);
        row->GetItem(MappingCol::FileField).SetText(QString());
        row->GetItem(MappingCol::Position).SetValue(-1);
    }
}

namespace {

// Only a regular file, and never more than kMaxImportBytes of it: a device
// such as /dev/zero or a file of many gigabytes would otherwise be read
// until memory runs out.
QString ReadImportFileText(const QString& path)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        throw FileError(path, QStringLiteral("它不是普通文件"));
    if (info.size() > kMaxImportBytes)
        throw FileError(path, QStringLiteral("文件大于 256 MiB，不能导入"));
    if (!info.exists())
        throw FileError(path, QStringLiteral("文件不存在"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(path, QStringLiteral("没有读取的权限"));
    const QByteArray bytes = file.read(kMaxImportBytes + 1);
    if (file.error() != QFileDevice::NoError)
        throw FileError(path, QStringLiteral("读取失败"));
    if (bytes.size() > kMaxImportBytes)
        throw FileError(path, QStringLiteral("文件大于 256 MiB，不能导入"));
    return DecodeImportText(bytes);
}

} // namespace

std::optional<QStringList> ReadImportHeader(const QString& path)
{
    const QString text = ReadImportFileText(path);
    CsvRecordReader reader(text);
    CsvRecord header;
    if (!reader.Next(header) || header.blank() || !header.text.contains(u','))
        return std::nullopt;
    // The split removes the enclosing quotes of each name.
    TRow pieces;
    try {
        pieces.Init(header.text, QStringLiteral(","));
    } catch (const DataTableError&) {
        return std::nullopt; // more fields, or a longer one, than a row can hold
    }
    QStringList fields;
    fields.reserve(pieces.GetItemCount());
    for (int i = 0; i < pieces.GetItemCount(); ++i)
        fields << pieces.Text(i);
    return fields;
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
        ui.ShowMsg(ContactMsg::ImportFileUnreadable(path, e.reason()));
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

ImportResult ImportContacts(TContactStore& store, const QString& fileName, const TDataTable& mapping, int policy,
                            IImportProgress* progress)
{
    TDataTable* table = store.Table();
    if (!table)
        throw std::logic_error("ImportContacts: the contact store is closed");
    const TDataTable& schema = store.FieldSchema();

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

    const QString text = ReadImportFileText(fileName);

    // New contacts go after the existing top-level nodes (deleted ones count).
    int top = 0;
    const int base = table->GetItemCount();
    // The duplicate lookup over the existing nodes plus the rows of this run:
    // name -> first row that is not deleted. Built once so a large import does
    // not scan the whole table per line.
    QHash<QString, int> firstByName;
    firstByName.reserve(base);
    for (int i = base - 1; i >= 0; --i) {
        TRow* row = table->GetItem(i);
        if (row->Value(NodeCol::Parent) == -1)
            ++top;
        if (row->Text(NodeCol::Deleted) == QLatin1String("0"))
            firstByName.insert(row->Text(NodeCol::Text), i);
    }

    // Everything the run changes is kept aside and applied at the end, so a
    // cancelled run leaves the store exactly as it was.
    struct Write {
        int row;
        int column;
        QString text;
    };
    std::vector<Write> overwrites;
    std::vector<std::unique_ptr<TRow>> added;

    ImportResult result;
    CsvRecordReader reader(text);
    CsvRecord record;
    reader.Next(record);   // the header line
    TRow pieces;
    int lines = 0;
    while (reader.Next(record)) {
        if (progress && (++lines % 512) == 0 && !progress->ImportProgress(reader.Position(), reader.Size())) {
            ImportResult cancelled;
            cancelled.cancelled = true;
            return cancelled;
        }
        if (record.blank()) {
            ++result.skippedEmpty;
            continue;
        }
        if (record.broken) {
            ++result.failed;
            continue;
        }
        try {
            pieces.Init(record.text, QStringLiteral(","));
            const int count = pieces.GetItemCount();

            // The first mapped value that is not empty; a line without one is
            // skipped. A position beyond the line before that is a failure.
            bool any = false;
            bool tooShort = false;
            for (int f : mapped) {
                if (pos[f] >= count) {
                    tooShort = true;
                    break;
                }
                if (!pieces.Text(pos[f]).isEmpty()) {
                    any = true;
                    break;
                }
            }
            if (tooShort) {
                ++result.failed;
                continue;
            }
            if (!any) {
                ++result.skippedEmpty;
                continue;
            }
            if (pos[0] >= count) {
                ++result.failed;
                continue;
            }
            const QString name = CsvImportCell(pieces.Text(pos[0]));
            const int existing = firstByName.value(name, -1);

            if (existing >= 0 && policy == DuplicateSkip) {
                ++result.skippedDuplicate;
                continue;
            }
            if (existing >= 0 && policy == DuplicateOverwrite) {
                // Fields written before a missing piece stay written.
                bool complete = true;
                for (int f : mapped) {
                    if (pos[f] >= count) {
                        complete = false;
                        break;
                    }
                    if (existing >= base)
                        added[existing - base]->GetItem(dataColumn[f]).SetText(CsvImportCell(pieces.Text(pos[f])));
                    else
                        overwrites.push_back({existing, dataColumn[f], CsvImportCell(pieces.Text(pos[f]))});
                }
                if (complete)
                    ++result.imported;
                else
                    ++result.failed;
                continue;
            }

            // Not found, or a new contact anyway: the row is added only when
            // every mapped piece is there.
            std::unique_ptr<TRow> row = NewContactRow(name, top);
            bool complete = true;
            for (int f : mapped) {
                if (pos[f] >= count) {
                    complete = false;
                    break;
                }
                row->GetItem(dataColumn[f]).SetText(CsvImportCell(pieces.Text(pos[f])));
            }
            if (!complete) {
                ++result.failed;
                continue;
            }
            firstByName.insert(name, firstByName.value(name, base + static_cast<int>(added.size())));
            added.push_back(std::move(row));
            ++top;
            ++result.imported;
        } catch (const std::exception&) {
            ++result.failed;
        }
    }
    if (progress && !progress->ImportProgress(reader.Size(), reader.Size())) {
        ImportResult cancelled;
        cancelled.cancelled = true;
        return cancelled;
    }

    for (const Write& w : overwrites)
        table->GetItem(w.row)->GetItem(w.column).SetText(w.text);
    for (auto& row : added)
        table->AddItem(std::move(row));
    return result;
}

void MakePreImportCopy(const TContactStore& store)
{
    AtomicWriteFile(store.BackupFilePath(), ReadWholeFile(store.ContactFilePath()));
}

ImportRun StartImport(TContactStore& store, const QString& fileName, const TDataTable& mapping, int policy,
                      IContactsUi& ui, IImportProgress* progress)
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
        MakePreImportCopy(store);
    } catch (const DataTableError& e) {
        ui.ShowMsg(ContactMsg::CopyFailed(e.userMessage()));
        return run;
    } catch (const FileError& e) {
        ui.ShowMsg(ContactMsg::CopyFailed(e.reason()));
        return run;
    }
    run.started = true;
    try {
        run.result = ImportContacts(store, fileName, mapping, policy, progress);
    } catch (const FileError& e) {
        ui.ShowMsg(ContactMsg::ImportFileUnreadable(fileName, e.reason()));
        return run;
    }
    if (run.result.cancelled) {
        ui.ShowMsg(ContactMsg::ImportCancelled);
        return run;
    }
    // The count is told once the records are in the file, never before a
    // save that then fails.
    try {
        store.SaveStore();
        run.saved = true;
    } catch (const DataTableError& e) {
        ui.ShowMsg(ContactMsg::ImportNotSaved(run.result.imported, e.userMessage()));
        return run;
    }
    ui.ShowMsg(ContactMsg::ImportSummary(run.result.imported, run.result.failed));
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

bool NeedsHtmlEscape(const QString& text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'&' || u == u'<' || u == u'>' || u == u'"' || u == u'\n' || u == u'\r')
            return true;
    }
    return false;
}

QString EscapeHtml(const QString& text)
{
    if (!NeedsHtmlEscape(text))
        return text;
    QString out;
    out.reserve(text.size() + 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += QLatin1String("&amp;"); break;
        case u'<': out += QLatin1String("&lt;"); break;
        case u'>': out += QLatin1String("&gt;"); break;
        case u'"': out += QLatin1String("&quot;"); break;
        // A line break inside a value shows as one in the page.
        case u'\n': out += QLatin1String("<br>"); break;
        case u'\r': break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

QString ExportContactsText(const TContactStore& store, int format)
{
    const TDataTable* table = store.Table();
    if (!table)
        throw std::logic_error("ExportContacts: the contact store is closed");
    const TDataTable& schema = store.FieldSchema();
    const int fieldCount = schema.GetItemCount();
    std::vector<int> dataColumn(fieldCount);
    for (int i = 0; i < fieldCount; ++i)
        dataColumn[i] = static_cast<int>(schema.GetItem(i)->Value(SchemaCol::DataColumn));
    const QString crlf = QStringLiteral("\r\n");
    const bool html = format == ExportFormatHtml;

    QString out;
    out.reserve(static_cast<qsizetype>(table->GetItemCount()) * (html ? 400 : 200));
    std::unique_ptr<TRow> captions = schema.MakeRow(SchemaCol::Caption);
    if (html) {
        out += QStringLiteral("<html>\r\n<head>\r\n<title>联系人</title>\r\n</head>\r\n<body>\r\n"
                              "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"6\" border=\"1\">\r\n");
        out += QLatin1String("<tr><th>");
        for (int i = 0; i < captions->GetItemCount(); ++i) {
            if (i > 0)
                out += QLatin1String("</th><th>");
            out += EscapeHtml(captions->Text(i));
        }
        out += QLatin1String("</th></tr>") + crlf;
    } else {
        out += captions->ToString(false, QStringLiteral(","), -1) + crlf;
    }

    for (int r = 0; r < table->GetItemCount(); ++r) {
        const TRow* row = table->GetItem(r);
        if (row->Value(NodeCol::Kind) != NodeKind::Item || row->Text(NodeCol::Deleted) != QLatin1String("0"))
            continue;
        if (html) {
            out += QLatin1String("<tr>");
            for (int f = 0; f < fieldCount; ++f) {
                const QString& value = row->Text(dataColumn[f]);
                if (value.isEmpty()) {
                    out += QLatin1String("<td>&nbsp;</td>");
                } else {
                    out += QLatin1String("<td>");
                    out += EscapeHtml(value);
                    out += QLatin1String("</td>");
                }
            }
            out += QLatin1String("</tr>") + crlf;
        } else {
            TRow line;
            for (int f = 0; f < fieldCount; ++f)
                line.AddItem(CsvExportCell(row->Text(dataColumn[f])));
            out += line.ToString(false, QStringLiteral(","), -1) + crlf;
        }
    }
    if (html)
        out += QStringLiteral("</table>\r\n</body>\r\n</html>\r\n");
    return out;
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
    // UTF-8 with a byte-order mark, so spreadsheets on every system read the
    // Chinese text correctly.
    QByteArray bytes = QByteArrayLiteral("\xEF\xBB\xBF");
    bytes += ExportContactsText(store, format).toUtf8();
    try {
        AtomicWriteFile(path, bytes);
    } catch (const FileError&) {
        ui.ShowMsg(ContactMsg::ExportFailed(path));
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
    if (chosen.isEmpty() || chosen.contains(u'.'))
        return chosen;
    return chosen + ExportExtension(format);
}

QString ExportTargetForFormat(const QString& target, int format)
{
    if (target.isEmpty())
        return target;
    const qsizetype sep = std::max(target.lastIndexOf(u'/'), target.lastIndexOf(u'\\'));
    const QString folder = target.left(sep + 1);
    const QString name = target.mid(sep + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot >= 0 ? name.mid(dot) : QString();
    const QString wanted = ExportExtension(format);
    if (extension == wanted)
        return target;
    return folder + (dot >= 0 ? name.left(dot) : name) + wanted;
}

} // namespace nimbrel
