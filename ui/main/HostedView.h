#pragma once
// What the main window asks of the views on its two pages (the contacts view
// and the password box view). The main window knows the views only through
// this interface.

class QWidget;

namespace nimbrel {

class IHostedView {
public:
    virtual ~IHostedView() = default;

    // The widget that fills the page.
    virtual QWidget* Widget() = 0;

    // Opens the store under the current session key, fills the view and
    // selects the stored row. Raises DataTableError when the file cannot be
    // read; the store then stays closed and nothing is written to the file.
    virtual void OpenStore() = 0;
    // Empties the tree and the editor (before closing, and on lock).
    virtual void ClearView() = 0;
    // Saves (raising on failure, the store staying open) and releases the store.
    virtual void CloseStore() = 0;
    // Saves when open and changed; raises DataTableError when the save fails.
    virtual void SaveStore() = 0;
    // Takes the current skin's colours (search box background and the like).
    virtual void ApplySkinColors() = 0;
    // Called when the application goes idle (refreshes button states).
    virtual void IdleRefresh() = 0;

    virtual bool IsStoreOpen() const = 0;
};

} // namespace nimbrel
