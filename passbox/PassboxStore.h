#pragma once
// The password box's table "Passbox.dat": one row per node of the category
// tree (categories and entries), opened under the session key. The password
// box page owns one TPassboxStore and calls OpenStore / SaveStore /
// CloseStore at the moments the main window decides; cells of the current
// row are read and written directly through Table().

#include "core/DataTable.h"
#include "core/NodeColumns.h"
#include "core/FileUtils.h"
#include "core/SyncFolder.h"
#include "core/UnsavedChanges.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace nimbrel {

// Row layout of categories and entries: the node columns of
// core/NodeColumns.h, then the entry's fields.
namespace passbox {
constexpr int kColTitle = NodeCol::Name; // always equal to the node text
constexpr int kColAccount = 11;
constexpr int kColPassword = 12;  // Encrypt (typed password, empty key)
constexpr int kColUrl = 13;
constexpr int kColNote = 15;
constexpr int kColumnCount = 20;

// Field limits of the detail edits (the store itself does not enforce them).
// They take what other password managers and browsers export; a longer
// stored value is shown read-only and never cut.
constexpr int kMaxTitle = 255;
constexpr int kMaxAccount = 255;
constexpr int kMaxPassword = 128;
constexpr int kMaxUrl = 1024;
constexpr int kMaxNote = 4000;
} // namespace passbox

// The file name inside the data folder.
QString PassboxFileName();   // "Passbox.dat"
// The protected column set: column 2 and columns 10 to 19.
ColumnSet PassboxColumns();

// The first-use categories, in order.
QStringList PassboxFirstUseCategories();

// Raised by OpenStore when "Passbox.dat" exists but cannot be read (damaged,
// written under another key, foreign). The file is left untouched and the
// store stays closed, so nothing can overwrite it. It is a DataTableError
// with the same reason, so callers that report unreadable tables (the main
// window on unlock) treat it like any other; userMessage() names the file.
class PassboxStoreError : public DataTableError {
public:
    explicit PassboxStoreError(const DataTableError& cause);
};

class TPassboxStore {
public:
    TPassboxStore() = default;
    ~TPassboxStore();
    TPassboxStore(const TPassboxStore&) = delete;
    TPassboxStore& operator=(const TPassboxStore&) = delete;

    // Opens dataFolder + "Passbox.dat" with the salt as key argument, the
    // protected column set, encryption and the session key as key text. A missing
    // file gets the six first-use categories in memory (written at the next
    // save); a zero-byte file is unreadable like a damaged one. Current row
    // := property 0. An empty session key leaves the store closed and returns
    // false. An unreadable file raises PassboxStoreError and leaves the store
    // closed. Reopening an open store saves it first. With holdSaveLock the
    // table takes the save lock before it reads the file and keeps it until
    // the store closes (a writer that reads, changes and writes back in one
    // go); DataTableError (Locked) when it cannot.
    bool OpenStore(const QString& dataFolder, const QString& salt, const QString& sessionKey, bool holdSaveLock = false);
    // Property 0 := current row, then save. Nothing while closed.
    void SaveStore();
    // SaveStore, then releases the table. If the save fails the table stays
    // open (nothing is lost) and the error propagates; ReleaseStore then
    // drops it without saving. Nothing while closed.
    void CloseStore();
    void ReleaseStore();
    // For the command line: at the store's end a table with nothing left to
    // save is left to the process exit instead of being freed.
    void LeaveToExit() { m_leaveToExit = true; }
    // The lock when SaveStore failed: seals the table into the per-user
    // folder (see core/UnsavedChanges.h) and releases it whether or not that
    // works. Returns the sealed file; raises DataTableError when it could not
    // be written. Nothing while closed (returns an empty path).
    QString SealAndRelease();

    // Where changes a lock could not save are sealed and taken back from
    // (empty: nowhere, the store is then only saved in place).
    void SetUnsavedFolder(const QString& folder) { m_unsavedFolder = folder; }
    // What the last OpenStore did with sealed changes.
    const UnsavedTakeBack& LastTakeBack() const { return m_takeBack; }
    // This writer's identity in the store's version vector (see
    // core/WriterId.h), used by the tables opened from then on. Unset: a
    // random one per table.
    void SetWriterId(const RowId& id) { m_writerId = id; }

    bool IsOpen() const { return m_table != nullptr; }
    // The open table (null while closed).
    TDataTable* Table() const { return m_table.get(); }
    // What the last open or save did with the conflict copies a sync engine
    // left beside "Passbox.dat": merged ones are removed once saved, ones
    // that cannot be read are left and listed.
    const ConflictCopyMerge& LastConflictCopies() const { return m_conflicts; }
    QString FilePath() const { return m_path; }
    // The store files a save found emptied or damaged and renamed aside
    // before it wrote the store afresh (see core/EmptyStoreFile.h), each
    // given once, to tell the user; kept across a close until taken.
    QStringList TakeSetAsideFiles() { return std::exchange(m_setAside, {}); }

    int CurrentRow() const { return m_currentRow; }
    void SetCurrentRow(int row) { m_currentRow = row; }
    // The current row's TRow, or null when it names no living row.
    TRow* CurrentItem() const;

    // The store's table (its columns and kind) under the key, not yet read.
    std::unique_ptr<TDataTable> MakeTable(const QString& salt, const QString& sessionKey) const;

private:
    std::unique_ptr<TDataTable> m_table;
    bool m_leaveToExit = false;
    bool m_holdsSaveLock = false; // opened with the save lock held until the close
    QStringList m_setAside;
    QString m_path;
    int m_currentRow = 0;
    QString m_unsavedFolder;
    FileIdentity m_fileAsRead;      // the store file the table's content was read from or saved to
    UnsavedTakeBack m_takeBack;
    // The store file was read under the previous session key: the first
    // save writes it under the session key.
    bool m_readUnderPreviousKey = false;
    ConflictCopyMerge m_conflicts;
    std::optional<RowId> m_writerId;
};

// Fills an empty table with the six first-use categories (Init (6, 20) and one
// InitData per category).
void FillPassboxFirstUse(TDataTable& table);

// --- helpers for the password box page -----------------------------------

// The entry password as stored in column 12 and back. Decrypt of a cell that
// is not a valid ciphertext gives an empty text (*ok false).
QString SealEntryPassword(const QString& typed);
QString OpenEntryPassword(const QString& cell, bool* ok = nullptr);
// Writes / reads column 12 of the row.
void SetEntryPassword(TRow& row, const QString& typed);
QString EntryPassword(const TRow& row, bool* ok = nullptr);

// Writes the title (column 10) and the node text (column 2) together.
void SetNodeTitle(TRow& row, const QString& title);

// A new node row of 20 cells appended to the table: order, parent, title in
// columns 2 and 10, kind, deleted false, column 5 "0". Returns the row.
TRow* AppendNodeRow(TDataTable& table, int parent, int order, const QString& title, int kind);

bool IsDeletedRow(const TRow& row);

// One row as the password box page sees it: a category or an entry, with
// its fields by name.
//
//     EntryView entry(*row);
//     if (entry.IsEntry()) copy(entry.Account());
class EntryView {
public:
    explicit EntryView(TRow& row) : m_row(row) {}
    bool IsEntry() const { return NodeView(m_row).IsItem(); }
    QString Title() const { return m_row.Text(passbox::kColTitle); }
    QString Account() const { return m_row.Text(passbox::kColAccount); }
    // The decrypted password; *ok false (and an empty text) when the cell
    // holds no valid ciphertext.
    QString Password(bool* ok = nullptr) const { return EntryPassword(m_row, ok); }
    QString Url() const { return m_row.Text(passbox::kColUrl); }
    QString Note() const { return m_row.Text(passbox::kColNote); }

    // The title together with the node text the tree shows.
    void SetTitle(const QString& title) { SetNodeTitle(m_row, title); }
    void SetAccount(const QString& account) { m_row.GetItem(passbox::kColAccount).SetText(account); }
    // Seals the typed password into its cell.
    void SetPassword(const QString& typed) { SetEntryPassword(m_row, typed); }
    void SetUrl(const QString& url) { m_row.GetItem(passbox::kColUrl).SetText(url); }
    void SetNote(const QString& note) { m_row.GetItem(passbox::kColNote).SetText(note); }

private:
    TRow& m_row;
};

// True when a searchable cell of the row (columns 10 up to the row's last
// column, except the password column 12) contains the text exactly
// (case-sensitive). Column 12 holds ciphertext: matching it would find entries
// by fragments of random-looking text, so it never takes part.
bool PassboxRowMatches(const TRow& row, const QString& text);

// The search step of the page: from position `start` of `order` to its end,
// the first position whose row matches, or -1. An empty text gives -1.
int PassboxFindNext(const TDataTable& table, const std::vector<int>& order, int start, const QString& text);

// Re-keys "Passbox.dat" (or any table file with the same protection) from the
// old session key to the new one without touching the protected columns: the
// file is loaded with the key argument, an empty column set, encryption and the
// old key, then saved under the new key. Raises DataTableError when the file
// cannot be read; a missing file is left missing.
void RekeyTableFile(const QString& path, const QString& keyArgument, const QString& oldKey, const QString& newKey);

} // namespace nimbrel
