// Folders, companion names, code pages and the autostart entry on the real
// system, with the XDG variables pointed at temporary folders.
#include "platform/AutoStart.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
public:
    // The old state is read in the initialiser list, before the body overwrites the variable.
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    // qgetenv returns an empty array both for an unset variable and for an empty one, so m_had
    // decides between restoring and removing. Nested objects for the same name unwind in reverse
    // order.
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// A file that cannot be opened reads as empty, so checks for expected content fail instead of
// crashing.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(Paths, AppDataFollowsXdgDataHome)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The value ends in a slash on purpose: AppDataRoot drops it, while PerUserFolder adds one
    // after the program name.
    ScopedEnv env("XDG_DATA_HOME", (tmp.path() + QStringLiteral("/data/")).toLocal8Bit());
    SystemPaths paths;
    EXPECT_EQ(paths.AppDataRoot(), tmp.path() + QStringLiteral("/data"));
    // Services() uses the real paths when nothing is scripted.
    EXPECT_EQ(PerUserFolder(QStringLiteral("Quorvel")), tmp.path() + QStringLiteral("/data/Quorvel/"));
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + QStringLiteral("/data/Quorvel")));   // not created
}

TEST(Paths, ProgramFolderIsTheRunningProgramsFolder)
{
    const QString folder = SystemPaths().ProgramFolder();
    EXPECT_TRUE(folder.endsWith(QLatin1Char('/')));
    // Canonical paths resolve symbolic links and the trailing slash, so two spellings of the same
    // folder compare equal.
    EXPECT_EQ(QFileInfo(folder).canonicalFilePath(),
              QFileInfo(QStringLiteral(NIMBREL_TEST_BIN_DIR)).canonicalFilePath());
}

TEST(Paths, TrailingSeparatorAndCompanionNames)
{
    EXPECT_EQ(WithTrailingSeparator(QStringLiteral("/a/b")), QStringLiteral("/a/b/"));
    EXPECT_EQ(WithTrailingSeparator(QStringLiteral("/a/b/")), QStringLiteral("/a/b/"));
    // An empty path stays empty; adding a separator would turn it into the root folder.
    EXPECT_EQ(WithTrailingSeparator(QString()), QString());
#ifdef Q_OS_WIN
    EXPECT_EQ(AssistProgramName(), QStringLiteral("Assist.exe"));
#else
    EXPECT_EQ(AssistProgramName(), QStringLiteral("Assist"));
    EXPECT_EQ(InstallerProgramName(), QStringLiteral("Uninst"));
    EXPECT_EQ(LangEditorProgramName(), QStringLiteral("LangEditor"));
#endif
}

TEST(SystemInfo, CodePageFromLocaleAndLanguageNumber)
{
    // Each locale is followed through both steps: zh_TW gives code page 950 and then language 1.
    // Locales other than Chinese give 65001 and language 2.
    struct Case {
        const char* locale;
        int codePage;
        int language;
    } cases[] = {
        {"zh_CN", 936, 0}, {"zh_SG", 936, 0}, {"zh", 936, 0},      {"zh_TW", 950, 1},
        {"zh_HK", 950, 1}, {"zh_MO", 950, 1}, {"en_US", 65001, 2}, {"ja_JP", 65001, 2},
        {"C", 65001, 2},
    };
    for (const Case& c : cases) {
        const int cp = CodePageForLocale(QLocale(QString::fromLatin1(c.locale)));
        EXPECT_EQ(cp, c.codePage) << c.locale;
        EXPECT_EQ(LanguageFromCodePage(cp), c.language) << c.locale;
    }
    // The script outweighs the territory: traditional Chinese in China gives 950, although zh_CN
    // gives 936.
    EXPECT_EQ(CodePageForLocale(QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript,
                                        QLocale::China)),
              950);
    // Code pages other than the two Chinese ones, even 0, fall back to language 2.
    EXPECT_EQ(LanguageFromCodePage(1252), 2);
    EXPECT_EQ(LanguageFromCodePage(0), 2);
#ifndef Q_OS_WIN
    EXPECT_EQ(RealSystemInfo().WindowsMajorVersion(), 10);
    EXPECT_EQ(RealSystemInfo().AnsiCodePage(), CodePageForLocale(QLocale::system()));
#endif
}

TEST(AutoStart, ExecArgumentQuoting)
{
    // Two layers of escaping are expected. Quoting puts a backslash before a double quote,
    // backtick, dollar sign or backslash, and the desktop file's string rules then double every
    // backslash. So a\b becomes a\\b and then a\\\\b. A percent sign is doubled because it would
    // start a field code, and a line break is written as \n because a real one would end the Exec
    // line.
    struct Case {
        const char* arg;
        const char* exec;   // as written after "Exec="
    } cases[] = {
        {"/usr/bin/nimbrel", R"("/usr/bin/nimbrel")"},
        {"/opt/my app/nimbrel", R"("/opt/my app/nimbrel")"},
        {R"(/opt/a"b/n)", R"("/opt/a\\"b/n")"},
        {"/opt/$HOME/n", R"("/opt/\\$HOME/n")"},
        {"/opt/`x`/n", R"("/opt/\\`x\\`/n")"},
        {R"(/opt/a\b/n)", R"("/opt/a\\\\b/n")"},
        {"/opt/100%/n", R"("/opt/100%%/n")"},
        {"/opt/a;b&c|d/n", R"("/opt/a;b&c|d/n")"},
        {"/opt/a\nb", R"("/opt/a\nb")"},
        {"/opt/中文/n", R"("/opt/中文/n")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuoteExecArgument(QString::fromUtf8(c.arg)), QString::fromUtf8(c.exec)) << c.arg;
}

#ifndef Q_OS_WIN
TEST(AutoStart, EntryIsWrittenOwnerOnlyAndRemoved)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The path follows this variable at the time of the call, so it must be set before the entry
    // is looked up.
    ScopedEnv env("XDG_CONFIG_HOME", (tmp.path() + QStringLiteral("/cfg")).toLocal8Bit());
    const QString entry = tmp.path() + QStringLiteral("/cfg/autostart/Nimbrel.desktop");
    ASSERT_EQ(AutoStartEntryPath(), entry);

    IAutoStart& autostart = *Services().autostart;
    EXPECT_FALSE(autostart.Exists());
    EXPECT_TRUE(autostart.Remove());   // nothing to remove is no failure

    // Neither cfg nor autostart exists yet, so Create has to make the folders as well as the file.
    ASSERT_TRUE(autostart.Create(QStringLiteral("/opt/my app/nimbrel")));
    EXPECT_TRUE(autostart.Exists());
    EXPECT_TRUE(QFile::permissions(entry).testFlags(QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_EQ(QFile::permissions(entry) &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              0);
    // Others may neither list nor enter the folder.
    EXPECT_EQ(QFile::permissions(tmp.path() + QStringLiteral("/cfg/autostart")) &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther),
              0);

    const QStringList lines = QString::fromUtf8(ReadAll(entry)).split(QLatin1Char('\n'));
    EXPECT_EQ(lines.value(0), QStringLiteral("[Desktop Entry]"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Type=Application")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Name=Nimbrel")));
    // The list is searched for a whole line, so nothing may follow the closing quote.
    EXPECT_TRUE(lines.contains(QStringLiteral("Exec=\"/opt/my app/nimbrel\"")));

    // Writing again replaces the entry; it does not add a second one.
    ASSERT_TRUE(autostart.Create(QStringLiteral("/usr/bin/nimbrel")));
    EXPECT_TRUE(QString::fromUtf8(ReadAll(entry)).contains(QStringLiteral("Exec=\"/usr/bin/nimbrel\"\n")));
    // Counting the files also shows that no temporary file is left beside the entry.
    EXPECT_EQ(QDir(tmp.path() + QStringLiteral("/cfg/autostart")).entryList(QDir::Files).size(), 1);

    EXPECT_TRUE(autostart.Remove());
    EXPECT_FALSE(autostart.Exists());
    EXPECT_FALSE(QFileInfo::exists(entry));
}

TEST(AutoStart, RelativeXdgConfigHomeFallsBackToHomeConfig)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ScopedEnv home("HOME", tmp.path().toLocal8Bit());
    // XDG paths must be absolute, so a relative one is ignored and HOME decides, which is why HOME
    // is redirected too.
    ScopedEnv cfg("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(AutoStartEntryPath(), tmp.path() + QStringLiteral("/.config/autostart/Nimbrel.desktop"));
    // This sets the variable to an empty value, which must act like a missing one. It is destroyed
    // before cfg, so the original value comes back last.
    ScopedEnv unset("XDG_CONFIG_HOME", QByteArray());
    EXPECT_EQ(AutoStartEntryPath(), tmp.path() + QStringLiteral("/.config/autostart/Nimbrel.desktop"));
}

TEST(AutoStart, UnwritableFolderReportsFailure)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // A file where the config folder should be: nothing can be created.
    QFile blocker(tmp.path() + QStringLiteral("/cfg"));
    // Opening for writing creates the file. A folder cannot be made below a regular file, whatever
    // rights the test runs with, so the failure does not depend on permission bits.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ScopedEnv env("XDG_CONFIG_HOME", (tmp.path() + QStringLiteral("/cfg")).toLocal8Bit());
    // Failure comes back as false, not as an exception, and no entry may be reported afterwards.
    EXPECT_FALSE(Services().autostart->Create(QStringLiteral("/usr/bin/nimbrel")));
    EXPECT_FALSE(Services().autostart->Exists());
}
#endif

// The parts of the program found from where a program file lies: a build
// tree (everything in one folder) and an installation under a prefix.
TEST(Paths, ProgramPartsAreFoundFromTheProgramsOwnFolder)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString base = QDir::toNativeSeparators(tmp.path() + QStringLiteral("/"));
    auto make = [&](const QString& relative) {
        const QString path = tmp.path() + QLatin1Char('/') + relative;
        if (relative.endsWith(QLatin1Char('/'))) {
            ASSERT_TRUE(QDir().mkpath(path));
            return;
        }
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    };
    make(QStringLiteral("build/bin/Skin/"));
    make(QStringLiteral("build/bin/") + MainProgramName());
    make(QStringLiteral("build/bin/") + AssistProgramName());
    make(QStringLiteral("prefix/bin/") + MainProgramName());
    make(QStringLiteral("prefix/libexec/nimbrel/") + AssistProgramName());
    make(QStringLiteral("prefix/share/nimbrel/Skin/"));
    // A program folder that holds skins of its own stays one folder, even
    // below a prefix with an installation in it.
    make(QStringLiteral("prefix/opt/Skin/"));
    make(QStringLiteral("prefix/opt/") + MainProgramName());
    make(QStringLiteral("lonely/") + AssistProgramName());

    auto n = [&](const char* relative) { return base + QDir::toNativeSeparators(QString::fromUtf8(relative)); };
    struct Case {
        const char* what;
        ProgramLayout layout;
        QString program, companions, resources;
        bool installed;
    };
    const Case cases[] = {
        {"build tree, from the program", LayoutFromProgramFolder(n("build/bin/")), n("build/bin/"), n("build/bin/"),
         n("build/bin/"), false},
        {"build tree, from a companion", LayoutFromCompanionFolder(n("build/bin")), n("build/bin/"), n("build/bin/"),
         n("build/bin/"), false},
        {"installed, from the program", LayoutFromProgramFolder(n("prefix/bin/")), n("prefix/bin/"), n("prefix/libexec/nimbrel/"),
         n("prefix/share/nimbrel/"), true},
        {"installed, from a companion", LayoutFromCompanionFolder(n("prefix/libexec/nimbrel/")), n("prefix/bin/"),
         n("prefix/libexec/nimbrel/"), n("prefix/share/nimbrel/"), true},
        {"own skins beside the program", LayoutFromProgramFolder(n("prefix/opt/")), n("prefix/opt/"), n("prefix/opt/"),
         n("prefix/opt/"), false},
        {"a companion with no program anywhere", LayoutFromCompanionFolder(n("lonely/")), n("lonely/"), n("lonely/"),
         n("lonely/"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.layout.programFolder, c.program);
        EXPECT_EQ(c.layout.companionFolder, c.companions);
        EXPECT_EQ(c.layout.resourceFolder, c.resources);
        EXPECT_EQ(c.layout.installed, c.installed);
    }
}

// The program, its update window and the installer name the staging folder
// through one function; a folder given with "/" keeps "/" so the installer's
// and the window's paths compare equal.
TEST(Paths, StagingFolderLiesInThePerUserFolder)
{
    const QString sep = QDir::separator();
    struct Case {
        QString perUser;
        QString staging;
    };
    const Case cases[] = {
        {QStringLiteral("/home/u/.local/share/Quorvel/"), QStringLiteral("/home/u/.local/share/Quorvel/Update/")},
        {QStringLiteral("/home/u/.local/share/Quorvel"),
         QStringLiteral("/home/u/.local/share/Quorvel") + sep + QStringLiteral("Update") + sep},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpdateStagingFolderIn(c.perUser), c.staging) << c.perUser.toStdString();

    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ScopedEnv env("XDG_DATA_HOME", tmp.path().toLocal8Bit());
    EXPECT_EQ(QDir::fromNativeSeparators(UpdateStagingFolder(QStringLiteral("Quorvel"))),
              tmp.path() + QStringLiteral("/Quorvel/Update/"));
}
