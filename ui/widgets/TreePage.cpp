#include "ui/widgets/TreePage.h"

#include "core/EmptyStoreFile.h"
#include "core/Error.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "core/StoreWatcher.h"
#include "platform/Clipboard.h"
#include "platform/FreeMemory.h"
#include "platform/InputClock.h"
#include "platform/MessageBox.h"
#include "ui/widgets/DataTreeView.h"
#include "ui/widgets/MergeNote.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScopedValueRollback>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace nimbrel {

namespace {

// Overwrites the session key's text when the open is done, thrown or not.
struct WipeOnExit {
    QString& text;
    explicit WipeOnExit(QString& wiped) : text(wiped) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { WipeString(text); }
};

} // namespace

QString SearchMissText(const QString& text)
{
    QString shown = text;
    if (shown.size() > 12)
        shown = shown.left(12) + QStringLiteral("…");
    return QStringLiteral("没有找到“%1”，下次从头找").arg(shown);
}

TTreePage::TTreePage(QWidget* parent) : QWidget(parent) {}

TTreePage::~TTreePage() = default;

void TTreePage::ShutDown()
{
    // No handler may run on a half-destroyed page while Qt deletes the
    // children.
    for (QObject* child : findChildren<QObject*>())
        QObject::disconnect(child, nullptr, this, nullptr);
    try {
        CloseStore();
    } catch (const std::exception&) {
        // The main window has reported the failed save before it let go of
        // the page; nothing more can be done here.
        tvType->InitData(nullptr);
        ReleaseTable();
    }
    if (tvType) {
        tvType->ClearNodes();
        tvType->InitData(nullptr);
    }
}

// ---------------------------------------------------------------------------
// Building

QWidget* TTreePage::BuildTreePanel(QWidget* parent)
{
    pnlTree = new QWidget(parent);
    pnlTree->setObjectName(QStringLiteral("pnlTree"));
    // The splitter can only give the tree panel a width the rule allows.
    pnlTree->setMinimumWidth(kTreeMinWidth + 1);
    pnlTree->setMaximumWidth(kTreeMaxWidth - 1);
    auto* box = new QVBoxLayout(pnlTree);
    box->setContentsMargins(0, 0, 0, 0);
    tvType = new TDataTreeView(pnlTree);
    tvType->setObjectName(QStringLiteral("tvType"));
    tvType->SetPathSeparator(QStringLiteral(" › "));
    box->addWidget(tvType);

    connect(tvType, &TDataTreeView::nodeChanged, this, &TTreePage::tvTypeChange);
    connect(tvType, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) { tvTypeContextPopup(pos); });
    connect(tvType, &TDataTreeView::deleteRequested, this, [this](TDataTreeNode* node) {
        m_popupRow = node ? node->GetIndex() : -1;
        if (!CanDelete(node)) {
            Beep();
            return;
        }
        muTypeDeleteClick();
    });
    connect(tvType, &TDataTreeView::searchRequested, this, &TTreePage::OpenSearchBox);
    connect(tvType, &TDataTreeView::findNextRequested, this, [this] {
        if (!editQueryName->text().isEmpty())
            FindNext(editQueryName->text());
    });
    tvType->SetOnDragOverIsAccept([this](const TDataTreeNode* source, const TDataTreeNode* target, int code) {
        return tvTypeDragOverIsAccept(source, target, code);
    });
    tvType->installEventFilter(this);
    return pnlTree;
}

void TTreePage::BuildPopupMenu(const QString& newItemText, const QString& newGroupText)
{
    pmType = new QMenu(this);
    pmType->setObjectName(QStringLiteral("pmType"));
    muTypeNewName = pmType->addAction(newItemText);
    muTypeNewName->setObjectName(QStringLiteral("muTypeNewName"));
    muTypeNew = pmType->addAction(newGroupText);
    muTypeNew->setObjectName(QStringLiteral("muTypeNew"));
    pmType->addSeparator()->setObjectName(QStringLiteral("sepBeforeDelete"));
    muTypeDelete = pmType->addAction(QStringLiteral("删除"));
    muTypeDelete->setObjectName(QStringLiteral("muTypeDelete"));
    muTypeDelete->setShortcut(QKeySequence::Delete);
    muTypeDelete->setShortcutVisibleInContextMenu(true);
    muTypeDelete->setShortcutContext(Qt::WidgetShortcut); // the tree's Delete key does it

    connect(pmType, &QMenu::aboutToShow, this, &TTreePage::pmTypePopup);
    connect(pmType, &QMenu::aboutToHide, this, &TTreePage::pmTypeMenuClose);
    connect(muTypeNewName, &QAction::triggered, this, &TTreePage::muTypeNewNameClick);
    connect(muTypeNew, &QAction::triggered, this, &TTreePage::muTypeNewClick);
    connect(muTypeDelete, &QAction::triggered, this, &TTreePage::muTypeDeleteClick);
}

void TTreePage::WireSearch()
{
    connect(sbQuery, &QToolButton::clicked, this, &TTreePage::sbQueryClick);
    connect(sbClearQuery, &QToolButton::clicked, this, &TTreePage::sbClearQueryClick);
    connect(editQueryName, &QLineEdit::textChanged, this, &TTreePage::editQueryNameChange);
    connect(editQueryName, &QLineEdit::returnPressed, this, &TTreePage::sbQueryClick);
    editQueryName->installEventFilter(this);

    // The beep is often silent: the miss note says it on the screen for a while.
    tmQueryMiss = new QTimer(this);
    tmQueryMiss->setObjectName(QStringLiteral("tmQueryMiss"));
    tmQueryMiss->setSingleShot(true);
    tmQueryMiss->setInterval(2500);
    connect(tmQueryMiss, &QTimer::timeout, this, [this] {
        lblQueryMiss->hide();
        HeaderChanged();
    });

    // Ctrl+F opens the search box, F3 finds the next hit.
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WidgetWithChildrenShortcut);
    connect(find, &QShortcut::activated, this, &TTreePage::OpenSearchBox);
    auto* findNext = new QShortcut(QKeySequence(Qt::Key_F3), this);
    findNext->setContext(Qt::WidgetWithChildrenShortcut);
    connect(findNext, &QShortcut::activated, this, [this] {
        if (editQueryName->text().isEmpty())
            OpenSearchBox();
        else
            FindNext(editQueryName->text());
    });
}

void TTreePage::OpenStoreAtStart(const QString& failureNote)
{
    if (HasSessionKey()) {
        try {
            OpenStore();
        } catch (const std::exception& e) {
            // The file stays as it is: the page stays closed until it is
            // reopened (at the next unlock) with a key that reads it.
            const QString text = ErrorText(e);
            ShowError(failureNote.isEmpty() ? text : text + QStringLiteral("\n\n") + failureNote);
        }
    }
    UpdateCommands();
}

// ---------------------------------------------------------------------------
// The store

void TTreePage::OpenStore()
{
    if (!HasSessionKey())
        return;
    // Saves first; a failed save raises and keeps the open store shown.
    CloseStore();
    ClearView();
    if (m_watcher)
        m_watcher->Watch(nullptr);
    QString key = SessionKeyText();
    const WipeOnExit wipe(key);
    try {
        OpenTable(key);
    } catch (const DataTableError&) {
        if (!IsEmptyStoreFile(StoreFilePath())) {
            UpdateCommands();
            throw;
        }
        OfferFreshStart(key);
    } catch (...) {
        UpdateCommands();
        throw;
    }
    if (!IsStoreOpen()) {
        UpdateCommands();
        return;
    }
    StoreOpened();
    FillTree();
    // Filling a large tree frees its scratch; the allocator would keep it.
    ReturnFreeMemory();
    UpdateCommands();
    if (const QString notice = TakeBackMessage(TakeBack(), StoreTitle(), StoreFileName()); !notice.isEmpty())
        ShowWarning(notice);
    ShowConflictCopyNotes(this, ConflictCopies());
    TellSetAsideFiles();
    Table()->SetMergeListener([this](const MergeReport& report) {
        RefreshAfterMerge(report);
        ShowMergeNote(this, MergeChanges(report));
    });
    if (!m_watcher)
        m_watcher = new TStoreWatcher(this);
    m_watcher->Watch(Table());
}

void TTreePage::OfferFreshStart(const QString& sessionKey)
{
    const QString path = StoreFilePath();
    const QString aside = EmptyStoreAsidePath(path, CurrentDateTime());
    if (!AskYesNo(EmptyStoreQuestion(StoreTitle(), path, aside), StoreTitle(), MessageKind::Warning, Answer::No))
        return;
    // A lock while the question was open took the session key away: the
    // store stays closed until the next unlock asks again.
    if (!HasSessionKey())
        return;
    try {
        MoveEmptyStoreFileAside(path, aside);
    } catch (const FileError& e) {
        ShowError(QStringLiteral("无法移动文件“%1”：%2\n\n%3没有打开。")
                      .arg(QDir::toNativeSeparators(e.path()), e.detail(), StoreTitle()));
        return;
    }
    // The file is gone from its name now: this is first use.
    OpenTable(sessionKey);
}

void TTreePage::TellSetAsideFiles()
{
    for (const QString& aside : TakeSetAsideFiles())
        ShowWarning(SetAsideNotice(StoreTitle(), StoreFilePath(), aside));
}

void TTreePage::FillTree()
{
    if (!IsStoreOpen())
        return;
    {
        const QScopedValueRollback<bool> loading(m_loading, true);
        tvType->InitData(Table());
        tvType->LoadData();
    }
    m_popupRow = -1;
    if (!tvType->Navigate(StoreCurrentRow()) && !tvType->SelectFirstNode())
        tvTypeChange(nullptr);
}

void TTreePage::RefreshAfterMerge(const MergeReport& report)
{
    if (!IsStoreOpen())
        return;
    int current = StoreCurrentRow();
    if (!report.renumbered.empty() && current >= 0 && current < static_cast<int>(report.renumbered.size()))
        current = report.renumbered[static_cast<std::size_t>(current)];
    SetStoreCurrentRow(current);
    // The field being typed in stays as it is, cursor and all. (What was typed
    // is in the table already; when the other side changed the same field
    // later, its value shows and what was typed is in the conflict copy.)
    QLineEdit* typing = TypingEdit();
    const int cursor = typing ? typing->cursorPosition() : 0;
    QString typed = typing ? typing->text() : QString();
    {
        const QScopedValueRollback<bool> loading(m_loading, true);
        tvType->LoadData();
    }
    m_popupRow = -1;
    if (!tvType->Navigate(current) && !tvType->SelectFirstNode())
        tvTypeChange(nullptr);
    if (typing && typing->text() == typed) {
        typing->setFocus();
        typing->setCursorPosition(cursor);
    }
    WipeString(typed);
    UpdateCommands();
}

void TTreePage::ClearView()
{
    // What the page showed is gone: no ticket taken on it is good any more.
    ++m_storeGeneration;
    {
        const QScopedValueRollback<bool> loading(m_loading, true);
        ClearFields();
        tvType->ClearNodes();
        tvType->InitData(nullptr);
    }
    m_popupRow = -1;
    m_searchStart = 0;
    ShowPath(QString());
    lblQueryMiss->hide();
    HeaderChanged();
    UpdateCommands();
}

void TTreePage::SaveStore()
{
    try {
        SaveTable();
    } catch (...) {
        // A file kept aside before the write failed is told all the same.
        TellSetAsideFiles();
        throw;
    }
    TellSetAsideFiles();
    if (m_watcher && IsStoreOpen())
        m_watcher->Watch(Table());
}

void TTreePage::CloseStore()
{
    if (!IsStoreOpen())
        return;
    try {
        SaveTable();
    } catch (...) {
        // Nothing is thrown away: the store stays open and visible.
        if (tvType->NodeCount() == 0)
            FillTree();
        throw;
    }
    ClearView();
    if (m_watcher)
        m_watcher->Watch(nullptr);
    CloseTable();
    UpdateCommands();
}

QString TTreePage::SealUnsavedAndClose()
{
    if (!IsStoreOpen())
        return QString();
    ClearView();
    if (m_watcher)
        m_watcher->Watch(nullptr);
    struct Commands {
        TTreePage& page;
        explicit Commands(TTreePage& owner) : page(owner) {}
        Commands(const Commands&) = delete;
        Commands& operator=(const Commands&) = delete;
        ~Commands() { page.UpdateCommands(); }
    } commands(*this);
    return SealTable();
}

void TTreePage::IdleRefresh()
{
    UpdateCommands();
    // The main window calls this each time the event queue runs dry. The
    // tree's upkeep repaints, and a repaint is an event of its own: done at
    // every call it would keep the loop awake and spin the processor. Once a
    // second at most, the loop goes back to sleep between real events.
    if (m_idleClock.isValid() && m_idleClock.elapsed() < 1000)
        return;
    m_idleClock.start();
    tvType->RefreshIdle();
}

// ---------------------------------------------------------------------------
// Selection

TDataTreeNode* TTreePage::CurrentNode() const
{
    return IsStoreOpen() ? tvType->NodeForRow(StoreCurrentRow()) : nullptr;
}

TRow* TTreePage::CurrentRowData() const
{
    const TDataTreeNode* node = CurrentNode();
    return node ? node->GetRow() : nullptr;
}

TTreePage::NodeTicket TTreePage::TicketForCurrentNode() const
{
    return CurrentRowData() ? NodeTicket{m_storeGeneration, StoreCurrentRow()} : NodeTicket{};
}

TRow* TTreePage::RowIfStillCurrent(const NodeTicket& ticket) const
{
    if (ticket.storeGeneration == 0 || ticket.storeGeneration != m_storeGeneration || StoreCurrentRow() != ticket.row)
        return nullptr;
    return CurrentRowData();
}

bool TTreePage::SelectFirstNode()
{
    return tvType->SelectFirstNode();
}

void TTreePage::tvTypeChange(TDataTreeNode* node)
{
    if (m_loading)
        return;
    if (!IsStoreOpen())
        node = nullptr;
    // Nothing selected: no field may write into a stale row.
    SetStoreCurrentRow(node ? node->GetIndex() : -1);
    {
        const QScopedValueRollback<bool> loading(m_loading, true);
        ShowNode(node);
    }
    m_searchStart = node ? tvType->AbsoluteIndexOf(node) : 0;
    ShowPath(node ? tvType->GetNodePathString(node) : QString());
    UpdateCommands();
}

// ---------------------------------------------------------------------------
// The popup menu and the tree's commands

TDataTreeNode* TTreePage::PopupNode() const
{
    return m_popupRow >= 0 ? tvType->NodeForRow(m_popupRow) : nullptr;
}

bool TTreePage::CanDelete(const TDataTreeNode* node) const
{
    return IsStoreOpen() && node && !node->HasChildren() && tvType->NodeCount() > 1;
}

bool TTreePage::tvTypeContextPopup(const QPoint& viewportPos)
{
    if (!IsStoreOpen())
        return false;
    TDataTreeNode* node = tvType->NodeAt(viewportPos);
    if (!node && tvType->NodeCount() > 0)
        return false;
    PreparePopup(node);
    pmType->popup(tvType->viewport()->mapToGlobal(viewportPos));
    return true;
}

void TTreePage::PreparePopup(TDataTreeNode* node)
{
    m_popupRow = node ? node->GetIndex() : -1;
    tvType->SetDropTarget(node);
    pmTypePopup();
}

void TTreePage::pmTypePopup()
{
    const bool open = IsStoreOpen();
    muTypeNewName->setEnabled(open);
    muTypeNew->setEnabled(open);
    muTypeDelete->setEnabled(CanDelete(PopupNode()));
}

void TTreePage::pmTypeMenuClose()
{
    // Only the highlight goes: the chosen command runs after the menu closed
    // and still needs the popup node.
    tvType->SetDropTarget(nullptr);
}

void TTreePage::NewNode(int kind)
{
    if (!IsStoreOpen())
        return;
    TDataTreeNode* target = PopupNode();
    if (m_popupRow >= 0 && !target)
        return; // the node is gone (the tree was reloaded meanwhile)
    // An item goes into the group it was asked for, a group beside its node.
    const bool asChild = kind == NodeKind::Item && (!target || target->IsGroup());
    if (tvType->CreateNode(target, NewNodeCaption(kind), asChild, kind, StoreColumnCount()))
        FocusNameEdit();
}

void TTreePage::muTypeNewNameClick()
{
    NewNode(NodeKind::Item);
}

void TTreePage::muTypeNewClick()
{
    NewNode(NodeKind::Group);
}

void TTreePage::muTypeDeleteClick()
{
    TDataTreeNode* node = PopupNode();
    if (!CanDelete(node))
        return;
    const int row = node->GetIndex();
    const QString text = QStringLiteral("确定删除“") + node->Text() + QStringLiteral("”吗？\n\n删除后不可恢复。");
    if (!AskYesNo(text, QStringLiteral("请确认"), MessageKind::Question, Answer::No))
        return;
    // A lock while the question was open has cleared the tree (and an unlock
    // may have built a new one): look the node up again.
    node = tvType->NodeForRow(row);
    if (!CanDelete(node))
        return;
    // The tree marks the row deleted; when it was the selected node it
    // selects a neighbour and the selection handler runs for it.
    tvType->DeleteNode(node);
    m_popupRow = -1;
}

bool TTreePage::tvTypeDragOverIsAccept(const TDataTreeNode*, const TDataTreeNode* target, int code) const
{
    return !(code == DropCode::Into && target && target->ImageIndex() == TreeImage::Item);
}

// ---------------------------------------------------------------------------
// Search

void TTreePage::OpenSearchBox()
{
    if (!IsStoreOpen())
        return;
    if (editQueryName->isHidden()) {
        editQueryName->show();
        sbClearQuery->show();
        HeaderChanged();
    }
    editQueryName->setFocus(Qt::OtherFocusReason);
    editQueryName->selectAll();
    const TDataTreeNode* selected = tvType->Selected();
    m_searchStart = selected ? tvType->AbsoluteIndexOf(selected) : 0;
}

void TTreePage::sbQueryClick()
{
    if (editQueryName->text().isEmpty() || editQueryName->isHidden()) {
        OpenSearchBox();
        if (!editQueryName->text().isEmpty())
            FindNext(editQueryName->text());
        return;
    }
    FindNext(editQueryName->text());
}

void TTreePage::editQueryNameChange()
{
    const TDataTreeNode* selected = tvType->Selected();
    m_searchStart = selected ? tvType->AbsoluteIndexOf(selected) : 0;
    // The close button stays with the box while it is open, so an emptied
    // box can still be closed.
    sbClearQuery->setVisible(!editQueryName->isHidden());
    lblQueryMiss->hide();
    HeaderChanged();
}

void TTreePage::sbClearQueryClick()
{
    editQueryName->clear();
    editQueryName->hide();
    sbClearQuery->hide();
    lblQueryMiss->hide();
    HeaderChanged();
    tvType->setFocus(Qt::OtherFocusReason);
}

void TTreePage::FindNext(const QString& text)
{
    if (text.isEmpty() || !IsStoreOpen())
        return;
    const int hit = tvType->FindNext(text, std::max(0, m_searchStart), NodeCol::Name, SearchSkipColumns());
    if (hit >= 0) {
        lblQueryMiss->hide();
        tvType->SelectNode(tvType->NodeByAbsoluteIndex(hit));
        m_searchStart = hit + 1;
    } else {
        m_searchStart = 0;
        Beep();
        lblQueryMiss->setText(SearchMissText(text));
        lblQueryMiss->show();
        tmQueryMiss->start();
    }
    HeaderChanged();
}

// ---------------------------------------------------------------------------
// Keys

bool TTreePage::eventFilter(QObject* watched, QEvent* event)
{
    // The menu key, and Shift+F10 on keyboards without one, open the popup
    // menu for the selected node.
    const auto popupForSelected = [this] {
        if (const TDataTreeNode* node = tvType->Selected())
            tvTypeContextPopup(tvType->visualRect(tvType->DataModel()->IndexOf(node)).center());
        else
            tvTypeContextPopup(QPoint(4, 4));
    };
    if (watched == tvType && event->type() == QEvent::ContextMenu) {
        const auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        if (menuEvent->reason() == QContextMenuEvent::Keyboard) {
            popupForSelected();
            return true;
        }
    } else if (watched == tvType && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F10 && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier) {
            popupForSelected();
            return true;
        }
    } else if (watched == editQueryName && event->type() == QEvent::KeyPress
               && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        sbClearQueryClick();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace nimbrel
