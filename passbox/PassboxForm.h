#pragma once
// The password box page of the main window: the category tree on the left,
// the detail form of the selected node on the right (title, account,
// password, web address, note) and a header with the node's path and a
// search box. Every change is written straight into the store's current
// row; the store reaches the disk when the main window saves it.
//
// The main window knows the page only as an IHostedView:
//     std::unique_ptr<IHostedView> view = MakePassboxView(page);
// The page opens its store as soon as it is created when a session key
// exists; a "Passbox.dat" that cannot be read is reported and left alone.

#include "core/StoreMerge.h"
#include "core/StoreWatcher.h"
#include "passbox/PassboxStore.h"
#include "ui/main/HostedView.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QToolButton;

namespace nimbrel {

class TDataTreeNode;
class TDataTreeView;

// Builds the page inside `page` (its parent) and returns the main window's
// handle to it. The handle owns the page's widget.
std::unique_ptr<IHostedView> MakePassboxView(QWidget* page);

class TfrmPassbox : public QWidget {
    Q_OBJECT
public:
    // How long a copied account or password stays on the clipboard.
    static constexpr int kClipboardMs = 20000;
    // The tree panel's width stays within these bounds (exclusive).
    static constexpr int kTreeMinWidth = 100;
    static constexpr int kTreeMaxWidth = 350;

    // Applies the shared skin, builds the controls and, when a session key
    // exists, opens the store (an unreadable store is reported and stays
    // closed).
    explicit TfrmPassbox(QWidget* parent = nullptr);
    // Scrubs the password edits, clears a copied secret from the clipboard
    // and closes the store (saving it).
    ~TfrmPassbox() override;

    // ---- What the main window calls --------------------------------------
    // Opens "Passbox.dat" under the session key, fills the tree and selects
    // the remembered node (else the first). Raises DataTableError
    // (PassboxStoreError) when the file cannot be read: the file is
    // untouched and the page stays closed. Without a session key nothing
    // happens.
    void OpenStore();
    // Empties the edits (password edits overwritten first), the tree and a
    // copied secret on the clipboard.
    void ClearView();
    // Saves and releases the store. A failed save raises and keeps it open.
    void CloseStore();
    // The lock after a failed save: empties the page, seals the changes into
    // the per-user folder and releases the store (see IHostedView).
    QString SealUnsavedAndClose();
    // Property 0 := current row, then save; nothing while closed.
    void SaveStore();
    // The search box takes the skin row's search-box colour; the tree's
    // selection bar the skin's active-item colours.
    void ApplySkinColors();
    void IdleRefresh();
    bool IsStoreOpen() const { return m_store.IsOpen(); }
    void LeaveStoreToExit() { m_store.LeaveToExit(); }

    TPassboxStore& Store() { return m_store; }
    int SearchStart() const { return m_searchStart; }
    // The node the tree's popup menu was opened for (null when none).
    TDataTreeNode* PopupNode() const;

    // ---- Controls ----------------------------------------------------------
    QFrame* pnlHeader = nullptr;
    QLabel* lblType = nullptr;
    QLabel* lblPath = nullptr;
    QToolButton* sbQuery = nullptr;
    QLineEdit* editQueryName = nullptr;
    QToolButton* sbClearQuery = nullptr;
    QLabel* lblQueryMiss = nullptr; // "没有找到…" while a search found nothing
    QSplitter* spSkinSplitterEx1 = nullptr;
    QWidget* spSkinPanel2 = nullptr;
    TDataTreeView* tvType = nullptr;
    QFrame* pnlDetail = nullptr;
    QWidget* pnlContainer = nullptr;
    QLineEdit* editSecretName = nullptr;
    QLineEdit* editUserName = nullptr;
    QLineEdit* editPassword = nullptr;
    QLineEdit* editUserData = nullptr;
    QLineEdit* editUrl = nullptr;
    QPlainTextEdit* editMemo = nullptr;
    QCheckBox* chkDisplayPass = nullptr;
    QPushButton* btnCopyUser = nullptr;
    QPushButton* btnCopyPass = nullptr;
    QPushButton* btnOpenUrl = nullptr;
    QPushButton* btnGenerate = nullptr; // "生成": a new password for the entry
    QProgressBar* ggStrength = nullptr; // the password's strength under its edit
    QLabel* lblStrength = nullptr; // 弱 / 一般 / 强 / 很强
    QLabel* lblCopied = nullptr; // "已复制…" under the copy button just pressed
    QMenu* pmType = nullptr;
    QAction* muTypeNewName = nullptr;
    QAction* muTypeNew = nullptr;
    QAction* muTypeDelete = nullptr;
    QAction* muTypeImport = nullptr;
    QAction* muTypeExport = nullptr;
    QTimer* TimerClipboard = nullptr;
    QTimer* tmNote = nullptr; // hides lblQueryMiss and lblCopied again

    // ---- Handlers (public so tests can drive them) ---------------------------
    void tvTypeChange(TDataTreeNode* node);
    // The popup menu for the node at a viewport point; none over empty space.
    // Returns whether the menu was shown.
    bool tvTypeContextPopup(const QPoint& viewportPos);
    bool tvTypeDragOverIsAccept(const TDataTreeNode* source, const TDataTreeNode* target, int code) const;
    void pmTypePopup();
    void pmTypeMenuClose();
    void muTypeNewNameClick();
    void muTypeNewClick();
    void muTypeDeleteClick();
    void editSecretNameChange(QWidget* edit);
    void chkDisplayPassClick();
    void pnlDetailResize();
    static bool spSkinSplitterEx1CanResize(int newWidth);
    void spSkinSplitterEx1Moved();
    void sbQueryClick();
    void editQueryNameChange();
    void editQueryNameKeyPress();
    void sbClearQueryClick();
    void btnCopyUserClick();
    void btnCopyPassClick();
    void btnOpenUrlClick();
    void TimerClipboardTimer();
    // Opens the generator; "使用" puts its password into the entry.
    void btnGenerateClick();
    // The import dialog; the tree is filled again afterwards.
    void muTypeImportClick();
    // Asks the login password again, then the export dialog.
    void muTypeExportClick();
    // The strength bar and word for the password shown now.
    void UpdateStrength();
    // Selects the next node from the search start whose title, account, web
    // address or note holds the text; beeps and restarts at the top when
    // there is none.
    void FindNext(const QString& text);

    // Whether the web address may be handed to the browser: http, https and
    // ftp addresses only.
    static bool IsOpenableUrl(const QString& address);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool SecretEditEvent(QLineEdit* edit, QEvent* event);
    bool SelectingKey(QLineEdit* edit, QEvent* event);

private:
    void BuildControls();
    void BuildHeader();
    void BuildDetail();
    void BuildMenu();
    void ArrangeHeader();
    void UpdateDetailState();
    void ShowNode(TDataTreeNode* node);
    void BlankFields();
    QLineEdit* VisiblePasswordEdit() const;
    TDataTreeNode* CurrentNode() const;
    // Puts the text on the clipboard (then wipes it) and notes it under `button`.
    void PutOnClipboard(QString& text, const QWidget* button);
    void ShowCopiedNote(const QWidget* button);
    void SetPathText(const QString& text);
    bool CanDelete(const TDataTreeNode* node) const;
    // After another writer's changes were merged: the tree and the fields
    // show them, the selection stays, the field being typed in keeps its cursor.
    void RefreshAfterMerge(const MergeReport& report);
    // Shows a stored value in its edit. A value longer than the edit's limit
    // (an import may bring one) is shown whole and read-only, and is never
    // written back.
    void ShowValue(QLineEdit* edit, int limit, const QString& text);
    void ReloadTree();

    TPassboxStore m_store;
    TStoreWatcher* m_watcher = nullptr;
    int m_searchStart = 0;
    int m_popupRow = -1;      // row of the popup node
    QString m_pathText;       // lblPath's full text (shown elided)
    bool m_loading = false;
    bool m_inSecretEvent = false;   // a password edit's own event handling runs
    bool m_clipboardHeld = false;
};

} // namespace nimbrel
