// The update's logic without network: a release made by the publisher's code,
// its packages handed to the logic as a download would.

#include "core/DataTable.h"
#include "tests/update/UpdateTestKit.h"
#include "update/Package.h"
#include "update/UpdateFormat.h"
#include "update/UpgradeLogic.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <functional>

using namespace nimbrel;
using namespace nimbrel::upd;
using namespace nimbrel::testkit;
using Next = ReplyResult::Next;

namespace {

// The literals in this file are UTF-8, including the Chinese reasons and quotation marks, so they
// are decoded as such before they are compared with the program's texts.
QString Q(const char* s) { return QString::fromUtf8(s); }

// The English words of a problem the user may read, once the names it quotes
// (“/tmp/x/Core.dll.nbz”) are taken out: none, in a Chinese program.
std::string EnglishIn(QString text)
{
    // The class excludes the closing mark, so each quoted name is cut out by itself. A greedy “.*”
    // would run from the first name to the last and hide an English word between them.
    static const QRegularExpression quoted(Q("“[^”]*”"));
    text.remove(quoted);
    // Two letters at least, with a word boundary on both sides: "open" between Chinese characters
    // is reported, while "ed25519" is not, because the digit after "ed" is no boundary.
    static const QRegularExpression word(Q("\\b[A-Za-z]{2,}\\b"));
    QStringList words;
    for (auto it = word.globalMatch(text); it.hasNext();)
        words << it.next().captured();
    return words.join(' ').toStdString();
}

// Compares the release's version with an installed 2.0.0.0. Equal, older and shorter-but-equal
// versions end as up to date; a difference of one in the last number is enough for a download.
TEST(UpgradeLogic, ReleaseNotNewerIsUpToDate)
{
    struct Case { const char* release; Next next; };
    for (const Case c : {Case{"2.0.0.0", Next::UpToDate}, Case{"1.9.9.9", Next::UpToDate},
                         Case{"2.0", Next::UpToDate}, Case{"2.0.0.1", Next::Download}}) {
        Release r;
        r.Add(Q("readme.txt"), "hello");
        r.Publish(Q(c.release));
        TUpgradeLogic logic(r.Settings(Q("2.0.0.0")));
        // A limit of 0 downloads stops the run after the reply, which is all this test looks at.
        const OfflineRun run = RunOffline(logic, r, 0);
        EXPECT_EQ(run.reply.next, c.next) << c.release;
        if (c.next == Next::UpToDate) {
            EXPECT_EQ(run.reply.status, texts::kUpToDate);
        }
    }
}

// Core.dll differs from its installed copy and Blue.skn is identical, so one package is fetched,
// yet the final list names both files.
TEST(UpgradeLogic, OnlyChangedFilesAreFetchedAndUpdateDatListsAll)
{
    Release r;
    r.Add(Q("Core.dll"), ProgramBytes(Q("2.1.0.0"), 3000));
    r.Add(Q("Skin/Blue.skn"), QByteArray(2000, 'b'));
    r.Install(Q("Core.dll"), ProgramBytes(Q("2.0.0.0"), 2500));
    r.Install(Q("Skin/Blue.skn"), QByteArray(2000, 'b'));
    r.Publish(Q("2.1.0.0"));

    TUpgradeLogic logic(r.Settings());
    const OfflineRun run = RunOffline(logic, r);
    ASSERT_EQ(run.reply.next, Next::Download) << run.reply.problem.toStdString();
    EXPECT_EQ(run.reply.status, texts::Downloading(Q("2.1.0.0")));
    EXPECT_FALSE(run.failed) << run.problem.toStdString();
    EXPECT_EQ(run.downloaded, 1);
    EXPECT_EQ(logic.FilesFetched(), 1);
    // Both totals count package bytes as the list gives them, not unpacked sizes, so they meet
    // exactly once the single scheduled package has arrived.
    EXPECT_EQ(logic.BytesFetched(), logic.BytesToFetch());
    // The update list is written after this holds. Its presence is what makes UpdateWaiting() true
    // further down, so writing it earlier would announce an update whose files are not all staged.
    ASSERT_TRUE(logic.AllFetched());
    logic.WriteUpdateList();

    EXPECT_EQ(ReadFile(r.Staging() + Q("Core.dll")), ReadFile(r.ReleaseFiles() + Q("Core.dll")));
    // Paths in this list use backslashes and CRLF line ends on all platforms, and the unchanged
    // Blue.skn is listed although it was never staged.
    EXPECT_EQ(ReadFile(r.Staging() + Q("Update.dat")), QByteArray("Core.dll\r\nSkin\\Blue.skn\r\n"));
    // Only the staged file, the control files and the (empty) sub-folder: the
    // package itself is gone.
    EXPECT_EQ(FilesBelow(r.Staging()), (QStringList{Q("Core.dll"), Q("Update.dat"), Q("Update.lst")}));
    // The kept list is the signed one and still verifies.
    const ParsedPage kept = ParseSignedList(QString::fromUtf8(ReadFile(r.Staging() + Q("Update.lst"))),
                                            r.Key().publicKey);
    EXPECT_EQ(kept.status, PageStatus::Ok) << kept.problem.toStdString();
    EXPECT_TRUE(UpdateWaiting(r.AppFolder()));

    logic.End();
    TDataTable record;
    record.Load(r.Staging() + Q("Down.dat"));
    // One row, for Core.dll: a file that was current already is not entered in the record of
    // downloads.
    ASSERT_EQ(record.GetItemCount(), 1);
    EXPECT_EQ(record.GetItem(0)->Text(ColFileName), Q("Core.dll"));
    EXPECT_TRUE(record.GetItem(0)->AsBool(ColDone));
}

// Each case installs one file, or none, and checks the done mark its row gets from the reply.
// Version and size alone never make a file current, whatever its name or extension.
TEST(UpgradeLogic, AnInstalledFileIsCurrentOnlyWithTheSignedDigest)
{
    struct Case {
        const char* name;
        QByteArray installed;   // empty: not installed
        bool done;
    };
    // The same bytes serve as the published content under all the names, so a row expecting true
    // installs exactly these and a row expecting false differs in one respect.
    const QByteArray release = ProgramBytes(Q("2.1.0.0"), 1000);
    const Case cases[] = {
        {"Core.dll", release, true},
        {"Core.dll", ProgramBytes(Q("2.1.0.0"), 1000, 'q'), false}, // same version and size, other bytes
        {"Core.dll", ProgramBytes(Q("2.1.0.0"), 1001), false}, // same version, other size
        {"Core.dll", ProgramBytes(Q("2.0.9.9"), 1000), false}, // other version, same size
        {"NIMBREL.EXE", release, true},
        {"notes.txt", release, true},
        {"notes.txt", QByteArray(1000, 'z'), false}, // a text changed in place
        {"notes.txt", QByteArray(), false},
        {"nimbrel", ProgramBytes(Q("2.0.9.9"), 1000), false}, // a Linux program has no extension
    };
    for (const Case& c : cases) {
        Release r;
        r.Add(Q(c.name), release);
        if (!c.installed.isEmpty())
            r.Install(Q(c.name), c.installed);
        r.Publish(Q("2.1.0.0"));
        TUpgradeLogic logic(r.Settings());
        const OfflineRun run = RunOffline(logic, r, 0);
        // The row is read through this pointer next, so the test stops here if the reply left no
        // list.
        ASSERT_NE(logic.List(), nullptr) << c.name;
        EXPECT_EQ(logic.List()->GetItem(0)->AsBool(ColDone), c.done) << c.name << " " << c.installed.size();
        // A newer release whose files are all present already is asked for
        // once more, as an unusable reply is.
        EXPECT_EQ(run.reply.next, c.done ? Next::Retry : Next::Download) << c.name;
    }
}

// Installed from a package: a newer release is announced with the address
// of its packages, and nothing is fetched, staged or created.
TEST(UpgradeLogic, APackagedProgramOnlyAnnouncesTheNewRelease)
{
    Release r;
    r.Add(Q("a.txt"), "new a");
    r.Add(Q("Skin/b.skn"), "new b");
    r.Publish(Q("2.1.0.0"), Q("210"));
    UpgradeSettings settings = r.Settings();
    // With this switch a newer version leads to Announce instead of Download; the comparison of
    // versions itself stays the same, as the second half of the test shows.
    settings.announceOnly = true;
    TUpgradeLogic logic(settings);
    // No limit is given, so a package offered by mistake would be fetched and show up in the count
    // below.
    const OfflineRun run = RunOffline(logic, r);
    EXPECT_EQ(run.reply.next, Next::Announce);
    EXPECT_EQ(run.reply.status, texts::NewVersion(Q("2.1.0.0"), Q("http://updates.test/upgrade/210/")));
    EXPECT_EQ(run.downloaded, 0);
    // Stays false although nothing is outstanding, so a caller that writes the update list on this
    // condition does not write one for a mere announcement.
    EXPECT_FALSE(logic.AllFetched());
    logic.End();
    // Checks for the folder itself, which is stricter than finding no files in it.
    EXPECT_FALSE(QFileInfo::exists(r.Staging()));

    // Not newer: up to date, as for any other build.
    Release same;
    same.Add(Q("a.txt"), "a");
    same.Publish(Q("2.0.0.0"));
    UpgradeSettings sameSettings = same.Settings();
    sameSettings.announceOnly = true;
    TUpgradeLogic upToDate(sameSettings);
    EXPECT_EQ(RunOffline(upToDate, same, 0).reply.next, Next::UpToDate);
}

// A window closed while its query was out and shown again: the late answer
// to the old query is not taken for the new one's.
TEST(UpgradeLogic, AReplyToAnEarlierShowingIsDropped)
{
    Release r;
    r.Add(Q("a.txt"), "a");
    r.Publish(Q("2.1.0.0"));
    TUpgradeLogic logic(r.Settings());
    ASSERT_TRUE(logic.Begin(Q("http://updates.test")));
    ASSERT_TRUE(logic.TakeQuery());
    // The tag has to be copied before End(), because the next showing's query gets a different
    // one.
    const QString firstTag = logic.QueryTag();
    logic.End();
    ASSERT_TRUE(logic.Begin(Q("http://updates.test")));
    ASSERT_TRUE(logic.TakeQuery());
    EXPECT_NE(logic.QueryTag(), firstTag);
    EXPECT_EQ(logic.ParseUpdateReply(r.Page(), firstTag).next, Next::Ignored);
    // An empty tag passed explicitly matches no query. Leaving the argument out, as other tests
    // here do, is a different case and is accepted.
    EXPECT_EQ(logic.ParseUpdateReply(r.Page(), QString()).next, Next::Ignored);
    EXPECT_EQ(logic.List()->GetItemCount(), 0);
    // The very page refused twice above is accepted with the current tag. So the tag alone
    // decided, and the dropped replies did not use up the query that is out.
    EXPECT_EQ(logic.ParseUpdateReply(r.Page(), logic.QueryTag()).next, Next::Download);
    logic.End();
}

// Three runs on one logic object: two of three files and a cancel, then the remaining one, then a
// repair of a staged file that was altered on disk.
TEST(UpgradeLogic, ResumesAfterCancelWithoutFetchingStagedPackagesAgain)
{
    Release r;
    r.Add(Q("a.txt"), QByteArray(4000, 'a'));
    r.Add(Q("b.txt"), QByteArray(5000, 'b'));
    r.Add(Q("c.txt"), QByteArray(6000, 'c'));
    r.Publish(Q("2.1.0.0"));

    TUpgradeLogic logic(r.Settings());
    // Stops after two packages, a.txt and b.txt, and leaves c.txt in row 2 for the next run.
    OfflineRun first = RunOffline(logic, r, 2);
    ASSERT_FALSE(first.failed) << first.problem.toStdString();
    ASSERT_EQ(first.downloaded, 2);
    logic.End();   // cancelled

    OfflineRun second = RunOffline(logic, r);
    ASSERT_EQ(second.reply.next, Next::Download);
    EXPECT_EQ(second.downloaded, 1);
    // The counters start anew with each run: they cover c.txt alone, not the two packages fetched
    // before the cancel.
    EXPECT_EQ(logic.FilesFetched(), 1);
    EXPECT_EQ(logic.BytesToFetch(), logic.List()->GetItem(2)->Value(ColPackageSize));
    ASSERT_TRUE(logic.AllFetched());
    logic.WriteUpdateList();
    EXPECT_EQ(ReadFile(r.Staging() + Q("Update.dat")), QByteArray("a.txt\r\nb.txt\r\nc.txt\r\n"));
    logic.End();

    // A staged file changed behind the program's back (same size, other
    // bytes) is fetched again; the untouched one is not.
    QFile::remove(r.Staging() + Q("Update.dat"));
    // The size stays at 5000 so that a comparison of sizes cannot notice the change; the content
    // has to be checked against the list's digest.
    WriteFile(r.Staging() + Q("b.txt"), QByteArray(5000, 'X'));
    OfflineRun third = RunOffline(logic, r, 0);
    ASSERT_EQ(third.reply.next, Next::Download);
    // Rows follow the list's order a.txt, b.txt, c.txt, so the altered b.txt is row 1. The total
    // below equals its package size alone, which shows that the other two were accepted as staged.
    auto job = logic.NextDownload();
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->row, 1);
    EXPECT_EQ(logic.BytesToFetch(), logic.List()->GetItem(1)->Value(ColPackageSize));
    logic.End();
}

// Covers a window closed between the last package and the writing of the update list: the next run
// has nothing to fetch but must still be able to finish.
TEST(UpgradeLogic, EverythingStagedEarlierFinishesWithoutDownloads)
{
    Release r;
    r.Add(Q("a.txt"), QByteArray(100, 'a'));
    r.Publish(Q("2.1.0.0"));
    TUpgradeLogic logic(r.Settings());
    ASSERT_EQ(RunOffline(logic, r).downloaded, 1);
    logic.End();   // closed before "Update.dat" was written

    const OfflineRun again = RunOffline(logic, r);
    // Still Download, unlike a release whose files are all installed already, which gives Retry.
    // The staged file is yet to be put in place, so the caller has to go on to the update list.
    EXPECT_EQ(again.reply.next, Next::Download);
    EXPECT_EQ(again.downloaded, 0);
    EXPECT_TRUE(logic.AllFetched());
}

TEST(UpgradeLogic, PackageWithWrongDigestIsRefusedAndNothingStaged)
{
    Release r;
    r.Add(Q("Core.dll"), ProgramBytes(Q("2.1.0.0"), 5000));
    r.Publish(Q("2.1.0.0"));
    // The server's package swapped for another of the same size.
    const QString served = r.Server() + Q("upgrade/210/Core.dll.nbz");
    QByteArray bytes = ReadFile(served);
    // Guards the index below, which would be -1 for an empty array, and catches a wrong path to
    // the package.
    ASSERT_FALSE(bytes.isEmpty());
    // XOR with a non-zero value always changes the byte, and the length stays the same, so the
    // size check passes and the digest has to refuse the package.
    bytes[bytes.size() - 1] = static_cast<char>(bytes[bytes.size() - 1] ^ 0x55);
    WriteFile(served, bytes);

    TUpgradeLogic logic(r.Settings());
    const OfflineRun run = RunOffline(logic, r);
    EXPECT_TRUE(run.failed);
    EXPECT_FALSE(run.problem.isEmpty());
    EXPECT_EQ(EnglishIn(run.problem), "") << run.problem.toStdString();
    EXPECT_EQ(logic.FilesFetched(), 0);
    logic.End();
    // With no package accepted, not even "Down.dat" remains after End().
    EXPECT_EQ(FilesBelow(r.Staging()), QStringList());
}

TEST(UpgradeLogic, PackageThatUnpacksToOtherBytesIsRefused)
{
    // A package whose digest matches the list but which unpacks to something
    // else than the listed file digest (a list made wrongly, or a collision):
    // the unpacked file's digest is checked before it is staged.
    Release r;
    r.Add(Q("a.txt"), QByteArray(300, 'a'));
    r.Publish(Q("2.1.0.0"));
    TDataTable list;
    QString page = r.Page();
    // A page is "Version:", the signed list and a closing "}". Dropping 8 characters in front and
    // 1 at the end leaves the list with its signature line, which the next statement cuts off.
    const QString signedList = page.mid(8).chopped(1);
    list.Init(signedList.left(signedList.indexOf(kSignatureLinePrefix)));
    // The package's own digest is left as it was, so the package passes on arrival and the
    // mismatch shows up after unpacking: 300 times 'a' against the digest of 300 times 'b'.
    list.GetItem(0)->GetItem(ColFileDigest).SetText(Sha256Hex(QByteArray(300, 'b')));
    // Signed again with the release's key; otherwise the page would be refused for its signature
    // and no package would be fetched.
    WriteFile(r.Server() + QueryPageName(), MakeUpdatePage(SignList(list.ToText(), r.Key().secretKey)).toUtf8());

    TUpgradeLogic logic(r.Settings());
    const OfflineRun run = RunOffline(logic, r);
    EXPECT_TRUE(run.failed);
    EXPECT_FALSE(run.problem.isEmpty());
    EXPECT_EQ(EnglishIn(run.problem), "") << run.problem.toStdString();
    logic.End();
    EXPECT_EQ(FilesBelow(r.Staging()), QStringList());
}

// Sends the same unusable reply twice. The first time its own status is shown and one more query
// is granted; the second time the update gives up with the general no-server text, whatever was
// wrong.
TEST(UpgradeLogic, UnusableRepliesAreRetriedOnceThenGiveUp)
{
    Release r;
    r.Add(Q("a.txt"), "a");
    r.Publish(Q("2.1.0.0"));
    const QString good = r.Page();
    // The signature line's position is measured in the whole page, but the text has lost its first
    // 8 characters by then, hence the 8 subtracted: found at 200, it leaves 192 characters of
    // list.
    const QString otherKey =
        MakeUpdatePage(SignList(good.mid(8).left(good.indexOf(kSignatureLinePrefix) - 8), MakeKeyPair().secretKey));
    QString altered = good;
    altered.replace(Q("2.1.0.0"), Q("2.9.0.0"));

    struct Case { QString reply; QString status; };
    // A reply that does not even start like a page counts as failed. One that starts with
    // "Version" but breaks a later rule counts as malformed, down to the bare "Version:}".
    const Case cases[] = {
        {QString(), texts::kReplyFailed},
        {Q("<html>busy</html>"), texts::kReplyFailed},
        {good.chopped(1), texts::kReplyMalformed},        // no "}"
        {otherKey, texts::kReplyMalformed},                // signed by someone else
        {altered, texts::kReplyMalformed},                 // changed after signing
        {Q("Version:}"), texts::kReplyMalformed},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, since the count of queries used belongs to the showing and
        // would carry over.
        TUpgradeLogic logic(r.Settings());
        logic.Begin(Q("http://updates.test"));
        ASSERT_TRUE(logic.TakeQuery());
        ReplyResult first = logic.ParseUpdateReply(c.reply);
        EXPECT_EQ(first.next, Next::Retry) << c.reply.left(40).toStdString();
        EXPECT_EQ(first.status, c.status) << c.reply.left(40).toStdString();
        // Each reply needs its own query taken first. That this succeeds a second time is the
        // retry that was promised.
        ASSERT_TRUE(logic.TakeQuery());
        ReplyResult second = logic.ParseUpdateReply(c.reply);
        EXPECT_EQ(second.next, Next::GiveUp);
        EXPECT_EQ(second.status, texts::kNoServer);
        logic.End();
        EXPECT_FALSE(QFileInfo::exists(r.Staging()));
    }
}

// Puts one bad path at a time into an otherwise valid list: steps upwards, absolute paths in both
// slash styles, drive letters and the staging folder's reserved names, in the folder, file and
// package columns.
TEST(UpgradeLogic, HostilePathsAreRefusedLikeAMalformedReply)
{
    struct Case { int column; const char* value; };
    const Case cases[] = {
        {ColSubFolder, "..\\"},
        {ColSubFolder, "Skin\\..\\..\\"},
        {ColSubFolder, "\\etc\\"},
        {ColSubFolder, "/etc/"},
        {ColSubFolder, "C:\\Windows\\"},
        {ColFileName, "..\\evil.dll"},
        {ColFileName, "/etc/passwd"},
        {ColFileName, ".."},
        {ColFileName, "C:evil.dll"},
        {ColPackageName, "../../evil.nbz"},
        {ColPackageName, "\\evil.nbz"},
        {ColFileName, "Update.dat"},       // would overwrite the staging folder's own files
        {ColPackageName, "Down.dat"},
    };
    for (const Case& c : cases) {
        Release r;
        r.Add(Q("a.txt"), "a");
        r.Publish(Q("2.1.0.0"));
        const QString page = r.Page();
        const QString signedList = page.mid(8).chopped(1);
        TDataTable list;
        list.Init(signedList.left(signedList.indexOf(kSignatureLinePrefix)));
        list.GetItem(0)->GetItem(c.column).SetText(Q(c.value));
        // Properly signed: the path check alone must refuse it.
        WriteFile(r.Server() + QueryPageName(), MakeUpdatePage(SignList(list.ToText(), r.Key().secretKey)).toUtf8());

        TUpgradeLogic logic(r.Settings());
        const OfflineRun run = RunOffline(logic, r);
        EXPECT_EQ(run.reply.next, Next::Retry) << c.value;
        EXPECT_EQ(run.reply.status, texts::kReplyMalformed) << c.value;
        // The row must not become a job either, so nothing is requested from an address built out
        // of the bad path.
        EXPECT_FALSE(logic.NextDownload().has_value()) << c.value;
        logic.End();
        // Searches the whole application folder, because a path that got through could put its
        // file outside the staging folder.
        EXPECT_EQ(FilesBelow(r.AppFolder()), QStringList()) << c.value;
    }
}

TEST(UpgradeLogic, ShowingTwiceKeepsTheUpdateInProgress)
{
    Release r;
    r.Add(Q("a.txt"), "a");
    r.Publish(Q("2.1.0.0"));
    TUpgradeLogic logic(r.Settings());
    ASSERT_TRUE(logic.Begin(Q("http://updates.test")));
    ASSERT_TRUE(logic.TakeQuery());
    ASSERT_EQ(logic.ParseUpdateReply(r.Page()).next, Next::Download);
    // False means that an update is running already and goes on as it was: the query count stays
    // at 1 and the scheduled package can still be taken. A caller must not start a new query in
    // that case.
    EXPECT_FALSE(logic.Begin(Q("http://updates.test")));   // only shown again
    EXPECT_EQ(logic.QueryCount(), 1);
    EXPECT_TRUE(logic.NextDownload().has_value());
    logic.End();
    // A completion after closing finds no update in progress.
    EXPECT_EQ(logic.ParseUpdateReply(r.Page()).next, Next::Ignored);
    QString problem;
    // The failure comes with a text even here, so a caller can show the problem without checking
    // for an empty one.
    EXPECT_FALSE(logic.PackageArrived(&problem));
    EXPECT_FALSE(problem.isEmpty());
    EXPECT_EQ(EnglishIn(problem), "") << problem.toStdString();
}

TEST(UpgradeLogic, AddressesAndProgress)
{
    // Empty segments are left out altogether, so no double slash appears in the address.
    EXPECT_EQ(PackageAddress(Q("http://h"), Q("210"), Q(""), Q("a.nbz"), Q("")), Q("http://h/upgrade/210/a.nbz"));
    // The extra segment is passed last but stands between the release folder and the sub-folder.
    // Backslashes from the list become slashes, and the space is encoded as %20.
    EXPECT_EQ(PackageAddress(Q("http://h"), Q("210"), Q("Skin\\Blue\\"), Q("b c.nbz"), Q("mirror")),
              Q("http://h/upgrade/210/mirror/Skin/Blue/b%20c.nbz"));
    // The folders need not exist and the key is empty: addresses and gauges are worked out without
    // touching the disk or checking a signature.
    TUpgradeLogic logic(UpgradeSettings{Q("/nowhere/app"), Q("/nowhere/prog"), Q("2.0.0.0"), {}});
    logic.Begin(Q("https://www.nimbrel.example"));
    EXPECT_EQ(logic.QueryAddress(), Q("https://www.nimbrel.example/quorvel_up.htm"));
    // Nothing scheduled, sizes of 0: the gauges are full, not a division by zero.
    EXPECT_EQ(logic.Progress(0), std::make_pair(100, 100));
    // Rounded to the nearest whole number: 33.3 gives 33 and 66.7 gives 67. A total of 0 counts as
    // complete.
    EXPECT_EQ(Percent(1, 3), 33);
    EXPECT_EQ(Percent(2, 3), 67);
    EXPECT_EQ(Percent(5, 0), 100);
}

// The publisher and the logic build the package's place separately, so this run fails if they
// disagree about upgrade/rel21/mirror/Skin/Blue/.
TEST(UpgradeLogic, ExtraSegmentAndSubFolderAreFetchedFromThePublishedLayout)
{
    Release r;
    r.Add(Q("Skin/Blue/b.skn"), QByteArray(700, 'b'));
    r.Publish(Q("2.1.0.0"), Q("rel21"), Q("mirror"));
    TUpgradeLogic logic(r.Settings());
    const OfflineRun run = RunOffline(logic, r);
    EXPECT_FALSE(run.failed) << run.problem.toStdString();
    EXPECT_EQ(run.downloaded, 1);
    // The extra segment belongs to the server's layout alone; the staged path has the sub-folder
    // without "mirror".
    EXPECT_EQ(ReadFile(r.Staging() + Q("Skin/Blue/b.skn")), QByteArray(700, 'b'));
}

// Every way a page or its list can be refused has its own reason, in the
// words of a Chinese program (the update window shows it under its status).
TEST(UpdateFormat, EachRefusedPageSaysWhyInChinese)
{
    Release r;
    r.Add(Q("a.txt"), "a");
    r.Add(Q("Skin/b.skn"), "b");
    r.Publish(Q("2.1.0.0"));
    const QString page = r.Page();
    const QString signedList = page.mid(8).chopped(1);
    const QString listText = signedList.left(signedList.indexOf(kSignatureLinePrefix));
    // The list changed, then signed properly: only its own checks refuse it.
    auto resigned = [&](const std::function<void(TDataTable&)>& change) {
        // Each change starts from a fresh copy of the published list, so the cases cannot affect
        // one another.
        TDataTable list;
        list.Init(listText);
        change(list);
        return MakeUpdatePage(SignList(list.ToText(), r.Key().secretKey));
    };
    auto cell = [&](int column, const char* value) {
        // Changes one cell of the first row. The column and the value are captured by copy, so the
        // inner function does not depend on this call's parameters.
        return resigned([=](TDataTable& list) { list.GetItem(0)->GetItem(column).SetText(Q(value)); });
    };
    struct Case {
        const char* what;
        QString page;
        const char* reason;
        // Kept per case so that one of them can stand for a build without a key, which must refuse
        // even a correctly signed page.
        QByteArray key;
    };
    const QByteArray key = r.Key().publicKey;
    const Case cases[] = {
        {"empty", QString(), "不是以“Version”开头", key},
        {"no }", page.chopped(1), "不是以“}”结尾", key},
        {"no signature line", Q("Version:P,2.1.0.0,210\r\n}"), "没有签名行", key},
        {"signature not hex", Q("Version:P,2.1.0.0,210\r\n#NIMBREL-SIGNATURE ed25519 zz\n}"), "没有有效的签名", key},
        {"no key in the build", page, "没有内置更新公钥", QByteArray()},
        {"changed after signing", QString(page).replace(Q("2.1.0.0"), Q("2.9.0.0")), "签名验证失败", key},
        {"list does not parse", MakeUpdatePage(SignList(Q("R,\"open\r\n"), r.Key().secretKey)), "无法解析", key},
        {"version", resigned([](TDataTable& l) { l.GetProp(PropVersion).SetText(Q("2.x")); }), "版本号", key},
        {"release folder", resigned([](TDataTable& l) { l.GetProp(PropReleaseFolder).SetText(Q("../up")); }), "发布文件夹", key},
        {"file name", cell(ColFileName, "a/b.txt"), "文件名不合规", key},
        {"package name", cell(ColPackageName, ".."), "更新包名称不合规", key},
        {"sub-folder", cell(ColSubFolder, "..\\"), "子文件夹", key},
        {"package named like the file", resigned([](TDataTable& l) {
             TRow& row = *l.GetItem(0);
             row.GetItem(ColPackageName).SetText(row.Text(ColFileName));
         }),
         "与文件名相同", key},
        {"extra segment", cell(ColExtraSegment, "/abs"), "附加路径", key},
        {"size", cell(ColFileSize, "-1"), "文件大小", key},
        {"digest", cell(ColFileDigest, "abc"), "校验值", key},
        {"file mode", cell(ColFileMode, "rwx"), "未知的文件属性", key},
        {"two rows, one place", resigned([](TDataTable& l) {
             // The sub-folder and the file name have to match together: the second row starts as
             // Skin\b.skn and ends up at the first row's place, a.txt.
             l.GetItem(1)->GetItem(ColSubFolder).SetText(l.GetItem(0)->Text(ColSubFolder));
             l.GetItem(1)->GetItem(ColFileName).SetText(l.GetItem(0)->Text(ColFileName));
         }),
         "同一位置", key},
    };
    for (const Case& c : cases) {
        const ParsedPage parsed = ParseUpdatePage(c.page, c.key);
        EXPECT_NE(parsed.status, PageStatus::Ok) << c.what;
        // A part of the text is enough, since a reason may also quote the offending name or value.
        EXPECT_TRUE(parsed.problem.contains(Q(c.reason))) << c.what << ": " << parsed.problem.toStdString();
        EXPECT_EQ(EnglishIn(parsed.problem), "") << c.what << ": " << parsed.problem.toStdString();
    }
    // The unchanged page passes with the same key, so the refusals above come from the changes and
    // not from the way the test builds its pages.
    EXPECT_EQ(ParseUpdatePage(page, key).status, PageStatus::Ok);
}

// Parts are compared as numbers from left to right, so 10 is above 9 where a text comparison would
// say the opposite. Missing parts and parts that are no number count as 0: "3.x.1" equals "3.0.1".
// The page check is stricter and refuses "2.x".
TEST(UpdateFormat, VersionCompareNumberByNumber)
{
    struct Case { const char* a; const char* b; const char* result; };
    for (const Case c : {Case{"2.0.0.0", "2.0.0.1", "<"}, Case{"2.0.0.10", "2.0.0.9", ">"},
                         Case{"2.10", "2.9.9.9", ">"}, Case{"2.0", "2.0.0.0", "="}, Case{"1", "1.0.0.1", "<"},
                         Case{"", "0.0.0.0", "="}, Case{"", "2.1.0.0", "<"}, Case{"3.x.1", "3.0.1", "="}}) {
        EXPECT_EQ(VersionCompare(Q(c.a), Q(c.b)), Q(c.result)) << c.a << " vs " << c.b;
    }
}

TEST(UpdateFormat, FileVersionComesFromTheBuildsMarker)
{
    const QString bin = BinDir();
    ASSERT_FALSE(bin.isEmpty());
    // Reads a program from the real build, so the marker is tested as it ends up in a binary and
    // not just as the test kit writes it.
    EXPECT_EQ(GetFileVersionString(bin + Q("/Uninst")), Q(NIMBREL_VERSION_TEXT));
    QTemporaryDir dir;
    WriteFile(dir.filePath(Q("plain.txt")), "no marker here NIMBREL-FILE-VERSION=");
    EXPECT_EQ(GetFileVersionString(dir.filePath(Q("plain.txt"))), QString());
    WriteFile(dir.filePath(Q("p")), ProgramBytes(Q("7.6.5.4"), 100));
    EXPECT_EQ(GetFileVersionString(dir.filePath(Q("p"))), Q("7.6.5.4"));
    // A missing file gives the same empty text as a file without a marker; the caller cannot tell
    // the two apart by this result.
    EXPECT_EQ(GetFileVersionString(dir.filePath(Q("missing"))), QString());
}

// A round trip first, then packages that contradict the listed size, their own header or the
// format, and last files that cannot be opened.
TEST(Package, UnpacksOnlyWhatTheListSays)
{
    QTemporaryDir dir;
    const QString src = dir.filePath(Q("src"));
    const QString pkg = dir.filePath(Q("src.nbz"));
    const QString out = dir.filePath(Q("out"));
    QByteArray content;
    // A pattern that repeats after 251 bytes, so it compresses well while a shifted or missing
    // piece still shows. The largest product, 199999 * 7919, is about 1.58 billion and fits an
    // int.
    for (int i = 0; i < 200000; ++i)
        content += static_cast<char>((i * 7919) % 251);
    WriteFile(src, content);
    ASSERT_TRUE(CompressFile(src, pkg));
    ASSERT_TRUE(DeCompressFile(pkg, out, content.size()));
    EXPECT_EQ(ReadFile(out), content);
    // The refused packages below are checked by the absence of this file, so the good result must
    // not be left lying there.
    QFile::remove(out);

    const QByteArray good = ReadFile(pkg);
    // Header claims less than the stream holds: unpacking stops at the claim.
    QByteArray shortClaim = good;
    // Bytes 8 to 15 of the header hold the unpacked size, lowest byte first: 100 followed by seven
    // zeros claims 100 bytes, while the stream holds 200000. The case also lists 100, so claim and
    // list agree and only the stream's length is wrong.
    shortClaim[8] = static_cast<char>(100);
    for (int i = 9; i < 16; ++i)
        shortClaim[i] = 0;
    struct Case { const char* what; QByteArray bytes; qint64 listed; };
    const Case cases[] = {
        {"listed size differs from the package", good, content.size() - 1},
        {"stream longer than announced", shortClaim, 100},
        {"truncated", good.left(good.size() - 10), content.size()},
        {"trailing bytes", good + "junk", content.size()},
        {"not a package", QByteArray(64, 'x'), 64},
    };
    for (const Case& c : cases) {
        WriteFile(pkg, c.bytes);
        QString error;
        EXPECT_FALSE(DeCompressFile(pkg, out, c.listed, &error)) << c.what;
        // A refusal found halfway through the stream must also remove what was written up to then.
        EXPECT_FALSE(QFileInfo::exists(out)) << c.what;
        // The installer and the update window may show it.
        EXPECT_FALSE(error.isEmpty()) << c.what;
        EXPECT_EQ(EnglishIn(error), "") << c.what << ": " << error.toStdString();
    }

    // A file that cannot be opened is named with the system's reason.
    WriteFile(pkg, good);
    struct Io {
        const char* what;
        QString package;
        QString target;
    };
    // The second case uses the restored good package, so its missing target folder is the one
    // thing that can fail.
    const Io io[] = {
        {"package missing", dir.filePath(Q("missing.nbz")), out},
        {"target folder missing", pkg, dir.filePath(Q("no/such/folder/out"))},
    };
    for (const Io& c : io) {
        QString error;
        EXPECT_FALSE(DeCompressFile(c.package, c.target, content.size(), &error)) << c.what;
        // Both sides give the same reason at the end of the message, after a full-width colon; the
        // words come from the program's own Chinese texts.
        EXPECT_TRUE(error.endsWith(Q("：文件或文件夹不存在"))) << c.what << ": " << error.toStdString();
    }
}

} // namespace
