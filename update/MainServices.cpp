#include "update/MainServices.h"

#include "ui/dialogs/MainWindowHost.h"
#include "update/UrlFetch.h"

#include <QCoreApplication>
#include <QUrl>
#include <QVariant>

namespace nimbrel {

TMainServices::TMainServices(QObject* parent) : QObject(parent) {}

TMainServices& TMainServices::Instance()
{
    static QPointer<TMainServices> instance;
    if (!instance) {
        // A child of the application object, so that queries still running
        // at the end are stopped before the application goes.
        instance = new TMainServices(QCoreApplication::instance());
    }
    return *instance;
}

void TMainServices::StartUrlQuery(int slot, const QString& address, const QString& secondText)
{
    if (slot < 0 || slot >= kQuerySlots)
        return;
    upd::UrlFetch* query = upd::UrlFetch::Text(QUrl(address), this);
    query->setProperty("secondText", secondText);
    if (m_stallMs > 0)
        query->SetStallTimeout(m_stallMs);
    // The replaced query is released now when it has ended, else when it
    // ends; either way its completion reaches nobody.
    if (upd::UrlFetch* previous = m_slots[slot]; previous && previous->IsFinished())
        previous->deleteLater();
    m_slots[slot] = query;
    connect(query, &upd::UrlFetch::Finished, this, &TMainServices::UrlQueryDone);
    query->Start();
}

void TMainServices::UrlQueryDone(upd::UrlFetch* thread)
{
    if (thread == m_slots[0])
        return;
    if (thread != m_slots[kUpdateQuerySlot]) {
        thread->deleteLater(); // replaced before it ended
        return;
    }
    if (m_updateHandler && m_updateHandler->UpgradeInProgress())
        m_updateHandler->ParseUpdateReply(thread->ResultText(), thread->property("secondText").toString());
}

upd::UrlFetch* TMainServices::QuerySlot(int slot) const
{
    return slot >= 0 && slot < kQuerySlots ? m_slots[slot].data() : nullptr;
}

void StartUrlQuery(int slot, const QString& address, const QString& secondText)
{
    TMainServices::Instance().StartUrlQuery(slot, address, secondText);
}

bool RestartViaAssist()
{
    IMainWindowHost* main = MainWindowHost();
    if (!main)
        return false;
    main->RestartViaAssist();
    return true;
}

} // namespace nimbrel
