// The merge of another writer's changes into an address book of 100 000
// contacts: each side changed 1 000 rows (half of them the same rows, the
// same cell, so that half make conflict copies) and removed 1 000 others;
// our side holds the tombstones of 1 000 or 10 000 rows removed before, some
// of which their edits bring back.
#include "bench/BenchTables.h"
#include "core/StoreMerge.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <QTemporaryDir>

using namespace nimbrel;

namespace {

constexpr int kRows = 100000;
constexpr int kChanges = 1000;

struct StoreFile {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("Contact.dat"));
    StoreFile()
    {
        auto t = bench::ContactTable(StoreKind::AddressBook);
        t->Load(path);
        bench::FillContacts(*t, kRows);
        t->Save();
    }
};

// Tombstones of `count` rows, every seventh from `first` on, from the
// chunk's first writer.
void Bury(TableChunk& chunk, const TDataTable& table, int first, int count)
{
    for (int k = 0; k < count; ++k)
        chunk.tombstones.push_back(ChunkTombstone{table.GetItem(first + 7 * k)->GetId(), 0, 1, 1});
}

void BM_MergeChunk(benchmark::State& state)
{
    static StoreFile file;
    const MergeLayout layout = LayoutOf(StoreKind::AddressBook);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto ours = bench::ContactTable(StoreKind::AddressBook);
        ours->Load(file.path);
        auto theirs = bench::ContactTable(StoreKind::AddressBook);
        theirs->Load(file.path);
        for (int k = 0; k < kChanges; ++k) {
            const int row = 20000 + 37 * k;
            ours->GetItem(row)->GetItem(13).SetText(QStringLiteral("甲%1-%2").arg(round).arg(k));
            const int theirRow = k % 2 == 0 ? row + kChanges : row; // half of them the same rows
            theirs->GetItem(theirRow)->GetItem(13).SetText(QStringLiteral("乙%1-%2").arg(round).arg(k));
        }
        // Rows removed earlier by a third writer: our tombstones.
        TableChunk removedHere;
        removedHere.writers.push_back(RowId{});
        randombytes_buf(removedHere.writers.back().data(), removedHere.writers.back().size());
        removedHere.seen.push_back(1);
        Bury(removedHere, *ours, 1, static_cast<int>(state.range(0)));
        MergeChunk(*ours, removedHere, layout);
        TableChunk chunk = ChunkOf(*theirs, true);
        Bury(chunk, *theirs, 4, kChanges);
        ++round;
        state.ResumeTiming();
        const MergeReport report = MergeChunk(*ours, chunk, layout);
        benchmark::DoNotOptimize(report.conflictCopies);
        state.PauseTiming();
        state.counters["conflict_copies"] = report.conflictCopies;
        state.counters["rows_removed"] = report.rowsRemoved;
        ours.reset();
        theirs.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MergeChunk)
    ->Arg(kChanges)
    ->Arg(10 * kChanges)
    ->ArgName("our_tombstones")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace

BENCHMARK_MAIN();
