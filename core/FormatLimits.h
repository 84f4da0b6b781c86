#pragma once
// The limits of the data table and of every text the program reads into one
// (the table file, its text form, a CSV line). Every reader checks them
// before it builds anything: a file beyond them is a DataTableError, an
// import line beyond them a failed line, and nothing past them is ever cut
// short or folded onto another column.

#include <QtGlobal>

#include <cstdint>
#include <limits>

namespace nimbrel::limits {

// Cells of one row (and property cells of a table): columns 0 to
// kMaxColumnIndex. The stores use fifty; an import file may carry more
// columns than it maps, so the room is generous.
inline constexpr int kMaxCells = 4096;
inline constexpr int kMaxColumnIndex = kMaxCells - 1;
// One cell's text, in UTF-16 units (a long note holds a few thousand).
inline constexpr qsizetype kMaxCellChars = qsizetype(1) << 20;
// The same text as UTF-8 in a file: at most three bytes per UTF-16 unit.
inline constexpr quint64 kMaxCellBytes = 3 * static_cast<quint64>(kMaxCellChars);
// One line (record) of a text read in pieces, such as an import file: what
// a reader holds of one line at most, whatever its fields.
inline constexpr qsizetype kMaxLineChars = qsizetype(16) << 20;
// Rows of one table.
inline constexpr int kMaxRows = 1 << 24;

// A row stores the column index of each cell in 12 bits and the number of
// its stored cells in 16.
static_assert(kMaxColumnIndex < (1 << 12));
static_assert(kMaxCells <= std::numeric_limits<std::uint16_t>::max());

} // namespace nimbrel::limits
