#pragma once
// The tree model behind TDataTreeView: one node per living row of a
// tree-bound store table.
//
// The row layout is core/NodeColumns.h. Rows are never removed from the
// table; a row's index is its identity.
//
// The model reads the node text and the cells live from the rows, so an edit
// written straight into a row shows at the next repaint. Every change the
// model makes to a row goes through the TCell API, so the table is marked
// changed and reaches the disk at its next save.

#include "core/DataTable.h"
#include "core/NodeColumns.h"

#include <QAbstractItemModel>
#include <QVariant>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace nimbrel {

class TDataTreeModel;

// Where a dragged node lands relative to the target node.
namespace DropCode {
constexpr int TopLevelEnd = 0;   // empty area below the nodes: last top-level node
constexpr int Before = 1;        // sibling of the target, just before it
constexpr int After = 2;         // sibling of the target, just after it
constexpr int Into = 3;          // last child of the target
} // namespace DropCode

// Image indexes of the nodes, as the views' drop rules see them.
namespace TreeImage {
constexpr int FolderClosed = 0;
constexpr int FolderOpen = 1;
constexpr int Item = 2;
} // namespace TreeImage

// What Qt::DecorationRole gives for each TreeImage index. The model holds
// them as values only (the view puts its icons in, DataTreeView.h), so it
// needs nothing beyond Qt Core and the command line can use it.
using TreeDecorations = std::array<QVariant, 3>;

// One node of the tree. The node belongs to the model; a pointer to it stays
// valid until the node is removed, the tree is cleared or reloaded (and a
// removed node's pointer is never reused for another row until then).
class TDataTreeNode {
public:
    // The row the node shows (nullptr for the model's hidden root and for a
    // node no longer in the tree).
    TRow* GetRow() const { return m_row; }
    // The row's index in the table (-1 for the hidden root).
    int GetIndex() const { return m_row ? m_row->GetIndex() : -1; }
    // The parent node, nullptr at the top level.
    TDataTreeNode* Parent() const;
    int ChildCount() const { return m_children ? static_cast<int>(m_children->nodes.size()) : 0; }
    bool HasChildren() const { return ChildCount() > 0; }
    // Raises std::out_of_range for a position outside 0 .. ChildCount() - 1.
    TDataTreeNode* Child(int position) const;
    // Position among the siblings (0 for the first child).
    int Position() const { return m_position; }
    // Depth: 0 at the top level.
    int Level() const;
    int Kind() const;
    bool IsGroup() const { return Kind() == NodeKind::Group; }
    // TreeImage::FolderClosed for a group, TreeImage::Item for an item.
    int ImageIndex() const { return IsGroup() ? TreeImage::FolderClosed : TreeImage::Item; }
    QString Text() const { return m_row ? m_row->Text(NodeCol::Text) : QString(); }
    // True when `other` is this node or lies in its subtree.
    bool Contains(const TDataTreeNode* other) const;

private:
    friend class TDataTreeModel;
    // Only groups have children, so only they carry a list (and only they
    // open): an item node is four words and no allocation of its own.
    struct ChildList {
        std::vector<TDataTreeNode*> nodes;
        bool expanded = false; // the view's expansion, for the open-folder icon
    };
    ChildList& Children();
    bool Expanded() const { return m_children && m_children->expanded; }

    TRow* m_row = nullptr;
    TDataTreeNode* m_parent = nullptr;
    std::unique_ptr<ChildList> m_children;
    int m_position = 0;
    int m_absIndex = -1; // preorder position, valid while the model's cache is
};

class TDataTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit TDataTreeModel(QObject* parent = nullptr);
    ~TDataTreeModel() override;

    // Binds the model to a table (nullptr unbinds). Removes all nodes; call
    // Load to build them. The table must outlive the binding: unbind or
    // Clear before releasing it.
    void SetTable(TDataTable* table);
    TDataTable* Table() const { return m_table; }

    // Builds one node for every row that is not deleted: rows with parent -1
    // at the top, each row under the node of its parent row, siblings by
    // column 0 ascending (row index breaks ties). A row whose parent row is
    // missing, out of range, deleted, not a group, or part of a parent cycle
    // is shown at the top level. Loading never changes the table.
    void Load();
    // Removes all nodes; the table is untouched.
    void Clear();

    void SetDecorations(const TreeDecorations& decorations);

    // --- Nodes -----------------------------------------------------------
    TDataTreeNode* Root() const { return m_root.get(); }
    // The node that shows the row, nullptr when no node does.
    TDataTreeNode* NodeForRow(int rowIndex) const;
    // Number of nodes in the tree.
    int NodeCount() const { return m_nodeCount; }
    QModelIndex IndexOf(const TDataTreeNode* node) const;
    TDataTreeNode* NodeOf(const QModelIndex& index) const;

    // Depth-first (preorder) position over all nodes, expanded or not. Both
    // calls are O(1) once the cached order is built; any change of the tree
    // invalidates it and the next call rebuilds it in one walk.
    int AbsoluteIndexOf(const TDataTreeNode* node) const;
    TDataTreeNode* NodeByAbsoluteIndex(int absoluteIndex) const;

    // Text path from the top-level node down to the node, e.g. "朋友 > 张三".
    QString PathString(const TDataTreeNode* node, const QString& separator) const;

    // The first node at or after absolute index `start` whose row holds the
    // text (exact, case-sensitive substring) in a non-empty cell from column
    // `firstColumn` to the row's last, leaving out `skipColumns`. Returns its
    // absolute index or -1.
    int FindText(const QString& text, int start, int firstColumn = NodeCol::Name, const ColumnSet& skipColumns = {}) const;

    // --- Changes (each writes the table through the cell API) -------------
    // Appends a row of `columnCount` cells (order, parent, text, kind, not
    // deleted, column 10 = text) and a node for it: the last child of
    // `target` when asChild, otherwise the last sibling of `target`. A null
    // target means the top level. An item never gets children: asChild on an
    // item creates a sibling. Returns the new node.
    TDataTreeNode* CreateNode(TDataTreeNode* target, const QString& caption, bool asChild, int kind,
                              int columnCount);

    // Whether a node may be moved there (see DropCode): never into an item,
    // never onto itself or into its own subtree (which would make a parent
    // cycle), never by a foreign or null source.
    bool CanMove(const TDataTreeNode* source, const TDataTreeNode* target, int code) const;
    // Moves the node with its subtree. Rewrites the moved row's parent and
    // column 0 of the siblings it leaves and joins so each list reads
    // 0, 1, 2 ... Returns false (and changes nothing) when CanMove refuses.
    bool MoveNode(TDataTreeNode* source, TDataTreeNode* target, int code);

    // Removes the node and its subtree from the tree; the table is untouched.
    void RemoveNode(TDataTreeNode* node);
    // Marks the node's row deleted, removes the node and renumbers the
    // siblings it leaves. Refused (false) for a node with children.
    bool DeleteNode(TDataTreeNode* node);

    // Sets the node text: columns 2 and 10 of its row.
    void SetNodeText(TDataTreeNode* node, const QString& text);

    // Shown as the drop target (the context menu's highlight), or nullptr.
    void SetHighlighted(const TDataTreeNode* node);
    const TDataTreeNode* Highlighted() const { return m_highlighted; }

    // The view reports expansion so groups show the open folder.
    void SetExpanded(const QModelIndex& index, bool expanded);

    // Role under which data() answers true for the highlighted node.
    static constexpr int HighlightRole = Qt::UserRole + 1;
    // Role under which data() gives the row index.
    static constexpr int RowIndexRole = Qt::UserRole + 2;

    // --- QAbstractItemModel ------------------------------------------------
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }

    // The node a drag of this model carries, nullptr for foreign data.
    TDataTreeNode* NodeFromMime(const QMimeData* mime) const;
    static const char* MimeType();

private:
    TDataTreeNode* NodeOrRoot(TDataTreeNode* node) const { return node ? node : m_root.get(); }
    // The node that shows the row, or nullptr (the index must be in range).
    TDataTreeNode* LiveNode(int rowIndex) const;
    void Invalidate() { m_preorderValid = false; }
    void RebuildPreorder() const;
    void Renumber(TDataTreeNode* parent, int fromPosition);
    void ForgetSubtree(TDataTreeNode* node);
    // Frees every node and forgets what was derived from them (inside a model reset).
    void DropNodes();
    void SetRowValue(TRow* row, int column, qint64 value);

    TDataTable* m_table = nullptr;
    std::unique_ptr<TDataTreeNode> m_root;
    // Every node made since the last fill, in a deque so that a node keeps
    // its address while new ones are added; a removed node stays with a null
    // row. Deleted rows (which stay in the table for good) get no node: the
    // row-to-node map holds only a slot number for them, -1.
    std::deque<TDataTreeNode> m_nodes;
    std::vector<std::int32_t> m_slotOfRow;
    int m_nodeCount = 0;
    mutable std::vector<const TRow*> m_preorderRows; // every node's row, depth-first
    mutable bool m_preorderValid = false;
    const TDataTreeNode* m_highlighted = nullptr;
    TreeDecorations m_decorations;
    QByteArray m_mimeToken;   // tells drags of this model from foreign ones
};

} // namespace nimbrel
