#pragma once
// The skins table ("Skin/Skins.db" in the program folder) and loading a skin by
// name into the skin data object. Owned by the main window.
//
// One row per skin, the row's position is the skin's number (the skin
// submenu's entries 0, 1, 2 stand for rows 0, 1, 2). Column 0 is the skin's
// name, which is also its file name without ".skn" and the text kept in
// configuration slot 2; the other columns are in SkinColors.h.

#include "skins/SkinColors.h"

#include <QString>

#include <memory>
#include <optional>

namespace nimbrel {

class TDataTable;
class TRow;
class TSkinData;

class TSkinTable {
public:
    // The configuration slot that names the current skin.
    static constexpr int kSkinSlot = 2;

    // `skinFolder` is the program folder's "Skin" folder. Nothing is read yet.
    TSkinTable(TDataTable& config, TSkinData& skin, const QString& skinFolder);
    ~TSkinTable();
    TSkinTable(const TSkinTable&) = delete;
    TSkinTable& operator=(const TSkinTable&) = delete;

    // Reads "Skins.db" from the skin folder (once, at the main window's
    // creation). A missing file gives an empty table; a damaged or unreadable
    // one gives an empty table too and returns false, with the reason in
    // LastError(). Either way no skin name is found afterwards, so the window
    // keeps the default look.
    bool LoadTable();

    enum class LoadResult {
        Loaded,       // the skin is on every linked window, slot 2 holds its name
        UnknownName,  // no row of that name: nothing changed
        NoFile,       // its ".skn" is not there: nothing changed
        BadFile,      // its ".skn" cannot be read or is damaged: nothing changed
    };
    // Loads the named skin: the first row whose column 0 is `name` names the
    // file; on success slot 2 := name and that row becomes the current row.
    LoadResult LoadSkin(const QString& name);
    // LoadSkin with the name in slot 2 (the main window's start).
    LoadResult LoadConfiguredSkin();
    // Why the last LoadTable or LoadSkin failed, for the user; empty after success.
    const QString& LastError() const { return m_lastError; }

    // The skin submenu: entry `position` is shown exactly when row `position`
    // exists and its skin file is there.
    bool EntryVisible(int position) const;
    // The row whose name is in slot 2 (the entry to check), or -1.
    int CheckedEntry() const;
    // Column 0 of a row; empty for a row that does not exist.
    QString RowName(int row) const;
    int RowCount() const;

    // The row of the skin last loaded; nullptr before the first successful
    // load. The colour editor edits it in memory.
    TRow* CurrentRow() const;
    int CurrentRowIndex() const { return m_current; }
    // Its colours, or nothing without a current row.
    std::optional<SkinColors> CurrentColors() const;

    TDataTable& Table() { return *m_table; }
    const TDataTable& Table() const { return *m_table; }
    // The colour editor's save button: writes the table back to "Skins.db".
    // Throws DataTableError.
    void Save();

    QString SkinFilePath(const QString& name) const;

private:
    TDataTable& m_config;
    TSkinData& m_skin;
    QString m_folder;
    std::unique_ptr<TDataTable> m_table;
    int m_current = -1;
    QString m_lastError;
};

} // namespace nimbrel
