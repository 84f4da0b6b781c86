// The address book's CardDAV sync against a local Radicale (Debian's
// /usr/bin/radicale, started on 127.0.0.1 with temporary storage): the first
// upload of 10 000 contacts, and a sync of those 10 000 when nothing changed.

#include "contacts/ContactStore.h"
#include "core/Password.h"
#include "sync/carddav/SyncEngine.h"
#include "tests/sync/carddav/DavServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace nimbrel;
using namespace nimbrel::carddav;
using nimbrel::testing::DavServer;
using nimbrel::testing::DavServerKind;

namespace {

constexpr int kContacts = 10000;
const QString kSalt = QStringLiteral("BenchSalt");

// A data folder with kContacts contacts and an account on the server.
struct Device {
    explicit Device(const DavServer& server) : store(dir.path() + "/", kSalt)
    {
        store.OpenStore(Key());
        TDataTable& t = *store.Table();
        for (int i = 0; i < kContacts; ++i) {
            auto row = NewContactRow(QStringLiteral("联系人%1").arg(i), i + 10);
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
        SaveSyncState(state, StatePath(), kSalt, Key());
    }
    static QString Key()
    {
        static const QString key = SessionKeyFor(QStringLiteral("123456"));
        return key;
    }
    QString StatePath() const { return dir.path() + "/" + QString::fromLatin1(kSyncFileName); }
    SyncReport Sync()
    {
        SyncState state = LoadSyncState(StatePath(), kSalt, Key());
        DavClient client(AccountOf(state));
        SyncOptions options{StatePath(), kSalt, Key(), {}, {}};
        return RunSync(store, state, client, options);
    }
    QTemporaryDir dir;
    TContactStore store;
};

void FirstUpload(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        DavServer server(DavServerKind::Radicale);
        if (!server.Start()) {
            state.SkipWithError("radicale did not start");
            return;
        }
        Device device(server);
        state.ResumeTiming();
        const SyncReport report = device.Sync();
        benchmark::DoNotOptimize(report.uploaded);
        state.counters["uploaded"] = report.uploaded;
        state.PauseTiming();
        server.Stop();
        state.ResumeTiming();
    }
}
BENCHMARK(FirstUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void NoChangeSync(benchmark::State& state)
{
    DavServer server(DavServerKind::Radicale);
    if (!server.Start()) {
        state.SkipWithError("radicale did not start");
        return;
    }
    Device device(server);
    device.Sync();
    for (auto _ : state) {
        const SyncReport report = device.Sync();
        benchmark::DoNotOptimize(report.uploaded);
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
    if (!DavServer::Installed(DavServerKind::Radicale))
        return 0;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
