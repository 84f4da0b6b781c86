#pragma once
// The address book's page of the main window: the group tree on the left, the
// generated detail editor on the right and a header with the path of the
// selected node, the search box and the import and export button.
//
// Every keystroke in a detail edit lands in the current row of the contact
// table at once; the table reaches the disk when the main window saves the
// store (every 10 seconds, on lock, at exit). The view never saves on its own.
//
//     auto view = MakeContactsView(page, {.importDialog = ..., .editLongText = ...});
//
// Questions and messages go through platform/MessageBox.h, so tests script
// them. The view reads the data folder and the password salt from Global()
// and the session key from core/Password.h.

#include "contacts/ContactStore.h"
#include "ui/main/HostedView.h"
#include "ui/widgets/TreePage.h"

#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QScrollArea;
class QSplitter;
class QToolButton;

namespace nimbrel {

class TDataTreeNode;

struct ContactsViewHooks {
    // Opens the import/export dialog on the store (another developer builds it); the view saves before and reloads its tree after.
    std::function<void(TContactStore& store, QWidget* parent)> importDialog;
    // Edits a long-text field in a multi-line editor; true when the user accepted (text changed in place).
    std::function<bool(QString& text, const QString& caption)> editLongText;
    // A status line under the page (the address book's sync); `refresh`
    // rebuilds the tree after the store changed under the page.
    std::function<QWidget*(TContactStore& store, std::function<void()> refresh, QWidget* parent)> statusLine;
};

// The contacts view. The main window owns it through the returned interface;
// its widget is a child of `page`.
std::unique_ptr<IHostedView> MakeContactsView(QWidget* page, ContactsViewHooks hooks = {});

class TfrmContact : public TTreePage {
    Q_OBJECT
public:
    static constexpr int kSlotCount = 28;

    // Applies the shared skin, builds the field schema and the detail editor,
    // and opens the store when a session key exists. A "Contact.dat" that
    // cannot be read is reported with a message; the store then stays closed
    // and the file is left as it is.
    explicit TfrmContact(QWidget* parent = nullptr, ContactsViewHooks hooks = {});
    ~TfrmContact() override;

    // The search box's background and the tree's selection bar from the skin.
    void ApplySkinColors();
    // The program ends with everything saved: the table is left to the exit.
    void LeaveStoreToExit() { m_store->LeaveToExit(); }

    // ---- For the import and export dialog and for tests -------------------
    TContactStore& Store() { return *m_store; }
    const TDataTable& FieldSchema() const { return m_store->FieldSchema(); }
    // The slot whose edit holds that data column on the current page, or -1.
    // The slots' widgets are "lblDetail<n>", "editDetail<n>" and "sbDetail<n>".
    int SlotOfColumn(int dataColumn) const;
    int CurrentRow() const { return m_store->CurrentRow(); }
    int CurrentPage() const { return m_currentPage; }

    // ---- Handlers (public so that tests drive them as the user would) -----
    void sbImportClick();
    void sbPageRightClick(int tag);
    void DetailButtonClick(int slot);
    void ShowPage(int page);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

    TDataTable* Table() const override { return m_store->Table(); }
    int StoreCurrentRow() const override { return m_store->CurrentRow(); }
    void SetStoreCurrentRow(int row) override { m_store->SetCurrentRow(row); }
    void OpenTable(const QString& sessionKey) override;
    void SaveTable() override { m_store->SaveStore(); }
    void CloseTable() override { m_store->CloseStore(); }
    void ReleaseTable() override { m_store->ReleaseStore(); }
    QString SealTable() override { return m_store->SealAndRelease(); }
    const UnsavedTakeBack& TakeBack() const override { return m_store->LastTakeBack(); }
    const ConflictCopyMerge& ConflictCopies() const override { return m_store->LastConflictCopies(); }
    QStringList TakeSetAsideFiles() override { return m_store->TakeSetAsideFiles(); }
    QString StoreTitle() const override { return QStringLiteral("通讯录"); }
    QString StoreFileName() const override { return QString::fromLatin1(kContactFileName); }
    QString StoreFilePath() const override { return m_store->ContactFilePath(); }
    int StoreColumnCount() const override { return ContactColumnCount; }

    void ShowNode(TDataTreeNode* node) override;
    void ClearFields() override;
    void UpdateCommands() override;
    void ShowPath(const QString& path) override;
    QLineEdit* TypingEdit() const override;
    ColumnSet SearchSkipColumns() const override;
    QString NewNodeCaption(int kind) const override;
    void FocusNameEdit() override;
    void StoreOpened() override;

private:
    struct Slot {
        QLabel* label = nullptr;
        QLineEdit* edit = nullptr;
        QToolButton* button = nullptr;
        bool inUse = false;
        int dataColumn = -1;
        int maxLength = 0;
        int kind = 0;
    };

    void BuildHeader();
    void BuildBody();
    void BuildDetailEditor();
    void FillDetailSlots();
    void LayoutDetailEditor();
    void DetailEditChange(int slot);
    void UpdateEditHint(QLineEdit* edit);
    void TreePanelMoved();
    void ApplyIcons();
    void UpdateDetailState();

    // After a CardDAV sync wrote into the store: the tree and fields show it.
    void RefreshAfterSync()
    {
        FillTree();
        UpdateCommands();
    }

    ContactsViewHooks m_hooks;
    std::unique_ptr<TContactStore> m_store;
    std::array<Slot, kSlotCount> m_slots{};
    int m_currentPage = 0;
    bool m_layoutReady = false;

    QFrame* pnlHeader = nullptr;
    QWidget* pnlHeaderLeft = nullptr;   // keeps lblPath beside the detail panel
    QLabel* lblType = nullptr;
    QLabel* lblPath = nullptr;
    QToolButton* sbImport = nullptr;
    QWidget* lnHeaderDivider = nullptr;
    QToolButton* sbPageLeft = nullptr;
    QLabel* lblPageInfo = nullptr;
    QToolButton* sbPageRight = nullptr;
    QSplitter* splTree = nullptr;
    QScrollArea* scrDetail = nullptr;
    QWidget* pnlDetail = nullptr;
};

} // namespace nimbrel
