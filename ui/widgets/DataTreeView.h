#pragma once
// TDataTreeView: the tree both data pages use. It shows the nodes of a
// tree-bound store table (see DataTreeModel.h for the row layout), lets the
// user move nodes by drag and drop, and reports selection changes and the
// keys the pages act on.
//
// Typical use by a page:
//   tvType->InitData(table);            // bind
//   tvType->LoadData();                 // fill from the top level
//   if (!tvType->Navigate(currentRow)) tvType->SelectFirstNode();
//   connect(tvType, &TDataTreeView::nodeChanged, this, &Page::tvTypeChange);
//   tvType->SetOnDragOverIsAccept(rule);
// Before the table is released, call ClearNodes (or InitData (nullptr)).

#include "ui/widgets/DataTreeModel.h"

#include <QIcon>
#include <QTreeView>

#include <functional>

namespace nimbrel {

class TDataTreeDelegate;

// Icons of the tree: folder closed and open for groups, one icon for items.
struct TDataTreeImages {
    QIcon folderClosed;
    QIcon folderOpen;
    QIcon item;

    enum class ItemIcon { Person, Key };
    // Small line icons of our own, drawn from SVG at 16 px (and 32 px for
    // high-density screens). Skins may replace them with SetImages.
    static TDataTreeImages Placeholder(ItemIcon itemIcon);
};

class TDataTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit TDataTreeView(QWidget* parent = nullptr);
    ~TDataTreeView() override;

    TDataTreeModel* DataModel() const { return m_model; }

    // --- The calls of the pages ----------------------------------------
    // Binds the tree to the table (nullptr unbinds); removes all nodes.
    void InitData(TDataTable* table);
    // Fills the whole tree from the bound table; nothing is selected
    // afterwards and no selection signal is sent while filling.
    void LoadData();
    // Selects the node of that row (expanding its parents) and returns true;
    // false when no node shows the row.
    bool Navigate(int rowIndex);
    // Adds a row to the table and a node for it (see
    // TDataTreeModel::CreateNode), then selects the new node, so the
    // selection signal is sent for it. Returns the new node.
    TDataTreeNode* CreateNode(TDataTreeNode* target, const QString& caption, bool asChild, int kind,
                              int columnCount);
    // The node's texts from the top level down, e.g. "朋友 > 张三".
    QString GetNodePathString(const TDataTreeNode* node) const;
    // Idle-time upkeep: rebuilds the cached depth-first order if a change
    // dropped it, and repaints when a text written straight into a row (not
    // through the tree) changed what a visible node shows. While nothing
    // changed it repaints nothing, so calling it whenever the event queue
    // runs dry costs no paint events.
    void RefreshIdle();

    // --- Nodes ---------------------------------------------------------
    int NodeCount() const { return m_model->NodeCount(); }
    // Depth-first position over all nodes, expanded or not (O(1) while the
    // tree does not change).
    TDataTreeNode* NodeByAbsoluteIndex(int absoluteIndex) const { return m_model->NodeByAbsoluteIndex(absoluteIndex); }
    int AbsoluteIndexOf(const TDataTreeNode* node) const { return m_model->AbsoluteIndexOf(node); }
    TDataTreeNode* NodeForRow(int rowIndex) const { return m_model->NodeForRow(rowIndex); }
    // The node under a point of the viewport (as customContextMenuRequested
    // reports it), nullptr over empty space.
    TDataTreeNode* NodeAt(const QPoint& viewportPos) const;
    TDataTreeNode* Selected() const;
    // Selects the node and sends the selection signal for it, even when it
    // was selected already. nullptr clears the selection without a signal.
    void SelectNode(TDataTreeNode* node);
    // Selects the first node; false when the tree is empty.
    bool SelectFirstNode();
    // Sets columns 2 and 10 of the node's row.
    void SetNodeText(TDataTreeNode* node, const QString& text);
    // Highlights the node as the drop target (the node a context menu is
    // open for); nullptr removes the highlight.
    void SetDropTarget(const TDataTreeNode* node);
    // The first node at or after `start` (absolute index) whose row holds
    // the text from `firstColumn` on, leaving out `skipColumns`; -1 if none.
    int FindNext(const QString& text, int start, int firstColumn = NodeCol::Name, const ColumnSet& skipColumns = {}) const
    {
        return m_model->FindText(text, start, firstColumn, skipColumns);
    }

    // Removes the node and its subtree from the tree (the table keeps its
    // rows). If the selection was inside it, a neighbour is selected (next
    // sibling, else previous sibling, else the parent) and the selection
    // signal is sent for it, or with nullptr when no node is left.
    void RemoveNode(TDataTreeNode* node);
    // Marks the node's row deleted, then removes it as RemoveNode does and
    // renumbers the siblings it leaves. Refused (false) for a node with
    // children.
    bool DeleteNode(TDataTreeNode* node);
    // Removes all nodes without a selection signal; the table is untouched.
    void ClearNodes();

    // --- Drag and drop -------------------------------------------------
    // The page's drop rule: asked while a node is dragged over another.
    // `code` is a DropCode (3 = into the target). The tree refuses on its own
    // drops into an item and drops of a node onto itself or into its own
    // subtree, before the rule is asked.
    using DragOverIsAccept =
        std::function<bool(const TDataTreeNode* source, const TDataTreeNode* target, int code)>;
    void SetOnDragOverIsAccept(DragOverIsAccept rule) { m_dragRule = std::move(rule); }
    bool IsDropAccepted(const TDataTreeNode* source, const TDataTreeNode* target, int code) const;
    // Moves the node as a drop there would (when accepted), then selects it
    // and sends the selection signal. Returns whether it moved.
    bool DropNode(TDataTreeNode* source, TDataTreeNode* target, int code);
    // The drop code and target for a point of the viewport.
    int DropCodeAt(const QPoint& viewportPos, TDataTreeNode** target) const;

    // --- Look ----------------------------------------------------------
    void SetImages(const TDataTreeImages& images);
    // The selection bar; it keeps these colours without keyboard focus.
    void SetSelectionColors(const QColor& bar, const QColor& text);
    void SetRowHeight(int pixels);
    int RowHeight() const;
    void SetPathSeparator(const QString& separator) { m_pathSeparator = separator; }

    // --- Selection signal ----------------------------------------------
    // While suppressed, nodeChanged is not sent (the pages' loading guard).
    void SetChangeSuppressed(bool suppressed) { m_suppressed = suppressed; }
    bool ChangeSuppressed() const { return m_suppressed; }
    class ChangeGuard {
    public:
        explicit ChangeGuard(TDataTreeView& tree) : m_tree(tree), m_old(tree.m_suppressed) { tree.m_suppressed = true; }
        ~ChangeGuard() { m_tree.m_suppressed = m_old; }
        ChangeGuard(const ChangeGuard&) = delete;
        ChangeGuard& operator=(const ChangeGuard&) = delete;

    private:
        TDataTreeView& m_tree;
        bool m_old;
    };

signals:
    // The selected node changed (or SelectNode re-selected it).
    void nodeChanged(nimbrel::TDataTreeNode* node);
    // Delete pressed on the selected node.
    void deleteRequested(nimbrel::TDataTreeNode* node);
    // Ctrl+F: open the search box.
    void searchRequested();
    // Enter or F3: find the next hit.
    void findNextRequested();

protected:
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void keyPressEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    void RemoveWithReselect(TDataTreeNode* node, bool markDeleted);
    void RevealNode(const TDataTreeNode* node);
    void ClearDragState();
    void PaintTargetFrame(QPainter& painter, const TDataTreeNode* node) const;
    // A digest of what the visible rows show (row, text, kind, open state).
    size_t VisibleDigest() const;
    void UpdateWholeRows(const QItemSelection& rows);

    TDataTreeModel* m_model;
    TDataTreeDelegate* m_delegate;
    DragOverIsAccept m_dragRule;
    QString m_pathSeparator = QStringLiteral(" > ");
    bool m_suppressed = false;
    bool m_internal = false;   // selection moves made by the tree itself
    // The drop position shown while dragging.
    const TDataTreeNode* m_dragTarget = nullptr;
    int m_dragCode = -1;
    // VisibleDigest at the last paint of the whole viewport; invalid after a
    // partial paint, so the next idle upkeep repaints once.
    size_t m_paintedDigest = 0;
    bool m_paintedDigestValid = false;
};

// The note a search page shows beside its search box when nothing more is
// found: the searched text (long texts shortened) and that the next search
// starts again at the top.
QString SearchMissText(const QString& text);

} // namespace nimbrel
