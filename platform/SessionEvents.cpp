#include "platform/SessionEvents.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace nimbrel {
namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kLogin1Path = QStringLiteral("/org/freedesktop/login1");
const QString kLogin1Manager = QStringLiteral("org.freedesktop.login1.Manager");

QDBusMessage Login1Call(const QString& method)
{
    return QDBusMessage::createMethodCall(kLogin1, kLogin1Path, kLogin1Manager, method);
}

} // namespace

DBusSessionEvents::DBusSessionEvents() : DBusSessionEvents(QDBusConnection::sessionBus(), QDBusConnection::systemBus()) {}

DBusSessionEvents::DBusSessionEvents(const QDBusConnection& session, const QDBusConnection& system)
    : m_session(session), m_system(system)
{
    Listen();
}

void DBusSessionEvents::Listen()
{
    if (m_session.isConnected()) {
        // The path differs between desktops (/ScreenSaver, /org/freedesktop/ScreenSaver).
        m_session.connect(QString(), QString(), QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"),
                          this, SLOT(ScreenSaverActiveChanged(bool)));
    }
    if (m_system.isConnected()) {
        // Only the login manager itself may tell us the machine sleeps.
        m_system.connect(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("PrepareForSleep"), this,
                         SLOT(PrepareForSleep(bool)));
        TakeSleepDelay();
        FindSession();
    }
}

void DBusSessionEvents::FindSession()
{
    QDBusMessage call = Login1Call(QStringLiteral("GetSessionByPID"));
    call << quint32(QCoreApplication::applicationPid());
    auto* watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError())
            return; // not in a login session (a service, a test): screen saver and sleep still count
        m_sessionPath = reply.value().path();
        m_system.connect(kLogin1, m_sessionPath, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), this,
                         SLOT(SessionLock()));
        emit SessionPathKnown();
    });
}

void DBusSessionEvents::TakeSleepDelay()
{
    QDBusMessage call = Login1Call(QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QCoreApplication::applicationName() << QStringLiteral("锁定数据后再休眠")
         << QStringLiteral("delay");
    auto* watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (!reply.isError())
            m_sleepDelay = reply.value();
    });
}

void DBusSessionEvents::ScreenSaverActiveChanged(bool active)
{
    if (active)
        emit LockRequested();
}

void DBusSessionEvents::PrepareForSleep(bool start)
{
    if (!start) {
        TakeSleepDelay(); // awake again: hold the next sleep until we locked
        return;
    }
    emit LockRequested();
    // The lock is done (the receivers run before emit returns): let the
    // machine sleep.
    m_sleepDelay = QDBusUnixFileDescriptor();
}

void DBusSessionEvents::SessionLock()
{
    emit LockRequested();
}

} // namespace nimbrel
