// Address book at full size: 100 000 contacts in 1 000 groups.
//  - open "Contact.dat" with the table key already derived
//  - one SaveStore after one edit
//  - import 100 000 lines of 27 fields (alone, its reading half alone, and
//    saved as the import button does); export them as text and as HTML

#include "contacts/ContactImportExport.h"
#include "contacts/ContactStore.h"
#include "core/Csv.h"
#include "core/ImportText.h"

#include "bench/ProcessMemory.h"

#include <QFile>
#include <QTemporaryDir>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace nimbrel {
namespace {

const QString kSalt = QStringLiteral("BenchSlt");
const QString kKey = QStringLiteral("bench-session-key");
constexpr int kGroups = 1000;
constexpr int kContacts = 100000;

// Import and export ask through this interface. Confirming every question and dropping every
// message lets them run unattended.
class YesUi : public IContactsUi {
public:
    void ShowMsg(const QString&) override {}
    bool Confirm(const QString&) override { return true; }
};

// Builds the same text for the same contact and field each time, so the stored and the imported
// address books hold equal data. Fields without a case of their own are filled for one contact in
// three: contact 0 gets "值3-0" in field 3 but an empty string in field 2, since (0 + 2) % 3 is not
// 0.
QString FieldValue(int contact, int field)
{
    switch (field) {
    case 0: return QStringLiteral("联系人%1").arg(contact);
    // Padding to eight digits keeps the numbers equally long and distinct: contact 42 gets
    // 13800000042.
    case 1: return QStringLiteral("138%1").arg(contact, 8, 10, QLatin1Char('0'));
    case 5: return QStringLiteral("user%1@example.com").arg(contact);
    case 18: return QStringLiteral("某某科技有限公司第%1分公司").arg(contact % 97);
    case 22: return QStringLiteral("北京市海淀区某路%1号").arg(contact % 500);
    default: return (contact + field) % 3 == 0 ? QStringLiteral("值%1-%2").arg(field).arg(contact) : QString();
    }
}

// "Contact.dat" with 1 000 top-level groups of 100 contacts each, written once.
struct BigStore {
    QTemporaryDir dir;
    BigStore()
    {
        TContactStore store(dir.path(), kSalt);
        auto table = store.MakeContactTable(kKey);
        table->Load(store.ContactFilePath());
        table->Init(kGroups + kContacts, ContactColumnCount);
        const TDataTable& schema = store.FieldSchema();
        for (int g = 0; g < kGroups; ++g) {
            const QString name = QStringLiteral("分组%1").arg(g);
            table->InitData({QString::number(g), QStringLiteral("-1"), name, QStringLiteral("0"), QStringLiteral("0"),
                             QStringLiteral("0"), {}, {}, {}, {}, name});
        }
        for (int c = 0; c < kContacts; ++c) {
            auto row = NewContactRow(FieldValue(c, 0), c % 100);
            row->GetItem(NodeCol::Parent).SetValue(c / 100);
            for (int f = 1; f < SchemaFieldCount; ++f)
                row->GetItem(static_cast<int>(schema.GetItem(f)->Value(SchemaCol::DataColumn))).SetText(FieldValue(c, f));
            table->AddItem(std::move(row));
        }
        table->GetProp(0).SetValue(kGroups + kContacts - 1);
        table->SetDataChanged(true);
        table->Save();
    }
};

// The first call writes the file and later calls share it, so callers fetch it before their timed
// loop. The folder lasts as long as the static object, until the program exits.
BigStore& Big()
{
    static BigStore big;
    return big;
}

void BM_OpenStore(benchmark::State& state)
{
    TContactStore store(Big().dir.path(), kSalt);
    store.OpenStore(kKey);   // derives and caches the table key
    store.CloseStore();
    // Hands the heap pages freed by the warm-up back to the system. Without it they would count in
    // the baseline and the store's own memory would come out too small.
    malloc_trim(0);
    const double before = bench::ResidentMiB();
    double open = 0;
    for (auto _ : state) {
        store.OpenStore(kKey);
        benchmark::DoNotOptimize(store.Table()->GetItemCount());
        // Resident memory has to be read while the store is still open. Both the reading and the
        // close stay outside the timing, and the counter uses the value from the last pass.
        state.PauseTiming();
        open = bench::ResidentMiB();
        store.CloseStore();
        state.ResumeTiming();
    }
    // Memory the open store adds to the process.
    state.counters["store_MiB"] = open - before;
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond);

void BM_SaveStoreAfterOneEdit(benchmark::State& state)
{
    TContactStore store(Big().dir.path(), kSalt);
    store.OpenStore(kKey);
    // The library may call this function several times while it looks for an iteration count. A
    // plain local would start at 1 again and could set a value the file already holds.
    static int n = 0;   // a new value on every run, so every save writes
    for (auto _ : state) {
        // Row 1500 is contact 500, because the 1000 groups come first.
        store.Table()->GetItem(kGroups + 500)->GetItem(11).SetText(QString::number(++n));
        store.SaveStore();
    }
    store.CloseStore();
}
BENCHMARK(BM_SaveStoreAfterOneEdit)->Unit(benchmark::kMillisecond);

// An import file of 100 000 lines of all 27 fields, headed by the captions.
struct ImportFile {
    QTemporaryDir dir;
    QString path;
    ImportFile()
    {
        // This store only lends its field schema for the captions. The lines themselves are put
        // together in memory and written in one go as UTF-8.
        TContactStore store(dir.path(), kSalt);
        path = dir.filePath(QStringLiteral("import.csv"));
        QString text;
        TRow header;
        for (int f = 0; f < SchemaFieldCount; ++f)
            header.AddItem(store.FieldSchema().GetItem(f)->Text(SchemaCol::Caption));
        text += header.ToString() + QStringLiteral("\r\n");
        for (int c = 0; c < kContacts; ++c) {
            TRow line;
            for (int f = 0; f < SchemaFieldCount; ++f)
                line.AddItem(FieldValue(c, f));
            text += line.ToString() + QStringLiteral("\r\n");
        }
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text.toUtf8());
    }
};

ImportFile& File()
{
    static ImportFile file;
    return file;
}

void BM_Import100k(benchmark::State& state)
{
    // A folder of its own keeps the imported contacts out of the file that Big shares with the
    // other benchmarks.
    QTemporaryDir dir;
    TContactStore store(dir.path(), kSalt);
    auto mapping = MakeMappingTable(store.FieldSchema());
    YesUi ui;
    // The mapping is prepared once, before the loop, and the same one serves every import.
    ChooseImportFile(File().path, *mapping, ui);
    for (auto _ : state) {
        state.PauseTiming();
        store.OpenStore(kKey);
        state.ResumeTiming();
        const ImportResult r = ImportContacts(store, File().path, *mapping, DuplicateSkip);
        if (r.imported != kContacts)
            state.SkipWithError("not every line was imported");
        state.PauseTiming();
        store.CloseStore();
        // The next pass must begin with an empty address book. With DuplicateSkip, contacts left
        // from this pass could be skipped, and the count would fall short of kContacts.
        QFile::remove(store.ContactFilePath());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Import100k)->Unit(benchmark::kMillisecond);

// The import button as the command line runs it: the read, the pre-import
// copy, the rows added and the address book saved (a new base).
void BM_StartImport100k(benchmark::State& state)
{
    QTemporaryDir dir;
    TContactStore store(dir.path(), kSalt);
    auto mapping = MakeMappingTable(store.FieldSchema());
    YesUi ui;
    ChooseImportFile(File().path, *mapping, ui);
    for (auto _ : state) {
        state.PauseTiming();
        store.OpenStore(kKey);
        state.ResumeTiming();
        const ImportRun run = StartImport(store, File().path, *mapping, DuplicateAddNew, ui);
        if (!run.saved || run.result.imported != kContacts)
            state.SkipWithError("the import was not saved whole");
        state.PauseTiming();
        store.CloseStore();
        QFile::remove(store.ContactFilePath());
        QFile::remove(store.BackupFilePath());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartImport100k)->Unit(benchmark::kMillisecond);

// The read alone: the import file decoded and split into records, every
// field once, as the import reads it (views into the decoded text).
void BM_ReadImportRecords100k(benchmark::State& state)
{
    for (auto _ : state) {
        ImportTextFile file(File().path);
        CsvReader reader([&file](QString& piece) { return file.Read(piece); }, CsvStrictness::Lenient, QLatin1Char(','),
                         CsvLimits::Rows());
        CsvRecordView record;
        qint64 fields = 0;
        while (reader.Next(record))
            fields += record.fields.size();
        if (fields != qint64(kContacts + 1) * SchemaFieldCount)
            state.SkipWithError("not every field was read");
    }
}
BENCHMARK(BM_ReadImportRecords100k)->Unit(benchmark::kMillisecond);

// The first half of the import, which the command line runs while the
// password is tested: the file read and the rows of its contacts built.
void BM_ReadImportFile100k(benchmark::State& state)
{
    TContactStore store(QString(), kSalt);
    auto mapping = MakeMappingTable(store.FieldSchema());
    YesUi ui;
    ChooseImportFile(File().path, *mapping, ui);
    for (auto _ : state) {
        auto read = std::make_unique<ImportFileRead>(ReadImportFile(store.FieldSchema(), File().path, *mapping));
        if (read->lines.size() != static_cast<std::size_t>(kContacts))
            state.SkipWithError("not every line was read");
        // Freeing the rows is not part of the read.
        state.PauseTiming();
        read.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ReadImportFile100k)->Unit(benchmark::kMillisecond);

void BM_Export100k(benchmark::State& state)
{
    // The argument given at registration selects the format, so one function yields a text and an
    // HTML benchmark. The store is opened ahead of the loop, which leaves only the export in the
    // measured time.
    const int format = static_cast<int>(state.range(0));
    TContactStore store(Big().dir.path(), kSalt);
    store.OpenStore(kKey);
    QTemporaryDir out;
    const QString path = out.filePath(format == ExportFormatHtml ? QStringLiteral("out.htm") : QStringLiteral("out.txt"));
    YesUi ui;
    for (auto _ : state) {
        if (!ExportContacts(store, path, format, ui))
            state.SkipWithError("export failed");
    }
    state.SetLabel(format == ExportFormatHtml ? "html" : "text");
}
BENCHMARK(BM_Export100k)->Arg(ExportFormatText)->Arg(ExportFormatHtml)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace nimbrel

BENCHMARK_MAIN();
