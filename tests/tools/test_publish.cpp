// The publisher's tool: what it writes is what the program reads.

#include "core/DataTable.h"
#include "tests/update/UpdateTestKit.h"
#include "tools/publish/Publish.h"
#include "update/Package.h"
#include "update/UpdateFormat.h"
#include "update/UpdateKey.h"
#include "update/UpgradeLogic.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

using namespace nimbrel;
using namespace nimbrel::upd;
using namespace nimbrel::testkit;

namespace {

// Decodes as UTF-8, which the Chinese file name in these tests needs to come through intact.
QString Q(const char* s) { return QString::fromUtf8(s); }

TEST(Publish, PageListsEveryFileAndEachPackageUnpacksToIt)
{
    Release r;
    r.Add(Q("nimbrel"), ProgramBytes(Q("2.1.0.0"), 4000), true);
    r.Add(Q("Core.dll"), QByteArray(3000, 'd'));   // a binary without our marker
    r.Add(Q("Skin/Blue/blue.skn"), QByteArray(2500, 'b'));
    r.Add(Q("说明.txt"), "读我");
    r.Publish(Q("2.1.0.0"), Q("rel21"));

    const ParsedPage page = ParseUpdatePage(r.Page(), r.Key().publicKey);
    ASSERT_EQ(page.status, PageStatus::Ok) << page.problem.toStdString();
    // A reference into page, which must stay alive as long as list is used.
    TDataTable& list = *page.list;
    EXPECT_EQ(list.GetProp(PropVersion).Text(), Q("2.1.0.0"));
    EXPECT_EQ(list.GetProp(PropReleaseFolder).Text(), Q("rel21"));
    ASSERT_EQ(list.GetItemCount(), 4);

    struct Expect { const char* sub; const char* name; const char* version; const char* mode; };
    // Rows are compared by index, so their order is checked too. It is not the order of adding:
    // nimbrel went in first but is listed third, after the names starting with the capitals C and
    // S and before the Chinese one. Subfolders are written with backslashes and a trailing one,
    // and are empty for the top folder.
    const Expect expected[] = {
        {"", "Core.dll", "", ""},
        {"Skin\\Blue\\", "blue.skn", "", ""},
        {"", "nimbrel", "2.1.0.0", "x"},
        {"", "说明.txt", "", ""},
    };
    for (int i = 0; i < 4; ++i) {
        TRow& row = *list.GetItem(i);
        const Expect& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(row.Text(ColSubFolder), Q(e.sub));
        EXPECT_EQ(row.Text(ColFileName), Q(e.name));
        EXPECT_EQ(row.Text(ColVersion), Q(e.version));
        EXPECT_EQ(row.Text(ColFileMode), Q(e.mode));
        EXPECT_FALSE(row.AsBool(ColDone));
        // The row's subfolder and name become a path with forward slashes, so "Skin\Blue\" and
        // "blue.skn" lead to Skin/Blue/blue.skn in the source folder.
        const QString file = r.ReleaseFiles() + StagedRelativePath(row);
        EXPECT_EQ(row.Value(ColFileSize), QFileInfo(file).size());
        EXPECT_EQ(row.Text(ColFileDigest), Sha256File(file));
        // The package lies where the program will ask for it.
        const QString address = PackageAddress(Q("http://h"), Q("rel21"), row.Text(ColSubFolder),
                                               row.Text(ColPackageName), row.Text(ColExtraSegment));
        const QString package = r.Server() + QUrl::fromPercentEncoding(address.mid(9).toUtf8());
        ASSERT_TRUE(QFileInfo::exists(package)) << package.toStdString();
        EXPECT_EQ(row.Value(ColPackageSize), QFileInfo(package).size());
        EXPECT_EQ(row.Text(ColPackageDigest), Sha256File(package));
        QTemporaryDir out;
        // Size and digest only show that the row matches the package; unpacking shows that the
        // package holds the original file. The listed file size is passed along to the unpacker.
        ASSERT_TRUE(DeCompressFile(package, out.filePath(Q("f")), row.Value(ColFileSize)));
        EXPECT_EQ(ReadFile(out.filePath(Q("f"))), ReadFile(file));
    }
}

TEST(Publish, RefusesWhatCannotBeListed)
{
    struct Case { const char* what; const char* file; };
    // Each case puts one bad name beside the harmless ok.txt and fills in all the options, so the
    // bad name is what the refusal comes from.
    for (const Case c : {Case{"a name the staging folder uses itself", "Update.dat"},
                         Case{"a name Windows would shorten", "trailing."}}) {
        Release r;
        r.Add(Q("ok.txt"), "fine");
        r.Add(Q(c.file), "x");
        publish::ReleaseOptions o;
        o.fromFolder = r.ReleaseFiles();
        o.toFolder = r.Server();
        o.version = Q("2.1.0.0");
        o.releaseFolder = Q("210");
        o.secretKey = r.Key().secretKey;
        const publish::ReleaseResult result = publish::PublishRelease(o);
        EXPECT_FALSE(result.ok) << c.what;
        // One bad name refuses the whole release: no page may appear that lists just the good
        // files.
        EXPECT_FALSE(QFileInfo::exists(r.Server() + QueryPageName())) << c.what;
    }
    // An empty source folder is refused as well, although the other options are filled in and the
    // key is a fresh one.
    QTemporaryDir empty;
    publish::ReleaseOptions o;
    o.fromFolder = empty.path();
    o.toFolder = empty.filePath(Q("out"));
    o.version = Q("2.1.0.0");
    o.releaseFolder = Q("210");
    o.secretKey = MakeKeyPair().secretKey;
    EXPECT_FALSE(publish::PublishRelease(o).ok);
}

TEST(PublishTool, KeygenWritesASecretTheReleaseCommandSignsWith)
{
    QTemporaryDir dir;
    const QString secret = dir.filePath(Q("publisher.key"));
    QProcess keygen;
    keygen.start(Q(NIMBREL_TEST_PUBLISH_TOOL), {Q("keygen"), secret});
    ASSERT_TRUE(keygen.waitForFinished(30000));
    ASSERT_EQ(keygen.exitCode(), 0);
    // The tool prints the public key on standard output and writes the secret to the given path.
    // Trimming drops the line end, leaving 64 hex digits for 32 bytes.
    const QByteArray publicHex = keygen.readAllStandardOutput().trimmed();
    EXPECT_EQ(publicHex.size(), 64);
    // Masks out the group and other read bits and expects neither to be set; the owner's bits are
    // not looked at.
    EXPECT_EQ(QFileInfo(secret).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    EXPECT_EQ(ReadSecretKeyFile(secret).publicKey, FromHex(QString::fromLatin1(publicHex)));

    // Folders given relative to the working folder, as a publisher types them.
    WriteFile(dir.filePath(Q("rel/a.txt")), "a");
    WriteFile(dir.filePath(Q("rel/Skin/b.skn")), "b");
    QProcess release;
    // "rel" and "out" are resolved against this folder, while the key path is already absolute.
    release.setWorkingDirectory(dir.path());
    release.start(Q(NIMBREL_TEST_PUBLISH_TOOL),
                  {Q("release"), Q("--from"), Q("rel"), Q("--to"), Q("out"), Q("--version"), Q("3.0.0.0"), Q("--release-folder"),
                   Q("300"), Q("--key"), secret});
    ASSERT_TRUE(release.waitForFinished(30000));
    ASSERT_EQ(release.exitCode(), 0) << release.readAllStandardError().toStdString();
    const QString page = QString::fromUtf8(ReadFile(dir.filePath(Q("out/")) + QueryPageName()));
    // Checked with the key that keygen printed, so the printed half and the secret file are proved
    // to be a pair by a real signature.
    const ParsedPage parsed = ParseUpdatePage(page, FromHex(QString::fromLatin1(publicHex)));
    ASSERT_EQ(parsed.status, PageStatus::Ok) << parsed.problem.toStdString();
    ASSERT_EQ(parsed.list->GetItemCount(), 2);
    QStringList listed;
    for (int i = 0; i < parsed.list->GetItemCount(); ++i)
        listed << StagedRelativePath(*parsed.list->GetItem(i));
    // Sorted so that the row order does not matter here. The comparison is case-sensitive, which
    // puts "Skin/b.skn" before "a.txt".
    listed.sort();
    EXPECT_EQ(listed, (QStringList{QStringLiteral("Skin/b.skn"), QStringLiteral("a.txt")}));
    // The same page under an unrelated public key must not parse as Ok.
    EXPECT_EQ(ParseUpdatePage(page, MakeKeyPair().publicKey).status, PageStatus::Malformed);

    // No command at all, a release lacking most of its options, and an unknown command: each has
    // to exit with 2, distinct from the 0 of a successful run.
    for (const QStringList& bad : {QStringList{}, QStringList{Q("release"), Q("--from"), dir.path()},
                                   QStringList{Q("sign")}}) {
        QProcess p;
        p.start(Q(NIMBREL_TEST_PUBLISH_TOOL), bad);
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 2) << bad.join(Q(" ")).toStdString();
    }
}

} // namespace
