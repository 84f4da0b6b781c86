// Two devices (two data folders) and raw HTTP edits of a "phone" against a
// real CardDAV server started by the test: after every sync both sides hold
// the same contacts, and nothing typed on either side is lost.

#include "contacts/ContactStore.h"
#include "contacts/VCardMapping.h"
#include "core/Password.h"
#include "core/StoreMerge.h"
#include "sync/carddav/SyncEngine.h"
#include "tests/ServerPort.h"
#include "tests/sync/carddav/DavServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

using namespace nimbrel;
using namespace nimbrel::carddav;
using nimbrel::testing::DavServer;
using nimbrel::testing::DavServerKind;

namespace {

const QString kSalt = QStringLiteral("saltsalt");

// One device: a data folder with an address book and its Sync.dat.
class Device {
public:
    explicit Device(const QString& folder) : m_folder(folder + '/'), m_store(m_folder, kSalt)
    {
        QDir().mkpath(m_folder);
        m_store.OpenStore(Key());
    }
    static QString Key() { return SessionKeyFor(QStringLiteral("123456")); }
    TContactStore& Store() { return m_store; }
    TDataTable& Table() { return *m_store.Table(); }
    QString StatePath() const { return m_folder + QString::fromLatin1(kSyncFileName); }

    void SetUp(const DavServer& server, const QString& password, const QString& fingerprint = {})
    {
        SyncState state;
        state.address = server.Url().toString();
        state.user = server.User();
        state.password = password;
        state.fingerprint = fingerprint;
        SaveSyncState(state, StatePath(), kSalt, Key());
    }

    SyncReport Sync(const std::function<void(DavClient&, int, int)>& progress = {})
    {
        SyncState state = LoadSyncState(StatePath(), kSalt, Key());
        DavClient client(AccountOf(state));
        SyncOptions options;
        options.statePath = StatePath();
        options.keyArgument = kSalt;
        options.sessionKey = Key();
        options.confirmFirstSync = [this](const SyncPreview& p) {
            lastPreview = p;
            return true;
        };
        if (progress)
            options.progress = [&](int done, int total) { progress(client, done, total); };
        downloads.clear();
        options.downloadProgress = [this](int done, int total) {
            downloads.emplace_back(done, total);
            if (duringDownload)
                std::exchange(duringDownload, nullptr)();
        };
        return RunSync(m_store, state, client, options);
    }

    int Add(const QString& name, const QString& mobile)
    {
        auto row = NewContactRow(name, Table().GetItemCount());
        row->GetItem(11).SetText(mobile);
        return Table().AddItem(std::move(row))->GetIndex();
    }
    int Find(const QString& name) const
    {
        for (int r = 0; r < m_store.Table()->GetItemCount(); ++r)
            if (m_store.IsLiveNode(r) && m_store.Table()->GetItem(r)->Text(NodeCol::Name) == name
                && m_store.Table()->GetItem(r)->Value(NodeCol::Kind) == NodeKind::Item)
                return r;
        return -1;
    }
    TRow& Row(const QString& name) { return *Table().GetItem(Find(name)); }

    // Every live contact: name -> its fields and group, as the user sees them.
    std::map<std::string, std::string> Contacts() const
    {
        std::map<std::string, std::string> out;
        const TDataTable& t = *m_store.Table();
        for (int r = 0; r < t.GetItemCount(); ++r) {
            const TRow* row = t.GetItem(r);
            if (row->Value(NodeCol::Kind) != NodeKind::Item || !m_store.IsLiveNode(r))
                continue;
            QStringList values;
            for (int c = ContactCol::FirstField; c <= ContactCol::LastField; ++c)
                values << row->Text(c);
            QStringList group;
            for (qint64 p = row->Value(NodeCol::Parent); p >= 0; p = t.GetItem(int(p))->Value(NodeCol::Parent))
                group.prepend(t.GetItem(int(p))->Text(NodeCol::Text));
            values << group.join('/');
            const std::string name = row->Text(NodeCol::Name).toStdString();
            EXPECT_EQ(out.count(name), 0u) << name;
            out[name] = values.join('|').toStdString();
        }
        return out;
    }

    SyncPreview lastPreview;
    std::vector<std::pair<int, int>> downloads; // the last sync's download progress
    std::function<void()> duringDownload; // runs once, when the next download's first batch is in

private:
    QString m_folder;
    TContactStore m_store;
};

std::string S(const QString& s)
{
    return s.toStdString();
}

void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "test_carddav";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        static QCoreApplication app(argc, argv);
}

// The contacts one side has and the other has not or holds otherwise; empty when both agree.
std::string Difference(const Device& x, const Device& y)
{
    const auto a = x.Contacts();
    const auto b = y.Contacts();
    std::string out;
    for (const auto& [name, values] : a)
        if (!b.count(name) || b.at(name) != values)
            out.append("first: ")
                .append(name)
                .append(" = ")
                .append(values)
                .append(b.count(name) ? " / second: " + b.at(name) : "")
                .append("\n");
    for (const auto& [name, values] : b)
        if (!a.count(name))
            out.append("second only: ").append(name).append(" = ").append(values).append("\n");
    return out;
}

class CardDavSync : public ::testing::TestWithParam<DavServerKind> {
protected:
    static void SetUpTestSuite() { EnsureApplication(); }
    void SetUp() override
    {
        if (!DavServer::Installed(GetParam()))
            GTEST_SKIP() << "server not installed";
        server = std::make_unique<DavServer>(GetParam());
        ASSERT_TRUE(server->Start());
        a = std::make_unique<Device>(tmp.path() + "/a");
        b = std::make_unique<Device>(tmp.path() + "/b");
        a->SetUp(*server, server->Password());
        b->SetUp(*server, server->Password());
    }

    // The phone: plain HTTP on the address book that device a found.
    DavClient Phone()
    {
        const SyncState state = LoadSyncState(a->StatePath(), kSalt, Device::Key());
        DavAccount account;
        account.url = QUrl(state.collection);
        account.user = server->User();
        account.password = server->Password();
        return DavClient(account);
    }
    QUrl Collection() const { return QUrl(LoadSyncState(a->StatePath(), kSalt, Device::Key()).collection); }
    // a's store file copied into <tmp>/<folder>, as a synced folder gives it
    // to another device; empty when the copy failed.
    QString CopyOfTheStoreOfA(const QString& folder) const
    {
        QDir().mkpath(tmp.path() + "/" + folder);
        const QString file = tmp.path() + "/" + folder + "/" + QString::fromLatin1(kContactFileName);
        return QFile::copy(a->Table().GetFileName(), file) ? file : QString();
    }

    QTemporaryDir tmp;
    std::unique_ptr<DavServer> server;
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
};

TEST_P(CardDavSync, AThousandContactsGoUpAndBothDevicesEndTheSame)
{
    for (int i = 0; i < 1000; ++i)
        a->Add(QStringLiteral("联系人%1").arg(i), QStringLiteral("1380000%1").arg(i, 4, 10, QChar('0')));
    const SyncReport up = a->Sync();
    EXPECT_EQ(up.uploaded, 1002); // with the two of the first-use content
    EXPECT_EQ(Phone().ListCards(Collection()).size(), 1002u);

    // b starts with the same first-use contacts: they pair by name.
    const SyncReport down = b->Sync();
    EXPECT_TRUE(down.firstSync);
    EXPECT_EQ(b->lastPreview.paired, 2);
    EXPECT_EQ(b->lastPreview.down, 1000);
    EXPECT_EQ(down.added, 1000);
    EXPECT_EQ(down.conflicts, 0);
    // The first download says how far it is as its batches come in.
    ASSERT_GE(b->downloads.size(), 4u);
    for (std::size_t i = 1; i < b->downloads.size(); ++i) {
        EXPECT_GT(b->downloads[i].first, b->downloads[i - 1].first);
        EXPECT_EQ(b->downloads[i].second, b->downloads.front().second);
    }
    EXPECT_EQ(b->downloads.back().first, b->downloads.back().second);
    EXPECT_GE(b->downloads.back().second, 1000);
    EXPECT_EQ(Difference(*a, *b), "");
    EXPECT_EQ(Phone().ListCards(Collection()).size(), 1002u); // nothing went up twice

    // b edits, adds and deletes; a follows.
    b->Row("联系人1").GetItem(15).SetText("one@example.org");
    b->Add("新朋友", "13900000000");
    b->Row("联系人2").GetItem(NodeCol::Deleted).SetAsBool(true);
    const SyncReport bUp = b->Sync();
    EXPECT_EQ(bUp.uploaded, 2);
    EXPECT_EQ(bUp.deleted, 1);
    const SyncReport aDown = a->Sync();
    EXPECT_EQ(aDown.added, 1);
    EXPECT_EQ(aDown.updated, 1);
    EXPECT_EQ(aDown.removed, 1);
    EXPECT_EQ(Difference(*a, *b), "");
    EXPECT_EQ(a->Row("联系人1").Text(15), "one@example.org");

    // A sync with nothing changed changes nothing anywhere.
    const SyncReport idle = a->Sync();
    EXPECT_EQ(idle.uploaded + idle.added + idle.updated + idle.removed + idle.deleted, 0);
}

TEST_P(CardDavSync, EditsOnBothSidesMergeAndAConflictKeepsBoth)
{
    a->Add("王五", "13800001111");
    a->Sync();
    b->Sync();
    // Different fields: both survive. The same field: a's own value stays,
    // the other as a conflict copy.
    a->Row("王五").GetItem(15).SetText("wang@a.example");
    b->Row("王五").GetItem(25).SetText("经理");
    b->Row("张三").GetItem(11).SetText("13700000002");
    b->Sync();
    a->Row("张三").GetItem(11).SetText("13700000001");
    const SyncReport merged = a->Sync();
    EXPECT_EQ(merged.conflicts, 1);
    EXPECT_EQ(a->Row("王五").Text(15), "wang@a.example");
    EXPECT_EQ(a->Row("王五").Text(25), "经理");
    EXPECT_EQ(a->Row("张三").Text(11), "13700000001");
    const int copy = a->Find("张三" + kConflictCopySuffix);
    ASSERT_GE(copy, 0);
    EXPECT_TRUE(a->Table().GetItem(copy)->IsConflictCopy());
    EXPECT_EQ(a->Table().GetItem(copy)->Text(11), "13700000002");
    b->Sync();
    EXPECT_EQ(Difference(*a, *b), "");
}

// Two devices whose address book is one file in a synced folder (here: a's
// file copied to c) meet the same conflict with the server, each in its own
// sync before the other uploads: both make the same conflict-copy row, and
// once the folder brings c's file to a, a holds it once.
TEST_P(CardDavSync, TwoDevicesOfOneSyncedStoreMakeOneConflictCopy)
{
    a->Add("王五", "13800001111");
    a->Sync();
    b->Sync();
    const QString cFile = CopyOfTheStoreOfA("c");
    ASSERT_FALSE(cFile.isEmpty());
    Device c(tmp.path() + "/c");
    c.SetUp(*server, server->Password());
    c.Sync();

    b->Row("王五").GetItem(11).SetText("13900002222"); // the server's version
    b->Sync();
    a->Row("王五").GetItem(11).SetText("13700003333");
    c.Row("王五").GetItem(11).SetText("13700003333");
    SyncReport cReport;
    a->duringDownload = [&] { cReport = c.Sync(); };
    const SyncReport aReport = a->Sync();
    ASSERT_EQ(cReport.conflicts, 1);
    ASSERT_EQ(aReport.conflicts, 1);
    const QString copyName = "王五" + kConflictCopySuffix;
    ASSERT_GE(a->Find(copyName), 0);
    ASSERT_GE(c.Find(copyName), 0);
    EXPECT_EQ(a->Table().GetItem(a->Find(copyName))->GetId(), c.Table().GetItem(c.Find(copyName))->GetId());

    a->Table().MergeCopy(cFile);
    int copies = 0;
    for (int r = 0; r < a->Table().GetItemCount(); ++r)
        copies += a->Store().IsLiveNode(r) && a->Table().GetItem(r)->IsConflictCopy() ? 1 : 0;
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(a->Row(copyName).Text(11), "13900002222");
    EXPECT_EQ(a->Row("王五").Text(11), "13700003333");

    // Both devices sent their copy up under the same UID: the server holds it once.
    QStringList hrefs;
    DavClient phone = Phone();
    for (const RemoteCard& card : phone.ListCards(Collection()))
        hrefs << card.href;
    int onServer = 0;
    for (const RemoteCard& card : phone.FetchCards(Collection(), hrefs))
        onServer += QString::fromUtf8(card.data).contains(kConflictCopySuffix) ? 1 : 0;
    EXPECT_EQ(onServer, 1);
}

// The store merge (here: the synced folder brings c's copy of a's file with
// another number for 王五) keeps the other version as a conflict copy with all
// of 王五's cells, its UID too. The next sync puts the copy up as a card of
// its own, and b gets both.
TEST_P(CardDavSync, AConflictCopyOfTheStoreMergeGoesUpAsACardOfItsOwn)
{
    a->Add("王五", "13800001111");
    a->Sync();
    b->Sync();
    const QString cFile = CopyOfTheStoreOfA("c");
    ASSERT_FALSE(cFile.isEmpty());
    {
        Device c(tmp.path() + "/c");
        c.Row("王五").GetItem(11).SetText("13900002222");
        c.Store().CloseStore();
    }
    a->Row("王五").GetItem(11).SetText("13700003333");
    a->Table().MergeCopy(cFile);
    const QString copyName = "王五" + kConflictCopySuffix;
    ASSERT_GE(a->Find(copyName), 0);
    const QString uid = a->Row("王五").Text(kContactUidColumn);
    ASSERT_EQ(a->Row(copyName).Text(kContactUidColumn), uid) << "the merge no longer copies the UID";

    const SyncReport up = a->Sync();
    EXPECT_EQ(up.uploaded, 2);
    const TRow& copy = a->Row(copyName);
    EXPECT_EQ(copy.Text(kContactUidColumn), NewContactUid(copy));
    EXPECT_EQ(a->Row("王五").Text(kContactUidColumn), uid);

    DavClient phone = Phone();
    QStringList hrefs;
    for (const RemoteCard& card : phone.ListCards(Collection()))
        hrefs << card.href;
    QStringList copyCards;
    for (const RemoteCard& card : phone.FetchCards(Collection(), hrefs))
        if (QString::fromUtf8(card.data).contains(kConflictCopySuffix))
            copyCards << QString::fromUtf8(card.data);
    ASSERT_EQ(copyCards.size(), 1);
    EXPECT_TRUE(copyCards[0].contains("UID:" + NewContactUid(copy))) << S(copyCards[0]);
    EXPECT_TRUE(copyCards[0].contains("13900002222")) << S(copyCards[0]);

    b->Sync();
    EXPECT_EQ(Difference(*a, *b), "");
    EXPECT_EQ(b->Row(copyName).Text(kContactUidColumn), NewContactUid(copy));
    // Uploaded once: the copy keeps that UID and nothing goes up again.
    const SyncReport idle = a->Sync();
    EXPECT_EQ(idle.uploaded + idle.added + idle.updated + idle.removed + idle.deleted, 0);
    EXPECT_EQ(a->Row(copyName).Text(kContactUidColumn), NewContactUid(copy));
}

TEST_P(CardDavSync, ADeleteAgainstAnEditKeepsTheEditEitherWay)
{
    a->Sync();
    b->Sync();
    // a deletes 张三 while b edits it; b deletes 李三 while a edits it.
    a->Row("张三").GetItem(NodeCol::Deleted).SetAsBool(true);
    a->Row("李三").GetItem(35).SetText("a 的备注");
    b->Row("张三").GetItem(35).SetText("b 的备注");
    b->Row("李三").GetItem(NodeCol::Deleted).SetAsBool(true);
    a->Sync();
    b->Sync();
    a->Sync();
    for (Device* d : {a.get(), b.get()}) {
        ASSERT_GE(d->Find("张三"), 0);
        ASSERT_GE(d->Find("李三"), 0);
        EXPECT_EQ(d->Row("张三").Text(35), "b 的备注");
        EXPECT_EQ(d->Row("李三").Text(35), "a 的备注");
    }
    EXPECT_EQ(Difference(*a, *b), "");
}

TEST_P(CardDavSync, WhatAPhoneStoredWithoutAFieldSurvivesAnEditHere)
{
    a->Sync();
    DavClient phone = Phone();
    const QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:phone-1\r\nFN:手机联系人\r\nN:人;手机联系;;;\r\n"
                            "TEL;TYPE=CELL:13500000001\r\nTEL;TYPE=CELL:13500000002\r\nX-PHONE-RINGTONE:bell\r\n"
                            "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQ==\r\nCATEGORIES:朋友\r\nEND:VCARD\r\n";
    HttpRequest put{
        "PUT", phone.UrlOf(Collection(), Collection().path() + "phone-1.vcf"), card, {{"Content-Type", "text/vcard"}}};
    ASSERT_EQ(phone.Send(put).status, 201);
    const SyncReport down = a->Sync();
    EXPECT_EQ(down.added, 1);
    TRow& row = a->Row("手机联系人");
    EXPECT_EQ(row.Text(11), "13500000001");
    EXPECT_EQ(row.Text(35), ""); // the second number stays on the card, not in 备注
    row.GetItem(25).SetText("同学");
    EXPECT_EQ(a->Sync().uploaded, 1);
    const HttpReply got = phone.Send(HttpRequest{"GET", put.url, {}, {}});
    ASSERT_EQ(got.status, 200);
    const QString text = QString::fromUtf8(got.body);
    EXPECT_TRUE(text.contains("TITLE:同学")) << S(text);
    EXPECT_TRUE(text.contains("13500000002")) << S(text);
    EXPECT_TRUE(text.contains("X-PHONE-RINGTONE:bell")) << S(text);
    EXPECT_TRUE(text.contains("/9j/4AAQSkZJRgABAQ==")) << S(text);
    EXPECT_TRUE(text.contains("CATEGORIES:朋友")) << S(text);
}

TEST_P(CardDavSync, ACardChangedMeanwhileIsFetchedMergedAndWrittenAgain)
{
    a->Sync();
    // The phone changes 张三 in a way a's next report does not show (the
    // token moved past it), so a's upload meets a newer card: 412.
    DavClient phone = Phone();
    SyncState state = LoadSyncState(a->StatePath(), kSalt, Device::Key());
    const SyncedCard card =
        *std::find_if(state.cards.begin(), state.cards.end(), [](const SyncedCard& c) { return c.fields[0] == "张三"; });
    const QUrl url = phone.UrlOf(Collection(), card.href);
    HttpReply got = phone.Send(HttpRequest{"GET", url, {}, {}});
    ASSERT_EQ(got.status, 200);
    QByteArray edited = got.body;
    edited.replace("END:VCARD", "TITLE:经理\r\nEND:VCARD");
    ASSERT_LT(phone.Send(HttpRequest{"PUT", url, edited, {{"Content-Type", "text/vcard"}}}).status, 300);
    ASSERT_FALSE(state.token.isEmpty());
    const auto moved = phone.SyncCollection(Collection(), state.token);
    ASSERT_TRUE(moved);
    state.token = moved->token;
    SaveSyncState(state, a->StatePath(), kSalt, Device::Key());
    a->Row("张三").GetItem(15).SetText("zhang@a.example");
    const SyncReport report = a->Sync();
    EXPECT_EQ(report.conflicts, 0);
    EXPECT_EQ(a->Row("张三").Text(25), "经理");
    EXPECT_EQ(a->Row("张三").Text(15), "zhang@a.example");
    got = phone.Send(HttpRequest{"GET", url, {}, {}});
    EXPECT_TRUE(got.body.contains("TITLE:经理")) << got.body.constData();
    EXPECT_TRUE(got.body.contains("zhang@a.example")) << got.body.constData();
}

TEST_P(CardDavSync, AServerGoneMidSyncLosesNothingAndTheNextSyncFinishes)
{
    for (int i = 0; i < 300; ++i)
        a->Add(QStringLiteral("批量%1").arg(i), QString::number(15000000000LL + i));
    const auto before = a->Contacts();
    EXPECT_THROW(a->Sync([&](DavClient&, int done, int) {
        if (done >= 64)
            server->Stop();
    }),
                 DavError);
    EXPECT_EQ(a->Contacts(), before);
    ASSERT_TRUE(server->Start());
    const SyncReport rest = a->Sync();
    EXPECT_GT(rest.uploaded, 0);
    EXPECT_EQ(Phone().ListCards(Collection()).size(), 302u);
    b->Sync();
    EXPECT_EQ(Difference(*a, *b), "");
}

TEST_P(CardDavSync, ALockMidSyncStopsItWithNothingHalfApplied)
{
    for (int i = 0; i < 200; ++i)
        a->Add(QStringLiteral("锁定%1").arg(i), QString::number(16000000000LL + i));
    const auto before = a->Contacts();
    try {
        a->Sync([](DavClient& client, int, int) { client.Cancel(); });
        FAIL() << "the sync went on after the cancel";
    } catch (const DavError& e) {
        EXPECT_EQ(e.kind(), DavFailure::Cancelled);
    }
    EXPECT_EQ(a->Contacts(), before);
    a->Sync();
    b->Sync();
    EXPECT_EQ(Difference(*a, *b), "");
    EXPECT_EQ(Phone().ListCards(Collection()).size(), 202u);
}

TEST_P(CardDavSync, AWrongPasswordIsRefusedAndChangesNothing)
{
    if (!server->ChecksPasswords())
        GTEST_SKIP() << "this server has no users";
    a->SetUp(*server, "wrong");
    const auto before = a->Contacts();
    try {
        a->Sync();
        FAIL() << "a wrong password synced";
    } catch (const DavError& e) {
        EXPECT_EQ(e.kind(), DavFailure::Unauthorized);
        EXPECT_FALSE(e.userMessage().contains("wrong"));
    }
    EXPECT_EQ(a->Contacts(), before);
}

INSTANTIATE_TEST_SUITE_P(Servers, CardDavSync, ::testing::Values(DavServerKind::Radicale, DavServerKind::Xandikos),
                         [](const auto& info) {
                             return std::string(info.param == DavServerKind::Radicale ? "Radicale" : "Xandikos");
                         });

TEST(CardDavHttps, ASelfSignedCertificateIsAcceptedOnlyByItsFingerprint)
{
    EnsureApplication();
    if (!DavServer::Installed(DavServerKind::Radicale))
        GTEST_SKIP() << "radicale not installed";
    DavServer server(DavServerKind::Radicale, true);
    ASSERT_TRUE(server.Start());
    DavAccount account{server.Url(), server.User(), server.Password(), {}};
    QString fingerprint;
    try {
        DavClient(account).Discover();
        FAIL() << "an untrusted certificate was accepted";
    } catch (const DavError& e) {
        ASSERT_EQ(e.kind(), DavFailure::Certificate);
        fingerprint = e.fingerprint();
    }
    EXPECT_EQ(fingerprint.size(), 32 * 3 - 1);
    account.fingerprint = fingerprint;
    const QUrl book = DavClient(account).Discover();
    EXPECT_TRUE(book.path().startsWith("/alice/")) << S(book.toString());

    // Another certificate at the same address is refused.
    ASSERT_TRUE(server.NewCertificate());
    ASSERT_TRUE(server.Start());
    try {
        DavClient(account).Discover();
        FAIL() << "a changed certificate was accepted";
    } catch (const DavError& e) {
        EXPECT_EQ(e.kind(), DavFailure::Certificate);
        EXPECT_FALSE(SameFingerprint(e.fingerprint(), fingerprint));
    }
}

TEST(CardDavHttps, PlainHttpGoesOnlyToThisMachine)
{
    DavAccount account{QUrl("http://dav.example.org/"), "u", "p", {}};
    try {
        DavClient(account).Discover();
        FAIL() << "plain http to another host was sent";
    } catch (const DavError& e) {
        EXPECT_EQ(e.kind(), DavFailure::Insecure);
    }
}

} // namespace

// A CardDAV server in a few lines of Python that answers as told: 'cut'
// sends half a reply, 'badcard' a card without a colon, 'longcard' a card
// with a note longer than a cell of the store holds, 'drop' drops every
// other connection before it answers and otherwise serves one good card.
QString WriteScriptedServer(const QString& folder)
{
    QString script = folder + "/hostile.py";
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(R"PY(
import http.server, sys
mode = sys.argv[2]
BOOK = b'<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:response><d:href>/book/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>'
SYNC = b'<d:multistatus xmlns:d="DAV:"><d:response><d:href>/book/a.vcf</d:href><d:propstat><d:prop><d:getetag>"1"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response><d:sync-token>t1</d:sync-token></d:multistatus>'
CARD = b'BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a\r\nFN:\xe6\x81\xb6\xe6\x84\x8f\r\nEND:VCARD\r\n' if mode != 'badcard' else b'BEGIN:VCARD\r\nVERSION:3.0\r\nFN no colon here\r\n'
if mode == 'longcard':
    CARD = b'BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a\r\nFN:x\r\nNOTE:' + b'x' * 3200000 + b'\r\nEND:VCARD\r\n'
MULTI = b'<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:response><d:href>/book/a.vcf</d:href><d:propstat><d:prop><d:getetag>"1"</d:getetag><c:address-data>' + CARD + b'</c:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>'
if mode == 'cut':
    MULTI = MULTI[:len(MULTI) // 2]
answered = [0]
class H(http.server.BaseHTTPRequestHandler):
    # 'drop' closes every other connection before it answers, as a busy
    # server or a flaky network does.
    def dropped(self):
        answered[0] += 1
        if mode == 'drop' and answered[0] % 2 == 1:
            self.close_connection = True
            return True
        return False
    def answer(self, body):
        self.send_response(207)
        self.send_header('Content-Type', 'application/xml')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_PROPFIND(self):
        self.rfile.read(int(self.headers.get('Content-Length', 0)))
        if not self.dropped():
            self.answer(BOOK)
    def do_REPORT(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        if not self.dropped():
            self.answer(SYNC if b'sync-collection' in body else MULTI)
    def do_PUT(self):
        self.rfile.read(int(self.headers.get('Content-Length', 0)))
        if self.dropped():
            return
        self.send_response(201)
        self.send_header('ETag', '"2"')
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY");
    return script;
}

// Starts a scripted server (its port is its first argument) and returns its
// address once it listens. A probed port another test took meanwhile makes
// the script end: it starts again on another one.
QUrl StartScriptedServer(QProcess& server, const QString& script, const QStringList& arguments)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = testkit::FreePort();
        server.start("/usr/bin/python3", QStringList{script, QString::number(port)} + arguments);
        if (!server.waitForStarted(10000))
            return {};
        // Python takes seconds to start on a busy machine.
        for (QDeadlineTimer deadline(60000); !deadline.hasExpired() && server.state() == QProcess::Running;) {
            if (testkit::ListensOn(server.processId(), port))
                return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
            server.waitForFinished(50);
        }
        server.kill();
        server.waitForFinished();
    }
    return {};
}

// Sync settings of a device that talks to the scripted server.
void PointAt(Device& device, const QUrl& base)
{
    SyncState state;
    state.address = base.resolved(QUrl("/book/")).toString();
    state.user = "u";
    state.password = "p";
    SaveSyncState(state, device.StatePath(), kSalt, Device::Key());
}

// A server whose replies break off or carry a card that cannot be read: the
// sync stops with a clear message, and nothing of the reply reaches the store
// or Sync.dat.
TEST(CardDavHostile, AMalformedReplyOrCardChangesNothing)
{
    EnsureApplication();
    QTemporaryDir tmp;
    const QString script = WriteScriptedServer(tmp.path());
    ASSERT_FALSE(script.isEmpty());
    // longcard: a note longer than a cell of the store holds.
    for (const char* mode : {"cut", "badcard", "longcard"}) {
        QProcess hostile;
        const QUrl base = StartScriptedServer(hostile, script, {mode});
        ASSERT_TRUE(base.isValid()) << mode << ": the scripted server never listened";
        Device device(tmp.path() + "/" + mode);
        PointAt(device, base);
        const QByteArray stateBefore = [&] {
            QFile f(device.StatePath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        const auto before = device.Contacts();
        DavError error(DavFailure::Refused, {});
        try {
            device.Sync();
        } catch (const DavError& e) {
            error = e;
        }
        EXPECT_EQ(error.kind(), DavFailure::Malformed) << mode << ": " << S(error.userMessage());
        EXPECT_EQ(device.Contacts(), before) << mode;
        QFile after(device.StatePath());
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        EXPECT_EQ(after.readAll(), stateBefore) << mode << ": Sync.dat changed";
        hostile.kill();
        hostile.waitForFinished();
    }
}

// A connection dropped before any answer is tried again: the sync finishes
// and brings the server's card.
TEST(CardDavHostile, AConnectionDroppedBeforeItsAnswerIsTriedAgain)
{
    EnsureApplication();
    QTemporaryDir tmp;
    const QString script = WriteScriptedServer(tmp.path());
    ASSERT_FALSE(script.isEmpty());
    QProcess server;
    const QUrl base = StartScriptedServer(server, script, {"drop"});
    ASSERT_TRUE(base.isValid()) << "the scripted server never listened";
    Device device(tmp.path() + "/drop");
    PointAt(device, base);
    std::string failure;
    try {
        device.Sync();
    } catch (const DavError& e) {
        failure = S(e.userMessage());
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(device.Contacts().count("恶意"), 1u);
    server.kill();
    server.waitForFinished();
}

// A server that takes HTTP Digest only (RFC 7616, MD5, qop=auth): the
// account's password answers its challenge, a wrong one is refused.
TEST(CardDavDigest, DigestAuthenticationIsAnsweredAndAWrongPasswordRefused)
{
    EnsureApplication();
    QTemporaryDir tmp;
    const QString script = tmp.path() + "/digest.py";
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"PY(
import hashlib, http.server, re, sys
REALM, NONCE, USER, PASSWORD = 'dav', 'n0nce42', 'alice', 's3cret-pw'
BOOK = b'<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:response><d:href>/book/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>'
md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
class H(http.server.BaseHTTPRequestHandler):
    def do_PROPFIND(self):
        self.rfile.read(int(self.headers.get('Content-Length', 0)))
        auth = self.headers.get('Authorization', '')
        p = dict(re.findall(r'(\w+)="?([^",]*)"?', auth[7:])) if auth.startswith('Digest ') else {}
        ok = False
        if p.get('username') == USER and p.get('nonce') == NONCE:
            ha1 = md5(USER + ':' + REALM + ':' + PASSWORD)
            ha2 = md5('PROPFIND:' + p.get('uri', ''))
            ok = p.get('response') == md5(':'.join([ha1, NONCE, p.get('nc', ''), p.get('cnonce', ''), 'auth', ha2]))
        if not ok:
            self.send_response(401)
            self.send_header('WWW-Authenticate', 'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (REALM, NONCE))
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        self.send_response(207)
        self.send_header('Content-Type', 'application/xml')
        self.send_header('Content-Length', str(len(BOOK)))
        self.end_headers()
        self.wfile.write(BOOK)
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY");
    file.close();
    QProcess digest;
    QUrl url = StartScriptedServer(digest, script, {});
    ASSERT_TRUE(url.isValid()) << "the scripted server never listened";
    url.setPath("/book/");
    auto discover = [&](const QString& password) -> std::optional<DavError> {
        try {
            DavClient(DavAccount{url, "alice", password, {}}).Discover();
            return std::nullopt;
        } catch (const DavError& e) {
            return e;
        }
    };
    const std::optional<DavError> right = discover("s3cret-pw");
    EXPECT_FALSE(right) << S(right->userMessage());
    const std::optional<DavError> wrong = discover("wrong");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->kind(), DavFailure::Unauthorized);
    digest.kill();
    digest.waitForFinished();
}
