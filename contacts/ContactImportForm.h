#pragma once
// The import and export dialog of the address book ("通讯录导入导出"): the
// import tab with the file choice, the field-mapping grid, the duplicate
// policy and the restore of the copy taken before the last import; the export
// tab writing comma-separated text or an HTML page. The work itself is done by
// contacts/ContactImportExport.h; this form only gathers the choices.
//
// The contacts view saves its store, calls ShowContactImportDialog and
// reloads its tree afterwards (also after a lock closed the dialog: then the
// store is closed and the view finds it so).

#include "contacts/ContactStore.h"
#include "core/DataTable.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <array>
#include <memory>
#include <optional>

class QAction;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QScrollBar;
class QTabWidget;
class QWidget;

namespace nimbrel {

class IContactsUi;
class IHostedView;
class StoreDialogRegistration;

// Opens the dialog modally over `parent` and returns when it is closed. When
// `parent` (or a widget above it) is the contacts view (an IHostedView), the
// restore empties the view's tree before the store's table is replaced.
void ShowContactImportDialog(TContactStore& store, QWidget* parent);

// ---- File choice ----------------------------------------------------------

// How the dialog asks for a file: the program shows a file dialog, tests
// install a scripted chooser for a scope (ScopedContactFileChooser).
class IContactFileChooser {
public:
    virtual ~IContactFileChooser() = default;
    // mustExist: an import file (it must exist); otherwise an export target
    // (the overwrite question comes later, from the export). filter in Qt's
    // syntax. Returns the chosen path, or an empty text when cancelled.
    virtual QString ChooseFile(QWidget* parent, const QString& filter, bool mustExist) = 0;
};

// The chooser in force: a QFileDialog unless a scope replaced it.
IContactFileChooser& ContactFileChooser();

// Installs `chooser` for the object's lifetime (scopes nest).
class ScopedContactFileChooser {
public:
    explicit ScopedContactFileChooser(IContactFileChooser* chooser);
    ~ScopedContactFileChooser();
    ScopedContactFileChooser(const ScopedContactFileChooser&) = delete;
    ScopedContactFileChooser& operator=(const ScopedContactFileChooser&) = delete;

private:
    IContactFileChooser* m_previous;
};

// ---- The dialog -----------------------------------------------------------

class TfrmContactImport : public QDialog {
    Q_OBJECT
public:
    static constexpr int VisibleRows = 12;
    static constexpr int ImportPage = 0;
    static constexpr int ExportPage = 1;

    TfrmContactImport(TContactStore& store, QWidget* parent = nullptr);
    ~TfrmContactImport() override;

    // Row i: the caption of field i, its file field and position (-1: none).
    const TDataTable& Mapping() const { return *m_mapping; }
    // 0 "不导入", 1 "覆盖", 2 "不覆盖".
    int ImportMode() const;
    // 0 text, 1 HTML, 2 vCard.
    int ExportFormat() const;

    // A lock closed the dialog (CloseStoreDialogs): the store is not touched
    // any more and nothing more is shown.
    bool ClosedByLock() const { return m_closedByLock; }

    // Closes the dialog with the result. While an import runs only a close
    // from outside (a lock) gets through; the import then stops and changes
    // nothing.
    void done(int result) override;

    // Controls, named as the form names them.
    QTabWidget* pgImportExport = nullptr;
    QWidget* tabImport = nullptr;
    QWidget* tabExport = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* editImportFile = nullptr;
    QPushButton* sbSelImportFile = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label2 = nullptr;
    QWidget* pnlImport = nullptr;
    QScrollBar* scrFields = nullptr;
    QLabel* Label4 = nullptr;
    QWidget* rgImportMode = nullptr;      // three radio buttons in a row
    QPushButton* btnDo = nullptr;
    QPushButton* btnClose = nullptr;
    QPushButton* btnRecover = nullptr;
    QMenu* pmField = nullptr;
    QAction* muClearItem = nullptr;
    QAction* N2 = nullptr;
    QLabel* lblTargetDir = nullptr;
    QGroupBox* rgExportFormat = nullptr;
    QLabel* Label7 = nullptr;
    QLineEdit* editExportFile = nullptr;
    QPushButton* sbSelExportFile = nullptr;
    QCheckBox* chkCurrentGroup = nullptr; // vCard: only the selected group
    // The grid: caption cells and file-field cells of the visible rows.
    std::array<QLabel*, VisibleRows> captionCells{};
    std::array<QLabel*, VisibleRows> fieldCells{};

public slots:
    void pgImportExportChange(int index);
    void btnDoClick();
    void btnCloseClick();
    void btnRecoverClick();
    void sbSelImportFileClick();
    void scrFieldsChange(int position);
    void muClearItemClick();
    void sbSelExportFileClick();
    void rgExportFormatClick();
    // A click on the file-field cell of visible row i: pops up the file-field
    // menu at the cell's top right corner.
    void MappingCellClick(int i);
    // A file-field menu item chosen for the row the menu was opened for.
    void FileFieldItemClick(QAction* item);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildImportTab();
    void BuildExportTab();
    void BuildMappingGrid();
    void RefreshMappingGrid();
    void DoImport();
    void DoImportVCard();
    // A .vcf file chosen: checked for cards; the mapping grid is disabled.
    void ChooseVCardFile(const QString& path);
    void DoExport();
    // Closes the dialog from inside (buttons, Esc, a finished import).
    void Finish(int result);
    // The mapping row the file-field menu was opened for, or -1.
    int MenuDataRow() const;
    // The contacts view above the parent, if any.
    IHostedView* HostedView() const;

    TContactStore& m_store;
    std::unique_ptr<TDataTable> m_mapping;
    std::unique_ptr<IContactsUi> m_ui;
    QButtonGroup* m_importModes = nullptr;
    QButtonGroup* m_exportFormats = nullptr;
    int m_menuRow = -1;          // visible row the menu was opened for
    bool m_busy = false;         // an import or restore is running
    bool m_closedByLock = false;
    bool m_closingItself = false;
    std::unique_ptr<StoreDialogRegistration> m_registration;
    QPointer<QObject> m_previousDialog;
};

} // namespace nimbrel
