// The real nimbrel-cli on a temporary per-user folder holding an address
// book and a password box of known content, written with the store libraries.

#include "backup/BackupArchive.h"
#include "backup/BackupStore.h"
#include "backup/RestoreData.h"
#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "core/StoreMerge.h"
#include "core/SyncFolder.h"
#include "core/WriterId.h"
#include "passbox/PassboxStore.h"
#include "platform/FileLock.h"
#include "settings/PasswordChange.h"
#include "tests/CraftedTable.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace nimbrel;
using nimbrel::testing::CraftedTable;

namespace {

// The space makes each run check that the whole input line is taken as the password, not just its
// first word.
const QString kPassword = QStringLiteral("correct horse");
// Occurs in no other field, so finding this text anywhere in an output means that the entry's
// password was printed.
const QString kEntryPassword = QStringLiteral("Pw-7f3kQ!");

// What one run of the command gave. The code stays -1 for a run that crashed, which matches none
// of the exit codes expected below, so a crash cannot pass for a refusal.
struct CliRun {
    int code = -1;
    QString out;
    QString err;
};

std::string S(const QString& s) { return s.toStdString(); }

// Gives each test its own per-user folder and runtime folder below one temporary folder, so the
// user's real data is not touched. The test process writes the stores through the libraries, the
// real command then works on them as a separate process, and the tests compare exit code, both
// output streams and the files before and after.
class CliProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv, so they have to live as long as the
        // application does. One that already exists is left in use, since Qt allows a single
        // instance per process.
        static int argc = 1;
        static char name[] = "test_cli";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            static QCoreApplication app(argc, argv);
    }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        data = tmp.path() + "/share/Quorvel/Data/";
        runtime = tmp.path() + "/run";
        ASSERT_TRUE(EnsureFolder(data));
        ASSERT_TRUE(EnsureFolder(runtime));
        makeData();
    }

    // Config.db for kPassword; contacts: the first-use tree plus 王五 (phone
    // and QQ) in 朋友, 赵六 at the top level holding text only in the hidden
    // POPO field, and a deleted contact that holds the searched phone digits;
    // the password box: GitHub in 网站, Mail in 邮箱.
    void makeData()
    {
        // With no record in the folder yet, this makes one for the password. The salt is then
        // needed to open both stores, and the hash to check what an archive can be opened with.
        auto config = OpenConfiguration(data, 0, kPassword);
        salt = config->GetProp(slot::PasswordSalt).GetText();
        hash = StoredPasswordHash(*config);
        // The key is derived with the parameters stored in the record, as these differ from one
        // record to the next. The command reads the same record and so arrives at the same key.
        const QString key = SessionKeyFor(kPassword, ReadLoginKdf(*config));

        TContactStore contacts(data, salt);
        contacts.OpenStore(key);
        TDataTable& t = *contacts.Table();
        auto wang = NewContactRow("王五", 1);
        // The parent is a row number: row 1 is 朋友. Position 1 puts him behind 张三, who is already
        // there.
        wang->GetItem(NodeCol::Parent).SetValue(1);
        wang->GetItem(11).SetText("13800001111");   // 手机
        wang->GetItem(18).SetText("55501");         // QQ
        t.AddItem(std::move(wang));
        // No parent is set, so this contact stands at the top level; position 3 comes after the
        // three groups at 0 to 2.
        auto zhao = NewContactRow("赵六", 3);
        zhao->GetItem(32).SetText("popo-only");     // POPO, not shown by the editor
        t.AddItem(std::move(zhao));
        auto gone = NewContactRow("已删除", 4);
        // The same phone as 王五, so a search for it that gives one hit proves that deleted rows
        // were passed over.
        gone->GetItem(11).SetText("13800001111");
        gone->GetItem(NodeCol::Deleted).SetAsBool(true);
        t.AddItem(std::move(gone));
        // Must come before any run of the command, which sees the files and nothing of this
        // process's tables.
        contacts.CloseStore();

        TPassboxStore box;
        ASSERT_TRUE(box.OpenStore(data, salt, key));
        // The two numbers are the parent row and the position under it: row 0 is 网站 and row 1 is
        // 邮箱.
        TRow* gh = AppendNodeRow(*box.Table(), 0, 0, "GitHub", NodeKind::Item);
        gh->GetItem(passbox::kColAccount).SetText("alice");
        gh->GetItem(passbox::kColUrl).SetText("https://github.example");
        gh->GetItem(passbox::kColNote).SetText("work account");
        SetEntryPassword(*gh, kEntryPassword);
        TRow* mail = AppendNodeRow(*box.Table(), 1, 0, "Mail", NodeKind::Item);
        mail->GetItem(passbox::kColAccount).SetText("alice@mail.example");
        box.CloseStore();
    }

    QString cliPath() const
    {
        return QDir(QStringLiteral(NIMBREL_BIN_DIR_BUILT)).filePath("nimbrel-cli");
    }

    // Runs the program with the password line on standard input.
    CliRun run(const QStringList& args, const QString& stdinText = kPassword + "\n") const
    {
        QProcess p;
        // The environment is copied and two variables are replaced: one leads to the data and the
        // other to a private runtime folder, so a real session of the program on this machine
        // stays out of it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", tmp.path() + "/share");
        env.insert("XDG_RUNTIME_DIR", runtime);
        p.setProcessEnvironment(env);
        p.start(cliPath(), args);
        EXPECT_TRUE(p.waitForStarted(10000)) << S(cliPath());
        p.write(stdinText.toUtf8());
        // Closing the input lets a command that wants more than the given text meet its end
        // instead of waiting for a line. With an empty text the command sees no password line at
        // all, which the tests use for commands that need none.
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000));
        CliRun r;
        // A process killed by a signal has no meaningful exit code, so -1 takes its place.
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // Empty parts are dropped, so the line break at the end of the output does not count as one
    // more line.
    QStringList lines(const QString& text) const { return text.split('\n', Qt::SkipEmptyParts); }

    // Name and content digest of every file in the data folder.
    std::map<QString, QByteArray> snapshot() const { return snapshot(data); }
    // Sees the plain files directly in the folder and compares their content, not their time
    // stamps. A file rewritten with the same bytes therefore counts as unchanged, while an added,
    // removed or altered one shows up as a difference between two maps.
    static std::map<QString, QByteArray> snapshot(const QString& folder)
    {
        std::map<QString, QByteArray> files;
        for (const QString& name : QDir(folder).entryList(QDir::Files))
            files[name] = QCryptographicHash::hash(ReadWholeFile(QDir(folder).filePath(name)), QCryptographicHash::Sha256);
        return files;
    }

    // Every folder and file below the per-user folder (the data folder and
    // whatever lies beside it), files with their content digest.
    std::map<QString, QByteArray> treeSnapshot() const
    {
        // Wider than snapshot(): it also goes into subfolders and takes hidden entries, so a
        // half-unpacked folder or a journal left beside the data folder is noticed.
        std::map<QString, QByteArray> entries;
        const QString root = appFolder();
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = QDir(root).relativeFilePath(path);
            // Leaves out lock files directly in the per-user folder, as even a refused command may
            // create them; one inside a subfolder is still counted.
            if (rel.endsWith(".lock") && !rel.contains('/'))
                continue;   // the lock files beside the data folder hold nothing
            // Folders get a fixed mark in place of a digest, so an empty folder left behind makes
            // a difference too.
            entries[rel] = it.fileInfo().isDir()
                               ? QByteArray("<dir>")
                               : QCryptographicHash::hash(ReadWholeFile(path), QCryptographicHash::Sha256);
        }
        return entries;
    }

    QString appFolder() const { return tmp.path() + "/share/Quorvel"; }

    // A backup of the data folder as it is now, made by the command.
    QString backupNow()
    {
        // The command prints the archive's path on standard output, and that path without its line
        // break is the result. It is empty if the backup failed, which a caller notices at its
        // next use of the path.
        const QString folder = tmp.path() + "/backups";
        EXPECT_TRUE(EnsureFolder(folder));
        CliRun r = run({"backup", folder});
        EXPECT_EQ(r.code, 0) << S(r.err);
        return r.out.trimmed();
    }

    // Folders beside the data folder that keep data a restore replaced.
    QStringList keptBeside() const
    {
        // A restore moves the replaced data to a folder of this name, so the length of the list
        // tells how many restores have replaced something.
        return QDir(appFolder()).entryList({"Data_before_restore_*"}, QDir::Dirs, QDir::Name);
    }

    // The lock the program holds for its whole run. A test that takes it plays the running program
    // towards the command.
    QString lockPath() const { return InstanceLockPath(data); }

    QTemporaryDir tmp;
    QString data;
    QString runtime;
    QString salt;
    QString hash;
};

TEST_F(CliProgramTest, ListsPrintEveryLivingNodeWithItsPathInTreeOrder)
{
    CliRun r = run({"contacts", "list"});
    ASSERT_EQ(r.code, 0) << S(r.err);
    // Groups end with a slash and stand before their children, and children follow by position. 赵六
    // comes last through position 3, and the deleted contact is missing.
    EXPECT_EQ(lines(r.out), QStringList({"亲人/", "朋友/", "朋友/张三", "朋友/王五", "同事/", "同事/公司1/",
                                         "同事/公司1/李三", "赵六"}));

    r = run({"passbox", "list"});
    ASSERT_EQ(r.code, 0) << S(r.err);
    EXPECT_EQ(lines(r.out), QStringList({"网站/", "网站/GitHub", "邮箱/", "邮箱/Mail", "游戏/", "软件/", "论坛/",
                                         "其它/"}));

    r = run({"contacts", "list", "--json"});
    ASSERT_EQ(r.code, 0) << S(r.err);
    const QJsonArray nodes = QJsonDocument::fromJson(r.out.toUtf8()).array();
    ASSERT_EQ(nodes.size(), 8);
    EXPECT_EQ(nodes[2].toObject()["path"].toString(), "朋友/张三");
    EXPECT_EQ(nodes[2].toObject()["kind"].toString(), "contact");
    // The number is the row in the table, not the place in the output: 张三 is the third node
    // printed but lies in row 4.
    EXPECT_EQ(nodes[2].toObject()["row"].toInt(), 4);
    EXPECT_EQ(nodes[1].toObject()["kind"].toString(), "group");
}

TEST_F(CliProgramTest, ContactSearchMatchesEveryFieldButNeverDeletedRows)
{
    // One search text and the paths it must print, in list order.
    struct Case {
        QString text;
        QStringList hits;
    };
    // The fragment 0000111 lies inside 13800001111. The last case shows that a path is not
    // searched: 李三 stands below 公司1 but has 公司 nowhere in his own row, so the group is the single
    // hit.
    const Case cases[] = {
        {"0000111", {"朋友/王五"}},        // phone fragment; the deleted row holds it too
        {"popo", {"赵六"}},                // only in the field the editor hides
        {"三", {"朋友/张三", "同事/公司1/李三"}},
        {"公司", {"同事/公司1/"}},         // groups match on their name
    };
    for (const Case& c : cases) {
        CliRun r = run({"contacts", "search", c.text});
        EXPECT_EQ(r.code, 0) << S(c.text) << S(r.err);
        EXPECT_EQ(lines(r.out), c.hits) << S(c.text);
    }
    CliRun miss = run({"contacts", "search", "POPO-ONLY"});   // case-sensitive
    // No hit is a result of its own, told apart from a failure by code 6. Standard output stays
    // empty, so a script reading it gets no stray line, and the message goes to the error stream.
    EXPECT_EQ(miss.code, 6);
    EXPECT_TRUE(miss.out.isEmpty());
    EXPECT_TRUE(miss.err.contains("没有找到")) << S(miss.err);
}

TEST_F(CliProgramTest, PassboxSearchFindsFieldsButNotThePlainPassword)
{
    CliRun r = run({"passbox", "search", "alice"});
    ASSERT_EQ(r.code, 0) << S(r.err);
    EXPECT_EQ(lines(r.out), QStringList({"网站/GitHub", "邮箱/Mail"}));
    // The text goes over as one argument with its blank, and matches part of the note "work
    // account".
    r = run({"passbox", "search", "work acc", "--json"});
    ASSERT_EQ(r.code, 0) << S(r.err);
    const QJsonArray hits = QJsonDocument::fromJson(r.out.toUtf8()).array();
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits[0].toObject()["path"].toString(), "网站/GitHub");
    EXPECT_EQ(hits[0].toObject()["kind"].toString(), "entry");

    // Even the exact password finds nothing and gives the same result as any text that does not
    // occur, so a search does not confirm a guessed password.
    r = run({"passbox", "search", kEntryPassword});
    EXPECT_EQ(r.code, 6);
    EXPECT_TRUE(r.out.isEmpty());
}

TEST_F(CliProgramTest, ShowHidesThePasswordUnlessAsked)
{
    CliRun hidden = run({"passbox", "show", "网站/GitHub"});
    ASSERT_EQ(hidden.code, 0) << S(hidden.err);
    EXPECT_TRUE(hidden.out.contains("帐号：alice")) << S(hidden.out);
    EXPECT_TRUE(hidden.out.contains("网址：https://github.example"));
    EXPECT_TRUE(hidden.out.contains("备注：work account"));
    EXPECT_FALSE(hidden.out.contains(kEntryPassword));
    // Both streams are checked, since a password in an error text would be just as visible as one
    // in the output.
    EXPECT_FALSE(hidden.err.contains(kEntryPassword));

    CliRun hiddenJson = run({"passbox", "show", "网站/GitHub", "--json"});
    ASSERT_EQ(hiddenJson.code, 0);
    const QJsonObject entry = QJsonDocument::fromJson(hiddenJson.out.toUtf8()).object();
    EXPECT_EQ(entry["account"].toString(), "alice");
    // The key is left out altogether, not set to an empty text, so a reader can tell a hidden
    // password from an entry that has none.
    EXPECT_FALSE(entry.contains("password"));
    EXPECT_FALSE(hiddenJson.out.contains(kEntryPassword));

    CliRun shown = run({"passbox", "show", "网站/GitHub", "--show-password"});
    ASSERT_EQ(shown.code, 0) << S(shown.err);
    EXPECT_TRUE(shown.out.contains("密码：" + kEntryPassword)) << S(shown.out);
    // Options before the path must work as well as after it, so the order here differs from the
    // run above.
    CliRun shownJson = run({"passbox", "show", "--show-password", "--json", "网站/GitHub"});
    EXPECT_EQ(QJsonDocument::fromJson(shownJson.out.toUtf8()).object()["password"].toString(), kEntryPassword);

    CliRun missing = run({"passbox", "show", "网站/Nothing"});
    EXPECT_EQ(missing.code, 6);
}

TEST_F(CliProgramTest, WrongOrMissingPasswordExitsOneAndTouchesNothing)
{
    const auto before = snapshot();
    const QString target = tmp.path() + "/out.csv";
    // One command of each sort: reading, showing a secret, writing a file, changing a store,
    // packing and checking. The import names a file that does not exist and must still answer with
    // code 1, so the login is judged before the file is.
    const QList<QStringList> commands = {
        {"contacts", "list"},
        {"passbox", "show", "网站/GitHub", "--show-password"},
        {"contacts", "export", "--format", "csv", target},
        {"contacts", "import", target},
        {"backup", tmp.path()},
        {"verify"},
    };
    for (const QStringList& args : commands) {
        CliRun wrong = run(args, "not the password\n");
        EXPECT_EQ(wrong.code, 1) << S(args.join(' '));
        EXPECT_TRUE(wrong.err.contains("密码错误")) << S(wrong.err);
        EXPECT_TRUE(wrong.out.isEmpty()) << S(wrong.out);
        // An empty input stands for a caller that gives no password, which has to end like a wrong
        // one and not hang.
        CliRun none = run(args, QString());
        EXPECT_EQ(none.code, 1) << S(args.join(' '));
    }
    EXPECT_FALSE(QFileInfo::exists(target));
    // A backup refused at the login must not leave an archive, finished or not, in the target
    // folder.
    EXPECT_TRUE(QDir(tmp.path()).entryList({"*.bak"}, QDir::Files).isEmpty());
    EXPECT_EQ(snapshot(), before);
}

// A folder still on the original scheme (the golden one of the format-2
// stores): the CLI opens it as it is and leaves the move to the program's
// next login.
TEST_F(CliProgramTest, AFolderOfTheOriginalSchemeOpensAndIsLeftAsItIs)
{
    // The whole folder goes, not just single files, so nothing of the new scheme is left beside
    // the copied files.
    ASSERT_TRUE(QDir(data).removeRecursively());
    ASSERT_TRUE(EnsureFolder(data));
    const QDir golden(QStringLiteral(NIMBREL_GOLDEN_DIR "/v2/Data"));
    for (const QString& name : golden.entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(golden.filePath(name), data + name));
    // Taken after the copy, so the comparison at the end shows that neither the reads nor the
    // refused password rewrote a file into the new scheme.
    const auto before = snapshot();
    const QString password = QStringLiteral("Golden-密码-2026");
    CliRun r = run({"contacts", "list"}, password + "\n");
    ASSERT_EQ(r.code, 0) << S(r.err);
    EXPECT_TRUE(r.out.contains(QStringLiteral("王五"))) << S(r.out);
    r = run({"passbox", "list"}, password + "\n");
    ASSERT_EQ(r.code, 0) << S(r.err);
    EXPECT_TRUE(r.out.contains(QStringLiteral("银行"))) << S(r.out);
    EXPECT_NE(run({"contacts", "list"}, QStringLiteral("wrong\n")).code, 0);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CliProgramTest, DamagedLoginParametersAreReportedAsDamage)
{
    {
        // The block ends the configuration object before the command opens the same file.
        auto config = OpenConfiguration(data, 0, kPassword);
        config->GetProp(slot::LoginOps).SetText("0");
        config->Save();
    }
    const auto before = snapshot();
    CliRun r = run({"contacts", "list"});
    // The password given is the right one and only the parameters for deriving its key are broken.
    // Code 3 and not 1 matters: a user told of a wrong password would go on trying others.
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.err.contains("登录参数已损坏")) << S(r.err);
    EXPECT_FALSE(r.err.contains("密码错误")) << S(r.err);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CliProgramTest, APasswordChangeCutOffHalfwayIsFinishedBeforeTheCommandOpensAnything)
{
    // The program was killed after the first store got its new key: without
    // the recovery neither password opens both stores.
    const QString newPassword = QStringLiteral("battery staple");
    {
        auto config = OpenConfiguration(data, 0, kPassword);
        PasswordChangeRequest rq;
        rq.dataFolder = data;
        rq.keyArgument = salt;
        // The old key comes from the record's present parameters and the new one from freshly
        // calibrated ones. The request needs both, since each store is opened with the first and
        // written with the second.
        rq.oldKey = SessionKeyFor(kPassword, ReadLoginKdf(*config));
        rq.newKdf = CalibrateLoginKdf();
        const LoginKeys keys = DeriveLoginKeys(newPassword, rq.newKdf);
        rq.newKey = keys.sessionKey;
        rq.newHash = keys.verifier;
        rq.config = config.get();
        // A type local to the test, so no handler in the library can name it and the exception
        // comes out of RekeyDataFiles as a sudden end would.
        struct Killed {};
        EXPECT_THROW(RekeyDataFiles(rq,
                                    [](RekeyStep step, const QString& name) {
                                        if (step == RekeyStep::Replace && name == QStringLiteral("Contact.dat"))
                                            throw Killed{};
                                    }),
                     Killed);
    }
    // This record is what the next run finishes the change from; without it the half-changed
    // stores would be lost to both passwords.
    ASSERT_TRUE(QFileInfo::exists(PasswordChangeRecordPath(data)));

    // The new password opens the stores, so the recovery goes forward to the new key and does not
    // roll back to the old one. The box is read as well, since it was not yet changed at the
    // moment of the cut.
    CliRun r = run({"contacts", "list"}, newPassword + "\n");
    ASSERT_EQ(r.code, 0) << S(r.err);
    EXPECT_TRUE(lines(r.out).contains(QStringLiteral("朋友/王五")));
    r = run({"passbox", "list"}, newPassword + "\n");
    ASSERT_EQ(r.code, 0) << S(r.err);
    EXPECT_TRUE(lines(r.out).contains(QStringLiteral("网站/GitHub")));
    EXPECT_FALSE(QFileInfo::exists(PasswordChangeRecordPath(data)));
    EXPECT_NE(run({"contacts", "list"}).code, 0) << "the old password no longer opens anything";
}

TEST_F(CliProgramTest, AConfigurationThatIsAFolderIsNamedAsSuch)
{
    ASSERT_TRUE(QFile::remove(data + "Config.db"));
    // A folder in the file's place exists but cannot be read as one, so it has to be told apart
    // from a missing record.
    ASSERT_TRUE(QDir().mkpath(data + "Config.db"));
    const CliRun r = run({"contacts", "list"});
    EXPECT_EQ(r.code, 3) << S(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("不是普通文件"))) << S(r.err);
    // That advice belongs to a folder without a record; here it would send the user the wrong way.
    EXPECT_FALSE(r.err.contains(QStringLiteral("请先运行一次"))) << S(r.err);
    EXPECT_TRUE(QFileInfo(data + "Config.db").isDir());
}

// A line that cannot be imported is named in the JSON result with its cause.
TEST_F(CliProgramTest, ImportJsonNamesTheFailedLines)
{
    const QString file = tmp.path() + "/bad.csv";
    AtomicWriteFile(file, QByteArray("名称,手机\n新人,1\n\xFF\xFE,2\n\"开,3\n"));
    const CliRun r = run({"contacts", "import", file, "--json"});
    ASSERT_EQ(r.code, 0) << S(r.err);
    const QJsonObject result = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(result["imported"].toInt(), 1);
    EXPECT_EQ(result["failed"].toInt(), 2);
    const QJsonArray lines = result["failedLines"].toArray();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].toObject()["line"].toInt(), 3);
    EXPECT_TRUE(lines[0].toObject()["reason"].toString().contains(QStringLiteral("无效的字符")));
    EXPECT_EQ(lines[1].toObject()["line"].toInt(), 4);
    EXPECT_EQ(lines[1].toObject()["reason"].toString(), QStringLiteral("引号不成对"));
}

// A device is no import file: both imports refuse it at once, naming why,
// instead of reading it until memory runs out.
TEST_F(CliProgramTest, ImportsRefuseADeviceAtOnce)
{
    const auto before = snapshot();
    // The password is right in both runs, so the refusal can only come from the file. A size check
    // would not do for such a device: it reports no length and yet gives bytes without end.
    for (const QStringList& args : QList<QStringList>{{"contacts", "import", "/dev/zero"}, {"passbox", "import", "/dev/zero"}}) {
        const CliRun r = run(args);
        EXPECT_NE(r.code, 0) << S(args.join(' '));
        EXPECT_TRUE(r.err.contains(QStringLiteral("不是普通文件"))) << S(r.err);
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CliProgramTest, ReadingCommandsRewriteNoFile)
{
    const auto before = snapshot();
    // The vCard export is not among these commands, because it stores the UIDs it hands out and so
    // may write to the store.
    for (const QStringList& args : QList<QStringList>{{"contacts", "list"},
                                                       {"contacts", "search", "三"},
                                                       {"passbox", "list"},
                                                       {"passbox", "show", "网站/GitHub"},
                                                       {"contacts", "export", "--format", "html", tmp.path() + "/a.htm"},
                                                       {"verify"}}) {
        EXPECT_EQ(run(args).code, 0) << S(args.join(' '));
    }
    EXPECT_EQ(snapshot(), before);
}

// Inputs beyond the limits of the format once aborted the command (status
// 134): now they are refused with a message and change nothing.
TEST_F(CliProgramTest, InputsBeyondTheFormatLimitsAreRefusedNotAborted)
{
    QStringList fields(100001, QString());
    // The first column is a valid name field, so the header passes that check and the refusal has
    // to come from the number of columns.
    fields.first() = "名称";
    const QString wide = tmp.path() + "/wide.csv";
    AtomicWriteFile(wide, (fields.join(',') + "\n张三,1\n").toUtf8());
    const auto before = snapshot();
    CliRun header = run({"contacts", "import", wide});
    EXPECT_EQ(header.code, 5) << S(header.err);
    EXPECT_EQ(snapshot(), before);

    CraftedTable config;
    // The same count of cells, now inside Config.db itself. An import file beyond the limit gives
    // code 5, while a data file beyond it counts as damaged and gives code 3.
    config.Varint(0).Varint(100001).EmptyCells(100001).Varint(0).Varint(0);
    AtomicWriteFile(data + "Config.db", config.File());
    const auto crafted = snapshot();
    for (const QStringList& args : QList<QStringList>{{"verify"}, {"contacts", "list"}}) {
        CliRun r = run(args);
        EXPECT_EQ(r.code, 3) << S(args.join(' '));
        EXPECT_TRUE(r.err.contains("Config.db")) << S(r.err);
    }
    EXPECT_EQ(snapshot(), crafted);
}

TEST_F(CliProgramTest, VerifyReportsEachFileAndFailsOnADamagedOne)
{
    CliRun good = run({"verify"});
    ASSERT_EQ(good.code, 0) << S(good.err);
    // One line per file, the status and the name divided by a tab, in the order of the names.
    EXPECT_EQ(lines(good.out), QStringList({"完好\tConfig.db", "完好\tContact.dat", "完好\tPassbox.dat"}));

    QByteArray bytes = ReadWholeFile(data + "Passbox.dat");
    // Flips one bit in the middle of the file. Length, beginning and end stay as they were, so
    // only a check over the content can notice it.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    AtomicWriteFile(data + "Passbox.dat", bytes);
    const auto before = snapshot();

    CliRun bad = run({"verify", "--json"});
    EXPECT_EQ(bad.code, 3);
    const QJsonArray report = QJsonDocument::fromJson(bad.out.toUtf8()).array();
    // A damaged file does not cut the report short: all three files are listed, and the one before
    // it still counts as good.
    ASSERT_EQ(report.size(), 3);
    EXPECT_EQ(report[1].toObject()["status"].toString(), "good");
    EXPECT_EQ(report[2].toObject()["file"].toString(), "Passbox.dat");
    EXPECT_EQ(report[2].toObject()["status"].toString(), "damaged");
    EXPECT_FALSE(report[2].toObject()["message"].toString().isEmpty());

    // The damaged store is reported, never replaced.
    CliRun list = run({"passbox", "list"});
    // Opening a store that cannot be read must fail. Starting a fresh one in its place would write
    // over data that might still be saved from the file.
    EXPECT_EQ(list.code, 3);
    EXPECT_TRUE(list.err.contains("无法打开密码箱")) << S(list.err);
    EXPECT_EQ(snapshot(), before);
}

// A file verify may not read is reported as unreadable with its cause, a
// file under another password as such: neither is called damaged.
TEST_F(CliProgramTest, VerifyTellsUnreadableAndWrongKeyFromDamaged)
{
    ASSERT_TRUE(QFile::remove(data + "Contact.dat"));
    // A folder in the file's place makes reading fail for root as well, where taking away the
    // file's permissions would not.
    ASSERT_TRUE(QDir().mkpath(data + "Contact.dat"));
    CliRun r = run({"verify"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(lines(r.out).contains(QStringLiteral("无法读取\tContact.dat\t无法读取文件“%1”：它是文件夹，不是文件。")
                                          .arg(QDir::toNativeSeparators(data + "Contact.dat"))))
        << S(r.out);
    EXPECT_TRUE(r.err.contains(QStringLiteral("有 1 个数据文件无法读取。"))) << S(r.err);
    EXPECT_FALSE(r.out.contains(QStringLiteral("损坏"))) << S(r.out);

    // A pre-import copy sealed under another password: told as such.
    ASSERT_TRUE(QDir(data + "Contact.dat").removeRecursively());
    // A sound table sealed with a key the login does not give, put where the copy made before an
    // import lies. Its content is intact, so the word "damaged" would be wrong for it.
    TContactStore(data, QStringLiteral("another salt"))
        .MakeContactTable(QStringLiteral("another key"))
        ->SaveAs(data + "Contact.bak");
    r = run({"verify", "--json"});
    EXPECT_EQ(r.code, 3);
    // Without this flag the loop would also pass if the report did not mention the file at all.
    bool seen = false;
    for (const auto& v : QJsonDocument::fromJson(r.out.toUtf8()).array()) {
        if (v.toObject()["file"].toString() == QStringLiteral("Contact.bak")) {
            seen = true;
            EXPECT_EQ(v.toObject()["status"].toString(), QStringLiteral("wrongKey"));
        }
    }
    EXPECT_TRUE(seen) << S(r.out);
}

// Stores in a chosen folder: the device's own files stay in its data folder
// and are checked there, named by their whole path, the record included.
TEST_F(CliProgramTest, VerifyChecksTheDevicesOwnFilesBesideAChosenFolder)
{
    const QString chosen = tmp.path() + "/Sync/Nimbrel/";
    ASSERT_TRUE(EnsureFolder(chosen));
    {
        // The record already exists, so it opens with an empty password; only its settings are
        // changed here, and no store key is needed.
        auto config = OpenConfiguration(data, 0, QString());
        config->GetProp(slot::DataLocation).SetText(chosen);
        config->Save();
        // The chosen folder gets a key file made from the record, while Config.db itself stays on
        // the device. After this the stores are moved by hand to where DataLocation now points.
        WriteKeyFile(*config, chosen);
    }
    for (const char* store : {"Contact.dat", "Passbox.dat"})
        ASSERT_TRUE(QFile::rename(data + store, chosen + store));
    // The pre-import copy of this device, one byte changed.
    QByteArray copy = ReadWholeFile(chosen + "Contact.dat");
    // Again one flipped bit, this time in a file of the device's folder and not of the chosen one,
    // so a check that looks at the chosen folder alone would miss it.
    copy[copy.size() / 2] = static_cast<char>(copy[copy.size() / 2] ^ 0x20);
    AtomicWriteFile(data + "Contact.bak", copy);

    CliRun r = run({"verify"});
    EXPECT_EQ(r.code, 3) << S(r.out) << S(r.err);
    const QStringList report = lines(r.out);
    const QString device = QDir::toNativeSeparators(data);
    // Files of the chosen folder are named by their bare name and the device's own by their whole
    // path, since both folders could hold a file of the same name.
    for (const QString& line : {QStringLiteral("完好\tContact.dat"), QStringLiteral("完好\tPassbox.dat"),
                                QStringLiteral("完好\tKeys.db"), QStringLiteral("完好\t") + device + "Config.db"})
        EXPECT_TRUE(report.contains(line)) << S(line) << "\n" << S(r.out);
    EXPECT_TRUE(r.out.contains(QStringLiteral("损坏\t") + device + "Contact.bak")) << S(r.out);
    EXPECT_TRUE(r.err.contains(QStringLiteral("有 1 个数据文件已损坏。"))) << S(r.err);
}

// The general help names the writers that run beside the program, and the
// sync among those it refuses.
TEST_F(CliProgramTest, HelpTellsTheSyncFromTheWritersThatRunBesideTheProgram)
{
    CliRun help = run({"--help"}, QString());
    ASSERT_EQ(help.code, 0);
    // Captures the text between the full-width brackets, which is then split at the Chinese list
    // comma into the single command names.
    const QRegularExpression besideLine(QStringLiteral("写入数据的命令（([^）]*)）可与运行中的 Nimbrel 同时执行"));
    const auto m = besideLine.match(help.out);
    ASSERT_TRUE(m.hasMatch()) << S(help.out);
    const QStringList beside = m.captured(1).split(QStringLiteral("、"));
    EXPECT_TRUE(beside.contains("contacts import")) << S(m.captured(1));
    EXPECT_TRUE(beside.contains("passbox import")) << S(m.captured(1));
    // The sync must not appear in this list, because it is refused while the program runs; the
    // last check finds it in the sentence about those commands.
    EXPECT_FALSE(beside.contains("contacts sync")) << S(m.captured(1));
    EXPECT_TRUE(help.out.contains(QStringLiteral("contacts sync 和 restore 在 Nimbrel 运行时拒绝执行（退出状态 4）")))
        << S(help.out);
}

// A restore while the stores live in a chosen folder keeps that folder and
// what else it holds, writes the archive's files where they belong and
// keeps the replaced ones beside the device's folder.
TEST_F(CliProgramTest, RestoreIntoAChosenFolderWritesFileByFileAndKeepsTheFolder)
{
    const QString chosen = tmp.path() + "/Sync/Nimbrel/";
    // Makes the chosen folder along with a subfolder that does not belong to the stores. A restore
    // that swapped the whole folder would lose it.
    ASSERT_TRUE(EnsureFolder(chosen + ".stfolder"));
    {
        auto config = OpenConfiguration(data, 0, QString());
        config->GetProp(slot::DataLocation).SetText(chosen);
        config->Save();
        WriteKeyFile(*config, chosen);
    }
    for (const char* store : {"Contact.dat", "Passbox.dat"})
        ASSERT_TRUE(QFile::rename(data + store, chosen + store));
    // An import leaves this device a pre-import copy, which the backup takes.
    const QString file = tmp.path() + "/new.csv";
    AtomicWriteFile(file, "名称,手机\n旧人,456\n");
    ASSERT_EQ(run({"contacts", "import", file}).code, 0);
    // The copy lies in the device's folder although the store itself is in the chosen one.
    ASSERT_TRUE(QFileInfo::exists(data + "Contact.bak"));
    const QString archive = backupNow();
    ASSERT_FALSE(archive.isEmpty());
    // The store as it was when the archive was made; the restore must bring back exactly these
    // bytes.
    const QByteArray contacts = ReadWholeFile(chosen + "Contact.dat");
    AtomicWriteFile(chosen + "notes.txt", "the user's own file");
    // A second import, so that the store, and with it the copy made before an import, differ from
    // the state at the time of the backup.
    AtomicWriteFile(file, "名称,手机\n新人,123\n");
    ASSERT_EQ(run({"contacts", "import", file}).code, 0);
    const QByteArray record = ReadWholeFile(data + "Config.db");
    const QByteArray preImport = ReadWholeFile(data + "Contact.bak");

    CliRun r = run({"restore", archive});
    ASSERT_EQ(r.code, 0) << S(r.err);
    // Standard output holds nothing but the path of the folder with the replaced files, so a
    // script can use it as it stands.
    const QString kept = r.out.trimmed();
    EXPECT_TRUE(kept.startsWith(QDir::toNativeSeparators(appFolder() + "/Data_before_restore_"))) << S(kept);
    EXPECT_TRUE(QFileInfo(kept).isDir()) << S(kept);
    EXPECT_EQ(ReadWholeFile(chosen + "Contact.dat"), contacts);
    EXPECT_TRUE(run({"contacts", "search", "新人"}).out.isEmpty());
    EXPECT_TRUE(QFileInfo(chosen + ".stfolder").isDir());
    EXPECT_EQ(ReadWholeFile(chosen + "notes.txt"), "the user's own file");
    EXPECT_EQ(ReadWholeFile(data + "Config.db"), record) << "the device keeps its record";
    // The pre-import copy belonged to the replaced data: the archive, which
    // holds the stores only, has none, so it goes with the replaced files.
    EXPECT_FALSE(QFileInfo::exists(data + "Contact.bak"));
    EXPECT_FALSE(QFileInfo::exists(chosen + "Contact.bak"));
    // The replaced copy is moved and not deleted: its bytes from just before the restore are found
    // in the kept folder.
    EXPECT_EQ(ReadWholeFile(kept + "/Contact.bak"), preImport);
    EXPECT_EQ(run({"verify"}).code, 0);
}

TEST_F(CliProgramTest, ExportThenImportRoundTrip)
{
    const QString file = tmp.path() + "/contacts.csv";
    CliRun ex = run({"contacts", "export", "--format", "csv", file});
    ASSERT_EQ(ex.code, 0) << S(ex.err);
    // The lines are split at CR LF, the line end the export writes; the empty part behind the last
    // one is dropped.
    const QStringList exported = QString::fromUtf8(ReadWholeFile(file)).split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(exported.size(), 5);   // header, 张三, 李三, 王五, 赵六 (never the deleted one)
    EXPECT_TRUE(exported[0].contains("名称,手机"));
    EXPECT_TRUE(exported[3].startsWith("王五,13800001111"));
    const QByteArray contactsBefore = ReadWholeFile(data + "Contact.dat");

    // Every name exists: the default policy skips all of them, and a run
    // that brings nothing in takes no pre-import copy.
    CliRun skip = run({"contacts", "import", file, "--json"});
    ASSERT_EQ(skip.code, 0) << S(skip.err);
    const QJsonObject skipped = QJsonDocument::fromJson(skip.out.toUtf8()).object();
    EXPECT_EQ(skipped["imported"].toInt(), 0);
    // Four contacts in the file and four names already known, so all are skipped and none is
    // imported.
    EXPECT_EQ(skipped["skippedDuplicate"].toInt(), 4);
    EXPECT_FALSE(QFileInfo::exists(data + "Contact.bak"));

    CliRun add = run({"contacts", "import", file, "--policy", "add"});
    ASSERT_EQ(add.code, 0) << S(add.err);
    EXPECT_TRUE(add.err.contains("成功导入记录 4 条，失败 0 条")) << S(add.err);
    // The copy equals the store as it was before the import, byte for byte, so it can stand in for
    // the store if the import was a mistake.
    EXPECT_EQ(ReadWholeFile(data + "Contact.bak"), contactsBefore);

    // The copies land at the top level after the existing nodes, and carry
    // every field back.
    const QString again = tmp.path() + "/again.csv";
    ASSERT_EQ(run({"contacts", "export", "--format=csv", again}).code, 0);
    const QStringList reexported = QString::fromUtf8(ReadWholeFile(again)).split("\r\n", Qt::SkipEmptyParts);
    // The header and four contacts, then the same four once more: nine lines. Equal text shows
    // that no field was lost on the way out and in again.
    EXPECT_EQ(reexported, exported + exported.mid(1));
    CliRun top = run({"contacts", "search", "55501"});
    // The QQ number now belongs to two contacts, the old one in its group and the copy at the top
    // level.
    EXPECT_EQ(lines(top.out), QStringList({"朋友/王五", "王五"}));
    // The pre-import copy opens under the key like the store itself.
    EXPECT_TRUE(lines(run({"verify"}).out).contains("完好\tContact.bak"));
}

TEST_F(CliProgramTest, VCardExportOfAGroupKeepsItsUidsAndReimportUpdates)
{
    const QString file = tmp.path() + "/friends.vcf";
    // New UIDs go into the store, under the save lock, also while the
    // program runs (it merges them).
    FileLock program(lockPath());
    ASSERT_EQ(program.TryLock(), FileLock::Result::Acquired);
    const auto before = snapshot();
    CliRun ex = run({"contacts", "export", "--format", "vcard", "--group", "朋友", file});
    EXPECT_NE(snapshot(), before) << "the new UIDs are kept";
    program.Unlock();
    ASSERT_EQ(ex.code, 0) << S(ex.err);
    const QString text = QString::fromUtf8(ReadWholeFile(file));
    EXPECT_EQ(text.count("BEGIN:VCARD"), 2); // 张三 and 王五, nobody outside 朋友
    EXPECT_TRUE(text.contains("FN:王五\r\n"));
    EXPECT_TRUE(text.contains("X-QQ:55501\r\n"));
    EXPECT_TRUE(text.contains("CATEGORIES:朋友\r\n"));
    EXPECT_FALSE(text.contains("李三"));
    // The UIDs now kept in the store are not found by the search.
    EXPECT_EQ(run({"contacts", "search", "urn:uuid"}).code, 6);

    // Every UID is kept now: the same file again, and the store stays as it is.
    const auto withUids = snapshot();
    const QString again = tmp.path() + "/again.vcf";
    // The group is named with a closing slash this time, as the list prints it, and has to mean
    // the same group.
    CliRun second = run({"contacts", "export", "--format", "vcard", "--group", "朋友/", again});
    ASSERT_EQ(second.code, 0) << S(second.err);
    // Equal bytes need the same UIDs as before and nothing in the file that changes from run to
    // run, such as the time of the export.
    EXPECT_EQ(ReadWholeFile(again), ReadWholeFile(file));
    EXPECT_EQ(snapshot(), withUids);

    // The UIDs in the file lead back to the two rows they came from, so both are updated in place
    // and none is added. The search below finds 王五 once and still in his group.
    CliRun im = run({"contacts", "import", file, "--policy", "overwrite", "--json"});
    ASSERT_EQ(im.code, 0) << S(im.err);
    const QJsonObject result = QJsonDocument::fromJson(im.out.toUtf8()).object();
    EXPECT_EQ(result["added"].toInt(), 0);
    EXPECT_EQ(result["updated"].toInt(), 2);
    EXPECT_TRUE(im.err.contains("导入结果：新增 0 条，更新 2 条，失败 0 条。")) << S(im.err);
    EXPECT_EQ(lines(run({"contacts", "search", "55501"}).out), QStringList({"朋友/王五"}));

    // A group that does not exist is "not found" with code 6, which differs from the wrong use of
    // options with code 2 in the next lines.
    EXPECT_EQ(run({"contacts", "export", "--format", "vcard", "--group", "无此组", file, "--force"}).code, 6);
    // Each command is wrong in one way: --group with a format other than vCard, a vCard version
    // that is not offered, and an import format that exists for exports only.
    for (const QStringList& args : QList<QStringList>{{"contacts", "export", "--format", "csv", "--group", "朋友", file},
                                                      {"contacts", "export", "--format", "vcard", "--vcard-version", "5", file},
                                                      {"contacts", "import", file, "--format", "html"}})
        EXPECT_EQ(run(args).code, 2) << S(args.join(' '));
}

TEST_F(CliProgramTest, ExportKeepsAnExistingFileUnlessForced)
{
    const QString file = tmp.path() + "/page.htm";
    AtomicWriteFile(file, "keep me");
    CliRun refused = run({"contacts", "export", "--format", "html", file});
    // The refusal names the option that would allow the overwrite, and the existing file keeps its
    // bytes.
    EXPECT_EQ(refused.code, 5);
    EXPECT_TRUE(refused.err.contains("--force")) << S(refused.err);
    EXPECT_EQ(ReadWholeFile(file), QByteArray("keep me"));

    CliRun forced = run({"contacts", "export", "--format", "html", "--force", file});
    ASSERT_EQ(forced.code, 0) << S(forced.err);
    const QString page = QString::fromUtf8(ReadWholeFile(file));
    EXPECT_TRUE(page.contains("<table")) << S(page.left(200));
    EXPECT_TRUE(page.contains("<td>王五</td>"));
}

// The program holds its instance lock for its whole run; imports write
// beside it under the save lock, and only a restore is refused.
TEST_F(CliProgramTest, ImportsRunBesideTheProgramAndOnlyARestoreIsRefused)
{
    // Made before the lock is taken, so that the later refusal can come from nothing but the
    // running program.
    const QString archive = backupNow();
    const QString contacts = tmp.path() + "/new.csv";
    AtomicWriteFile(contacts, "名称,手机\n新人,123\n");
    const QString passwords = tmp.path() + "/pw.csv";
    AtomicWriteFile(passwords,
                    "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
                    "Work,,login,Jira,,,0,https://jira.example,jo,jira-pw,\n");
    // Held in the test process during all the runs below. The command is another process and so
    // meets the lock just as it would meet the program's.
    FileLock program(lockPath());
    ASSERT_EQ(program.TryLock(), FileLock::Result::Acquired);

    CliRun imported = run({"contacts", "import", contacts});
    ASSERT_EQ(imported.code, 0) << S(imported.err);
    EXPECT_EQ(lines(run({"contacts", "search", "新人"}).out), QStringList({"新人"}));
    CliRun box = run({"passbox", "import", passwords});
    ASSERT_EQ(box.code, 0) << S(box.err);
    EXPECT_TRUE(lines(run({"passbox", "list"}).out).contains("Work/Jira"));
    EXPECT_FALSE(FileLock::IsHeldElsewhere(SaveLockPath(data))) << "the save lock only while writing";

    // The whole per-user folder is compared, since a restore refused too late could have unpacked
    // something beside the data folder.
    const auto before = treeSnapshot();
    CliRun refused = run({"restore", archive});
    EXPECT_EQ(refused.code, 4);
    EXPECT_TRUE(refused.err.contains("正在运行")) << S(refused.err);
    EXPECT_EQ(treeSnapshot(), before);
}

// Two imports started at the same moment from sessions with different
// runtime folders, while the program runs: the save lock beside the data
// folder puts one after the other, from reading the store to writing it,
// and both land.
TEST_F(CliProgramTest, TwoImportsAtOnceFromDifferentSessionsBothLand)
{
    QByteArray a("名称,手机\n");
    QByteArray b("名称,手机\n");
    // The two lists share no name, so the rule for duplicates skips nothing, and each file must
    // add its full 300 contacts.
    for (int i = 0; i < 300; ++i) {
        a += "甲" + QByteArray::number(i) + ",1" + QByteArray::number(i) + "\n";
        b += "乙" + QByteArray::number(i) + ",2" + QByteArray::number(i) + "\n";
    }
    const QString fileA = tmp.path() + "/a.csv";
    const QString fileB = tmp.path() + "/b.csv";
    AtomicWriteFile(fileA, a);
    AtomicWriteFile(fileB, b);

    // Another writer holds the save lock while both start, so both reach the
    // store while the other is on its way too.
    FileLock program(lockPath());
    ASSERT_EQ(program.TryLock(), FileLock::Result::Acquired);
    // Held through a pointer, so that reset() can let both imports go at the same moment.
    auto writer = std::make_unique<FileLock>(SaveLockPath(data));
    ASSERT_EQ(writer->TryLock(), FileLock::Result::Acquired);
    std::vector<std::unique_ptr<QProcess>> imports;
    // Each import gets a runtime folder of its own. A lock kept in that folder would not be seen
    // by the other session, so the two can exclude each other only through the lock beside the
    // data.
    for (const auto& [file, session] : {std::pair{fileA, QStringLiteral("runA")}, std::pair{fileB, QStringLiteral("runB")}}) {
        const QString run = tmp.path() + "/" + session;
        ASSERT_TRUE(QDir().mkpath(run));
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", tmp.path() + "/share");
        env.insert("XDG_RUNTIME_DIR", run);
        p->setProcessEnvironment(env);
        p->start(cliPath(), {"contacts", "import", "--json", file});
        ASSERT_TRUE(p->waitForStarted(10000));
        p->write((kPassword + "\n").toUtf8());
        // Waits until the password has left this process before the channel is closed.
        p->waitForBytesWritten(10000);
        p->closeWriteChannel();
        imports.push_back(std::move(p));
    }
#ifdef Q_OS_LINUX
    // Both are past the password once each sleeps between its tries of the
    // save lock (the only sleep of an import); where the kernel does not say
    // what a process waits in, a few seconds do.
    auto waitsForSaveLock = [](const QProcess& p) {
        // Linux names in this file the kernel function a process sleeps in; a timed sleep shows up
        // as a name with "nanosleep" in it.
        QFile wchan(QStringLiteral("/proc/%1/wchan").arg(p.processId()));
        return wchan.open(QIODevice::ReadOnly) && wchan.readAll().contains("nanosleep");
    };
    // The first process of the system sleeps somewhere: a kernel that tells
    // names that place.
    QFile initWaits(QStringLiteral("/proc/1/wchan"));
    // The file reads as "0" if the process is not waiting or the kernel hides the name. So process
    // 1 is asked first, which decides between watching the two imports and a plain wait.
    const bool kernelTells = initWaits.open(QIODevice::ReadOnly) && initWaits.readAll() != "0";
    if (kernelTells) {
        QElapsedTimer waited;
        waited.start();
        // Each import derives the login key first: seconds apiece on a busy machine.
        while (!(waitsForSaveLock(*imports[0]) && waitsForSaveLock(*imports[1])) && waited.elapsed() < 60000)
            QThread::msleep(5);
        EXPECT_TRUE(waitsForSaveLock(*imports[0]) && waitsForSaveLock(*imports[1]));
    } else {
        QThread::msleep(3000);
    }
    QThread::msleep(300);
#endif
    // The save lock has been held since before the start, so an import that had already ended
    // would have written without it.
    EXPECT_EQ(imports[0]->state(), QProcess::Running) << "an import waits for the save lock";
    writer.reset();
    for (auto& p : imports) {
        ASSERT_TRUE(p->waitForFinished(120000));
        EXPECT_EQ(p->exitCode(), 0) << S(QString::fromUtf8(p->readAllStandardError()));
        // The figure comes from each import's own report; whether the one overwrote the other
        // shows only in the list below.
        EXPECT_TRUE(p->readAllStandardOutput().contains("\"imported\":300"));
    }
    const QStringList listed = lines(run({"contacts", "list"}).out);
    for (const char* name : {"甲0", "甲299", "乙0", "乙299"})
        EXPECT_TRUE(listed.contains(QString::fromUtf8(name))) << name;
    // Imported contacts stand at the top level, so their lines are just the name: 300 of each
    // letter make 600. If both had read the store before either wrote, the later write would leave
    // about half of them.
    EXPECT_EQ(listed.filter(QRegularExpression("^[甲乙][0-9]+$")).size(), 600);
    EXPECT_EQ(lines(run({"contacts", "search", "赵六"}).out), QStringList({"赵六"})) << "what was there stays";
}

// The program's own code (start-up, login, main window, periodic save, file
// watcher) runs in another session, with a login from standard input and an
// edit of its own not yet saved. An import started beside it lands, is
// merged into the program's next periodic save, and survives its close.
TEST_F(CliProgramTest, AnImportBesideTheRunningProgramSurvivesItsSaves)
{
    // The helper is expected beside the test's own binary. A build without the program's window
    // does not make it, and then the test is skipped and not failed.
    const QString helper = QCoreApplication::applicationDirPath() + "/program_beside_cli";
    if (!QFileInfo::exists(helper))
        GTEST_SKIP() << "the program's folders are not part of this build";
    const QString control = tmp.path() + "/control";
    const QString session = tmp.path() + "/program-session";
    ASSERT_TRUE(QDir().mkpath(control));
    ASSERT_TRUE(QDir().mkpath(session));
    // A runtime folder is meant to be open to its owner alone, and Qt complains about wider
    // permissions.
    QFile::setPermissions(session, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Looks for the named file every 20 ms until the time is up. It looks once more at the end, so
    // a file that appears at the last moment still counts.
    auto waitFor = [&control](const char* name, int ms) {
        QElapsedTimer waited;
        waited.start();
        while (!QFileInfo::exists(control + "/" + name) && waited.elapsed() < ms)
            QThread::msleep(20);
        return QFileInfo::exists(control + "/" + name);
    };
    // An empty file is the whole message: the helper polls the control folder for the name and
    // does not read the content.
    auto touch = [&control](const char* name) { AtomicWriteFile(control + "/" + name, QByteArray()); };

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", tmp.path() + "/share");
    env.insert("XDG_RUNTIME_DIR", session);
    // Lets the main window run on a machine without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(helper, {control});
    ASSERT_TRUE(program.waitForStarted(10000));
    program.write((kPassword + "\n").toUtf8());
    program.waitForBytesWritten(10000);
    program.closeWriteChannel();
    // Ends the helper if an ASSERT leaves the test early; after a normal close it finds nothing to
    // do. It is declared after the process, so it runs before the QProcess itself is destroyed and
    // while the folders still exist.
    struct Stop {
        QProcess& p;
        ~Stop()
        {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(10000);
            }
        }
    } stop{program};
    ASSERT_TRUE(waitFor("ready", 60000)) << S(QString::fromUtf8(program.readAllStandardError()));
    EXPECT_TRUE(FileLock::IsHeldElsewhere(lockPath())) << "the program holds its instance lock";
    // The edit is made in the program's memory through its table, before the import starts, so the
    // two changes come from different writers and concern different rows.
    touch("edit");
    ASSERT_TRUE(waitFor("edited", 60000));

    const QString file = tmp.path() + "/new.csv";
    AtomicWriteFile(file, "名称,手机\n新人,123\n");
    CliRun imported = run({"contacts", "import", file});
    ASSERT_EQ(imported.code, 0) << S(imported.err);
    EXPECT_TRUE(imported.err.contains("成功导入记录 1 条")) << S(imported.err);

    // The program saves every ten seconds; its save merges the import first.
    const QString store = data + "Contact.dat";
    // The identity of the file as the import left it. The loop below waits for it to change, which
    // means that the program has written its own version.
    const FileIdentity afterImport = IdentityOf(store);
    QElapsedTimer waited;
    waited.start();
    // Forty seconds give room for several of the ten-second saves on a slow machine.
    while (IdentityOf(store) == afterImport && waited.elapsed() < 40000)
        QThread::msleep(100);
    ASSERT_NE(IdentityOf(store), afterImport) << "the program saved";
    // Both changes must be in the store now: the contact from the import and the phone number from
    // the program's edit.
    EXPECT_EQ(lines(run({"contacts", "search", "新人"}).out), QStringList({"新人"}));
    EXPECT_EQ(lines(run({"contacts", "search", "13900009999"}).out), QStringList({"赵六"}));

    // Closing saves once more, and this last save must not bring back the state from before the
    // import.
    touch("quit");
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0) << S(QString::fromUtf8(program.readAllStandardError()));
    EXPECT_EQ(lines(run({"contacts", "search", "新人"}).out), QStringList({"新人"}));
    EXPECT_EQ(lines(run({"contacts", "search", "13900009999"}).out), QStringList({"赵六"}));
    // A merge that took the edited row for a second contact would print the name twice.
    EXPECT_EQ(lines(run({"contacts", "search", "赵六"}).out), QStringList({"赵六"})) << "no conflict copy";

    // Both wrote under the ids this device keeps for them.
    TContactStore written(data, salt);
    written.OpenStore(SessionKeyFor(kPassword, ReadLoginKdf(*OpenConfiguration(data, 0, kPassword))));
    // The store lists the ids of those who wrote to it. Both roles of this device must be found
    // there, since a merge that mixed them up could not tell the two writers' changes apart.
    const std::vector<RowId> writers = ChunkOf(*written.Table(), false).writers;
    for (const WriterRole role : {WriterRole::Program, WriterRole::CommandLine})
        EXPECT_NE(std::find(writers.begin(), writers.end(), DeviceWriterId(appFolder(), role)), writers.end());
    written.ReleaseStore();
}

// A lock file that cannot be made is said as such, with a failure status,
// never as "the program is running".
TEST_F(CliProgramTest, UncreatableLockFilesAreReportedAsSuch)
{
    const QString file = tmp.path() + "/new.csv";
    AtomicWriteFile(file, "名称,手机\n新人,123\n");
    const QString passwords = tmp.path() + "/pw.csv";
    AtomicWriteFile(passwords,
                    "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
                    "Work,,login,Jira,,,0,https://jira.example,jo,jira-pw,\n");
    // The archive is made while the lock files can still be created, because the cases below take
    // that away.
    const QString archive = backupNow();
    const auto before = snapshot();
    struct Case {
        QString lockFile;
        QStringList args;
    } cases[] = {
        {SaveLockPath(data), {"contacts", "import", file}},
        {SaveLockPath(data), {"passbox", "import", passwords}},
        {lockPath(), {"restore", archive}},
        {SaveLockPath(data), {"restore", archive}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(S(c.args.join(' ') + " / " + c.lockFile));
        // Earlier runs may have left a plain lock file here, and mkpath cannot make a folder where
        // a file is in the way.
        QFile::remove(c.lockFile);
        ASSERT_TRUE(QDir().mkpath(c.lockFile));   // a folder where the lock file belongs
        CliRun r = run(c.args);
        EXPECT_EQ(r.code, 5);
        EXPECT_TRUE(r.err.contains(QDir::toNativeSeparators(c.lockFile))) << S(r.err);
        EXPECT_TRUE(r.err.contains("无法创建或锁定锁文件")) << S(r.err);
        // A lock that cannot be created says nothing about another process, so the user must not
        // be told to close a program that is not open.
        EXPECT_FALSE(r.err.contains("正在运行")) << S(r.err);
        EXPECT_EQ(snapshot(), before);
        // Removed again, so that the next case meets one blocked lock and not two.
        ASSERT_TRUE(QDir(c.lockFile).removeRecursively());
    }
    EXPECT_EQ(run({"contacts", "import", file}).code, 0) << "works again once the lock file can be made";
}

TEST_F(CliProgramTest, ImportRefusesAFileWithoutNameField)
{
    const QString file = tmp.path() + "/bad.csv";
    // The columns are known ones, but without 名称 no contact could get a name, so the whole file is
    // refused and no line is tried.
    AtomicWriteFile(file, "手机,QQ\n123,456\n");
    const auto before = snapshot();
    CliRun r = run({"contacts", "import", file});
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(r.err.contains("名称")) << S(r.err);
    EXPECT_EQ(snapshot(), before);
}

// The csv file is read while the password is tested: what the read found
// is told only after a login that passed.
TEST_F(CliProgramTest, AWrongPasswordTellsNothingOfTheImportFile)
{
    const QString noName = tmp.path() + "/no-name.csv";
    AtomicWriteFile(noName, "手机,QQ\n123,456\n");
    const QString good = tmp.path() + "/good.csv";
    AtomicWriteFile(good, "名称,手机\n新人,1\n");
    const auto before = snapshot();
    // Four kinds of file: one without the name column, a good one, a missing one and a device.
    // Under the wrong password all of them must give the same answer.
    for (const QString& file : {noName, good, tmp.path() + "/missing.csv", QStringLiteral("/dev/zero")}) {
        CliRun wrong = run({"contacts", "import", file}, "not the password\n");
        EXPECT_EQ(wrong.code, 1) << S(file);
        // The whole text is compared and not a part of it, so a hint about the file beside the
        // message would fail the test.
        EXPECT_EQ(wrong.err.trimmed(), QStringLiteral("密码错误。")) << S(wrong.err);
    }
    EXPECT_EQ(snapshot(), before);
    // The same missing file with the right password: now its absence is told, with the code for a
    // file problem and not the one for the login.
    CliRun right = run({"contacts", "import", tmp.path() + "/missing.csv"});
    EXPECT_EQ(right.code, 5);
    EXPECT_TRUE(right.err.contains(QStringLiteral("文件不存在"))) << S(right.err);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CliProgramTest, BackupWritesTheDialogsArchive)
{
    const QString folder = tmp.path() + "/backups";
    ASSERT_TRUE(EnsureFolder(folder));
    CliRun r = run({"backup", folder});
    ASSERT_EQ(r.code, 0) << S(r.err);
    const QString archive = r.out.trimmed();
    ASSERT_TRUE(QFileInfo(archive).isFile()) << S(archive);
    EXPECT_TRUE(QFileInfo(archive).fileName().startsWith("Quorvel_Data_"));
    const ArchiveTrailer trailer = ReadArchiveTrailer(archive);
    EXPECT_EQ(trailer.flag, kArchiveFlagDerived);
    // The hash lies readable in Config.db, so an archive must not open with it; the key comes from
    // the password and the trailer together.
    EXPECT_THROW(VerifyArchive(archive, hash), BackupError) << "the stored hash no longer opens an archive";
    QString archiveKey;
    ASSERT_TRUE(CheckArchivePassword(trailer, kPassword, &archiveKey));
    // The packed names are sorted and compared as a whole, so a lock file or any other stray file
    // in the archive would show.
    QStringList packed;
    for (const ArchiveEntry& e : VerifyArchive(archive, archiveKey))
        packed << e.path;
    packed.sort();
    EXPECT_EQ(packed, QStringList({"Config.db", "Contact.dat", "Passbox.dat"}));

    CliRun missing = run({"backup", tmp.path() + "/nowhere"});
    EXPECT_EQ(missing.code, 5);
    // A target folder that does not exist is refused and not created, so a mistyped path leaves
    // nothing behind.
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/nowhere"));
}

// A Config.db the program refuses to open, as a damaged disk leaves it.
void DamageConfig(const QString& dataFolder)
{
    // The length is given because the text holds a zero byte, at which the constructor would
    // otherwise stop. 15 is the size of the literal: eleven characters, three more bytes and the
    // closing zero.
    AtomicWriteFile(dataFolder + "Config.db", QByteArray("not a table\0\x13\x7f", 15));
}

TEST_F(CliProgramTest, RestoreBringsBackTheBackupOverAnUnreadableConfig)
{
    const QString archive = backupNow();
    const auto backedUp = snapshot();
    // Changed since the backup, then the record is damaged: nothing opens.
    const QString file = tmp.path() + "/new.csv";
    AtomicWriteFile(file, "名称,手机\n新人,123\n");
    ASSERT_EQ(run({"contacts", "import", file}).code, 0);
    DamageConfig(data);
    CliRun locked = run({"contacts", "list"});
    ASSERT_EQ(locked.code, 3);
    EXPECT_TRUE(locked.err.contains("无法读取配置文件")) << S(locked.err);
    // Taken after the damage, so it holds the broken record, the store with the new contact and
    // the copy made before the import. The kept folder must match it in full.
    const auto damaged = snapshot();

    CliRun r = run({"restore", archive});
    ASSERT_EQ(r.code, 0) << S(r.err);
    // The comparison covers the list of files as well: the copy that the import left was not in
    // the backup, so it must be gone from the restored folder.
    EXPECT_EQ(snapshot(), backedUp);
    // Masks out every right of group and others; what is left must be empty, so the folder that
    // was put in place is open to its owner alone.
    EXPECT_EQ(QFileInfo(data).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup |
                                                QFile::WriteOther | QFile::ExeGroup | QFile::ExeOther),
              QFile::Permissions());

    // The replaced folder, damaged record and all, is kept beside and named.
    ASSERT_EQ(keptBeside().size(), 1);
    const QString kept = appFolder() + "/" + keptBeside().front();
    EXPECT_EQ(r.out.trimmed(), QDir::toNativeSeparators(kept));
    EXPECT_TRUE(r.err.contains(QDir::toNativeSeparators(kept))) << S(r.err);
    EXPECT_EQ(snapshot(kept), damaged);

    // The program's data is back: the backup-time password opens it.
    EXPECT_EQ(run({"verify"}).code, 0);
    // Code 6 means that the store opened and the contact is not in it, since it was imported after
    // the backup.
    EXPECT_EQ(run({"contacts", "search", "新人"}).code, 6);
    EXPECT_EQ(lines(run({"contacts", "search", "55501"}).out), QStringList({"朋友/王五"}));
    EXPECT_FALSE(FileLock::IsHeldElsewhere(lockPath()));
}

TEST_F(CliProgramTest, RestoreNeedsNeitherConfigNorDataFolder)
{
    const QString folder = tmp.path() + "/backups";
    ASSERT_TRUE(EnsureFolder(folder));
    // Without hash and salt the archive is written without a password, which the flag in its
    // trailer confirms.
    const QString open = folder + "/" + MakeBackup(folder + "/", data, QString(), QString());
    ASSERT_EQ(ReadArchiveTrailer(open).flag, kArchiveFlagOpen);
    const QString guarded = backupNow();
    const auto backedUp = snapshot();

    // One way to lose the record, and whether a data folder is left for the restore to move aside.
    struct Case {
        const char* what;
        QString archive;
        QString stdinText;
        std::function<void()> damage;
        bool dataFolderLeft;
    };
    // The password for a restore is checked against the archive and not against the device's
    // record, so both cases must work. The restore of the first case leaves a complete folder for
    // the second one to damage.
    const Case cases[] = {
        {"Config.db missing", guarded, kPassword + "\n", [&] { QFile::remove(data + "Config.db"); }, true},
        {"no data folder", guarded, kPassword + "\n", [&] { QDir(data).removeRecursively(); }, false},
    };
    for (const Case& c : cases) {
        // Counted before each case, because the folder kept by an earlier case is still there and
        // only the growth matters.
        const int keptBefore = static_cast<int>(keptBeside().size());
        c.damage();
        CliRun r = run({"restore", c.archive, "--json"}, c.stdinText);
        ASSERT_EQ(r.code, 0) << c.what << S(r.err);
        EXPECT_EQ(snapshot(), backedUp) << c.what;
        const QJsonObject done = QJsonDocument::fromJson(r.out.toUtf8()).object();
        EXPECT_EQ(done["files"].toInt(), 3) << c.what;
        EXPECT_EQ(keptBeside().size(), keptBefore + (c.dataFolderLeft ? 1 : 0)) << c.what;
        // With no data folder there was nothing to keep, so the result names no previous folder
        // instead of one that does not exist.
        EXPECT_EQ(done["previousData"].toString().isEmpty(), !c.dataFolderLeft) << c.what;
    }

    // An archive without password is refused: the program never writes one.
    DamageConfig(data);
    const auto damaged = snapshot();
    // The record is damaged here too, yet an unprotected archive is not taken as a way out, and
    // the damaged data stays as it was.
    CliRun r = run({"restore", open}, QString());
    EXPECT_EQ(r.code, 3) << S(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("没有密码保护"))) << S(r.err);
    EXPECT_EQ(snapshot(), damaged);
}

TEST_F(CliProgramTest, RestoreWithAWrongPasswordOrABadArchiveChangesNothing)
{
    const QString archive = backupNow();
    // The login password was changed after the backup (a new record), and
    // that record is what must survive every refused restore.
    QFile::remove(data + "Config.db");
    // With the record gone, this makes a new one under another password, so the password of the
    // archive and that of the device now differ.
    OpenConfiguration(data, 0, "new password");
    const auto before = treeSnapshot();

    const QByteArray bytes = ReadWholeFile(archive);
    // Writes a changed copy beside the real archive and gives back its path, so the original stays
    // intact for the successful restore at the end.
    auto copyWith = [&](const QString& name, const QByteArray& content) {
        QString path = tmp.path() + "/backups/" + name;
        AtomicWriteFile(path, content);
        return path;
    };
    QByteArray flipped = bytes;
    // One bit in the middle, so the archive keeps its size and its trailer, and the damage shows
    // only when the content is checked.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    QByteArray shortened = bytes;
    // 64 bytes are taken from the middle, so the file still ends with a valid trailer and the
    // password check passes; the loss has to be found in the packed data.
    shortened.remove(shortened.size() / 2, 64);   // the trailer stays intact
    struct Case {
        const char* what;
        QString archive;
        QString stdinText;
        int code;
    };
    // Password problems give code 1 and archive problems code 3. Today's password fails although
    // it opens the device's own record, since the archive goes by the password of its own time.
    const Case cases[] = {
        {"today's password", archive, "new password\n", 1},
        {"no password line", archive, QString(), 1},
        {"one byte changed", copyWith("Quorvel_Data_flipped.bak", flipped), kPassword + "\n", 3},
        {"bytes cut out", copyWith("Quorvel_Data_short.bak", shortened), kPassword + "\n", 3},
        {"not an archive", copyWith("Quorvel_Data_text.bak", "名称,手机\n"), kPassword + "\n", 3},
        {"no such file", tmp.path() + "/backups/none.bak", kPassword + "\n", 3},
        {"a folder", tmp.path() + "/backups", kPassword + "\n", 3},
    };
    for (const Case& c : cases) {
        CliRun r = run({"restore", c.archive}, c.stdinText);
        EXPECT_EQ(r.code, c.code) << c.what << S(r.err);
        EXPECT_TRUE(r.out.isEmpty()) << c.what;
        EXPECT_FALSE(r.err.isEmpty()) << c.what;
        // Compared after each case, so anything unpacked before the refusal and not cleared away
        // would be found with the case that left it.
        EXPECT_EQ(treeSnapshot(), before) << c.what;
    }
    EXPECT_TRUE(run({"restore", archive}, "new password\n").err.contains("密码错误"));

    // The password of the time of the backup is the one that opens it.
    CliRun r = run({"restore", archive});
    ASSERT_EQ(r.code, 0) << S(r.err);
    // The restored record belongs to the old password again, so the default password of run()
    // works once more.
    EXPECT_EQ(run({"contacts", "list"}).code, 0);
}

TEST_F(CliProgramTest, RestoreIsRefusedWhileTheProgramRunsAndHoldsTheLockItself)
{
    const QString archive = backupNow();
    const auto backedUp = snapshot();
    // Makes the present state differ from the backed-up one. The loop below needs this difference
    // to tell whether a restore has finished.
    DamageConfig(data);
    const auto before = treeSnapshot();
    {
        FileLock program(lockPath());
        ASSERT_EQ(program.TryLock(), FileLock::Result::Acquired);
        CliRun refused = run({"restore", archive});
        EXPECT_EQ(refused.code, 4);
        EXPECT_TRUE(refused.err.contains("正在运行")) << S(refused.err);
        EXPECT_EQ(treeSnapshot(), before);
    }

    // While it restores, the lock is the command's own, so a program started
    // then ends at once.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", tmp.path() + "/share");
    env.insert("XDG_RUNTIME_DIR", runtime);
    p.setProcessEnvironment(env);
    // Started by hand and not through run(), because the lock has to be watched while the command
    // is still working.
    p.start(cliPath(), {"restore", archive});
    ASSERT_TRUE(p.waitForStarted(10000));
    p.write((kPassword + "\n").toUtf8());
    p.closeWriteChannel();
    bool heldByRestore = false;
    bool programCouldStart = false;
    QElapsedTimer waited;
    waited.start();
    while (p.state() != QProcess::NotRunning && waited.elapsed() < 60000) {
        // Nothing but the command can hold it here.
        if (FileLock::IsHeldElsewhere(lockPath())) {
            heldByRestore = true;
            // The command may let the lock go between the look above and this
            // attempt: then it has finished, and the data folder is the
            // restored one.
            FileLock program(lockPath());
            // The alarming case is a lock that can be taken while the folder is not yet the
            // restored one: a program started then would open data in the middle of the swap. Once
            // the folder matches the backup, a free lock just means that the command is done. The
            // lock object goes at the end of each round, so the test does not keep the lock
            // itself.
            programCouldStart = programCouldStart || (program.TryLock() != FileLock::Result::Busy && snapshot() != backedUp);
        }
        // Waits a millisecond at most and lets QProcess notice the end of the command, without
        // which the state in the loop's condition would not change.
        p.waitForFinished(1);
    }
    ASSERT_EQ(p.state(), QProcess::NotRunning);
    EXPECT_EQ(p.exitCode(), 0) << S(QString::fromUtf8(p.readAllStandardError()));
    // Shows that the loop saw the lock held at least once; otherwise the next check would pass
    // without having tested anything.
    EXPECT_TRUE(heldByRestore);
    EXPECT_FALSE(programCouldStart);
    EXPECT_FALSE(FileLock::IsHeldElsewhere(lockPath()));
    EXPECT_EQ(run({"verify"}).code, 0);
}

TEST_F(CliProgramTest, RestoreFirstFinishesARestoreThatWasCutOff)
{
    const QString archive = backupNow();
    const auto backedUp = snapshot();
    const QString file = tmp.path() + "/new.csv";
    AtomicWriteFile(file, "名称,手机\n新人,123\n");
    ASSERT_EQ(run({"contacts", "import", file}).code, 0);
    // The state after the import, which differs from the backup. It is what the cut-off restore
    // moves aside, and it must still be found at the end.
    const auto changed = snapshot();
    ASSERT_NE(changed, backedUp);

    // An earlier restore died between its two folder moves: no data folder,
    // the unpacked one and the old one beside it.
    QString archiveKey;
    ASSERT_TRUE(CheckArchivePassword(ReadArchiveTrailer(archive), kPassword, &archiveKey));
    // The hook throws right after the old folder was moved away and before the new one took its
    // place, the moment at which no data folder exists.
    EXPECT_THROW(RestoreDataFolder(archive, data, archiveKey,
                                   [](RestoreStep step) {
                                       if (step == RestoreStep::OldMovedAside)
                                           throw RestoreAbandoned{};
                                   }),
                 RestoreAbandoned);
    ASSERT_FALSE(QFileInfo::exists(data));

    CliRun r = run({"restore", archive});
    ASSERT_EQ(r.code, 0) << S(r.err);
    EXPECT_TRUE(r.err.contains("上次被中断的恢复已先处理完毕")) << S(r.err);
    EXPECT_EQ(snapshot(), backedUp);
    // Both earlier folders are kept: the one the cut-off restore replaced
    // and the one it had put in place.
    std::vector<std::map<QString, QByteArray>> kept;
    for (const QString& name : keptBeside())
        kept.push_back(snapshot(appFolder() + "/" + name));
    // Two folders, because two restores replaced something: the finished earlier one put aside the
    // changed data, and the new one put aside what the earlier one had restored. Their names do
    // not settle the order, so both orders are accepted.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE((kept[0] == changed && kept[1] == backedUp) || (kept[1] == changed && kept[0] == backedUp));
    // Neither the unpacked folder nor the journal may stay, or the next start would take the
    // restore for one that is still unfinished.
    EXPECT_FALSE(QFileInfo::exists(appFolder() + "/Data.restoring"));
    EXPECT_FALSE(QFileInfo::exists(appFolder() + "/Data.restore-journal"));
}

TEST_F(CliProgramTest, GenerateNeedsNoPasswordAndFollowsItsOptions)
{
    // Run without any input, so asking for the login password here would fail. The classes "ld"
    // stand for small letters and digits, as the patterns below require.
    CliRun r = run({"passbox", "generate", "--length", "40", "--classes", "ld", "--exclude-similar"}, QString());
    ASSERT_EQ(r.code, 0) << S(r.err);
    const QString password = r.out.trimmed();
    EXPECT_EQ(password.size(), 40);
    EXPECT_TRUE(password.contains(QRegularExpression("[0-9]")) && password.contains(QRegularExpression("[a-z]")));
    // One pattern for two rules: a character outside the chosen classes, or one of the look-alikes
    // 0, 1 and l, must not occur.
    EXPECT_FALSE(password.contains(QRegularExpression("[^a-z0-9]|[01l]"))) << S(password);
    EXPECT_TRUE(r.err.contains("熵")) << S(r.err);

    r = run({"passbox", "generate", "--words", "4", "--separator", "_", "--json"}, QString());
    ASSERT_EQ(r.code, 0) << S(r.err);
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(o["password"].toString().split('_').size(), 4);
    // A word picked from 7776 is worth log2(7776), about 12.92 bits, so four give about 51.7, just
    // above the 51.6 tested for. A shorter word list would fall below it.
    EXPECT_GT(o["entropyBits"].toDouble(), 4 * 12.9);   // at least 7 776 words
}

TEST_F(CliProgramTest, PassboxImportAddsEntriesAndABadFileChangesNothing)
{
    const QString file = tmp.path() + "/bitwarden.csv";
    {
        // The block closes the file before the command reads it; the bytes could otherwise still
        // sit in this process's buffer.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
                "Work,,login,Jira,,,0,https://jira.example,jo,jira-pw,\n"
                ",,login,GitHub,,,0,https://github.example,alice,other,\n"     // already in 网站
                ",,login,Forum,,,0,https://forum.example,alice,forum-pw,\n");
    }
    CliRun r = run({"passbox", "import", file, "--json"});
    ASSERT_EQ(r.code, 0) << S(r.err);
    const QJsonObject counts = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(counts["imported"].toInt(), 2);
    // GitHub counts as a duplicate although its password in the file is another one, so the
    // password takes no part in the comparison and the stored one stays.
    EXPECT_EQ(counts["skippedDuplicate"].toInt(), 1);
    EXPECT_TRUE(r.err.contains("请立即删除")) << S(r.err);
    CliRun list = run({"passbox", "list"});
    EXPECT_TRUE(lines(list.out).contains("Work/Jira")) << S(list.out);
    // An entry without a folder goes into a group named 导入, while one with a folder gets a group
    // of that name.
    EXPECT_TRUE(lines(list.out).contains("导入/Forum")) << S(list.out);
    EXPECT_EQ(lines(list.out).count("网站/GitHub"), 1);
    CliRun shown = run({"passbox", "show", "Work/Jira", "--show-password"});
    EXPECT_TRUE(shown.out.contains("密码：jira-pw")) << S(shown.out);

    // The same file again: all three are duplicates now.
    r = run({"passbox", "import", file, "--format", "bitwarden-csv"});
    ASSERT_EQ(r.code, 0) << S(r.err);
    // Jira and Forum have been in the box since the first run and GitHub from the start, which
    // makes three.
    EXPECT_TRUE(r.err.contains("导入了 0 个密码项，跳过重复的 3 个")) << S(r.err);

    // A broken quote in the last line: nothing at all is imported.
    const auto before = snapshot();
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::Append));
        // The quote before Broken is not closed. The good lines above it would be added under
        // "keep", so an unchanged store shows that the file is read to its end before anything is
        // stored. The contacts import differs here: it skips bad lines and takes the rest.
        f.write(",,login,\"Broken,,,0,x,y,z,\n");
    }
    r = run({"passbox", "import", file, "--duplicates", "keep"});
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(r.err.contains("格式有误")) << S(r.err);
    EXPECT_EQ(snapshot(), before);
    QFile::remove(file);
}

TEST_F(CliProgramTest, PassboxExportWritesEveryPasswordOwnerOnly)
{
    const QString target = tmp.path() + "/box.csv";
    CliRun r = run({"passbox", "export", target});
    ASSERT_EQ(r.code, 0) << S(r.err);
    EXPECT_TRUE(r.err.contains("明文")) << S(r.err);
    // The file holds each password in plain text, so neither group nor others may read it.
    EXPECT_EQ(QFileInfo(target).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());
    const QByteArray csv = ReadWholeFile(target);
    EXPECT_TRUE(csv.startsWith("\"Group\",\"Title\",\"Username\",\"Password\"")) << csv.constData();
    EXPECT_TRUE(csv.contains("\"Root/网站\",\"GitHub\",\"alice\",\"" + kEntryPassword.toUtf8() + "\""))
        << csv.constData();

    r = run({"passbox", "export", target, "--format", "keepass-xml"});
    // The file exists, so the export is refused even in another format, and the first export keeps
    // its bytes.
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(ReadWholeFile(target), csv);
    r = run({"passbox", "export", target, "--format", "keepass-xml", "--force"});
    ASSERT_EQ(r.code, 0) << S(r.err);
    EXPECT_TRUE(ReadWholeFile(target).contains("<KeePassFile>"));
    QFile::remove(target);
}

TEST_F(CliProgramTest, UsageErrorsExitTwoAndEveryCommandHasHelp)
{
    // Each list is wrong in its words alone, such as an unknown command, a missing argument, a
    // value out of range or options that exclude each other, so code 2 has to come before any file
    // is looked at. The names x.csv and a.bak need not exist for that.
    const QList<QStringList> wrong = {
        {},
        {"frobnicate"},
        {"contacts"},
        {"contacts", "export", "x.csv"},                     // no --format
        {"contacts", "export", "--format", "pdf", "x.csv"},
        {"contacts", "import", "x.csv", "--policy", "merge"},
        {"contacts", "search"},
        {"passbox", "list", "--show-password"},               // not this command's option
        {"passbox", "list", "--password", "secret"},          // never accepted
        {"verify", "extra"},
        {"restore"},
        {"restore", "a.bak", "b.bak"},
        {"restore", "a.bak", "--password", "secret"},
        {"passbox", "import", "x.csv", "--format", "csv"},
        {"passbox", "import", "x.csv", "--duplicates", "merge"},
        {"passbox", "export", "x.csv", "--format", "html"},
        {"passbox", "generate", "--length", "7"},
        {"passbox", "generate", "--classes", "x"},
        {"passbox", "generate", "--words", "4", "--length", "20"},
    };
    for (const QStringList& args : wrong) {
        CliRun r = run(args);
        EXPECT_EQ(r.code, 2) << S(args.join(' '));
        EXPECT_FALSE(r.err.isEmpty());
    }
    // The option parser's refusals speak the user's language and name the option.
    const QList<std::pair<QStringList, QString>> refusals = {
        {{"contacts", "list", "--json=1"}, QStringLiteral("未知选项：--json=1")},
        {{"contacts", "list", "-x"}, QStringLiteral("未知选项：-x")},
        {{"contacts", "list", "--colour"}, QStringLiteral("未知选项：--colour")},
        {{"contacts", "export", "x.csv", "--format"}, QStringLiteral("选项 --format 缺少取值。")},
    };
    for (const auto& [args, message] : refusals) {
        CliRun r = run(args);
        EXPECT_EQ(r.code, 2) << S(args.join(' '));
        EXPECT_TRUE(r.err.contains(message)) << S(r.err);
    }

    CliRun main = run({"--help"}, QString());
    EXPECT_EQ(main.code, 0);
    EXPECT_TRUE(main.out.contains("退出状态")) << S(main.out);
    // Every command's line keeps its name apart from its summary.
    static const QRegularExpression named(QStringLiteral("^  (contacts|passbox) [a-z-]+ +\\S"));
    for (const QString& line : main.out.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("  contacts ")) || line.startsWith(QLatin1String("  passbox "))) {
            EXPECT_TRUE(named.match(line).hasMatch()) << S(line);
        }
    }
    for (const QStringList& args : QList<QStringList>{{"contacts", "export"}, {"contacts", "import"},
                                                       {"contacts", "list"}, {"contacts", "search"},
                                                       {"passbox", "list"}, {"passbox", "search"},
                                                       {"passbox", "show"}, {"passbox", "generate"},
                                                       {"passbox", "import"}, {"passbox", "export"},
                                                       {"backup"}, {"verify"},
                                                       {"restore"}}) {
        // Help is asked without a password and without the arguments the command needs, so it has
        // to be answered before either of them is missed.
        CliRun h = run(args + QStringList{"--help"}, QString());
        EXPECT_EQ(h.code, 0) << S(args.join(' '));
        EXPECT_TRUE(h.out.contains("用法：nimbrel-cli " + args.join(' '))) << S(h.out);
    }
}

} // namespace
