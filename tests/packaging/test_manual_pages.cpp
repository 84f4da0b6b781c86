// The manual page of nimbrel-cli against the program itself: every command
// its help lists, every option of each command's usage line and every exit
// status is in the page, so the page cannot fall behind a new command again.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

namespace {

QString RunCli(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(NIMBREL_CLI), args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "nimbrel-cli " << args.join(QLatin1Char(' ')).toStdString() << " did not end";
        return {};
    }
    EXPECT_EQ(p.exitCode(), 0) << args.join(QLatin1Char(' ')).toStdString();
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// The page's text without the typesetting: "\-" is a plain "-", font changes go.
QString ManualText()
{
    QFile f(QStringLiteral(NIMBREL_CLI_MANUAL));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << NIMBREL_CLI_MANUAL;
    QString text = QString::fromUtf8(f.readAll());
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    text.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
    return text;
}

// The lines of a help text below a heading, up to the next empty line.
QStringList Section(const QString& help, const QString& heading)
{
    QStringList lines;
    bool in = false;
    for (const QString& line : help.split(QLatin1Char('\n'))) {
        if (line == heading) {
            in = true;
        } else if (in) {
            if (line.trimmed().isEmpty())
                break;
            lines << line;
        }
    }
    return lines;
}

TEST(ManualPage, NamesEveryCommandOptionAndExitStatusOfTheProgram)
{
    const QString page = ManualText();
    const QString help = RunCli({QStringLiteral("--help")});
    const QRegularExpression commandAt(QStringLiteral("^  ((?:contacts|passbox) [a-z-]+|[a-z]+)"));
    QStringList commands;
    for (const QString& line : Section(help, QStringLiteral("命令："))) {
        const auto m = commandAt.match(line);
        if (m.hasMatch())
            commands << m.captured(1);
    }
    ASSERT_GE(commands.size(), 10) << help.toStdString();

    const QRegularExpression option(QStringLiteral("--[a-z][a-z-]*"));
    for (const QString& command : commands) {
        EXPECT_TRUE(page.contains(command)) << "command " << command.toStdString();
        const QString usage =
            RunCli(command.split(QLatin1Char(' ')) << QStringLiteral("--help")).section(QLatin1Char('\n'), 0, 0);
        ASSERT_TRUE(usage.contains(QStringLiteral("nimbrel-cli ") + command)) << usage.toStdString();
        for (auto it = option.globalMatch(usage); it.hasNext();) {
            const QString name = it.next().captured();
            EXPECT_TRUE(page.contains(name)) << command.toStdString() << ": option " << name.toStdString();
        }
    }

    const QString exitStatus = page.section(QStringLiteral(".SH EXIT STATUS"), 1).section(QStringLiteral(".SH "), 0, 0);
    QStringList pageCodes;
    for (auto it =
             QRegularExpression(QStringLiteral("^\\.B (\\d+)$"), QRegularExpression::MultilineOption).globalMatch(exitStatus);
         it.hasNext();)
        pageCodes << it.next().captured(1);
    QStringList helpCodes;
    for (const QString& line : Section(help, QStringLiteral("退出状态："))) {
        const auto m = QRegularExpression(QStringLiteral("^  (\\d+)  ")).match(line);
        if (m.hasMatch())
            helpCodes << m.captured(1);
    }
    EXPECT_FALSE(helpCodes.isEmpty()) << help.toStdString();
    EXPECT_EQ(pageCodes.join(QLatin1Char(',')).toStdString(), helpCodes.join(QLatin1Char(',')).toStdString());
}

} // namespace
