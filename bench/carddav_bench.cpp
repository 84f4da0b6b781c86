// The address book's CardDAV sync against a local Radicale (Debian's
// /usr/bin/radicale, started on 127.0.0.1 with temporary storage): the first
// upload of 10 000 contacts, and a sync of those 10 000 when nothing changed.

#include "contacts/ContactStore.h"
#include "core/Password.h"
#include "sync/carddav/SyncEngine.h"
#include "tests/sync/carddav/DavServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace nimbrel;
using namespace nimbrel::carddav;
using nimbrel::testing::DavServer;
using nimbrel::testing::DavServerKind;

namespace {

// NIMBREL_BENCH_CONTACTS changes the size (Radicale's uploads are slow).
int Contacts()
{
    // Qt returns 0 for a variable that is unset or not a number, so those cases fall back to 10000
    // just as zero and negative values do.
    const int n = qEnvironmentVariableIntValue("NIMBREL_BENCH_CONTACTS");
    return n > 0 ? n : 10000;
}
const QString kSalt = QStringLiteral("BenchSalt");

// A data folder with kContacts contacts and an account on the server.
struct Device {
    // The store is built from dir.path(), which works because dir is declared first and members
    // are initialised in declaration order, whatever the initialiser list says.
    Device(const DavServer& server, int contacts) : store(dir.path() + "/", kSalt)
    {
        store.OpenStore(Key());
        TDataTable& t = *store.Table();
        for (int i = 0; i < contacts; ++i) {
            auto row = NewContactRow(QStringLiteral("联系人%1").arg(i), i + 10);
            // The LL suffix is needed because the number does not fit in 32 bits. Contact 7 gets
            // 13800000007, so no two contacts share a number.
            row->GetItem(11).SetText(QString::number(13800000000LL + i));
            row->GetItem(15).SetText(QStringLiteral("c%1@example.org").arg(i));
            row->GetItem(26).SetText(QStringLiteral("北京市海淀区中关村大街%1号").arg(i));
            t.AddItem(std::move(row));
        }
        store.SaveStore();
        SyncState state;
        state.address = server.Url().toString();
        state.user = server.User();
        state.password = server.Password();
        // Written under the same path, salt and key that Sync uses to read it back.
        SaveSyncState(state, StatePath(), kSalt, Key());
    }
    // The static keeps the derived key, so the derivation runs once per process and every Device
    // shares the result.
    static QString Key()
    {
        static const QString key = SessionKeyFor(QStringLiteral("123456"));
        return key;
    }
    QString StatePath() const { return dir.path() + "/" + QString::fromLatin1(kSyncFileName); }
    // Reads the state from its file on each call and drops the local copy on return, so only the
    // store and the state file carry anything over to the next sync.
    SyncReport Sync()
    {
        SyncState state = LoadSyncState(StatePath(), kSalt, Key());
        DavClient client(AccountOf(state));
        SyncOptions options{StatePath(), kSalt, Key(), {}, {}};
        return RunSync(store, state, client, options);
    }
    // Must stay above store: it is created before the store needs its path, and the folder is
    // removed only after the store is destroyed.
    QTemporaryDir dir;
    TContactStore store;
};

void FirstUpload(benchmark::State& state)
{
    for (auto _ : state) {
        // Starting the server and filling the address book are kept out of the time. Both are new
        // in each iteration, so the upload meets a server that holds none of these contacts.
        state.PauseTiming();
        DavServer server(DavServerKind::Radicale);
        if (!server.Start()) {
            state.SkipWithError("radicale did not start");
            return;
        }
        Device device(server, Contacts());
        state.ResumeTiming();
        const SyncReport report = device.Sync();
        benchmark::DoNotOptimize(report.uploaded);
        state.counters["uploaded"] = report.uploaded;
        state.PauseTiming();
        server.Stop();
        state.ResumeTiming();
    }
}
// Wall-clock time is the measure because Radicale works in another process, whose CPU time this
// one is not charged for.
BENCHMARK(FirstUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void NoChangeSync(benchmark::State& state)
{
    DavServer server(DavServerKind::Radicale);
    if (!server.Start()) {
        state.SkipWithError("radicale did not start");
        return;
    }
    // The server's address book is written into its storage directly (an
    // upload of 10 000 takes Radicale minutes); the first sync brings it down.
    const QString book = server.StoragePath() + "/collection-root/alice/contacts/";
    QDir().mkpath(book);
    QFile props(book + ".Radicale.props");
    // Radicale takes a folder for an address book by the tag in this file.
    props.open(QIODevice::WriteOnly);
    props.write(R"({"D:displayname": "contacts", "tag": "VADDRESSBOOK"})");
    props.close();
    for (int i = 0; i < Contacts(); ++i) {
        QFile card(book + QStringLiteral("c%1.vcf").arg(i));
        card.open(QIODevice::WriteOnly);
        // The first arg replaces every %1 and the second the %2: card 7 gets UID c7 and phone
        // 13900000007.
        card.write(QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c%1\r\nFN:服务器%1\r\nTEL;TYPE=CELL:%2\r\n"
                                  "EMAIL;TYPE=INTERNET:s%1@example.org\r\nEND:VCARD\r\n")
                       .arg(i)
                       .arg(13900000000LL + i)
                       .toUtf8());
    }
    // Starts with no contacts, so the first sync has nothing of its own to upload.
    Device device(server, 0);
    const SyncReport first = device.Sync();
    state.counters["downloaded"] = first.added;
    for (auto _ : state) {
        const SyncReport report = device.Sync();
        benchmark::DoNotOptimize(report.uploaded);
        // A sync that moved any contact would not measure the unchanged case, so it marks the run
        // as failed.
        if (report.uploaded + report.added + report.updated != 0)
            state.SkipWithError("the no-change sync changed something");
    }
}
BENCHMARK(NoChangeSync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // A machine without Radicale ends with success and no results, not with an error.
    if (!DavServer::Installed(DavServerKind::Radicale))
        return 0;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
