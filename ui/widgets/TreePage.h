#pragma once
// TTreePage: what the contacts page and the password box page have in common.
// Both show a tree-bound store table in a TDataTreeView on the left and the
// selected node's fields on the right; both open, save, seal and close their
// store when the main window says so, search the tree from the header, and
// offer the same popup menu (new item, new group, delete) and drag rule.
//
// A page derives from it, builds its own header and detail fields, and hands
// the shared controls to the base:
//
//     QWidget* treePanel = BuildTreePanel(splitter);     // tvType
//     BuildPopupMenu(QStringLiteral("新建联系人"), QStringLiteral("新建分组"));
//     editQueryName = ...; sbQuery = ...; sbClearQuery = ...; lblQueryMiss = ...;
//     WireSearch();
//     OpenStoreAtStart(QStringLiteral("…"));
//
// The store itself stays the page's: the base reaches it through the small
// set of virtual calls below. Every handler checks that a store is open
// before it touches the table, and every handler that waited for the user (a
// question, a dialog) looks its node up again afterwards: a lock may have
// closed the store meanwhile, and an unlock may have opened a new one.

#include "core/DataTable.h"
#include "core/StoreMerge.h"
#include "core/SyncFolder.h"
#include "core/UnsavedChanges.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QWidget>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QTimer;
class QToolButton;

namespace nimbrel {

class TDataTreeNode;
class TDataTreeView;
class TStoreWatcher;

// The note a search page shows beside its search box when nothing more is
// found: the searched text (long texts shortened) and that the next search
// starts again at the top.
QString SearchMissText(const QString& text);

class TTreePage : public QWidget {
    Q_OBJECT
public:
    // The tree panel may be 101 to 349 pixels wide.
    static constexpr int kTreeMinWidth = 100;
    static constexpr int kTreeMaxWidth = 350;
    static constexpr int kTreePanelWidth = 190;
    static bool TreePanelCanResize(int newWidth) { return newWidth > kTreeMinWidth && newWidth < kTreeMaxWidth; }

    ~TTreePage() override;

    // ---- What the main window calls (see ui/main/HostedView.h) ------------
    QWidget* Widget() { return this; }
    // Saves and closes an open store, then opens it again under the session
    // key, fills the tree and selects the remembered node (else the first).
    // Raises DataTableError when the file cannot be read: the file is left as
    // it is and the page stays closed. A zero-byte file is offered a fresh
    // start (the empty file moved aside); declined, the page stays closed
    // without an error. Without a session key nothing happens.
    void OpenStore();
    // Empties the fields and the tree without writing into the table.
    void ClearView();
    // Saves and releases the store. A failed save raises and keeps the store
    // open and shown, so nothing is lost.
    void CloseStore();
    // The lock after a failed save: empties the page, seals the changes into
    // the per-user folder and releases the store (see IHostedView).
    QString SealUnsavedAndClose();
    // Property 0 := the selected node's row, then save when changed.
    void SaveStore();
    // Idle upkeep of the tree and of the commands' state.
    void IdleRefresh();
    bool IsStoreOpen() const { return Table() != nullptr; }

    // ---- For tests and the page's dialogs --------------------------------
    TDataTreeView* Tree() const { return tvType; }
    bool SelectFirstNode();
    int SearchStart() const { return m_searchStart; }
    // The node the popup menu was opened for (null when none or gone).
    TDataTreeNode* PopupNode() const;

    // ---- Handlers (public so that tests drive them as the user would) -----
    void tvTypeChange(TDataTreeNode* node);
    // Opens the popup menu for the node under a point of the tree's
    // viewport. Over empty space the menu is offered only to an empty tree,
    // so that a first node can still be made. Returns whether it opened.
    bool tvTypeContextPopup(const QPoint& viewportPos);
    // The drop rule: nothing is dropped into an item.
    bool tvTypeDragOverIsAccept(const TDataTreeNode* source, const TDataTreeNode* target, int code) const;
    // What the popup menu does before it shows, for the given node; tests
    // call it in place of a right click.
    void PreparePopup(TDataTreeNode* node);
    void pmTypePopup();
    void pmTypeMenuClose();
    void muTypeNewNameClick();
    void muTypeNewClick();
    void muTypeDeleteClick();
    void sbQueryClick();
    void editQueryNameChange();
    void sbClearQueryClick();
    // Selects the next node from the search start that holds the text in a
    // searchable field. When there is none it beeps, notes the miss beside
    // the search box and starts again at the top.
    void FindNext(const QString& text);

protected:
    explicit TTreePage(QWidget* parent);

    // ---- The page's store ----------------------------------------------------
    // The open table, null while closed.
    virtual TDataTable* Table() const = 0;
    virtual int StoreCurrentRow() const = 0;
    virtual void SetStoreCurrentRow(int row) = 0;
    // Opens the store under the session key; raises DataTableError for a file
    // it cannot read (the store stays closed).
    virtual void OpenTable(const QString& sessionKey) = 0;
    virtual void SaveTable() = 0;
    // Saves and releases; raises when the save fails.
    virtual void CloseTable() = 0;
    // Drops the table without saving (the page is going away after a failed save).
    virtual void ReleaseTable() = 0;
    virtual QString SealTable() = 0;
    virtual const UnsavedTakeBack& TakeBack() const = 0;
    // What the open did with a sync engine's conflict copies of the store.
    virtual const ConflictCopyMerge& ConflictCopies() const = 0;
    // Store files a save found emptied or damaged and kept aside, each once.
    virtual QStringList TakeSetAsideFiles() = 0;
    // The store as the user knows it ("通讯录"), its file name and path.
    virtual QString StoreTitle() const = 0;
    virtual QString StoreFileName() const = 0;
    virtual QString StoreFilePath() const = 0;
    virtual int StoreColumnCount() const = 0;

    // ---- The page's fields ---------------------------------------------------
    // Shows the node's row in the fields (null: nothing selected). Runs with
    // the loading guard set, so the fields' change handlers write nothing.
    virtual void ShowNode(TDataTreeNode* node) = 0;
    // Empties every field (a secret is overwritten first).
    virtual void ClearFields() = 0;
    // The enabled state of the fields and commands after any change.
    virtual void UpdateCommands() = 0;
    // The path of the selected node above the fields.
    virtual void ShowPath(const QString& path) = 0;
    // The field edit that has the keyboard focus, if any: a merge keeps its
    // text and cursor.
    virtual QLineEdit* TypingEdit() const = 0;
    // Columns the search leaves out (bookkeeping, ciphertext).
    virtual ColumnSet SearchSkipColumns() const = 0;
    // The name a new node starts with (NodeKind::Item or NodeKind::Group).
    virtual QString NewNodeCaption(int kind) const = 0;
    // Puts the keyboard into the new node's name field.
    virtual void FocusNameEdit() = 0;
    // After the store opened, before the tree is filled.
    virtual void StoreOpened() {}
    // A header control appeared, vanished or changed its text.
    virtual void HeaderChanged() {}

    // ---- Building --------------------------------------------------------------
    // The tree panel (pnlTree holding tvType), its signals and the drop rule.
    QWidget* BuildTreePanel(QWidget* parent);
    // The popup menu with its new-item, new-group and delete commands; the
    // page may add its own after them.
    void BuildPopupMenu(const QString& newItemText, const QString& newGroupText);
    // Connects the search controls the page made (editQueryName, sbQuery,
    // sbClearQuery, lblQueryMiss) and the Ctrl+F and F3 keys.
    void WireSearch();
    // Opens the store when a session key exists. An unreadable file is
    // reported here with the note added; the store stays closed.
    void OpenStoreAtStart(const QString& failureNote);
    // The part of the destructor that needs the page's store: the derived
    // page calls it first in its own destructor.
    void ShutDown();

    // ---- Helpers for the pages ----------------------------------------------
    // The selected node's row while a store is open and the node is in the
    // tree; null otherwise. Only this row is ever written by a field.
    TRow* CurrentRowData() const;
    TDataTreeNode* CurrentNode() const;
    // What a handler notes before it waits for the user, and the row it may
    // write afterwards: null when the store was closed or replaced, or another
    // node is selected now.
    struct NodeTicket {
        unsigned storeGeneration = 0; // 0: no node was selected
        int row = -1;
    };
    NodeTicket TicketForCurrentNode() const;
    TRow* RowIfStillCurrent(const NodeTicket& ticket) const;
    bool CanDelete(const TDataTreeNode* node) const;
    // Builds the tree again from the table and selects the current row.
    void FillTree();
    void OpenSearchBox();

    bool eventFilter(QObject* watched, QEvent* event) override;

    TDataTreeView* tvType = nullptr;
    QWidget* pnlTree = nullptr;
    QMenu* pmType = nullptr;
    QAction* muTypeNewName = nullptr;
    QAction* muTypeNew = nullptr;
    QAction* muTypeDelete = nullptr;
    QLineEdit* editQueryName = nullptr;
    QToolButton* sbQuery = nullptr;
    QToolButton* sbClearQuery = nullptr;
    QLabel* lblQueryMiss = nullptr; // "没有找到…" while a search found nothing
    QTimer* tmQueryMiss = nullptr;

    int m_searchStart = 0;
    int m_popupRow = -1; // the node the popup menu was opened for, by row
    bool m_loading = false; // suppresses the change handlers while filling

private:
    void NewNode(int kind);
    // The store file is zero bytes long: asks whether to move it aside and
    // start afresh, and opens the store as at first use when so.
    void OfferFreshStart(const QString& sessionKey);
    // After another writer's changes were merged: the tree and the fields
    // show them, the selection stays, the field being typed in keeps its cursor.
    void RefreshAfterMerge(const MergeReport& report);
    // Tells the user of each store file a save kept aside.
    void TellSetAsideFiles();

    TStoreWatcher* m_watcher = nullptr;
    QElapsedTimer m_idleClock; // the last tree upkeep
    // Counts every time the page lets go of what it showed, so a ticket taken
    // before a modal wait tells a reopened store from the one it was taken on
    // (a new table may well sit at the old one's address).
    unsigned m_storeGeneration = 1;
};

} // namespace nimbrel
