// The data-bound tree with a large address book: 100 000 contacts in 1 000
// groups. Filling the tree, and the search walk by absolute index to a text
// that only the last contact holds (the worst case of a page's FindNext).

#include "ui/widgets/DataTreeView.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>

using namespace nimbrel;

namespace {

constexpr int kGroups = 1000;
constexpr int kPerGroup = 100;
const QString kLastOnly = QStringLiteral("only-the-last-one");

// Rows in the order an address book grows: each group, then its contacts.
std::unique_ptr<TDataTable> MakeStore()
{
    auto table = std::make_unique<TDataTable>();
    table->Init(kGroups * (kPerGroup + 1), 50);
    for (int g = 0; g < kGroups; ++g) {
        const int groupRow = table->GetItemCount();
        const QString name = QStringLiteral("分组%1").arg(g);
        table->InitData({QString::number(g), QStringLiteral("-1"), name, QStringLiteral("0"), QStringLiteral("0"),
                         QStringLiteral("0"), {}, {}, {}, {}, name});
        for (int c = 0; c < kPerGroup; ++c) {
            const QString contact = QStringLiteral("联系人%1-%2").arg(g).arg(c);
            TRow* row = table->InitData({QString::number(c), QString::number(groupRow), contact,
                                         QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0"), {}, {}, {},
                                         {}, contact});
            row->GetItem(11).SetText(QStringLiteral("1380000%1").arg(g * kPerGroup + c, 5, 10, QLatin1Char('0')));
            row->GetItem(15).SetText(QStringLiteral("user%1@example.com").arg(g * kPerGroup + c));
            row->GetItem(35).SetText(QStringLiteral("备注：常用联系人"));
        }
    }
    table->GetItem(table->GetItemCount() - 1)->GetItem(35).SetText(kLastOnly);
    return table;
}

TDataTable& Store()
{
    static std::unique_ptr<TDataTable> store = MakeStore();
    return *store;
}

// Heap bytes in use (allocated, not freed) in the whole process, large
// blocks the allocator maps on their own included.
std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_LoadTree(benchmark::State& state)
{
    TDataTable& table = Store();
    double heldPerNode = 0;
    for (auto _ : state) {
        TDataTreeView tree;
        const std::size_t before = HeapInUse();
        tree.InitData(&table);
        tree.LoadData();
        benchmark::DoNotOptimize(tree.Navigate(table.GetItemCount() - 1));
        state.PauseTiming();
        // What the filled tree keeps: nodes, lists, the search order and
        // whatever the view holds for the rows it shows.
        tree.NodeByAbsoluteIndex(0);
        heldPerNode = double(HeapInUse() - before) / tree.NodeCount();
        tree.InitData(nullptr);
        state.ResumeTiming();
    }
    state.counters["nodes"] = table.GetItemCount();
    state.counters["bytes_per_node"] = heldPerNode;
}
BENCHMARK(BM_LoadTree)->Unit(benchmark::kMillisecond);

// FindNext from the first node with the depth-first order already cached.
void BM_FindNextLast(benchmark::State& state)
{
    TDataTreeView tree;
    tree.InitData(&Store());
    tree.LoadData();
    for (auto _ : state) {
        const int hit = tree.FindNext(kLastOnly, 0);
        if (hit != tree.NodeCount() - 1) {
            state.SkipWithError("the last contact was not found");
            break;
        }
        benchmark::DoNotOptimize(tree.NodeByAbsoluteIndex(hit));
    }
    tree.InitData(nullptr);
}
BENCHMARK(BM_FindNextLast)->Unit(benchmark::kMillisecond);

// The same search right after a move, so the cached order is rebuilt first.
void BM_FindNextLastAfterMove(benchmark::State& state)
{
    TDataTable& table = Store();
    TDataTreeView tree;
    tree.InitData(&table);
    tree.LoadData();
    TDataTreeNode* contact = tree.NodeForRow(1);
    TDataTreeNode* groups[2] = {tree.NodeForRow(0), tree.NodeForRow(kPerGroup + 1)};
    int flip = 1;
    for (auto _ : state) {
        state.PauseTiming();
        tree.DropNode(contact, groups[flip], DropCode::Into);
        flip ^= 1;
        state.ResumeTiming();
        benchmark::DoNotOptimize(tree.FindNext(kLastOnly, 0));
    }
    tree.DropNode(contact, groups[0], DropCode::Into);
    tree.InitData(nullptr);
}
BENCHMARK(BM_FindNextLastAfterMove)->Unit(benchmark::kMillisecond);

// One step of a page's search loop: node by absolute index and back, for
// every node.
void BM_AbsoluteIndexRoundTrip(benchmark::State& state)
{
    TDataTreeView tree;
    tree.InitData(&Store());
    tree.LoadData();
    for (auto _ : state) {
        long sum = 0;
        for (int k = 0; k < tree.NodeCount(); ++k)
            sum += tree.AbsoluteIndexOf(tree.NodeByAbsoluteIndex(k));
        benchmark::DoNotOptimize(sum);
    }
    tree.InitData(nullptr);
}
BENCHMARK(BM_AbsoluteIndexRoundTrip)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
