#pragma once
// Dialogs that read or write a store (import, export, the long-text editor of a
// contact field, backup) register here while they are open. Before the main
// window locks it closes every registered dialog as cancelled, so no code
// touches a store after the lock. Library nimbrel_storedialogs (Qt Widgets
// only), so such dialogs need not link the main window.
//
//     StoreDialogRegistration guard(&dialog);   // while it is shown
//     if (dialog.exec() != QDialog::Accepted)   // Rejected also after a lock
//         return;
//
// User-interface thread only.

#include <QList>
#include <QPointer>
#include <QWidget>

namespace nimbrel {

// Registers the dialog until it is unregistered or destroyed. Registering
// twice is harmless.
void RegisterStoreDialog(QWidget* dialog);
void UnregisterStoreDialog(QWidget* dialog);
// The registered dialogs that still exist.
QList<QWidget*> RegisteredStoreDialogs();

// Closes every registered dialog as cancelled (QDialog::done (Rejected),
// without any closing question, or close() for another widget) and forgets it; returns how many were closed. A modal
// dialog's exec() returns Rejected once control gets back to it.
int CloseStoreDialogs();

// Registration for a scope (the time the dialog is shown).
class StoreDialogRegistration {
public:
    explicit StoreDialogRegistration(QWidget* dialog) : m_dialog(dialog) { RegisterStoreDialog(dialog); }
    ~StoreDialogRegistration() { UnregisterStoreDialog(m_dialog.data()); }
    StoreDialogRegistration(const StoreDialogRegistration&) = delete;
    StoreDialogRegistration& operator=(const StoreDialogRegistration&) = delete;

private:
    QPointer<QWidget> m_dialog;
};

} // namespace nimbrel
