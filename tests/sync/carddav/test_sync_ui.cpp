// The program's side of the sync: a lock in the middle of a sync (the store
// dialogs closed first, then the store and the key go) stops it with
// nothing applied or written afterwards, and the next sync finishes the job.

#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SyncFolder.h"
#include "sync/carddav/SyncEngine.h"
#include "sync/carddav/SyncUi.h"
#include "tests/sync/carddav/DavServer.h"
#include "ui/dialogs/StoreDialogs.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace nimbrel;
using namespace nimbrel::carddav;
using nimbrel::testing::DavServer;
using nimbrel::testing::DavServerKind;

namespace {

QByteArray Digest(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

// A data folder with an open address book and a Sync.dat for a Radicale
// account, as the program has them after a login.
class SyncStatusLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DavServer::Installed(DavServerKind::Radicale))
            GTEST_SKIP() << "radicale not installed";
        ASSERT_TRUE(server.Start());
        Global().dataFolder = dir.path() + "/";
        Global().deviceDataFolder = Global().dataFolder;
        Global().passwordSalt = QStringLiteral("UiSalt");
        DeriveSessionKey(QStringLiteral("123456"));
        key = SessionKeyText();
        contacts = std::make_unique<TContactStore>(Global().dataFolder, Global().passwordSalt);
        contacts->OpenStore(key);
        SyncState state;
        state.address = server.Url().toString();
        state.user = server.User();
        state.password = server.Password();
        SaveSyncState(state, SyncStatePathOfDevice(), Global().passwordSalt, key);
    }
    void TearDown() override { ClearSessionKey(); }

    DavServer server{DavServerKind::Radicale};
    QTemporaryDir dir;
    QString key;
    std::unique_ptr<TContactStore> contacts;
};

TEST_F(SyncStatusLine, ALockMidSyncStopsItAndTheNextSyncFinishes)
{
    TContactStore& store = *contacts;
    for (int i = 0; i < 400; ++i)
        store.Table()->AddItem(NewContactRow(QStringLiteral("界面%1").arg(i), i + 10));
    store.SaveStore();

    int refreshed = 0;
    TSyncStatusLine line(store, [&] { ++refreshed; });
    QByteArray atLock;
    // The main window's lock: the store dialogs first, then the store and the key.
    QTimer::singleShot(300, [&] {
        EXPECT_TRUE(line.IsRunning());
        EXPECT_EQ(CloseStoreDialogs(), 1);
        store.CloseStore();
        ClearSessionKey();
        atLock = Digest(SyncStatePathOfDevice());
    });
    line.SyncNow();
    EXPECT_FALSE(line.IsRunning());
    EXPECT_FALSE(atLock.isEmpty());
    EXPECT_EQ(Digest(SyncStatePathOfDevice()), atLock) << "Sync.dat was written after the lock";
    EXPECT_EQ(refreshed, 0);
    EXPECT_TRUE(line.text().contains("中止")) << line.text().toStdString();
    line.SyncNow(); // locked: nothing runs
    EXPECT_EQ(Digest(SyncStatePathOfDevice()), atLock);

    // Unlocked again: the next sync puts up the rest, each card once.
    DeriveSessionKey(QStringLiteral("123456"));
    store.OpenStore(key);
    line.SyncNow();
    EXPECT_EQ(refreshed, 1);
    EXPECT_TRUE(line.text().contains("同步完成")) << line.text().toStdString();
    SyncState again = LoadSyncState(SyncStatePathOfDevice(), Global().passwordSalt, key);
    DavClient client(AccountOf(again));
    EXPECT_EQ(client.ListCards(QUrl(again.collection)).size(), 402u);
}

// A long download (cards a phone put on the server) shows how far it is on
// the status line, and the window's event loop keeps running meanwhile.
TEST_F(SyncStatusLine, ALongDownloadShowsHowFarItIs)
{
    TSyncStatusLine line(*contacts, [] {});
    line.SyncNow(); // finds (or makes) the address book
    ASSERT_TRUE(line.text().contains("同步完成")) << line.text().toStdString();

    constexpr int kCards = 600;
    const QString book = server.StoragePath() + "/collection-root"
        + QUrl(LoadSyncState(SyncStatePathOfDevice(), Global().passwordSalt, key).collection).path();
    for (int i = 0; i < kCards; ++i) {
        QFile card(book + QStringLiteral("phone-%1.vcf").arg(i));
        ASSERT_TRUE(card.open(QIODevice::WriteOnly));
        card.write(QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:phone-%1\r\nFN:手机%1\r\nN:手机%1;;;;\r\nEND:VCARD\r\n")
                       .arg(i)
                       .toUtf8());
    }
    QStringList shown;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (shown.isEmpty() || shown.back() != line.text())
            shown << line.text();
    });
    watch.start(1);
    line.SyncNow();
    watch.stop();
    const QRegularExpression progress(QStringLiteral("^正在下载联系人：(\\d+)/%1$").arg(kCards));
    int last = 0;
    for (const QString& text : shown) {
        const QRegularExpressionMatch m = progress.match(text);
        if (m.hasMatch()) {
            EXPECT_GT(m.captured(1).toInt(), last) << text.toStdString();
            last = m.captured(1).toInt();
        }
    }
    EXPECT_GT(last, 0) << shown.join(" | ").toStdString();
    EXPECT_TRUE(line.text().contains("同步完成")) << line.text().toStdString();
    EXPECT_GE(contacts->Table()->GetItemCount(), kCards);
}

TEST(SyncPage, TestConnectionStoresTheAccountOnlyWhenTheServerTakesIt)
{
    if (!DavServer::Installed(DavServerKind::Radicale))
        GTEST_SKIP() << "radicale not installed";
    DavServer server(DavServerKind::Radicale);
    ASSERT_TRUE(server.Start());
    QTemporaryDir dir;
    Global().dataFolder = dir.path() + "/";
    Global().deviceDataFolder = Global().dataFolder;
    Global().passwordSalt = QStringLiteral("UiSalt");
    DeriveSessionKey(QStringLiteral("123456"));
    const QString key = SessionKeyText();

    int asked = 0;
    TSyncPage page([&] { ++asked; });
    EXPECT_FALSE(page.btnSyncNow->isEnabled()) << "no account yet";
    page.editAddress->setText("http://dav.example.org/");
    page.editUser->setText(server.User());
    page.editPassword->setText(server.Password());
    EXPECT_FALSE(page.TestAndSave());
    EXPECT_TRUE(page.lblResult->text().contains("https://")) << page.lblResult->text().toStdString();
    page.editAddress->setText(server.Url().toString());
    page.editPassword->setText("wrong");
    EXPECT_FALSE(page.TestAndSave());
    EXPECT_TRUE(page.lblResult->text().contains("用户名或密码错误")) << page.lblResult->text().toStdString();
    EXPECT_FALSE(HasSyncAccount());

    page.editPassword->setText(server.Password());
    page.btnTest->click();
    EXPECT_TRUE(HasSyncAccount()) << page.lblResult->text().toStdString();
    EXPECT_EQ(LoadSyncState(SyncStatePathOfDevice(), Global().passwordSalt, key).password, server.Password());
    ASSERT_TRUE(page.btnSyncNow->isEnabled());
    page.btnSyncNow->click();
    EXPECT_EQ(asked, 1);

    // Opened again: the account shows, the password stays unseen and is kept
    // when the edit is left empty.
    TSyncPage again([] {});
    EXPECT_EQ(again.editAddress->text(), server.Url().toString());
    EXPECT_TRUE(again.editPassword->text().isEmpty());
    EXPECT_TRUE(again.TestAndSave()) << again.lblResult->text().toStdString();
    EXPECT_EQ(LoadSyncState(SyncStatePathOfDevice(), Global().passwordSalt, key).password, server.Password());
    ClearSessionKey();
}

// An account nimbrel-cli stored shows on the page the program opens next,
// with the stores in a chosen folder and the program's own login: both keep
// "Sync.dat" in the device's folder and seal it under the same key.
TEST(SyncPage, ShowsTheAccountTheCommandLineStored)
{
    if (!DavServer::Installed(DavServerKind::Radicale))
        GTEST_SKIP() << "radicale not installed";
    DavServer server(DavServerKind::Radicale);
    ASSERT_TRUE(server.Start());
    QTemporaryDir dir;
    const QString device = dir.path() + "/share/Quorvel/Data/";
    const QString chosen = dir.path() + "/Sync/Nimbrel/";
    ASSERT_TRUE(QDir().mkpath(device) && QDir().mkpath(chosen) && QDir().mkpath(dir.path() + "/run"));
    const QString password = QStringLiteral("correct horse");
    {
        auto config = OpenConfiguration(device, 0, password);
        config->GetProp(slot::DataLocation).SetText(chosen);
        config->Save();
        WriteKeyFile(*config, chosen);
    }

    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", dir.path() + "/share");
    env.insert("XDG_RUNTIME_DIR", dir.path() + "/run");
    cli.setProcessEnvironment(env);
    cli.start(QDir(QStringLiteral(NIMBREL_BIN_DIR_BUILT)).filePath("nimbrel-cli"),
              {"contacts", "sync-setup", server.Url().toString(), server.User()});
    ASSERT_TRUE(cli.waitForStarted(10000));
    cli.write((password + "\n" + server.Password() + "\n").toUtf8());
    cli.closeWriteChannel();
    ASSERT_TRUE(cli.waitForFinished(120000));
    ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();

    // The program's start and login.
    GlobalValues& g = Global();
    g.deviceDataFolder = device;
    g.dataFolder = ResolveDataFolder(device);
    ASSERT_EQ(g.dataFolder, chosen);
    g.config = OpenConfiguration(device, 0, password);
    AttachKeyFile(*g.config, g.dataFolder);
    g.passwordSalt = g.config->GetProp(slot::PasswordSalt).GetText();
    g.storedHash = StoredPasswordHash(*g.config);
    g.loginKdf = ReadLoginKdf(*g.config);
    ASSERT_TRUE(AdmitPassword(password));

    TSyncPage page([] {});
    EXPECT_EQ(page.editAddress->text(), server.Url().toString()) << page.lblResult->text().toStdString();
    EXPECT_EQ(page.editUser->text(), server.User());
    EXPECT_TRUE(page.btnSyncNow->isEnabled());
    EXPECT_FALSE(page.editPassword->placeholderText().isEmpty()) << "the stored server password is kept";
    ClearSessionKey();
    g.config.reset();
}

} // namespace

// The forms need a QApplication, on the offscreen platform also when the
// test list is read at build time.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
