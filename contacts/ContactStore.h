#pragma once
// The contact store: "Contact.dat" in the data folder, one row per node of the
// group tree, opened under the session key. The contacts view owns one store
// and calls OpenStore / SaveStore / CloseStore at the moments the main window
// decides (start, periodic save, lock, unlock, password change, import).

#include "contacts/ContactSchema.h"
#include "core/DataTable.h"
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

inline constexpr char kContactFileName[] = "Contact.dat";
inline constexpr char kContactBackupName[] = "Contact.bak";

class TContactStore {
public:
    // dataFolder: the folder holding "Contact.dat"; passwordSalt: the key
    // argument of both the schema and the contact table. Builds the schema.
    TContactStore(const QString& dataFolder, const QString& passwordSalt);
    ~TContactStore();
    TContactStore(const TContactStore&) = delete;
    TContactStore& operator=(const TContactStore&) = delete;

    // Points a closed store at another folder and password salt (the data
    // location moved, or this device joined stores another device keeps and
    // took their salt): the next open reads the file there under them.
    // Raises std::logic_error while open.
    void SetLocation(const QString& dataFolder, const QString& passwordSalt);

    const TDataTable& FieldSchema() const { return *m_schema; }
    const QString& DataFolder() const { return m_dataFolder; }
    const QString& PasswordSalt() const { return m_salt; }
    QString ContactFilePath() const;
    QString BackupFilePath() const;

    // Opens "Contact.dat" under the session key. A missing file gives the
    // first-use content in memory (written at the next save). A file that
    // exists but cannot be read (damaged, zero bytes long, or written under
    // another key) raises
    // DataTableError; the store then stays closed and the file is never
    // written, so nothing the user had is replaced. With holdSaveLock the
    // table takes the save lock before it reads the file and keeps it until
    // the store closes, so no other writer saves in between (a writer that
    // reads, changes and writes back in one go); DataTableError (Locked)
    // when it cannot.
    void OpenStore(const QString& sessionKey, bool holdSaveLock = false);
    // Property 0 := current row, then save (only when something changed).
    // Does nothing while closed. Raises DataTableError when the write fails;
    // the old file then stays whole.
    void SaveStore();
    // SaveStore, then release the table. Does nothing while closed. The table
    // is released even when the save fails (the error is raised afterwards),
    // so a lock always closes the store.
    void CloseStore();
    // The lock when SaveStore failed: seals the table into the per-user
    // folder (see core/UnsavedChanges.h) and releases it whether or not that
    // works. Returns the sealed file; raises DataTableError when it could not
    // be written. Nothing while closed (returns an empty path).
    QString SealAndRelease();
    // Releases the table without saving: what changed since the last save is
    // dropped. Does nothing while closed.
    void ReleaseStore();
    // For the command line: at the store's end a table with nothing left to
    // save is left to the process exit instead of being freed.
    void LeaveToExit() { m_leaveToExit = true; }
    bool IsOpen() const { return m_table != nullptr; }

    // Where changes a lock could not save are sealed and taken back from
    // (empty: nowhere, the store is then only saved in place).
    void SetUnsavedFolder(const QString& folder) { m_unsavedFolder = folder; }
    // What the last OpenStore did with sealed changes.
    const UnsavedTakeBack& LastTakeBack() const { return m_takeBack; }
    // This writer's identity in the store's version vector (see
    // core/WriterId.h), used by the tables opened from then on. Unset: a
    // random one per table.
    void SetWriterId(const RowId& id) { m_writerId = id; }

    // What the last open or save did with the conflict copies a sync engine
    // left beside "Contact.dat": merged ones are removed once saved, ones
    // that cannot be read are left and listed.
    const ConflictCopyMerge& LastConflictCopies() const { return m_conflicts; }

    // The store files a save found emptied or damaged and renamed aside
    // before it wrote the store afresh (see core/EmptyStoreFile.h), each
    // given once, to tell the user; kept across a close until taken.
    QStringList TakeSetAsideFiles() { return std::exchange(m_setAside, {}); }

    // The open table (nullptr while closed).
    TDataTable* Table() const { return m_table.get(); }

    // The row of the selected node; the view sets it on every selection.
    int CurrentRow() const { return m_currentRow; }
    void SetCurrentRow(int row) { m_currentRow = row; }

    // True when the row exists, is not deleted and every group above it exists
    // and is not deleted: the node is in the tree.
    bool IsLiveNode(int row) const;
    // The node to select after opening: the current row when it is in the tree,
    // otherwise the first top-level node (lowest order), or -1 for an empty tree.
    int NodeToSelect() const;

    // A merge makes a conflict copy with every cell of the row it copies, the
    // vCard UID too. These are the live conflict copies whose UID an earlier
    // live contact row holds (the first live row with a UID is its card), in
    // row order.
    std::vector<int> ConflictCopiesSharingUid() const;
    // Gives each of them a UID of its own, derived from its row identity: a
    // copy's identity comes from the conflict, so every device that made the
    // same copy gives it the same UID. A copy that is the first live row with
    // its UID keeps it (it stands for the card already). Returns how many.
    int GiveConflictCopiesOwnUids();

    // The first row, group or contact, not deleted, whose node text equals the
    // name; -1 when there is none.
    int FindDuplicate(const QString& name) const;

    // A table with the contact table's settings (salt, column set, encryption, key,
    // long-text columns), not loaded. Used to open copies of "Contact.dat".
    std::unique_ptr<TDataTable> MakeContactTable(const QString& sessionKey) const;

private:
    QString m_dataFolder;
    QString m_salt;
    std::unique_ptr<TDataTable> m_schema;
    std::unique_ptr<TDataTable> m_table;
    bool m_leaveToExit = false;
    bool m_holdsSaveLock = false; // opened with the save lock held until the close
    QStringList m_setAside;
    int m_currentRow = 0;
    QString m_unsavedFolder;
    FileIdentity m_fileAsRead;   // the store file the table's content was read from or saved to
    UnsavedTakeBack m_takeBack;
    // The store file was read under the previous session key: the first
    // save writes it under the session key.
    bool m_readUnderPreviousKey = false;
    ConflictCopyMerge m_conflicts;
    std::optional<RowId> m_writerId;
};

// The column set of "Contact.dat": column 2 and columns 10 to 49.
ColumnSet ContactColumnSet();

// Fills an empty table with the first-use content: three top-level groups
// "亲人", "朋友" (holding "张三"), "同事" (holding the group "公司1" with
// "李三"), and property 0 = 4 ("张三").
void FillFirstUseContent(TDataTable& table);

// A 50-column row, not added, for a contact at the top level: order, parent
// -1, the name in columns 2 and 10, kind 1, deleted "0", everything else empty.
// `moreCells`: room for that many fields the caller fills next.
std::unique_ptr<TRow> NewContactRow(const QString& name, int order, int moreCells = 0);

} // namespace nimbrel
