// Two devices share one data folder through two real Syncthing instances on
// 127.0.0.1 (Debian's syncthing, own homes, discovery, relays, NAT and
// upgrades off, introduced to each other through the REST API). Both edit
// the address book at the same time, different rows and the same row; once
// the engine settles both hold every change, the same-row change keeps a
// conflict row, and no conflict file is left. Skipped without syncthing.

#include "ContactsTestUtil.h"

#include "contacts/ContactStore.h"
#include "core/SyncFolder.h"
#include "tests/ServerPort.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <memory>
#include <vector>

#include <sys/types.h>

namespace nimbrel::testing {
namespace {

const QString kSyncthing = QStringLiteral("/usr/bin/syncthing");
const QString kFolderId = QStringLiteral("nimbrel");
constexpr int kMobile = NodeCol::Name + 1;

void Pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// One Syncthing instance with its own home, GUI/REST and sync port.
class Device {
public:
    QTemporaryDir home;
    QTemporaryDir share;
    QString id;
    QString apiKey = QStringLiteral("nimbrel-test-key-") + QString::number(testkit::FreePort());
    quint16 guiPort = testkit::FreePort();
    quint16 syncPort = testkit::FreePort();
    qint64 pid = 0;

    ~Device() { Stop(); }

    void Stop()
    {
        if (pid <= 0)
            return;
        // Syncthing runs its work in a child of the started process: both
        // are stopped by their ids, and waited for (started detached, they
        // are not children of this test).
        std::vector<pid_t> ids;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> fields = stat.readAll().split(' ');
            if (fields.size() > 3 && fields[3].toLongLong() == pid)
                ids.push_back(static_cast<pid_t>(entry.toLongLong()));
        }
        ids.push_back(static_cast<pid_t>(pid));
        for (const pid_t id : ids)
            ::kill(id, SIGTERM);
        const QDeadlineTimer deadline(10000);
        for (const pid_t id : ids) {
            while (::kill(id, 0) == 0 && !deadline.hasExpired())
                QThread::msleep(50);
            if (::kill(id, 0) == 0)
                ::kill(id, SIGKILL);
        }
        pid = 0;
    }

    bool Generate()
    {
        QProcess gen;
        gen.start(kSyncthing,
                  {QStringLiteral("generate"), QStringLiteral("--home=") + home.path(), QStringLiteral("--no-default-folder"),
                   QStringLiteral("--skip-port-probing")});
        if (!gen.waitForFinished(30000) || gen.exitCode() != 0)
            return false;
        const QString out = QString::fromUtf8(gen.readAllStandardOutput() + gen.readAllStandardError());
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Device ID: ([A-Z0-9-]+)")).match(out);
        if (!m.hasMatch())
            return false;
        id = m.captured(1);
        // Nothing leaves the machine: no discovery, relays, NAT, reports or upgrades.
        const QString path = QDir(home.path()).filePath(QStringLiteral("config.xml"));
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QString xml = QString::fromUtf8(file.readAll());
        file.close();
        const auto set = [&xml](const QString& tag, const QString& value) {
            xml.replace(QRegularExpression(QStringLiteral("<%1>[^<]*</%1>").arg(tag)),
                        QStringLiteral("<%1>%2</%1>").arg(tag, value));
        };
        set(QStringLiteral("globalAnnounceEnabled"), QStringLiteral("false"));
        set(QStringLiteral("localAnnounceEnabled"), QStringLiteral("false"));
        set(QStringLiteral("relaysEnabled"), QStringLiteral("false"));
        set(QStringLiteral("natEnabled"), QStringLiteral("false"));
        set(QStringLiteral("startBrowser"), QStringLiteral("false"));
        set(QStringLiteral("urAccepted"), QStringLiteral("-1"));
        set(QStringLiteral("autoUpgradeIntervalH"), QStringLiteral("0"));
        set(QStringLiteral("crashReportingEnabled"), QStringLiteral("false"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write(xml.toUtf8());
        return true;
    }

    // The probed ports may be taken by another test before Syncthing binds
    // them: a start that does not end with this instance listening on both
    // moves to other ports.
    bool Start()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) {
                guiPort = testkit::FreePort();
                syncPort = testkit::FreePort();
            }
            if (WriteSyncPort() && StartOnce())
                return true;
            Stop();
        }
        return false;
    }

    bool WriteSyncPort()
    {
        QFile file(QDir(home.path()).filePath(QStringLiteral("config.xml")));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QString xml = QString::fromUtf8(file.readAll());
        file.close();
        xml.replace(QRegularExpression(QStringLiteral("<listenAddress>[^<]*</listenAddress>")),
                    QStringLiteral("<listenAddress>tcp://127.0.0.1:%1</listenAddress>").arg(syncPort));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        return file.write(xml.toUtf8()) > 0;
    }

    bool StartOnce()
    {
        QProcess process;
        process.setProgram(kSyncthing);
        process.setArguments({QStringLiteral("serve"), QStringLiteral("--home=") + home.path(), QStringLiteral("--no-browser"),
                              QStringLiteral("--no-restart"), QStringLiteral("--no-upgrade"),
                              QStringLiteral("--gui-address=http://127.0.0.1:%1").arg(guiPort),
                              QStringLiteral("--gui-apikey=") + apiKey,
                              QStringLiteral("--logfile=") + QDir(home.path()).filePath(QStringLiteral("log.txt"))});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("STNODEFAULTFOLDER"), QStringLiteral("1"));
        env.insert(QStringLiteral("STNOUPGRADE"), QStringLiteral("1"));
        env.insert(QStringLiteral("HOME"), home.path());
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        if (!process.startDetached(&pid))
            return false;
        // Seconds on a busy machine; an instance that ends (its port taken) is not waited for.
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && ::kill(static_cast<pid_t>(pid), 0) == 0) {
            if (Rest("GET", QStringLiteral("/rest/system/ping")).contains("pong") && testkit::ListensOn(pid, guiPort)
                && testkit::ListensOn(pid, syncPort))
                return true;
            Pump(200);
        }
        return false;
    }

    QByteArray Rest(const QByteArray& verb, const QString& path, const QJsonObject& body = {})
    {
        static QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(guiPort).arg(path)));
        request.setRawHeader("X-API-Key", apiKey.toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setTransferTimeout(10000);
        const QByteArray payload = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
        std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, verb, payload));
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status >= 300)
            return {};
        const QByteArray answer = reply->readAll();
        return answer.isEmpty() ? QByteArray("ok") : answer;
    }

    bool Introduce(const Device& peer)
    {
        QJsonObject device{{QStringLiteral("deviceID"), peer.id},
                           {QStringLiteral("name"), QStringLiteral("peer")},
                           {QStringLiteral("addresses"), QJsonArray{QStringLiteral("tcp://127.0.0.1:%1").arg(peer.syncPort)}}};
        return !Rest("POST", QStringLiteral("/rest/config/devices"), device).isEmpty();
    }

    bool ShareFolder(const Device& peer)
    {
        QJsonObject folder{
            {QStringLiteral("id"), kFolderId},
            {QStringLiteral("label"), QStringLiteral("Nimbrel")},
            {QStringLiteral("path"), share.path()},
            {QStringLiteral("type"), QStringLiteral("sendreceive")},
            {QStringLiteral("rescanIntervalS"), 2},
            {QStringLiteral("fsWatcherEnabled"), true},
            {QStringLiteral("fsWatcherDelayS"), 1},
            {QStringLiteral("devices"),
             QJsonArray{QJsonObject{{QStringLiteral("deviceID"), id}}, QJsonObject{{QStringLiteral("deviceID"), peer.id}}}}};
        return !Rest("POST", QStringLiteral("/rest/config/folders"), folder).isEmpty();
    }

    bool SetPaused(bool paused)
    {
        return !Rest("PATCH", QStringLiteral("/rest/config/folders/") + kFolderId,
                     QJsonObject{{QStringLiteral("paused"), paused}})
                    .isEmpty();
    }

    void Scan() { Rest("POST", QStringLiteral("/rest/db/scan?folder=") + kFolderId); }

    bool Connected(const Device& peer)
    {
        const QJsonObject all = QJsonDocument::fromJson(Rest("GET", QStringLiteral("/rest/system/connections")))
                                    .object()
                                    .value(QStringLiteral("connections"))
                                    .toObject();
        return all.value(peer.id).toObject().value(QStringLiteral("connected")).toBool();
    }

    QString StorePath() const { return QDir(share.path()).filePath(QString::fromLatin1(kContactFileName)); }
};

template <typename Done> bool WaitFor(int ms, Done done, const std::function<void()>& step = {})
{
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (step)
            step();
        if (done())
            return true;
        Pump(300);
    }
    return done();
}

// What a running program does with its store while the engine works: take
// in a replaced file, merge conflict copies and write them back.
void Settle(TContactStore& store)
{
    try {
        store.Table()->MergeExternalChanges();
        store.SaveStore();
    } catch (const DataTableError&) {
        // Half-written by the engine: the next round reads it whole.
    }
}

QStringList Mobiles(const TContactStore& store, const QString& name)
{
    QStringList values;
    for (int i = 0; i < store.Table()->GetItemCount(); ++i) {
        TRow* row = store.Table()->GetItem(i);
        if (row->Text(NodeCol::Text).startsWith(name))
            values << row->Text(kMobile);
    }
    values.sort();
    return values;
}

// Every value the row had on either side, each once, and a conflict row
// among them. (Both sides may each have made a conflict row for the same
// conflict; they hold the same value.)
bool KeepsBoth(const TContactStore& store, const QStringList& both)
{
    QStringList values = Mobiles(store, QStringLiteral("张三"));
    values.removeDuplicates();
    bool conflictRow = false;
    for (int i = 0; i < store.Table()->GetItemCount(); ++i) {
        TRow* row = store.Table()->GetItem(i);
        conflictRow = conflictRow || (row->IsConflictCopy() && row->Text(NodeCol::Text).startsWith(QStringLiteral("张三")));
    }
    return values == both && conflictRow;
}

bool Holds(const TContactStore& store, const QString& name)
{
    return store.Table()->IndexOfText(NodeCol::Text, name) >= 0;
}

TEST(SyncthingTwoDevices, BothSidesConvergeAndNoConflictFileRemains)
{
    if (!QFileInfo(kSyncthing).isExecutable())
        GTEST_SKIP() << "syncthing is not installed (tools/deps.sh installs it)";
    Device a;
    Device b;
    ASSERT_TRUE(a.Generate() && b.Generate());
    // Engines' own temporary files and this program's stay out of the sync.
    for (Device* d : {&a, &b}) {
        QFile ignore(QDir(d->share.path()).filePath(QStringLiteral(".stignore")));
        ASSERT_TRUE(ignore.open(QIODevice::WriteOnly));
        ignore.write("Contact.dat.*\nPassbox.dat.*\nKeys.db.*\n");
    }
    ASSERT_TRUE(a.Start() && b.Start());
    ASSERT_TRUE(a.Introduce(b) && b.Introduce(a));
    ASSERT_TRUE(a.ShareFolder(b) && b.ShareFolder(a));
    ASSERT_TRUE(WaitFor(40000, [&] { return a.Connected(b) && b.Connected(a); })) << "the devices never connected";

    // Device A starts the address book; B receives it.
    TContactStore storeA(a.share.path(), kSalt);
    storeA.OpenStore(kKey);
    storeA.SaveStore();
    const QByteArray first = ReadBytes(a.StorePath());
    ASSERT_TRUE(WaitFor(
        40000, [&] { return ReadBytes(b.StorePath()) == first; }, [&] { a.Scan(); }));
    TContactStore storeB(b.share.path(), kSalt);
    storeB.OpenStore(kKey);

    // Both edit while the engine cannot carry either change: a row each,
    // and the same cell of 张三.
    ASSERT_TRUE(a.SetPaused(true) && b.SetPaused(true));
    storeA.Table()->AddItem(NewContactRow(QStringLiteral("甲"), 7));
    storeA.Table()
        ->GetItem(storeA.Table()->IndexOfText(NodeCol::Text, QStringLiteral("张三")))
        ->GetItem(kMobile)
        .SetText(QStringLiteral("from A"));
    storeA.SaveStore();
    storeB.Table()->AddItem(NewContactRow(QStringLiteral("乙"), 8));
    storeB.Table()
        ->GetItem(storeB.Table()->IndexOfText(NodeCol::Text, QStringLiteral("张三")))
        ->GetItem(kMobile)
        .SetText(QStringLiteral("from B"));
    storeB.SaveStore();
    ASSERT_TRUE(a.SetPaused(false) && b.SetPaused(false));

    const QStringList both{QStringLiteral("from A"), QStringLiteral("from B")};
    const auto converged = [&] {
        return ReadBytes(a.StorePath()) == ReadBytes(b.StorePath()) && ConflictCopiesOf(a.StorePath()).isEmpty()
            && ConflictCopiesOf(b.StorePath()).isEmpty() && Holds(storeA, QStringLiteral("甲"))
            && Holds(storeA, QStringLiteral("乙")) && Holds(storeB, QStringLiteral("甲")) && Holds(storeB, QStringLiteral("乙"))
            && KeepsBoth(storeA, both) && KeepsBoth(storeB, both);
    };
    QStringList copiesSeen;
    const auto step = [&] {
        for (const QString& copy : ConflictCopiesOf(a.StorePath()) + ConflictCopiesOf(b.StorePath())) {
            if (!copiesSeen.contains(QFileInfo(copy).fileName()))
                copiesSeen << QFileInfo(copy).fileName();
        }
        Settle(storeA);
        Settle(storeB);
        a.Scan();
        b.Scan();
    };
    ASSERT_TRUE(WaitFor(75000, converged, step))
        << "A: " << Mobiles(storeA, QStringLiteral("张三")).join(QLatin1Char('|')).toStdString()
        << " B: " << Mobiles(storeB, QStringLiteral("张三")).join(QLatin1Char('|')).toStdString()
        << " same files: " << (ReadBytes(a.StorePath()) == ReadBytes(b.StorePath()))
        << " seen: " << copiesSeen.join(QLatin1Char(' ')).toStdString() << " rows A/B: " << storeA.Table()->GetItemCount() << "/"
        << storeB.Table()->GetItemCount() << " copies: "
        << (ConflictCopiesOf(a.StorePath()) + ConflictCopiesOf(b.StorePath())).join(QLatin1Char(' ')).toStdString();

    // The engine saw the concurrent change and left a copy, which the stores
    // merged and removed (a side may also have taken the other's file whole).
    RecordProperty("conflict_copies_seen", copiesSeen.join(QLatin1Char(' ')).toStdString());

    // What each side holds is on its disk too.
    storeA.CloseStore();
    storeB.CloseStore();
    for (Device* d : {&a, &b}) {
        TContactStore reopened(d->share.path(), kSalt);
        reopened.OpenStore(kKey);
        EXPECT_TRUE(Holds(reopened, QStringLiteral("甲")) && Holds(reopened, QStringLiteral("乙")));
        EXPECT_TRUE(KeepsBoth(reopened, both));
    }
}

} // namespace
} // namespace nimbrel::testing

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
