/*
 * Brings two versions of a stamped table together cell by cell. ChunkOf turns a table into a chunk
 * whose row references are ids instead of row numbers, and a Merger plays chunks into a table,
 * comparing each cell's writer and counter with what either side has seen. A change only one side
 * knows is taken; where both sides changed a cell, the row with the later time wins and the loser
 * can live on as a conflict copy. A linear merge skips that contest, because there a file's
 * records are read in order. The writer list, seen counters and tombstones are the shared state,
 * and a writer's position in the list is its number in the stamps.
 */
#include "core/StoreMerge.h"

#include "core/FileUtils.h"
#include "platform/FileLock.h"

#include <QDateTime>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace nimbrel {

namespace detail {

// The one place outside the table that reaches its rows' stamps and ids.
class TableAccess {
public:
    using Tombstone = TDataTable::Tombstone;

    static std::vector<std::unique_ptr<TRow>>& Rows(TDataTable& t) { return t.m_rows; }
    static const std::vector<std::unique_ptr<TRow>>& Rows(const TDataTable& t) { return t.m_rows; }
    static TRow& Props(TDataTable& t) { return t.m_props; }
    static const TRow& Props(const TDataTable& t) { return t.m_props; }
    static bool PropsDirty(const TDataTable& t) { return t.m_propsDirty; }
    // A stamp names its writer by the position in this list, and position 0 is this table's own
    // writer. An entry can only be taken out at the end, or the stamps behind it would name the
    // wrong writer.
    static std::vector<RowId>& Writers(TDataTable& t) { return t.m_writers; }
    static const std::vector<RowId>& Writers(const TDataTable& t) { return t.m_writers; }
    // Runs parallel to the writer list: entry i is the highest counter of writer i this table has
    // taken in. Whoever adds or removes a writer has to do the same here.
    static std::vector<std::uint32_t>& Seen(TDataTable& t) { return t.m_seen; }
    static const std::vector<std::uint32_t>& Seen(const TDataTable& t) { return t.m_seen; }
    static std::vector<Tombstone>& Tombstones(TDataTable& t) { return t.m_tombstones; }
    // First index the writer who spoke, second index the writer spoken of, both in this table's
    // numbering; the value is the highest counter the first said it had seen. The lists grow on
    // demand, so a missing entry means nothing was said.
    static std::vector<std::vector<std::uint32_t>>& SeenBy(TDataTable& t) { return t.m_seenBy; }
    static const std::vector<std::vector<std::uint32_t>>& SeenBy(const TDataTable& t) { return t.m_seenBy; }
    // How many tombstones at the end of the list are in no file yet. It works as a plain count
    // because new tombstones are only appended.
    static std::size_t& NewTombstones(TDataTable& t) { return t.m_newTombstones; }
    static const std::vector<Tombstone>& Tombstones(const TDataTable& t) { return t.m_tombstones; }
    static std::size_t NewTombstones(const TDataTable& t) { return t.m_newTombstones; }
    static int& ColumnCount(TDataTable& t) { return t.m_columnCount; }
    static int ColumnCount(const TDataTable& t) { return t.m_columnCount; }
    // The counter that changes made here carry until they are saved.
    static std::uint32_t Pending(const TDataTable& t) { return t.PendingCounter(); }
    static StoreKind Kind(const TDataTable& t) { return t.EffectiveKind(); }
    static void MarkChanged(TDataTable& t) { t.m_changed = true; }
    static void MarkPropsDirty(TDataTable& t) { t.m_propsDirty = true; }

    // A row's stored cells by position: their stamps, kinds and bytes.
    struct Stamp {
        int index;
        std::uint16_t writer;
        std::uint32_t counter;
        CellKind kind;
    };
    static std::uint32_t SlotCount(const TRow& r) { return r.m_slotCount; }
    static Stamp StampAt(const TRow& r, std::uint32_t pos)
    {
        const TRow::Slot& s = r.m_slots[pos];
        return Stamp{s.Index(), s.writer, s.counter, s.Kind()};
    }
    // The position of the column's cell, or -1.
    static int SlotOf(const TRow& r, int index) { return r.SlotOf(index); }
    static QByteArrayView BytesAt(const TRow& r, std::uint32_t pos) { return r.BytesAt(pos); }
    // Builds a text of its own from the stored bytes, so the result stays valid when the row's
    // cells move afterwards.
    static CellData DataAt(const TRow& r, std::uint32_t pos)
    {
        const QByteArrayView bytes = r.BytesAt(pos);
        return CellData{CellText(bytes), r.m_slots[pos].Kind()};
    }
    // Changes only who wrote the cell and when; its bytes and kind stay as they are.
    static void SetStamp(TRow& r, std::uint32_t pos, std::uint16_t writer, std::uint32_t counter)
    {
        r.m_slots[pos].writer = writer;
        r.m_slots[pos].counter = counter;
    }
    // Puts the cell in its place, stamped; the bytes it replaces are wiped.
    static void PutBytes(TRow& r, int index, std::uint16_t writer, std::uint32_t counter, CellKind kind, QByteArrayView bytes)
    {
        // Lower gives the place where the column's cell is or would have to go, so the column at
        // that position must be compared before it counts as present.
        const std::uint32_t pos = r.Lower(index);
        const bool present = pos < r.m_slotCount && r.m_slots[pos].Index() == index;
        r.PutAt(pos, present, index, kind, bytes, writer, counter, true);
    }
    static void Put(TRow& r, int index, std::uint16_t writer, std::uint32_t counter, const CellData& data)
    {
        r.PutCell(index, writer, counter, data);
    }
    static void ClearCells(TRow& r) { r.ClearCells(); }
    static RowId& Id(TRow& r) { return r.m_id; }
    static qint64& Time(TRow& r) { return r.m_time; }
    static qint64 Time(const TRow& r) { return r.m_time; }
    static std::uint8_t& Flags(TRow& r) { return r.m_flags; }
    static std::uint8_t Flags(const TRow& r) { return r.m_flags; }
    static bool Dirty(const TRow& r) { return r.m_dirty; }
    static void MarkDirty(TDataTable& t, TRow& r) { t.MarkDirty(r); }
    static const std::vector<int>& DirtyRows(const TDataTable& t) { return t.m_dirtyRows; }
    static void RebuildDirtyList(TDataTable& t) { t.RebuildDirtyList(); }
    static int& Count(TRow& r) { return r.m_count; }
    static int Count(const TRow& r) { return r.m_count; }
    // Gives the row its table and its row number. It has to be called again whenever rows shift,
    // since parents and the id index speak in row numbers.
    static void Attach(TDataTable& t, TRow& r, int index)
    {
        r.m_owner = &t;
        r.m_index = index;
    }
    static std::uint8_t ConflictFlag() { return TRow::kFlagConflictCopy; }
    // True while this very table holds the save lock, so that nobody tries to take it a second
    // time.
    static bool HoldsSaveLock(const TDataTable& t) { return t.m_heldSaveLock != nullptr; }
};

} // namespace detail

namespace {

using A = detail::TableAccess;

// A cell on its way into a row: its column, stamp and text (wiped when it
// goes, unless someone else still holds the text).
struct Slot {
    std::uint16_t index = 0;
    std::uint16_t writer = 0;
    std::uint32_t counter = 0;
    CellData data;
    Slot() = default;
    Slot(std::uint16_t i, std::uint16_t w, std::uint32_t c, CellData d) : index(i), writer(w), counter(c), data(std::move(d)) {}
    Slot(const Slot&) = default;
    // Declaring the destructor suppresses the implicit moves, so they are asked for here; without
    // them a growing vector would copy every text.
    Slot(Slot&&) noexcept = default;
    Slot& operator=(const Slot&) = default;
    Slot& operator=(Slot&&) noexcept = default;
    ~Slot() { WipeString(data.text); }
};

void PutCell(TRow& row, const Slot& slot)
{
    A::Put(row, slot.index, slot.writer, slot.counter, slot.data);
}

// The row's cell of that column with its stamp, or nullopt.
std::optional<Slot> SlotIn(const TRow& row, int index)
{
    // The position holds only until the next cell is put into the row, so stamp and data are
    // copied out at once.
    const int pos = A::SlotOf(row, index);
    if (pos < 0)
        return std::nullopt;
    const A::Stamp st = A::StampAt(row, static_cast<std::uint32_t>(pos));
    return Slot(static_cast<std::uint16_t>(index), st.writer, st.counter, A::DataAt(row, static_cast<std::uint32_t>(pos)));
}

// Uses the leading bytes of the id as the hash. That spreads well because new ids are random; the
// id must be at least as long as a size_t.
struct RowIdHash {
    std::size_t operator()(const RowId& id) const
    {
        std::size_t h = 0;
        std::memcpy(&h, id.data(), sizeof h);
        return h;
    }
};

qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Drawn from libsodium's random generator, so two devices can make ids without asking each other.
RowId RandomId()
{
    RowId id{};
    randombytes_buf(id.data(), id.size());
    return id;
}

// A Bool cell counts as deleted only at "-1"; in other kinds every text but the empty one and "0"
// does. So "1" means deleted in a text cell and live in a Bool cell.
bool IsDeletedText(const CellData& cell)
{
    if (cell.kind == CellKind::Bool)
        return cell.text == QLatin1String("-1");
    return !cell.text.isEmpty() && cell.text != QLatin1String("0");
}

// Everything one merge needs to know about both sides.
class Merger {
public:
    // Indexes the rows by id once, so several chunks can be merged without building the index
    // anew. After that, each step that adds or removes rows has to keep m_index in step.
    Merger(TDataTable& ours, const MergeLayout& layout, bool linear, bool asOwnChanges = false)
        : m_ours(ours), m_layout(layout), m_linear(linear), m_asOwnChanges(asOwnChanges)
    {
        const auto& rows = A::Rows(ours);
        m_index.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            m_index.emplace(rows[i]->GetId(), static_cast<int>(i));
    }

    // Merges one chunk; a merger takes several in turn (a journal's records).
    MergeReport Run(const TableChunk& theirs)
    {
        // Everything that belongs to one chunk is reset here; only m_index carries over from the
        // chunk before.
        m_theirs = &theirs;
        m_report = MergeReport{};
        m_touched.clear();
        m_oldParent.clear();
        m_writerMap.clear();
        auto& writers = A::Writers(m_ours);
        auto& seen = A::Seen(m_ours);
        m_pending = A::Pending(m_ours);
        // A copy from before the merge. All questions of the form "did we know this?" are answered
        // against it, while the table's own list is raised only at the end of the chunk.
        m_oursSeen = seen;
        // Their writers in our numbering; new writers join our list.
        for (const RowId& w : theirs.writers) {
            // With our writers A, B and theirs B, C the map becomes 1, 2 and our list A, B, C. C
            // starts with seen 0, so every stamped change of C counts as new to us.
            auto it = std::find(writers.begin(), writers.end(), w);
            if (it == writers.end()) {
                writers.push_back(w);
                seen.push_back(0);
                it = writers.end() - 1;
            }
            m_writerMap.push_back(static_cast<std::uint16_t>(it - writers.begin()));
        }
        // The copy was taken before new writers joined, so it is filled up with zeros; KnownToUs
        // indexes it with any mapped number and does not check the range.
        m_oursSeen.resize(writers.size(), 0);
        m_theirSeen.assign(writers.size(), 0);
        // A writer without a seen entry stays at 0, which means they have seen nothing of it. The
        // larger value wins should two entries map to the same writer.
        for (std::size_t i = 0; i < theirs.writers.size() && i < theirs.seen.size(); ++i)
            m_theirSeen[m_writerMap[i]] = std::max(m_theirSeen[m_writerMap[i]], theirs.seen[i]);
        // A chunk's first writer is the one who wrote it: remember what it
        // had seen, for the tombstones.
        if (!m_writerMap.empty() && m_writerMap.front() != 0 && !m_asOwnChanges) {
            // Skipped when the chunk's first writer is ourselves, and for sealed changes of our
            // own, since neither tells us what another writer has seen.
            auto& seenBy = A::SeenBy(m_ours);
            const std::size_t author = m_writerMap.front();
            if (seenBy.size() <= author)
                seenBy.resize(author + 1);
            std::vector<std::uint32_t>& said = seenBy[author];
            // The author's list is lengthened to cover all writers known by now and then only
            // raised, so an older chunk read late takes back nothing said before.
            said.resize(std::max(said.size(), m_theirSeen.size()), 0);
            for (std::size_t i = 0; i < m_theirSeen.size(); ++i)
                said[i] = std::max(said[i], m_theirSeen[i]);
        }
        return RunChunk();
    }

private:
    MergeReport RunChunk();

    // Stamps in our numbering.
    // Writer 0 is this table's own: once the table is open all of its stamps
    // are ours, saved or not. While a file is read into the table (linear),
    // the table holds only what it read so far, and the journal's later
    // records of our own earlier saves are new to it like anyone's.
    bool KnownToUs(std::uint16_t w, std::uint32_t c) const { return c == 0 || (w == 0 && !m_linear) || c <= m_oursSeen[w]; }
    // Counter 0 means a cell without a stamp and counts as known to both sides, so it cannot start
    // a conflict by itself. The writer must already be in our numbering.
    bool KnownToThem(std::uint16_t w, std::uint32_t c) const { return c == 0 || c <= m_theirSeen[w]; }

    Slot ToOurs(const ChunkCell& cell, int parentFallback) const;
    bool MergeRow(TRow& row, const ChunkRow& theirs, bool isNew, int* conflictFrom);
    bool MergeProps();
    void AddConflictCopy(const TRow& loserOurs, const ChunkRow* loserTheirs, int sourceRow, const RowId& id);
    bool KnownRow(const RowId& id) const;
    void ApplyTombstones();
    void BreakCycles();
    void BringBackGroups();
    void SetOurCell(TRow& row, int column, const CellData& data);
    int ParentOf(const TRow& row) const;

    TDataTable& m_ours;
    const TableChunk* m_theirs = nullptr;
    // Held by reference like the table, so the caller's layout has to outlive the merger.
    const MergeLayout& m_layout;
    bool m_linear;
    // The chunk holds changes of ours that no file holds yet: whatever it
    // brings in is marked for the next save.
    bool m_asOwnChanges;
    std::uint32_t m_pending = 0;
    // From their writer number to ours. Numbers read from a chunk are checked against its size
    // before use.
    std::vector<std::uint16_t> m_writerMap;
    std::vector<std::uint32_t> m_oursSeen;
    // What they have seen, indexed by our writer numbers and not by theirs.
    std::vector<std::uint32_t> m_theirSeen;
    // From row id to row number. Extended when a row is appended and rebuilt when rows are
    // removed.
    std::unordered_map<RowId, int, RowIdHash> m_index;
    MergeReport m_report;
    // Rows a side changed in this merge, with the side: true for theirs.
    std::map<int, bool> m_touched;
    std::map<int, Slot> m_oldParent; // our parent cell before their move
};

// Translates a cell from their numbering to ours. A writer number outside their list becomes
// writer 0 with counter 0, an unstamped cell. A reference turns into the row number it has here,
// or into the fallback when the row is unknown; this works only after RunChunk has given every row
// its place.
Slot Merger::ToOurs(const ChunkCell& cell, int parentFallback) const
{
    Slot slot;
    slot.index = static_cast<std::uint16_t>(cell.index);
    slot.writer = cell.writer < m_writerMap.size() ? m_writerMap[cell.writer] : 0;
    slot.counter = cell.writer < m_writerMap.size() ? cell.counter : 0;
    if (cell.isRef) {
        const auto it = m_index.find(cell.ref);
        const int target = it != m_index.end() ? it->second : parentFallback;
        slot.data = CellData{QString::number(target), CellKind::Value};
    } else {
        slot.data = cell.data;
    }
    return slot;
}

// Writes a decision of the merge as a change of our own: writer 0 with the pending counter. The
// other side has not seen that stamp, so it takes the decision over at its next merge instead of
// settling the matter again.
void Merger::SetOurCell(TRow& row, int column, const CellData& data)
{
    Slot slot;
    slot.index = static_cast<std::uint16_t>(column);
    slot.writer = 0;
    slot.counter = m_pending;
    slot.data = data;
    PutCell(row, slot);
    A::Count(row) = std::max(A::Count(row), column + 1);
    A::MarkDirty(m_ours, row);
    // The time only moves forward, even when this clock lags behind the time a merged row brought
    // along.
    A::Time(row) = std::max(A::Time(row), NowMs());
    A::MarkChanged(m_ours);
}

// Returns true when the row changed; *conflictFrom is set to 1 when our
// version lost a conflicting cell, 2 when theirs did.
bool Merger::MergeRow(TRow& row, const ChunkRow& theirs, bool isNew, int* conflictFrom)
{
    // Taken before any cell is put, because the row's time is raised at the end. The time belongs
    // to the whole row, so all conflicting cells of one row go to the same side. At 1000 for ours
    // and 1200 for theirs, theirs wins each of them.
    const qint64 ourTime = A::Time(row);
    // The later change wins; at the same millisecond the lower writer id, so
    // both sides settle it the same way.
    const bool theyAreLater = isNew || theirs.time > ourTime
        || (theirs.time == ourTime && !m_theirs->writers.empty() && m_theirs->writers.front() < m_ours.GetWriterId());
    bool changed = false;
    bool conflict = false;
    bool ourLoss = false;
    if (isNew) {
        // A row new to us takes all of theirs.
        A::ClearCells(row);
        for (const ChunkCell& c : theirs.cells)
            PutCell(row, ToOurs(c, -1));
        A::Count(row) = theirs.count;
        A::Time(row) = theirs.time;
        return true;
    }
    // These two note real edits a side made without the other knowing, leaving out the deleted
    // column; they decide below whether a delete may stand.
    bool theirNewCells = false;
    bool ourNewCells = false;
    bool deleteFromThem = false;
    // Both cell lists are in column order: walk them side by side.
    std::vector<int> columns;
    // The union of columns is fixed before the loop, because PutCell can insert cells into the row
    // and shift positions. Columns 1, 2, 4 here and 2, 10 there give 1, 2, 4, 10.
    columns.reserve(A::SlotCount(row) + theirs.cells.size());
    for (std::uint32_t i = 0; i < A::SlotCount(row); ++i)
        columns.push_back(A::StampAt(row, i).index);
    for (const ChunkCell& c : theirs.cells)
        columns.push_back(c.index);
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    auto tIt = theirs.cells.begin();
    for (const int col : columns) {
        // Only moves forward, which relies on the chunk's cells being in column order.
        while (tIt != theirs.cells.end() && tIt->index < col)
            ++tIt;
        // When they have no cell for this column, t stays empty with counter 0. That counts as
        // known to us, so a missing cell never clears ours.
        Slot t;
        t.index = static_cast<std::uint16_t>(col);
        if (tIt != theirs.cells.end() && tIt->index == col)
            t = ToOurs(*tIt, -1);
        // Looked up anew for every column, since an earlier PutCell may have moved the cells.
        const int op = A::SlotOf(row, col);
        const bool o = op >= 0;
        const A::Stamp os = o ? A::StampAt(row, static_cast<std::uint32_t>(op)) : A::Stamp{col, 0, 0, CellKind::Text};
        const std::uint16_t ow = os.writer;
        const std::uint32_t oc = os.counter;
        if (o && ow == t.writer && oc == t.counter)
            continue; // the same version
        // A cell we never had is new to us whatever its stamp (a format-1
        // cell has none); a cell we cleared is kept as an empty slot.
        const bool tNew = !KnownToUs(t.writer, t.counter) || (!o && !t.data.text.isEmpty());
        // A missing cell of ours has counter 0 and so is not new to them.
        const bool oNew = !KnownToThem(ow, oc);
        // A delete alone is no edit; if it counted as one, deleting on both sides would bring the
        // row back.
        if (oNew && col != m_layout.deletedColumn)
            ourNewCells = true;
        if (!tNew)
            continue; // ours is that change or one after it
        if (col != m_layout.deletedColumn)
            theirNewCells = true;
        // Both sides changed the cell without knowing of each other. In a linear merge the record
        // read later simply replaces the earlier one, so there is nothing to settle.
        if (oNew && !m_linear) {
            const bool same = (o ? A::DataAt(row, static_cast<std::uint32_t>(op)) : CellData{}) == t.data;
            if (same) {
                // Both sides wrote the same: keep it, stamped by the later.
                if (theyAreLater && o)
                    A::SetStamp(row, static_cast<std::uint32_t>(op), t.writer, t.counter);
                continue;
            }
            conflict = true;
            if (!theyAreLater) {
                ourLoss = false;
                continue; // ours is the later change and stays
            }
            ourLoss = true;
        }
        // Must come before PutCell overwrites the cell. BreakCycles puts this parent back if their
        // move closed a loop; a row that had no parent cell is remembered with empty text.
        if (col == m_layout.parentColumn && !isNew && !m_oldParent.count(row.GetIndex()))
            m_oldParent.emplace(row.GetIndex(), o ? *SlotIn(row, col) : Slot{});
        // Reached only when their cell is really taken, so a delete of theirs that lost to a later
        // change of ours does not count here.
        if (col == m_layout.deletedColumn)
            deleteFromThem = IsDeletedText(t.data);
        PutCell(row, t);
        // The count is one past the highest column: a cell in column 10 makes it at least 11.
        A::Count(row) = std::max(A::Count(row), col + 1);
        changed = true;
    }
    // Raised even when no cell was taken, since trailing empty cells may exist as a count only.
    A::Count(row) = std::max(A::Count(row), theirs.count);
    if (changed)
        A::Time(row) = std::max(ourTime, theirs.time);
    // 1 asks the caller to save our version from before the merge, 2 to save theirs. It is left
    // untouched without a conflict, so the caller has to start it at 0.
    if (conflict)
        *conflictFrom = ourLoss ? 1 : 2;
    // A delete on one side against an edit on the other keeps the row.
    if (!m_linear && m_layout.deletedColumn >= 0 && !isNew) {
        // Read after the cells were merged, so it is the delete that would stand now, whichever
        // side it came from.
        const std::optional<Slot> d = SlotIn(row, m_layout.deletedColumn);
        if (d && IsDeletedText(d->data)) {
            const bool deleteFromUs = !KnownToThem(d->writer, d->counter);
            // They deleted the row and we renamed it without knowing: deleteFromThem and
            // ourNewCells hold, and the row is made live again. The same goes the other way round.
            // With no edit on the opposite side the delete stands.
            if ((deleteFromThem && ourNewCells) || (deleteFromUs && theirNewCells)) {
                // "0" reads as live in either form; the cell keeps its Bool kind so that it is
                // still judged by the Bool rule.
                const CellData live = d->data.kind == CellKind::Bool ? CellData{QStringLiteral("0"), CellKind::Bool}
                                                                     : CellData{QStringLiteral("0"), CellKind::Text};
                SetOurCell(row, m_layout.deletedColumn, live);
                changed = true;
            }
        }
    }
    return changed;
}

// The parent's row number, or -1 for no column, a number out of range or the row itself. Callers
// may use the result as an index at once, but longer loops get through, so every walk upwards
// needs a limit on its steps.
int Merger::ParentOf(const TRow& row) const
{
    if (m_layout.parentColumn < 0)
        return -1;
    const qint64 p = row.Value(m_layout.parentColumn);
    return p >= 0 && p < m_ours.GetItemCount() && p != row.GetIndex() ? static_cast<int>(p) : -1;
}

bool Merger::KnownRow(const RowId& id) const
{
    if (m_index.count(id) != 0)
        return true;
    // The tombstones count as well, so a conflict copy that was made and then removed is not made
    // a second time.
    const auto& stones = A::Tombstones(m_ours);
    return std::any_of(stones.begin(), stones.end(), [&id](const A::Tombstone& s) { return s.id == id; });
}

// Appends the losing version as a row of its own. Without loserTheirs the cells come from
// loserOurs; with it they come from the chunk, and loserOurs only gives the count and the group
// for references that do not resolve. An id sent with the chunk makes the copy the same row for
// every writer; an all-zero id asks for a random one.
void Merger::AddConflictCopy(const TRow& loserOurs, const ChunkRow* loserTheirs, int sourceRow, const RowId& id)
{
    const bool derived = id != RowId{};
    if (derived && KnownRow(id))
        return; // made here before, or by another writer who met the same conflict
    auto copy = std::make_unique<TRow>();
    A::Id(*copy) = derived ? id : RandomId();
    A::Flags(*copy) = A::ConflictFlag();
    A::Time(*copy) = NowMs();
    std::vector<Slot> cells;
    if (loserTheirs) {
        for (const ChunkCell& c : loserTheirs->cells) {
            Slot s = ToOurs(c, ParentOf(loserOurs));
            // Empty text cells are dropped, but an empty cell of another kind is kept because its
            // kind would be lost.
            if (!s.data.text.isEmpty() || s.data.kind != CellKind::Text)
                cells.push_back(std::move(s));
        }
        A::Count(*copy) = std::max(loserTheirs->count, A::Count(loserOurs));
    } else {
        for (std::uint32_t i = 0; i < A::SlotCount(loserOurs); ++i) {
            const A::Stamp st = A::StampAt(loserOurs, i);
            if (!A::BytesAt(loserOurs, i).isEmpty() || st.kind != CellKind::Text)
                cells.emplace_back(static_cast<std::uint16_t>(st.index), st.writer, st.counter, A::DataAt(loserOurs, i));
        }
        A::Count(*copy) = A::Count(loserOurs);
    }
    // The copy is a new row made here, so its cells carry our pending stamp. Under their old
    // stamps other writers could take them for changes they already know and pass the row over.
    for (Slot& s : cells) {
        s.writer = 0;
        s.counter = m_pending;
    }
    for (const Slot& s : cells)
        PutCell(*copy, s);
    for (const int col : m_layout.nameColumns) {
        const std::optional<Slot> s = SlotIn(*copy, col);
        // The check for the suffix keeps a copy of a copy from getting it twice; an empty name
        // stays empty.
        if (s && !s->data.text.isEmpty() && !s->data.text.endsWith(kConflictCopySuffix))
            PutCell(*copy, Slot(s->index, s->writer, s->counter, CellData{s->data.text + kConflictCopySuffix, s->data.kind}));
    }
    // In the same group as the row it copies.
    if (m_layout.parentColumn >= 0) {
        // Read from the merged source row, not from the losing version, so the copy stands beside
        // the row it belongs to. Without a group the cell gets -1.
        const int parent = ParentOf(*m_ours.GetItem(sourceRow));
        PutCell(*copy,
                Slot(static_cast<std::uint16_t>(m_layout.parentColumn), 0, m_pending,
                     CellData{QString::number(parent), CellKind::Value}));
    }
    auto& rows = A::Rows(m_ours);
    const int index = static_cast<int>(rows.size());
    A::Attach(m_ours, *copy, index);
    // The id has to be read before the pointer is moved into the list on the next line.
    m_index.emplace(copy->GetId(), index);
    // The list may reallocate here, but it holds pointers, so references to rows that the callers
    // keep remain good.
    rows.push_back(std::move(copy));
    A::MarkDirty(m_ours, *rows.back());
    A::MarkChanged(m_ours);
    ++m_report.conflictCopies;
}

// The properties are one row without an id. A clash goes by the time of the whole row, a tie keeps
// ours, and no conflict copy is made.
bool Merger::MergeProps()
{
    if (!m_theirs->hasProps)
        return false;
    TRow& props = A::Props(m_ours);
    bool changed = false;
    for (const ChunkCell& c : m_theirs->props.cells) {
        Slot t = ToOurs(c, -1);
        const int op = A::SlotOf(props, c.index);
        // As with row cells, a property we have no cell for is taken when it has text, even if its
        // stamp looks known.
        if (!KnownToUs(t.writer, t.counter) || (op < 0 && !t.data.text.isEmpty())) {
            const A::Stamp os = op >= 0 ? A::StampAt(props, static_cast<std::uint32_t>(op)) : A::Stamp{};
            const bool oNew = op >= 0 && !KnownToThem(os.writer, os.counter);
            if (oNew && !m_linear && m_theirs->props.time <= A::Time(props))
                continue; // our later setting stays
            PutCell(props, t);
            A::Count(props) = std::max(A::Count(props), c.index + 1);
            changed = true;
        }
    }
    // Raised only after the loop; raised inside it, the first setting taken would make the later
    // cells of the same chunk lose.
    if (changed)
        A::Time(props) = std::max(A::Time(props), m_theirs->props.time);
    return changed;
}

// Adds their tombstones to ours and removes the rows they name, unless a cell changed in a way the
// sender had not seen. Removal closes the gaps, so row numbers change and everything that holds
// one is translated: parents, property 0, the dirty list and m_index.
void Merger::ApplyTombstones()
{
    auto& ourStones = A::Tombstones(m_ours);
    if (m_theirs->tombstones.empty())
        return;
    std::unordered_set<RowId, RowIdHash> known;
    known.reserve(ourStones.size() + m_theirs->tombstones.size());
    for (const A::Tombstone& s : ourStones)
        known.insert(s.id);
    std::vector<int> remove;
    for (const ChunkTombstone& ts : m_theirs->tombstones) {
        const std::uint16_t w = ts.writer < m_writerMap.size() ? m_writerMap[ts.writer] : 0;
        // insert tells whether the id is new, so a tombstone we already hold, or one listed twice
        // in the chunk, is not added again.
        if (known.insert(ts.id).second)
            ourStones.push_back(A::Tombstone{ts.id, w, ts.counter, ts.time});
        const auto it = m_index.find(ts.id);
        if (it == m_index.end())
            continue;
        // A row changed since the one who removed it saw it stays.
        const TRow& row = *m_ours.GetItem(it->second);
        // One cell with a stamp unknown to them is enough to keep the row. In a linear merge this
        // is not asked: the removal comes later in the record and holds.
        bool edited = false;
        for (std::uint32_t i = 0; i < A::SlotCount(row) && !edited; ++i) {
            const A::Stamp st = A::StampAt(row, i);
            edited = !KnownToThem(st.writer, st.counter);
        }
        if (!edited || m_linear)
            remove.push_back(it->second);
    }
    if (remove.empty())
        return;
    // The loop below walks rows and removals together, which needs the removals ascending and
    // without duplicates; a repeated number would block it and later rows would stay.
    std::sort(remove.begin(), remove.end());
    remove.erase(std::unique(remove.begin(), remove.end()), remove.end());
    auto& rows = A::Rows(m_ours);
    // From old row number to new, -1 for a removed row. Removing 1 and 3 of five rows gives 0, -1,
    // 1, -1, 2.
    std::vector<int> map(rows.size(), -1);
    std::vector<std::unique_ptr<TRow>> kept;
    kept.reserve(rows.size() - remove.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (k < remove.size() && remove[k] == static_cast<int>(i)) {
            ++k;
            continue;
        }
        map[i] = static_cast<int>(kept.size());
        kept.push_back(std::move(rows[i]));
    }
    rows = std::move(kept);
    // A row number keeps its cell's stamp and kind.
    auto remap = [&map](TRow& row, int column) {
        const int pos = A::SlotOf(row, column);
        if (pos < 0)
            return;
        // Text that is no number gives -1 and is left alone, as is a number past the old row
        // count.
        const qint64 v = TextToValue(row.Text(column), -1);
        if (v < 0 || v >= static_cast<qint64>(map.size()))
            return;
        const A::Stamp st = A::StampAt(row, static_cast<std::uint32_t>(pos));
        // Holds any int with its sign. A parent that was removed is written as -1, so its children
        // end up without a group.
        std::array<char, 24> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), map[static_cast<std::size_t>(v)]).ptr;
        // The stamp stays because no user changed the parent; only its number in this table moved.
        // Others get the parent as an id and would otherwise see a change in every renumbered row.
        A::PutBytes(row, column, st.writer, st.counter, st.kind, QByteArrayView(digits.data(), end - digits.data()));
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        A::Attach(m_ours, *rows[i], static_cast<int>(i));
        if (m_layout.parentColumn >= 0)
            remap(*rows[i], m_layout.parentColumn);
    }
    // Property 0 holds a row number in this layout and has to follow the same map.
    if (m_layout.refProperty0)
        remap(A::Props(m_ours), 0);
    // The dirty list holds row numbers too, and those are the old ones until it is rebuilt.
    A::RebuildDirtyList(m_ours);
    m_report.rowsRemoved += static_cast<int>(remove.size());
    // Handed to the caller so that row numbers it kept can follow. It stays empty when no row was
    // removed.
    m_report.renumbered = std::move(map);
    m_index.clear();
    for (std::size_t i = 0; i < rows.size(); ++i)
        m_index.emplace(rows[i]->GetId(), static_cast<int>(i));
    A::MarkChanged(m_ours);
}

// Two moves can each be fine and still close a loop together: we put row 3 under 5, they put 5
// under 3. Only row 5 is in m_oldParent; the walk from 5 goes to 3 and back to 5, and 5 gets our
// old parent back.
void Merger::BreakCycles()
{
    if (m_layout.parentColumn < 0 || m_oldParent.empty())
        return;
    const int count = m_ours.GetItemCount();
    for (const auto& [row, old] : m_oldParent) {
        if (row >= count)
            continue;
        // Walk up from the row; coming back to it means their move closed a cycle.
        int at = ParentOf(*m_ours.GetItem(row));
        bool cycle = false;
        // The step limit ends a walk that runs into a loop further up which does not contain the
        // starting row.
        for (int steps = 0; at >= 0 && steps <= count; ++steps) {
            if (at == row) {
                cycle = true;
                break;
            }
            at = ParentOf(*m_ours.GetItem(at));
        }
        // Written as our own change, so the other side takes the undone move over as well.
        if (cycle)
            SetOurCell(*m_ours.GetItem(row), m_layout.parentColumn, old.data);
    }
}

// A group deleted on one side while the other side changed something inside it would hide that
// change. From each changed live row this walks up through all its groups and revives those whose
// delete the changing side had not seen.
void Merger::BringBackGroups()
{
    if (m_layout.parentColumn < 0 || m_layout.deletedColumn < 0)
        return;
    const int count = m_ours.GetItemCount();
    auto isDeleted = [this](const TRow& r) { return IsDeletedText(r.Data(m_layout.deletedColumn)); };
    // Rows our side changed since the last save count too.
    for (const int i : A::DirtyRows(m_ours))
        if (i < count && !m_touched.count(i))
            m_touched.emplace(i, false);
    for (const auto& [row, byThem] : m_touched) {
        // A row that is itself deleted does not need its group back.
        if (row >= count || isDeleted(*m_ours.GetItem(row)))
            continue;
        int at = ParentOf(*m_ours.GetItem(row));
        for (int steps = 0; at >= 0 && steps <= count; ++steps) {
            TRow& group = *m_ours.GetItem(at);
            if (isDeleted(group)) {
                const std::optional<Slot> d = SlotIn(group, m_layout.deletedColumn);
                // Works because both seen lists still describe the state before this chunk: an
                // unknown stamp in our seen list means their delete, one missing in theirs means
                // ours.
                const bool ourDelete = d && !KnownToThem(d->writer, d->counter);
                const bool theirDelete = d && !KnownToUs(d->writer, d->counter);
                // The side that changed the child had not seen the delete.
                if ((byThem && ourDelete) || (!byThem && theirDelete)) {
                    const CellData live = d->data.kind == CellKind::Bool ? CellData{QStringLiteral("0"), CellKind::Bool}
                                                                         : CellData{QStringLiteral("0"), CellKind::Text};
                    SetOurCell(group, m_layout.deletedColumn, live);
                    ++m_report.rowsChanged;
                }
            }
            // Goes on above a revived group too, since a group further up may have been deleted
            // along with it.
            at = ParentOf(group);
        }
    }
}

// The order matters: all rows get a place, then cells and properties are merged, then loops and
// deleted groups are repaired. Tombstones come last because they renumber the rows, while target,
// m_touched and m_oldParent hold row numbers from before.
MergeReport Merger::RunChunk()
{
    auto& rows = A::Rows(m_ours);
    A::ColumnCount(m_ours) = std::max(A::ColumnCount(m_ours), m_theirs->columnCount);
    auto& stones = A::Tombstones(m_ours);
    // Holds positions in the tombstone list, so nothing may be erased from that list while rows
    // are being placed; buried only notes what has to go.
    std::unordered_map<RowId, std::size_t, RowIdHash> stoneIndex;
    stoneIndex.reserve(stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i)
        stoneIndex.emplace(stones[i].id, i);
    std::vector<bool> buried(stones.size(), true);

    // First every row of theirs gets its place, so references resolve.
    std::vector<int> target(m_theirs->rows.size(), -1);
    std::vector<bool> isNew(m_theirs->rows.size(), false);
    for (std::size_t k = 0; k < m_theirs->rows.size(); ++k) {
        const ChunkRow& tr = m_theirs->rows[k];
        const auto it = m_index.find(tr.id);
        if (it != m_index.end()) {
            target[k] = it->second;
            continue;
        }
        // Asks whether any cell carries a stamp we have not seen. Without one, a missing row is
        // one we once had.
        bool anyNew = false;
        for (const ChunkCell& c : tr.cells) {
            const std::uint16_t w = c.writer < m_writerMap.size() ? m_writerMap[c.writer] : 0;
            anyNew = anyNew || !KnownToUs(w, c.counter);
        }
        const auto st = stoneIndex.find(tr.id);
        if (st != stoneIndex.end()) {
            // Removed here: only a change the remover had not seen brings it back.
            const A::Tombstone& s = stones[st->second];
            // With a tombstone of writer 2 at counter 7, a cell stamped 2/6 does not bring the row
            // back, since the remover wrote it before removing. A cell stamped 2/8, or one of
            // another writer that we have not seen, does.
            bool unseen = false;
            for (const ChunkCell& c : tr.cells) {
                const std::uint16_t w = c.writer < m_writerMap.size() ? m_writerMap[c.writer] : 0;
                unseen = unseen || (!KnownToUs(w, c.counter) && !(w == s.writer && c.counter <= s.counter));
            }
            if (!m_linear && !unseen)
                continue;
            // The row comes back: its tombstone goes once all rows are placed.
            buried[st->second] = false;
            stoneIndex.erase(st);
        } else if (!anyNew && !m_linear
                   && std::any_of(tr.cells.begin(), tr.cells.end(), [](const ChunkCell& c) { return c.counter != 0; })) {
            continue; // a row we knew and let go
        }
        // A row whose cells have no stamps at all also gets here when no tombstone names it, as
        // nothing shows that we ever had it. It is appended empty; MergeRow fills it in the second
        // pass.
        auto row = std::make_unique<TRow>();
        A::Id(*row) = tr.id;
        A::Flags(*row) = tr.flags;
        const int index = static_cast<int>(rows.size());
        A::Attach(m_ours, *row, index);
        rows.push_back(std::move(row));
        m_index.emplace(tr.id, index);
        target[k] = index;
        isNew[k] = true;
        ++m_report.rowsAdded;
    }
    // The predicate is asked about the tombstones in list order, so counting along finds each
    // one's mark in buried.
    if (std::find(buried.begin(), buried.end(), false) != buried.end()) {
        std::size_t at = 0;
        std::erase_if(stones, [&](const A::Tombstone&) { return !buried[at++]; });
    }
    // Second pass. Conflict copies are appended behind the placed rows, so the numbers in target
    // stay right while the table grows.
    for (std::size_t k = 0; k < m_theirs->rows.size(); ++k) {
        if (target[k] < 0)
            continue;
        TRow& row = *rows[static_cast<std::size_t>(target[k])];
        // MergeRow overwrites cells in place, so our version has to be copied first or there would
        // be nothing left to save. New rows and linear merges cannot lose a version and need no
        // copy.
        std::unique_ptr<TRow> before;
        if (!isNew[k] && !m_linear)
            before = std::make_unique<TRow>(row); // our version, for a conflict copy
        if (before)
            A::Time(*before) = A::Time(row);
        int conflict = 0;
        if (MergeRow(row, m_theirs->rows[k], isNew[k], &conflict)) {
            m_touched[target[k]] = true;
            if (!isNew[k])
                ++m_report.rowsChanged;
        }
        // When ours lost, the copy comes from before. When theirs lost, it comes from the chunk's
        // row, and the merged row supplies the count and group.
        const RowId& copyId = m_theirs->rows[k].conflictCopyId;
        if (conflict == 1 && before)
            AddConflictCopy(*before, nullptr, target[k], copyId);
        else if (conflict == 2)
            AddConflictCopy(row, &m_theirs->rows[k], target[k], copyId);
    }
    const bool propsChanged = MergeProps();
    // A linear merge repeats what was already settled when the records were written, so nothing is
    // repaired. Loops are broken first so that the walk for deleted groups follows the final
    // parents.
    if (!m_linear) {
        BreakCycles();
        BringBackGroups();
    }
    // Only rows their side changed need marking here; those changed by SetOurCell or added as
    // copies are marked already. This must happen before the removal below changes the row
    // numbers.
    if (m_asOwnChanges) {
        for (const auto& [row, byThem] : m_touched)
            if (byThem && row < m_ours.GetItemCount())
                A::MarkDirty(m_ours, *m_ours.GetItem(row));
        if (propsChanged)
            A::MarkPropsDirty(m_ours);
    }
    ApplyTombstones();
    // What they have seen, we have now seen too.
    auto& seen = A::Seen(m_ours);
    // With 4, 2 for us and 3, 5 for them the list becomes 4, 5. From now on the same chunk merged
    // again brings nothing new.
    for (std::size_t i = 0; i < seen.size() && i < m_theirSeen.size(); ++i)
        seen[i] = std::max(seen[i], m_theirSeen[i]);
    if (m_report.Changed())
        A::MarkChanged(m_ours);
    return m_report;
}

} // namespace

// The columns a merge must treat specially. For other kinds the layout keeps its defaults; a
// parent or deleted column below 0 switches off the steps that need it.
MergeLayout LayoutOf(StoreKind kind)
{
    MergeLayout layout;
    if (kind == StoreKind::AddressBook || kind == StoreKind::PasswordBox) {
        // Both stores: order, parent, node text, kind, deleted, then the
        // fields from column 10 on, the name (title) first.
        layout.parentColumn = 1;
        layout.deletedColumn = 4;
        layout.nameColumns = {2, 10};
        // Property 0 holds a row number, so it travels as an id and is renumbered like a parent.
        layout.refProperty0 = true;
    }
    return layout;
}

// Indexes the whole table for this one chunk; for a series of chunks MergeChunks does that only
// once.
MergeReport MergeChunk(TDataTable& ours, const TableChunk& theirs, const MergeLayout& layout, bool linear)
{
    Merger merger(ours, layout, linear);
    return merger.Run(theirs);
}

// Merges the chunks in the order given through one merger and adds up the reports. The
// renumberings are joined into one map from the first numbering to the last, so the caller has to
// translate its row numbers only once.
MergeReport MergeChunks(TDataTable& ours, const std::vector<TableChunk>& chunks, const MergeLayout& layout, bool linear)
{
    Merger merger(ours, layout, linear);
    MergeReport total;
    for (const TableChunk& chunk : chunks) {
        MergeReport one = merger.Run(chunk);
        total.rowsChanged += one.rowsChanged;
        total.rowsAdded += one.rowsAdded;
        total.rowsRemoved += one.rowsRemoved;
        total.conflictCopies += one.conflictCopies;
        if (!one.renumbered.empty()) {
            if (total.renumbered.empty()) {
                total.renumbered = std::move(one.renumbered);
            } else {
                // Compose: first the earlier numbering, then this one.
                for (int& to : total.renumbered)
                    if (to >= 0)
                        to = to < static_cast<int>(one.renumbered.size()) ? one.renumbered[static_cast<std::size_t>(to)] : -1;
            }
        }
    }
    return total;
}

// Brings the table to the content of the copy by ordinary edits instead of taking over stamps, so
// the restored values are changes made now. Rows are matched by id. Those the copy lacks are
// marked deleted, not removed.
void RestoreFromCopy(TDataTable& table, const TDataTable& copy, const MergeLayout& layout)
{
    std::unordered_map<RowId, int, RowIdHash> ours;
    for (int i = 0; i < table.GetItemCount(); ++i)
        ours.emplace(table.GetItem(i)->GetId(), i);
    // Where each of the copy's rows ends up here.
    std::vector<int> place(static_cast<std::size_t>(copy.GetItemCount()), -1);
    for (int k = 0; k < copy.GetItemCount(); ++k) {
        const TRow& from = *copy.GetItem(k);
        const auto it = ours.find(from.GetId());
        if (it != ours.end()) {
            place[static_cast<std::size_t>(k)] = it->second;
            continue;
        }
        auto row = std::make_unique<TRow>();
        // The added row takes the copy's id, so it remains the same row for every other holder of
        // the table.
        A::Id(*row) = from.GetId();
        place[static_cast<std::size_t>(k)] = table.AddItem(std::move(row))->GetIndex();
    }
    // Sized only now, after the missing rows were added.
    std::vector<bool> inCopy(static_cast<std::size_t>(table.GetItemCount()), false);
    for (int k = 0; k < copy.GetItemCount(); ++k) {
        const TRow& from = *copy.GetItem(k);
        TRow& to = *table.GetItem(place[static_cast<std::size_t>(k)]);
        inCopy[static_cast<std::size_t>(to.GetIndex())] = true;
        // Runs to the longer of the two rows, so cells the table has beyond the copy's end are
        // compared as well.
        const int count = std::max(from.GetItemCount(), to.GetItemCount());
        for (int c = 0; c < count; ++c) {
            CellData data = from.Data(c);
            // The copy's row numbers mean nothing here. If its row 2 stands at 5 in the table,
            // parent "2" becomes "5"; a number out of range, such as -1, goes over as it is.
            if (c == layout.parentColumn) {
                const qint64 p = from.Value(c);
                if (p >= 0 && p < copy.GetItemCount())
                    data = CellData{QString::number(place[static_cast<std::size_t>(p)]), data.kind};
            }
            // Only cells that differ are set, so a restore does not turn the whole table into
            // changes.
            if (to.Data(c) != data)
                to.GetItem(c).Set(data);
        }
    }
    // Rows the copy does not have. Without a deleted column there is no way to mark them, and they
    // stay as they are.
    for (int i = 0; i < static_cast<int>(inCopy.size()); ++i) {
        if (inCopy[static_cast<std::size_t>(i)] || layout.deletedColumn < 0)
            continue;
        TRow& row = *table.GetItem(i);
        const CellData& d = row.Data(layout.deletedColumn);
        // An already deleted row is skipped, which leaves the stamp of the earlier delete in
        // place. "-1" reads as deleted in both kinds of cell.
        if (!IsDeletedText(d))
            row.GetItem(layout.deletedColumn)
                .Set(d.kind == CellKind::Bool ? CellData{QStringLiteral("-1"), CellKind::Bool}
                                              : CellData{QStringLiteral("-1"), CellKind::Text});
    }
    // Goes only as far as the copy's properties; further ones of the table keep their values.
    const int props = copy.GetPropCount();
    for (int c = 0; c < props; ++c) {
        CellData data = copy.PropData(c);
        if (c == 0 && layout.refProperty0) {
            const qint64 p = TextToValue(data.text, -1);
            if (p >= 0 && p < copy.GetItemCount())
                data = CellData{QString::number(place[static_cast<std::size_t>(p)]), data.kind};
        }
        if (table.PropData(c) != data)
            table.GetProp(c).Set(data);
    }
}

// Describes the table, or only what changed since the last save, in a form another table can
// merge. Stamps keep this table's writer numbers, which is why the writer list goes along; its
// first entry tells the reader who wrote the chunk.
TableChunk ChunkOf(const TDataTable& table, bool onlyChanged)
{
    TableChunk chunk;
    chunk.writers = A::Writers(table);
    chunk.seen = A::Seen(table);
    // Our own pending changes are part of what this chunk says we have seen.
    const std::uint32_t pending = A::Pending(table);
    if (!chunk.seen.empty())
        chunk.seen[0] = std::max(chunk.seen[0], pending);
    chunk.columnCount = A::ColumnCount(table);
    const MergeLayout layout = LayoutOf(A::Kind(table));
    const auto& rows = A::Rows(table);
    auto toChunk = [&](const TRow& row, bool props) {
        ChunkRow out;
        out.id = row.GetId();
        out.flags = A::Flags(row);
        out.time = A::Time(row);
        out.count = A::Count(row);
        out.cells.reserve(A::SlotCount(row));
        for (std::uint32_t i = 0; i < A::SlotCount(row); ++i) {
            const A::Stamp s = A::StampAt(row, i);
            ChunkCell c;
            c.index = s.index;
            c.writer = s.writer;
            c.counter = s.counter;
            c.data = A::DataAt(row, i);
            const bool refColumn = props ? (layout.refProperty0 && s.index == 0) : s.index == layout.parentColumn;
            const qint64 v = refColumn ? TextToValue(c.data.text, -1) : -1;
            // A row number is only good in this table, so it leaves as the row's id. A number out
            // of range or a row naming itself stays a plain value; the test for itself is skipped
            // for the properties, which are no row of the list.
            if (refColumn && v >= 0 && v < static_cast<qint64>(rows.size()) && (props || v != row.GetIndex())) {
                c.isRef = true;
                c.ref = rows[static_cast<std::size_t>(v)]->GetId();
                // The number is cleared so that nobody reads it as a row of the other table.
                c.data = CellData{};
            }
            out.cells.push_back(std::move(c));
        }
        return out;
    };
    // A full chunk carries the properties in any case, a chunk of changes only when one of them
    // was set.
    if (!onlyChanged || A::PropsDirty(table)) {
        chunk.hasProps = true;
        chunk.props = toChunk(A::Props(table), true);
    }
    if (onlyChanged) {
        std::vector<int> dirty = A::DirtyRows(table);
        // Puts the changed rows in table order, whatever order they were changed in.
        std::sort(dirty.begin(), dirty.end());
        for (const int i : dirty)
            chunk.rows.push_back(toChunk(*rows[static_cast<std::size_t>(i)], false));
    } else {
        for (const auto& row : rows)
            chunk.rows.push_back(toChunk(*row, false));
    }
    const auto& stones = A::Tombstones(table);
    // The new tombstones are the last ones: with 10 in the list and 3 new, it starts at 7. The min
    // keeps the subtraction from running below zero.
    const std::size_t from = onlyChanged ? stones.size() - std::min(stones.size(), A::NewTombstones(table)) : 0;
    for (std::size_t i = from; i < stones.size(); ++i)
        chunk.tombstones.push_back(ChunkTombstone{stones[i].id, stones[i].writer, stones[i].counter, stones[i].time});
    return chunk;
}

// Merges changes of ours that were kept outside the file back into the table read from it. They
// are disguised as another writer's for the merge, so the usual rules for conflicts apply, and
// then stamped as ours and pending. Properties from skipPropsFrom on are left out.
MergeReport MergeSealedChanges(TDataTable& ours, const TDataTable& sealed, int skipPropsFrom)
{
    TableChunk chunk = ChunkOf(sealed, false);
    std::erase_if(chunk.props.cells, [skipPropsFrom](const ChunkCell& c) { return c.index >= skipPropsFrom; });
    // The sealed changes of this very writer carry counters the file has not
    // reached yet, which a merge would take for this writer's own and skip.
    // They come in under a writer of their own and become ours again below.
    const auto& writers = A::Writers(ours);
    const auto me = std::find(chunk.writers.begin(), chunk.writers.end(), writers.front());
    const RowId sealedWriter = RandomId();
    if (me != chunk.writers.end()) {
        const auto mine = static_cast<std::uint32_t>(me - chunk.writers.begin());
        // The highest counter of ours the table has from its file; anything above it exists only
        // in the sealed changes.
        const std::uint32_t saved = A::Seen(ours).front();
        const auto shadow = static_cast<std::uint32_t>(chunk.writers.size());
        std::uint32_t highest = 0;
        auto move = [&](std::uint32_t& writer, std::uint32_t counter) {
            if (writer == mine && counter > saved) {
                writer = shadow;
                highest = std::max(highest, counter);
            }
        };
        for (ChunkCell& c : chunk.props.cells)
            move(c.writer, c.counter);
        for (ChunkRow& row : chunk.rows)
            for (ChunkCell& c : row.cells)
                move(c.writer, c.counter);
        for (ChunkTombstone& t : chunk.tombstones)
            move(t.writer, t.counter);
        chunk.writers.push_back(sealedWriter);
        chunk.seen.push_back(highest);
        // Lowered so that the sealed side does not claim counters of ours past the saved one;
        // otherwise a change of the same number made here since would pass as seen and be
        // overwritten without a conflict.
        chunk.seen[mine] = std::min(chunk.seen[mine], saved);
    }
    const std::size_t stonesBefore = A::Tombstones(ours).size();
    const MergeLayout layout = LayoutOf(A::Kind(ours));
    // Not linear, so both sides are weighed, and as own changes, so that what comes in is marked
    // for the next save.
    Merger merger(ours, layout, false, true);
    MergeReport report = merger.Run(chunk);
    // What came in under the stand-in writer is this writer's change now.
    auto& ourWriters = A::Writers(ours);
    const auto standIn = std::find(ourWriters.begin(), ourWriters.end(), sealedWriter);
    if (standIn != ourWriters.end()) {
        const auto index = static_cast<std::uint16_t>(standIn - ourWriters.begin());
        const std::uint32_t pending = A::Pending(ours);
        auto restamp = [&](TRow& row) {
            for (std::uint32_t i = 0; i < A::SlotCount(row); ++i)
                if (A::StampAt(row, i).writer == index)
                    A::SetStamp(row, i, 0, pending);
        };
        restamp(A::Props(ours));
        for (auto& row : A::Rows(ours))
            restamp(*row);
        for (A::Tombstone& t : A::Tombstones(ours))
            if (t.writer == index) {
                t.writer = 0;
                t.counter = pending;
            }
        // Only a last entry can go without shifting the numbers of others. Seen and both levels of
        // seenBy are cut with it, so a writer who later gets this number does not inherit its
        // values.
        if (static_cast<std::size_t>(index) + 1 == ourWriters.size()) {
            ourWriters.pop_back();
            A::Seen(ours).pop_back();
            auto& seenBy = A::SeenBy(ours);
            if (seenBy.size() > ourWriters.size())
                seenBy.resize(ourWriters.size());
            for (auto& said : seenBy)
                if (said.size() > ourWriters.size())
                    said.resize(ourWriters.size());
        }
    }
    // Tombstones it brought are in no file yet either.
    A::NewTombstones(ours) += A::Tombstones(ours).size() - stonesBefore;
    if (report.Changed())
        A::MarkChanged(ours);
    return report;
}

// Forgets tombstones that have done their work: those older than kTombstoneDays, and those that
// every other writer is known to have seen. One forgotten too soon could let a writer who never
// saw the removal bring the row back.
void DropSettledTombstones(TDataTable& table, qint64 nowMs)
{
    const qint64 keepFrom = nowMs - kTombstoneDays * 24 * 3600 * 1000;
    const auto& seenBy = A::SeenBy(table);
    const std::size_t writers = A::Writers(table).size();
    auto seenByAll = [&](const A::Tombstone& t) {
        // Starts at 1 because we hold the tombstone ourselves, and leaves out the writer who
        // removed the row. With three writers and a tombstone of writer 1 at counter 7, only
        // writer 2 is asked and must have said at least 7. A writer who said nothing keeps the
        // tombstone.
        for (std::size_t k = 1; k < writers; ++k) {
            if (k == t.writer)
                continue;
            if (k >= seenBy.size() || t.writer >= seenBy[k].size() || seenBy[k][t.writer] < t.counter)
                return false;
        }
        return true;
    };
    auto& stones = A::Tombstones(table);
    std::size_t& fresh = A::NewTombstones(table);
    std::size_t index = 0;
    std::size_t freshDropped = 0;
    // Positions from here on are the ones not yet saved. It is worked out before the erase, while
    // the list still has its old length.
    const std::size_t firstFresh = stones.size() - std::min(stones.size(), fresh);
    std::erase_if(stones, [&](const A::Tombstone& t) {
        const bool drop = t.time < keepFrom || seenByAll(t);
        // The predicate also counts, so index has to advance for dropped and kept tombstones
        // alike.
        if (drop && index >= firstFresh)
            ++freshDropped;
        ++index;
        return drop;
    });
    // Of 10 tombstones with 3 unsaved, dropping positions 2 and 8 leaves 8 with 2 unsaved. Without
    // this, old tombstones would pass for new at the next save.
    fresh = std::min(fresh - freshDropped, stones.size());
}

// Takes over what the other table knows about who has seen what. The numbers of the two tables
// differ, so both the speaker and the writer spoken of are found again by id; whoever is unknown
// here is passed over.
void AdoptSeenBy(TDataTable& ours, const TDataTable& other)
{
    const auto& theirWriters = A::Writers(other);
    const auto& ourWriters = A::Writers(ours);
    auto ourIndex = [&ourWriters](const RowId& id) {
        const auto it = std::find(ourWriters.begin(), ourWriters.end(), id);
        return it == ourWriters.end() ? std::size_t(-1) : static_cast<std::size_t>(it - ourWriters.begin());
    };
    auto& seenBy = A::SeenBy(ours);
    const auto& theirs = A::SeenBy(other);
    for (std::size_t k = 0; k < theirs.size(); ++k) {
        const std::size_t author = k < theirWriters.size() ? ourIndex(theirWriters[k]) : std::size_t(-1);
        // Position 0 is ourselves, and what we have seen stands in our own seen list.
        if (author == std::size_t(-1) || author == 0 || theirs[k].empty())
            continue;
        if (seenBy.size() <= author)
            seenBy.resize(author + 1);
        for (std::size_t w = 0; w < theirs[k].size() && w < theirWriters.size(); ++w) {
            const std::size_t at = ourIndex(theirWriters[w]);
            if (at == std::size_t(-1))
                continue;
            auto& said = seenBy[author];
            if (said.size() <= at)
                said.resize(at + 1, 0);
            // Only raised, so older knowledge from the other table does no harm.
            said[at] = std::max(said[at], theirs[k][w]);
        }
    }
}

// Clears leftovers of broken-off saves, but only when no save can be under way, since the
// temporary file of a running save would look just the same.
void RemoveStaleTempsWhileNoneSaves(const TDataTable& table, const QString& path)
{
    // With no lock path there is nothing to ask, and while we hold the lock ourselves no one else
    // is saving; trying it again would be pointless.
    if (table.GetSaveLockPath().isEmpty() || A::HoldsSaveLock(table)) {
        RemoveStaleSaveTemps(path);
        return;
    }
    FileLock saving(table.GetSaveLockPath());
    // If the lock is not acquired, the files are left for a later call. The lock object lives
    // until the return and so outlasts the removal.
    if (saving.TryLock() == FileLock::Result::Acquired)
        RemoveStaleSaveTemps(path);
}

} // namespace nimbrel
