#include "ui/widgets/DataTreeModel.h"

#include <QByteArrayMatcher>
#include <QMimeData>
#include <QUuid>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace nimbrel {

namespace {

// A hint to start loading memory that is read soon.
inline void Prefetch(const void* address)
{
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

} // namespace

// ---------------------------------------------------------------------------
// Nodes

TDataTreeNode* TDataTreeNode::Parent() const
{
    // The hidden root has no row; its children are the top level.
    return (m_parent && m_parent->m_row) ? m_parent : nullptr;
}

TDataTreeNode* TDataTreeNode::Child(int position) const
{
    if (!m_children || position < 0 || position >= ChildCount())
        throw std::out_of_range("TDataTreeNode::Child");
    return m_children->nodes[static_cast<std::size_t>(position)];
}

TDataTreeNode::ChildList& TDataTreeNode::Children()
{
    if (!m_children)
        m_children = std::make_unique<ChildList>();
    return *m_children;
}

// A top-level node has level 0, because Parent() hides the root and the count starts at the first
// visible ancestor.
int TDataTreeNode::Level() const
{
    int level = 0;
    for (const TDataTreeNode* p = Parent(); p; p = p->Parent())
        ++level;
    return level;
}

int TDataTreeNode::Kind() const
{
    return m_row ? static_cast<int>(m_row->Value(NodeCol::Kind)) : NodeKind::Group;
}

bool TDataTreeNode::Contains(const TDataTreeNode* other) const
{
    // The walk starts at the node itself, so a node contains itself. It uses m_parent rather than
    // Parent() and therefore also reaches the hidden root. CanMove relies on the first point to
    // refuse a drop of a node onto itself.
    for (const TDataTreeNode* p = other; p; p = p->m_parent) {
        if (p == this)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Model

TDataTreeModel::TDataTreeModel(QObject* parent)
    : QAbstractItemModel(parent),
      m_root(std::make_unique<TDataTreeNode>()),
      m_mimeToken(QUuid::createUuid().toByteArray(QUuid::WithoutBraces))
{
}

// The nodes hold no pointers that own other nodes, so freeing them is flat
// however deep a (damaged) file nests its groups.
TDataTreeModel::~TDataTreeModel() = default;

void TDataTreeModel::SetTable(TDataTable* table)
{
    // The nodes hold pointers to rows of the old table, so they go before the table is exchanged.
    // The tree then stays empty until Load is called.
    Clear();
    m_table = table;
}

void TDataTreeModel::Clear()
{
    beginResetModel();
    DropNodes();
    endResetModel();
}

void TDataTreeModel::DropNodes()
{
    m_root->m_children.reset();
    // A fresh deque: clear() keeps the block map of the largest tree so far.
    std::deque<TDataTreeNode>().swap(m_nodes);
    std::vector<std::int32_t>().swap(m_slotOfRow);
    m_nodeCount = 0;
    m_highlighted = nullptr;
    std::vector<const TRow*>().swap(m_preorderRows);
    m_preorderValid = false;
}

void TDataTreeModel::Load()
{
    beginResetModel();
    DropNodes();

    if (m_table) {
        const int n = m_table->GetItemCount();
        // What the fill needs beside the nodes: a parent and a few marks per
        // row, and the orders while the siblings are sorted.
        constexpr int kNoParent = -1;
        constexpr int kNotShown = -2;
        enum : std::uint8_t { kGroup = 1, kOnChain = 2, kSettled = 4 };
        std::vector<int> parentOf(static_cast<std::size_t>(n), kNotShown);
        std::vector<std::uint8_t> marks(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            const TRow* row = m_table->GetItem(i);
            if (row->AsBool(NodeCol::Deleted))
                continue;
            if (row->Value(NodeCol::Kind) == NodeKind::Group)
                marks[size_t(i)] = kGroup;
            const qint64 p = row->Value(NodeCol::Parent);
            parentOf[size_t(i)] = (p >= 0 && p < n && p != i) ? static_cast<int>(p) : kNoParent;
        }
        // A parent that is missing, deleted or not a group puts the row at
        // the top level.
        for (int i = 0; i < n; ++i) {
            int& p = parentOf[size_t(i)];
            if (p >= 0 && (parentOf[size_t(p)] == kNotShown || !(marks[size_t(p)] & kGroup)))
                p = kNoParent;
        }

        // Follow the parent chains once; the rows on a parent cycle go to the
        // top level, the rows hanging off a cycle keep their parent.
        std::vector<int> chain;
        for (int i = 0; i < n; ++i) {
            if (parentOf[size_t(i)] == kNotShown || (marks[size_t(i)] & kSettled))
                continue;
            chain.clear();
            int x = i;
            while (x >= 0 && !(marks[size_t(x)] & kSettled)) {
                if (marks[size_t(x)] & kOnChain) {
                    const auto first = std::find(chain.begin(), chain.end(), x);
                    for (auto it = first; it != chain.end(); ++it)
                        parentOf[size_t(*it)] = kNoParent;
                    break;
                }
                marks[size_t(x)] |= kOnChain;
                chain.push_back(x);
                x = parentOf[size_t(x)];
            }
            for (int y : chain)
                marks[size_t(y)] = std::uint8_t((marks[size_t(y)] & ~kOnChain) | kSettled);
        }
        std::vector<std::uint8_t>().swap(marks);

        // Each list is made at its final size, in row order, then sorted by
        // order (row index breaks ties).
        std::vector<int> childCount(static_cast<std::size_t>(n) + 1, 0); // the last one: the top level
        for (int i = 0; i < n; ++i) {
            const int p = parentOf[size_t(i)];
            if (p != kNotShown)
                ++childCount[p >= 0 ? size_t(p) : size_t(n)];
        }
        m_slotOfRow.assign(static_cast<std::size_t>(n), -1);
        for (int i = 0; i < n; ++i) {
            if (parentOf[size_t(i)] == kNotShown)
                continue;
            m_slotOfRow[size_t(i)] = static_cast<std::int32_t>(m_nodes.size());
            m_nodes.emplace_back().m_row = m_table->GetItem(i);
        }
        auto listOf = [&](int p) -> TDataTreeNode& { return p >= 0 ? m_nodes[size_t(m_slotOfRow[size_t(p)])] : *m_root; };
        for (int p = -1; p < n; ++p) {
            if (const int count = childCount[p >= 0 ? size_t(p) : size_t(n)]; count > 0)
                listOf(p).Children().nodes.reserve(size_t(count));
        }
        std::vector<int>().swap(childCount);
        std::vector<qint64> orders(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            const int p = parentOf[size_t(i)];
            if (p == kNotShown)
                continue;
            TDataTreeNode& node = m_nodes[size_t(m_slotOfRow[size_t(i)])];
            node.m_parent = &listOf(p);
            node.m_parent->m_children->nodes.push_back(&node);
            orders[size_t(i)] = node.m_row->Value(NodeCol::Order);
        }
        m_nodeCount = static_cast<int>(m_nodes.size());
        std::vector<int>().swap(parentOf);
        auto byOrder = [&](const TDataTreeNode* a, const TDataTreeNode* b) {
            const int ra = a->m_row->GetIndex();
            const int rb = b->m_row->GetIndex();
            return std::pair(orders[size_t(ra)], ra) < std::pair(orders[size_t(rb)], rb);
        };
        auto sortList = [&](TDataTreeNode& parentNode) {
            if (!parentNode.m_children)
                return;
            std::vector<TDataTreeNode*>& list = parentNode.m_children->nodes;
            std::sort(list.begin(), list.end(), byOrder);
            for (int k = 0; k < static_cast<int>(list.size()); ++k)
                list[size_t(k)]->m_position = k;
        };
        sortList(*m_root);
        for (TDataTreeNode& node : m_nodes)
            sortList(node);
    }
    endResetModel();
}

void TDataTreeModel::SetDecorations(const TreeDecorations& decorations)
{
    // Only the icons change: no node moves, so the layout pair is empty.
    emit layoutAboutToBeChanged();
    m_decorations = decorations;
    emit layoutChanged();
}

TDataTreeNode* TDataTreeModel::LiveNode(int rowIndex) const
{
    const std::int32_t slot = m_slotOfRow[size_t(rowIndex)];
    if (slot < 0)
        return nullptr;
    // The model hands out its nodes for changes through its own calls, as
    // the pointers it returns from const lookups always did.
    auto* node = const_cast<TDataTreeNode*>(&m_nodes[size_t(slot)]);
    return node->m_row ? node : nullptr;
}

TDataTreeNode* TDataTreeModel::NodeForRow(int rowIndex) const
{
    if (rowIndex < 0 || rowIndex >= static_cast<int>(m_slotOfRow.size()))
        return nullptr;
    return LiveNode(rowIndex);
}

QModelIndex TDataTreeModel::IndexOf(const TDataTreeNode* node) const
{
    // Qt represents the root by an invalid index, so callers can pass any parent node here without
    // treating the top level separately.
    if (!node || node == m_root.get())
        return {};
    return createIndex(node->m_position, 0, const_cast<TDataTreeNode*>(node));
}

TDataTreeNode* TDataTreeModel::NodeOf(const QModelIndex& index) const
{
    // The internal pointer is a node only in indexes made by this model. An index of a proxy or
    // another model must not reach the cast.
    if (!index.isValid() || index.model() != this)
        return nullptr;
    return static_cast<TDataTreeNode*>(index.internalPointer());
}

void TDataTreeModel::RebuildPreorder() const
{
    m_preorderRows.clear();
    m_preorderRows.reserve(size_t(m_nodeCount));
    std::vector<TDataTreeNode*> stack;
    auto pushChildren = [&stack](const TDataTreeNode* node) {
        if (node->m_children)
            stack.insert(stack.end(), node->m_children->nodes.rbegin(), node->m_children->nodes.rend());
    };
    pushChildren(m_root.get());
    while (!stack.empty()) {
        TDataTreeNode* node = stack.back();
        stack.pop_back();
        node->m_absIndex = static_cast<int>(m_preorderRows.size());
        m_preorderRows.push_back(node->m_row);
        pushChildren(node);
    }
    m_preorderValid = true;
}

int TDataTreeModel::AbsoluteIndexOf(const TDataTreeNode* node) const
{
    // The lookup through m_byRow tells whether the node is part of the current tree; the other
    // methods use the same test. It reads the node's index, so the pointer must still refer to an
    // existing node.
    if (!node || node == m_root.get() || NodeForRow(node->GetIndex()) != node)
        return -1;
    if (!m_preorderValid)
        RebuildPreorder();
    return node->m_absIndex;
}

TDataTreeNode* TDataTreeModel::NodeByAbsoluteIndex(int absoluteIndex) const
{
    if (absoluteIndex < 0 || absoluteIndex >= m_nodeCount)
        return nullptr;
    if (!m_preorderValid)
        RebuildPreorder();
    return LiveNode(m_preorderRows[size_t(absoluteIndex)]->GetIndex());
}

QString TDataTreeModel::PathString(const TDataTreeNode* node, const QString& separator) const
{
    QStringList parts;
    for (const TDataTreeNode* p = node; p && p != m_root.get(); p = p->m_parent)
        parts.prepend(p->Text());
    return parts.join(separator);
}

int TDataTreeModel::FindText(const QString& text, int start, int firstColumn, const ColumnSet& skipColumns) const
{
    if (text.isEmpty() || m_nodeCount == 0)
        return -1;
    if (!m_preorderValid)
        RebuildPreorder();
    const int skipLimit = static_cast<int>(skipColumns.size());
    // The rows keep their cells as UTF-8: the text is looked for as UTF-8.
    const QByteArray needle = text.toUtf8();
    const QByteArrayMatcher matcher(needle);
    const qsizetype needed = needle.size();
    // The walk is bound by memory latency: fetch the rows a few steps ahead
    // (row object first, then its cells) so the loads overlap.
    constexpr int kRowAhead = 32;
    constexpr int kCellsAhead = 12;
    for (int k = std::max(start, 0); k < m_nodeCount; ++k) {
        if (k + kRowAhead < m_nodeCount)
            Prefetch(m_preorderRows[k + kRowAhead]);
        if (k + kCellsAhead < m_nodeCount) {
            const char* cells = m_preorderRows[k + kCellsAhead]->Utf8(firstColumn).data();
            for (int line = 0; cells && line < 6; ++line)
                Prefetch(cells + line * 64);
        }
        const TRow* row = m_preorderRows[k];
        const int count = row->GetItemCount();
        for (int c = std::max(firstColumn, 0); c < count; ++c) {
            if (c < skipLimit && skipColumns.test(c))
                continue;
            const QByteArrayView cell = row->Utf8(c);
            if (cell.size() >= needed && matcher.indexIn(cell) >= 0)
                return k;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Changes

void TDataTreeModel::SetRowValue(TRow* row, int column, qint64 value)
{
    // An equal value is not written again, so renumbering touches just the rows whose place
    // changed. An empty cell is written even if its value already compares equal, so that it ends
    // up holding a number explicitly.
    if (row->Value(column) != value || row->Data(column).text.isEmpty())
        row->GetItem(column).SetValue(value);
}

void TDataTreeModel::Renumber(TDataTreeNode* parent, int fromPosition)
{
    for (int k = std::max(fromPosition, 0); k < parent->ChildCount(); ++k) {
        TDataTreeNode* child = parent->m_children->nodes[size_t(k)];
        child->m_position = k;
        SetRowValue(child->m_row, NodeCol::Order, k);
    }
}

TDataTreeNode* TDataTreeModel::CreateNode(TDataTreeNode* target, const QString& caption, bool asChild, int kind,
                                          int columnCount)
{
    if (!m_table)
        return nullptr;
    if (target && NodeForRow(target->GetIndex()) != target)
        target = nullptr;
    TDataTreeNode* parentNode = m_root.get();
    if (target)
        parentNode = (asChild && target->IsGroup()) ? target : target->m_parent;

    const int order = parentNode->ChildCount();
    TRow* row = m_table->AddItem(std::make_unique<TRow>(m_table));
    row->SetItemCount(std::max(columnCount, NodeCol::Name + 1));
    row->GetItem(NodeCol::Order).SetValue(order);
    row->GetItem(NodeCol::Parent).SetValue(parentNode->GetIndex());
    row->GetItem(NodeCol::Text).SetText(caption);
    row->GetItem(NodeCol::Kind).SetValue(kind);
    row->GetItem(NodeCol::Deleted).SetAsBool(false);
    row->GetItem(NodeCol::Name).SetText(caption);

    beginInsertRows(IndexOf(parentNode), order, order);
    const int rowIndex = row->GetIndex();
    if (rowIndex >= static_cast<int>(m_slotOfRow.size()))
        m_slotOfRow.resize(size_t(rowIndex) + 1, -1);
    m_slotOfRow[size_t(rowIndex)] = static_cast<std::int32_t>(m_nodes.size());
    TDataTreeNode* made = &m_nodes.emplace_back(); // appends: the other nodes stay where they are
    made->m_row = row;
    made->m_parent = parentNode;
    made->m_position = order;
    parentNode->Children().nodes.push_back(made);
    ++m_nodeCount;
    Invalidate();
    endInsertRows();
    return made;
}

bool TDataTreeModel::CanMove(const TDataTreeNode* source, const TDataTreeNode* target, int code) const
{
    if (!source || NodeForRow(source->GetIndex()) != source)
        return false;
    // Moving to the end of the top level needs no target and cannot form a cycle, so it is allowed
    // before the target is looked at.
    if (code == DropCode::TopLevelEnd)
        return true;
    if (!target || NodeForRow(target->GetIndex()) != target)
        return false;
    // Such a move would hang the subtree below itself and cut it off from the root.
    if (source->Contains(target))
        return false;   // onto itself or into its own subtree
    switch (code) {
    case DropCode::Into:
        return target->IsGroup();
    case DropCode::Before:
    case DropCode::After:
        return true;
    default:
        return false;
    }
}

bool TDataTreeModel::MoveNode(TDataTreeNode* source, TDataTreeNode* target, int code)
{
    if (!CanMove(source, target, code))
        return false;

    TDataTreeNode* oldParent = source->m_parent;
    TDataTreeNode* newParent = m_root.get();
    int dest = 0;
    switch (code) {
    case DropCode::Into:
        newParent = target;
        dest = target->ChildCount();
        break;
    case DropCode::Before:
        newParent = target->m_parent;
        dest = target->m_position;
        break;
    case DropCode::After:
        newParent = target->m_parent;
        dest = target->m_position + 1;
        break;
    default:
        newParent = m_root.get();
        dest = newParent->ChildCount();
        break;
    }
    const int oldPos = source->m_position;
    const bool samePlace = oldParent == newParent && (dest == oldPos || dest == oldPos + 1);

    if (!samePlace) {
        beginMoveRows(IndexOf(oldParent), oldPos, oldPos, IndexOf(newParent), dest);
        std::vector<TDataTreeNode*>& from = oldParent->m_children->nodes;
        from.erase(from.begin() + oldPos);
        for (int k = oldPos; k < static_cast<int>(from.size()); ++k)
            from[size_t(k)]->m_position = k;
        if (oldParent == newParent && dest > oldPos)
            --dest;
        source->m_parent = newParent;
        std::vector<TDataTreeNode*>& to = newParent->Children().nodes;
        to.insert(to.begin() + dest, source);
        for (int k = dest; k < static_cast<int>(to.size()); ++k)
            to[size_t(k)]->m_position = k;
        Invalidate();
        endMoveRows();
    }

    SetRowValue(source->m_row, NodeCol::Parent, newParent->GetIndex());
    if (oldParent != newParent)
        Renumber(oldParent, 0);
    Renumber(newParent, 0);
    return true;
}

void TDataTreeModel::ForgetSubtree(TDataTreeNode* node)
{
    // Each node of the subtree keeps its place with a null row, so a pointer
    // kept to it finds no node for its row.
    std::vector<TDataTreeNode*> stack{node};
    while (!stack.empty()) {
        TDataTreeNode* n = stack.back();
        stack.pop_back();
        if (m_highlighted == n)
            m_highlighted = nullptr;
        --m_nodeCount;
        if (n->m_children)
            stack.insert(stack.end(), n->m_children->nodes.begin(), n->m_children->nodes.end());
        n->m_children.reset();
        m_slotOfRow[size_t(n->m_row->GetIndex())] = -1;
        n->m_row = nullptr;
        n->m_parent = nullptr;
        n->m_position = 0;
        n->m_absIndex = -1;
    }
}

void TDataTreeModel::RemoveNode(TDataTreeNode* node)
{
    if (!node || NodeForRow(node->GetIndex()) != node)
        return;
    TDataTreeNode* parentNode = node->m_parent;
    const int pos = node->m_position;
    beginRemoveRows(IndexOf(parentNode), pos, pos);
    std::vector<TDataTreeNode*>& siblings = parentNode->m_children->nodes;
    siblings.erase(siblings.begin() + pos);
    for (int k = pos; k < static_cast<int>(siblings.size()); ++k)
        siblings[size_t(k)]->m_position = k;
    ForgetSubtree(node);
    Invalidate();
    endRemoveRows();
}

bool TDataTreeModel::DeleteNode(TDataTreeNode* node)
{
    if (!node || NodeForRow(node->GetIndex()) != node || node->HasChildren())
        return false;
    TDataTreeNode* parentNode = node->m_parent;
    node->m_row->GetItem(NodeCol::Deleted).SetAsBool(true);
    RemoveNode(node);
    Renumber(parentNode, 0);
    return true;
}

void TDataTreeModel::SetNodeText(TDataTreeNode* node, const QString& text)
{
    if (!node || NodeForRow(node->GetIndex()) != node)
        return;
    if (node->m_row->Text(NodeCol::Text) != text)
        node->m_row->GetItem(NodeCol::Text).SetText(text);
    if (node->m_row->Text(NodeCol::Name) != text)
        node->m_row->GetItem(NodeCol::Name).SetText(text);
    const QModelIndex index = IndexOf(node);
    emit dataChanged(index, index, {Qt::DisplayRole});
}

void TDataTreeModel::SetHighlighted(const TDataTreeNode* node)
{
    if (node == m_highlighted)
        return;
    // The old pointer can still be used for an index, since removing a node or reloading clears
    // the highlight. Both nodes are announced so that the old mark is repainted too; null on
    // either side is skipped.
    const TDataTreeNode* old = m_highlighted;
    m_highlighted = node;
    for (const TDataTreeNode* n : {old, node}) {
        if (n) {
            const QModelIndex index = IndexOf(n);
            emit dataChanged(index, index, {HighlightRole});
        }
    }
}

void TDataTreeModel::SetExpanded(const QModelIndex& index, bool expanded)
{
    TDataTreeNode* node = NodeOf(index);
    if (!node || node->Expanded() == expanded)
        return;
    node->Children().expanded = expanded;
    emit dataChanged(index, index, {Qt::DecorationRole});
}

// ---------------------------------------------------------------------------
// QAbstractItemModel

QModelIndex TDataTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0)
        return {};
    const TDataTreeNode* parentNode = parent.isValid() ? NodeOf(parent) : m_root.get();
    if (!parentNode || row >= parentNode->ChildCount())
        return {};
    return createIndex(row, 0, parentNode->m_children->nodes[size_t(row)]);
}

QModelIndex TDataTreeModel::parent(const QModelIndex& child) const
{
    const TDataTreeNode* node = NodeOf(child);
    // Nodes directly below the hidden root report an invalid parent, which is how Qt recognises
    // the top level.
    if (!node || !node->m_parent || node->m_parent == m_root.get())
        return {};
    return IndexOf(node->m_parent);
}

int TDataTreeModel::rowCount(const QModelIndex& parent) const
{
    // By Qt's convention only column 0 has children.
    if (parent.column() > 0)
        return 0;
    const TDataTreeNode* node = parent.isValid() ? NodeOf(parent) : m_root.get();
    return node ? node->ChildCount() : 0;
}

int TDataTreeModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QVariant TDataTreeModel::data(const QModelIndex& index, int role) const
{
    const TDataTreeNode* node = NodeOf(index);
    if (!node)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return node->Text();
    case Qt::DecorationRole:
        if (node->IsGroup())
            return m_decorations[size_t(node->Expanded() ? TreeImage::FolderOpen : TreeImage::FolderClosed)];
        return m_decorations[size_t(TreeImage::Item)];
    case HighlightRole:
        return node == m_highlighted;
    case RowIndexRole:
        return node->GetIndex();
    default:
        return {};
    }
}

Qt::ItemFlags TDataTreeModel::flags(const QModelIndex& index) const
{
    const TDataTreeNode* node = NodeOf(index);
    // The invalid index stands for the empty area of the view; accepting drops there allows a move
    // to the top level.
    if (!node)
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    if (node->IsGroup())
        f |= Qt::ItemIsDropEnabled;
    else
        f |= Qt::ItemNeverHasChildren;
    return f;
}

const char* TDataTreeModel::MimeType()
{
    return "application/x-nimbrel-tree-node";
}

QStringList TDataTreeModel::mimeTypes() const
{
    return {QString::fromLatin1(MimeType())};
}

QMimeData* TDataTreeModel::mimeData(const QModelIndexList& indexes) const
{
    for (const QModelIndex& index : indexes) {
        if (const TDataTreeNode* node = NodeOf(index)) {
            auto* mime = new QMimeData;
            // The payload is the model's token, a colon and the row index, such as the token
            // followed by ":12". A row index is carried instead of a pointer, so a node removed
            // during the drag is simply not found at the drop. Only the first valid index is
            // packed.
            mime->setData(QString::fromLatin1(MimeType()), m_mimeToken + ':' + QByteArray::number(node->GetIndex()));
            return mime;
        }
    }
    return nullptr;
}

TDataTreeNode* TDataTreeModel::NodeFromMime(const QMimeData* mime) const
{
    if (!mime)
        return nullptr;
    const QByteArray payload = mime->data(QString::fromLatin1(MimeType()));
    const int colon = payload.lastIndexOf(':');
    // The token is created anew for each model, so a drag from another tree or another running
    // program is turned down, even though its row index might exist here. The token contains no
    // colon, which makes the split unambiguous.
    if (colon < 0 || payload.left(colon) != m_mimeToken)
        return nullptr;
    bool ok = false;
    const int rowIndex = payload.mid(colon + 1).toInt(&ok);
    return ok ? NodeForRow(rowIndex) : nullptr;
}

} // namespace nimbrel
