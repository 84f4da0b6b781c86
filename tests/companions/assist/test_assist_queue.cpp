/*
 * Pins down the queue file through which tasks are handed over. Appended tasks are first read back
 * as a raw table, to check the cells on disk, and then taken one by one until the file itself is
 * gone. Another test moves XDG_DATA_HOME to see where the standard path leads, and the last one
 * shows that a file which is no table stops both taking and appending until it is set aside. Each
 * test works in a QTemporaryDir of its own, so they share no files.
 */
#include "core/AssistQueue.h"

#include "core/DataTable.h"
#include "core/FileUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

TEST(AssistQueue, TasksKeepTheirOrderAndCellsAndLeaveOneByOne)
{
    QTemporaryDir tmp;
    // The Quorvel folder does not exist yet, so the first append has to create it.
    const QString app = tmp.path() + "/Quorvel/";
    AppendAssistTaskIn(app, {1, "正在重新运行", "", true, 1, "", "", ""});
    AppendAssistTaskIn(app, {1, "second", "m2", false, 7, "a", "b", "c"});

    // The file as the program's own settings read it: the ten cells of a
    // task, then when it was made and its hand-over's token.
    TDataTable raw(QString(), Columns({5, 6, 7}));
    raw.Load(AssistQueuePath(app));
    ASSERT_EQ(raw.GetItemCount(), 2);
    const TRow& first = *raw.GetItem(0);
    EXPECT_EQ(first.GetItemCount(), 12);
    EXPECT_LE(QDateTime::fromString(first.Text(10), Qt::ISODateWithMs).secsTo(QDateTime::currentDateTimeUtc()), 60);
    EXPECT_EQ(first.Value(0), 1);
    // A true flag is stored as -1 and a false one as 0, so a reader must not compare the cell with
    // 1.
    EXPECT_EQ(first.Text(3), "-1");
    EXPECT_EQ(raw.GetItem(1)->Text(3), "0");
    EXPECT_EQ(first.Text(8), "");
    EXPECT_EQ(first.Value(9), 0);
    EXPECT_EQ(QFileInfo(AssistQueuePath(app)).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    auto a = TakeNextAssistTask(app);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->message, "正在重新运行");
    EXPECT_TRUE(a->flag);
    TDataTable rest(QString(), Columns({5, 6, 7}));
    rest.Load(AssistQueuePath(app));
    ASSERT_EQ(rest.GetItemCount(), 1) << "a read task leaves the file at once";

    auto b = TakeNextAssistTask(app);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->message, "second");
    EXPECT_EQ(b->message2, "m2");
    EXPECT_FALSE(b->flag);
    EXPECT_EQ(b->number, 7);
    EXPECT_EQ(b->arg1 + b->arg2 + b->arg3, "abc");
    // Taking the last task removes the file, so an emptied queue and one that was never written
    // look alike: the next take gives no value and does not throw.
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app)));
    EXPECT_FALSE(TakeNextAssistTask(app).has_value());
}

TEST(AssistQueue, StandardFolderFollowsXdgDataHome)
{
    QTemporaryDir tmp;
    // A null array tells an unset variable from one set to empty, so the end of the test can put
    // back either state.
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.path()));
    EXPECT_EQ(StandardAppFolder(), tmp.path() + "/Quorvel/");
    EXPECT_EQ(StandardDataFolder(), tmp.path() + "/Quorvel/Data/");
    AppendAssistTask("正在重新运行", "", 1, true, 1, "", "", "");
    EXPECT_TRUE(QFileInfo::exists(tmp.path() + "/Quorvel/Assist.dat"));
    if (old.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", old);
}

TEST(AssistQueue, DamagedQueueIsReportedAndCanBeSetAside)
{
    QTemporaryDir tmp;
    const QString app = tmp.path() + "/";
    AtomicWriteFile(AssistQueuePath(app), "garbage that is no table");
    EXPECT_THROW(TakeNextAssistTask(app), DataTableError);
    // Appending has to fail as well: a new task written over the damaged file would destroy the
    // bytes that are set aside below.
    EXPECT_THROW(AppendAssistTaskIn(app, {1, "x", "", true, 1, "", "", ""}), DataTableError);
    EXPECT_EQ(SetDamagedQueueAside(app), AssistQueuePath(app) + ".damaged");
    EXPECT_FALSE(QFileInfo::exists(AssistQueuePath(app)));
    QFile aside(AssistQueuePath(app) + ".damaged");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), "garbage that is no table");
}

} // namespace
