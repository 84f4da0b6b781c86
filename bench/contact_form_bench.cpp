// The address book page at full size: 100 000 contacts in 1 000 groups.
//  - OpenStore of the page: read "Contact.dat" (table key already derived),
//    fill the tree, select the stored node; and the peak memory of the process
//  - FindNext for a text only the last contact holds, from the first node
//  - one keystroke in a detail edit, then SaveStore

#include "contacts/ContactForm.h"
#include "core/Global.h"
#include "core/Password.h"
#include "ui/widgets/DataTreeView.h"

#include "bench/ProcessMemory.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace nimbrel {
namespace {

constexpr int kGroups = 1000;
constexpr int kContacts = 100000;
const QString kNeedle = QStringLiteral("only-the-last-one");

// "Contact.dat" with 1 000 groups of 100 contacts, a few fields each, written once.
struct BigStore {
    QTemporaryDir dir;
    BigStore()
    {
        Global().dataFolder = dir.path();
        Global().passwordSalt = QStringLiteral("BenchSlt");
        DeriveSessionKey(QStringLiteral("bench-password"));
        TContactStore store(dir.path(), Global().passwordSalt);
        auto table = store.MakeContactTable(SessionKeyText());
        table->Load(store.ContactFilePath());
        table->Init(kGroups + kContacts, ContactColumnCount);
        for (int g = 0; g < kGroups; ++g) {
            const QString name = QStringLiteral("分组%1").arg(g);
            table->InitData({QString::number(g), QStringLiteral("-1"), name, QStringLiteral("0"), QStringLiteral("0"),
                             QStringLiteral("0"), {}, {}, {}, {}, name});
        }
        for (int c = 0; c < kContacts; ++c) {
            auto row = NewContactRow(QStringLiteral("联系人%1").arg(c), c % 100);
            row->GetItem(NodeCol::Parent).SetValue(c / 100);
            row->GetItem(11).SetText(QStringLiteral("138%1").arg(c, 8, 10, QLatin1Char('0')));
            row->GetItem(15).SetText(QStringLiteral("user%1@example.com").arg(c));
            row->GetItem(24).SetText(QStringLiteral("某某科技有限公司第%1分公司").arg(c % 97));
            row->GetItem(26).SetText(QStringLiteral("北京市海淀区某路%1号").arg(c % 500));
            if (c == kContacts - 1)
                row->GetItem(35).SetText(kNeedle);
            table->AddItem(std::move(row));
        }
        table->GetProp(0).SetValue(kGroups + kContacts - 1);
        table->SetDataChanged(true);
        table->Save();
    }
};

BigStore& Big()
{
    static BigStore big;
    // Writing the file costs memory of its own; the peak is measured from here on.
    static const bool reset = (bench::ResetPeak(), true);
    (void)reset;
    return big;
}

std::unique_ptr<TfrmContact> OpenView()
{
    Big();
    auto view = std::make_unique<TfrmContact>();   // opens the store (and derives the table key)
    view->resize(760, 500);
    view->show();
    return view;
}

void BM_ViewOpenStore(benchmark::State& state)
{
    auto view = OpenView();
    // What the store alone adds, and what the tree adds on top of it.
    double closed = 0, storeOnly = 0, open = 0;
    {
        view->ClearView();
        view->CloseStore();
        malloc_trim(0);
        closed = bench::ResidentMiB();
        TContactStore store(Global().dataFolder, Global().passwordSalt);
        store.OpenStore(SessionKeyText());
        storeOnly = bench::ResidentMiB();
    }
    for (auto _ : state) {
        state.PauseTiming();
        view->ClearView();
        view->CloseStore();
        malloc_trim(0);
        state.ResumeTiming();
        view->OpenStore();
        benchmark::DoNotOptimize(view->Tree()->NodeCount());
        state.PauseTiming();
        open = bench::ResidentMiB();
        state.ResumeTiming();
    }
    state.counters["store_MiB"] = storeOnly - closed;
    state.counters["store_and_tree_MiB"] = open - closed;
    // The peak of the whole process (Qt, the page, one open store) since the file was written.
    state.counters["peak_MiB"] = bench::PeakMiB();
}
BENCHMARK(BM_ViewOpenStore)->Unit(benchmark::kMillisecond);

void BM_ViewFindNextLast(benchmark::State& state)
{
    auto view = OpenView();
    for (auto _ : state) {
        state.PauseTiming();
        view->SelectFirstNode();   // the search starts at the first node
        state.ResumeTiming();
        view->FindNext(kNeedle);
    }
    if (view->CurrentRow() != kGroups + kContacts - 1)
        state.SkipWithError("the last contact was not found");
}
BENCHMARK(BM_ViewFindNextLast)->Unit(benchmark::kMillisecond);

void BM_ViewSaveAfterOneKeystroke(benchmark::State& state)
{
    auto view = OpenView();
    view->Tree()->Navigate(kGroups + 500);
    QLineEdit* mobile = view->findChild<QLineEdit*>(QStringLiteral("editDetail%1").arg(view->SlotOfColumn(11)));
    int n = 0;
    for (auto _ : state) {
        mobile->setText(QString::number(++n));   // lands in the row through the change handler
        view->SaveStore();
    }
}
BENCHMARK(BM_ViewSaveAfterOneKeystroke)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace nimbrel

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
