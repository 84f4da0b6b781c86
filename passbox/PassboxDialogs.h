#pragma once
// The password box page's small dialogs: the password generator, the import
// of passwords from another password manager or a browser, and the export of
// the whole box. The work is done by PasswordGenerator, PassboxImport and
// PassboxExport; these forms only gather the choices.
//
// The import and export dialogs are bound to the open store: a lock closes
// them as cancelled (ui/dialogs/StoreDialogs.h) and from then on they touch
// nothing. Every dialog is shown through RunModalDialog, so tests script it.

#include "passbox/PassboxImport.h"
#include "passbox/PasswordGenerator.h"

#include <QDialog>
#include <QPointer>

#include <memory>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableWidget;

namespace nimbrel {

class StoreDialogRegistration;
class TPassboxStore;

// Shared by the three: the skin, the current dialog window while shown, and
// for the store-bound ones the registration that lets a lock close them.
class TPassboxDialogBase : public QDialog {
    Q_OBJECT
public:
    TPassboxDialogBase(QWidget* parent, const QString& objectName, bool storeBound);
    ~TPassboxDialogBase() override;
    // A lock closed the dialog: nothing of it touches the store any more.
    bool ClosedByLock() const { return m_closedByLock; }
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Closes the dialog from inside (its own buttons).
    void Finish(int result);

private:
    bool m_storeBound;
    bool m_closedByLock = false;
    bool m_closingItself = false;
    std::unique_ptr<StoreDialogRegistration> m_registration;
    QPointer<QObject> m_previousDialog;
};

// ---- Generator ------------------------------------------------------------------

class TfrmPasswordGenerator : public TPassboxDialogBase {
    Q_OBJECT
public:
    // `showPlain`: the page's "显示" is ticked, so the new password is shown
    // in the clear here too (the dialog's own "显示" changes that).
    explicit TfrmPasswordGenerator(QWidget* parent = nullptr, bool showPlain = false);
    ~TfrmPasswordGenerator() override;

    GeneratorSettings Settings() const;
    // The password shown now (empty while the settings are refused).
    QString Password() const;

    QRadioButton* rbCharacters = nullptr;
    QRadioButton* rbPassphrase = nullptr;
    QSpinBox* spinLength = nullptr;
    QCheckBox* chkUpper = nullptr;
    QCheckBox* chkLower = nullptr;
    QCheckBox* chkDigits = nullptr;
    QCheckBox* chkSymbols = nullptr;
    QCheckBox* chkNoLookAlike = nullptr;
    QSpinBox* spinWords = nullptr;
    QLineEdit* editSeparator = nullptr;
    QLineEdit* editResult = nullptr;
    QCheckBox* chkShow = nullptr;
    QPushButton* btnRegenerate = nullptr;
    QLabel* lblEntropy = nullptr;
    QPushButton* btnUse = nullptr;
    QPushButton* btnCancel = nullptr;

    // Makes a new password from the controls' settings and shows its entropy.
    void Regenerate();

protected:
    // The shown password is never copied from here, by keys or by a mouse
    // selection (X11's primary selection): it is copied from the page after
    // "使用", where the clipboard is cleared again after a while.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void UpdateModeState();
    bool m_building = true;
    bool m_inResultEvent = false;
};

// Shows the generator; the chosen password, or std::nullopt when cancelled.
std::optional<QString> AskGeneratedPassword(QWidget* parent, bool showPlain);

// ---- Import ---------------------------------------------------------------------

class TfrmPassboxImport : public TPassboxDialogBase {
    Q_OBJECT
public:
    static constexpr int kPreviewRows = 20;

    TfrmPassboxImport(TPassboxStore& store, QWidget* parent = nullptr);
    ~TfrmPassboxImport() override;

    // Reads the file named in editFile with the chosen format and fills the
    // preview; false (with the message shown) when it cannot be read or the
    // read was cancelled.
    bool LoadFile();
    // Adds the read entries to the store, reports the count and offers to
    // delete the file. Nothing happens while no file is read.
    void btnImportClick();
    void btnBrowseClick();

    // The counts of the last import (after btnImportClick).
    const ImportCounts& Counts() const { return m_counts; }
    bool Imported() const { return m_imported; }
    const ImportedFile* File() const { return m_file ? &*m_file : nullptr; }

    QLineEdit* editFile = nullptr;
    QPushButton* btnBrowse = nullptr;
    QComboBox* cbFormat = nullptr;
    QTableWidget* tblPreview = nullptr;
    QLabel* lblSummary = nullptr;
    QRadioButton* rbSkipDuplicates = nullptr;
    QRadioButton* rbKeepDuplicates = nullptr;
    QPushButton* btnImport = nullptr;
    QPushButton* btnClose = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ClearPreview(const QString& summary);
    void FillPreview();

    TPassboxStore& m_store;
    std::optional<ImportedFile> m_file;
    QString m_loadedPath;
    ImportCounts m_counts;
    bool m_imported = false;
    bool m_busy = false;
};

// Shows the import dialog; true when entries were added.
bool ShowPassboxImportDialog(TPassboxStore& store, QWidget* parent);

// ---- Export ---------------------------------------------------------------------

class TfrmPassboxExport : public TPassboxDialogBase {
    Q_OBJECT
public:
    TfrmPassboxExport(TPassboxStore& store, QWidget* parent = nullptr);

    void btnExportClick();
    void btnBrowseClick();

    QLabel* lblWarning = nullptr;
    QRadioButton* rbCsv = nullptr;
    QRadioButton* rbXml = nullptr;
    QLineEdit* editFile = nullptr;
    QPushButton* btnBrowse = nullptr;
    QPushButton* btnExport = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    TPassboxStore& m_store;
};

// Asks the login password again, then shows the export dialog. False when
// the password question or the dialog was cancelled.
bool ShowPassboxExportDialog(TPassboxStore& store, QWidget* parent);

} // namespace nimbrel
