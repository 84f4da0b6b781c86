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

#include "passbox/PassboxStore.h"
#include "ui/dialogs/InputLimit.h"
#include "ui/main/HostedView.h"
#include "ui/widgets/TreePage.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QAction;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;

namespace nimbrel {

class TDataTreeNode;

// Builds the page inside `page` (its parent) and returns the main window's
// handle to it. The handle owns the page's widget.
std::unique_ptr<IHostedView> MakePassboxView(QWidget* page);

class TfrmPassbox : public TTreePage {
    Q_OBJECT
public:
    // How long a copied account or password stays on the clipboard.
    static constexpr int kClipboardMs = 20000;

    // Applies the shared skin, builds the controls and, when a session key
    // exists, opens the store (an unreadable store is reported and stays
    // closed).
    explicit TfrmPassbox(QWidget* parent = nullptr);
    // Scrubs the password edits, clears a copied secret from the clipboard
    // and closes the store (saving it).
    ~TfrmPassbox() override;

    // The search box takes the skin row's search-box colour; the tree's
    // selection bar the skin's active-item colours.
    void ApplySkinColors();

    TPassboxStore& Store() { return m_store; }
    // The program ends with everything saved: the table is left to the exit.
    void LeaveStoreToExit() { m_store.LeaveToExit(); }

    // ---- Handlers (public so tests can drive them) ---------------------------
    void editSecretNameChange(QWidget* edit);
    void chkDisplayPassClick();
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

    // Whether the web address may be handed to the browser: http, https and
    // ftp addresses only.
    static bool IsOpenableUrl(const QString& address);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    TDataTable* Table() const override { return m_store.Table(); }
    int StoreCurrentRow() const override { return m_store.CurrentRow(); }
    void SetStoreCurrentRow(int row) override { m_store.SetCurrentRow(row); }
    void OpenTable(const QString& sessionKey) override;
    void SaveTable() override { m_store.SaveStore(); }
    void CloseTable() override { m_store.CloseStore(); }
    void ReleaseTable() override { m_store.ReleaseStore(); }
    QString SealTable() override { return m_store.SealAndRelease(); }
    const UnsavedTakeBack& TakeBack() const override { return m_store.LastTakeBack(); }
    const ConflictCopyMerge& ConflictCopies() const override { return m_store.LastConflictCopies(); }
    QStringList TakeSetAsideFiles() override { return m_store.TakeSetAsideFiles(); }
    QString StoreTitle() const override { return QStringLiteral("密码箱"); }
    QString StoreFileName() const override { return PassboxFileName(); }
    QString StoreFilePath() const override;
    int StoreColumnCount() const override { return passbox::kColumnCount; }

    void ShowNode(TDataTreeNode* node) override;
    void ClearFields() override;
    void UpdateCommands() override;
    void ShowPath(const QString& path) override;
    QLineEdit* TypingEdit() const override;
    ColumnSet SearchSkipColumns() const override;
    QString NewNodeCaption(int kind) const override;
    void FocusNameEdit() override;
    void HeaderChanged() override { ArrangeHeader(); }

private:
    void BuildControls();
    void BuildHeader();
    void BuildDetail();
    void BuildMenu();
    void ArrangeHeader();
    void CenterDetail();
    void BlankFields();
    QLineEdit* VisiblePasswordEdit() const;
    bool SecretEditEvent(QLineEdit* edit, QEvent* event);
    bool SelectingKey(QLineEdit* edit, QEvent* event);
    // Puts the text on the clipboard (then wipes it) and notes it under `button`.
    void PutOnClipboard(QString& text, const QWidget* button);
    void ShowCopiedNote(const QWidget* button);
    // Shows a stored value in its edit. A value longer than the edit's limit
    // (an import may bring one) is shown whole and read-only, and is never
    // written back.
    void ShowValue(QLineEdit* edit, int limit, const QString& text);
    // The current row when it is an entry (not a category), else null.
    TRow* CurrentEntry() const;

    TPassboxStore m_store;
    QString m_pathText; // lblPath's full text (shown elided)
    bool m_inSecretEvent = false;   // a password edit's own event handling runs
    bool m_clipboardHeld = false;

    QFrame* pnlHeader = nullptr;
    QLabel* lblType = nullptr;
    QLabel* lblPath = nullptr;
    QSplitter* splTree = nullptr;
    QFrame* pnlDetail = nullptr;
    QWidget* pnlContainer = nullptr;
    QLineEdit* editSecretName = nullptr;
    QLineEdit* editUserName = nullptr;
    QLineEdit* editPassword = nullptr;
    QLineEdit* editUserData = nullptr;
    QLineEdit* editUrl = nullptr;
    TLimitedTextEdit* editMemo = nullptr;
    QCheckBox* chkDisplayPass = nullptr;
    QPushButton* btnCopyUser = nullptr;
    QPushButton* btnCopyPass = nullptr;
    QPushButton* btnOpenUrl = nullptr;
    QPushButton* btnGenerate = nullptr; // "生成": a new password for the entry
    QProgressBar* ggStrength = nullptr; // the password's strength under its edit
    QLabel* lblStrength = nullptr; // 弱 / 一般 / 强 / 很强
    QLabel* lblCopied = nullptr; // "已复制…" under the copy button just pressed
    QAction* muTypeImport = nullptr;
    QAction* muTypeExport = nullptr;
    QTimer* TimerClipboard = nullptr;
    QTimer* tmCopied = nullptr; // hides lblCopied again
};

} // namespace nimbrel
