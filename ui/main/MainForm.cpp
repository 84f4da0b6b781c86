#include "ui/main/MainForm.h"

#include "core/AssistQueue.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/Error.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "core/SyncFolder.h"
#include "core/UnsavedChanges.h"
#include "platform/FreeMemory.h"
#include "platform/InputClock.h"
#include "platform/SessionEvents.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/Shell.h"
#include "platform/Window.h"
#include "settings/PasswordChange.h"
#include "settings/PasswordElsewhere.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "skins/SkinTable.h"
#include "ui/main/HostedView.h"
#include "ui/main/NimbrelApplication.h"
#include "ui/dialogs/ModalDialog.h"
#include "ui/dialogs/PasswordEdit.h"
#include "ui/dialogs/StoreDialogs.h"

#include <QAbstractEventDispatcher>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

namespace nimbrel {

namespace {

constexpr int kTitleHeight = 26;   // the caption area, below the 1 px frame
constexpr int kEdgeMargin = 4;     // how close to an edge a drag resizes
constexpr int kPanelEditWidth = 190;
constexpr int kPanelEditHeight = 24;

// Non-owning. It is set at the start of the constructor, so Instance() may return a window still
// being built, and cleared by the destructor.
TfrmMain* g_instance = nullptr;

QToolButton* TitleButton(QWidget* parent, const char* name, int width)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->resize(width, 19);
    // Reachable with Tab (Space presses them), like every other command.
    b->setFocusPolicy(Qt::TabFocus);
    b->setAutoRaise(true);
    return b;
}

int PageIndex(MainPage page) { return static_cast<int>(page); }

bool IsMouseEvent(const QEvent& event)
{
    switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
        return true;
    default:
        return false;
    }
}

} // namespace

TfrmMain* TfrmMain::Instance() { return g_instance; }

TfrmMain::TfrmMain(MainWindowSetup setup, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), m_setup(std::move(setup))
{
    g_instance = this;
    SetMainWindowHost(this);
    setObjectName(QStringLiteral("frmMain"));
    setAttribute(Qt::WA_StyledBackground, true);
    setMouseTracking(true);
    // The smallest size at which no page clips a label or a field in any
    // skin: the password page's fixed-width fields beside the tree at its
    // usual width, and its note field (the address book scrolls).
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    TDataTable& config = *Global().config;

    m_moduleMask = int(config.GetProp(slot::ModuleMask).GetValue());

    // The skin comes first: every form built below applies it.
    m_skin = std::make_unique<TSkinData>();
    const QString skinFolder =
        m_setup.skinFolder.isEmpty() ? Global().resourceFolder + QStringLiteral("Skin") : m_setup.skinFolder;
    m_skins = std::make_unique<TSkinTable>(config, *m_skin, skinFolder);
    m_skins->LoadTable();
    m_skins->LoadConfiguredSkin();
    SetSharedSkin(m_skin.get(), m_skins.get());

    BuildFrame();
    BuildPasswordPanel();
    BuildMenu();
    m_skin->ApplyTo(this, true);
    connect(m_skin.get(), &TSkinData::Changed, this, [this] {
        setWindowIcon(m_skin->Icon(QStringLiteral("app")));
        imgPassKey->setPixmap(m_skin->Icon(QStringLiteral("lock")).pixmap(16, 16));
    });
    setWindowIcon(m_skin->Icon(QStringLiteral("app")));
    imgPassKey->setPixmap(m_skin->Icon(QStringLiteral("lock")).pixmap(16, 16));

    // Position: centred on the first start, the stored one afterwards.
    resize(kDesignWidth, kDesignHeight);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize screenSize = screen ? screen->geometry().size() : QSize(kDesignWidth, kDesignHeight);
    QList<QRect> screenAreas;
    for (const QScreen* s : QGuiApplication::screens())
        screenAreas.append(s->availableGeometry());
    move(PlaceWindow(config, screenSize, size(), screenAreas));

    SetTransparency(config.GetProp(slot::Transparent).GetAsBool(),
                    int(config.GetProp(slot::TransparencyLevel).GetValue()));

    setWindowTitle(kDisplayTitle);
    lblTitle->setText(kDisplayTitle);

    ArrangeControls();
    CreateModuleViews();
    ApplyViewColors();
    UpdateModuleTabs();
    ApplyAlwaysOnTop();

    // The page of the last run (a page whose module is off is skipped).
    const int page = int(config.GetProp(slot::ActivePage).GetValue());
    if (page >= 0 && page < pgMain->count() && pgMain->isTabVisible(page))
        pgMain->setCurrentIndex(page);
    pgMainChange();

    // The periodic save, and the idle watchdog that runs while unlocked.
    tmPeriodicSave = new QTimer(this);
    tmPeriodicSave->setObjectName(QStringLiteral("Timer3")); // the name tests find it by
    tmPeriodicSave->setInterval(10000);
    connect(tmPeriodicSave, &QTimer::timeout, this, &TfrmMain::PeriodicSaveTimer);
    TimerEffect = new QTimer(this);
    TimerEffect->setObjectName(QStringLiteral("TimerEffect"));
    TimerEffect->setInterval(1000);
    connect(TimerEffect, &QTimer::timeout, this, &TfrmMain::TimerEffectTimer);
    if (HasSessionKey()) {
        m_idle.Reset();
        TimerEffect->start();
    } else {
        SetViewsEnabled(false);
    }

    // The session's own lock and the machine's sleep lock the window too.
    connect(Services().session, &ISessionEvents::LockRequested, this, &TfrmMain::SessionLockRequested);

    // 9. Start bookkeeping.
    RecordStart(config, CurrentDateTime());

    tmPeriodicSave->start();

    btnMenu->setToolTip(QStringLiteral("主菜单"));
    btnMinimize->setToolTip(QStringLiteral("最小化"));
    btnMaximize->setToolTip(QStringLiteral("最大化"));
    btnClose->setToolTip(QStringLiteral("关闭窗口"));

    // The views refresh their button states whenever the event queue runs dry.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TfrmMain::ApplicationIdle);

    // The pages opened their stores: what the login took over from before a
    // password change elsewhere is under the new key now.
    if (HasSessionKey()) {
        QString sessionKey = SessionKeyText();
        ForgetPreviousLoginIfDone(ProgramOldKeyFolders(), sessionKey);
        WipeString(sessionKey);
    }
    m_ready = true;
}

TfrmMain::~TfrmMain()
{
    if (tmPeriodicSave)
        tmPeriodicSave->stop();
    if (TimerEffect)
        TimerEffect->stop();
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        disconnect(dispatcher, nullptr, this, nullptr);

    const QPoint topLeft = (isMaximized() || isMinimized()) && normalGeometry().isValid()
                               ? normalGeometry().topLeft()
                               : pos();
    const int page = pgMain->currentIndex() < 0 ? 0 : pgMain->currentIndex();

    // The views close (and so save) their stores.
    m_moduleMask = 0;
    CreateModuleViews();

    if (SharedSkin() == m_skin.get())
        SetSharedSkin(nullptr);
    m_skins.reset();

    if (Global().config) {
        TDataTable& config = *Global().config;
        try {
            RecordExit(config, topLeft, page, CurrentDateTime());
        } catch (const std::exception&) {
            // The record is saved below whatever happened here.
        }
        try {
            config.Save();
        } catch (const std::exception& e) {
            if (!m_discardAgreed)
                NimbrelApplication::ReportError(ErrorText(e));
        }
        Global().config.reset();
    }
    if (g_instance == this)
        g_instance = nullptr;
    if (MainWindowHost() == this)
        SetMainWindowHost(nullptr);
}

// ---- Building the window ----------------------------------------------------

void TfrmMain::BuildFrame()
{
    pnlTitle = new QWidget(this);
    pnlTitle->setObjectName(QStringLiteral("pnlTitle"));
    pnlTitle->setAttribute(Qt::WA_StyledBackground, true);
    pnlTitle->setMouseTracking(true);
    pnlTitle->installEventFilter(this);

    imgTitleIcon = new QLabel(pnlTitle);
    imgTitleIcon->setObjectName(QStringLiteral("Image1")); // the name skins style it by
    imgTitleIcon->setGeometry(5, 4, 16, 16); // 6, 5 in the window
    imgTitleIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    lblTitle = new QLabel(pnlTitle);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    lblTitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    lblTitle->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    btnMenu = TitleButton(pnlTitle, "btnMenu", 30);
    btnMinimize = TitleButton(pnlTitle, "btnMinimize", 28);
    btnMaximize = TitleButton(pnlTitle, "btnMaximize", 28);
    btnClose = TitleButton(pnlTitle, "btnClose", 40);
    SetSkinElement(btnMenu, QStringLiteral("menubutton2"));
    SetSkinElement(btnMinimize, QStringLiteral("minimizebutton2"));
    SetSkinElement(btnMaximize, QStringLiteral("maximizebutton2"));
    SetSkinElement(btnClose, QStringLiteral("closebutton2"));
    connect(btnMenu, &QToolButton::clicked, this, &TfrmMain::btnMenuClick);
    connect(btnMinimize, &QToolButton::clicked, this, &TfrmMain::btnMinimizeClick);
    connect(btnMaximize, &QToolButton::clicked, this, &TfrmMain::btnMaximizeClick);
    connect(btnClose, &QToolButton::clicked, this, &QWidget::close);

    pgMain = new QTabWidget(this);
    pgMain->setObjectName(QStringLiteral("pgMain"));
    SetSkinElement(pgMain, QStringLiteral("tab"));
    pgMain->setUsesScrollButtons(false);
    pgMain->setFocusPolicy(Qt::NoFocus);
    tabContact = new QWidget;
    tabContact->setObjectName(QStringLiteral("tabContact"));
    tabPassbox = new QWidget;
    tabPassbox->setObjectName(QStringLiteral("tabPassbox"));
    for (QWidget* tab : {tabContact, tabPassbox}) {
        auto* layout = new QVBoxLayout(tab);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        tab->installEventFilter(this);
    }
    pgMain->addTab(tabContact, QStringLiteral("     通讯录     "));
    pgMain->addTab(tabPassbox, QStringLiteral("     密码箱     "));
    connect(pgMain, &QTabWidget::currentChanged, this, [this] { pgMainChange(); });

    lblCorner = new QLabel(this);
    lblCorner->setObjectName(QStringLiteral("lblCorner"));
    SetSkinElement(lblCorner, QStringLiteral("rightbottomlabel"));
    lblCorner->resize(14, 14);
    lblCorner->setCursor(Qt::SizeFDiagCursor);
    lblCorner->installEventFilter(this);
}

void TfrmMain::BuildPasswordPanel()
{
    pnlPassword = new QFrame(this);
    pnlPassword->setObjectName(QStringLiteral("pnlPassword"));
    SetSkinElement(pnlPassword, QStringLiteral("panel"));
    pnlPassword->setFrameShape(QFrame::StyledPanel);
    pnlPassword->hide();
    pnlPassword->installEventFilter(this);

    imgPassKey = new QLabel(pnlPassword);
    imgPassKey->setObjectName(QStringLiteral("imgPassKey"));
    imgPassKey->resize(16, 16);
    imgPassKey->setToolTip(QStringLiteral("请输入登录密码"));

    lblErrPass = new QLabel(QStringLiteral("密码错了"), pnlPassword);
    lblErrPass->setObjectName(QStringLiteral("lblErrPass"));
    lblErrPass->setAlignment(Qt::AlignCenter);
    lblErrPass->setStyleSheet(QStringLiteral("color: #800000;"));
    lblErrPass->resize(kPanelEditWidth, 16);
    lblErrPass->hide();

    lblLocked = new QLabel(QStringLiteral("已锁定"), pnlPassword);
    lblLocked->setObjectName(QStringLiteral("lblLocked"));
    lblLocked->setAlignment(Qt::AlignCenter);
    QFont lockedFont = lblLocked->font();
    lockedFont.setPointSizeF(lockedFont.pointSizeF() * 1.4);
    lockedFont.setBold(true);
    lblLocked->setFont(lockedFont);

    editPass = new QLineEdit(pnlPassword);
    editPass->setObjectName(QStringLiteral("editPass"));
    SetSkinElement(editPass, QStringLiteral("edit"));
    editPass->setEchoMode(QLineEdit::Password);
    editPass->setMaxLength(16);
    editPass->setPlaceholderText(QStringLiteral("请输入登录密码"));
    editPass->resize(kPanelEditWidth, kPanelEditHeight);
    connect(editPass, &QLineEdit::textChanged, this, [this] { editPassChange(); });
    connect(editPass, &QLineEdit::returnPressed, this, [this] { editPassKeyPress(); });
}

void TfrmMain::BuildMenu()
{
    pmMenu = new QMenu(this);
    pmMenu->setObjectName(QStringLiteral("pmMenu"));
    connect(pmMenu, &QMenu::aboutToShow, this, &TfrmMain::pmMenuPopup);

    auto add = [](QMenu* menu, const char* name, const QString& caption) {
        QAction* a = menu->addAction(caption);
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };

    muAlwaysTop = add(pmMenu, "muAlwaysTop", QStringLiteral("总在最前"));
    muAlwaysTop->setCheckable(true);
    connect(muAlwaysTop, &QAction::triggered, this, &TfrmMain::muAlwaysTopClick);
    muLockNow = add(pmMenu, "muLockNow", QStringLiteral("立即锁定"));
    muLockNow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    connect(muLockNow, &QAction::triggered, this, &TfrmMain::muLockNowClick);
    pmMenu->addSeparator()->setObjectName(QStringLiteral("N8"));
    muOption = add(pmMenu, "muOption", QStringLiteral("软件设置"));
    muOption->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(muOption, &QAction::triggered, this, &TfrmMain::muOptionClick);
    muData = add(pmMenu, "muData", QStringLiteral("数据备份"));
    connect(muData, &QAction::triggered, this, [this] {
        if (m_hooks.backup && !IsLocked())
            m_hooks.backup();
    });
    muSyncNow = add(pmMenu, "muSyncNow", QStringLiteral("立即同步"));
    connect(muSyncNow, &QAction::triggered, this, &TfrmMain::SyncNow);

    muSkin = pmMenu->addMenu(QStringLiteral("皮肤"));
    muSkin->setObjectName(QStringLiteral("muSkin"));
    muSkin->menuAction()->setObjectName(QStringLiteral("muSkinItem"));
    muSkinGroup = new QActionGroup(muSkin);
    muSkinGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    const QString captions[3] = {QStringLiteral("魅力淡蓝"), QStringLiteral("简明银灰"), QStringLiteral("曙光银白")};
    for (int i = 0; i < 3; ++i) {
        QAction* entry = muSkin->addAction(captions[i]);
        entry->setObjectName(QStringLiteral("muSkin%1").arg(i));
        entry->setCheckable(true);
        entry->setData(i);   // the row of the skins table
        muSkinGroup->addAction(entry);
        muSkinEntries[size_t(i)] = entry;
    }
    connect(muSkin, &QMenu::aboutToShow, this, &TfrmMain::muSkinClick);
    connect(muSkinGroup, &QActionGroup::triggered, this, &TfrmMain::muSkin0Click);

    QAction* help = add(pmMenu, "muHelp", QStringLiteral("帮助"));
    connect(help, &QAction::triggered, this, &TfrmMain::muHelpClick);
    pmMenu->addSeparator()->setObjectName(QStringLiteral("N2"));

    QMenu* soft = pmMenu->addMenu(QStringLiteral("软件"));
    soft->setObjectName(QStringLiteral("N9"));
    muCheckUpdate = add(soft, "muCheckUpdate", QStringLiteral("检查更新"));
    connect(muCheckUpdate, &QAction::triggered, this, [this] {
        if (m_hooks.checkUpdate && !IsLocked())
            m_hooks.checkUpdate();
    });
    soft->addSeparator()->setObjectName(QStringLiteral("N1"));
    muForum = add(soft, "muForum", QStringLiteral("问题建议"));
    QAction* forum = muForum;
    connect(forum, &QAction::triggered, this, &TfrmMain::muForumClick);
    muSupport = add(soft, "muSupport", QStringLiteral("赞助开发"));
    QAction* support = muSupport;
    connect(support, &QAction::triggered, this, &TfrmMain::muSupportClick);
    soft->addSeparator()->setObjectName(QStringLiteral("N3"));
    muAbout = add(soft, "muAbout", QStringLiteral("关于"));
    connect(muAbout, &QAction::triggered, this, [this] {
        if (m_hooks.about)
            m_hooks.about();
    });

    muClose = add(pmMenu, "muClose", QStringLiteral("退出"));
    muClose->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(muClose, &QAction::triggered, this, &QWidget::close);

    // The shortcuts work with the menu closed: the window carries the items
    // too. F10 opens the menu (as does Alt pressed and released alone).
    for (QAction* a : {muLockNow, muOption, muClose}) {
        a->setShortcutContext(Qt::WindowShortcut);
        addAction(a);
    }
    auto* openMenu = new QAction(this);
    openMenu->setObjectName(QStringLiteral("muOpenMenu"));
    openMenu->setShortcut(QKeySequence(Qt::Key_F10));
    openMenu->setShortcutContext(Qt::WindowShortcut);
    connect(openMenu, &QAction::triggered, this, &TfrmMain::btnMenuClick);
    addAction(openMenu);
    UpdateHookedItems();
}

void TfrmMain::SetMenuHooks(MainMenuHooks hooks)
{
    m_hooks = std::move(hooks);
    UpdateHookedItems();
}

void TfrmMain::UpdateHookedItems()
{
    // While locked only the about box, the help, the skins and exit work:
    // nothing that reads or writes the data, changes settings or opens pages.
    const bool unlocked = HasSessionKey();
    muAlwaysTop->setEnabled(unlocked);
    muOption->setEnabled(unlocked && (bool(m_hooks.options) || bool(m_hooks.colorEditor)));
    muData->setEnabled(unlocked && bool(m_hooks.backup));
    muSyncNow->setVisible(m_hooks.syncNow && m_hooks.syncAvailable && m_hooks.syncAvailable());
    muSyncNow->setEnabled(unlocked && bool(m_hooks.syncNow));
    muCheckUpdate->setEnabled(unlocked && bool(m_hooks.checkUpdate));
    muForum->setEnabled(unlocked);
    muSupport->setEnabled(unlocked);
    muAbout->setEnabled(bool(m_hooks.about));
}

// ---- Views -------------------------------------------------------------------

bool TfrmMain::ModuleEnabled(MainPage page) const
{
    return (m_moduleMask & (page == MainPage::Contacts ? kModuleContacts : kModulePassbox)) != 0;
}

QWidget* TfrmMain::PageWidget(MainPage page) const
{
    return page == MainPage::Contacts ? tabContact : tabPassbox;
}

IHostedView* TfrmMain::View(MainPage page) const { return m_views[size_t(PageIndex(page))].get(); }

// Brings the views in line with the module mask and may be called repeatedly: an existing view of
// an enabled module is kept, a missing one is made by its factory, and one whose module is off is
// closed and destroyed. A page without a factory, or whose factory returns null, stays empty and
// is tried again on the next call.
void TfrmMain::CreateModuleViews()
{
    for (MainPage page : {MainPage::Contacts, MainPage::Passbox}) {
        auto& view = m_views[size_t(PageIndex(page))];
        if (!ModuleEnabled(page)) {
            if (view)
                DestroyView(page, true);
            continue;
        }
        if (view)
            continue;
        const auto& factory = page == MainPage::Contacts ? m_setup.contactsView : m_setup.passboxView;
        if (!factory)
            continue;
        view = factory(PageWidget(page));
        if (!view)
            continue;
        if (QWidget* w = view->Widget()) {
            PageWidget(page)->layout()->addWidget(w);
            w->show();
        }
    }
}

void TfrmMain::DestroyView(MainPage page, bool reportErrors)
{
    auto& view = m_views[size_t(PageIndex(page))];
    if (!view)
        return;
    try {
        view->CloseStore();
    } catch (const std::exception& e) {
        if (reportErrors && !m_discardAgreed)
            NimbrelApplication::ReportError(ErrorText(e));
    }
    view.reset();
}

void TfrmMain::UpdateModuleTabs()
{
    pgMain->setTabVisible(PageIndex(MainPage::Contacts), ModuleEnabled(MainPage::Contacts));
    pgMain->setTabVisible(PageIndex(MainPage::Passbox), ModuleEnabled(MainPage::Passbox));
    pgMainChange();
}

void TfrmMain::ApplyViewColors()
{
    for (auto& view : m_views)
        if (view)
            view->ApplySkinColors();
}

void TfrmMain::SetViewsEnabled(bool enabled)
{
    for (auto& view : m_views)
        if (view && view->Widget())
            view->Widget()->setEnabled(enabled);
    // Locking again makes no sense while locked.
    if (muLockNow)
        muLockNow->setEnabled(enabled);
}

void TfrmMain::ApplicationIdle()
{
    if (m_inIdleRefresh)
        return;
    IHostedView* view = m_pageCode == PageContacts  ? View(MainPage::Contacts)
                        : m_pageCode == PagePassbox ? View(MainPage::Passbox)
                                                    : nullptr;
    if (!view)
        return;
    m_inIdleRefresh = true;
    try {
        view->IdleRefresh();
    } catch (const std::exception& e) {
        NimbrelApplication::ReportError(ErrorText(e));
    }
    m_inIdleRefresh = false;
}

// ---- Layout ------------------------------------------------------------------

void TfrmMain::ArrangeControls()
{
    const int W = width();
    const int H = height();
    pnlTitle->setGeometry(1, 1, W - 2, kTitleHeight);

    // Window coordinates as the layout defines them; the title bar starts at 1, 1.
    const int closeLeft = W - btnClose->width() - 5;
    // Placed from right to left, each button overlapping its neighbour by 1 px. At a width of 800
    // and the button widths given in BuildFrame, the window positions are 755 for close, 728 for
    // maximize, 701 for minimize and 672 for the menu; less the title bar's offset of 1 they
    // become 754, 727, 700 and 671.
    const int maxLeft = closeLeft - btnMaximize->width() + 1;
    const int minLeft = maxLeft - btnMinimize->width() + 1;
    const int menuLeft = minLeft - btnMenu->width() + 1;
    btnClose->move(closeLeft - 1, 0);
    btnMaximize->move(maxLeft - 1, 0);
    btnMinimize->move(minLeft - 1, 0);
    btnMenu->move(menuLeft - 1, 0);
    // Ends 4 px before the menu button: 642 wide at a window width of 800. qMax keeps the width
    // from going negative in a very narrow window.
    lblTitle->setGeometry(25, 0, qMax(0, menuLeft - 1 - 25 - 4), kTitleHeight);

    pgMain->setGeometry(6, 27, W - 12, H - 55);
    lblCorner->move(W - lblCorner->width(), H - lblCorner->height());
    lblCorner->raise();
    ArrangePanel();
}

void TfrmMain::ArrangePanel()
{
    if (!pnlPassword || !pgMain)
        return;
    QWidget* page = pgMain->currentWidget() ? pgMain->currentWidget() : tabContact;
    // The panel is a child of the window, not of the page, so the page's rectangle is converted to
    // window coordinates; the panel then lies exactly over the page.
    QRect area(page->mapTo(this, QPoint(0, 0)), page->size());
    if (!page->isVisible() && !isVisible()) {
        // Before the first show the page has no geometry yet: the area below the tabs.
        area = QRect(pgMain->x() + 1, pgMain->y() + 24, pgMain->width() - 2, pgMain->height() - 25);
    }
    pnlPassword->setGeometry(area);
    pnlPassword->raise();
}

void TfrmMain::pnlPasswordResize()
{
    const int w = pnlPassword->width();
    const int h = pnlPassword->height();
    const int left = (w - editPass->width()) / 2 + 10;
    const int top = (h - editPass->height()) / 2 - 20;
    editPass->move(left, top);
    lblErrPass->setGeometry(left, top - 25, editPass->width(), 16);
    const int lockedHeight = lblLocked->sizeHint().height();
    lblLocked->setGeometry(left - 25, top - 33 - lockedHeight, editPass->width() + 25, lockedHeight);
    imgPassKey->move(left - 25, top + (editPass->height() - imgPassKey->height()) / 2);
}

void TfrmMain::FormResize()
{
    ArrangeControls();
    // A minimised window falls into neither branch, so the button keeps the look of the state
    // before.
    if (isMaximized()) {
        SetSkinElement(btnMaximize, QStringLiteral("restorebutton2"));
        btnMaximize->setToolTip(QStringLiteral("向下还原"));
        lblCorner->hide();
    } else if (!isMinimized()) {
        SetSkinElement(btnMaximize, QStringLiteral("maximizebutton2"));
        btnMaximize->setToolTip(QStringLiteral("最大化"));
        lblCorner->show();
    }
}

void TfrmMain::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (pgMain)
        FormResize();
}

void TfrmMain::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && pgMain) {
        // A change of state need not change the size, so the maximize button and the corner are
        // refreshed here as well.
        FormResize();
    } else if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        // A modal dialog stays in front of the main window.
        auto* dialog = qobject_cast<QWidget*>(Global().currentDialog.data());
        if (dialog && dialog != this && dialog->isVisible())
            BringToFront(dialog);
    }
}

// ---- Title buttons, caption dragging, resizing --------------------------------

void TfrmMain::btnMinimizeClick() { showMinimized(); }

void TfrmMain::btnMaximizeClick()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

// The point is in window coordinates. With a width of 800, x from 0 to 3 gives the left edge and
// from 796 on the right one; near a corner two flags are set together. A maximised or minimised
// window has no edges to drag.
Qt::Edges TfrmMain::EdgesAt(QPoint p) const
{
    Qt::Edges edges;
    if (isMaximized() || isMinimized())
        return edges;
    if (p.x() < kEdgeMargin)
        edges |= Qt::LeftEdge;
    if (p.x() >= width() - kEdgeMargin)
        edges |= Qt::RightEdge;
    if (p.y() < kEdgeMargin)
        edges |= Qt::TopEdge;
    if (p.y() >= height() - kEdgeMargin)
        edges |= Qt::BottomEdge;
    return edges;
}

void TfrmMain::UpdateEdgeCursor(QPoint p)
{
    const Qt::Edges e = EdgesAt(p);
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (e == (Qt::LeftEdge | Qt::TopEdge) || e == (Qt::RightEdge | Qt::BottomEdge))
        shape = Qt::SizeFDiagCursor;
    else if (e == (Qt::RightEdge | Qt::TopEdge) || e == (Qt::LeftEdge | Qt::BottomEdge))
        shape = Qt::SizeBDiagCursor;
    else if (e & (Qt::LeftEdge | Qt::RightEdge))
        shape = Qt::SizeHorCursor;
    else if (e & (Qt::TopEdge | Qt::BottomEdge))
        shape = Qt::SizeVerCursor;
    if (shape == Qt::ArrowCursor)
        unsetCursor(), pnlTitle->unsetCursor();
    else
        setCursor(shape), pnlTitle->setCursor(shape);
}

void TfrmMain::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const Qt::Edges edges = EdgesAt(event->position().toPoint());
    if (!edges) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The window manager resizes when it can; otherwise we do it ourselves.
    if (!(windowHandle() && windowHandle()->startSystemResize(edges))) {
        // State for mouseMoveEvent: a non-empty m_edgeDrag means a drag is running, and later
        // moves are measured from this press point and geometry.
        m_edgeDrag = edges;
        m_dragPressGlobal = event->globalPosition().toPoint();
        m_dragStartGeometry = geometry();
    }
    event->accept();
}

void TfrmMain::mouseMoveEvent(QMouseEvent* event)
{
    if (m_edgeDrag) {
        const QPoint d = event->globalPosition().toPoint() - m_dragPressGlobal;
        // Worked out from the geometry at the press, not the current one, so an edge held back by
        // the minimum size meets the pointer again when it returns.
        QRect g = m_dragStartGeometry;
        const QSize min = minimumSize();
        // The edge opposite the dragged one stays put. QRect's right() is left + width - 1, hence
        // the corrections by one: with right at 899 and a minimum width of 520, left stops at 380.
        if (m_edgeDrag & Qt::LeftEdge)
            g.setLeft(qMin(g.left() + d.x(), g.right() - min.width() + 1));
        if (m_edgeDrag & Qt::RightEdge)
            g.setRight(qMax(g.right() + d.x(), g.left() + min.width() - 1));
        if (m_edgeDrag & Qt::TopEdge)
            g.setTop(qMin(g.top() + d.y(), g.bottom() - min.height() + 1));
        if (m_edgeDrag & Qt::BottomEdge)
            g.setBottom(qMax(g.bottom() + d.y(), g.top() + min.height() - 1));
        setGeometry(g);
        return;
    }
    if (!(event->buttons() & Qt::LeftButton))
        UpdateEdgeCursor(event->position().toPoint());
    QWidget::mouseMoveEvent(event);
}

void TfrmMain::mouseReleaseEvent(QMouseEvent* event)
{
    m_edgeDrag = {};
    QWidget::mouseReleaseEvent(event);
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event)
{
    // The corner and the title panel also get paint, enter, hover and other
    // events: only mouse events may be read as such.
    auto* const me = IsMouseEvent(*event) ? static_cast<QMouseEvent*>(event) : nullptr;
    if (watched == lblCorner && me) {
        // The resize corner: each move adds the pointer's displacement since the
        // press; the layout moves the corner along with the bottom-right edge.
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            if (me->button() == Qt::LeftButton && !isMaximized()) {
                m_cornerDrag = true;
                m_cornerPress = me->position().toPoint();
                return true;
            }
            break;
        case QEvent::MouseMove:
            if (m_cornerDrag) {
                const QPoint p = me->position().toPoint();
                resize(p.x() - m_cornerPress.x() + width(), p.y() - m_cornerPress.y() + height());
                return true;
            }
            break;
        case QEvent::MouseButtonRelease:
            if (m_cornerDrag) {
                m_cornerDrag = false;
                return true;
            }
            break;
        default:
            break;
        }
        return QWidget::eventFilter(watched, event);
    }

    if (watched == pnlTitle && me) {
        switch (event->type()) {
        case QEvent::MouseButtonDblClick:
            if (me->button() == Qt::LeftButton) {
                btnMaximizeClick();
                return true;
            }
            break;
        case QEvent::MouseButtonPress: {
            if (me->button() != Qt::LeftButton)
                break;
            const QPoint inWindow = pnlTitle->mapTo(this, me->position().toPoint());
            const Qt::Edges edges = EdgesAt(inWindow);
            if (edges) {
                if (!(windowHandle() && windowHandle()->startSystemResize(edges))) {
                    m_edgeDrag = edges;
                    m_dragPressGlobal = me->globalPosition().toPoint();
                    m_dragStartGeometry = geometry();
                }
                return true;
            }
            if (isMaximized())
                return true;
            if (!(windowHandle() && windowHandle()->startSystemMove())) {
                m_titleDrag = true;
                m_dragPressGlobal = me->globalPosition().toPoint();
                m_dragStartGeometry = geometry();
            }
            return true;
        }
        case QEvent::MouseMove:
            if (m_edgeDrag) {
                mouseMoveEvent(me);
                return true;
            }
            if (m_titleDrag) {
                move(m_dragStartGeometry.topLeft() + me->globalPosition().toPoint() - m_dragPressGlobal);
                return true;
            }
            if (!(me->buttons() & Qt::LeftButton))
                UpdateEdgeCursor(pnlTitle->mapTo(this, me->position().toPoint()));
            break;
        case QEvent::MouseButtonRelease:
            m_titleDrag = false;
            m_edgeDrag = {};
            break;
        default:
            break;
        }
        return QWidget::eventFilter(watched, event);
    }

    if (watched == pnlPassword && event->type() == QEvent::Resize) {
        pnlPasswordResize();
    } else if ((watched == tabContact || watched == tabPassbox) &&
               (event->type() == QEvent::Resize || event->type() == QEvent::Move ||
                event->type() == QEvent::Show)) {
        if (watched == pgMain->currentWidget())
            ArrangePanel();
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmMain::keyPressEvent(QKeyEvent* event)
{
    // Key input that reaches the main window while a dialog of ours is open
    // belongs to that dialog.
    auto* dialog = qobject_cast<QWidget*>(Global().currentDialog.data());
    if (dialog && dialog != this && dialog->isVisible()) {
        QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text(), event->isAutoRepeat(),
                       ushort(event->count()));
        QCoreApplication::sendEvent(dialog, &copy);
        return;
    }
    // Alt pressed and released with nothing in between opens the main menu.
    // (Whether the Alt key's own press carries AltModifier depends on the platform.)
    m_altAlone =
        event->key() == Qt::Key_Alt && (event->modifiers() & ~Qt::AltModifier) == Qt::NoModifier && !event->isAutoRepeat();
    QWidget::keyPressEvent(event);
}

void TfrmMain::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Alt && m_altAlone && !event->isAutoRepeat()) {
        m_altAlone = false;
        btnMenuClick();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

// ---- Pages and the lock panel -----------------------------------------------

void TfrmMain::pgMainChange()
{
    const int index = pgMain->currentIndex();
    // Worked out afresh on each call: with no visible page it stays PageNone, and then
    // ApplicationIdle refreshes nothing and no lock panel shows.
    m_pageCode = PageNone;
    if (index >= 0 && pgMain->isTabVisible(index)) {
        if (pgMain->widget(index) == tabContact)
            m_pageCode = PageContacts;
        else if (pgMain->widget(index) == tabPassbox)
            m_pageCode = PagePassbox;
    }
    // A page is covered as long as no session key exists. Code that creates or drops the key must
    // call this function or hide the panel itself, as LockData and UnlockData do.
    if (m_pageCode != PageNone && !HasSessionKey()) {
        ArrangePanel();
        pnlPassword->show();
        pnlPassword->raise();
        lblCorner->raise();
        // During construction the focus is left alone; m_ready is set as the constructor's last
        // step.
        if (m_ready)
            editPass->setFocus();
    } else {
        pnlPassword->hide();
    }
}

void TfrmMain::editPassChange() { lblErrPass->hide(); }

void TfrmMain::editPassKeyPress()
{
    QString typed = editPass->text();
    // A password changed on another device reaches this one with the key
    // file beside the stores; the stores are re-keyed to it already.
    m_passwordChangedElsewhere = RefreshLoginAtUnlock() || m_passwordChangedElsewhere;
    if (!HasSessionKey() && !KeyFileConflicts(Global().dataFolder).isEmpty() && !ChooseKeyFileAtUnlock(typed)) {
        WipeString(typed);
        lblErrPass->show();
        editPass->setFocus();
        editPass->selectAll();
        return;
    }
    const OldKeyFolders folders = ProgramOldKeyFolders();
    // One derivation both tests the password and gives the keys.
    if (!(HasSessionKey() ? PasswordTest(typed) : AdmitPassword(typed))) {
        // The password of before a change made on another device opens what
        // this device sealed under it: its key is kept for the next try.
        QString oldKey = HasSessionKey() ? QString() : OldSessionKeyFor(folders, typed);
        WipeString(typed);
        if (!oldKey.isEmpty()) {
            SetPreviousSessionKey(oldKey);
            WipeString(oldKey);
            ShowWarning(TypeTheNewPasswordMessage(), kDisplayTitle);
        } else if (m_passwordChangedElsewhere) {
            ShowWarning(QStringLiteral("登录密码已在另一台电脑上修改，请输入新密码。"), kDisplayTitle);
        }
        // Nothing of the mistyped password stays on the locked window, in
        // the edit's text or its undo history; the user types afresh.
        // Cleared first, since a change of the text hides the message.
        ScrubPasswordEdit(editPass);
        lblErrPass->show();
        editPass->setFocus();
        return;
    }
    if (SamePasswordAsBefore(folders, typed))
        m_passwordChangedElsewhere = false;
    typed = QString();
    ScrubPasswordEdit(editPass);
    lblErrPass->hide();
    QString note;
    QString sessionKey = SessionKeyText();
    try {
        QString oldKey = PreviousSessionKeyText();
        note = TakeOverAfterLogin(*Global().config, folders, sessionKey, m_passwordChangedElsewhere, oldKey,
                                  [this](const std::function<bool(const QString&)>& accepts) {
                                      ShowMsg(OldPasswordExplanation(), kDisplayTitle);
                                      return AskPassword(this, OldPasswordQuestion(), accepts);
                                  });
        WipeString(oldKey);
    } catch (const std::exception& e) {
        note = ErrorText(e);
    }
    m_passwordChangedElsewhere = false;
    try {
        UnlockData();
        ForgetPreviousLoginIfDone(folders, sessionKey);
    } catch (const std::exception& e) {
        // Anything other than an unreadable store: back to the locked state.
        LockData();
        NimbrelApplication::ReportError(ErrorText(e));
    }
    WipeString(sessionKey);
    if (!note.isEmpty())
        ShowWarning(note, kDisplayTitle);
}

bool TfrmMain::ChooseKeyFileAtUnlock(const QString& typed)
{
    // Two devices changed the password before the sync engine carried one
    // change to the other: the stores stay closed until the typed password
    // is the one of a key file, which then becomes the current one.
    GlobalValues& g = Global();
    bool chosen = false;
    try {
        chosen = ChooseKeyFileByPassword(*g.config, g.dataFolder, typed, g.appFolder);
    } catch (const std::exception& e) {
        ShowError(ErrorText(e), kDisplayTitle);
        return false;
    }
    if (!chosen) {
        ShowWarning(QStringLiteral("登录密码在两台设备上同时被修改过（同步软件留下了密钥文件的冲突副本）。\n"
                                   "请输入现在使用的登录密码；在此之前程序不写入任何数据。"),
                    kDisplayTitle);
        return false;
    }
    g.passwordSalt = g.config->GetProp(slot::PasswordSalt).GetText();
    g.storedHash = StoredPasswordHash(*g.config);
    g.loginKdf = ReadLoginKdf(*g.config);
    m_passwordChangedElsewhere = m_passwordChangedElsewhere || QFileInfo::exists(PreviousLoginPath(g.appFolder));
    return true;
}

void TfrmMain::UnlockData()
{
    for (MainPage page : {MainPage::Contacts, MainPage::Passbox}) {
        IHostedView* view = View(page);
        if (!ModuleEnabled(page) || !view)
            continue;
        try {
            view->OpenStore();
        } catch (const DataTableError& e) {
            // A damaged file keeps its store closed; the other store still opens.
            NimbrelApplication::ReportError(e.userMessage());
        }
    }
    SetViewsEnabled(true);
    UpdateHookedItems();
    pnlPassword->hide();
    m_idle.Reset();
    TimerEffect->start();
}

bool TfrmMain::IsLocked() const { return !HasSessionKey(); }

bool TfrmMain::IsWatchdogRunning() const { return TimerEffect && TimerEffect->isActive(); }

bool TfrmMain::LockData()
{
    if (!HasSessionKey())
        return true;
    // No dialog and no question may work on a store once it is closed.
    Services().messages->CancelOpen();
    CloseStoreDialogs();

    // The lock engages whatever the disk does: a store that cannot be saved
    // has its changes sealed under the session key into the per-user folder
    // (taken back at the next unlock) before the key and the table go.
    QStringList notices;
    for (MainPage page : {MainPage::Contacts, MainPage::Passbox}) {
        IHostedView* view = View(page);
        if (!ModuleEnabled(page) || !view)
            continue;
        const QString title = page == MainPage::Contacts ? QStringLiteral("通讯录") : QStringLiteral("密码箱");
        view->ClearView();
        QString cause;
        try {
            view->CloseStore();
            m_errorShown[size_t(page == MainPage::Contacts ? SrcContacts : SrcPassbox)] = false;
            continue;
        } catch (const std::exception& e) {
            // Sealed below; the message says why the save failed.
            cause = ErrorText(e);
        }
        try {
            notices << UnsavedSealedMessage(title, view->SealUnsavedAndClose(), cause);
        } catch (const std::exception& e) {
            notices << QStringLiteral("%1的修改无法保存，也无法暂存，已在锁定时丢弃：%2").arg(title, ErrorText(e));
        }
    }
    ClearSessionKey();
    // Both stores' rows and trees are freed (and wiped): the pages of the
    // allocator's pools go back rather than stay while the program waits.
    ReturnFreeMemory();
    TimerEffect->stop();
    SetViewsEnabled(false);
    UpdateHookedItems();
    lblErrPass->hide();
    editPass->clear();
    pgMainChange();
    if (!notices.isEmpty())
        ShowWarning(notices.join(QStringLiteral("\n\n")));
    return true;
}

// ---- Timers --------------------------------------------------------------------

bool TfrmMain::TrySave(Source source, const std::function<void()>& save)
{
    try {
        save();
        m_errorShown[size_t(source)] = false;
        return true;
    } catch (const std::exception& e) {
        if (!m_errorShown[size_t(source)]) {
            m_errorShown[size_t(source)] = true;
            NimbrelApplication::ReportError(ErrorText(e));
        }
        return false;
    }
}

bool TfrmMain::SaveAll()
{
    bool ok = TrySave(SrcConfig, [] {
        if (Global().config)
            Global().config->Save();
    });
    for (MainPage page : {MainPage::Contacts, MainPage::Passbox}) {
        IHostedView* view = View(page);
        if (ModuleEnabled(page) && view)
            ok = TrySave(page == MainPage::Contacts ? SrcContacts : SrcPassbox, [view] { view->SaveStore(); }) && ok;
    }
    if (Global().storedHash.isEmpty())
        QTimer::singleShot(0, this, &QWidget::close);
    return ok;
}

void TfrmMain::PeriodicSaveTimer()
{
    // Another device changed the password: this session's key is the old
    // one. The window locks (what cannot be saved is sealed), and the
    // unlock with the new password takes it over.
    const KeyFileLogin keyFile =
        HasSessionKey() ? CompareKeyFileLogin(*Global().config, Global().dataFolder) : KeyFileLogin::Same;
    if (keyFile != KeyFileLogin::Same) {
        LockData();
        ShowWarning(
            keyFile == KeyFileLogin::NewPassword
                ? QStringLiteral("登录密码已在另一台电脑上修改，软件已锁定。请用新密码解锁，本机的修改会合并进去。")
                : QStringLiteral("另一台电脑升级了登录密码的保护方式，软件已锁定。密码没有改变，请照常输入登录密码解锁。"),
            kDisplayTitle);
        return;
    }
    SaveAll();
}

void TfrmMain::TimerEffectTimer()
{
    if (!HasSessionKey()) {
        TimerEffect->stop();
        return;
    }
    const PlatformServices& s = Services();
    // The monitor may take in pending input and stamp it now: asked after
    // the clock, that input would be later than "now" and wrap the idle time.
    const quint32 lastInput = s.idle->LastInputTick();
    const quint32 now = s.clock->TickCount();
    const bool inside = PointInRect(s.cursor->Position(), ClientRectOnScreen(this));
    if (m_idle.Tick(now, lastInput, inside, LockMinutes(*Global().config)))
        LockData();
}

// ---- Closing -------------------------------------------------------------------

bool TfrmMain::SaveForExit(QString* failures)
{
    QStringList texts;
    auto attempt = [&texts](const std::function<void()>& save) {
        try {
            save();
        } catch (const std::exception& e) {
            texts << ErrorText(e);
        }
    };
    attempt([] {
        if (Global().config)
            Global().config->Save();
    });
    for (MainPage page : {MainPage::Contacts, MainPage::Passbox}) {
        IHostedView* view = View(page);
        if (ModuleEnabled(page) && view)
            attempt([view] { view->SaveStore(); });
    }
    *failures = texts.join(QLatin1Char('\n'));
    return texts.isEmpty();
}

void TfrmMain::closeEvent(QCloseEvent* event)
{
    if (!m_handOver && m_hooks.updateInProgress && m_hooks.updateInProgress()) {
        if (!AskYesNo(QStringLiteral("软件正在下载更新，是否停止并退出？"), QStringLiteral("请确认"),
                      MessageKind::Information, Answer::No)) {
            event->ignore();
            return;
        }
    }
    if (!m_discardAgreed && !m_handOver && IsLocked() && HasUnsavedChanges(Global().appFolder)) {
        const QString question = QStringLiteral("有修改尚未保存到数据文件，已加密暂存，解锁后才能取回并保存。\n"
                                                "现在退出，修改将在下次运行并解锁后取回。是否仍要退出？");
        if (!AskYesNo(question, QStringLiteral("请确认"), MessageKind::Warning, Answer::No)) {
            event->ignore();
            return;
        }
    }
    QString failures;
    if (!m_discardAgreed && !SaveForExit(&failures)) {
        const QString question = QStringLiteral("以下数据无法保存：\n%1\n\n现在退出将丢失未保存的修改。是否仍要退出？")
                                     .arg(failures);
        if (!AskYesNo(question, QStringLiteral("请确认"), MessageKind::Warning, Answer::No)) {
            event->ignore();
            return;
        }
        m_discardAgreed = true;
    } else if (!m_discardAgreed) {
        // Everything is saved and the program ends: its tables need no freeing.
        for (MainPage page : {MainPage::Contacts, MainPage::Passbox})
            if (IHostedView* view = View(page); ModuleEnabled(page) && view)
                view->LeaveStoreToExit();
    }
    tmPeriodicSave->stop();
    TimerEffect->stop();
    event->accept();
}

// ---- Menu ------------------------------------------------------------------------

void TfrmMain::btnMenuClick()
{
    pmMenu->popup(btnMenu->mapToGlobal(QPoint(0, btnMenu->height())));
    // Opened from the keyboard, the first item is ready for the arrow keys.
    if (!pmMenu->activeAction() && !pmMenu->actions().isEmpty())
        pmMenu->setActiveAction(pmMenu->actions().first());
}

void TfrmMain::SessionLockRequested()
{
    if (IsLocked() || !Global().config || !LockOnSessionLock(*Global().config))
        return;
    LockData();
}

void TfrmMain::muLockNowClick()
{
    if (IsLocked())
        return;
    LockData();
}

void TfrmMain::SyncNow()
{
    if (m_hooks.syncNow && !IsLocked())
        m_hooks.syncNow();
}

void TfrmMain::pmMenuPopup()
{
    m_altAlone = false;
    UpdateHookedItems();
    muAlwaysTop->setChecked(Global().config->GetProp(slot::StayOnTop).GetAsBool());
}

void TfrmMain::muAlwaysTopClick()
{
    // The choice goes to the configuration and is read back from there; it reaches the disk with
    // the next periodic save or at exit.
    Global().config->GetProp(slot::StayOnTop).SetAsBool(muAlwaysTop->isChecked());
    ApplyAlwaysOnTop();
}

void TfrmMain::ApplyAlwaysOnTop()
{
    SetStayOnTop(this, Global().config->GetProp(slot::StayOnTop).GetAsBool());
}

void TfrmMain::SetTransparency(bool on, int level)
{
    // Below 64 the window would all but vanish, and with the level stored it
    // would stay so at every start with no way to reach the setting again;
    // the stored level itself is left as it is.
    constexpr int kMinVisibleLevel = 64;
    // Level 30 is raised to 64, an opacity of about 0.25; 200 gives about 0.78, and anything from
    // 255 up is fully opaque.
    setWindowOpacity(on ? qBound(kMinVisibleLevel, level, 255) / 255.0 : 1.0);
}

void TfrmMain::muOptionClick()
{
    if (IsLocked())
        return;
    const bool shift = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
    if (shift && m_hooks.colorEditor)
        m_hooks.colorEditor();
    else if (m_hooks.options)
        m_hooks.options();
}

void TfrmMain::muHelpClick()
{
    const QString path = Global().resourceFolder + QStringLiteral("Help.html");
    if (!QFileInfo::exists(path)) {
        ShowMsg(QStringLiteral("找不到帮助文件“%1”。").arg(QDir::toNativeSeparators(path)));
        return;
    }
    OpenLocalFile(path);   // a desktop without a handler is ignored
}

void TfrmMain::OpenWebPage(int configSlot)
{
    if (IsLocked())
        return;
    nimbrel::OpenWebPage(Global().config->GetProp(configSlot).GetText());   // only web pages
}

void TfrmMain::muForumClick() { OpenWebPage(slot::ForumPage); }
void TfrmMain::muSupportClick() { OpenWebPage(slot::SupportPage); }

void TfrmMain::muSkinClick()
{
    for (int i = 0; i < int(muSkinEntries.size()); ++i)
        muSkinEntries[size_t(i)]->setVisible(m_skins->EntryVisible(i));
    const int checked = m_skins->CheckedEntry();
    for (int i = 0; i < int(muSkinEntries.size()); ++i)
        muSkinEntries[size_t(i)]->setChecked(i == checked);
}

void TfrmMain::muSkin0Click(QAction* entry)
{
    const int row = entry->data().toInt();
    if (row == m_skins->CheckedEntry())
        return;   // already the current skin: no repaint
    // Painting is held back while skin, view colours and layout change, so the window is redrawn
    // in its finished look; it is switched on again before the warning below can open.
    setUpdatesEnabled(false);
    const TSkinTable::LoadResult result = m_skins->LoadSkin(m_skins->RowName(row));
    ApplyViewColors();
    ArrangeControls();
    setUpdatesEnabled(true);
    // The check mark follows slot 2, also when the load failed.
    muSkinClick();
    if (result == TSkinTable::LoadResult::NoFile || result == TSkinTable::LoadResult::BadFile)
        ShowWarning(m_skins->LastError());
}

void TfrmMain::RestartViaAssist()
{
    AssistTask task;
    task.kind = kAssistKindRestart;
    task.message = QStringLiteral("正在重新运行");
    task.flag = true;
    task.number = 1;
    // A companion that cannot start leaves no task behind for a later run of
    // Assist to act on.
    const QString assist = Global().companionFolder + AssistProgramName();
    AssistHandOver handOver;
    try {
        handOver = HandOverToAssist(
            Global().appFolder,
            [&](const QString& token) {
                task.token = token;
                AppendAssistTaskIn(Global().appFolder, task);
            },
            [&](const QString& token) { return DoExeFile(assist, {AssistTokenOption(), token}); });
    } catch (const std::exception& e) {
        NimbrelApplication::ReportError(ErrorText(e));
        return;
    }
    if (!handOver.started) {
        QString text = QStringLiteral("无法启动辅助程序“%1”。\n请退出后手动重新运行软件，更新将在下次运行时生效。")
                           .arg(QDir::toNativeSeparators(assist));
        if (!handOver.undoFailure.isEmpty())
            text += QStringLiteral("\n重新运行的任务无法撤销，请删除文件：") +
                    QDir::toNativeSeparators(handOver.undoFailure);
        ShowWarning(text);
        return;
    }
    CloseForHandOver();
}

void TfrmMain::CloseForHandOver()
{
    // Without an updateInProgress hook there is no telling whether a download runs, so stopUpdate
    // is called in that case too.
    if (m_hooks.stopUpdate && (!m_hooks.updateInProgress || m_hooks.updateInProgress()))
        m_hooks.stopUpdate();
    // Set before close(), so closeEvent does not ask about the download; it still asks if data
    // cannot be saved.
    m_handOver = true;
    close();
}

} // namespace nimbrel
