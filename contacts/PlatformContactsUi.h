#pragma once
// IContactsUi on the program's message boxes, for the forms of the address
// book (header only: the store library itself links no platform code).

#include "contacts/ContactsUi.h"
#include "platform/MessageBox.h"

namespace nimbrel {

class PlatformContactsUi : public IContactsUi {
public:
    void ShowMsg(const QString& text) override { nimbrel::ShowMsg(text); }
    bool Confirm(const QString& text) override
    {
        return AskYesNo(text, QStringLiteral("请确认"), MessageKind::Question, Answer::No);
    }
};

} // namespace nimbrel
