#pragma once
// The short note a page shows after changes from another device (a sync
// engine's copy of the store, nimbrel-cli) were merged into its store, so a
// merge is never silent.

#include <QString>

class QWidget;

namespace nimbrel {

struct ConflictCopyMerge;
struct MergeReport;

// "已合并来自其他设备的修改：N 条".
QString MergeNoteText(int changes);
// The number of rows a merge changed, added, removed or copied.
int MergeChanges(const MergeReport& report);

// Shows the note at the bottom of the page for a few seconds (nothing for
// zero changes). The note is the page's child "lblMergeNote".
void ShowMergeNote(QWidget* page, int changes);

// After a store opened: the note for the conflict copies it merged, and one
// message naming those it could not read.
void ShowConflictCopyNotes(QWidget* page, const ConflictCopyMerge& merge);

} // namespace nimbrel
