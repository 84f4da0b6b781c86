#include "ui/widgets/DataTreeModel.h"

#include <QByteArrayMatcher>
#include <QMimeData>
#include <QUuid>

#include <algorithm>
#include <tuple>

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

TDataTreeModel::~TDataTreeModel()
{
    DisposeChildren(m_root.get());
}

// Frees the subtrees below the node without recursing, so a deeply nested
// (damaged) file cannot exhaust the stack.
void TDataTreeModel::DisposeChildren(TDataTreeNode* node)
{
    std::vector<std::unique_ptr<TDataTreeNode>> pending = std::move(node->m_children);
    node->m_children.clear();
    while (!pending.empty()) {
        std::unique_ptr<TDataTreeNode> n = std::move(pending.back());
        pending.pop_back();
        for (auto& child : n->m_children)
            pending.push_back(std::move(child));
        n->m_children.clear();
    }
}

void TDataTreeModel::SetTable(TDataTable* table)
{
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
    DisposeChildren(m_root.get());
    m_byRow.clear();
    m_nodeCount = 0;
    m_highlighted = nullptr;
    m_preorder.clear();
    m_preorderRows.clear();
    m_preorderValid = false;
}

void TDataTreeModel::Load()
{
    beginResetModel();
    DropNodes();

    if (m_table) {
        const int n = m_table->GetItemCount();
        std::vector<char> live(n, 0);
        std::vector<char> group(n, 0);
        std::vector<int> declared(n, -1);
        for (int i = 0; i < n; ++i) {
            const TRow* row = m_table->GetItem(i);
            live[i] = !row->AsBool(NodeCol::Deleted);
            group[i] = row->Value(NodeCol::Kind) == NodeKind::Group;
            const qint64 p = row->Value(NodeCol::Parent);
            declared[i] = (p >= 0 && p < n && p != i) ? static_cast<int>(p) : -1;
        }
        // A parent that is missing, deleted or not a group puts the row at
        // the top level.
        for (int i = 0; i < n; ++i) {
            const int p = declared[i];
            if (p >= 0 && (!live[p] || !group[p]))
                declared[i] = -1;
        }

        // Follow the parent chains once; the rows on a parent cycle go to the
        // top level, the rows hanging off a cycle keep their parent.
        std::vector<int> effective(declared);
        std::vector<char> state(n, 0);   // 0 unseen, 1 on the current chain, 2 settled
        std::vector<int> chain;
        for (int i = 0; i < n; ++i) {
            if (!live[i] || state[i] != 0)
                continue;
            chain.clear();
            int x = i;
            while (x >= 0 && state[x] != 2) {
                if (state[x] == 1) {
                    const auto first = std::find(chain.begin(), chain.end(), x);
                    for (auto it = first; it != chain.end(); ++it) {
                        effective[*it] = -1;
                        state[*it] = 2;
                    }
                    break;
                }
                state[x] = 1;
                chain.push_back(x);
                x = declared[x];
            }
            for (int y : chain)
                state[y] = 2;
        }

        // Siblings by order, then by row index.
        std::vector<std::tuple<int, qint64, int>> entries;
        entries.reserve(n);
        for (int i = 0; i < n; ++i) {
            if (live[i])
                entries.emplace_back(effective[i], m_table->GetItem(i)->Value(NodeCol::Order), i);
        }
        std::sort(entries.begin(), entries.end());

        m_byRow.assign(n, nullptr);
        std::vector<std::unique_ptr<TDataTreeNode>> made(n);
        for (const auto& e : entries) {
            const int i = std::get<2>(e);
            made[i] = std::make_unique<TDataTreeNode>();
            made[i]->m_row = m_table->GetItem(i);
            m_byRow[i] = made[i].get();
        }
        for (const auto& e : entries) {
            const int p = std::get<0>(e);
            const int i = std::get<2>(e);
            TDataTreeNode* parentNode = p >= 0 ? m_byRow[p] : m_root.get();
            TDataTreeNode* node = made[i].get();
            node->m_parent = parentNode;
            node->m_position = static_cast<int>(parentNode->m_children.size());
            parentNode->m_children.push_back(std::move(made[i]));
        }
        m_nodeCount = static_cast<int>(entries.size());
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

TDataTreeNode* TDataTreeModel::NodeForRow(int rowIndex) const
{
    if (rowIndex < 0 || rowIndex >= static_cast<int>(m_byRow.size()))
        return nullptr;
    return m_byRow[rowIndex];
}

QModelIndex TDataTreeModel::IndexOf(const TDataTreeNode* node) const
{
    if (!node || node == m_root.get())
        return {};
    return createIndex(node->m_position, 0, const_cast<TDataTreeNode*>(node));
}

TDataTreeNode* TDataTreeModel::NodeOf(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this)
        return nullptr;
    return static_cast<TDataTreeNode*>(index.internalPointer());
}

void TDataTreeModel::RebuildPreorder() const
{
    m_preorder.clear();
    m_preorder.reserve(m_nodeCount);
    m_preorderRows.clear();
    m_preorderRows.reserve(m_nodeCount);
    std::vector<TDataTreeNode*> stack;
    for (auto it = m_root->m_children.rbegin(); it != m_root->m_children.rend(); ++it)
        stack.push_back(it->get());
    while (!stack.empty()) {
        TDataTreeNode* node = stack.back();
        stack.pop_back();
        node->m_absIndex = static_cast<int>(m_preorder.size());
        m_preorder.push_back(node);
        m_preorderRows.push_back(node->m_row);
        for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it)
            stack.push_back(it->get());
    }
    m_preorderValid = true;
}

int TDataTreeModel::AbsoluteIndexOf(const TDataTreeNode* node) const
{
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
    return m_preorder[absoluteIndex];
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
    if (row->Value(column) != value || row->Data(column).text.isEmpty())
        row->GetItem(column).SetValue(value);
}

void TDataTreeModel::Renumber(TDataTreeNode* parent, int fromPosition)
{
    for (int k = std::max(fromPosition, 0); k < parent->ChildCount(); ++k) {
        TDataTreeNode* child = parent->m_children[k].get();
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
    auto node = std::make_unique<TDataTreeNode>();
    TDataTreeNode* made = node.get();
    made->m_row = row;
    made->m_parent = parentNode;
    made->m_position = order;
    parentNode->m_children.push_back(std::move(node));
    const int rowIndex = row->GetIndex();
    if (rowIndex >= static_cast<int>(m_byRow.size()))
        m_byRow.resize(rowIndex + 1, nullptr);
    m_byRow[rowIndex] = made;
    ++m_nodeCount;
    Invalidate();
    endInsertRows();
    return made;
}

bool TDataTreeModel::CanMove(const TDataTreeNode* source, const TDataTreeNode* target, int code) const
{
    if (!source || NodeForRow(source->GetIndex()) != source)
        return false;
    if (code == DropCode::TopLevelEnd)
        return true;
    if (!target || NodeForRow(target->GetIndex()) != target)
        return false;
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
        std::unique_ptr<TDataTreeNode> taken = std::move(oldParent->m_children[oldPos]);
        oldParent->m_children.erase(oldParent->m_children.begin() + oldPos);
        for (int k = oldPos; k < oldParent->ChildCount(); ++k)
            oldParent->m_children[k]->m_position = k;
        if (oldParent == newParent && dest > oldPos)
            --dest;
        taken->m_parent = newParent;
        newParent->m_children.insert(newParent->m_children.begin() + dest, std::move(taken));
        for (int k = dest; k < newParent->ChildCount(); ++k)
            newParent->m_children[k]->m_position = k;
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
    std::vector<TDataTreeNode*> stack{node};
    while (!stack.empty()) {
        TDataTreeNode* n = stack.back();
        stack.pop_back();
        const int rowIndex = n->GetIndex();
        if (rowIndex >= 0 && rowIndex < static_cast<int>(m_byRow.size()))
            m_byRow[rowIndex] = nullptr;
        if (m_highlighted == n)
            m_highlighted = nullptr;
        --m_nodeCount;
        for (auto& child : n->m_children)
            stack.push_back(child.get());
    }
}

void TDataTreeModel::RemoveNode(TDataTreeNode* node)
{
    if (!node || NodeForRow(node->GetIndex()) != node)
        return;
    TDataTreeNode* parentNode = node->m_parent;
    const int pos = node->m_position;
    beginRemoveRows(IndexOf(parentNode), pos, pos);
    ForgetSubtree(node);
    std::unique_ptr<TDataTreeNode> taken = std::move(parentNode->m_children[pos]);
    parentNode->m_children.erase(parentNode->m_children.begin() + pos);
    for (int k = pos; k < parentNode->ChildCount(); ++k)
        parentNode->m_children[k]->m_position = k;
    DisposeChildren(taken.get());
    taken.reset();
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
    if (!node || node->m_expanded == expanded)
        return;
    node->m_expanded = expanded;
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
    return createIndex(row, 0, parentNode->m_children[row].get());
}

QModelIndex TDataTreeModel::parent(const QModelIndex& child) const
{
    const TDataTreeNode* node = NodeOf(child);
    if (!node || !node->m_parent || node->m_parent == m_root.get())
        return {};
    return IndexOf(node->m_parent);
}

int TDataTreeModel::rowCount(const QModelIndex& parent) const
{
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
            return m_decorations[size_t(node->m_expanded ? TreeImage::FolderOpen : TreeImage::FolderClosed)];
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
    if (colon < 0 || payload.left(colon) != m_mimeToken)
        return nullptr;
    bool ok = false;
    const int rowIndex = payload.mid(colon + 1).toInt(&ok);
    return ok ? NodeForRow(rowIndex) : nullptr;
}

} // namespace nimbrel
