// Import of a KeePass 2 XML file of 100 000 entries (in 100 groups) into the
// password box.
//   BM_CliImportWholeProcess   nimbrel-cli passbox import as a user runs it:
//                              start, password test, open Passbox.dat, read
//                              the file, add the entries, save, exit.
//   BM_ReadKeePassXml          reading the file into entries only.
//   BM_ApplyImport             adding the read entries to a first-use table.
// Goal: the whole process within 3 s.

#include "bench/BenchTables.h"
#include "core/Config.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "passbox/PassboxImport.h"
#include "passbox/PassboxStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

using namespace nimbrel;

namespace {

// Times importing one generated export both through the built command-line program and in process,
// with a token walk as a floor to judge the reading by. The benchmarks share one temporary folder,
// created when the first of them asks for it and kept until the program exits. The command-line
// run works on the data folder prepared there and deletes the password box before each pass, while
// the others use only the XML file.
constexpr int kEntries = 100000;
const QString kPassword = QStringLiteral("bench password");

// The XML as KeePass 2 writes it (entries with five strings, times and an
// empty history), 1 000 entries per group.
QByteArray MakeXml(int entries)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile>\n"
                     "<Meta><Generator>KeePassXC</Generator><RecycleBinEnabled>True</RecycleBinEnabled>"
                     "<RecycleBinUUID>AAAAAAAAAAAAAAAAAAAAAA==</RecycleBinUUID></Meta>\n<Root>\n<Group>"
                     "<UUID>yzQ9pZwSRNencqEpqnZG8w==</UUID><Name>Passwords</Name>\n";
    for (int i = 0; i < entries; ++i) {
        // A group opens at every multiple of 1000, and the one before it is closed first. At i =
        // 2000 this ends "Group 1" and starts "Group 2"; at i = 0 there is none to close yet.
        if (i % 1000 == 0) {
            if (i > 0)
                xml += "</Group>\n";
            xml += "<Group><UUID>gzRg3/VFRc6lSUBSPBEEEw==</UUID><Name>Group " + QByteArray::number(i / 1000)
                + "</Name><IconID>48</IconID>\n";
        }
        const QByteArray n = QByteArray::number(i);
        xml += "<Entry><UUID>lEbJFNYrTy6U5tfjADkS1w==</UUID><IconID>0</IconID><Times>"
               "<LastModificationTime>2026-12-18T20:49:14Z</LastModificationTime>"
               "<CreationTime>2026-12-18T20:49:14Z</CreationTime></Times>"
               "<String><Key>Notes</Key><Value>note of entry "
            + n
            + "</Value></String>"
              "<String><Key>Password</Key><Value ProtectInMemory=\"True\">pw-"
            + n
            + "-Xq7!k</Value></String>"
              "<String><Key>Title</Key><Value>Site "
            + n
            + "</Value></String>"
              "<String><Key>URL</Key><Value>https://site"
            + n
            + ".example/login</Value></String>"
              "<String><Key>UserName</Key><Value>user"
            + n
            + "@example.org</Value></String>"
              "<AutoType><Enabled>True</Enabled></AutoType><History/></Entry>\n";
    }
    // The first end tag closes the last numbered group, which the loop leaves open, and the second
    // closes "Passwords". This balances only when entries is at least 1.
    xml += "</Group>\n</Group>\n</Root>\n</KeePassFile>\n";
    return xml;
}

// QTemporaryDir deletes its folder when destroyed, so the paths kept here are good only as long as
// the fixture lives.
struct Fixture {
    QTemporaryDir dir;
    QString xmlPath;
    QString home;
    QString data;
    Fixture()
    {
        xmlPath = dir.filePath(QStringLiteral("export.xml"));
        AtomicWriteFile(xmlPath, MakeXml(kEntries));
        home = dir.filePath(QStringLiteral("home"));
        // The trailing slash is needed because file names are appended to this string directly.
        // The folder lies under home, which the child process receives as XDG_DATA_HOME.
        data = home + QStringLiteral("/Quorvel/Data/");
        EnsureFolder(data);
        auto config = OpenConfiguration(data, 0, kPassword);
        config->Save();
    }
};

Fixture& Shared()
{
    // Built on the first call. Each benchmark calls this before its timing loop, so writing the
    // XML and the configuration is never measured.
    static Fixture fixture;
    return fixture;
}

void BM_CliImportWholeProcess(benchmark::State& state)
{
    Fixture& f = Shared();
    const QString cli = QDir(QStringLiteral(NIMBREL_BIN_DIR_BUILT)).filePath(QStringLiteral("nimbrel-cli"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), f.home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), f.dir.path());
    for (auto _ : state) {
        state.PauseTiming();
        // Removes what the previous pass saved, so that each import starts without a password box
        // file; the deletion is kept out of the timing.
        QFile::remove(f.data + PassboxFileName());
        state.ResumeTiming();
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(cli, {QStringLiteral("passbox"), QStringLiteral("import"), f.xmlPath});
        // The password must be the one the fixture's configuration was created with. Closing the
        // write channel afterwards gives the child end of input once the line is sent.
        p.write((kPassword + QLatin1Char('\n')).toUtf8());
        p.closeWriteChannel();
        p.waitForFinished(120000);
        if (p.exitCode() != 0) {
            state.SkipWithError(p.readAllStandardError().constData());
            break;
        }
    }
}

void BM_ReadKeePassXml(benchmark::State& state)
{
    Fixture& f = Shared();
    for (auto _ : state) {
        // The result is destroyed at the end of each pass with the timer running, so freeing the
        // entries counts as well.
        std::optional<ImportedFile> file = ReadPasswordFile(f.xmlPath, PasswordFileFormat::Auto);
        benchmark::DoNotOptimize(file->entries.size());
    }
}

// The floor: QXmlStreamReader walking every token of the file, nothing kept.
void BM_XmlTokensFloor(benchmark::State& state)
{
    Fixture& f = Shared();
    // Read once ahead of the loop, so this floor leaves out the file access that BM_ReadKeePassXml
    // pays on every pass.
    const QByteArray bytes = ReadWholeFile(f.xmlPath);
    for (auto _ : state) {
        QXmlStreamReader xml(bytes);
        qint64 tokens = 0;
        // atEnd() also turns true on a parse error, so malformed XML ends the walk instead of
        // looping forever.
        while (!xml.atEnd()) {
            xml.readNext();
            ++tokens;
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["MB"] = bytes.size() / 1e6;
}

void BM_ApplyImport(benchmark::State& state)
{
    Fixture& f = Shared();
    const std::optional<ImportedFile> file = ReadPasswordFile(f.xmlPath, PasswordFileFormat::Auto);
    for (auto _ : state) {
        // The import changes the table, so each pass needs a fresh one. Building and freeing it
        // happen while the timer is paused, leaving ApplyImport alone in the result.
        state.PauseTiming();
        auto table = std::make_unique<TDataTable>();
        FillPassboxFirstUse(*table);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ApplyImport(*table, *file, PassboxDuplicates::Skip).imported);
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
}

} // namespace

// The import runs in a child process, so the wall time is the figure to hold against the goal; the
// CPU time covers only this process.
BENCHMARK(BM_CliImportWholeProcess)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadKeePassXml)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XmlTokensFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApplyImport)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    return nimbrel::bench::RunWithCoreApplication(argc, argv);
}
