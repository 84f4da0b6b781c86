#pragma once
// Tells when the desktop session locks or the machine is about to sleep, so
// the main window can lock with it.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

namespace nimbrel {

class ISessionEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // The screen locker came on, the login manager locked this session, or
    // the machine is going to sleep.
    void LockRequested();
};

// Listens on D-Bus: org.freedesktop.ScreenSaver ActiveChanged(true) on the
// session bus (from any sender: each desktop's locker has its own name), and
// on the system bus org.freedesktop.login1's Manager.PrepareForSleep(true) and
// Session.Lock of this process's own session. While it listens for sleep it
// holds a "delay" inhibitor, so the machine waits (a few seconds at most) until
// the lock has been done; the inhibitor is taken again after the wake-up.
// A bus that is missing simply sends nothing.
class DBusSessionEvents : public ISessionEvents {
    Q_OBJECT
public:
    // The real buses (QDBusConnection::sessionBus(), systemBus()).
    DBusSessionEvents();
    DBusSessionEvents(const QDBusConnection& session, const QDBusConnection& system);

    // The login session object whose Lock signal counts; empty until the
    // login manager has answered (or when it does not).
    QString SessionPath() const { return m_sessionPath; }
    bool HoldsSleepDelay() const { return m_sleepDelay.isValid(); }

signals:
    // The login manager's answer about this process's session has arrived.
    void SessionPathKnown();

private slots:
    void ScreenSaverActiveChanged(bool active);
    void PrepareForSleep(bool start);
    void SessionLock();

private:
    void Listen();
    void FindSession();
    void TakeSleepDelay();

    QDBusConnection m_session;
    QDBusConnection m_system;
    QString m_sessionPath;
    QDBusUnixFileDescriptor m_sleepDelay;
};

} // namespace nimbrel
