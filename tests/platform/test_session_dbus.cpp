// The session-lock and sleep signals on a private D-Bus daemon that the test
// starts: the test plays the screen locker and the login manager (which owns
// org.freedesktop.login1 on that bus and answers the two calls we make of it).
#include "platform/SessionEvents.h"

#include "QtWait.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "test_session_dbus";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

const QString kOwnSession = QStringLiteral("/org/freedesktop/login1/session/_32");

// The login manager's two methods that the listener calls. Inhibit hands out
// the write end of a pipe; the test sees the inhibitor released when the read
// end reports end of file.
class FakeLoginManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLoginManager() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }
    std::vector<int> readEnds;

public slots:
    QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(kOwnSession); }
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&, const QString& mode)
    {
        EXPECT_EQ(what, QStringLiteral("sleep"));
        EXPECT_EQ(mode, QStringLiteral("delay"));
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return {};
        readEnds.push_back(ends[0]);
        QDBusUnixFileDescriptor handed(ends[1]); // a duplicate of the write end
        ::close(ends[1]);
        return handed;
    }
};

// True once nobody holds the write end of the pipe any more.
bool Released(int readEnd)
{
    char c;
    return ::read(readEnd, &c, 1) == 0;
}

class SessionDBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        ASSERT_TRUE(m_dir.isValid());
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                        QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:dir=") + m_dir.path()});
        ASSERT_TRUE(m_daemon.waitForStarted(5000)) << "dbus-daemon (tools/deps.sh) is missing";
        ASSERT_EVENTUALLY(m_daemon.canReadLine());
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        ASSERT_FALSE(m_address.isEmpty());
        ASSERT_TRUE(Bus("locker").isConnected());
        ASSERT_TRUE(Bus("login").registerService(QStringLiteral("org.freedesktop.login1")));
        ASSERT_TRUE(
            Bus("login").registerObject(QStringLiteral("/org/freedesktop/login1"), &m_manager, QDBusConnection::ExportAllSlots));
    }

    void TearDown() override
    {
        // A call to the login manager still queued (the listener takes the
        // sleep delay again after a wake) refers to its connection: it goes
        // while the connection is there, not with the manager afterwards.
        Bus("login").unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QCoreApplication::removePostedEvents(&m_manager);
        for (const char* name : {"locker", "login", "impostor", "watch-session", "watch-system"})
            QDBusConnection::disconnectFromBus(QString::fromLatin1(name));
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }

    QDBusConnection Bus(const char* name) { return QDBusConnection::connectToBus(m_address, QString::fromLatin1(name)); }

    // A listener whose "session" and "system" buses are both the private one,
    // once the login manager has told it its session.
    std::unique_ptr<DBusSessionEvents> Listener()
    {
        auto events = std::make_unique<DBusSessionEvents>(Bus("watch-session"), Bus("watch-system"));
        EXPECT_EVENTUALLY(events->SessionPath() == kOwnSession && events->HoldsSleepDelay());
        return events;
    }

    static void Send(const QDBusConnection& bus, const QString& path, const QString& interface, const QString& member,
                     const QVariantList& args)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, member);
        signal.setArguments(args);
        ASSERT_TRUE(bus.send(signal));
        // A round trip: the daemon has routed the signal before it answers.
        bus.interface()->serviceOwner(QStringLiteral("org.freedesktop.DBus"));
    }

    void ScreenSaver(bool active)
    {
        Send(Bus("locker"), QStringLiteral("/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
             QStringLiteral("ActiveChanged"), {active});
    }
    void Sleep(const char* from, bool start)
    {
        Send(Bus(from), QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
             QStringLiteral("PrepareForSleep"), {start});
    }
    void SessionLock(const QString& path)
    {
        Send(Bus("login"), path, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), {});
    }

    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    FakeLoginManager m_manager;
};

TEST_F(SessionDBus, LockerSleepAndOwnSessionLockEachAskForALock)
{
    const auto events = Listener();
    QSignalSpy locks(events.get(), &ISessionEvents::LockRequested);

    ScreenSaver(true);
    ASSERT_EVENTUALLY(locks.count() == 1);
    SessionLock(kOwnSession);
    ASSERT_EVENTUALLY(locks.count() == 2);
    Sleep("login", true);
    ASSERT_EVENTUALLY(locks.count() == 3);
}

TEST_F(SessionDBus, UnlockWakeOtherSessionsAndImpostorsAskForNothing)
{
    const auto events = Listener();
    QSignalSpy locks(events.get(), &ISessionEvents::LockRequested);

    // Each harmless signal is followed by a real one on the same bus, which
    // arrives after it: one lock in all means the harmless one did nothing.
    ScreenSaver(false);
    ScreenSaver(true);
    ASSERT_EVENTUALLY(locks.count() == 1);

    SessionLock(QStringLiteral("/org/freedesktop/login1/session/c7")); // another user's session
    Sleep("login", false);
    Sleep("impostor", true); // not the login manager
    SessionLock(kOwnSession);
    ASSERT_EVENTUALLY(locks.count() == 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(locks.count(), 2);
}

TEST_F(SessionDBus, SleepWaitsForTheLockAndIsHeldAgainAfterWaking)
{
    const auto events = Listener();
    ASSERT_EQ(m_manager.readEnds.size(), 1u);
    const int first = m_manager.readEnds[0];
    EXPECT_FALSE(Released(first));

    bool lockedBeforeRelease = false;
    QObject::connect(events.get(), &ISessionEvents::LockRequested, [&] { lockedBeforeRelease = !Released(first); });
    Sleep("login", true);
    ASSERT_EVENTUALLY(Released(first));
    EXPECT_TRUE(lockedBeforeRelease);
    EXPECT_FALSE(events->HoldsSleepDelay());

    Sleep("login", false);
    ASSERT_EVENTUALLY(events->HoldsSleepDelay());
    ASSERT_EQ(m_manager.readEnds.size(), 2u);
    EXPECT_FALSE(Released(m_manager.readEnds[1]));
}

TEST(SessionDBusMissing, WithoutBusesNothingIsReportedAndNothingBreaks)
{
    App();
    DBusSessionEvents events(QDBusConnection(QStringLiteral("none")), QDBusConnection(QStringLiteral("none")));
    EXPECT_TRUE(events.SessionPath().isEmpty());
    EXPECT_FALSE(events.HoldsSleepDelay());
}

} // namespace

#include "test_session_dbus.moc"
