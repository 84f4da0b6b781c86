// A locked program keeps none of the data typed before the lock in its
// memory: locked_memory_probe types a contact and a password entry, locks,
// unlocks (a wrong password first) so that both stores are read back and
// shown, and locks again; gdb's gcore dumps it and the dump is searched for
// every value, as UTF-16 (Qt's texts) and as UTF-8 (the tables' encoded
// rows). The seed, which the probe holds in its arguments,
// is found the same way, so a dump that could not be read fails the test
// instead of passing it.
#include "tests/ui/main/locked_memory_probe.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using namespace nimbrel;

namespace {

struct Needle {
    QString what;
    QByteArray bytes;
};

// Which needles occur in the file, read in pieces that overlap by the
// longest needle.
std::vector<bool> Occurs(const QString& path, const std::vector<Needle>& needles)
{
    std::vector<bool> found(needles.size(), false);
    qsizetype overlap = 0;
    for (const Needle& n : needles)
        overlap = std::max(overlap, n.bytes.size());
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read the dump " << path.toStdString();
        return found;
    }
    QByteArray window;
    while (!f.atEnd()) {
        window = window.right(overlap) + f.read(64 << 20);
        for (std::size_t i = 0; i < needles.size(); ++i)
            found[i] = found[i] || window.contains(needles[i].bytes);
    }
    return found;
}

QByteArray Utf16(const QString& text)
{
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

} // namespace

TEST(MemoryAtLock, ADumpOfTheLockedProgramHoldsNoneOfTheTypedValues)
{
    const QString gcore = QStandardPaths::findExecutable(QStringLiteral("gcore"));
    ASSERT_FALSE(gcore.isEmpty()) << "gdb's gcore is missing (tools/deps.sh installs gdb)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Eight letters and digits: with the field's name, no value occurs by chance.
    const QString seed =
        QString::number(QRandomGenerator::global()->bounded(Q_INT64_C(36) * 36 * 36 * 36 * 36 * 36 * 36 * 36), 36)
            .rightJustified(8, QLatin1Char('0'));

    QProcess probe;
    probe.setProgram(QStringLiteral(LOCKED_MEMORY_PROBE));
    probe.setArguments({dir.path(), seed});
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start();
    ASSERT_TRUE(probe.waitForStarted(30000));
    QByteArray said;
    while (!said.contains("locked\n") && probe.state() == QProcess::Running && probe.waitForReadyRead(120000))
        said += probe.readAllStandardOutput();
    ASSERT_TRUE(said.contains("locked\n")) << "the probe did not lock: " << said.toStdString();

    const QString core = dir.filePath(QStringLiteral("core"));
    const qint64 pid = probe.processId();
    QProcess dump;
    dump.start(gcore, {QStringLiteral("-o"), core, QString::number(pid)});
    const bool dumped = dump.waitForFinished(240000) && dump.exitCode() == 0;
    probe.kill();
    probe.waitForFinished(30000);
    ASSERT_TRUE(dumped) << dump.readAllStandardError().toStdString();

    std::vector<Needle> needles{{QStringLiteral("the seed (control)"), seed.toLatin1()}};
    static const char* const names[kProbeFieldCount] = {"contact name",   "contact field", "entry title",   "entry account",
                                                        "entry password", "entry note",    "wrong password"};
    for (int i = 0; i < kProbeFieldCount; ++i) {

        const QString value = ProbeValue(seed, static_cast<ProbeField>(i));
        needles.push_back({QString::fromLatin1(names[i]) + QStringLiteral(" as UTF-16"), Utf16(value)});
        needles.push_back({QString::fromLatin1(names[i]) + QStringLiteral(" as UTF-8"), value.toUtf8()});
    }
    const std::vector<bool> found = Occurs(QStringLiteral("%1.%2").arg(core).arg(pid), needles);
    ASSERT_TRUE(found[0]) << "the dump does not even hold the probe's arguments";
    for (std::size_t i = 1; i < needles.size(); ++i)
        EXPECT_FALSE(found[i]) << needles[i].what.toStdString() << " is still in the locked program's memory";
}
