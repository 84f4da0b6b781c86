#pragma once
// Merging of changes made by several writers of one store, by row identity
// and cell by cell. Every place that brings another copy of a store into the
// open one goes through MergeChunk: the journal records another writer
// appended, a whole file put in place from outside, a sync peer's rows.
//
// A chunk is a set of rows as one writer last knew them, each cell with the
// stamp (writer, save counter) of its last change, and that writer's version
// vector (the highest counter it has seen of every writer). Rules:
//  - a cell whose stamp the open table has seen already changes nothing (so
//    an older file or a copy put back never brings back an old value);
//  - a cell changed on one side only takes that change;
//  - a cell changed differently on both sides keeps the later change, and the
//    other side's row is kept as a conflict copy ("（冲突副本）" after its name,
//    in the same group, marked with TRow::IsConflictCopy);
//  - a delete against an edit keeps the edit; a live row changed under a group
//    the other side deleted brings the group back;
//  - a move that would make a cycle of groups is dropped;
//  - a row removed on one side (a tombstone) goes unless the other side
//    changed it since.

#include "core/DataTable.h"
#include "core/SecureBytes.h"

#include <cstdint>
#include <vector>

namespace nimbrel {

struct ChunkCell {
    int index = 0;
    std::uint32_t writer = 0; // index into TableChunk::writers
    std::uint32_t counter = 0; // 0: older than anything stamped
    CellData data;
    bool isRef = false; // the cell names a row: `ref`, data unused
    RowId ref{};

    ChunkCell() = default;
    ChunkCell(const ChunkCell&) = default;
    ChunkCell(ChunkCell&&) noexcept = default;
    ChunkCell& operator=(const ChunkCell&) = default;
    ChunkCell& operator=(ChunkCell&&) noexcept = default;
    // A text only this cell holds (read from a file or a table) is wiped.
    ~ChunkCell() { WipeString(data.text); }
};

struct ChunkRow {
    RowId id{};
    std::uint8_t flags = 0;
    qint64 time = 0;
    int count = 0;
    std::vector<ChunkCell> cells; // in column order
    // The identity of the conflict copy a conflict of this row makes; all
    // zero: a new random one. Two writers that meet the same conflict and
    // derive it alike make the same row, which merges into one; a copy with
    // this identity that the table has (or had) is not made again.
    RowId conflictCopyId{};
};

struct ChunkTombstone {
    RowId id{};
    std::uint32_t writer = 0;
    std::uint32_t counter = 0;
    qint64 time = 0;
};

struct TableChunk {
    std::vector<RowId> writers;
    std::vector<std::uint32_t> seen; // parallel to writers
    int columnCount = 0;
    bool hasProps = false;
    ChunkRow props;
    std::vector<ChunkRow> rows;
    std::vector<ChunkTombstone> tombstones;
};

struct MergeReport {
    int rowsChanged = 0;
    int rowsAdded = 0;
    int rowsRemoved = 0;
    int conflictCopies = 0;
    // Old row index -> new one (-1: removed); empty when no row moved.
    std::vector<int> renumbered;
    bool Changed() const { return rowsChanged + rowsAdded + rowsRemoved + conflictCopies > 0; }
};

// The layout rules of a store the merge needs.
struct MergeLayout {
    int parentColumn = -1; // holds the parent row's index, -1 at the top
    int deletedColumn = -1; // "0" (or false) while the row lives
    std::vector<int> nameColumns; // get the conflict-copy suffix
    bool refProperty0 = false; // property 0 names a row
};
MergeLayout LayoutOf(StoreKind kind);

inline const QString kConflictCopySuffix = QStringLiteral("（冲突副本）");

// Merges the chunk into the table. With `linear` the chunk is known to come
// after everything the table holds (the next record of the same journal):
// conflicts are then settled by time without conflict copies.
MergeReport MergeChunk(TDataTable& ours, const TableChunk& theirs, const MergeLayout& layout, bool linear = false);
// Several chunks in turn (the records of a journal), with one report.
MergeReport MergeChunks(TDataTable& ours, const std::vector<TableChunk>& chunks, const MergeLayout& layout, bool linear = false);

// Makes the table hold what the copy holds, as new changes of this writer
// (so that they merge like any edit): rows of the copy take its cells, rows
// added since the copy was made are marked deleted (or, without a deleted
// column, dropped), rows only the copy has are added. Rows are matched by
// identity; the copy's parent column is read by identity too.
void RestoreFromCopy(TDataTable& table, const TDataTable& copy, const MergeLayout& layout);

// The table's rows as a chunk: all of them, or only those changed since the
// last save (with the properties only when they changed).
TableChunk ChunkOf(const TDataTable& table, bool onlyChanged);

// Merges changes a lock sealed away (core/UnsavedChanges.h) into the table
// read from the store file since: what the sealed table holds and the file
// does not joins as this writer's new changes, marked for the next save, and
// merges by the rules above against what other writers wrote in between (so
// both survive, a cell both changed keeps the later change and a conflict
// copy of the other). The sealed table's cells that the file holds already
// change nothing. Property cells at `skipPropsFrom` and beyond stay out.
MergeReport MergeSealedChanges(TDataTable& ours, const TDataTable& sealed, int skipPropsFrom);

// Tombstones are kept until every writer the table knows has seen them (by
// what each said it had seen in its last chunk merged here; a writer that
// never said so has not) or for 90 days, whichever comes first. A save that
// writes a new base drops the others; `nowMs` is the time of that save.
inline constexpr qint64 kTombstoneDays = 90;
void DropSettledTombstones(TDataTable& table, qint64 nowMs);
// Takes over what `other` (a copy of the same store read whole) knows of
// what each writer has seen.
void AdoptSeenBy(TDataTable& ours, const TDataTable& other);

// Removes the temporary files a killed save of the table's file left beside
// it, but only while no other writer saves: a save in progress has its
// temporary file there too. Nothing when another writer holds the save lock
// (the next open cleans up).
void RemoveStaleTempsWhileNoneSaves(const TDataTable& table, const QString& path);

} // namespace nimbrel
