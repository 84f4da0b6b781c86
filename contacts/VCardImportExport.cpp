/*
 * Merges the cards of a vCard file into the contact table, and writes the table's contacts back
 * out as cards. On import, StartVCardImport checks the input, saves the store and runs
 * ImportVCard, which stages new rows and overwrites and calls back for the backup copy before it
 * touches the table. On export, ExportVCard gives contacts their missing UIDs, then has
 * ExportVCardBytes turn each selected row into a card. Both directions treat the table as a tree
 * in which a row refers to its parent by row number, with -1 for the top level, so row numbers
 * must not shift during a run.
 */
#include "contacts/VCardImportExport.h"

#include "core/FileUtils.h"
#include "core/FormatLimits.h"

#include <QFileInfo>
#include <QHash>

#include <optional>
#include <stdexcept>

namespace nimbrel {

namespace ContactMsg {

QString GroupNotFound(const QString& path)
{
    return QStringLiteral("通讯录中没有分组“%1”。").arg(path);
}

QString UidSaveFailed(const QString& detail)
{
    return QStringLiteral("无法保存通讯录（%1），未导出。").arg(detail);
}

} // namespace ContactMsg

bool IsVCardPath(const QString& path)
{
    return path.endsWith(QLatin1String(".vcf"), Qt::CaseInsensitive)
        || path.endsWith(QLatin1String(".vcard"), Qt::CaseInsensitive);
}

namespace {

// Only the exact text "0" counts as live; an empty cell or any other text is treated as deleted.
bool IsLiveRow(const TRow* row)
{
    return row->Text(NodeCol::Deleted) == QLatin1String("0");
}

// Makes the row's field columns equal to the card's, so a field the card leaves empty clears the
// cell. The UID is different: a card without one leaves the row's UID as it was.
void WriteCardFields(TRow& row, const CardContact& c)
{
    const QString& name = c.Field(NodeCol::Name);
    // The import indexes nodes by their text but looks them up by the card's name, so the two have
    // to be kept equal here.
    row.GetItem(NodeCol::Text).SetText(name);
    for (int col = ContactCol::FirstField; col <= ContactCol::LastField; ++col) {
        if (row.Text(col) != c.Field(col))
            row.GetItem(col).SetText(c.Field(col));
    }
    if (!c.uid.isEmpty() && row.Text(kContactUidColumn) != c.uid)
        row.GetItem(kContactUidColumn).SetText(c.uid);
}

} // namespace

VCardImportResult ImportVCard(TContactStore& store, const QString& fileName, int policy, IImportProgress* progress,
                              const std::function<bool(const VCardImportResult&)>& beforeApply)
{
    TDataTable* table = store.Table();
    if (!table)
        throw std::logic_error("ImportVCard: the contact store is closed");

    VCardReader reader(ReadImportBytes(fileName));

    // Staged rows are numbered as if they were already in the table. With 100 rows present, the
    // first new row is 100 and sits in added[0].
    const int base = table->GetItemCount();
    QHash<QString, int> byUid; // UID -> first live contact
    QHash<QString, int> byName; // node text -> first node not deleted
    QHash<int, int> children; // parent row -> number of children (deleted ones count)
    QHash<QPair<int, QString>, int> groups; // (parent, name) -> first live group
    byName.reserve(base);
    // insert replaces an earlier entry, so walking from the last row down leaves the lowest row
    // for a repeated key. If rows 3 and 8 are both called "Office", 8 goes in first and 3 then
    // replaces it.
    for (int i = base - 1; i >= 0; --i) {
        const TRow* row = table->GetItem(i);
        const int parent = static_cast<int>(row->Value(NodeCol::Parent));
        // Counted before the live test, because deleted children still take up a place: a parent
        // with three children, one of them deleted, hands 3 to its next child.
        ++children[parent];
        if (!IsLiveRow(row))
            continue;
        byName.insert(row->Text(NodeCol::Text), i);
        if (row->Value(NodeCol::Kind) == NodeKind::Group)
            groups.insert({parent, row->Text(NodeCol::Text)}, i);
        else if (const QString uid = row->Text(kContactUidColumn); !uid.isEmpty())
            byUid.insert(uid, i);
    }

    // Everything is staged and applied at the end, so a cancelled run
    // changes nothing.
    std::vector<std::unique_ptr<TRow>> added; // row base + k
    std::vector<std::pair<int, CardContact>> overwrites;
    auto rowAt = [&](int index) -> TRow* { return added[size_t(index - base)].get(); };

    // Follows the path down from the top level and stages a group for each name that has no live
    // one under the current parent. An empty path returns -1, the top level.
    auto groupFor = [&](const QStringList& path) {
        int parent = -1;
        for (const QString& name : path) {
            const auto key = qMakePair(parent, name);
            auto it = groups.constFind(key);
            if (it != groups.constEnd()) {
                parent = it.value();
                continue;
            }
            // The lookup and the post-increment pass the current child count and reserve the
            // place, so the next node under this parent comes after this one.
            std::unique_ptr<TRow> row = NewContactRow(name, children[parent]++);
            row->GetItem(NodeCol::Kind).SetValue(NodeKind::Group);
            row->GetItem(NodeCol::Parent).SetValue(parent);
            const int index = base + static_cast<int>(added.size());
            added.push_back(std::move(row));
            groups.insert(key, index);
            // Keeps the first node known under this name and enters the new group only when there
            // is none.
            byName.insert(name, byName.value(name, index));
            parent = index;
        }
        return parent;
    };

    VCardImportResult result;
    QHash<QString, int> unmappedAt;
    VCardReader::Item item;
    int cards = 0;
    while (reader.Next(item)) {
        // The count goes up before the card is examined, so failed and skipped cards also move the
        // progress on. Stopping here drops the staged rows and returns empty counts.
        if (progress && (++cards % 256) == 0 && !progress->ImportProgress(reader.Position(), reader.Size())) {
            VCardImportResult cancelled;
            cancelled.cancelled = true;
            return cancelled;
        }
        if (!item.error.isEmpty()) {
            ++result.failed;
            result.errors << QStringLiteral("第 %1 张名片：%2").arg(item.card.number).arg(item.error);
            continue;
        }
        CardContact c = ContactFromCard(item.card);
        // A cell beyond the table's limit could be saved but never read back:
        // such a card fails alone, like a line of the text import.
        if (const qsizetype longest = LongestCellText(c); longest > limits::kMaxCellChars) {
            ++result.failed;
            result.errors << QStringLiteral("第 %1 张名片：一个字段长 %2 个字符，超过上限 %3 个")
                                 .arg(item.card.number)
                                 .arg(longest)
                                 .arg(limits::kMaxCellChars);
            continue;
        }
        // Counted before the empty and duplicate checks, so the summary also names properties of
        // cards that are then left out. unmappedAt holds each name's index in result.unmapped,
        // which keeps the order of first appearance.
        for (const QString& name : c.unmapped) {
            auto it = unmappedAt.constFind(name);
            if (it == unmappedAt.constEnd()) {
                unmappedAt.insert(name, static_cast<int>(result.unmapped.size()));
                result.unmapped.emplace_back(name, 1);
            } else {
                ++result.unmapped[size_t(it.value())].second;
            }
        }
        if (c.IsEmpty()) {
            ++result.skippedEmpty;
            continue;
        }
        const QString& name = c.Field(NodeCol::Name);
        // The UID is tried first and the name only when no contact has that UID, so a contact
        // renamed since its export is still recognised.
        int existing = c.uid.isEmpty() ? -1 : byUid.value(c.uid, -1);
        const bool sameUid = existing >= 0;
        if (!sameUid)
            existing = byName.value(name, -1);
        if (existing >= 0) {
            // A UID match is skipped even under DuplicateAddNew, since adding it would give two
            // contacts one UID. A match by name alone under that policy falls through and becomes
            // a new row.
            if (policy == DuplicateSkip || (sameUid && policy == DuplicateAddNew)) {
                ++result.skippedDuplicate;
                continue;
            }
            if (policy == DuplicateOverwrite) {
                // The matched row takes over this card's UID, so a later card with the same UID
                // must find that row.
                if (!sameUid && !c.uid.isEmpty())
                    byUid.insert(c.uid, existing);
                // A row staged in this run is not in the table yet and can be written at once; a
                // table row has to wait for the apply step.
                if (existing >= base)
                    WriteCardFields(*rowAt(existing), c);
                else
                    overwrites.emplace_back(existing, std::move(c));
                ++result.updated;
                continue;
            }
        }
        // Runs only once the card is sure to be added, so a skipped card leaves no empty group
        // behind.
        const int parent = groupFor(c.groupPath);
        std::unique_ptr<TRow> row = NewContactRow(name, children[parent]++);
        row->GetItem(NodeCol::Parent).SetValue(parent);
        WriteCardFields(*row, c);
        const int index = base + static_cast<int>(added.size());
        added.push_back(std::move(row));
        if (!c.uid.isEmpty())
            byUid.insert(c.uid, index);
        byName.insert(name, byName.value(name, index));
        ++result.added;
    }
    // The last chance to cancel; after this call the progress callback is not asked again.
    if (progress && !progress->ImportProgress(reader.Size(), reader.Size())) {
        VCardImportResult cancelled;
        cancelled.cancelled = true;
        return cancelled;
    }

    // A refusal still returns the full counts although nothing was applied, so the caller has to
    // remember that it refused.
    if (beforeApply && !beforeApply(result))
        return result;
    // Applied in file order, so when two cards match the same contact the later one wins, and both
    // count as updated.
    for (const auto& [row, c] : overwrites)
        WriteCardFields(*table->GetItem(row), c);
    // The order must stay as staged: parent cells already hold base + k, and the row at index k
    // has to land on exactly that number.
    for (auto& row : added)
        table->AddItem(std::move(row));
    return result;
}

QString VCardImportSummary(const VCardImportResult& r)
{
    QString text = QStringLiteral("导入结果：新增 %1 条，更新 %2 条，失败 %3 条。").arg(r.added).arg(r.updated).arg(r.failed);
    if (!r.unmapped.empty()) {
        QStringList names;
        for (const auto& [name, count] : r.unmapped)
            names << QStringLiteral("%1（%2 处）").arg(name).arg(count);
        text += QStringLiteral("\n以下属性没有对应的字段，未导入：") + names.join(QStringLiteral("、")) + u'。';
    }
    // With 12 failed cards, ten reasons are listed and the closing line reports the other 2.
    constexpr int kShown = 10;
    for (int i = 0; i < r.errors.size() && i < kShown; ++i)
        text += u'\n' + r.errors[i];
    if (r.errors.size() > kShown)
        text += QStringLiteral("\n……另有 %1 张名片无法读取。").arg(r.errors.size() - kShown);
    return text;
}

VCardImportRun StartVCardImport(TContactStore& store, const QString& fileName, int policy, IContactsUi& ui,
                                IImportProgress* progress)
{
    VCardImportRun run;
    if (fileName.isEmpty()) {
        ui.ShowMsg(ContactMsg::NoImportFile);
        return run;
    }
    if (!store.IsOpen()) {
        ui.ShowMsg(ContactMsg::StoreClosed);
        return run;
    }
    // Only the head of the file is read here, so a file without cards is refused before the store
    // is saved.
    try {
        if (!LooksLikeVCard(ReadImportBytes(fileName, kVCardHeadBytes))) {
            ui.ShowMsg(ContactMsg::NoCards);
            return run;
        }
    } catch (const FileError& e) {
        ui.ShowMsg(ContactMsg::ImportFileUnreadable(fileName, e.detail()));
        return run;
    }
    try {
        store.SaveStore();
    } catch (const DataTableError& e) {
        ui.ShowMsg(ContactMsg::CopyFailed(e.userMessage()));
        return run;
    }
    // The copy is taken once the file was read, and only when something
    // comes in: a run that changes nothing keeps the copy of the last one
    // that did.
    std::optional<QString> copyFailed;
    const auto takeCopy = [&](const VCardImportResult& r) {
        // Groups are staged only along with a new contact, so zero added and updated means there
        // is nothing to apply and no copy is needed.
        if (r.added + r.updated == 0)
            return true;
        try {
            MakePreImportCopy(store);
            return true;
        } catch (const FileError& e) {
            copyFailed = e.detail();
            return false;
        }
    };
    // takeCopy catches its own FileError, so one that arrives here comes from reading the import
    // file.
    try {
        run.result = ImportVCard(store, fileName, policy, progress, takeCopy);
    } catch (const FileError& e) {
        ui.ShowMsg(ContactMsg::ImportFileUnreadable(fileName, e.detail()));
        return run;
    }
    // ImportVCard returned the counts of changes it did not make, so they are cleared before the
    // caller sees them.
    if (copyFailed) {
        ui.ShowMsg(ContactMsg::CopyFailed(*copyFailed));
        run.result = VCardImportResult{};
        return run;
    }
    // A cancelled run counts as started too; run.result.cancelled tells the two apart.
    run.started = true;
    ui.ShowMsg(run.result.cancelled ? ContactMsg::ImportCancelled : VCardImportSummary(run.result));
    return run;
}

// ---- Export ---------------------------------------------------------------

namespace {

// Whether the row lies below the group (any depth).
bool IsBelow(const TDataTable& table, int row, int group)
{
    // Starts at the parent, so a group is not below itself. The step limit ends the walk if parent
    // cells form a loop.
    int parent = static_cast<int>(table.GetItem(row)->Value(NodeCol::Parent));
    for (int steps = 0; parent >= 0 && parent < table.GetItemCount() && steps < table.GetItemCount(); ++steps) {
        if (parent == group)
            return true;
        parent = static_cast<int>(table.GetItem(parent)->Value(NodeCol::Parent));
    }
    return false;
}

bool IsExported(const TDataTable& table, int row, const VCardExportOptions& options)
{
    const TRow* r = table.GetItem(row);
    if (r->Value(NodeCol::Kind) != NodeKind::Item || !IsLiveRow(r))
        return false;
    return options.groupRow < 0 || IsBelow(table, row, options.groupRow);
}

// The group names from the top down to the row's parent; cached per parent.
class GroupPaths {
public:
    explicit GroupPaths(const TDataTable& table) : m_table(table) {}
    // The reference points into the hash, and the next call may insert and move its entries, so
    // use it before calling again. Cached paths hold only while the table stays unchanged.
    const QStringList& Of(int parent)
    {
        auto it = m_paths.constFind(parent);
        if (it != m_paths.constEnd())
            return it.value();
        QStringList path;
        int p = parent;
        for (int steps = 0; p >= 0 && p < m_table.GetItemCount() && steps < m_table.GetItemCount(); ++steps) {
            const TRow* row = m_table.GetItem(p);
            path.prepend(row->Text(NodeCol::Text));
            p = static_cast<int>(row->Value(NodeCol::Parent));
        }
        return m_paths.insert(parent, path).value();
    }

private:
    const TDataTable& m_table;
    QHash<int, QStringList> m_paths;
};

} // namespace

int CountMissingUids(const TContactStore& store, const VCardExportOptions& options)
{
    const TDataTable* table = store.Table();
    if (!table)
        return 0;
    int missing = 0;
    for (int r = 0; r < table->GetItemCount(); ++r)
        missing += table->GetItem(r)->Text(kContactUidColumn).isEmpty() && IsExported(*table, r, options);
    for (const int r : store.ConflictCopiesSharingUid())
        missing += IsExported(*table, r, options);
    return missing;
}

// The row loop covers only what the options select, while the conflict-copy step takes no options
// and so also reaches copies outside the chosen group.
int AssignMissingUids(TContactStore& store, const VCardExportOptions& options)
{
    TDataTable* table = store.Table();
    if (!table)
        return 0;
    int assigned = 0;
    for (int r = 0; r < table->GetItemCount(); ++r) {
        TRow* row = table->GetItem(r);
        if (!row->Text(kContactUidColumn).isEmpty() || !IsExported(*table, r, options))
            continue;
        row->GetItem(kContactUidColumn).SetText(NewContactUid(*row));
        ++assigned;
    }
    // A conflict copy still holding its contact's UID would be a second card
    // with it.
    return assigned + store.GiveConflictCopiesOwnUids();
}

QByteArray ExportVCardBytes(const TContactStore& store, const VCardExportOptions& options)
{
    const TDataTable* table = store.Table();
    if (!table)
        throw std::logic_error("ExportVCardBytes: the contact store is closed");
    QByteArray out;
    // A rough guess at 256 bytes a row to save regrowing the buffer; longer output still fits.
    out.reserve(static_cast<qsizetype>(table->GetItemCount()) * 256);
    VCardWriter writer(out);
    GroupPaths paths(*table);
    for (int r = 0; r < table->GetItemCount(); ++r) {
        if (!IsExported(*table, r, options))
            continue;
        const TRow* row = table->GetItem(r);
        WriteContactCard(writer, *row, paths.Of(static_cast<int>(row->Value(NodeCol::Parent))), options.version);
    }
    return out;
}

bool ExportVCard(TContactStore& store, const QString& path, const VCardExportOptions& options, IContactsUi& ui)
{
    if (!store.IsOpen()) {
        ui.ShowMsg(ContactMsg::StoreClosed);
        return false;
    }
    // Asked before any UID is assigned, so answering no leaves the store unchanged.
    if (QFileInfo::exists(path) && !ui.Confirm(ContactMsg::AskOverwrite))
        return false;
    // Has to come before ExportVCardBytes, which takes a const store and writes the UIDs the rows
    // hold at that moment.
    if (AssignMissingUids(store, options) > 0) {
        try {
            store.SaveStore();
        } catch (const DataTableError& e) {
            ui.ShowMsg(ContactMsg::UidSaveFailed(e.userMessage()));
            return false;
        }
    }
    try {
        AtomicWriteFile(path, ExportVCardBytes(store, options));
    } catch (const FileError&) {
        ui.ShowMsg(ContactMsg::ExportFailed(path));
        return false;
    }
    ui.ShowMsg(ContactMsg::ExportDone);
    return true;
}

int CurrentGroupRow(const TContactStore& store)
{
    const TDataTable* table = store.Table();
    const int current = store.CurrentRow();
    // A missing or deleted selection gives -1, which as groupRow means the whole address book.
    if (!table || current < 0 || current >= table->GetItemCount() || !store.IsLiveNode(current))
        return -1;
    const TRow* row = table->GetItem(current);
    if (row->Value(NodeCol::Kind) == NodeKind::Group)
        return current;
    return static_cast<int>(row->Value(NodeCol::Parent));
}

int FindGroupByPath(const TContactStore& store, const QString& path)
{
    const TDataTable* table = store.Table();
    QStringList names = SplitGroupPath(path);
    // "A/B/" (a group as nimbrel-cli lists it) names the same group as "A/B".
    if (names.size() > 1 && names.back().isEmpty())
        names.removeLast();
    if (!table || names.isEmpty())
        return -1;
    // Each name is searched only under the group found before it. For "A/B", if A is found at row
    // 4, B must be a live group whose parent is 4. Among equal names the lowest row wins, as in
    // the import.
    int parent = -1;
    for (const QString& name : names) {
        int found = -1;
        for (int r = 0; r < table->GetItemCount() && found < 0; ++r) {
            const TRow* row = table->GetItem(r);
            if (row->Value(NodeCol::Kind) == NodeKind::Group && IsLiveRow(row) && row->Value(NodeCol::Parent) == parent
                && row->Text(NodeCol::Text) == name)
                found = r;
        }
        if (found < 0)
            return -1;
        parent = found;
    }
    return parent;
}

} // namespace nimbrel
