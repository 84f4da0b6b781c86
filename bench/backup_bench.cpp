// Backup of a data folder the size of 100 000 contacts and 100 000 entries:
// two encrypted stores (random bytes, as sealed files are) and the
// configuration record.
#include "backup/BackupStore.h"
#include "core/CryptUtils.h"
#include "core/FileUtils.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace nimbrel;

namespace {

QByteArray RandomBytes(qsizetype size)
{
    QByteArray bytes(size, '\0');
    randombytes_buf(bytes.data(), static_cast<size_t>(bytes.size()));
    return bytes;
}

void BM_BackupOfLargeStores(benchmark::State& state)
{
    QTemporaryDir tmp;
    const QString data = tmp.path() + QStringLiteral("/Data");
    const QString backups = tmp.path() + QStringLiteral("/Backups");
    QDir().mkpath(data);
    QDir().mkpath(backups);
    // Sizes of the stores at 100 000 rows each (see the data-table figures).
    AtomicWriteFile(data + QStringLiteral("/Contact.dat"), RandomBytes(23 * 1000 * 1000));
    AtomicWriteFile(data + QStringLiteral("/Passbox.dat"), RandomBytes(17 * 1000 * 1000));
    AtomicWriteFile(data + QStringLiteral("/Config.db"), QByteArray(4000, 'c'));
    const QString salt = QStringLiteral("s4LtS4lt");
    const QString hash = HashString(salt + QStringLiteral("123456"), 2);
    for (auto _ : state) {
        const QString name = MakeBackup(backups, data, hash, salt);
        state.PauseTiming();
        QFile::remove(backups + QLatin1Char('/') + name);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BackupOfLargeStores)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
