#pragma once
// What the main window asks of the views on its two pages (the contacts view
// and the password box view). The main window knows the views only through
// this interface.

#include <QPointer>
#include <QString>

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
    // A zero-byte file is offered a fresh start instead; when the user
    // declines, the store stays closed without an error.
    virtual void OpenStore() = 0;
    // Empties the tree and the editor (before closing, and on lock).
    virtual void ClearView() = 0;
    // Saves (raising on failure, the store staying open) and releases the store.
    virtual void CloseStore() = 0;
    // The lock after CloseStore failed: empties the view, seals the pending
    // changes into the per-user folder and releases the store, whatever
    // happens. Returns the sealed file (empty when the store was closed);
    // raises DataTableError when the changes could not be sealed either.
    virtual QString SealUnsavedAndClose() = 0;
    // Saves when open and changed; raises DataTableError when the save fails.
    virtual void SaveStore() = 0;
    // Takes the current skin's colours (search box background and the like).
    virtual void ApplySkinColors() = 0;
    // Called when the application goes idle (refreshes button states).
    virtual void IdleRefresh() = 0;

    virtual bool IsStoreOpen() const = 0;
    // The program ends with everything saved: the store's table is left to
    // the process exit instead of being freed row by row.
    virtual void LeaveStoreToExit() {}
};

// The handle of a page's form that has these functions itself. The form is a
// Qt child of the page, so the page may delete it first: the handle then
// forgets it and every call does nothing (IsStoreOpen false). A handle that
// goes first deletes the form.
template <class Form>
class THostedForm final : public IHostedView {
public:
    explicit THostedForm(Form* form) : m_form(form) {}
    ~THostedForm() override { delete m_form.data(); }
    THostedForm(const THostedForm&) = delete;
    THostedForm& operator=(const THostedForm&) = delete;

    QWidget* Widget() override { return m_form.data(); }
    void OpenStore() override { if (m_form) m_form->OpenStore(); }
    void ClearView() override { if (m_form) m_form->ClearView(); }
    void CloseStore() override { if (m_form) m_form->CloseStore(); }
    QString SealUnsavedAndClose() override { return m_form ? m_form->SealUnsavedAndClose() : QString(); }
    void SaveStore() override { if (m_form) m_form->SaveStore(); }
    void ApplySkinColors() override { if (m_form) m_form->ApplySkinColors(); }
    void IdleRefresh() override { if (m_form) m_form->IdleRefresh(); }
    bool IsStoreOpen() const override { return m_form && m_form->IsStoreOpen(); }
    void LeaveStoreToExit() override
    {
        if (m_form)
            m_form->LeaveStoreToExit();
    }

private:
    QPointer<Form> m_form;
};

} // namespace nimbrel
