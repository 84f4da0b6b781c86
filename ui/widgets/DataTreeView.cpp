/*
 * Shows a TDataTreeModel as a tree and turns selection, keys and drags into signals or model
 * calls; the nodes belong to the model. InitData binds a table and leaves the tree empty, so
 * LoadData has to follow before anything can be shown or selected. Programmatic selection goes
 * through SelectNode and reaches the pages as nodeChanged, which m_suppressed mutes everywhere and
 * m_internal mutes while the view rebuilds or removes nodes. A drag runs from startDrag through
 * dragMoveEvent, which keeps the current target in m_dragTarget and m_dragCode for paintEvent, to
 * dropEvent, which performs the move. Those two fields point into the model's nodes, so they are
 * cleared before the nodes they refer to go away.
 */
#include "ui/widgets/DataTreeView.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPolygonF>
#include <QScopedValueRollback>
#include <QStyledItemDelegate>

namespace nimbrel {

// Gives every row the same height, so a tall tree scrolls evenly.
class TDataTreeDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Keeps the width the base class measures, which the column sizing and the horizontal scroll
    // bar depend on, and replaces only the height.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(rowHeight);
        return size;
    }
    // Changed through TDataTreeView::SetRowHeight, which also schedules the new layout; writing it
    // alone leaves the old row positions in place.
    int rowHeight = 22;
};

// The model and the delegate are children of the view, so Qt frees them with it; setModel and
// setItemDelegate take no ownership.
TDataTreeView::TDataTreeView(QWidget* parent)
    : QTreeView(parent),
      m_model(new TDataTreeModel(this)),
      m_delegate(new TDataTreeDelegate(this))
{
    SetImages(TDataTreeImages::Placeholder(TDataTreeImages::ItemIcon::Person));
    setModel(m_model);
    setItemDelegate(m_delegate);
    setHeaderHidden(true);
    // The column is as wide as its widest content instead of being stretched to the viewport, so
    // long texts bring up the horizontal scroll bar. It is also why the selection bar has to be
    // painted wider than the column.
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
    // Lets Qt measure one row and use that height for all, which holds only because the delegate
    // answers the same height for every index.
    setUniformRowHeights(true);
    setIndentation(19);
    setIconSize(QSize(16, 16));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(false);   // drawn by paintEvent
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setAutoExpandDelay(600);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    SetSelectionColors(QColor(0x5B, 0x6B, 0x7F), Qt::white);

    // Keeps the model's expansion flag in step with the view, so that a group's icon can switch
    // between the closed and the open folder.
    connect(this, &QTreeView::expanded, m_model, [this](const QModelIndex& index) { m_model->SetExpanded(index, true); });
    connect(this, &QTreeView::collapsed, m_model, [this](const QModelIndex& index) { m_model->SetExpanded(index, false); });
}

TDataTreeView::~TDataTreeView() = default;

// ---------------------------------------------------------------------------
// The calls of the pages

void TDataTreeView::InitData(TDataTable* table)
{
    // Mutes nodeChanged while the old nodes are removed, and restores the previous value on every
    // way out, so nested uses work.
    const QScopedValueRollback<bool> internal(m_internal, true);
    // Must come before SetTable, which removes all nodes and would leave m_dragTarget dangling.
    ClearDragState();
    m_model->SetTable(table);
}

void TDataTreeView::LoadData()
{
    const QScopedValueRollback<bool> internal(m_internal, true);
    ClearDragState();
    m_model->Load();
}

// Selects the node of a table row and opens the groups above it. When no node shows the row, it
// returns false and the selection stays as it was.
bool TDataTreeView::Navigate(int rowIndex)
{
    TDataTreeNode* node = m_model->NodeForRow(rowIndex);
    if (!node)
        return false;
    SelectNode(node);
    return true;
}

TDataTreeNode* TDataTreeView::CreateNode(TDataTreeNode* target, const QString& caption, bool asChild, int kind,
                                         int columnCount)
{
    TDataTreeNode* node = m_model->CreateNode(target, caption, asChild, kind, columnCount);
    // Selecting the new node opens its parents, scrolls to it and announces it through
    // nodeChanged.
    if (node)
        SelectNode(node);
    return node;
}

QString TDataTreeView::GetNodePathString(const TDataTreeNode* node) const
{
    return m_model->PathString(node, m_pathSeparator);
}

void TDataTreeView::RefreshIdle()
{
    // Touching the first node rebuilds the depth-first order when a change
    // dropped it, so the next search does not pay for it.
    m_model->NodeByAbsoluteIndex(0);
    // The depth-first order above is rebuilt even for a hidden view, because searches use it
    // whether or not the tree is on screen.
    if (!isVisible())
        return;   // showing paints it all anyway
    // Rows can be edited without the model sending a signal, so the visible content is compared
    // with what was recorded at the last paint, and a repaint is asked for only on a difference.
    if (!m_paintedDigestValid || VisibleDigest() != m_paintedDigest)
        viewport()->update();
}

// Hashes what the rows on screen look like, from the top of the viewport down to the first row
// that starts below it. The cost therefore follows the viewport height and not the size of the
// tree. With no row at the top, the result is 0.
size_t TDataTreeView::VisibleDigest() const
{
    size_t digest = 0;
    const int bottom = viewport()->height();
    for (QModelIndex index = indexAt(QPoint(0, 0)); index.isValid(); index = indexBelow(index)) {
        const QRect rect = visualRect(index);
        if (rect.top() >= bottom)
            break;
        if (const TDataTreeNode* node = m_model->NodeOf(index))
            digest = qHashMulti(digest, node->GetIndex(), node->Text(), node->Kind(), isExpanded(index),
                                rect.top());
    }
    return digest;
}

// ---------------------------------------------------------------------------
// Nodes

TDataTreeNode* TDataTreeView::NodeAt(const QPoint& viewportPos) const
{
    return m_model->NodeOf(indexAt(viewportPos));
}

// Follows the current index, and gives nullptr when there is none.
TDataTreeNode* TDataTreeView::Selected() const
{
    return m_model->NodeOf(currentIndex());
}

// Opens the ancestors only, so a group that is revealed keeps its own expansion state. The node
// must not be null and must be in the tree.
void TDataTreeView::RevealNode(const TDataTreeNode* node)
{
    for (const TDataTreeNode* p = node->Parent(); p; p = p->Parent())
        expand(m_model->IndexOf(p));
    scrollTo(m_model->IndexOf(node));
}

// Makes the node current, visible and selected, and announces it even when it was current already.
// A null node, or one that is no longer in the tree, clears the selection without a signal.
void TDataTreeView::SelectNode(TDataTreeNode* node)
{
    if (!node || m_model->NodeForRow(node->GetIndex()) != node) {
        const QScopedValueRollback<bool> internal(m_internal, true);
        selectionModel()->clear();
        return;
    }
    RevealNode(node);
    const QModelIndex index = m_model->IndexOf(node);
    // setCurrentIndex reports no change for the index that is already current, so currentChanged
    // would not run; the signal is sent by hand here.
    if (currentIndex() == index) {
        selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        if (!m_suppressed)
            emit nodeChanged(node);
        return;
    }
    // currentChanged sends the signal.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

bool TDataTreeView::SelectFirstNode()
{
    TDataTreeNode* first = m_model->NodeByAbsoluteIndex(0);
    if (!first)
        return false;
    SelectNode(first);
    return true;
}

void TDataTreeView::SetNodeText(TDataTreeNode* node, const QString& text)
{
    m_model->SetNodeText(node, text);
}

void TDataTreeView::SetDropTarget(const TDataTreeNode* node)
{
    m_model->SetHighlighted(node);
    viewport()->update();
}

void TDataTreeView::RemoveNode(TDataTreeNode* node)
{
    RemoveWithReselect(node, false);
}

bool TDataTreeView::DeleteNode(TDataTreeNode* node)
{
    // Checked before RemoveWithReselect, since that moves the selection before it calls the model:
    // a refusal by the model for a node with children would come too late.
    if (!node || node->HasChildren() || m_model->NodeForRow(node->GetIndex()) != node)
        return false;
    RemoveWithReselect(node, true);
    return true;
}

// Removes the node with its subtree and, if the current node was inside it, picks a successor: the
// next sibling, else the previous one, else the parent. Of three siblings, removing position 0
// selects position 1, and removing position 2 selects position 1. A lone top-level node leaves no
// successor.
void TDataTreeView::RemoveWithReselect(TDataTreeNode* node, bool markDeleted)
{
    if (!node || m_model->NodeForRow(node->GetIndex()) != node)
        return;
    TDataTreeNode* current = Selected();
    const bool selectionLost = current && node->Contains(current);
    TDataTreeNode* next = nullptr;
    if (selectionLost) {
        TDataTreeNode* parentNode = node->Parent();
        // A top-level node has a null Parent(), so its siblings are taken from the model's hidden
        // root.
        const int count = parentNode ? parentNode->ChildCount() : m_model->Root()->ChildCount();
        auto sibling = [&](int position) {
            return parentNode ? parentNode->Child(position) : m_model->Root()->Child(position);
        };
        if (node->Position() + 1 < count)
            next = sibling(node->Position() + 1);
        else if (node->Position() > 0)
            next = sibling(node->Position() - 1);
        else
            next = parentNode;
    }
    // The drag target may be the node itself or lie anywhere below it; either way the pointer must
    // be dropped before the removal.
    if (m_dragTarget && node->Contains(m_dragTarget))
        ClearDragState();
    {
        const QScopedValueRollback<bool> internal(m_internal, true);
        // The selection moves while the old node still exists, so Qt does not choose a current row
        // of its own during the removal.
        if (selectionLost) {
            if (next)
                selectionModel()->setCurrentIndex(m_model->IndexOf(next), QItemSelectionModel::ClearAndSelect);
            else
                selectionModel()->clear();
        }
        if (markDeleted)
            m_model->DeleteNode(node);
        else
            m_model->RemoveNode(node);
    }
    // Sent after the removal, so receivers see the finished tree. The argument is nullptr when
    // nothing is left to select.
    if (selectionLost && !m_suppressed)
        emit nodeChanged(next);
}

void TDataTreeView::ClearNodes()
{
    const QScopedValueRollback<bool> internal(m_internal, true);
    ClearDragState();
    m_model->Clear();
}

// Qt calls this for every change of the current index, by mouse, keyboard or SelectNode. An
// invalid index sends nothing, so a cleared selection is not reported from here.
void TDataTreeView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTreeView::currentChanged(current, previous);
    if (m_internal || m_suppressed)
        return;
    if (TDataTreeNode* node = m_model->NodeOf(current))
        emit nodeChanged(node);
}

// ---------------------------------------------------------------------------
// Keyboard

void TDataTreeView::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Find)) {
        emit searchRequested();
        event->accept();
        return;
    }
    // Keys on the numeric pad carry KeypadModifier; without removing it, the pad's Enter and
    // Delete would fail the NoModifier tests below.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Delete:
        if (mods == Qt::NoModifier) {
            if (TDataTreeNode* node = Selected())
                emit deleteRequested(node);
            // Accepted even with no node selected, so a plain Delete does not travel on to the
            // parent widget. Nothing is deleted here; the receiver of the signal decides.
            event->accept();
            return;
        }
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F3:
        if (mods == Qt::NoModifier) {
            emit findNextRequested();
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QTreeView::keyPressEvent(event);
}

// ---------------------------------------------------------------------------
// Drag and drop

bool TDataTreeView::IsDropAccepted(const TDataTreeNode* source, const TDataTreeNode* target, int code) const
{
    // The model's own rules come first, so m_dragRule can only narrow them and is never asked
    // about a move the model refuses. Without a rule, the model's answer stands.
    if (!m_model->CanMove(source, target, code))
        return false;
    return !m_dragRule || m_dragRule(source, target, code);
}

bool TDataTreeView::DropNode(TDataTreeNode* source, TDataTreeNode* target, int code)
{
    if (!IsDropAccepted(source, target, code))
        return false;
    if (!m_model->MoveNode(source, target, code))
        return false;
    // A move keeps the node object, so the source pointer is still good and now stands at its new
    // place.
    SelectNode(source);
    return true;
}

// Translates a point into a drop code and its target. An item splits into halves, as it cannot
// take children; a group gives its outer quarters to Before and After and the middle to Into. For
// a group 22 pixels high, h / 4 is 5: y 0 to 4 is Before, 5 to 16 is Into, 17 to 21 is After.
int TDataTreeView::DropCodeAt(const QPoint& viewportPos, TDataTreeNode** target) const
{
    const QModelIndex index = indexAt(viewportPos);
    TDataTreeNode* node = m_model->NodeOf(index);
    if (target)
        *target = node;
    // No node under the point means the end of the top level, with a null target.
    if (!node)
        return DropCode::TopLevelEnd;
    const QRect rect = visualRect(index);
    const int y = viewportPos.y() - rect.top();
    const int h = std::max(rect.height(), 1);
    if (!node->IsGroup())
        return y < h / 2 ? DropCode::Before : DropCode::After;
    if (y < h / 4)
        return DropCode::Before;
    if (y >= h - h / 4)
        return DropCode::After;
    return DropCode::Into;
}

// Replaces the base class version, which removes the dragged rows from the model after a completed
// move. Here dropEvent has already moved the node, so the result of exec is ignored.
void TDataTreeView::startDrag(Qt::DropActions)
{
    TDataTreeNode* node = Selected();
    if (!node)
        return;
    QMimeData* mime = m_model->mimeData({m_model->IndexOf(node)});
    if (!mime)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    const QIcon icon = m_model->data(m_model->IndexOf(node), Qt::DecorationRole).value<QIcon>();
    if (!icon.isNull())
        drag->setPixmap(icon.pixmap(16, 16));
    drag->exec(Qt::MoveAction);
    // exec returns once the drag is over, also when it was cancelled, so no drop mark stays
    // behind.
    ClearDragState();
}

void TDataTreeView::dragEnterEvent(QDragEnterEvent* event)
{
    if (m_model->NodeFromMime(event->mimeData())) {
        // The base class handler is not called, so the state it would set is set here.
        setState(DraggingState);
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void TDataTreeView::dragMoveEvent(QDragMoveEvent* event)
{
    // The base class scrolls near the edges and opens a group hovered for a
    // moment; the decision is ours.
    QTreeView::dragMoveEvent(event);
    TDataTreeNode* source = m_model->NodeFromMime(event->mimeData());
    TDataTreeNode* target = nullptr;
    const int code = DropCodeAt(event->position().toPoint(), &target);
    // A null source means the drag does not come from this model, and it is refused.
    const bool ok = source && IsDropAccepted(source, target, code);
    const TDataTreeNode* shownTarget = ok ? target : nullptr;
    const int shownCode = ok ? code : -1;
    // Move events arrive in quick succession; repainting only when the mark changes avoids
    // needless work. A refused position is stored as a null target with code -1, which shows no
    // mark.
    if (shownTarget != m_dragTarget || shownCode != m_dragCode) {
        m_dragTarget = shownTarget;
        m_dragCode = shownCode;
        viewport()->update();
    }
    if (ok) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void TDataTreeView::dragLeaveEvent(QDragLeaveEvent* event)
{
    QTreeView::dragLeaveEvent(event);
    ClearDragState();
}

void TDataTreeView::dropEvent(QDropEvent* event)
{
    // The base class drop handler is bypassed, so its clean-up of auto-scrolling and drag state
    // has to be done here.
    stopAutoScroll();
    setState(NoState);
    ClearDragState();
    TDataTreeNode* source = m_model->NodeFromMime(event->mimeData());
    TDataTreeNode* target = nullptr;
    // Worked out afresh from the drop position, as the stored target and code have just been
    // cleared.
    const int code = DropCodeAt(event->position().toPoint(), &target);
    if (source && DropNode(source, target, code)) {
        // The move is done here; the drag source must not remove anything.
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void TDataTreeView::ClearDragState()
{
    // Code -1 stands for no drag mark. A null target alone does not, because a drop at the end of
    // the top level has a null target too.
    if (m_dragTarget || m_dragCode != -1) {
        m_dragTarget = nullptr;
        m_dragCode = -1;
        viewport()->update();
    }
}

// ---------------------------------------------------------------------------
// Look

void TDataTreeView::SetSelectionColors(const QColor& bar, const QColor& text)
{
    QPalette pal = palette();
    // Both groups get the same colours, so the bar looks the same when the tree loses the focus.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(group, QPalette::Highlight, bar);
        pal.setColor(group, QPalette::HighlightedText, text);
    }
    setPalette(pal);
}

void TDataTreeView::SetRowHeight(int pixels)
{
    // Zero and negative heights become 1, so a row never collapses to nothing.
    m_delegate->rowHeight = std::max(pixels, 1);
    scheduleDelayedItemsLayout();
}

int TDataTreeView::RowHeight() const
{
    return m_delegate->rowHeight;
}

void TDataTreeView::PaintTargetFrame(QPainter& painter, const TDataTreeNode* node) const
{
    const QModelIndex index = m_model->IndexOf(node);
    QRect rect = visualRect(index);
    // A node inside a collapsed group has no valid rectangle, and one scrolled out of view has
    // nothing to paint.
    if (!rect.isValid() || !rect.intersects(viewport()->rect()))
        return;
    const QColor accent = palette().color(QPalette::Active, QPalette::Highlight);
    QColor fill = accent;
    fill.setAlpha(40);
    painter.fillRect(rect, fill);
    painter.setPen(QPen(accent, 1));
    // A one-pixel outline covers one pixel more than the size given to drawRect: for a row of 100
    // by 22 the call passes 99 by 21, and the frame stays inside the row.
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
}

void TDataTreeView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The selection bar spans the whole width of the tree, whatever the
    // depth and the length of the text.
    if (selectionModel()->isSelected(index)) {
        // Takes the larger of the viewport width and the row's right edge. QRect::right() is the
        // last pixel inside, hence the + 1: a row ending at pixel 349 in a viewport 300 wide gives
        // a bar of 350.
        const QRect bar(0, option.rect.top(), std::max(viewport()->width(), option.rect.right() + 1),
                        option.rect.height());
        painter->fillRect(bar, palette().color(QPalette::Active, QPalette::Highlight));
    }
    // Comes after the bar, so that the branches, the icon and the text land on top of it.
    QTreeView::drawRow(painter, option, index);
}

void TDataTreeView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    // The bar is wider than the column the base class repaints.
    UpdateWholeRows(deselected);
    UpdateWholeRows(selected);
}

void TDataTreeView::UpdateWholeRows(const QItemSelection& rows)
{
    // Rows hidden in a collapsed group have no valid rectangle and are skipped.
    for (const QModelIndex& index : rows.indexes()) {
        const QRect rect = visualRect(index);
        if (rect.isValid())
            viewport()->update(QRect(0, rect.top(), viewport()->width(), rect.height()));
    }
}

void TDataTreeView::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const
{
    if (!selectionModel()->isSelected(index)) {
        QTreeView::drawBranches(painter, rect, index);
        return;
    }
    // On the selection bar (already painted by drawRow) the arrow takes the
    // bar's text colour, as the text and the icon do; a style of its own
    // would draw it in the dark text colour.
    if (m_model->rowCount(index) == 0)
        return;
    const int indent = indentation();
    // Centres a 16 by 16 box in the last indentation step, the one next to the node's content.
    // With an indentation of 19 and a row height of 22, the box starts 1.5 pixels into that step
    // and 3 pixels below the row's top.
    const QPointF origin(rect.right() + 1 - indent + (indent - 16) / 2.0, rect.top() + (rect.height() - 16) / 2.0);
    QPolygonF chevron;
    // Points down for an open group and right for a closed one, in coordinates of the 16 by 16
    // box.
    if (isExpanded(index))
        chevron << QPointF(4.5, 6.5) << QPointF(8, 10) << QPointF(11.5, 6.5);
    else
        chevron << QPointF(6.5, 4.5) << QPointF(10, 8) << QPointF(6.5, 11.5);
    chevron.translate(origin);
    // The same painter goes on to draw the rest of the row, so the pen, brush and antialiasing are
    // put back afterwards.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(palette().color(QPalette::Active, QPalette::HighlightedText), 1.2, Qt::SolidLine, Qt::RoundCap,
                         Qt::RoundJoin));
    painter->setBrush(Qt::NoBrush);
    painter->drawPolyline(chevron);
    painter->restore();
}

void TDataTreeView::paintEvent(QPaintEvent* event)
{
    // The base class paints the rows first; the highlight and the drag mark go over them.
    QTreeView::paintEvent(event);
    m_paintedDigestValid = event->region().contains(viewport()->rect());
    if (m_paintedDigestValid)
        m_paintedDigest = VisibleDigest();
    QPainter painter(viewport());
    if (const TDataTreeNode* highlighted = m_model->Highlighted())
        PaintTargetFrame(painter, highlighted);
    // Also the case for a drop at the end of the top level, which has no target row and so shows
    // no mark.
    if (!m_dragTarget)
        return;
    if (m_dragCode == DropCode::Into) {
        PaintTargetFrame(painter, m_dragTarget);
        return;
    }
    const QRect rect = visualRect(m_model->IndexOf(m_dragTarget));
    if (!rect.isValid())
        return;
    // The line runs along the edge where the node would be inserted: the top of the target row for
    // Before, the bottom for After.
    const int y = m_dragCode == DropCode::Before ? rect.top() : rect.bottom();
    const QColor accent = palette().color(QPalette::Active, QPalette::Highlight);
    painter.setPen(QPen(accent, 2));
    painter.drawLine(rect.left(), y, viewport()->width() - 2, y);
}

// Builds the message that nothing was found and that the next search starts from the top. A text
// of 12 characters is shown whole; one of 13 is cut to 12 and an ellipsis.
QString SearchMissText(const QString& text)
{
    QString shown = text;
    if (shown.size() > 12)
        shown = shown.left(12) + QStringLiteral("…");
    return QStringLiteral("没有找到“%1”，下次从头找").arg(shown);
}

void TDataTreeView::SetImages(const TDataTreeImages& images)
{
    // The order must match the TreeImage indexes: closed folder 0, open folder 1, item 2.
    m_model->SetDecorations({QVariant(images.folderClosed), QVariant(images.folderOpen), QVariant(images.item)});
}

} // namespace nimbrel
