// Load and save of encrypted store tables against the floor of only reading
// and decrypting (or encrypting and writing) the same number of bytes.
#include "bench/BenchTables.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <QFile>
#include <QTemporaryDir>

using namespace nimbrel;

namespace {

using bench::ContactTable;
using bench::FillContacts;

// A saved contact table that the load and save benchmarks share. Its size on disk tells the floor
// benchmarks how many bytes to handle.
struct Fixture {
    QTemporaryDir dir;
    QString path;
    qint64 bytes = 0;
    explicit Fixture(int rows)
    {
        path = dir.filePath(QStringLiteral("Contact.dat"));
        auto t = ContactTable();
        FillContacts(*t, rows);
        t->SaveAs(path);
        bytes = QFile(path).size();
    }
};

// The first call builds both files, whichever size it asks for, so callers fetch the fixture
// before their timed loop. Any count other than 10000 gets the large one.
Fixture& FixtureFor(int rows)
{
    static Fixture small(10000);
    static Fixture large(100000);
    return rows == 10000 ? small : large;
}

void BM_Load(benchmark::State& state)
{
    Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto t = ContactTable();
        t->Load(f.path);
        benchmark::DoNotOptimize(t->GetItemCount());
        // Freeing the rows is the store's close, not its load.
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
    }
    state.counters["MB"] = static_cast<double>(f.bytes) / 1e6;
}

void BM_LoadFloor(benchmark::State& state)
{
    Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
    // The floor decrypts a buffer as long as the file, not the bytes just read, so reading and
    // decrypting are two separate costs added together. The buffer is prepared outside the timed
    // loop.
    const bench::DecryptFloor floor(QByteArray(f.bytes, 'x'));
    for (auto _ : state) {
        const QByteArray read = ReadWholeFile(f.path);
        if (!floor.Run()) {
            state.SkipWithError("decryption failed");
            break;
        }
        benchmark::DoNotOptimize(read.size());
    }
}

void BM_Save(benchmark::State& state)
{
    Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
    auto t = ContactTable();
    t->Load(f.path);
    for (auto _ : state) {
        // No cell is edited here, so the table is marked as changed by hand before each save.
        t->SetDataChanged(true);
        t->Save();
    }
}

void BM_SaveFloor(benchmark::State& state)
{
    Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
    unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    randombytes_buf(key, sizeof key);
    // The cipher appends a 16-byte tag, so the plain text is 16 bytes shorter than the file: 1 000
    // 000 bytes would encrypt to 1 000 016, and the floor writes exactly as many bytes as the
    // store file has.
    const QByteArray plain(f.bytes - 16, 'x');
    // A separate target keeps the shared Contact.dat intact for the other benchmarks.
    const QString target = f.dir.filePath(QStringLiteral("floor.dat"));
    for (auto _ : state) {
        // The key stays the same for the whole loop, so each encryption needs a fresh nonce: this
        // cipher must not see the same pair twice.
        randombytes_buf(nonce, sizeof nonce);
        QByteArray cipher(plain.size() + 16, '\0');
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                                   reinterpret_cast<const unsigned char*>(plain.constData()),
                                                   plain.size(), nullptr, 0, nullptr, nonce, key);
        AtomicWriteFile(target, cipher);
    }
}

void BM_HashString(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(HashString(QStringLiteral("Sa1tSa1tpassword")));
}

void BM_TableKeyDerivation(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.dat"));
    auto t = ContactTable();
    // One row keeps reading and decrypting small, so the key derivation makes up nearly all of the
    // time.
    t->InitData({QStringLiteral("x")});
    t->SaveAs(path);
    for (auto _ : state) {
        // Without this, a later load could take the key from the cache and skip the derivation
        // being measured.
        ClearTableKeyCache();
        auto r = ContactTable();
        r->Load(path);
    }
}

} // namespace

// The arguments are row counts for FixtureFor and must match its two sizes: 50000, say, would be
// reported under that number but measure the 100000-row file.
BENCHMARK(BM_Load)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashString)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TableKeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
