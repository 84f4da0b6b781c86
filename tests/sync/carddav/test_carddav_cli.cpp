// nimbrel-cli contacts sync-setup / sync, the real program against Radicale.

#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "platform/FileLock.h"
#include "sync/carddav/DavClient.h"
#include "sync/carddav/SyncState.h"
#include "tests/sync/carddav/DavServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nimbrel;
using nimbrel::testing::DavServer;
using nimbrel::testing::DavServerKind;

namespace {

// The login password that opens the program's own data, not the server account's password.
const QString kPassword = QStringLiteral("correct horse");

struct CliRun {
    // Stays -1 for a run that crashed or was killed, so it matches no exit code a test expects.
    int code = -1;
    QString out;
    QString err;
};

// Each test gets a fresh data folder and its own server. SetUp creates the data in this process
// and keeps the salt and key, so that tests can read and write Sync.dat directly; nimbrel-cli then
// runs as a separate process on the same folder, which it finds through XDG_DATA_HOME.
class CardDavCli : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv, so they must live as long as the
        // application object does.
        static int argc = 1;
        static char name[] = "test_carddav_cli";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            static QCoreApplication app(argc, argv);
    }
    void SetUp() override
    {
        if (!DavServer::Installed(DavServerKind::Radicale))
            GTEST_SKIP() << "radicale not installed";
        // The trailing slash is needed: file names such as Sync.dat are appended to this string as
        // they are.
        data = tmp.path() + "/share/Quorvel/Data/";
        ASSERT_TRUE(EnsureFolder(data));
        ASSERT_TRUE(EnsureFolder(tmp.path() + "/run"));
        auto config = OpenConfiguration(data, 0, kPassword);
        salt = config->GetProp(slot::PasswordSalt).GetText();
        TContactStore contacts(data, salt);
        // The key depends on the derivation settings stored in the configuration as well as on the
        // password, so the configuration has to be opened first.
        key = SessionKeyFor(kPassword, ReadLoginKdf(*config));
        contacts.OpenStore(key);
        contacts.Table()->SetDataChanged(true); // writes the first-use content: 张三 and 李三
        contacts.CloseStore();
        ASSERT_TRUE(server.Start());
    }

    CliRun Run(const QStringList& args, const QString& input) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", tmp.path() + "/share");
        env.insert("XDG_RUNTIME_DIR", tmp.path() + "/run");
        p.setProcessEnvironment(env);
        p.start(QDir(QStringLiteral(NIMBREL_BIN_DIR_BUILT)).filePath("nimbrel-cli"), args);
        EXPECT_TRUE(p.waitForStarted(10000));
        p.write(input.toUtf8());
        // Closing the channel gives the program an end of input, so a read beyond the supplied
        // lines cannot wait for more.
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(120000));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }
    // The same under a terminal (util-linux script): standard input, output and
    // error all go through one pseudo-terminal, whose output comes back. The
    // password is typed once the prompt shows (turning off the echo drops
    // what was typed before).
    CliRun RunAtTerminal(const QStringList& args, const QString& password) const
    {
        QStringList command{QDir(QStringLiteral(NIMBREL_BIN_DIR_BUILT)).filePath("nimbrel-cli")};
        command << args;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", tmp.path() + "/share");
        env.insert("XDG_RUNTIME_DIR", tmp.path() + "/run");
        p.setProcessEnvironment(env);
        // The -e option makes script return the command's own exit code, which the tests check.
        // The -c option takes one shell command line, so the arguments joined above must not
        // contain spaces or shell characters.
        p.start(QStringLiteral("/usr/bin/script"), {"-qec", command.join(' '), "/dev/null"});
        EXPECT_TRUE(p.waitForStarted(10000));
        QByteArray out;
        // The prompt may arrive in pieces, so the search runs over all output gathered so far. The
        // loop also ends when nothing new comes for 30 seconds or the process exits.
        while (!out.contains(QStringLiteral("请输入登录密码").toUtf8()) && p.waitForReadyRead(30000))
            out += p.readAllStandardOutput();
        p.write((password + "\n").toUtf8());
        EXPECT_TRUE(p.waitForFinished(120000));
        out += p.readAllStandardOutput();
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(out), {}};
    }
    // Puts vCards straight into the account's address book, as a phone would.
    void PutCards(int from, int count) const
    {
        // The collection address comes from Sync.dat, so a successful sync-setup has to precede
        // this call.
        const carddav::SyncState state = carddav::LoadSyncState(data + "Sync.dat", salt, key);
        carddav::DavClient phone(carddav::DavAccount{QUrl(state.collection), server.User(), server.Password(), {}});
        for (int i = from; i < from + count; ++i) {
            QUrl url(state.collection);
            // With i = 3, a collection path of /alice/book/ gives /alice/book/phone-3.vcf; the
            // path must therefore end in a slash.
            url.setPath(url.path() + QStringLiteral("phone-%1.vcf").arg(i));
            const QByteArray card = QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:phone-%1\r\nFN:手机%1\r\nN:手机%1;;;;\r\n"
                                                   "END:VCARD\r\n")
                                        .arg(i)
                                        .toUtf8();
            // If-None-Match: * lets the PUT create a card but never replace one, so a number used
            // twice fails here instead of giving 201. Callers pass ranges that do not overlap,
            // such as (0, 3) and then (3, 2).
            ASSERT_EQ(phone.Send({"PUT", url, card, {{"Content-Type", "text/vcard"}, {"If-None-Match", "*"}}}).status, 201);
        }
    }
    // The order is that of the program's questions in sync-setup: login password first, then
    // server password. A plain sync is given the first line only.
    QString Input(const QString& serverPassword) const { return kPassword + "\n" + serverPassword + "\n"; }

    QTemporaryDir tmp;
    QString data;
    QString salt;
    QString key;
    DavServer server{DavServerKind::Radicale};
};

// A sync holds the save lock from its read of the store to its write, never
// the program's instance lock: a program started meanwhile opens as usual.
// Beside a program that already runs (and syncs by itself) it is refused.
TEST_F(CardDavCli, ASyncHoldsTheSaveLockButNeverTheProgramsInstanceLock)
{
    QTcpServer silent; // the connection is made and never answered
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // The account is written directly because sync-setup would need a server that answers. It is
    // sealed with the fixture's key, so the program can open it with kPassword.
    carddav::SyncState state;
    state.address = QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort());
    state.user = QStringLiteral("u");
    state.password = QStringLiteral("p");
    carddav::SaveSyncState(state, data + "Sync.dat", salt, key);
    {
        // The inner block limits this lock to the refused run; the second run below has to find
        // the instance lock free.
        FileLock program(InstanceLockPath(data));
        ASSERT_EQ(program.TryLock(), FileLock::Result::Acquired);
        const CliRun refused = Run({"contacts", "sync"}, kPassword + "\n");
        EXPECT_EQ(refused.code, 4);
        EXPECT_TRUE(refused.err.contains(QStringLiteral("正在运行"))) << refused.err.toStdString();
    }

    // Run would wait for the program to end, but the locks have to be looked at while the sync is
    // still under way, so the process is driven by hand.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", tmp.path() + "/share");
    env.insert("XDG_RUNTIME_DIR", tmp.path() + "/run");
    p.setProcessEnvironment(env);
    p.start(QDir(QStringLiteral(NIMBREL_BIN_DIR_BUILT)).filePath("nimbrel-cli"), {"contacts", "sync"});
    ASSERT_TRUE(p.waitForStarted(10000));
    p.write((kPassword + "\n").toUtf8());
    p.closeWriteChannel();
    bool syncing = false;
    QElapsedTimer waited;
    waited.start();
    while (p.state() != QProcess::NotRunning && waited.elapsed() < 30000) {
        if (FileLock::IsHeldElsewhere(SaveLockPath(data))) {
            syncing = true;
            break;
        }
        // Serves as a pause of one millisecond and also lets QProcess notice an exit, which the
        // loop condition relies on.
        p.waitForFinished(1);
    }
    // Must stop the test: had the program already ended, the instance lock would be free anyway
    // and the checks below would prove nothing.
    ASSERT_TRUE(syncing) << p.readAllStandardError().toStdString();
    EXPECT_FALSE(FileLock::IsHeldElsewhere(InstanceLockPath(data)));
    FileLock program(InstanceLockPath(data));
    EXPECT_EQ(program.TryLock(), FileLock::Result::Acquired) << "a program started now opens the data";
    // The silent server would keep the sync waiting, so it is killed rather than left to finish.
    p.kill();
    p.waitForFinished(10000);
}

TEST_F(CardDavCli, SetupStoresTheAccountSealedAndSyncReportsWhatWentUp)
{
    const CliRun setup = Run({"contacts", "sync-setup", server.Url().toString(), server.User()}, Input(server.Password()));
    ASSERT_EQ(setup.code, 0) << setup.err.toStdString();
    // The server password is in Sync.dat, sealed; Config.db never sees it.
    QFile sealed(data + "Sync.dat");
    ASSERT_TRUE(sealed.open(QIODevice::ReadOnly));
    const QByteArray bytes = sealed.readAll();
    EXPECT_FALSE(bytes.contains(server.Password().toUtf8()));
    // An encoded password would slip past the plain search, so the Base64 form is looked for too.
    EXPECT_FALSE(bytes.contains(server.Password().toUtf8().toBase64()));
    QFile config(data + "Config.db");
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_FALSE(config.readAll().contains(server.Password().toUtf8()));
    // The mask keeps only the read bits of group and others, and none may remain: mode 0600
    // passes, 0640 fails.
    EXPECT_EQ(QFileInfo(data + "Sync.dat").permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
    const carddav::SyncState state = carddav::LoadSyncState(data + "Sync.dat", salt, key);
    EXPECT_EQ(state.password, server.Password());
    EXPECT_TRUE(state.collection.startsWith(server.Url().toString() + "alice/")) << state.collection.toStdString();

    const CliRun sync = Run({"contacts", "sync", "--json"}, kPassword + "\n");
    ASSERT_EQ(sync.code, 0) << sync.err.toStdString();
    const QJsonObject result = QJsonDocument::fromJson(sync.out.toUtf8()).object();
    // These are the two first-use contacts that SetUp wrote; nothing is added because the server's
    // address book holds no cards yet.
    EXPECT_EQ(result.value("uploaded").toInt(), 2);
    EXPECT_EQ(result.value("added").toInt(), 0);
    const CliRun again = Run({"contacts", "sync", "--json"}, kPassword + "\n");
    ASSERT_EQ(again.code, 0) << again.err.toStdString();
    // The first sync has to have recorded what it sent, or the same two contacts would go up
    // again.
    EXPECT_EQ(QJsonDocument::fromJson(again.out.toUtf8()).object().value("uploaded").toInt(), 0);
}

// The download's progress goes to a terminal, never into a script's output.
TEST_F(CardDavCli, SyncShowsDownloadProgressOnlyAtATerminal)
{
    ASSERT_EQ(Run({"contacts", "sync-setup", server.Url().toString(), server.User()}, Input(server.Password())).code, 0);
    // Gives the piped run three cards to download, so that missing progress text cannot be due to
    // having nothing to fetch.
    PutCards(0, 3);
    const CliRun piped = Run({"contacts", "sync"}, kPassword + "\n");
    ASSERT_EQ(piped.code, 0) << piped.err.toStdString();
    EXPECT_FALSE(piped.err.contains("正在下载")) << piped.err.toStdString();
    EXPECT_FALSE(piped.out.contains("正在下载"));

    PutCards(3, 2);
    const CliRun tty = RunAtTerminal({"contacts", "sync"}, kPassword);
    ASSERT_EQ(tty.code, 0) << tty.out.toStdString();
    // The piped run already fetched cards 0 to 2, so only cards 3 and 4 are left and the count
    // ends at 2/2, not 5/5. The carriage return redraws the progress on one line.
    EXPECT_TRUE(tty.out.contains("\r正在下载联系人：2/2")) << tty.out.toStdString();
}

TEST_F(CardDavCli, ARefusingOrUnreachableServerExitsWithSeven)
{
    const CliRun wrong = Run({"contacts", "sync-setup", server.Url().toString(), server.User()}, Input("wrong"));
    EXPECT_EQ(wrong.code, 7);
    EXPECT_TRUE(wrong.err.contains("用户名或密码错误")) << wrong.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(data + "Sync.dat")); // nothing stored for an account that does not work

    // Stores a working account first, so that the next sync fails on the stopped server and not on
    // a missing setup.
    ASSERT_EQ(Run({"contacts", "sync-setup", server.Url().toString(), server.User()}, Input(server.Password())).code, 0);
    server.Stop();
    const CliRun gone = Run({"contacts", "sync"}, kPassword + "\n");
    EXPECT_EQ(gone.code, 7);
    EXPECT_TRUE(gone.err.contains("无法连接同步服务器")) << gone.err.toStdString();

    const CliRun plain = Run({"contacts", "sync-setup", "http://dav.example.org/", server.User()}, Input("x"));
    EXPECT_EQ(plain.code, 7);
    EXPECT_TRUE(plain.err.contains("https://")) << plain.err.toStdString();
}

TEST_F(CardDavCli, SetupOverAnUnreadableSyncFileSetsItAsideAndStartsAnew)
{
    // Under another password, as a crash in a password change can leave it.
    carddav::SyncState old;
    old.address = "https://old.example.org/";
    // The file is well formed, but its key comes from a different password, so the fixture's key
    // cannot open it.
    carddav::SaveSyncState(old, data + "Sync.dat", salt, SessionKeyFor("an earlier password"));
    const CliRun setup = Run({"contacts", "sync-setup", server.Url().toString(), server.User()}, Input(server.Password()));
    ASSERT_EQ(setup.code, 0) << setup.err.toStdString();
    const QStringList aside = QDir(data).entryList({"Sync.dat.unreadable-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << setup.err.toStdString();
    // Failing to open with the current key shows that the file set aside is the old one, kept as
    // it was, while Sync.dat now holds the new account.
    EXPECT_THROW(carddav::LoadSyncState(data + aside.front(), salt, key), DataTableError);
    EXPECT_EQ(carddav::LoadSyncState(data + "Sync.dat", salt, key).user, server.User());
}

} // namespace
