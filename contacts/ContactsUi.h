#pragma once
// What the import and export ask of the person at the screen. The dialog
// routes these to the program's message boxes and progress dialog; tests
// script them.

#include <QString>

namespace nimbrel {

class IContactsUi {
public:
    virtual ~IContactsUi() = default;
    // An information message (caption: the display title).
    virtual void ShowMsg(const QString& text) = 0;
    // A Yes/No question, caption "请确认", question icon, "No" as the default
    // button. True for Yes.
    virtual bool Confirm(const QString& text) = 0;
};

// Progress of a long import. The dialog shows it in a progress dialog with a
// cancel button.
class IImportProgress {
public:
    virtual ~IImportProgress() = default;
    // `done` of `total` units (characters of the file) have been read. Return
    // false to cancel: the import then changes nothing at all.
    virtual bool ImportProgress(qint64 done, qint64 total) = 0;
};

} // namespace nimbrel
