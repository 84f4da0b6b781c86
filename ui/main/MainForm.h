#pragma once
// The main window: a borderless window with its own caption area, the two
// pages that host the contacts view and the password box view, the periodic
// save, the idle lock with its password panel, the main menu and the skins.
//
// Start-up, once the login has admitted the user (Global().config open, the
// session key derived):
//     TfrmMain window({.contactsView = MakeContactsView, .passboxView = MakePassboxView});
//     window.SetMenuHooks({...});
//     window.show();
//     app.exec();
// The window's destruction records position, page and time of use and saves
// and frees Global().config.
//
// Other windows reach it through MainWindowHost() (ui/dialogs/MainWindowHost.h,
// nullptr before it exists and after it is gone), never through this class:
// the options dialog calls SaveAll, LockData and SetTransparency; the update
// window calls RestartViaAssist; the backup dialog calls CloseForHandOver once
// a restore is queued. TfrmMain::Instance() is for the program's own start. A
// dialog that reads or writes a store registers itself while it is open
// (ui/dialogs/StoreDialogs.h, StoreDialogRegistration), so a lock cancels it
// before the stores close.

#include "ui/dialogs/MainWindowHost.h"
#include "ui/main/MainLogic.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QAction;
class QActionGroup;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QTabWidget;
class QTimer;
class QToolButton;

namespace nimbrel {

class IHostedView;
class TSkinData;
class TSkinTable;

// Page index of the page control (also kept in configuration slot 19).
enum class MainPage : int { Contacts = 0, Passbox = 1 };

struct MainWindowSetup {
    // Builds the view of a page. Called during the window's creation, after the
    // shared skin exists and only when the module mask enables that page; the
    // view's widget is placed into `page` and fills it. The window owns the
    // view until its destruction (or until the module is switched off).
    using ViewFactory = std::function<std::unique_ptr<IHostedView>(QWidget* page)>;
    ViewFactory contactsView;
    ViewFactory passboxView;
    // The folder of the skins (default: program folder + "Skin").
    QString skinFolder;
};

// The menu commands that other windows provide. A command without a hook is
// shown disabled.
struct MainMenuHooks {
    std::function<void()> options;        // "软件设置"
    std::function<void()> colorEditor;    // "软件设置" with Shift held
    std::function<void()> backup;         // "数据备份"
    std::function<void()> syncNow; // "立即同步"
    std::function<bool()> syncAvailable; // whether a sync account is set: "立即同步" shows
    std::function<void()> checkUpdate;    // "检查更新"
    std::function<void()> about;          // "关于"
    // True while an update download runs: closing then asks first.
    std::function<bool()> updateInProgress;
    // Ends the update in progress (the update window's own cancel, without
    // its question). Run by CloseForHandOver before the window closes.
    std::function<void()> stopUpdate;
};

class TfrmMain : public QWidget, public IMainWindowHost {
    Q_OBJECT
public:
    static constexpr int kDesignWidth = 789;
    static constexpr int kDesignHeight = 587;
    static constexpr int kMinimumWidth = 760;
    static constexpr int kMinimumHeight = 440;

    explicit TfrmMain(MainWindowSetup setup = {}, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The main window while it exists (dialogs parent themselves to it).
    static TfrmMain* Instance();

    // ---- Operations other windows use ----------------------------------
    // Saves the configuration record and both stores. A failure is shown once
    // (not again at every tick while it lasts), leaves the store open and
    // changed, and is tried again at the next call. True when all saved.
    bool SaveAll() override;
    // Closes every open question and registered store dialog as cancelled,
    // saves and closes both stores, clears the session key and shows the
    // password panel. It always locks: a store that cannot be saved has its
    // changes sealed into the per-user folder first, and one message says
    // that they are not saved yet. Returns true.
    bool LockData() override;
    bool IsLocked() const;
    void UpdateModuleTabs() override;
    void ApplyViewColors() override;
    void ApplyAlwaysOnTop();
    // Window transparency (options dialog); level 0..255.
    void SetTransparency(bool on, int level) override;
    void SetMenuHooks(MainMenuHooks hooks);
    // "立即同步": one sync of the address book; nothing while locked.
    void SyncNow() override;
    // After a finished update download: queues the restart task for the Assist
    // companion, starts it and closes the window (the program ends). When the
    // task cannot be queued or the companion cannot be started, says so and
    // keeps running; the staged update is applied at the next start anyway.
    void RestartViaAssist() override;
    // Closes the window (which ends the program) once a task has been handed
    // to Assist: a running update is stopped first, and nothing is asked
    // about it, since the hand-over has already been agreed to.
    void CloseForHandOver() override;

    IHostedView* View(MainPage page) const;
    int PageCode() const { return m_pageCode; }
    TSkinData& SkinData() { return *m_skin; }
    TSkinTable& Skins() override { return *m_skins; }
    QMenu* MainMenu() const { return pmMenu; }
    const IdleWatch& Watch() const { return m_idle; }
    bool IsWatchdogRunning() const;

    // ---- Handlers (public so that tests can run a tick at will) ------------
    void PeriodicSaveTimer();
    void TimerEffectTimer();
    void ArrangeControls();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum Source { SrcConfig = 0, SrcContacts = 1, SrcPassbox = 2, SrcCount = 3 };

    void BuildFrame();
    void BuildPasswordPanel();
    void BuildMenu();
    void CreateModuleViews();
    void DestroyView(MainPage page, bool reportErrors);
    void FormResize();
    void pgMainChange();
    void pnlPasswordResize();
    void ArrangePanel();
    void editPassChange();
    void editPassKeyPress();
    void UnlockData();
    void SetViewsEnabled(bool enabled);
    bool TrySave(Source source, const std::function<void()>& save);
    bool SaveForExit(QString* failures);
    void btnMenuClick();
    void muLockNowClick();
    void SessionLockRequested();
    void btnMinimizeClick();
    void btnMaximizeClick();
    void pmMenuPopup();
    void muAlwaysTopClick();
    void muOptionClick();
    void muHelpClick();
    void muForumClick();
    void muSupportClick();
    void muSkinClick();
    void muSkin0Click(QAction* entry);
    void OpenWebPage(int configSlot);
    void UpdateHookedItems();
    void ApplicationIdle();
    bool ModuleEnabled(MainPage page) const;
    QWidget* PageWidget(MainPage page) const;
    Qt::Edges EdgesAt(QPoint posInWindow) const;
    void UpdateEdgeCursor(QPoint posInWindow);

    MainWindowSetup m_setup;
    MainMenuHooks m_hooks;
    int m_moduleMask = 0;
    int m_pageCode = PageNone;
    bool m_ready = false;
    // The key file named a password changed on another device at a try of
    // the lock panel; told and taken over once a password admits.
    bool m_passwordChangedElsewhere = false;
    bool m_discardAgreed = false;
    bool m_handOver = false;   // closing for a hand-over to Assist
    bool m_inIdleRefresh = false;
    bool m_altAlone = false; // Alt is down and no other key came since
    std::array<bool, SrcCount> m_errorShown{};
    IdleWatch m_idle;

    // Corner drag (in the corner label's own coordinates) and edge/title drags.
    bool m_cornerDrag = false;
    QPoint m_cornerPress;
    Qt::Edges m_edgeDrag;
    bool m_titleDrag = false;
    QPoint m_dragPressGlobal;
    QRect m_dragStartGeometry;

    std::unique_ptr<TSkinData> m_skin;
    std::unique_ptr<TSkinTable> m_skins;
    std::array<std::unique_ptr<IHostedView>, 2> m_views;

    QWidget* pnlTitle = nullptr;
    QLabel* imgTitleIcon = nullptr;
    QLabel* lblTitle = nullptr;
    QToolButton* btnMenu = nullptr;
    QToolButton* btnMinimize = nullptr;
    QToolButton* btnMaximize = nullptr;
    QToolButton* btnClose = nullptr;
    QTabWidget* pgMain = nullptr;
    QWidget* tabContact = nullptr;
    QWidget* tabPassbox = nullptr;
    QFrame* pnlPassword = nullptr;
    QLabel* imgPassKey = nullptr;
    QLabel* lblErrPass = nullptr;
    QLabel* lblLocked = nullptr; // "已锁定" above the password edit
    QLineEdit* editPass = nullptr;
    QLabel* lblCorner = nullptr;
    QTimer* tmPeriodicSave = nullptr;
    QTimer* TimerEffect = nullptr;
    QMenu* pmMenu = nullptr;
    QMenu* muSkin = nullptr;
    QActionGroup* muSkinGroup = nullptr;
    std::array<QAction*, 3> muSkinEntries{};
    QAction* muAlwaysTop = nullptr;
    QAction* muOption = nullptr;
    QAction* muData = nullptr;
    QAction* muSyncNow = nullptr; // "立即同步", shown when an account is set
    QAction* muCheckUpdate = nullptr;
    QAction* muForum = nullptr;
    QAction* muSupport = nullptr;
    QAction* muAbout = nullptr;
    QAction* muLockNow = nullptr; // "立即锁定", Ctrl+L
    QAction* muClose = nullptr; // "退出", Ctrl+Q
};

} // namespace nimbrel
