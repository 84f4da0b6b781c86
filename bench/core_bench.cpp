// Load and save of encrypted store tables against the floor of only reading
// and decrypting (or encrypting and writing) the same number of bytes.
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <QFile>
#include <QTemporaryDir>

using namespace nimbrel;

namespace {

const QString kSalt = QStringLiteral("Sa1tSa1t");
const QString kKey = QStringLiteral("bench-session-key");

std::unique_ptr<TDataTable> MakeTable()
{
    auto t = std::make_unique<TDataTable>(kSalt, ColumnRange(10, 49).set(2));
    t->SetMode(TableMode::Encrypted);
    t->SetKeyText(kKey);
    return t;
}

// Contact-sized rows: a name, a few phone numbers, an address, a note.
void Fill(TDataTable& t, int rows)
{
    t.Init(rows, 50);
    for (int i = 0; i < rows; ++i) {
        const QString name = QStringLiteral("联系人%1").arg(i);
        TRow* r = t.InitData({QString::number(i % 100), QString::number(i < 1000 ? -1 : i / 100), name,
                              QStringLiteral("1"), QStringLiteral("0"), QString(), QString(), QString(), QString(),
                              QString(), name});
        r->GetItem(11).SetText(QStringLiteral("139%1").arg(10000000 + i));
        r->GetItem(13).SetText(QStringLiteral("010-6%1").arg(1000000 + i));
        r->GetItem(15).SetText(QStringLiteral("user%1@example.com").arg(i));
        r->GetItem(24).SetText(QStringLiteral("北京市海淀区某某路%1号").arg(i));
        r->GetItem(35).SetText(QStringLiteral("备注：第%1位联系人，常用号码在上。").arg(i));
    }
}

struct Fixture {
    QTemporaryDir dir;
    QString path;
    qint64 bytes = 0;
    explicit Fixture(int rows)
    {
        path = dir.filePath(QStringLiteral("Contact.dat"));
        auto t = MakeTable();
        Fill(*t, rows);
        t->SaveAs(path);
        bytes = QFile(path).size();
    }
};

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
        auto t = MakeTable();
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
    unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    randombytes_buf(key, sizeof key);
    randombytes_buf(nonce, sizeof nonce);
    const QByteArray plain(f.bytes, 'x');
    QByteArray cipher(plain.size() + 16, '\0');
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                               reinterpret_cast<const unsigned char*>(plain.constData()), plain.size(),
                                               nullptr, 0, nullptr, nonce, key);
    for (auto _ : state) {
        const QByteArray read = ReadWholeFile(f.path);
        QByteArray out(plain.size(), '\0');
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
                                                       reinterpret_cast<const unsigned char*>(cipher.constData()), cipher.size(),
                                                       nullptr, 0, nonce, key)
            != 0) {
            state.SkipWithError("decryption failed");
            break;
        }
        benchmark::DoNotOptimize(read.size() + out.size());
    }
}

void BM_Save(benchmark::State& state)
{
    Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
    auto t = MakeTable();
    t->Load(f.path);
    for (auto _ : state) {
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
    const QByteArray plain(f.bytes - 16, 'x');
    const QString target = f.dir.filePath(QStringLiteral("floor.dat"));
    for (auto _ : state) {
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
    auto t = MakeTable();
    t->InitData({QStringLiteral("x")});
    t->SaveAs(path);
    for (auto _ : state) {
        ClearTableKeyCache();
        auto r = MakeTable();
        r->Load(path);
    }
}

} // namespace

BENCHMARK(BM_Load)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashString)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TableKeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
