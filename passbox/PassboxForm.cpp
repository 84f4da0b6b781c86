/*
 * Builds the password box page, with the category tree on the left, the detail form on the right
 * and a header with path and search above them, and keeps the form and the table's rows in step.
 * ShowNode fills the edits from a row, and each change typed there goes through
 * editSecretNameChange straight back into it; m_loading tells the page's own fills from typing.
 * The password has two edits in one place, masked and plain, of which only the one from
 * VisiblePasswordEdit holds the value. Copies pass through PutOnClipboard, which starts the timer
 * that clears them again.
 */
#include "passbox/PassboxForm.h"

#include "ui/dialogs/InputLimit.h"
#include "ui/dialogs/PasswordEdit.h"

#include "core/CryptUtils.h"
#include "core/Error.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "core/WriterId.h"
#include "passbox/PassboxDialogs.h"
#include "passbox/PasswordStrength.h"
#include "platform/Clipboard.h"
#include "platform/MessageBox.h"
#include "platform/Services.h"
#include "platform/Shell.h"
#include "skins/SharedSkin.h"
#include "skins/SkinColors.h"
#include "skins/SkinData.h"
#include "ui/widgets/DataTreeView.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace nimbrel {

using namespace passbox;

namespace {

constexpr int kHeaderHeight = 32;
constexpr int kControlHeight = 24;
constexpr int kSplitterWidth = 5;

// The detail form's grid inside pnlContainer.
constexpr int kContainerWidth = 536;
constexpr int kLabelLeft = 4;
constexpr int kLabelWidth = 76;
constexpr int kEditLeft = 86;
constexpr int kEditWidth = 380;
// The password row shares the 380 pixels of the other edits: 252 for the edit, 6 of gap, 48 for
// the generate button, 8 of gap and 66 for the check box.
constexpr int kPasswordWidth = 252;
constexpr int kGenerateWidth = 48;
constexpr int kStrengthHeight = 4;
constexpr int kRowTop = 32;
// The five rows start at 32, 72, 112, 152 and 192. A control is 24 high, so 16 pixels stay free
// under it; the strength bar and the "copied" note live in that band.
constexpr int kRowStep = 40;
constexpr int kMemoHeight = 104;
// 86 + 380 + 6 = 472; with its width of 56 a side button ends at 528, inside the container's 536.
constexpr int kSideButtonLeft = kEditLeft + kEditWidth + 6;
constexpr int kSideButtonWidth = 56;

// The font the form names when it is installed, else the default family, at
// the given pixel size (never a family that would show boxes).
QFont FormFont(const QString& family, int pixelSize)
{
    QFont font = QApplication::font();
    if (QFontDatabase::families().contains(family))
        font.setFamily(family);
    // Pixels, not points, because the form is laid out on a fixed pixel grid and larger text would
    // not fit its 24 pixel rows.
    font.setPixelSize(pixelSize);
    return font;
}

// Gives a null icon when there is no skin; MakeToolButton then shows its text instead.
QIcon SkinIcon(const char* name)
{
    TSkinData* skin = SharedSkin();
    return skin ? skin->Icon(QString::fromLatin1(name)) : QIcon();
}

QToolButton* MakeToolButton(QWidget* parent, const char* name, const char* iconName, const QString& text,
                            const QString& hint)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    SetSkinElement(button, QStringLiteral("toolbutton"));
    const QIcon icon = iconName ? SkinIcon(iconName) : QIcon();
    if (icon.isNull()) {
        button->setText(text);
    } else {
        button->setIcon(icon);
        button->setIconSize(QSize(16, 16));
    }
    button->setToolTip(hint);
    button->setCursor(Qt::PointingHandCursor);
    // Flat until hovered, as the contacts page's header buttons.
    button->setAutoRaise(true);
    // Reached with Tab, but a click does not take the focus, so the edit being typed in keeps it.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// Overwrites what a password edit shows with 16 random characters, then
// empties it, so the typed text does not linger in the edit's buffer.
void ScrubEdit(QLineEdit* edit)
{
    if (!edit->text().isEmpty())
        ScrubPasswordEdit(edit);
}

} // namespace

std::unique_ptr<IHostedView> MakePassboxView(QWidget* page)
{
    return std::make_unique<THostedForm<TfrmPassbox>>(new TfrmPassbox(page));
}

// ---- Creation ------------------------------------------------------------------

TfrmPassbox::TfrmPassbox(QWidget* parent) : TTreePage(parent)
{
    ApplySkinToForm(this);
    setObjectName(QStringLiteral("frmPassbox"));
    setWindowTitle(QStringLiteral("密码箱"));
    setFont(FormFont(QStringLiteral("宋体"), 12));
    BuildControls();
    // Needs editQueryName and tvType, so it can only run after BuildControls.
    ApplySkinColors();
    OpenStoreAtStart(QString());
}

// Shuts the page down while it is still a TfrmPassbox, so that virtual calls made on the way reach
// this class's overrides; in the base destructor they no longer would. The clipboard is cleared at
// once, since the timer that would do it later goes away with the page.
TfrmPassbox::~TfrmPassbox()
{
    ShutDown();
    // A failed save left the fields filled: no secret stays behind.
    TimerClipboardTimer();
    // Emptying the edits fires their change signals. With m_loading set the handler returns at
    // once, so the blanks are not written into an entry that is still current.
    const QScopedValueRollback<bool> guard(m_loading, true);
    BlankFields();
}

void TfrmPassbox::BuildControls()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 0, 6, 6);   // the contacts page's margins
    layout->setSpacing(0);

    BuildHeader();
    layout->addWidget(pnlHeader);

    splTree = new QSplitter(Qt::Horizontal, this);
    splTree->setObjectName(QStringLiteral("splTree"));
    splTree->setProperty("skinElement", QStringLiteral("vsplitter"));
    splTree->setHandleWidth(kSplitterWidth);
    // Neither side can be dragged down to nothing, which would leave the user without the tree or
    // the form.
    splTree->setChildrenCollapsible(false);
    layout->addWidget(splTree, 1);

    QWidget* treePanel = BuildTreePanel(splTree);
    tvType->setProperty("skinElement", QStringLiteral("treeview"));
    if (SharedSkin())
        tvType->SetImages({SkinIcon("folder"), SkinIcon("folder-open"), SkinIcon("key")});
    else
        tvType->SetImages(TDataTreeImages::Placeholder(TDataTreeImages::ItemIcon::Key));
    splTree->addWidget(treePanel);

    BuildDetail();
    splTree->addWidget(pnlDetail);
    // The tree keeps its width when the window grows; the detail side takes the extra space.
    splTree->setStretchFactor(0, 0);
    splTree->setStretchFactor(1, 1);
    splTree->setSizes({kTreePanelWidth, 600});

    BuildMenu();

    TimerClipboard = new QTimer(this);
    TimerClipboard->setObjectName(QStringLiteral("TimerClipboard"));
    TimerClipboard->setSingleShot(true);
    TimerClipboard->setInterval(kClipboardMs);

    // Dragging the splitter moves the left edge of the detail panel, and the path label in the
    // header is lined up with that edge.
    connect(splTree, &QSplitter::splitterMoved, this, [this] { ArrangeHeader(); });
    connect(TimerClipboard, &QTimer::timeout, this, &TfrmPassbox::TimerClipboardTimer);
}

void TfrmPassbox::BuildHeader()
{
    pnlHeader = new QFrame(this);
    pnlHeader->setObjectName(QStringLiteral("pnlHeader"));
    pnlHeader->setProperty("skinElement", QStringLiteral("resizetoolpanel"));
    pnlHeader->setFixedHeight(kHeaderHeight);
    pnlHeader->setFont(FormFont(QStringLiteral("宋体"), 12));
    // The filter lays the header out again whenever it is resized.
    pnlHeader->installEventFilter(this);

    lblType = new QLabel(QStringLiteral("分类"), pnlHeader);
    lblType->setObjectName(QStringLiteral("lblType"));
    lblPath = new QLabel(pnlHeader);
    lblPath->setObjectName(QStringLiteral("lblPath"));
    // Category names are typed by the user; as plain text a name with "<b>" in it is shown as it
    // is and not taken for markup.
    lblPath->setTextFormat(Qt::PlainText);
    // Only keeps the text for now: the search button does not exist yet, so ArrangeHeader returns
    // at once and a later call places the label.
    ShowPath(QString());

    sbQuery = MakeToolButton(pnlHeader, "sbQuery", "search", QStringLiteral("搜索"), QStringLiteral("搜索"));
    editQueryName = new QLineEdit(pnlHeader);
    editQueryName->setObjectName(QStringLiteral("editQueryName"));
    editQueryName->setToolTip(QStringLiteral("要搜索的文本"));
    editQueryName->setPlaceholderText(QStringLiteral("搜索密码项"));
    editQueryName->setFont(FormFont(QStringLiteral("Tahoma"), 13));
    editQueryName->installEventFilter(this);
    // ArrangeHeader gives room only to visible controls, so while the box is hidden the path label
    // has that width.
    editQueryName->hide();
    sbClearQuery = MakeToolButton(pnlHeader, "sbClearQuery", "clear", QStringLiteral("×"),
                                  QStringLiteral("关闭搜索框"));
    sbClearQuery->hide();
    lblQueryMiss = new QLabel(pnlHeader);
    lblQueryMiss->setObjectName(QStringLiteral("lblMsg")); // the skin's maroon message text
    lblQueryMiss->setTextFormat(Qt::PlainText);
    lblQueryMiss->hide();

    WireSearch();
}

void TfrmPassbox::BuildDetail()
{
    pnlDetail = new QFrame(splTree);
    pnlDetail->setObjectName(QStringLiteral("pnlDetail"));
    SetSkinProperty(pnlDetail, "skinElement", QStringLiteral("panel"));
    pnlDetail->setMinimumWidth(kEditLeft + kPasswordWidth);
    // Resizing or moving the panel has to centre the form again and shift the path label.
    pnlDetail->installEventFilter(this);

    pnlContainer = new QWidget(pnlDetail);
    pnlContainer->setObjectName(QStringLiteral("pnlContainer"));
    // The width stays fixed; CenterDetail gives it its place and the height of the panel.
    pnlContainer->resize(kContainerWidth, 300);

    const QFont labelFont = FormFont(QStringLiteral("Tahoma"), 12);
    const QFont editFont = FormFont(QStringLiteral("Arial"), 14);
    const char* captions[] = {"标题:", "帐号:", "密码:", "网址:", "备注:"};
    // The index is the grid row that makeEdit and sideButton use as well: row 2, the password,
    // starts at 32 + 2 * 40 = 112.
    for (int i = 0; i < 5; ++i) {
        auto* label = new QLabel(QString::fromUtf8(captions[i]), pnlContainer);
        label->setObjectName(QStringLiteral("lblField%1").arg(i + 1));
        label->setFont(labelFont);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setGeometry(kLabelLeft, kRowTop + i * kRowStep, kLabelWidth, kControlHeight);
    }

    // Makes an edit in a grid row. Each one reports its changes to the same handler and passes
    // itself along, and the handler tells by that pointer which column to write.
    auto makeEdit = [&](const char* name, int row, int maxLength, int width) {
        auto* edit = new QLineEdit(pnlContainer);
        edit->setObjectName(QString::fromLatin1(name));
        LimitInput(edit, maxLength);
        edit->setFont(editFont);
        edit->setGeometry(kEditLeft, kRowTop + row * kRowStep, width, kControlHeight);
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { editSecretNameChange(edit); });
        return edit;
    };
    editSecretName = makeEdit("editSecretName", 0, kMaxTitle, kEditWidth);
    editUserName = makeEdit("editUserName", 1, kMaxAccount, kEditWidth);
    editPassword = makeEdit("editPassword", 2, kMaxPassword, kPasswordWidth);
    editPassword->setEchoMode(QLineEdit::Password);
    editPassword->setFont(QApplication::font());
    editUserData = makeEdit("editUserData", 2, kMaxPassword, kPasswordWidth);
    // The plain twin lies exactly over the masked edit, so ticking the check box seems to change
    // one field in place.
    editUserData->setGeometry(editPassword->geometry());
    editUserData->hide();
    for (QLineEdit* secret : {editPassword, editUserData}) {
        // The plain password must not reach other programs through the
        // edit's own copy commands or a drag.
        secret->setContextMenuPolicy(Qt::NoContextMenu);
        secret->setDragEnabled(false);
        secret->setAttribute(Qt::WA_InputMethodEnabled, true);
        // Its keyboard copy goes the way of the copy button, and a selection
        // never reaches the X11 primary selection (see eventFilter).
        secret->installEventFilter(this);
    }
    editUrl = makeEdit("editUrl", 3, kMaxUrl, kEditWidth);
    editUrl->setPlaceholderText(QStringLiteral("https://"));

    editMemo = new TLimitedTextEdit(pnlContainer);
    editMemo->setObjectName(QStringLiteral("editMemo"));
    editMemo->setFont(editFont);
    editMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    editMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab leaves the memo and does not insert a tab character, so the keyboard user is not caught
    // in the last field.
    editMemo->setTabChangesFocus(true);
    editMemo->setGeometry(kEditLeft, kRowTop + 4 * kRowStep, kEditWidth, kMemoHeight);
    editMemo->SetLimit(kMaxNote);
    connect(editMemo, &QPlainTextEdit::textChanged, this, [this] { editSecretNameChange(editMemo); });

    chkDisplayPass = new QCheckBox(QStringLiteral("显示"), pnlContainer);
    chkDisplayPass->setObjectName(QStringLiteral("chkDisplayPass"));
    // Left edge 86 + 252 + 6 + 48 + 8 = 400, width 380 - 252 - 48 - 14 = 66, so it ends at 466,
    // level with the long edits.
    chkDisplayPass->setGeometry(kEditLeft + kPasswordWidth + 6 + kGenerateWidth + 8, kRowTop + 2 * kRowStep,
                                kEditWidth - kPasswordWidth - kGenerateWidth - 14, kControlHeight);

    // "生成" between the password edit and "显示"; under the edit a thin
    // strength bar with its word.
    btnGenerate = new QPushButton(QStringLiteral("生成"), pnlContainer);
    btnGenerate->setObjectName(QStringLiteral("btnGenerate"));
    btnGenerate->setToolTip(QStringLiteral("生成新密码"));
    btnGenerate->setAutoDefault(false);
    btnGenerate->setStyleSheet(QStringLiteral("min-width: 0px; padding: 0px 6px;"));
    btnGenerate->setGeometry(kEditLeft + kPasswordWidth + 6, kRowTop + 2 * kRowStep, kGenerateWidth, kControlHeight);
    btnGenerate->setFocusPolicy(Qt::TabFocus);
    connect(btnGenerate, &QPushButton::clicked, this, &TfrmPassbox::btnGenerateClick);
    // 32 + 80 + 24 + 3 = 139. The word is 12 high and ends at 151, just above the next row at 152.
    // The bar runs from 86 to 294 and the word from 298 to 338, the right edge of the password
    // edit.
    const int strengthTop = kRowTop + 2 * kRowStep + kControlHeight + 3;
    ggStrength = new QProgressBar(pnlContainer);
    ggStrength->setObjectName(QStringLiteral("ggStrength"));
    // One step for each strength level from 0 to 4; the colour table in UpdateStrength has to have
    // an entry for each of them.
    ggStrength->setRange(0, 4);
    ggStrength->setTextVisible(false);
    ggStrength->setGeometry(kEditLeft, strengthTop + 4, kPasswordWidth - 44, kStrengthHeight);
    ggStrength->setFixedHeight(kStrengthHeight);
    lblStrength = new QLabel(pnlContainer);
    lblStrength->setObjectName(QStringLiteral("lblStrength"));
    lblStrength->setFont(FormFont(QStringLiteral("Tahoma"), 11));
    lblStrength->setGeometry(kEditLeft + kPasswordWidth - 40, strengthTop, 40, 12);
    lblStrength->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Both edits are connected because either may be the visible one; UpdateStrength itself reads
    // only the visible edit.
    for (QLineEdit* secret : {editPassword, editUserData})
        connect(secret, &QLineEdit::textChanged, this, &TfrmPassbox::UpdateStrength);
    // `toggled` also fires when code changes the tick, which is why ClearFields blocks it.
    connect(chkDisplayPass, &QCheckBox::toggled, this, &TfrmPassbox::chkDisplayPassClick);

    auto sideButton = [&](const char* name, int row, const QString& text, const QString& hint) {
        auto* button = new QPushButton(text, pnlContainer);
        button->setObjectName(QString::fromLatin1(name));
        button->setToolTip(hint);
        button->setAutoDefault(false);
        // Narrower than a dialog's buttons: they sit beside the edits.
        button->setStyleSheet(QStringLiteral("min-width: 0px; padding: 0px 6px;"));
        button->setGeometry(kSideButtonLeft, kRowTop + row * kRowStep, kSideButtonWidth, kControlHeight);
        button->setFocusPolicy(Qt::TabFocus);
        return button;
    };
    btnCopyUser = sideButton("btnCopyUser", 1, QStringLiteral("复制"), QStringLiteral("复制帐号"));
    // The seconds come from kClipboardMs, so the hint stays right when the constant changes.
    btnCopyPass = sideButton("btnCopyPass", 2, QStringLiteral("复制"),
                            QStringLiteral("复制密码（%1 秒后从剪贴板清除）").arg(kClipboardMs / 1000));
    btnOpenUrl = sideButton("btnOpenUrl", 3, QStringLiteral("打开"), QStringLiteral("在浏览器中打开网址"));
    connect(btnCopyUser, &QPushButton::clicked, this, &TfrmPassbox::btnCopyUserClick);
    connect(btnCopyPass, &QPushButton::clicked, this, &TfrmPassbox::btnCopyPassClick);
    connect(btnOpenUrl, &QPushButton::clicked, this, &TfrmPassbox::btnOpenUrlClick);

    // A copy shows no change on the screen: a short note under the button
    // says that it worked and when the clipboard is cleared.
    lblCopied = new QLabel(pnlContainer);
    lblCopied->setObjectName(QStringLiteral("lblCopied"));
    lblCopied->setTextFormat(Qt::PlainText);
    lblCopied->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblCopied->hide();
    // Separate from TimerClipboard: it only hides the note, and the clipboard is cleared on its
    // own schedule.
    tmCopied = new QTimer(this);
    tmCopied->setObjectName(QStringLiteral("tmCopied"));
    tmCopied->setSingleShot(true);
    tmCopied->setInterval(2500);
    connect(tmCopied, &QTimer::timeout, lblCopied, &QLabel::hide);

    // The chain follows the rows from top to bottom. Both password edits are in it, one after the
    // other; Tab passes over the hidden one, so the order holds with the tick on or off.
    setTabOrder(editSecretName, editUserName);
    setTabOrder(editUserName, btnCopyUser);
    setTabOrder(btnCopyUser, editPassword);
    setTabOrder(editPassword, editUserData);
    setTabOrder(editUserData, btnGenerate);
    setTabOrder(btnGenerate, chkDisplayPass);
    setTabOrder(chkDisplayPass, btnCopyPass);
    setTabOrder(btnCopyPass, editUrl);
    setTabOrder(editUrl, btnOpenUrl);
    setTabOrder(btnOpenUrl, editMemo);
    // Sets the look for an empty password. It has to come after chkDisplayPass is made, since the
    // check box decides which edit is read.
    UpdateStrength();
}

void TfrmPassbox::BuildMenu()
{
    // Has to come first: the lines below add their entries to pmType.
    BuildPopupMenu(QStringLiteral("新建密码项"), QStringLiteral("新建分类"));
    pmType->addSeparator();
    muTypeImport = pmType->addAction(QStringLiteral("导入密码…"));
    muTypeImport->setObjectName(QStringLiteral("muTypeImport"));
    muTypeExport = pmType->addAction(QStringLiteral("导出密码箱…"));
    muTypeExport->setObjectName(QStringLiteral("muTypeExport"));
    connect(muTypeImport, &QAction::triggered, this, &TfrmPassbox::muTypeImportClick);
    connect(muTypeExport, &QAction::triggered, this, &TfrmPassbox::muTypeExportClick);
}

// ---- Store -----------------------------------------------------------------------

void TfrmPassbox::OpenTable(const QString& sessionKey)
{
    // The folder for unsaved data and the writer id are set first, so that the store already has
    // them when it is opened.
    m_store.SetUnsavedFolder(Global().appFolder);
    m_store.SetWriterId(ProgramWriterId(Global().appFolder, Global().dataFolder));
    m_store.OpenStore(Global().dataFolder, Global().passwordSalt, sessionKey);
}

QString TfrmPassbox::StoreFilePath() const
{
    return QDir(Global().dataFolder).filePath(PassboxFileName());
}

// Gives the line edit that has the focus within this window, or null; the memo is not among them.
// QWidget::focusWidget remembers it even while another window is active, where hasFocus would say
// no.
QLineEdit* TfrmPassbox::TypingEdit() const
{
    for (QLineEdit* edit : {editSecretName, editUserName, editPassword, editUserData, editUrl})
        if (edit == window()->focusWidget())
            return edit;
    return nullptr;
}

void TfrmPassbox::ClearFields()
{
    // The next unlock starts with the password masked again.
    {
        // Without the blocker the change of the tick would run chkDisplayPassClick, which decrypts
        // the current entry's password into an edit again. The visibility is therefore switched by
        // hand below.
        const QSignalBlocker block(chkDisplayPass);
        chkDisplayPass->setChecked(false);
    }
    editUserData->setVisible(false);
    editPassword->setVisible(true);
    BlankFields();
    // Does not wait for the timer: a copied secret leaves the clipboard together with the fields.
    TimerClipboardTimer();
    lblCopied->hide();
}

void TfrmPassbox::ApplySkinColors()
{
    const std::optional<SkinColors> colors = SharedSkinColors();
    ApplySearchBoxColor(editQueryName, colors ? std::optional<QColor>(colors->searchBackground) : std::nullopt);
    // Without a skin, or with one that names no valid colour, the tree keeps the selection colours
    // it has.
    if (colors && colors->listActiveBackground.isValid())
        tvType->SetSelectionColors(colors->listActiveBackground, colors->listActiveForeground);
}

// Goes by the tick and not by isVisible(), which is false for both edits while the page itself is
// not shown.
QLineEdit* TfrmPassbox::VisiblePasswordEdit() const
{
    return chkDisplayPass->isChecked() ? editUserData : editPassword;
}

// Emptying the edits fires the change handler, so while a row is current the caller has to hold
// m_loading, or the blanks would end up in that row.
void TfrmPassbox::BlankFields()
{
    ScrubEdit(editPassword);
    ScrubEdit(editUserData);
    editPassword->setPlaceholderText(QString());
    editUserData->setPlaceholderText(QString());
    for (QLineEdit* edit : {editSecretName, editUserName, editUrl})
        edit->clear();
    editMemo->clear();
}

void TfrmPassbox::ShowNode(TDataTreeNode* node)
{
    if (!node) {
        BlankFields();
        return;
    }
    const EntryView entry(*node->GetRow());
    ShowValue(editSecretName, kMaxTitle, entry.Title());
    ShowValue(editUserName, kMaxAccount, entry.Account());
    // `ok` becomes false when the stored cell cannot be decrypted. The edit then stays empty but
    // shows a placeholder that says so, which tells an unreadable password from one that was never
    // set.
    bool ok = true;
    QString password = entry.Password(&ok);
    // Both password edits are scrubbed; only the visible one shows the
    // value, so the hidden one never keeps an old entry's password.
    ScrubEdit(editPassword);
    ScrubEdit(editUserData);
    // An empty value also takes back what an overlong password of the entry shown before may have
    // left: the read-only state and the raised limit.
    ShowValue(editPassword, kMaxPassword, QString());
    ShowValue(editUserData, kMaxPassword, QString());
    ShowValue(VisiblePasswordEdit(), kMaxPassword, password);
    WipeString(password);
    const QString unreadable = ok ? QString() : QStringLiteral("（保存的密码无法解密）");
    editPassword->setPlaceholderText(unreadable);
    editUserData->setPlaceholderText(unreadable);
    ShowValue(editUrl, kMaxUrl, entry.Url());
    const QString note = entry.Note();
    // Set before the text is shown, so that the change signal which follows already finds the memo
    // read-only and an overlong note is not written back.
    editMemo->setReadOnly(note.size() > kMaxNote);
    editMemo->ShowText(note);
}

// Sets what can be used for the selected node. A category has only a name, so just that edit is
// enabled for it; the other fields and their buttons need an entry. Import and export concern the
// whole box and depend on the open store, not on the selection.
void TfrmPassbox::UpdateCommands()
{
    const TDataTreeNode* node = CurrentNode();
    const bool any = node != nullptr;
    const bool entry = any && node->Kind() == NodeKind::Item;
    editSecretName->setEnabled(any);
    for (QWidget* w : std::initializer_list<QWidget*>{editUserName, editPassword, editUserData, editUrl, editMemo, chkDisplayPass,
                                                      btnCopyUser, btnCopyPass, btnGenerate})
        w->setEnabled(entry);
    muTypeImport->setEnabled(m_store.IsOpen());
    muTypeExport->setEnabled(m_store.IsOpen());
    btnOpenUrl->setEnabled(entry && IsOpenableUrl(editUrl->text()));
}

QString TfrmPassbox::NewNodeCaption(int kind) const
{
    return kind == NodeKind::Item ? QStringLiteral("标题") : QStringLiteral("新分类");
}

void TfrmPassbox::FocusNameEdit()
{
    editSecretName->setFocus(Qt::OtherFocusReason);
    // The whole name is selected, so the first key typed replaces the default caption of a new
    // node.
    editSecretName->selectAll();
}

// Null when nothing is selected and also for a category, so the copy and generate handlers need
// only this one test.
TRow* TfrmPassbox::CurrentEntry() const
{
    TRow* row = CurrentRowData();
    return row && EntryView(*row).IsEntry() ? row : nullptr;
}

// ---- Detail form ---------------------------------------------------------------------

void TfrmPassbox::editSecretNameChange(QWidget* edit)
{
    // Only typing by the user goes past this point. Fills by the page itself run with m_loading
    // set and must not write to the row, because an edit is blank for a moment in between.
    if (m_loading)
        return;
    TRow* row = CurrentRowData();
    if (!row)
        return;
    // A stored value longer than the edit allows is shown read-only and
    // never written back.
    if (edit->property("readOnly").toBool())
        return;
    QString text;
    if (auto* line = qobject_cast<QLineEdit*>(edit)) {
        text = line->text();
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(edit)) {
        text = memo->toPlainText();
    }
    EntryView entry(*row);
    // Both edits stand for the same cell; whichever one was typed in seals its text there.
    if (edit == editPassword || edit == editUserData) {
        entry.SetPassword(text);
        WipeString(text);
        // A newly typed password replaces a cell that could not be decrypted, so the note about it
        // no longer applies.
        edit->setProperty("placeholderText", QString());
    } else if (edit == editSecretName) {
        // Through the tree, which shows the new name at once.
        TDataTreeNode* node = CurrentNode();
        tvType->SetNodeText(node, text);
        ShowPath(tvType->GetNodePathString(node));
    } else if (edit == editUserName) {
        entry.SetAccount(text);
    } else if (edit == editUrl) {
        entry.SetUrl(text);
        // The button follows the text while it is typed; on a category, where the edit is
        // disabled, it stays off.
        btnOpenUrl->setEnabled(edit->isEnabled() && IsOpenableUrl(text));
    } else if (edit == editMemo) {
        entry.SetNote(text);
    }
}

void TfrmPassbox::chkDisplayPassClick()
{
    const bool show = chkDisplayPass->isChecked();
    // Read before the switch, because hiding the edit that has the focus makes Qt move it
    // elsewhere. At the end the focus goes to the twin, so typing can go on.
    const bool hadFocus = editPassword->hasFocus() || editUserData->hasFocus();
    editPassword->setVisible(!show);
    editUserData->setVisible(show);
    TRow* row = CurrentRowData();
    {
        // The value is the cell's: the hidden edit is scrubbed and the
        // visible one shows the decrypted cell, so the cell is not rewritten
        // (a cell that cannot be decrypted stays as it is).
        const QScopedValueRollback<bool> guard(m_loading, true);
        QLineEdit* visible = VisiblePasswordEdit();
        QLineEdit* hidden = show ? editPassword : editUserData;
        ScrubEdit(hidden);
        ScrubEdit(visible);
        // Also resets limit and read-only state on both edits, so that a long password leaves
        // nothing behind on the one now hidden.
        ShowValue(hidden, kMaxPassword, QString());
        ShowValue(visible, kMaxPassword, QString());
        // On a category, or with nothing selected, both edits simply stay empty.
        if (row && EntryView(*row).IsEntry()) {
            QString password = EntryView(*row).Password();
            ShowValue(visible, kMaxPassword, password);
            WipeString(password);
        }
    }
    if (hadFocus)
        VisiblePasswordEdit()->setFocus(Qt::OtherFocusReason);
}

void TfrmPassbox::btnCopyUserClick()
{
    TRow* row = CurrentEntry();
    if (!row)
        return;
    QString text = EntryView(*row).Account();
    PutOnClipboard(text, btnCopyUser);
}

void TfrmPassbox::btnCopyPassClick()
{
    TRow* row = CurrentEntry();
    if (!row)
        return;
    // Taken from the entry and not from an edit, so the button works the same whether the password
    // is masked or shown.
    QString text = EntryView(*row).Password();
    PutOnClipboard(text, btnCopyPass);
}

// The single way for account and password onto the clipboard. It wipes `text`, so the caller must
// pass a copy that it no longer needs. An empty text changes nothing: what is on the clipboard
// stays and no timer starts.
void TfrmPassbox::PutOnClipboard(QString& text, const QWidget* button)
{
    if (text.isEmpty())
        return;
    Services().clipboard->PutSecret(text);
    WipeString(text);
    m_clipboardHeld = true;
    // Starting a running timer begins the time anew, so after a second copy the new text gets its
    // full time and is not cut short by the first.
    TimerClipboard->start(kClipboardMs);
    ShowCopiedNote(button);
}

void TfrmPassbox::ShowCopiedNote(const QWidget* button)
{
    lblCopied->setText(QStringLiteral("已复制，%1秒后清除").arg(kClipboardMs / 1000));
    const int width = lblCopied->sizeHint().width();
    // QRect::right() and bottom() are the last pixel inside, hence the + 1 below. For the account
    // button, 472 to 528 wide and 72 to 96 high, a note 130 wide gets left 398 and top 96, and its
    // 16 pixels end at 112, where the next row starts.
    const QRect b = button->geometry();
    // In the free band below the button, its right edge on the button's.
    lblCopied->setGeometry(b.right() + 1 - width, b.bottom() + 1, width, kRowStep - kControlHeight);
    lblCopied->show();
    lblCopied->raise();
    tmCopied->start();
}

// Called by the timer, and directly when the fields are cleared or the page goes away. The timer
// is stopped first, so no late shot follows a direct call, and m_clipboardHeld keeps it from
// touching the clipboard when nothing was copied from here.
void TfrmPassbox::TimerClipboardTimer()
{
    TimerClipboard->stop();
    if (!m_clipboardHeld)
        return;
    m_clipboardHeld = false;
    // Leaves alone anything the user copied since.
    Services().clipboard->ClearSecret();
}

// Shows a stored value without cutting it. With a limit of 100 and a value of 130 characters the
// edit becomes read-only and its limit is raised to 130. Both are set before the text: setText
// would otherwise cut the value to the old limit, and the change handler, which runs on it, would
// write the cut value back.
void TfrmPassbox::ShowValue(QLineEdit* edit, int limit, const QString& text)
{
    const bool tooLong = text.size() > limit;
    edit->setReadOnly(tooLong);
    LimitInput(edit, tooLong ? int(text.size()) : limit);
    edit->setText(text);
}

void TfrmPassbox::UpdateStrength()
{
    QString password = VisiblePasswordEdit()->text();
    const PasswordStrength strength = EstimateStrength(password);
    WipeString(password);
    ggStrength->setValue(static_cast<int>(strength.level));
    lblStrength->setText(StrengthWord(strength.level));
    // Indexed by the level, 0 to 4. The empty first entry is the case without a password: a
    // transparent bar and no colour for the word.
    static const char* colours[] = {"", "#C0392B", "#D98A3A", "#3B8E3B", "#1E6B1E"};
    const QString colour = QString::fromLatin1(colours[static_cast<int>(strength.level)]);
    // A thin track in the skin's line tone; the filled part in the level's
    // colour (none while there is no password).
    ggStrength->setStyleSheet(
        QStringLiteral("QProgressBar { border: none; border-radius: 2px; background: #E0E0E0; min-height: 0px;"
                       " max-height: %1px; }"
                       "QProgressBar::chunk { border-radius: 2px; background: %2; }")
            .arg(kStrengthHeight)
            .arg(colour.isEmpty() ? QStringLiteral("transparent") : colour));
    lblStrength->setStyleSheet(colour.isEmpty() ? QString() : QStringLiteral("color: %1;").arg(colour));
}

void TfrmPassbox::btnGenerateClick()
{
    if (!CurrentEntry())
        return;
    // Taken before the dialog, whose own event loop lets a lock or a change of selection happen in
    // the meantime; the ticket is what the row is checked against afterwards.
    const NodeTicket ticket = TicketForCurrentNode();
    std::optional<QString> generated = AskGeneratedPassword(window(), chkDisplayPass->isChecked());
    // A lock while the dialog was up closed the store (and an unlock may have
    // opened it again): the password goes only into the entry it was made for.
    if (!generated || !RowIfStillCurrent(ticket)) {
        if (generated)
            WipeString(*generated);
        return;
    }
    QLineEdit* visible = VisiblePasswordEdit();
    // Lifts the read-only state and the raised limit that an overlong stored password leaves on
    // the edit; with them the change handler would ignore the new password.
    ShowValue(visible, kMaxPassword, QString());
    visible->setText(*generated); // the change handler seals it into the entry
    WipeString(*generated);
    visible->setFocus(Qt::OtherFocusReason);
}

void TfrmPassbox::muTypeImportClick()
{
    if (!m_store.IsOpen())
        return;
    try {
        const bool imported = ShowPassboxImportDialog(m_store, window());
        // The new rows are in the table; the tree shows them after a reload.
        if (imported)
            FillTree();
    } catch (const std::exception& e) {
        ShowError(ErrorText(e));
        // The import may have put rows into the table before it failed, so the tree is filled
        // again here too.
        FillTree();
    }
}

void TfrmPassbox::muTypeExportClick()
{
    if (!m_store.IsOpen())
        return;
    try {
        // The result is not needed: an export changes no rows, so there is nothing to reload,
        // whether it was done or cancelled.
        ShowPassboxExportDialog(m_store, window());
    } catch (const std::exception& e) {
        ShowError(ErrorText(e));
    }
}

// Accepts only a complete address with a host and one of three schemes. A bare host name without a
// scheme is parsed as a path, has no host and is refused, and so is a file path. QUrl gives the
// scheme in lower case, so "HTTPS" passes as well.
bool TfrmPassbox::IsOpenableUrl(const QString& address)
{
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("ftp");
}

void TfrmPassbox::btnOpenUrlClick()
{
    const QString address = editUrl->text().trimmed();
    if (!IsOpenableUrl(address))
        return;
    // Parsed from the same trimmed text and in the same strict mode as the check, so what is
    // opened is what was checked.
    if (!Services().shell->OpenUrl(QUrl(address, QUrl::StrictMode)))
        ShowWarning(QStringLiteral("无法打开网址“%1”：没有找到可以打开它的浏览器。").arg(address));
}

ColumnSet TfrmPassbox::SearchSkipColumns() const
{
    // Column 12 holds ciphertext: a few letters could match a fragment of it,
    // and a password must not be found by its plain text either.
    return Columns({kColPassword});
}

// ---- Layout ------------------------------------------------------------------------------

void TfrmPassbox::CenterDetail()
{
    // The side margins are equal: in a panel 736 wide the container of 536 starts at (736 - 536) /
    // 2 = 100.
    const int left = (pnlDetail->width() - pnlContainer->width()) / 2;
    pnlContainer->setGeometry(left, 0, pnlContainer->width(), pnlDetail->height());
}

void TfrmPassbox::ShowPath(const QString& text)
{
    // The full text is kept apart from the label, which may show a shortened form. An empty path
    // shows the caption without a tooltip.
    m_pathText = text.isEmpty() ? QStringLiteral("路径") : text;
    lblPath->setToolTip(text);
    ArrangeHeader();
}

void TfrmPassbox::ArrangeHeader()
{
    // Runs already while the page is being built, when some of these do not exist yet.
    if (!pnlHeader || !sbQuery || !pnlDetail)
        return;
    const int w = pnlHeader->width();
    const int top = (kHeaderHeight - kControlHeight) / 2;
    // From the right: the search button (its right edge on the detail
    // panel's, as the contacts page's last button), a gap, the search box
    // and its close button.
    int x = w - 28;
    sbQuery->setGeometry(x, top, 28, kControlHeight);
    // Follows the left edge of whatever was placed last. With a header 800 wide the search button
    // is at 772, the box at 772 - 156 = 616 and its close button at 616 - 26 = 590; the path label
    // may then reach up to 8 pixels before 590.
    int leftmost = x;
    if (editQueryName->isVisible()) {
        const int boxWidth = 150;
        x -= 6 + boxWidth;
        editQueryName->setGeometry(x, top, boxWidth, kControlHeight);
        leftmost = x;
    }
    if (sbClearQuery->isVisible()) {
        x -= 2 + kControlHeight;
        sbClearQuery->setGeometry(x, top, kControlHeight, kControlHeight);
        leftmost = x;
    }
    if (lblQueryMiss->isVisible()) {
        const int noteWidth = lblQueryMiss->sizeHint().width();
        const int noteHeight = lblQueryMiss->sizeHint().height();
        x -= 8 + noteWidth;
        lblQueryMiss->setGeometry(x, (kHeaderHeight - noteHeight) / 2, noteWidth, noteHeight);
        leftmost = x;
    }
    const int labelHeight = lblType->sizeHint().height();
    const int labelTop = (kHeaderHeight - labelHeight) / 2;
    lblType->setGeometry(6, labelTop, lblType->sizeHint().width(), labelHeight);
    // The edge of the detail panel is mapped to the page and then to the header, since the two
    // panels have different parents.
    const int pathLeft = pnlDetail->mapTo(this, QPoint(0, 0)).x() - pnlHeader->x() + 6;
    // On a narrow page with the search open the difference can fall below zero, which is no valid
    // width.
    const int pathWidth = std::max(0, leftmost - 8 - pathLeft);
    lblPath->setGeometry(pathLeft, labelTop, pathWidth, labelHeight);
    // Shortened from the full text each time, so the path grows back when there is room again. The
    // cut is on the left, which keeps the innermost category readable.
    lblPath->setText(lblPath->fontMetrics().elidedText(m_pathText, Qt::ElideLeft, pathWidth));
}

void TfrmPassbox::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    ArrangeHeader();
}

void TfrmPassbox::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // isVisible() is false for the header's controls until the page is shown, so an earlier layout
    // left no room for them.
    ArrangeHeader();
}

// Handles the events of the two password edits that could carry text out of them; true means that
// the edit must not see the event any more. Copy and cut keys, including Ctrl+Insert and
// Shift+Delete, go to PutOnClipboard. Other keys and the end of a mouse selection go to
// SelectingKey.
bool TfrmPassbox::SecretEditEvent(QLineEdit* edit, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::ShortcutOverride || type == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QKeyCombination combo = key->keyCombination();
        const bool copy = key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
                          combo == QKeyCombination(Qt::ControlModifier, Qt::Key_Insert) ||
                          combo == QKeyCombination(Qt::ShiftModifier, Qt::Key_Delete);
        if (!copy)
            return SelectingKey(edit, event);
        // Accepting the ShortcutOverride makes Qt deliver the stroke as a key press to this edit
        // and not trigger a shortcut with the same keys.
        event->accept();
        // One stroke arrives as an override and then as a press; acting on the press alone copies
        // once.
        if (type == QEvent::KeyPress) {
            // Cut copies only: the stored password is not changed by it.
            QString text = edit->selectedText();
            // Only the selected part is copied. Without a selection the text is empty and the
            // clipboard keeps what it has.
            PutOnClipboard(text, btnCopyPass);
        }
        return true;
    }
    if (type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
        return false;
    return SelectingKey(edit, event);
}

bool TfrmPassbox::SelectingKey(QLineEdit* edit, QEvent* event)
{
    // Mouse selections (drag, double click) and shift-arrow selections: the
    // edit's own handling puts the selected text into the primary selection
    // on X11. It runs here, and whatever of ours is there is taken out again
    // before any other program can ask for it.
    if (m_inSecretEvent || event->type() == QEvent::ShortcutOverride)
        return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Where the platform has no primary selection there is nothing to take back, and the edit gets
    // its event in the ordinary way.
    if (!clipboard || !clipboard->supportsSelection())
        return false;
    {
        const QScopedValueRollback<bool> guard(m_inSecretEvent, true);
        QCoreApplication::sendEvent(edit, event);
    }
    // Cleared only when this program owns it, so text selected in another program stays available.
    if (clipboard->ownsSelection())
        clipboard->clear(QClipboard::Selection);
    // The edit has already handled the event; passing it on would type the same letter twice.
    return true;
}

bool TfrmPassbox::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == editPassword || watched == editUserData) &&
        SecretEditEvent(static_cast<QLineEdit*>(watched), event))
        return true;
    // Move counts as well as Resize, because the path label depends on where the panel starts and
    // not only on its width.
    if (watched == pnlDetail && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        CenterDetail();
        ArrangeHeader();
    } else if (watched == pnlHeader && event->type() == QEvent::Resize) {
        ArrangeHeader();
    }
    // What was not consumed above still goes to the base class, also after a new layout.
    return TTreePage::eventFilter(watched, event);
}

} // namespace nimbrel
