#include "contacts/ContactForm.h"
#include "contacts/VCardMapping.h"

#include "core/Error.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "core/WriterId.h"
#include "platform/Clipboard.h"
#include "platform/MessageBox.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "ui/dialogs/InputLimit.h"
#include "ui/widgets/DataTreeView.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace nimbrel {

namespace {

// Geometry of the detail editor: two columns of slots, one slot a row.
constexpr int kTop = 14;          // top of the first slot
constexpr int kPitch = 30;        // from one slot's top to the next
constexpr int kMargin = 14;       // left and right edge of the panel
constexpr int kColumnGap = 28;    // between the two columns
constexpr int kLabelWidth = 44;
constexpr int kLabelGap = 8;      // label to edit
constexpr int kEditHeight = 24;
constexpr int kButtonWidth = 24;  // the "..." button, after a 4 px gap
constexpr int kMinEditWidth = 90;

constexpr int kHeaderHeight = 32;
constexpr int kHeaderButton = 28;
constexpr int kQueryWidth = 150;
constexpr int kSplitterWidth = 5;
constexpr int kBodyMargin = 6;

QToolButton* HeaderButton(QWidget* parent, const char* name, const QString& hint)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(hint);
    b->setFixedSize(kHeaderButton, 24);
    b->setIconSize(QSize(16, 16));
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

QWidget* Spacer(QWidget* parent, int width)
{
    auto* w = new QWidget(parent);
    w->setFixedWidth(width);
    return w;
}

} // namespace

std::unique_ptr<IHostedView> MakeContactsView(QWidget* page, ContactsViewHooks hooks)
{
    return std::make_unique<THostedForm<TfrmContact>>(new TfrmContact(page, std::move(hooks)));
}

// ---------------------------------------------------------------------------
// Creation

void TfrmContact::OpenTable(const QString& sessionKey)
{
    // The folder and the salt can change while the program runs (a move of
    // the data location, a join of another device's stores): each open
    // follows them, as the password box's does.
    const GlobalValues& g = Global();
    const bool moved = m_store->DataFolder() != g.dataFolder;
    m_store->SetLocation(g.dataFolder, g.passwordSalt);
    if (moved)
        m_store->SetWriterId(ProgramWriterId(g.appFolder, g.dataFolder));
    m_store->OpenStore(sessionKey);
}

TfrmContact::TfrmContact(QWidget* parent, ContactsViewHooks hooks) : TTreePage(parent), m_hooks(std::move(hooks))
{
    setObjectName(QStringLiteral("frmContact"));
    // The shared skin, before anything else.
    ApplySkinToForm(this);
    m_store = std::make_unique<TContactStore>(Global().dataFolder, Global().passwordSalt);
    m_store->SetUnsavedFolder(Global().appFolder);
    m_store->SetWriterId(ProgramWriterId(Global().appFolder, Global().dataFolder));

    BuildHeader();
    BuildBody();
    BuildPopupMenu(QStringLiteral("新建联系人"), QStringLiteral("新建分组"));
    WireSearch();
    // The slots show the captions of page 0 even while the store is closed.
    BuildDetailEditor();
    FillDetailSlots();
    ApplyIcons();
    ApplySkinColors();

    OpenStoreAtStart(QStringLiteral("通讯录没有打开，文件未作任何改动。"));
    m_layoutReady = true;
    LayoutDetailEditor();
}

TfrmContact::~TfrmContact()
{
    // The main window closes the store first and reports a failed save; here
    // only what is left is released.
    ShutDown();
}

void TfrmContact::BuildHeader()
{
    pnlHeader = new QFrame(this);
    pnlHeader->setObjectName(QStringLiteral("pnlHeader"));
    pnlHeader->setFixedHeight(kHeaderHeight);
    auto* row = new QHBoxLayout(pnlHeader);
    row->setContentsMargins(kBodyMargin, 4, kBodyMargin, 4);
    row->setSpacing(0);

    pnlHeaderLeft = new QWidget(pnlHeader);
    auto* left = new QHBoxLayout(pnlHeaderLeft);
    left->setContentsMargins(6, 0, 0, 0);
    lblType = new QLabel(QStringLiteral("分组"), pnlHeaderLeft);
    lblType->setObjectName(QStringLiteral("lblType"));
    left->addWidget(lblType);
    left->addStretch();
    row->addWidget(pnlHeaderLeft);

    lblPath = new QLabel(QStringLiteral("路径"), pnlHeader);
    lblPath->setObjectName(QStringLiteral("lblPath"));
    lblPath->setTextFormat(Qt::PlainText);
    lblPath->setMinimumWidth(40);
    row->addSpacing(6);
    row->addWidget(lblPath, 1);

    lblQueryMiss = new QLabel(pnlHeader);
    lblQueryMiss->setObjectName(QStringLiteral("lblMsg"));   // the skin's maroon message text
    lblQueryMiss->setTextFormat(Qt::PlainText);
    lblQueryMiss->hide();
    row->addWidget(lblQueryMiss);
    row->addSpacing(8);

    sbClearQuery = HeaderButton(pnlHeader, "sbClearQuery", QStringLiteral("关闭搜索框"));
    sbClearQuery->hide();
    row->addWidget(sbClearQuery);
    row->addSpacing(2);

    editQueryName = new QLineEdit(pnlHeader);
    editQueryName->setObjectName(QStringLiteral("editQueryName"));
    editQueryName->setToolTip(QStringLiteral("要搜索的文本"));
    editQueryName->setPlaceholderText(QStringLiteral("搜索联系人"));
    editQueryName->setFixedSize(kQueryWidth, 24);
    editQueryName->hide();
    row->addWidget(editQueryName);
    row->addSpacing(4);

    sbQuery = HeaderButton(pnlHeader, "sbQuery", QStringLiteral("搜索"));
    row->addWidget(sbQuery);

    // A thin divider between searching and the import button.
    auto* divider = new QWidget(pnlHeader);
    divider->setFixedWidth(17);
    auto* dividerRow = new QHBoxLayout(divider);
    dividerRow->setContentsMargins(8, 4, 8, 4);
    lnHeaderDivider = new QWidget(divider);
    lnHeaderDivider->setObjectName(QStringLiteral("lnHeaderDivider"));
    lnHeaderDivider->setAttribute(Qt::WA_StyledBackground, true);
    lnHeaderDivider->setFixedWidth(1);
    dividerRow->addWidget(lnHeaderDivider);
    row->addWidget(divider);

    sbImport = HeaderButton(pnlHeader, "sbImport", QStringLiteral("导入导出"));
    row->addWidget(sbImport);

    // The page buttons: only one page of fields exists, so they stay hidden.
    row->addWidget(Spacer(pnlHeader, 2));
    sbPageLeft = HeaderButton(pnlHeader, "sbPageLeft", QStringLiteral("上一页"));
    sbPageLeft->setText(QStringLiteral("‹"));
    sbPageLeft->setEnabled(false);
    sbPageLeft->hide();
    lblPageInfo = new QLabel(QStringLiteral("1/2"), pnlHeader);
    lblPageInfo->setObjectName(QStringLiteral("lblPageInfo"));
    lblPageInfo->hide();
    sbPageRight = HeaderButton(pnlHeader, "sbPageRight", QStringLiteral("下一页"));
    sbPageRight->setText(QStringLiteral("›"));
    sbPageRight->hide();
    row->addWidget(sbPageLeft);
    row->addWidget(lblPageInfo);
    row->addWidget(sbPageRight);

    connect(sbImport, &QToolButton::clicked, this, &TfrmContact::sbImportClick);
    connect(sbPageLeft, &QToolButton::clicked, this, [this] { sbPageRightClick(-1); });
    connect(sbPageRight, &QToolButton::clicked, this, [this] { sbPageRightClick(+1); });
}

void TfrmContact::BuildBody()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(pnlHeader);

    auto* body = new QWidget(this);
    auto* bodyRow = new QHBoxLayout(body);
    bodyRow->setContentsMargins(kBodyMargin, 0, kBodyMargin, kBodyMargin);
    column->addWidget(body, 1);
    if (m_hooks.statusLine) {
        std::function<void()> refresh = [this] { RefreshAfterSync(); };
        column->addWidget(m_hooks.statusLine(*m_store, std::move(refresh), this));
    }

    splTree = new QSplitter(Qt::Horizontal, body);
    splTree->setObjectName(QStringLiteral("splTree"));
    splTree->setHandleWidth(kSplitterWidth);
    splTree->setChildrenCollapsible(false);
    bodyRow->addWidget(splTree);

    splTree->addWidget(BuildTreePanel(splTree));

    scrDetail = new QScrollArea(splTree);
    scrDetail->setObjectName(QStringLiteral("scrDetail"));
    scrDetail->setProperty("skinElement", QStringLiteral("panel"));
    scrDetail->setWidgetResizable(true);
    scrDetail->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pnlDetail = new QWidget;
    pnlDetail->setObjectName(QStringLiteral("pnlDetail"));
    pnlDetail->setMinimumSize(2 * (kLabelWidth + kLabelGap + kMinEditWidth + 4 + kButtonWidth) + 2 * kMargin
                                  + kColumnGap,
                              kTop + (kSlotCount / 2) * kPitch);
    pnlDetail->setAutoFillBackground(false);
    pnlDetail->installEventFilter(this);
    scrDetail->setWidget(pnlDetail);
    splTree->addWidget(scrDetail);
    splTree->setStretchFactor(0, 0);
    splTree->setStretchFactor(1, 1);
    splTree->setSizes({TTreePage::kTreePanelWidth, 600});

    connect(splTree, &QSplitter::splitterMoved, this, [this] { TreePanelMoved(); });
}

void TfrmContact::BuildDetailEditor()
{
    for (int i = 0; i < kSlotCount; ++i) {
        Slot& s = m_slots[size_t(i)];
        s.label = new QLabel(pnlDetail);
        s.label->setObjectName(QStringLiteral("lblDetail%1").arg(i));
        s.label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        s.label->setTextFormat(Qt::PlainText);
        s.edit = new QLineEdit(pnlDetail);
        s.edit->setObjectName(QStringLiteral("editDetail%1").arg(i));
        s.edit->setProperty("detailEdit", true);
        s.button = new QToolButton(pnlDetail);
        s.button->setObjectName(QStringLiteral("sbDetail%1").arg(i));
        s.button->setText(QStringLiteral("…"));
        s.button->setToolTip(QStringLiteral("在多行编辑框中编辑（在输入框中按 Ctrl+Enter 也可打开）"));
        s.button->setFocusPolicy(Qt::TabFocus);
        s.button->setProperty("longTextButton", true);
        s.button->installEventFilter(this);
        s.button->hide();
        connect(s.edit, &QLineEdit::textChanged, this, [this, i] { DetailEditChange(i); });
        connect(s.button, &QToolButton::clicked, this, [this, i] { DetailButtonClick(i); });
        s.edit->installEventFilter(this);
    }
    // Tab walks the fields as they stand on the screen: down the first
    // column, then down the second, each "..." button right after its edit
    // (hidden slots and buttons are skipped).
    QWidget* previous = tvType;
    for (Slot& s : m_slots) {
        setTabOrder(previous, s.edit);
        setTabOrder(s.edit, s.button);
        previous = s.button;
    }
}

void TfrmContact::LayoutDetailEditor()
{
    if (!m_layoutReady)
        return;
    const int w = pnlDetail->width();
    const int columnWidth = (w - 2 * kMargin - kColumnGap) / 2;
    const int editWidth = std::max(kMinEditWidth, columnWidth - kLabelWidth - kLabelGap - 4 - kButtonWidth);
    const int half = kSlotCount / 2;
    for (int i = 0; i < kSlotCount; ++i) {
        const Slot& s = m_slots[size_t(i)];
        const int x = i < half ? kMargin : kMargin + columnWidth + kColumnGap;
        const int y = kTop + (i % half) * kPitch;
        s.label->setGeometry(x, y, kLabelWidth, kEditHeight);
        s.edit->setGeometry(x + kLabelWidth + kLabelGap, y, editWidth, kEditHeight);
        s.button->setGeometry(x + kLabelWidth + kLabelGap + editWidth + 4, y, kButtonWidth, kEditHeight);
        UpdateEditHint(s.edit);
    }
}

void TfrmContact::FillDetailSlots()
{
    auto taken = FieldSchema().MakeDT(SchemaCol::Page, QString::number(m_currentPage), SchemaCol::Shown,
                                      QStringLiteral("-1"));
    taken->Sort();
    const int count = taken->GetItemCount();
    for (int i = 0; i < kSlotCount; ++i) {
        Slot& s = m_slots[size_t(i)];
        if (i < count) {
            const TRow* r = taken->GetItem(i);
            s.label->setProperty("caption", r->Text(SchemaCol::Caption));
            s.label->setText(r->Text(SchemaCol::Caption));
            s.inUse = true;
            s.dataColumn = int(r->Value(SchemaCol::DataColumn));
            s.maxLength = int(r->Value(SchemaCol::MaxLength));
            s.kind = int(r->Value(SchemaCol::Kind));
            LimitInput(s.edit, s.maxLength);
            s.edit->setProperty("dataColumn", s.dataColumn);
            s.label->show();
            s.edit->show();
            // Long texts also open in a multi-line editor.
            s.button->setVisible(s.kind == FieldKindLongText);
            s.button->setEnabled(bool(m_hooks.editLongText) && CurrentRowData());
        } else {
            s.label->setText(QString());
            s.label->setProperty("caption", QString());
            s.inUse = false;
            s.dataColumn = -1;
            s.kind = FieldKindText;
            s.label->hide();
            s.edit->hide();
            s.button->hide();
        }
    }
}

int TfrmContact::SlotOfColumn(int dataColumn) const
{
    for (int i = 0; i < kSlotCount; ++i)
        if (m_slots[size_t(i)].inUse && m_slots[size_t(i)].dataColumn == dataColumn)
            return i;
    return -1;
}

// ---------------------------------------------------------------------------
// Store operations

void TfrmContact::StoreOpened()
{
    m_currentPage = 0;
    FillDetailSlots();
}

void TfrmContact::ClearFields()
{
    for (Slot& s : m_slots)
        s.edit->clear();
}

void TfrmContact::ShowPath(const QString& path)
{
    lblPath->setText(path);
}

QLineEdit* TfrmContact::TypingEdit() const
{
    for (const Slot& s : m_slots)
        if (s.edit && s.edit == window()->focusWidget() && s.dataColumn >= 0)
            return s.edit;
    return nullptr;
}

void TfrmContact::ApplySkinColors()
{
    const std::optional<SkinColors> colors = SharedSkinColors();
    ApplySearchBoxColor(editQueryName, colors ? std::optional<QColor>(colors->searchBackground) : std::nullopt);
    const QColor bar = colors ? colors->listActiveBackground : QColor(0x5B, 0x6B, 0x7F);
    const QColor barText = colors ? colors->listActiveForeground : QColor(Qt::white);
    const QColor lines = colors ? colors->listLines : QColor(0xD0, 0xD0, 0xD0);
    const QColor panel = colors ? colors->listBackground : QColor(Qt::white);
    const QColor text = colors ? colors->listForeground : QColor(0x1E, 0x22, 0x27);
    tvType->SetSelectionColors(bar, barText);
    lnHeaderDivider->setStyleSheet(QStringLiteral("background-color: %1;").arg(lines.name()));
    // The detail edits keep the skin's own edit look (boxed, the accent
    // border on focus), as the password box page's do; only the panel and
    // the captions take the list colours.
    pnlDetail->setStyleSheet(QStringLiteral("QWidget#pnlDetail { background-color: %1; }"
                                            "QLabel { color: %2; }")
                                 .arg(panel.name(), text.name()));
}

void TfrmContact::UpdateCommands()
{
    const bool open = IsStoreOpen();
    sbImport->setEnabled(open && bool(m_hooks.importDialog));
    sbQuery->setEnabled(open);
    // The tree's commands work on an open store only; the popup refines
    // them for its node when it opens.
    muTypeNewName->setEnabled(open);
    muTypeNew->setEnabled(open);
    if (!open)
        muTypeDelete->setEnabled(false);
    UpdateDetailState();
}

void TfrmContact::UpdateDetailState()
{
    // The detail edits take input only while it lands in a row: a store is
    // open and a node of the tree is selected.
    const bool editable = CurrentRowData() != nullptr;
    for (Slot& s : m_slots) {
        s.edit->setEnabled(editable);
        s.button->setEnabled(editable && bool(m_hooks.editLongText));
    }
}

void TfrmContact::ApplyIcons()
{
    TSkinData* skin = SharedSkin();
    if (!skin) {
        sbQuery->setText(QStringLiteral("搜"));
        sbClearQuery->setText(QStringLiteral("×"));
        sbImport->setText(QStringLiteral("导"));
        return;
    }
    sbQuery->setIcon(skin->Icon(QStringLiteral("search")));
    sbClearQuery->setIcon(skin->Icon(QStringLiteral("clear")));
    sbImport->setIcon(skin->Icon(QStringLiteral("import")));
    TDataTreeImages images;
    images.folderClosed = skin->Icon(QStringLiteral("folder"));
    images.folderOpen = skin->Icon(QStringLiteral("folder-open"));
    images.item = skin->Icon(QStringLiteral("person"));
    tvType->SetImages(images);
}

// ---------------------------------------------------------------------------
// Selection and the detail editor

void TfrmContact::ShowNode(TDataTreeNode* node)
{
    TRow* row = node ? node->GetRow() : nullptr;
    for (Slot& s : m_slots) {
        const QString value = row && s.dataColumn >= 0 ? row->Text(s.dataColumn) : QString();
        // A value longer than the field allows (an import, an older file)
        // is shown whole: cutting it here would cut it in the table at the
        // next keystroke.
        LimitInput(s.edit, std::max(CellInputLimit(s.maxLength), int(value.size())));
        s.edit->setText(value);
        s.edit->setCursorPosition(0);
    }
    const bool contact = row && NodeView(*row).IsItem();
    for (int i = 1; i < kSlotCount; ++i) {
        Slot& s = m_slots[size_t(i)];
        const bool visible = s.inUse && contact;
        s.label->setVisible(visible);
        s.edit->setVisible(visible);
        s.button->setVisible(visible && s.kind == FieldKindLongText);
    }
}

void TfrmContact::UpdateEditHint(QLineEdit* edit)
{
    const QString text = edit->text();
    // The room the text has inside the edit's frame and padding.
    const int room = edit->contentsRect().width() - 4;
    edit->setToolTip(!text.isEmpty() && edit->fontMetrics().horizontalAdvance(text) >= room ? text : QString());
}

void TfrmContact::DetailEditChange(int slot)
{
    Slot& s = m_slots[size_t(slot)];
    UpdateEditHint(s.edit);
    if (m_loading || s.dataColumn < 0)
        return;
    TRow* row = CurrentRowData();
    if (!row)
        return;
    const QString text = s.edit->text();
    row->GetItem(s.dataColumn).SetText(text);
    if (s.dataColumn == NodeCol::Name) {
        if (TDataTreeNode* node = tvType->NodeForRow(row->GetIndex())) {
            tvType->SetNodeText(node, text);   // columns 2 and 10
            lblPath->setText(tvType->GetNodePathString(node));
        }
    }
}

void TfrmContact::DetailButtonClick(int slot)
{
    Slot& s = m_slots[size_t(slot)];
    if (!m_hooks.editLongText || !s.inUse)
        return;
    TRow* row = CurrentRowData();
    if (!row)
        return;
    s.edit->setFocus();
    const NodeTicket ticket = TicketForCurrentNode();
    QString text = row->Text(s.dataColumn);
    if (!m_hooks.editLongText(text, QStringLiteral("输入") + s.label->property("caption").toString()))
        return;
    // The store may have been locked (closed) or reopened while the editor
    // was up: then the text belongs to nothing that is still open.
    if (!RowIfStillCurrent(ticket))
        return;
    LimitInput(s.edit, std::max(InputLimit(s.edit), int(text.size())));
    s.edit->setText(text);   // the change handler writes it into the row
    s.edit->setCursorPosition(0);
}

void TfrmContact::ShowPage(int page)
{
    if (page == m_currentPage)
        return;
    m_currentPage = page;
    FillDetailSlots();
    tvTypeChange(tvType->Selected());
    lblPageInfo->setText(QStringLiteral("%1/2").arg(page + 1));
    sbPageLeft->setEnabled(page > 0);
    sbPageRight->setEnabled(page < 1);
}

void TfrmContact::sbPageRightClick(int tag) { ShowPage(std::clamp(m_currentPage + tag, 0, 1)); }

QString TfrmContact::NewNodeCaption(int kind) const
{
    return kind == NodeKind::Item ? QStringLiteral("名称") : QStringLiteral("新分组");
}

void TfrmContact::FocusNameEdit()
{
    ShowPage(0);
    QLineEdit* name = m_slots[0].edit;
    name->setFocus();
    // The caret after the placeholder name, the name selected so typing replaces it.
    name->end(false);
    name->selectAll();
}

ColumnSet TfrmContact::SearchSkipColumns() const
{
    // The vCard UID is bookkeeping, not something the person searches for.
    return Columns({kContactUidColumn});
}

// ---------------------------------------------------------------------------
// Import and export

void TfrmContact::sbImportClick()
{
    if (!m_hooks.importDialog || !IsStoreOpen())
        return;
    try {
        SaveStore();
    } catch (const std::exception& e) {
        ShowError(ErrorText(e));
        return;
    }
    // The tree stays shown behind the dialog (which is modal, so nothing in
    // it can be changed). A restore of the copy taken before an import
    // empties the view itself before it releases the table; afterwards the
    // tree is built again from the table as the dialog left it.
    try {
        m_hooks.importDialog(*m_store, this);
    } catch (const std::exception& e) {
        ShowError(ErrorText(e));
    }
    FillTree();
    UpdateCommands();
}

// ---------------------------------------------------------------------------
// Layout and events

void TfrmContact::TreePanelMoved()
{
    // The path label starts 6 pixels right of the detail panel's left edge.
    const QList<int> sizes = splTree->sizes();
    if (!sizes.isEmpty())
        pnlHeaderLeft->setFixedWidth(sizes.first() + splTree->handleWidth());
}

void TfrmContact::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    TreePanelMoved();
    LayoutDetailEditor();
}

bool TfrmContact::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == pnlDetail && event->type() == QEvent::Resize) {
        LayoutDetailEditor();
    } else if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Enter on a focused "..." button presses it, as Space does.
        if (auto* button = qobject_cast<QToolButton*>(watched); button && button->property("longTextButton").toBool()
            && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            button->click();
            return true;
        }
        // Ctrl+Enter in a long-text field opens the multi-line editor.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
            for (int i = 0; i < kSlotCount; ++i) {
                if (watched == m_slots[size_t(i)].edit && m_slots[size_t(i)].kind == FieldKindLongText) {
                    DetailButtonClick(i);
                    return true;
                }
            }
        }
    }
    return TTreePage::eventFilter(watched, event);
}

} // namespace nimbrel
