#pragma once
// The main window's services for the online update: the URL text query with
// its two query slots, its completion on the UI thread, and the restart
// through the Assist companion.
//
//   StartUrlQuery(1, address, {});          // the update window's query
//   ... the fetch runs in the background; when it ends, UrlQueryDone runs on
//   the UI thread and, for the query in slot 1, hands the page text to the
//   update window while it has an update in progress.
//
// The update window registers itself with SetUpdateReplyHandler when it is
// created and clears the registration when it is destroyed. UI thread only.

#include "update/UrlFetch.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <array>

namespace nimbrel {

// Who receives the page of the update query (the update window).
class IUpdateReplyHandler {
public:
    virtual ~IUpdateReplyHandler() = default;
    virtual bool UpgradeInProgress() const = 0;
    // `queryTag` is the second text the query was started with.
    virtual void ParseUpdateReply(const QString& reply, const QString& queryTag) = 0;
};

class TMainServices : public QObject {
    Q_OBJECT
public:
    static constexpr int kQuerySlots = 2;
    static constexpr int kUpdateQuerySlot = 1;

    // The services object of the process, created on first use as a child
    // of the application object.
    static TMainServices& Instance();

    // Starts a text fetch of `address` in the background and keeps it in the
    // query slot (0 or 1), replacing the query that was there: the replaced
    // query's completion is ignored. `secondText` is kept with the fetch as
    // its "secondText" property; the fetcher itself does not use it.
    void StartUrlQuery(int slot, const QString& address, const QString& secondText);
    // Completion of a fetch started by StartUrlQuery, on the UI thread.
    void UrlQueryDone(upd::UrlFetch* thread);

    // The query now in a slot (nullptr when none).
    upd::UrlFetch* QuerySlot(int slot) const;

    void SetUpdateReplyHandler(IUpdateReplyHandler* handler) { m_updateHandler = handler; }
    IUpdateReplyHandler* UpdateReplyHandler() const { return m_updateHandler; }

    // How long a query may stall before it fails (default: the fetcher's).
    void SetQueryStallTimeout(int milliseconds) { m_stallMs = milliseconds; }

private:
    explicit TMainServices(QObject* parent);

    std::array<QPointer<upd::UrlFetch>, kQuerySlots> m_slots;
    IUpdateReplyHandler* m_updateHandler = nullptr;
    int m_stallMs = 0;
};

// TMainServices::Instance().StartUrlQuery(...).
void StartUrlQuery(int slot, const QString& address, const QString& secondText);

// After a finished download: the main window queues the restart task for
// Assist, starts it and closes (which ends the program). False, with nothing
// done, when there is no main window.
bool RestartViaAssist();

} // namespace nimbrel
