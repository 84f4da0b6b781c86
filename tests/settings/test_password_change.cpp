// Re-keying the data files for a password change: a failure or a crash at
// every step leaves exactly one of the two passwords opening the stored hash
// and every file with all its rows; a start after a crash finishes or undoes
// the change.

#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "settings/PasswordChange.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace nimbrel;

namespace {

// Builds a data folder with a configuration and encrypted stores under one password, runs the
// re-keying on it, and then judges the result from what is on the disk. The change calls a hook
// before its steps; the tests use it to record the order of steps, or to throw there as a failure
// or a crash. A restart is played by reopening the configuration and running the recovery, which
// is given no password or key. The fixture holds the folder, the configuration and the list of
// expected files, so a test that loops has to reset them between rounds.
const QString kOld = QStringLiteral("old-pass1");
const QString kNew = QStringLiteral("new-pass22");
// The columns the stores keep sealed. WriteStore puts a checkable text in each, and a table has to
// be built with the same set to read them back.
const ColumnSet kSealed = Columns({2, 10, 11});

// Thrown by a hook to stop the change dead, leaving the files as they are at that step. If it
// derived from std::exception, it could be handled as an ordinary failure, with a retry or a
// clean-up, and the restart would have nothing to recover.
struct SimulatedCrash {};

// One salt for every test, so the slow key derivations are made once per run.
const QString kSalt = QStringLiteral("FixedTestSalt001");
// Knows just the two test passwords: whatever is not kOld gets the new key. The first call derives
// both keys, and the references stay valid for the whole run.
const QString& KeyOf(const QString& password)
{
    static const QString oldKey = SessionKeyFor(kOld);
    static const QString newKey = SessionKeyFor(kNew);
    return password == kOld ? oldKey : newKey;
}
// The hash covers salt and password together, so these cached values fit only a configuration
// whose salt is kSalt; SetUp puts it there.
const QString& HashOf(const QString& password)
{
    static const QString oldHash = HashString(kSalt + kOld);
    static const QString newHash = HashString(kSalt + kNew);
    return password == kOld ? oldHash : newHash;
}   // not a std::exception: nothing of the change catches it

using Point = std::pair<RekeyStep, QString>;

class PasswordChangeTest : public ::testing::Test {
protected:
    // Also called by tests in the middle of a loop to get a fresh folder. Replacing the
    // QTemporaryDir deletes the previous folder with its contents, but the list in files is kept,
    // so such callers clear it first.
    void SetUp() override
    {
        dir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(dir->isValid());
        folder = dir->path() + QStringLiteral("/");
        config = OpenConfiguration(folder, 1, kOld);
        // Replaces the salt the configuration was opened with, then the hash to match it. Both
        // must be saved, because the checks read the hash from the disk.
        config->GetProp(slot::PasswordSalt).SetText(kSalt);
        config->GetProp(slot::PasswordHash).SetText(HashOf(kOld));
        config->Save();
        salt = kSalt;
    }

    // Writes a store under the old key and notes its name and row count for OpensEverything. With
    // 3 rows the first column runs from 0 to 2, and property 0 holds 2.
    void WriteStore(const QString& name, int rows)
    {
        TDataTable t(salt, kSealed);
        t.SetMode(TableMode::Encrypted);
        t.SetKeyText(KeyOf(kOld));
        t.Init(0, 12);
        for (int i = 0; i < rows; ++i)
            t.InitData({QString::number(i), QStringLiteral("-1"), name + QString::number(i), QStringLiteral("1"),
                        QStringLiteral("0"), {}, {}, {}, {}, {}, QStringLiteral("标题%1").arg(i),
                        QStringLiteral("账号%1").arg(i)});
        t.GetProp(0).SetValue(rows - 1);
        t.SaveAs(folder + name);
        files.emplace_back(name, rows);
    }
    void WriteAllStores()
    {
        // The row counts differ so that a mix-up shows: Contact.bak put in place of Contact.dat
        // would have 4 rows where 5 are expected.
        WriteStore(QStringLiteral("Passbox.dat"), 3);
        WriteStore(QStringLiteral("Contact.dat"), 5);
        WriteStore(QStringLiteral("Contact.bak"), 4);
    }

    // The request borrows the fixture's configuration by raw pointer. Restart replaces that
    // object, so a request has to be built anew afterwards.
    PasswordChangeRequest Request()
    {
        PasswordChangeRequest r;
        r.dataFolder = folder;
        r.keyArgument = salt;
        r.oldKey = KeyOf(kOld);
        r.newKey = KeyOf(kNew);
        r.newHash = HashOf(kNew);
        r.config = config.get();
        return r;
    }

    // True when the hash on the disk is this password's and every file opens
    // under its key with all rows and their sealed cells.
    bool OpensEverything(const QString& password)
    {
        // Read from the disk and not from config: after a pending change the hash in memory is
        // already the new one while the disk may still hold the old.
        TDataTable disk;
        disk.Load(ConfigPath(folder));
        if (!HashEquals(disk.GetProp(slot::PasswordHash).GetText(), HashOf(password)))
            return false;
        for (const auto& [name, rows] : files) {
            TDataTable t(salt, kSealed);
            t.SetMode(TableMode::Encrypted);
            t.SetKeyText(KeyOf(password));
            try {
                t.Load(folder + name);
            } catch (const DataTableError&) {
                // Only the table's own error counts as "does not open". Another kind of exception
                // leaves the helper and fails the test.
                return false;
            }
            // Comparing the count first also keeps the row indexes in the loop below within range.
            if (t.GetItemCount() != rows || t.GetProp(0).GetValue() != rows - 1)
                return false;
            for (int i = 0; i < rows; ++i) {
                if (t.GetItem(i)->Text(2) != name + QString::number(i) ||
                    t.GetItem(i)->Text(11) != QStringLiteral("账号%1").arg(i))
                    return false;
            }
        }
        return true;
    }

    // Lists working copies, temporary files and the change record still in the data folder. An
    // empty list means the change or the recovery tidied up; the names serve as the failure
    // message.
    QStringList Leftovers() const
    {
        QStringList left = QDir(folder).entryList({QStringLiteral("*.rekey"), QStringLiteral("*.tmp*")}, QDir::Files);
        if (QFileInfo::exists(PasswordChangeRecordPath(folder)))
            left << QStringLiteral("PasswordChange.dat");
        return left;
    }

    // The next start: the record read from the disk, then the recovery.
    RecoveryResult Restart()
    {
        // Drops the configuration in memory, and with it a hash that a pending change had only
        // there, so the recovery works from the disk alone.
        config = OpenConfiguration(folder, 1, kOld);
        return RecoverPasswordChange(*config, folder);
    }

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
    QString salt;
    std::unique_ptr<TDataTable> config;
    // Name and row count of the stores a test wrote. WriteStore appends and SetUp does not clear,
    // so a stale entry would make OpensEverything look for a file the new folder lacks.
    std::vector<std::pair<QString, int>> files;
};

// The order that makes the change recoverable: the copies are complete before the record is
// written, and the record goes last, after the renames and the hash. A crash in between therefore
// finds either no record, and the old files untouched, or a record with what is needed to finish.
std::vector<Point> StepsOfAChange()
{
    return {{RekeyStep::WriteTemp, QStringLiteral("Passbox.dat")},
            {RekeyStep::WriteTemp, QStringLiteral("Contact.dat")},
            {RekeyStep::WriteTemp, QStringLiteral("Contact.bak")},
            {RekeyStep::WriteRecord, QString()},
            {RekeyStep::Replace, QStringLiteral("Passbox.dat")},
            {RekeyStep::Replace, QStringLiteral("Contact.dat")},
            {RekeyStep::Replace, QStringLiteral("Contact.bak")},
            {RekeyStep::StoreHash, QString()},
            {RekeyStep::RemoveRecord, QString()}};
}

TEST_F(PasswordChangeTest, ASuccessfulChangeRekeysEveryFileAndTheHash)
{
    WriteAllStores();
    std::vector<Point> seen;
    // This hook only takes notes; returning normally lets the step go ahead.
    const RekeyResult r = RekeyDataFiles(Request(), [&](RekeyStep s, const QString& n) { seen.emplace_back(s, n); });
    EXPECT_EQ(r.outcome, RekeyResult::Done) << r.message.toStdString();
    EXPECT_EQ(seen, StepsOfAChange());
    EXPECT_TRUE(OpensEverything(kNew));
    EXPECT_FALSE(OpensEverything(kOld));
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
    EXPECT_EQ(config->GetProp(slot::PasswordHash).GetText(), HashOf(kNew));
    // With the record gone, the next start has nothing to recover.
    EXPECT_FALSE(Restart().found);
}

// Also when the change ends pending (its last steps failing at once and
// again): the start that finishes it later has no key to re-key them with.
TEST_F(PasswordChangeTest, ChangesALockSealedAwayAreRekeyedToo)
{
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "pending" : "done");
        files.clear();
        // The first round repeats the set-up the fixture already made; the second needs it, since
        // the first left the folder under the new password.
        SetUp();
        WriteAllStores();
        QTemporaryDir perUser;
        ASSERT_TRUE(perUser.isValid());
        // Lies in a folder of its own, outside the data folder, so the change reaches it only
        // through unsavedFolder. It is not added to files, which are looked up in the data folder.
        const QString sealed = perUser.filePath(QStringLiteral("Contact.dat.unsaved-20260301120000000"));
        {
            TDataTable t(salt, kSealed);
            t.SetMode(TableMode::Encrypted);
            t.SetKeyText(KeyOf(kOld));
            t.Init(0, 12);
            t.InitData({QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("暂存")});
            t.SaveAs(sealed);
        }
        PasswordChangeRequest rq = Request();
        rq.unsavedFolder = perUser.path() + QStringLiteral("/");
        // Throws each time the hash is about to be stored, so the immediate retry fails as well
        // and the change ends pending.
        const RekeyResult r = RekeyDataFiles(rq, [&](RekeyStep step, const QString&) {
            if (pending && step == RekeyStep::StoreHash)
                throw std::runtime_error("injected failure");
        });
        ASSERT_EQ(r.outcome, pending ? RekeyResult::Pending : RekeyResult::Done) << r.message.toStdString();
        // Nothing named as left under the old password.
        EXPECT_EQ(r.message.isEmpty(), !pending) << r.message.toStdString();
        EXPECT_FALSE(r.message.contains(QStringLiteral("暂存的修改"))) << r.message.toStdString();
        if (pending) {
            const RecoveryResult rec = Restart();
            ASSERT_TRUE(rec.ok) << rec.message.toStdString();
        }
        // Tries both passwords, each on a new table. The old key must be refused, which shows the
        // sealed file was really rewritten and not merely left readable.
        for (const QString& password : {kOld, kNew}) {
            TDataTable t(salt, kSealed);
            t.SetMode(TableMode::Encrypted);
            t.SetKeyText(KeyOf(password));
            if (password == kOld) {
                EXPECT_THROW(t.Load(sealed), DataTableError);
            } else {
                ASSERT_NO_THROW(t.Load(sealed));
                EXPECT_EQ(t.GetItem(0)->Text(2), QStringLiteral("暂存"));
            }
        }
    }
}

// Only Passbox.dat exists. The two absent files must neither stop the change nor be created by it.
TEST_F(PasswordChangeTest, MissingFilesAreSkipped)
{
    WriteStore(QStringLiteral("Passbox.dat"), 2);
    const RekeyResult r = RekeyDataFiles(Request());
    EXPECT_EQ(r.outcome, RekeyResult::Done);
    EXPECT_TRUE(OpensEverything(kNew));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("Contact.dat")));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("Contact.bak")));
}

// A failure (once, or at every retry) or a crash before each step.
TEST_F(PasswordChangeTest, FailureOrCrashAtEveryStepLeavesOnePassword)
{
    // FailOnce lets the retry of the step pass, FailAlways throws again on the retry, and Crash
    // leaves the change without any handling.
    enum Kind { FailOnce, FailAlways, Crash };
    const std::vector<Point> steps = StepsOfAChange();
    // An index into steps: 0 to 2 write the copies, 3 writes the record, 4 is the first rename. A
    // failure at 3 must keep the old password; one at 4 must lead to the new.
    const std::size_t decided = 4;   // from the first Replace on the change is decided
    for (std::size_t at = 0; at < steps.size(); ++at) {
        for (Kind kind : {FailOnce, FailAlways, Crash}) {
            SCOPED_TRACE(testing::Message() << "step " << at << " kind " << kind);
            files.clear();
            SetUp();   // a fresh data folder
            WriteAllStores();

            bool fired = false;
            auto hook = [&](RekeyStep s, const QString& n) {
                // Step and file name must both match, since WriteTemp and Replace occur once for
                // each of the three files.
                if (Point(s, n) != steps[at] || (fired && kind == FailOnce))
                    return;
                fired = true;
                if (kind == Crash)
                    throw SimulatedCrash{};
                throw std::runtime_error("injected failure");
            };
            RekeyResult r;
            bool crashed = false;
            try {
                r = RekeyDataFiles(Request(), hook);
            } catch (const SimulatedCrash&) {
                crashed = true;
            }
            // Without this, a step that was never reached would pass as a change that survived its
            // failure.
            ASSERT_TRUE(fired);
            const bool afterDecision = at >= decided;
            if (!crashed) {
                if (!afterDecision) {
                    EXPECT_EQ(r.outcome, RekeyResult::NothingChanged);
                } else {
                    // Past the decision a failure no longer undoes anything: one passing failure
                    // is made good by the retry, a lasting one leaves the rest to the next start.
                    EXPECT_EQ(r.outcome, kind == FailOnce ? RekeyResult::Done : RekeyResult::Pending);
                }
                if (r.outcome != RekeyResult::Done) {
                    EXPECT_FALSE(r.message.isEmpty());
                }
                if (r.outcome == RekeyResult::NothingChanged) {
                    EXPECT_TRUE(OpensEverything(kOld));
                    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
                }
                if (r.outcome == RekeyResult::Pending) {   // in memory for the rest of this run
                    EXPECT_EQ(config->GetProp(slot::PasswordHash).GetText(), HashOf(kNew));
                }
            }
            // Whatever happened, the next start leaves exactly one password.
            const RecoveryResult rec = Restart();
            EXPECT_TRUE(rec.ok) << rec.message.toStdString();
            const bool expectNew = afterDecision;
            // Both passwords are tried, so a folder that opens under neither is caught too.
            EXPECT_EQ(OpensEverything(kNew), expectNew);
            EXPECT_EQ(OpensEverything(kOld), !expectNew);
            EXPECT_EQ(config->GetProp(slot::PasswordHash).GetText(), HashOf(expectNew ? kNew : kOld));
            EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
        }
    }
}

// Passbox.dat comes before Contact.dat in the order of steps, so the change has to back out after
// already dealing with a good file. Bytes are compared because OpensEverything would fail here:
// Contact.dat is under a third key.
TEST_F(PasswordChangeTest, AFileThatDoesNotOpenUnderTheOldKeyChangesNothing)
{
    WriteAllStores();
    // Contact.dat written under another password.
    {
        TDataTable t(salt, kSealed);
        t.SetMode(TableMode::Encrypted);
        t.SetKeyText(SessionKeyFor(QStringLiteral("someone-else")));
        t.Init(0, 12);
        t.InitData({QStringLiteral("0")});
        t.SaveAs(folder + QStringLiteral("Contact.dat"));
    }
    const QByteArray before = ReadWholeFile(folder + QStringLiteral("Contact.dat"));
    const QByteArray passboxBefore = ReadWholeFile(folder + QStringLiteral("Passbox.dat"));
    const RekeyResult r = RekeyDataFiles(Request());
    EXPECT_EQ(r.outcome, RekeyResult::NothingChanged);
    EXPECT_TRUE(r.message.contains(QStringLiteral("Contact.dat"))) << r.message.toStdString();
    EXPECT_EQ(ReadWholeFile(folder + QStringLiteral("Contact.dat")), before);
    EXPECT_EQ(ReadWholeFile(folder + QStringLiteral("Passbox.dat")), passboxBefore);
    EXPECT_TRUE(Leftovers().isEmpty());
    EXPECT_EQ(config->GetProp(slot::PasswordHash).GetText(), HashOf(kOld));
}

TEST_F(PasswordChangeTest, AFullDiskWhileWritingTheCopiesChangesNothing)
{
    WriteAllStores();
    TestFileFaults().failWriteAt = 2;   // the second copy
    const RekeyResult r = RekeyDataFiles(Request());
    // The faults are shared by the whole process. They are reset before the checks so that no
    // later write, here or in another test, fails by them.
    TestFileFaults() = FileFaults{};
    EXPECT_EQ(r.outcome, RekeyResult::NothingChanged);
    EXPECT_TRUE(OpensEverything(kOld));
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
}

TEST_F(PasswordChangeTest, RecoveryRefusesARecordNamingOtherFiles)
{
    WriteAllStores();
    // A record made by hand, in the clear as the recovery has no key: the state, the new hash and
    // one file name per row. The name here leads out of the data folder, so the recovery must
    // report the record and apply none of it, the hash included.
    TDataTable record;
    record.Init(0, 1);
    record.GetProp(0).SetText(QStringLiteral("replace"));
    record.GetProp(1).SetText(HashOf(kNew));
    record.InitData({QStringLiteral("../Config.db")});
    record.SaveAs(PasswordChangeRecordPath(folder));
    const RecoveryResult rec = Restart();
    EXPECT_TRUE(rec.found);
    EXPECT_FALSE(rec.ok);
    EXPECT_FALSE(rec.message.isEmpty());
    EXPECT_TRUE(OpensEverything(kOld));
    // A change is not started over an unfinished one.
    EXPECT_EQ(RekeyDataFiles(Request()).outcome, RekeyResult::NothingChanged);
}

// A folder of the original scheme moves to the calibrated derivation with
// the password just admitted; a crash or failure at any step leaves, after
// the next start, either everything on the old scheme or everything on the
// new one.
TEST_F(PasswordChangeTest, TheMoveToTheNewSchemeIsAllOrNothingAtEveryStep)
{
    // Empties files before SetUp, then stores a default LoginKdf, which reads back with an empty
    // scheme, the mark of the original derivation. It is saved so that the disk says so too.
    const auto oldFolder = [this] {
        files.clear();
        SetUp();
        WriteLoginKdf(*config, LoginKdf{});
        config->Save();
        WriteAllStores();
    };
    // Unlike a password change this passes the password itself and no keys; the upgrade derives
    // them and hands the new ones back through its second argument.
    const auto request = [this] {
        LoginUpgradeRequest rq;
        rq.dataFolder = folder;
        rq.keyArgument = salt;
        rq.password = kOld;
        rq.config = config.get();
        return rq;
    };
    // What the disk holds now: 0 the old scheme opens everything, 1 the new
    // one does, -1 neither.
    const auto scheme = [this]() -> int {
        TDataTable disk;
        disk.Load(ConfigPath(folder));
        const LoginKdf kdf = ReadLoginKdf(disk);
        // OpensEverything knows only the keys of the original derivation, so it can judge this
        // case alone; the new scheme is checked by hand below.
        if (kdf.scheme.isEmpty())
            return OpensEverything(kOld) ? 0 : -1;
        if (!kdf.IsCurrent())
            return -1;
        // Derived from the parameters on the disk, so a verifier or store that does not belong to
        // those parameters shows up as -1.
        const LoginKeys keys = DeriveLoginKeys(kOld, kdf);
        if (!HashEquals(StoredPasswordHash(disk), keys.verifier))
            return -1;
        for (const auto& [name, rows] : files) {
            TDataTable t(salt, kSealed);
            t.SetMode(TableMode::Encrypted);
            t.SetKeyText(keys.sessionKey);
            try {
                t.Load(folder + name);
            } catch (const DataTableError&) {
                return -1;
            }
            if (t.GetItemCount() != rows || t.GetItem(0)->Text(11) != QStringLiteral("账号0"))
                return -1;
        }
        return 1;
    };

    // A clean run first, to collect the steps that the loop below then breaks one at a time.
    oldFolder();
    std::vector<Point> steps;
    LoginKeys keys;
    const RekeyResult done =
        UpgradeLoginScheme(request(), &keys, [&](RekeyStep s, const QString& n) { steps.emplace_back(s, n); });
    ASSERT_EQ(done.outcome, RekeyResult::Done) << done.message.toStdString();
    EXPECT_EQ(scheme(), 1);
    EXPECT_TRUE(ReadLoginKdf(*config).IsCurrent());
    EXPECT_EQ(keys.verifier, StoredPasswordHash(*config));
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
    ASSERT_EQ(steps.size(), 9u) << "three copies, the record, three renames, the hash, the record's removal";

    // Points just past the record, the same boundary as index 4 in the test above: steps before it
    // must end on scheme 0, those from it on at 1.
    const auto decided = std::find(steps.begin(), steps.end(), Point(RekeyStep::WriteRecord, QString())) + 1;
    for (auto at = steps.begin(); at != steps.end(); ++at) {
        for (const bool crash : {false, true}) {
            SCOPED_TRACE(testing::Message() << "step " << (at - steps.begin()) << (crash ? " crash" : " failure"));
            oldFolder();
            LoginKeys ignored;
            try {
                // The failure is thrown at each visit to the step, so retries do not help and a
                // decided change is left for Restart to finish.
                UpgradeLoginScheme(request(), &ignored, [&](RekeyStep s, const QString& n) {
                    if (Point(s, n) != *at)
                        return;
                    if (crash)
                        throw SimulatedCrash{};
                    throw std::runtime_error("injected failure");
                });
            } catch (const SimulatedCrash&) {}
            const RecoveryResult rec = Restart();
            EXPECT_TRUE(rec.ok) << rec.message.toStdString();
            EXPECT_EQ(scheme(), at >= decided ? 1 : 0);
            EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
        }
    }
}

} // namespace
