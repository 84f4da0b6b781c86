// The Debian package as a user gets it: built by tools/package.sh, checked
// for what the package manager needs, unpacked into a scratch root (never
// installed on this machine), and its programs run from there: nimbrel-cli,
// the program under a display of its own up to its login window, and the
// restart through the installed companion.

#include "core/AssistQueue.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

using namespace nimbrel;

namespace {

QString Q(const char* s)
{
    return QString::fromUtf8(s);
}

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

ToolRun RunTool(const QString& program, const QStringList& args, int timeoutMs = 60000,
                const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    ToolRun r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = Q("timed out");
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The package, built once for all tests of this file, and its unpacked tree.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(scratch->isValid());
        // The package is built from the sources into a build folder of its
        // own beside the test build, so a second run only rebuilds changes.
        const ToolRun built =
            RunTool(Q("bash"), {Q(NIMBREL_SOURCE_DIR "/tools/package.sh"), Q(NIMBREL_PACKAGE_BUILD_DIR)}, 50 * 60 * 1000);
        ASSERT_EQ(built.exitCode, 0) << built.err.toStdString();
        deb = built.out.trimmed().split(QLatin1Char('\n')).last();
        ASSERT_TRUE(deb.endsWith(Q(".deb")) && QFileInfo::exists(deb)) << built.out.toStdString();
        root = scratch->filePath(Q("root"));
        const ToolRun unpacked = RunTool(Q("dpkg"), {Q("-x"), deb, root});
        ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err.toStdString();
    }
    static void TearDownTestSuite() { scratch.reset(); }

    void SetUp() override
    {
        if (deb.isEmpty() || root.isEmpty())
            GTEST_SKIP() << "the package was not built (see the first failure)";
    }

    static QString Installed(const char* relative) { return root + Q("/usr/") + Q(relative); }

    static inline std::unique_ptr<QTemporaryDir> scratch;
    static inline QString deb;
    static inline QString root;
};

TEST_F(Package, ControlDataAndFileModesAreThoseOfASystemPackage)
{
    const ToolRun depends = RunTool(Q("dpkg-deb"), {Q("-f"), deb, Q("Depends")});
    ASSERT_EQ(depends.exitCode, 0);
    // From the built programs, not written by hand.
    for (const char* library : {"libqt6widgets6", "libqt6network6", "libqt6svg6", "libsodium23", "libc6"})
        EXPECT_TRUE(depends.out.contains(Q(library))) << library << " in " << depends.out.toStdString();

    // Every entry belongs to root, folders and programs 0755, the rest 0644.
    const ToolRun listing = RunTool(Q("dpkg-deb"), {Q("-c"), deb});
    ASSERT_EQ(listing.exitCode, 0);
    const QStringList programs = {Q("./usr/bin/nimbrel"), Q("./usr/bin/nimbrel-cli"), Q("./usr/libexec/nimbrel/Assist"),
                                  Q("./usr/libexec/nimbrel/Uninst")};
    int entries = 0;
    int programsSeen = 0;
    for (const QString& line : listing.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QRegularExpression(Q("\\s+")));
        ASSERT_GE(f.size(), 6) << line.toStdString();
        const QString& mode = f[0];
        const QString& path = f[5];
        ++entries;
        EXPECT_EQ(f[1], Q("root/root")) << line.toStdString();
        if (mode.startsWith(QLatin1Char('d'))) {
            EXPECT_EQ(mode, Q("drwxr-xr-x")) << line.toStdString();
        } else if (programs.contains(path)) {
            ++programsSeen;
            EXPECT_EQ(mode, Q("-rwxr-xr-x")) << line.toStdString();
        } else {
            EXPECT_EQ(mode, Q("-rw-r--r--")) << line.toStdString();
        }
    }
    EXPECT_GT(entries, 20);
    EXPECT_EQ(programsSeen, programs.size());
}

TEST_F(Package, DesktopEntryMetainfoIconsAndManualPagesAreThere)
{
    const QString id = Q("example.nimbrel.Nimbrel");
    const ToolRun desktop = RunTool(Q("desktop-file-validate"), {Installed("share/applications/") + id + Q(".desktop")});
    EXPECT_EQ(desktop.exitCode, 0) << desktop.out.toStdString() << desktop.err.toStdString();
    const ToolRun metainfo =
        RunTool(Q("appstreamcli"), {Q("validate"), Q("--no-net"), Installed("share/metainfo/") + id + Q(".metainfo.xml")});
    EXPECT_EQ(metainfo.exitCode, 0) << metainfo.out.toStdString() << metainfo.err.toStdString();

    EXPECT_TRUE(QFileInfo::exists(Installed("share/icons/hicolor/scalable/apps/") + id + Q(".svg")));
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString png = Installed("share/icons/hicolor/") + QStringLiteral("%1x%1/apps/").arg(size) + id + Q(".png");
        const QImage image(png);
        EXPECT_EQ(image.size(), QSize(size, size)) << png.toStdString();
        // Drawn, not blank: the tile's centre is opaque.
        if (!image.isNull()) {
            EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << png.toStdString();
        }
    }
    for (const char* page : {"share/man/man1/nimbrel.1.gz", "share/man/man1/nimbrel-cli.1.gz"})
        EXPECT_TRUE(QFileInfo::exists(Installed(page))) << page;
    EXPECT_TRUE(QFileInfo::exists(Installed("share/doc/nimbrel/copyright")));
}

TEST_F(Package, TheInstalledProgramsFindTheirParts)
{
    const ProgramLayout layout = LayoutFromProgramFolder(Installed("bin"));
    EXPECT_TRUE(layout.installed);
    EXPECT_EQ(layout.companionFolder, QDir::toNativeSeparators(QDir::cleanPath(Installed("libexec/nimbrel"))) + Q("/"));
    for (const QString& file : {layout.resourceFolder + Q("Skin/Skins.db"), layout.resourceFolder + Q("Help.html"),
                                layout.companionFolder + AssistProgramName(), layout.companionFolder + InstallerProgramName()})
        EXPECT_TRUE(QFileInfo(file).isFile()) << file.toStdString();

    const ToolRun version = RunTool(Installed("bin/nimbrel-cli"), {Q("--version")});
    EXPECT_EQ(version.exitCode, 0) << version.err.toStdString();
    EXPECT_EQ(version.out.trimmed(), Q("nimbrel-cli " NIMBREL_VERSION_TEXT));
}

// A display of the test's own, on a number the X server picks, stopped by
// its process id.
class OwnDisplay {
public:
    OwnDisplay()
    {
        m_server.start(Q("Xvfb"), {Q("-displayfd"), Q("1"), Q("-screen"), Q("0"), Q("1280x800x24"), Q("-nolisten"), Q("tcp")});
        if (!m_server.waitForStarted(10000))
            return;
        // Seconds on a busy machine.
        for (QDeadlineTimer deadline(60000); m_display.isEmpty() && !deadline.hasExpired();) {
            if (m_server.state() != QProcess::Running)
                return;
            m_server.waitForReadyRead(100);
            const QByteArray line = m_server.readAllStandardOutput().trimmed();
            if (!line.isEmpty())
                m_display = Q(":") + QString::fromLatin1(line);
        }
    }
    ~OwnDisplay()
    {
        m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
        m_server.waitForFinished(5000);
    }
    QString Name() const { return m_display; }

    // Looks at least once, then until the time is up, for a visible window
    // whose title matches the pattern (Qt may append the program's name).
    bool WaitForWindow(const QString& titlePattern, int timeoutMs) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(Q("DISPLAY"), m_display);
        for (int waited = 0;; waited += 250) {
            const ToolRun found = RunTool(Q("xdotool"), {Q("search"), Q("--onlyvisible"), Q("--name"), titlePattern}, 10000, env);
            if (found.exitCode == 0 && !found.out.trimmed().isEmpty())
                return true;
            if (waited >= timeoutMs)
                return false;
            QThread::msleep(250);
        }
    }

private:
    QProcess m_server;
    QString m_display;
};

// A user of the installed program: home, data and runtime folders of their own.
struct User {
    User()
    {
        for (const char* d : {"home", "data", "config", "cache", "run"})
            QDir().mkpath(dir.filePath(Q(d)));
        QFile::setPermissions(dir.filePath(Q("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QProcessEnvironment Environment(const QString& display) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(Q("HOME"), dir.filePath(Q("home")));
        env.insert(Q("XDG_DATA_HOME"), dir.filePath(Q("data")));
        env.insert(Q("XDG_CONFIG_HOME"), dir.filePath(Q("config")));
        env.insert(Q("XDG_CACHE_HOME"), dir.filePath(Q("cache")));
        env.insert(Q("XDG_RUNTIME_DIR"), dir.filePath(Q("run")));
        env.insert(Q("DISPLAY"), display);
        env.insert(Q("QT_QPA_PLATFORM"), Q("xcb"));
        return env;
    }
    QString AppFolder() const { return dir.filePath(Q("data/Quorvel/")); }
    QTemporaryDir dir;
};

// Ends a program the test started, by its process id, and anything it
// started in turn is found by its lock: the program runs once per user.
void Stop(QProcess& p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(5000))
        p.kill();
    p.waitForFinished(5000);
}

TEST_F(Package, TheInstalledProgramStartsToItsLoginWindowAndNeverOffersToInstallAnUpdate)
{
    OwnDisplay display;
    ASSERT_FALSE(display.Name().isEmpty()) << "Xvfb did not start";
    User user;
    // An update another build left staged: a package build neither asks nor
    // hands it to the installer, whose files belong to the package manager.
    QDir().mkpath(user.AppFolder() + Q("Update"));
    QFile staged(user.AppFolder() + Q("Update/Update.dat"));
    ASSERT_TRUE(staged.open(QIODevice::WriteOnly));
    staged.write("nimbrel\r\n");
    staged.close();

    QProcess program;
    program.setProcessEnvironment(user.Environment(display.Name()));
    program.start(Installed("bin/nimbrel"), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    EXPECT_TRUE(display.WaitForWindow(Q("^登录"), 60000)) << program.readAllStandardError().toStdString();
    EXPECT_FALSE(display.WaitForWindow(Q("^Nimbrel$"), 0)); // no question box beside it
    // The desktop finds the menu entry of a window by its class: the entry
    // names the class the program's windows carry.
    const QProcessEnvironment env = user.Environment(display.Name());
    const ToolRun window = RunTool(Q("xdotool"), {Q("search"), Q("--onlyvisible"), Q("--name"), Q("^登录")}, 10000, env);
    const ToolRun wmClass =
        RunTool(Q("xprop"), {Q("-id"), window.out.trimmed().split(QLatin1Char('\n')).value(0), Q("WM_CLASS")}, 10000, env);
    const QString windowClass = wmClass.out.section(QLatin1Char('"'), 3, 3); // WM_CLASS = "instance", "class"
    QFile entry(Installed("share/applications/example.nimbrel.Nimbrel.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QRegularExpression startupClass(Q("^StartupWMClass=(.*)$"), QRegularExpression::MultilineOption);
    EXPECT_EQ(startupClass.match(QString::fromUtf8(entry.readAll())).captured(1).toStdString(), windowClass.toStdString())
        << wmClass.out.toStdString();
    EXPECT_FALSE(windowClass.isEmpty()) << wmClass.out.toStdString() << wmClass.err.toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    EXPECT_TRUE(QFileInfo::exists(user.AppFolder() + Q("Update/Update.dat")));
    EXPECT_FALSE(QFileInfo::exists(user.AppFolder() + InstallerProgramName()));
    Stop(program);
}

TEST_F(Package, TheInstalledCompanionRestartsTheInstalledProgram)
{
    OwnDisplay display;
    ASSERT_FALSE(display.Name().isEmpty()) << "Xvfb did not start";
    User user;
    AssistTask restart;
    restart.kind = kAssistKindRestart;
    restart.message = Q("正在重新运行");
    restart.flag = true;
    restart.number = 1;
    restart.token = Q("t0ken");   // the hand-over's token, as the program passes it
    QDir().mkpath(user.AppFolder());
    AppendAssistTaskIn(user.AppFolder(), restart);

    QProcess assist;
    assist.setProcessEnvironment(user.Environment(display.Name()));
    assist.start(Installed("libexec/nimbrel/Assist"), {Q("--unattended"), Q("--task-token"), Q("t0ken")});
    ASSERT_TRUE(assist.waitForFinished(60000));
    EXPECT_EQ(assist.exitCode(), 0) << assist.readAllStandardError().toStdString();
    // The program it started (from /usr/bin beside it, not its own folder).
    EXPECT_TRUE(display.WaitForWindow(Q("^登录"), 60000));
    // Nothing of ours may outlive the test: the program holds its lock file
    // while it runs; its process id comes from the window it shows.
    QProcessEnvironment env = user.Environment(display.Name());
    const ToolRun pid =
        RunTool(Q("xdotool"), {Q("search"), Q("--onlyvisible"), Q("--name"), Q("^登录"), Q("getwindowpid")}, 10000, env);
    bool ok = false;
    const qint64 id = pid.out.trimmed().split(QLatin1Char('\n')).value(0).toLongLong(&ok);
    ASSERT_TRUE(ok && id > 1) << pid.out.toStdString() << pid.err.toStdString();
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(id)).symLinkTarget(),
              QFileInfo(Installed("bin/nimbrel")).canonicalFilePath());
    RunTool(Q("kill"), {QString::number(id)});
}

} // namespace
