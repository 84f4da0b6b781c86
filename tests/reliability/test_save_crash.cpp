// Kills a process that saves the address book in a loop at random moments:
// after every kill the file opens under its key and holds one whole
// generation, the last one reported saved or the one being written, never a
// mix and never nothing.
#include "contacts/ContactStore.h"
#include "core/DataTable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace nimbrel;

namespace {

qint64 LastNumber(const QByteArray& output)
{
    const QList<QByteArray> lines = output.trimmed().split('\n');
    return lines.isEmpty() || lines.last().isEmpty() ? 0 : lines.last().toLongLong();
}

} // namespace

TEST(SaveCrash, AKillAtAnyMomentLeavesOneWholeGeneration)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QLatin1Char('/');
    const QString program = QDir(QString::fromUtf8(NIMBREL_TEST_BIN_DIR)).filePath(QStringLiteral("reliability_save_loop"));
    QRandomGenerator random(20261218);
    qint64 reported = 0;
    int kills = 0;
    int inFlight = 0;
    // 60 kills by default; NIMBREL_KILLS asks for more (tools/reliability.sh).
    const int wanted = std::max(60, qEnvironmentVariableIntValue("NIMBREL_KILLS"));
    // Time enough for the kills on a loaded machine, inside the test's limit.
    const qint64 limitMs = std::max<qint64>(120000, wanted * qint64(500));
    QElapsedTimer clock;
    clock.start();
    while (kills < wanted && clock.elapsed() < limitMs) {
        QProcess loop;
        loop.start(program, {folder});
        ASSERT_TRUE(loop.waitForStarted(5000));
        // Let it reach its loop, then kill it a random time later.
        ASSERT_TRUE(loop.waitForReadyRead(10000)) << "the save loop printed nothing";
        QThread::usleep(random.bounded(30000u));
        ::kill(static_cast<pid_t>(loop.processId()), SIGKILL);
        ASSERT_TRUE(loop.waitForFinished(5000));
        const qint64 last = LastNumber(loop.readAllStandardOutput());
        ASSERT_GE(last, reported);
        ++kills;

        TContactStore store(folder, QStringLiteral("Cr4shSal"));
        ASSERT_NO_THROW(store.OpenStore(QStringLiteral("crash-session-key"))) << "after kill " << kills;
        TDataTable& t = *store.Table();
        const qint64 generation = t.GetProp(1).GetValue();
        EXPECT_TRUE(generation == last || generation == last + 1)
            << "file holds generation " << generation << ", last reported " << last;
        inFlight += generation == last + 1 ? 1 : 0;
        ASSERT_EQ(t.GetItemCount(), 200);
        for (int r = 0; r < t.GetItemCount(); ++r)
            ASSERT_EQ(t.GetItem(r)->Text(11), QStringLiteral("第%1代-%2").arg(generation).arg(r)) << "a mix of generations";
        reported = generation;
        store.Table()->SetDataChanged(false);
        store.CloseStore();
    }
    EXPECT_GE(kills, 20);
    RecordProperty("kills", kills);
    RecordProperty("killsAfterTheNewFileWasInPlace", inFlight);
    // What a kill can leave behind is a temporary file beside the store, never
    // a second store.
    const QStringList stores = QDir(folder).entryList({QStringLiteral("Contact.dat")}, QDir::Files);
    EXPECT_EQ(stores.size(), 1);
}

// The same with saves that append ten changed rows to the journal, with a new
// base every few dozen saves: after each kill every row holds the value of the
// last generation that changed it, up to the one reported saved or the one
// being written, and the next open cuts nothing that was whole. Three runs of
// 170 kills each (510 in all; NIMBREL_KILLS asks for more), each within the
// test time limit.
class SaveCrashJournal : public ::testing::TestWithParam<unsigned> {};

TEST_P(SaveCrashJournal, AKillDuringAnAppendOrACompactionLosesNoWholeSave)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QLatin1Char('/');
    const QString program = QDir(QString::fromUtf8(NIMBREL_TEST_BIN_DIR)).filePath(QStringLiteral("reliability_save_loop"));
    QRandomGenerator random(GetParam());
    qint64 reported = 0;
    int kills = 0;
    int inFlight = 0;
    const int wanted = std::max(170, qEnvironmentVariableIntValue("NIMBREL_KILLS") / 3);
    const qint64 limitMs = std::max<qint64>(200000, wanted * qint64(500));
    QElapsedTimer clock;
    clock.start();
    qint64 largest = 0;
    while (kills < wanted && clock.elapsed() < limitMs) {
        QProcess loop;
        loop.start(program, {folder, QStringLiteral("few")});
        ASSERT_TRUE(loop.waitForStarted(5000));
        ASSERT_TRUE(loop.waitForReadyRead(10000)) << "the save loop printed nothing";
        QThread::usleep(random.bounded(40000u));
        ::kill(static_cast<pid_t>(loop.processId()), SIGKILL);
        ASSERT_TRUE(loop.waitForFinished(5000));
        const qint64 last = LastNumber(loop.readAllStandardOutput());
        ASSERT_GE(last, reported);
        ++kills;
        largest = std::max(largest, QFileInfo(folder + QStringLiteral("Contact.dat")).size());

        TContactStore store(folder, QStringLiteral("Cr4shSal"));
        ASSERT_NO_THROW(store.OpenStore(QStringLiteral("crash-session-key"))) << "after kill " << kills;
        TDataTable& t = *store.Table();
        const qint64 generation = t.GetProp(1).GetValue();
        ASSERT_TRUE(generation == last || generation == last + 1)
            << "file holds generation " << generation << ", last reported " << last;
        inFlight += generation == last + 1 ? 1 : 0;
        ASSERT_EQ(t.GetItemCount(), 200);
        for (int r = 0; r < t.GetItemCount(); ++r) {
            // The last generation up to the file's that changed row r.
            const qint64 g = generation - ((generation % 20) - r / 10 + 20) % 20;
            const QString expected = g >= 1 ? QStringLiteral("第%1代-%2").arg(g).arg(r) : QString();
            ASSERT_EQ(t.GetItem(r)->Text(11), expected) << "row " << r << " after kill " << kills;
        }
        reported = generation;
        store.CloseStore(); // writes nothing: nothing changed
    }
    // A loaded machine may fit fewer kills in the time; the figure is recorded.
    EXPECT_GE(kills, 60);
    // The journal grew and was folded into new bases along the way.
    EXPECT_GT(reported, 100);
    RecordProperty("kills", kills);
    RecordProperty("killsAfterTheSaveWasWhole", inFlight);
    RecordProperty("largestFile", static_cast<int>(largest));
}

INSTANTIATE_TEST_SUITE_P(Seeds, SaveCrashJournal, ::testing::Values(20261219u, 20261220u, 20261221u));
