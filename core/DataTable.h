#pragma once
// The data table: numbered rows of cells plus numbered property cells, saved
// to and loaded from one file. Every file the user owns goes through it.
//
// Protection of a file:
//  - Mode 6 with a key text: the whole content is encrypted and authenticated
//    (XChaCha20-Poly1305) under a table key derived with Argon2id from the key
//    text and the key argument. A wrong key, a truncated file, a flipped bit or
//    a foreign file raises DataTableError; nothing is read as garbage.
//  - Any other mode: the content is stored unencrypted with a checksum, so
//    damage is still detected.
//  - The column set: the listed columns are sealed once more under a key that
//    depends on the key argument alone. That key can be rebuilt by anyone who
//    knows the key argument (the password salt is stored in the clear), so this
//    layer is an obfuscation only; the protection is the mode-6 encryption.

#include "core/Error.h"
#include "core/SecureBytes.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <array>
#include <bitset>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel {

class FileLock;
class TDataTable;
class TRow;
struct TableChunk;
struct MergeReport;
namespace detail {
class TableAccess;
class RowBuilder;
// A block of memory the cells of loaded rows lie in.
struct CellBlock {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};
} // namespace detail

// The stable identity of a row (and of a writer): 128 random bits.
using RowId = std::array<std::uint8_t, 16>;

// The store a table file belongs to. A table of a store kind is written in
// format 2 (see core/StoreFormat.md), bound to its kind: a file of one store
// put in the other's place is refused as foreign.
enum class StoreKind : std::uint8_t { None = 0, AddressBook = 1, PasswordBox = 2 };

using ColumnSet = std::bitset<100>;
// Columns first..last (inclusive).
ColumnSet ColumnRange(int first, int last);
ColumnSet Columns(std::initializer_list<int> columns);

// Raised when a file exists but cannot be read, when a save fails, or when a
// text form is malformed.
class DataTableError : public NimbrelError {
public:
    enum class Reason {
        Damaged, // the file is truncated or altered
        WrongKey, // written under another key text or key argument
        Foreign, // not a file of this program, or of a newer format
        NoKey, // mode 6 without a key text
        NoFile, // Save without a path
        WriteFailed,
        ReadFailed,
        Malformed, // text form that cannot be parsed
        Inconsistent,
        Locked, // the save lock: another writer held it too long, or it cannot be created
        // A save whose cells or rows the file could not be read back with;
        // nothing was written.
        TooLarge,
    };
    DataTableError(Reason reason, const QString& path, const QString& detail);
    Reason reason() const { return m_reason; }
    // A short Chinese description for the user, naming the file.
    QString userMessage() const override;

private:
    Reason m_reason;
};

// A cell holds a text, an integer value or a boolean. A text reads as the
// integer it spells ("10" gives 10); a value reads as its decimal text; a
// boolean reads as "-1" or "0".
enum class CellKind : std::uint8_t { Text = 0, Value = 1, Bool = 2 };

struct CellData {
    QString text;            // the value's text form for every kind
    CellKind kind = CellKind::Text;
    bool operator==(const CellData&) const = default;
};

// A handle to one cell of a row (or a property cell of a table). Cheap to
// copy; changing a cell through it marks the owning table changed.
class TCell {
public:
    TCell(TRow* row, int index) : m_row(row), m_index(index) {}

    QString GetText() const;
    qint64 GetValue() const;
    bool GetAsBool() const;
    CellKind GetKind() const;
    bool IsEmpty() const { return GetText().isEmpty(); }

    void SetText(const QString& text) const;
    void SetValue(qint64 value) const;
    void SetAsBool(bool value) const;
    void Set(const CellData& data) const;

    // Short forms.
    QString Text() const { return GetText(); }
    qint64 Value() const { return GetValue(); }
    bool AsBool() const { return GetAsBool(); }

private:
    TRow* m_row;
    int m_index;
};

class TRow {
public:
    // An empty row; with an owner table it marks that table when changed.
    explicit TRow(TDataTable* owner = nullptr);
    // A copy of the cells, owned by nobody.
    TRow(const TRow& other);
    TRow& operator=(const TRow&) = delete;
    // Wipes the texts only this row holds.
    ~TRow();

    void AddItem(const QString& text);
    void AddItem(const char* utf8Text) { AddItem(QString::fromUtf8(utf8Text)); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void AddItem(T value) { AddValue(static_cast<qint64>(value)); }
    void AddValue(qint64 value);
    void AddBool(bool value);

    // Replaces the cells with the fields of a line split at the separator.
    // With "," the split follows RFC 4180: a field in double quotes may hold
    // separators, doubled quotes and line breaks.
    void Init(const QString& text, const QString& separator = QStringLiteral(","));
    // Joins the first `count` cells (-1: all) with the separator. A field that
    // holds the separator, a quote or a line break is quoted; with quoteAll
    // every field is.
    QString ToString(bool quoteAll = false, const QString& separator = QStringLiteral(","), int count = -1) const;

    int GetIndex() const { return m_index; }
    int GetItemCount() const { return m_count; }
    // Cells beyond the count read as empty texts; writing one extends the row.
    TCell GetItem(int index) { return TCell(this, index); }
    TCell operator[](int index) { return TCell(this, index); }
    // The cell as a text of its own (the row keeps its cells as UTF-8).
    CellData Data(int index) const;
    QString Text(int index) const;
    CellKind Kind(int index) const;
    // The cell's bytes as the file holds them (UTF-8; a number as its
    // digits), without a copy: valid until the row changes.
    QByteArrayView Utf8(int index) const;
    qint64 Value(int index) const;
    bool AsBool(int index) const;
    // Calls f(column, kind, bytes) for every stored cell in column order
    // (the cells that are not stored read as empty texts).
    template <typename F> void ForEachCell(F&& f) const
    {
        for (std::uint32_t i = 0; i < m_slotCount; ++i)
            f(m_slots[i].Index(), m_slots[i].Kind(), BytesAt(i));
    }
    void SetItemCount(int count);
    // Room for this many stored cells (a row about to be filled).
    void Reserve(int cells);

    TDataTable* Owner() const { return m_owner; }

    // The row's identity: kept by every save and merge, never reused.
    const RowId& GetId() const { return m_id; }
    // A row a merge made from the losing side of a conflicting change. The
    // mark is not a cell: no export or sync ever sends it.
    bool IsConflictCopy() const { return (m_flags & kFlagConflictCopy) != 0; }

private:
    friend class TCell;
    friend class TDataTable;
    friend class detail::TableAccess;
    friend class detail::RowBuilder;
    void SetCell(int index, const CellData& data);
    void SetCellBytes(int index, CellKind kind, QByteArrayView bytes);
    // Puts the cell in its place with this stamp (a merge's step).
    void PutCell(int index, std::uint16_t writer, std::uint32_t counter, const CellData& data);
    void Touch();

    static constexpr std::uint8_t kFlagConflictCopy = 1;

    // Only cells that are not empty texts are stored, in column order: most
    // of a store's fifty columns are empty, and a row costs only what it holds.
    // A cell cleared in a table that keeps stamps stays as an empty slot, so
    // that the clearing merges like any other change. Each slot carries the
    // stamp of its last change: the writer (an index into the table's writer
    // list) and that writer's save counter; counter 0 is a cell of a format-1
    // file, older than anything stamped. The cells' bytes lie one after the
    // other in slot order: a slot holds where its bytes end.
    // A cell read from a file (or merged from another copy) is marked: the
    // texts handed out of it are the table's, which Wipe overwrites wherever
    // they are held; a text set here is the caller's as much as the row's.
    struct Slot {
        std::uint16_t key = 0; // column index, kind and the file mark in the top bits
        std::uint16_t writer = 0;
        std::uint32_t counter = 0;
        std::uint32_t end = 0;
        int Index() const { return key & kIndexMask; }
        CellKind Kind() const { return static_cast<CellKind>((key >> kKindShift) & 3); }
        bool FromFile() const { return (key & kFileMark) != 0; }
        static std::uint16_t Key(int index, CellKind kind, bool fromFile)
        {
            return static_cast<std::uint16_t>(index | (static_cast<int>(kind) << kKindShift) | (fromFile ? kFileMark : 0));
        }
        static constexpr int kKindShift = 12;
        static constexpr int kIndexMask = (1 << kKindShift) - 1;
        static constexpr int kFileMark = 1 << 15;
    };
    // A loaded row's slots lie in a block of its table, its bytes right
    // after them; an edited row holds both in a block of its own, which
    // begins with its room for each.
    struct OwnHead {
        std::uint32_t slotRoom;
        std::uint32_t byteRoom;
    };
    OwnHead* Head() const { return reinterpret_cast<OwnHead*>(reinterpret_cast<char*>(m_slots) - sizeof(OwnHead)); }
    char* Bytes() const { return reinterpret_cast<char*>(m_slots + (m_owns ? Head()->slotRoom : m_slotCount)); }

    std::uint32_t Begin(std::uint32_t pos) const { return pos == 0 ? 0 : m_slots[pos - 1].end; }
    std::uint32_t UsedBytes() const { return m_slotCount == 0 ? 0 : m_slots[m_slotCount - 1].end; }
    QByteArrayView BytesAt(std::uint32_t pos) const
    {
        const std::uint32_t b = Begin(pos);
        if (m_slots[pos].end == b)
            return QByteArrayView();
        return QByteArrayView(Bytes() + b, static_cast<qsizetype>(m_slots[pos].end - b));
    }
    // The first slot at or after this column.
    std::uint32_t Lower(int index) const;
    // The slot of this column, or -1.
    int SlotOf(int index) const;
    // Makes the row hold its cells in a block of its own, with room for more.
    void Own(std::size_t moreBytes = 0, std::size_t moreSlots = 0);
    // Moves the cells of `from` (this row or another) into a new block of
    // its own with room for that many slots and bytes.
    void Reshape(std::size_t slotCells, std::size_t bytes, const TRow& from);
    // Puts a cell at slot `pos` (replacing the one there when `replace`):
    // the bytes it replaces are overwritten or wiped.
    void PutAt(std::uint32_t pos, bool replace, int index, CellKind kind, QByteArrayView bytes, std::uint16_t writer,
               std::uint32_t counter, bool fromFile = false);
    void EraseSlots(std::uint32_t from, std::uint32_t to);
    // Drops every cell (wiping what only this row holds).
    void ClearCells();
    // Takes over another row's cells.
    void TakeCells(TRow& other);

    TDataTable* m_owner = nullptr;
    Slot* m_slots = nullptr;
    RowId m_id{};
    qint64 m_time = 0; // ms since the epoch of the last change
    int m_index = -1;
    int m_count = 0; // logical number of cells
    std::uint16_t m_slotCount = 0;
    std::uint8_t m_flags = 0;
    bool m_dirty = false; // changed since the last save or merge
    bool m_owns = false; // the slots lie in a block of the row's own
};

// The text a cell's bytes spell (UTF-8; a leading byte-order mark is a
// character of the text, as everywhere in a cell).
QString CellText(QByteArrayView utf8);

// Parses a whole number the way the program reads numbers from text: blanks
// around it allowed, anything else gives `fallback`.
qint64 TextToValue(const QString& text, qint64 fallback = 0);

// How a table file is protected (see the top of this file).
namespace TableMode {
inline constexpr int Plain = 0; // unencrypted, with a checksum
inline constexpr int Encrypted = 6; // encrypted and authenticated under the key text
} // namespace TableMode

class TDataTable {
public:
    explicit TDataTable(const QString& keyArgument = {}, const ColumnSet& columns = {});
    ~TDataTable();
    TDataTable(const TDataTable&) = delete;
    TDataTable& operator=(const TDataTable&) = delete;

    // Settings, made before Load.
    void SetMode(int mode) { m_mode = mode; }
    int GetMode() const { return m_mode; }
    void SetKeyText(const QString& keyText);
    bool HasKeyText() const { return !m_keyText.empty(); }
    void SetLongTextColumns(const ColumnSet& columns) { m_longText = columns; }
    const ColumnSet& GetLongTextColumns() const { return m_longText; }
    const QString& GetKeyArgument() const { return m_keyArgument; }
    const ColumnSet& GetColumnSet() const { return m_columns; }
    // Binds the table to a store: it then writes format 2 (row identities,
    // an append-only journal, merging of changes made by other writers) and
    // refuses another store's file. A table of kind None writes the format it
    // read (format 1 for a new file) and accepts either store's file, as the
    // re-keying and checking tools need.
    void SetStoreKind(StoreKind kind) { m_kind = kind; }
    StoreKind GetStoreKind() const { return m_kind; }
    // The format of the file last read or written (0: none yet).
    int GetFormatVersion() const { return m_formatVersion; }
    // This writer's identity in the files' version vectors. By default every
    // table gets a random one; a program that can keep one for the device
    // sets it before Load.
    void SetWriterId(const RowId& id);
    const RowId& GetWriterId() const;
    // Called after a merge brought in changes written by someone else (or
    // moved rows): the pages refresh from it.
    void SetMergeListener(std::function<void(const MergeReport&)> listener) { m_mergeListener = std::move(listener); }
    // Reads and merges what another writer added to the file since it was
    // last read or written, without saving. Returns false when the file is
    // as it was. Raises DataTableError for a file that cannot be read; the
    // table then stays as it is.
    bool MergeExternalChanges();
    // Merges another copy of this store (a sync engine's conflict copy, read
    // with this table's settings) as changes from outside; the next save
    // then writes the whole table, so nothing merged lives only in memory.
    // Raises DataTableError for a copy that cannot be read (the table is
    // then as it was).
    MergeReport MergeCopy(const QString& path);
    // The same for a copy already read (under another key, say).
    MergeReport MergeCopy(const TDataTable& copy);

    // Replaces the content with the file's. A missing file gives an empty
    // table (and the path becomes the table's own). A file that exists but
    // cannot be read raises DataTableError; the table then keeps its previous
    // content and path, so a later Save never overwrites that file.
    void Load(const QString& path);
    // Writes to the last loaded or saved path when something changed since
    // then (or after SetDataChanged (true)). Atomic: on failure the old file
    // stays whole, the table stays marked changed and DataTableError is raised.
    // A table the file could not be read back with (a cell text, a row or a
    // count beyond core/FormatLimits.h) raises TooLarge before anything is
    // written.
    void Save();
    void SaveAs(const QString& path);

    // The save lock every writer of this file takes (see platform/FileLock.h):
    // Save and SaveAs hold it while they write, waiting at most `wait` for
    // another writer; a lock that stays taken or cannot be created raises
    // DataTableError (Locked) and nothing is written. Empty: no lock.
    void SetSaveLockPath(const QString& path, std::chrono::milliseconds wait = std::chrono::seconds(10));
    const QString& GetSaveLockPath() const { return m_saveLockPath; }
    // Takes the save lock now and keeps it until ReleaseSaveLock or the
    // table's end, so that a writer that loads the file, changes it and saves
    // it keeps every other writer out in between. Raises DataTableError
    // (Locked). Nothing without a save-lock path.
    void HoldSaveLock();
    void ReleaseSaveLock();
    // Overwrites every cell the table holds (the blocks its file was read
    // into, every edited row's own buffer) and every text it handed out,
    // wherever else that text is still held (such copies then read as
    // zeros), then empties the table without saving. For a lock, once
    // everything that showed a cell has been cleared.
    void Wipe();
    void SetDataChanged(bool changed) { m_changed = changed; }
    bool GetDataChanged() const { return m_changed; }
    const QString& GetFileName() const { return m_fileName; }

    // Empty table whose new rows get `columns` cells.
    void Init(int rows, int columns);
    // Fills the table from its text form (see ToText); raises Malformed.
    void Init(const QString& text);
    // The text form: a first line "NIMBREL-TABLE 1", then optional lines
    // "P,<cell>,<cell>,..." (the property cells) and one line
    // "R,<cell>,<cell>,..." per row, fields quoted as RFC 4180 says (a quoted
    // field may span lines). Blank lines and lines starting with '#' are
    // skipped. Every cell reads back as text.
    QString ToText() const;

    // Appends a row of the table's column count whose first cells are these.
    TRow* InitData(const QStringList& values);
    TRow* InitData(std::initializer_list<QString> values) { return InitData(QStringList(values)); }

    void SetPropCount(int count);
    int GetPropCount() const { return m_props.GetItemCount(); }
    // Property cell; asking for one beyond the count extends the count.
    TCell GetProp(int number);
    CellData PropData(int number) const { return m_props.Data(number); }

    int GetItemCount() const { return static_cast<int>(m_rows.size()); }
    TRow* GetItem(int index) const;
    int GetColumnCount() const { return m_columnCount; }

    // Appends the row and returns it: the table takes it over, or with
    // AddItem (const TRow&) appends a copy.
    TRow* AddItem(std::unique_ptr<TRow> row);
    TRow* AddItem(const TRow& row);
    // Appends the rows in order, as AddItem does each (a large import).
    void AddItems(std::vector<std::unique_ptr<TRow>> rows);

    int IndexOfText(int column, const QString& text) const;
    int IndexOfText(int column1, const QString& text1, int column2, const QString& text2) const;
    int IndexOfValue(int column, qint64 value) const;
    // A new row holding a copy of that column's cell of every row, in order.
    std::unique_ptr<TRow> MakeRow(int column) const;
    // A new table of copies of the rows whose cells match both pairs (as text).
    std::unique_ptr<TDataTable> MakeDT(int column1, const QString& value1, int column2, const QString& value2,
                                       int* number = nullptr) const;
    // Rows by the value of column 0 ascending (stable); the mode is always 1.
    void Sort(int mode = 1);
    // Values of column `valueColumn` of the rows whose `column` matches `value`.
    std::set<qint64> GetColValueSet(int column, const QString& value, int valueColumn) const;

private:
    friend class TRow;
    friend class detail::TableAccess;
    void Clear();
    QByteArray Serialize() const;
    // Both take the file's bytes over and decrypt them where they lie.
    // Format 1; its rows get the identities of their positions.
    void Deserialize(QByteArray file, const QString& path);
    void WriteTo(const QString& path);
    // Format 2 (core/StoreFormat.md).
    struct Journal;
    void LoadV2(QByteArray file, const QString& path);
    void SaveV2(const QString& path, bool sameFile);
    bool MergeFromDisk(const QString& path, bool* mustCompact, bool force = false);
    MergeReport MergeWholeFile(const QString& path);
    bool LastTagMatches(const QString& path) const;
    std::uint32_t PendingCounter() const;
    void AfterSaveV2();
    bool KeepsStamps() const { return m_kind != StoreKind::None || m_formatVersion == 2; }
    void TombstoneAll();
    StoreKind EffectiveKind() const;
    void MarkDirty(TRow& row);
    std::string EncodeWhole() const;
    void RebuildDirtyList();
    void WriteLocked(const QString& path);
    // Raises TooLarge for content the readers of both formats would refuse.
    void CheckFormatLimits(const QString& path) const;
    void SaveV2Locked(const QString& path, bool sameFile);
    std::unique_ptr<FileLock> TakeSaveLock(const QString& path) const;

    QString m_keyArgument;
    ColumnSet m_columns;
    ColumnSet m_longText;
    int m_mode = 0;
    SecureBytes m_keyText;
    QString m_fileName;
    bool m_changed = false;
    int m_columnCount = 0;
    TRow m_props;
    std::vector<std::unique_ptr<TRow>> m_rows;
    // The blocks the cells of loaded rows lie in (see Wipe).
    std::vector<detail::CellBlock> m_blocks;
    void ReleaseBlocks();
    // The texts handed out of the rows' bytes (Text, Data) are decoded into
    // blocks of the table's, shared with every copy a caller keeps, so that
    // Wipe reaches them too; a block nobody else holds any more is used
    // again from its start.
    QString HandOut(QByteArrayView utf8) const;
    void ReleaseHandOuts(bool evenShared);
    mutable std::mutex m_handOutLock;
    mutable std::vector<QString> m_handOuts;
    mutable std::size_t m_handOutUsed = 0;
    QString m_saveLockPath;
    std::chrono::milliseconds m_saveLockWait{0};
    std::unique_ptr<FileLock> m_heldSaveLock;

    // Sealed cells of a file loaded with an empty column set: carried through
    // byte for byte so the file can be re-keyed without knowing them.
    struct Carried {
        ColumnSet columns;
        QByteArray block;
        std::vector<std::uint32_t> sealedPerRow;
    };
    std::unique_ptr<Carried> m_carried;

    StoreKind m_kind = StoreKind::None;
    int m_formatVersion = 0;
    bool m_propsDirty = false;
    // Writers known to this table (index 0 is this writer) and the highest
    // save counter seen of each: the version vector.
    std::vector<RowId> m_writers;
    std::vector<std::uint32_t> m_seen;
    // What each known writer said it had seen in its last chunk merged here
    // (by our writer numbering; empty: not known), for dropping tombstones
    // once every writer has seen them (core/StoreMerge.h).
    std::vector<std::vector<std::uint32_t>> m_seenBy;
    struct Tombstone {
        RowId id;
        std::uint16_t writer = 0;
        std::uint32_t counter = 0;
        qint64 time = 0;
    };
    std::vector<Tombstone> m_tombstones;
    std::size_t m_newTombstones = 0; // the last ones, not yet saved
    std::vector<int> m_dirtyRows; // rows changed since the last save
    std::unique_ptr<Journal> m_journal;
    std::function<void(const MergeReport&)> m_mergeListener;
};

// Forgets every table key derived so far (wiping them). The main window calls
// it when it locks.
void ClearTableKeyCache();

// For a process that ends right after (the command line, once its command is
// done): a table with nothing left to save is let go without freeing its
// rows one by one, which the system does faster at the exit. A table with
// unsaved changes, and every table in a build with leak checking, is freed
// as usual. Never for a lock: there the table is wiped (TDataTable::Wipe).
void LeaveTableToExit(std::unique_ptr<TDataTable> table);

// Reads a file sealed under `oldKey` and writes it back under `newKey`,
// atomically. Raises what the read or the write raises; a failed write
// leaves the file as it was.
void RekeySealedFile(const QString& path, const QString& keyArgument, const QString& oldKey, const QString& newKey);

} // namespace nimbrel
