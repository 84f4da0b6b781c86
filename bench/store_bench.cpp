// The address book in its journal format at 100 000 contacts: a save after
// one edited field, a load against its read-and-decrypt floor, a merge of two
// writers' 1 000 changed rows each, and a compaction against a format-1 save.
#include "bench/BenchTables.h"
#include "bench/ProcessMemory.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/StoreMerge.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <malloc.h>

using namespace nimbrel;

namespace {

constexpr int kRows = 100000;

std::unique_ptr<TDataTable> MakeTable(StoreKind kind = StoreKind::AddressBook)
{
    return bench::ContactTable(kind);
}

struct StoreFile {
    QTemporaryDir dir;
    QString path;
    StoreFile()
    {
        path = dir.filePath(QStringLiteral("Contact.dat"));
        auto t = MakeTable();
        t->Load(path);
        bench::FillContacts(*t, kRows);
        t->Save();
    }
};

StoreFile& Shared()
{
    static StoreFile file;
    return file;
}

void BM_SaveAfterOneEdit(benchmark::State& state)
{
    StoreFile& file = Shared();
    auto t = MakeTable();
    t->Load(file.path);
    const qint64 start = QFileInfo(file.path).size();
    int i = 0;
    for (auto _ : state) {
        t->GetItem((i * 7919) % kRows)->GetItem(12).SetText(QStringLiteral("新号码%1").arg(i));
        ++i;
        t->Save();
    }
    const qint64 written = QFileInfo(file.path).size() - start;
    state.counters["bytes_per_save"] = static_cast<double>(written) / std::max(i, 1);
}
BENCHMARK(BM_SaveAfterOneEdit)->Unit(benchmark::kMillisecond)->Iterations(200);

// The bytes the allocator has handed out and not got back.
double HeapMiB()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

void BM_Load(benchmark::State& state)
{
    StoreFile& file = Shared();
    double held = 0; // resident memory the loaded table holds
    double heap = 0; // the heap blocks it holds (freed memory the allocator kept does not count)
    double peak = 0; // and the most the load took on top of what was there
    for (auto _ : state) {
        state.PauseTiming();
        bench::ResetPeak();
        const double before = bench::ResidentMiB();
        const double heapBefore = HeapMiB();
        state.ResumeTiming();
        auto t = MakeTable();
        t->Load(file.path);
        benchmark::DoNotOptimize(t->GetItemCount());
        state.PauseTiming();
        held = bench::ResidentMiB() - before;
        heap = HeapMiB() - heapBefore;
        peak = bench::PeakMiB() - before;
        t.reset();
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(QFileInfo(file.path).size());
    state.counters["table_MiB"] = held;
    state.counters["table_heap_MiB"] = heap;
    state.counters["load_peak_MiB"] = peak;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(5);

// Letting a loaded table go: freeing it as a store's end does (each text
// only the table holds is wiped as it goes), and wiping it as a lock does.
void BM_Close(benchmark::State& state)
{
    StoreFile& file = Shared();
    for (auto _ : state) {
        state.PauseTiming();
        auto t = MakeTable();
        t->Load(file.path);
        state.ResumeTiming();
        if (state.range(0) == 1)
            t->Wipe();
        t.reset();
    }
}
BENCHMARK(BM_Close)->Arg(0)->Arg(1)->ArgName("wipe")->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: read the file and decrypt as many bytes under the table key.
void BM_LoadFloor(benchmark::State& state)
{
    StoreFile& file = Shared();
    const bench::DecryptFloor floor(ReadWholeFile(file.path));
    for (auto _ : state) {
        const QByteArray bytes = ReadWholeFile(file.path);
        if (!floor.Run()) {
            state.SkipWithError("decryption failed");
            break;
        }
        benchmark::DoNotOptimize(bytes.size());
    }
}
BENCHMARK(BM_LoadFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

// Two writers each change 1 000 rows (half of them the same rows, other
// cells); the second's save merges the first's and appends its own.
void BM_MergeTwoWriters(benchmark::State& state)
{
    StoreFile& file = Shared();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto a = MakeTable();
        a->Load(file.path);
        auto b = MakeTable();
        b->Load(file.path);
        for (int k = 0; k < 1000; ++k) {
            a->GetItem((k * 97 + round) % kRows)->GetItem(13).SetText(QStringLiteral("甲%1-%2").arg(round).arg(k));
            b->GetItem((k * 89 + 500 * (k % 2) + round) % kRows)->GetItem(15).SetText(QStringLiteral("乙%1").arg(k));
        }
        a->Save();
        ++round;
        state.ResumeTiming();
        b->Save();
        state.PauseTiming();
        a.reset();
        b.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MergeTwoWriters)->Unit(benchmark::kMillisecond)->Iterations(3);

// A new base of the whole table, against writing the same table in format 1.
void BM_Compaction(benchmark::State& state)
{
    StoreFile& file = Shared();
    auto t = MakeTable();
    t->Load(file.path);
    const QString target = file.dir.filePath(QStringLiteral("compacted.dat"));
    for (auto _ : state)
        t->SaveAs(target);
}
BENCHMARK(BM_Compaction)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FormatOneSave(benchmark::State& state)
{
    StoreFile& file = Shared();
    auto t = MakeTable(StoreKind::None);
    bench::FillContacts(*t, kRows);
    const QString target = file.dir.filePath(QStringLiteral("v1.dat"));
    for (auto _ : state)
        t->SaveAs(target);
}
BENCHMARK(BM_FormatOneSave)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
