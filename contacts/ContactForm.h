#pragma once
// The address book's page of the main window: the group tree on the left, the
// generated detail editor on the right and a header with the path of the
// selected node, the search box and the import and export button.
//
// Every keystroke in a detail edit lands in the current row of the contact
// table at once; the table reaches the disk when the main window saves the
// store (every 10 seconds, on lock, at exit). The view never saves on its own.
//
//     auto view = MakeContactsView(page, {.importDialog = ..., .editLongText = ...});
//
// Questions and messages go through platform/MessageBox.h, so tests script
// them. The view reads the data folder and the password salt from Global()
// and the session key from core/Password.h.

#include "contacts/ContactStore.h"
#include "core/StoreMerge.h"
#include "core/StoreWatcher.h"
#include "ui/main/HostedView.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QScrollArea;
class QSplitter;
class QTimer;
class QToolButton;

namespace nimbrel {

class TDataTreeView;
class TDataTreeNode;

struct ContactsViewHooks {
    // Opens the import/export dialog on the store (another developer builds it); the view saves before and reloads its tree after.
    std::function<void(TContactStore& store, QWidget* parent)> importDialog;
    // Edits a long-text field in a multi-line editor; true when the user accepted (text changed in place).
    std::function<bool(QString& text, const QString& caption)> editLongText;
};

// The contacts view. The main window owns it through the returned interface;
// its widget is a child of `page`.
std::unique_ptr<IHostedView> MakeContactsView(QWidget* page, ContactsViewHooks hooks = {});

class TfrmContact : public QWidget, public IHostedView {
    Q_OBJECT
public:
    static constexpr int kSlotCount = 28;
    static constexpr int kTreePanelWidth = 190;

    // Applies the shared skin, builds the field schema and the detail editor,
    // and opens the store when a session key exists. A "Contact.dat" that
    // cannot be read is reported with a message; the store then stays closed
    // and the file is left as it is.
    explicit TfrmContact(QWidget* parent = nullptr, ContactsViewHooks hooks = {});
    ~TfrmContact() override;

    // ---- What the main window calls --------------------------------------
    QWidget* Widget() override { return this; }
    // Opens "Contact.dat" under the session key, fills the tree, shows page 0
    // and selects the stored node (the first node when it is gone). Raises
    // DataTableError for a file that cannot be read; the store stays closed.
    void OpenStore() override;
    // Empties the editor and the tree without writing anything into the table.
    void ClearView() override;
    // Saves and releases the table. When the save fails the store stays open
    // (and the tree is filled again) and the error is raised.
    void CloseStore() override;
    QString SealUnsavedAndClose() override;
    // Property 0 := the selected node's row, then save when changed.
    void SaveStore() override;
    // The search box's background and the tree's selection bar from the skin.
    void ApplySkinColors() override;
    // Idle upkeep of the tree and of the import button's state.
    void IdleRefresh() override;
    bool IsStoreOpen() const override;
    void LeaveStoreToExit() override { m_store->LeaveToExit(); }

    // ---- For the import and export dialog and for tests -------------------
    TContactStore& Store() { return *m_store; }
    const TDataTable& FieldSchema() const { return m_store->FieldSchema(); }
    bool SelectFirstNode();
    TDataTreeView* Tree() const { return tvType; }
    QLineEdit* SlotEdit(int slot) const { return m_slots.at(size_t(slot)).edit; }
    QLabel* SlotLabel(int slot) const { return m_slots.at(size_t(slot)).label; }
    QToolButton* SlotButton(int slot) const { return m_slots.at(size_t(slot)).button; }
    // The slot whose edit holds that data column on the current page, or -1.
    int SlotOfColumn(int dataColumn) const;
    QLabel* PathLabel() const { return lblPath; }
    QLineEdit* QueryEdit() const { return editQueryName; }
    QToolButton* QueryButton() const { return sbQuery; }
    QToolButton* ClearQueryButton() const { return sbClearQuery; }
    QToolButton* ImportButton() const { return sbImport; }
    QLabel* QueryMissLabel() const { return lblQueryMiss; }
    QMenu* PopupMenu() const { return pmType; }
    QAction* NewContactAction() const { return muTypeNewName; }
    QAction* NewGroupAction() const { return muTypeNew; }
    QAction* DeleteAction() const { return muTypeDelete; }
    QSplitter* Splitter() const { return spSkinSplitterEx1; }
    int CurrentRow() const { return m_store->CurrentRow(); }
    int CurrentPage() const { return m_currentPage; }
    int SearchStart() const { return m_searchStart; }

    // ---- Handlers (public so that tests drive them as the user would) -----
    void tvTypeChange(TDataTreeNode* node);
    // Opens the popup menu for the node under a point of the tree's viewport.
    void tvTypeContextPopup(const QPoint& viewportPos);
    // The drop rule: nothing is dropped into a contact.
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
    void sbImportClick();
    void sbPageRightClick(int tag);
    void DetailButtonClick(int slot);
    void FindNext(const QString& text);
    void ShowPage(int page);
    // The tree panel may be 101 to 349 pixels wide.
    static bool spSkinSplitterEx1CanResize(int newWidth) { return newWidth > 100 && newWidth < 350; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Slot {
        QLabel* label = nullptr;
        QLineEdit* edit = nullptr;
        QToolButton* button = nullptr;
        bool inUse = false;
        int dataColumn = -1;
        int maxLength = 0;
        int kind = 0;
    };

    void BuildHeader();
    void BuildBody();
    void BuildPopupMenu();
    void BuildDetailEditor();
    void FillDetailSlots();
    void LayoutDetailEditor();
    void DetailEditChange(int slot);
    void UpdateEditHint(QLineEdit* edit);
    void FillTree();
    // After another writer's changes were merged: the tree and the fields
    // show them, the selection stays, the field being typed in keeps its cursor.
    void RefreshAfterMerge(const MergeReport& report);
    void OpenSearchBox();
    void ShowSearchMiss(const QString& text);
    void spSkinSplitterEx1Moved();
    void ApplyIcons();
    void UpdateButtons();
    void UpdateDetailState();
    TDataTreeNode* PopupNode() const;
    TRow* CurrentRowData() const;
    bool CanDelete(const TDataTreeNode* node) const;

    ContactsViewHooks m_hooks;
    std::unique_ptr<TContactStore> m_store;
    TStoreWatcher* m_watcher = nullptr;
    std::array<Slot, kSlotCount> m_slots{};
    int m_currentPage = 0;
    int m_searchStart = 0;
    int m_popupRow = -1;      // the node the popup menu was opened for, by row
    bool m_loading = false;   // suppresses the change handlers while filling
    bool m_layoutReady = false;
    QElapsedTimer m_idleClock;   // the last tree upkeep

    QFrame* pnlHeader = nullptr;
    QWidget* pnlHeaderLeft = nullptr;   // keeps lblPath beside the detail panel
    QLabel* lblType = nullptr;
    QLabel* lblPath = nullptr;
    QLabel* lblQueryMiss = nullptr;
    QToolButton* sbClearQuery = nullptr;
    QLineEdit* editQueryName = nullptr;
    QToolButton* sbQuery = nullptr;
    QToolButton* sbImport = nullptr;
    QWidget* lnHeaderDivider = nullptr;
    QToolButton* sbPageLeft = nullptr;
    QLabel* lblPageInfo = nullptr;
    QToolButton* sbPageRight = nullptr;
    QSplitter* spSkinSplitterEx1 = nullptr;
    QWidget* spSkinPanel2 = nullptr;
    TDataTreeView* tvType = nullptr;
    QScrollArea* scrDetail = nullptr;
    QWidget* pnlDetail = nullptr;
    QMenu* pmType = nullptr;
    QAction* muTypeNewName = nullptr;
    QAction* muTypeNew = nullptr;
    QAction* myTypeModifyName = nullptr;
    QAction* muTypeDelete = nullptr;
    QTimer* tmQueryMiss = nullptr;
};

} // namespace nimbrel
