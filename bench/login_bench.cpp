// The unlock against one attacker's guess: what the user waits for from
// "登录" to both pages opened (an empty address book and password box), and
// what one guess of the password costs whoever holds the configuration (one
// derivation with the stored parameters). The goal: the wait at most 1.1 x
// one guess, one guess at least 0.4 s. The original scheme is measured
// beside it for comparison.
#include "bench/BenchTables.h"
#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/Global.h"
#include "core/Password.h"
#include "passbox/PassboxStore.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

using namespace nimbrel;

namespace {

const QString kPassword = QStringLiteral("bench-login-pw");

// A data folder as a first start leaves it, with both stores written once.
struct Folder {
    QTemporaryDir dir;
    QString data;
    Folder()
    {
        data = dir.path() + QStringLiteral("/");
        GlobalValues& g = Global();
        g.dataFolder = data;
        g.config = OpenConfiguration(data, 0, kPassword);
        g.passwordSalt = g.config->PropData(slot::PasswordSalt).text;
        g.storedHash = StoredPasswordHash(*g.config);
        g.loginKdf = ReadLoginKdf(*g.config);
        if (!AdmitPassword(kPassword))
            std::abort();
        OpenBoth();
        ClearSessionKey();
    }
    void OpenBoth() const
    {
        const QString key = SessionKeyText();
        TContactStore contacts(data, Global().passwordSalt);
        contacts.OpenStore(key);
        TPassboxStore passbox;
        if (!passbox.OpenStore(data, Global().passwordSalt, key))
            std::abort();
        contacts.CloseStore();
        passbox.CloseStore();
    }
};

// One folder for every benchmark, so the wait and the guess use the same
// calibrated parameters.
Folder& TheFolder()
{
    static Folder folder;
    return folder;
}

void Report(benchmark::State& state)
{
    state.counters["ops"] = static_cast<double>(Global().loginKdf.opsLimit);
    state.counters["MiB"] = static_cast<double>(Global().loginKdf.memoryKiB) / 1024.0;
}

// The user's wait: the password test and keys (one derivation), then both
// stores opened under table keys derived from the session key.
void BM_LoginToFirstPage(benchmark::State& state)
{
    const Folder& folder = TheFolder();
    for (auto _ : state) {
        if (!AdmitPassword(kPassword))
            state.SkipWithError("not admitted");
        folder.OpenBoth();
        ClearSessionKey();
    }
    Report(state);
}

// One guess by an attacker who holds the configuration.
void BM_OneGuess(benchmark::State& state)
{
    TheFolder();
    for (auto _ : state) {
        LoginKeys keys = DeriveLoginKeys(QStringLiteral("a-wrong-guess"), Global().loginKdf);
        benchmark::DoNotOptimize(HashEquals(keys.verifier, Global().storedHash));
    }
    Report(state);
}

// Choosing the parameters at a first start or a password change.
void BM_Calibrate(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(CalibrateLoginKdf());
}

// The same wait under the original scheme: the salted test, the unsalted
// session-key hash and the slow table key.
void BM_OriginalSchemeLogin(benchmark::State& state)
{
    const Folder& folder = TheFolder();
    GlobalValues& g = Global();
    const LoginKdf calibrated = g.loginKdf;
    const QString verifier = g.storedHash;
    g.loginKdf = LoginKdf{};
    QString salted = g.passwordSalt + kPassword;
    g.storedHash = HashString(salted, 2);
    for (auto _ : state) {
        ClearTableKeyCache();
        if (!AdmitPassword(kPassword))
            state.SkipWithError("not admitted");
        TDataTable probe(g.passwordSalt, ColumnSet{});
        probe.SetMode(TableMode::Encrypted);
        probe.SetKeyText(SessionKeyText());
        probe.InitData({QStringLiteral("x")});
        probe.SaveAs(folder.data + QStringLiteral("probe.dat")); // pays the table key once, as an open does
        ClearSessionKey();
    }
    g.loginKdf = calibrated;
    g.storedHash = verifier;
}

} // namespace

BENCHMARK(BM_LoginToFirstPage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneGuess)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Calibrate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OriginalSchemeLogin)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    return nimbrel::bench::RunWithCoreApplication(argc, argv);
}
