// tools/test.sh, which CI runs: whatever fails, the last lines of its log
// name it. The script runs in a copy of the repository's layout whose
// stages are small stand-ins: a build that makes a tiny CTest project with
// a passing, a failing and a timing-out test, fuzzing that finds something,
// a lint that complains; cmake and xvfb-run are stand-ins on the PATH.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <string>

namespace {

bool Write(const QString& path, const QByteArray& text, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
        return false;
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    return true;
}

struct ScriptRun {
    int code = -1;
    QStringList errorLines; // standard error, where the summary goes
    // The last `count` of them, one a line.
    std::string Last(qsizetype count) const
    {
        return errorLines.mid(std::max<qsizetype>(0, errorLines.size() - count)).join(u'\n').toStdString();
    }
};

class TestScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree.isValid());
        cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
        ASSERT_FALSE(cmake.isEmpty());
        QFile script(QStringLiteral(NIMBREL_SOURCE_DIR "/tools/test.sh"));
        ASSERT_TRUE(script.open(QIODevice::ReadOnly));
        ASSERT_TRUE(Write(Path("tools/test.sh"), script.readAll()));
        ASSERT_TRUE(Write(Path("project/CMakeLists.txt"),
                          "cmake_minimum_required(VERSION 3.20)\n"
                          "project(t NONE)\n"
                          "enable_testing()\n"
                          "add_test(NAME passes COMMAND true)\n"
                          "add_test(NAME fails COMMAND false)\n"
                          "add_test(NAME hangs COMMAND sleep 60)\n"
                          "set_tests_properties(hangs PROPERTIES TIMEOUT 1)\n"));
        ASSERT_TRUE(Write(Path("tools/deps.sh"), "exit 0\n"));
        ASSERT_TRUE(Write(Path("tools/build.sh"), ("'" + cmake + "' -S project -B build >/dev/null\n").toUtf8()));
        ASSERT_TRUE(Write(Path("fuzz/run.sh"),
                          "echo 'csv: 10 runs, no finding'\n"
                          "echo 'vcard: FAILED, see build-fuzz/fuzz_vcard.log'\nexit 1\n"));
        ASSERT_TRUE(Write(Path("tools/lint.sh"), "echo 'lint: a changed line is out of layout'\nexit 1\n"));
        // The sanitizer build configures the same project; its build step is
        // the one a case may make fail.
        SanitizerBuild("exit 0");
        ASSERT_TRUE(Write(Path("bin/xvfb-run"), "#!/bin/sh\nshift 3\nexec \"$@\"\n", true));
    }

    QString Path(const char* relative) const { return tree.filePath(QString::fromUtf8(relative)); }

    void SanitizerBuild(const char* buildStep)
    {
        ASSERT_TRUE(Write(Path("bin/cmake"),
                          QStringLiteral("#!/bin/sh\nif [ \"$1\" = --build ]; then %1; fi\nexec '%2' -S project -B build-asan\n")
                              .arg(QString::fromUtf8(buildStep), cmake)
                              .toUtf8(),
                          true));
    }

    ScriptRun RunScript()
    {
        QProcess p;
        p.setWorkingDirectory(tree.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), Path("bin") + u':' + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("NIMBREL_JOBS"), QStringLiteral("3"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("bash"), {QStringLiteral("tools/test.sh")});
        ScriptRun run;
        if (!p.waitForFinished(120000))
            return run;
        run.code = p.exitCode();
        run.errorLines = QString::fromUtf8(p.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
        return run;
    }

    QTemporaryDir tree;
    QString cmake;
};

TEST_F(TestScript, EveryFailedStageTestAndTargetIsNamedLastWithHowItFailed)
{
    const ScriptRun run = RunScript();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.Last(9),
              "build: failed test 2 - fails (Failed)\n"
              "build: failed test 3 - hangs (Timeout)\n"
              "build-asan: failed test 2 - fails (Failed)\n"
              "build-asan: failed test 3 - hangs (Timeout)\n"
              "fuzz target vcard: FAILED, see build-fuzz/fuzz_vcard.log\n"
              "FAILED: stage 1 tests\n"
              "FAILED: stage 2 sanitizer tests\n"
              "FAILED: stage 3 fuzz\n"
              "FAILED: stage 4 lint");
}

TEST_F(TestScript, ABuildThatStopsTheRunIsNamedAfterWhatFailedBefore)
{
    SanitizerBuild("echo 'error: does not compile' >&2; exit 3");
    const ScriptRun run = RunScript();
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.Last(4),
              "build: failed test 2 - fails (Failed)\n"
              "build: failed test 3 - hangs (Timeout)\n"
              "FAILED: stage 1 tests\n"
              "FAILED: stage 2 build (build-asan/), which stopped the run (status 3)");
}

} // namespace
