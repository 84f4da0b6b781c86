// The field schema and the contact store: first-use content, the selected row
// kept in property 0, deleted rows, the duplicate lookup and unreadable files.

#include "ContactsTestUtil.h"

#include "contacts/ContactSchema.h"
#include "contacts/ContactStore.h"
#include "core/FileUtils.h"
#include "core/WriterId.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <set>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif

namespace nimbrel::testing {
namespace {

// A field number is the position in the expected table, so the order of its entries is itself
// under test. Captions do not identify a field: "邮编" is both field 23 (column 27) and field 25
// (column 29).
TEST(FieldSchema, HasTheTwentySevenFieldsInFieldOrder)
{
    // shown stays text because the schema cell is compared as text, "-1" or "0", not as a truth
    // value.
    struct Expected {
        const char* caption;
        int maxLength;
        int column;
        int kind;
        const char* shown;
    };
    // Columns do not follow field order: "QQ" is field 7 in column 18, while "MSN" is field 8 in
    // column 17. Code that needs a column has to look it up, not compute it from the field number.
    const Expected expected[] = {
        {"名称", 20, 10, 0, "-1"},  {"手机", 30, 11, 0, "-1"},  {"宅电", 30, 12, 0, "-1"},
        {"办公", 30, 13, 0, "-1"},  {"传真", 30, 14, 0, "-1"},  {"邮箱", 30, 15, 0, "-1"},
        {"备邮", 30, 16, 0, "-1"},  {"QQ", 30, 18, 0, "-1"},    {"MSN", 30, 17, 0, "-1"},
        {"UC", 30, 31, 0, "-1"},    {"HI", 30, 19, 0, "-1"},    {"POPO", 30, 32, 0, "0"},
        {"Skype", 30, 20, 0, "-1"}, {"飞信", 30, 33, 0, "-1"},  {"旺旺", 30, 34, 0, "-1"},
        {"网站", 200, 22, 2, "-1"}, {"博客", 200, 21, 2, "-1"}, {"职业", 30, 23, 0, "-1"},
        {"公司", 200, 24, 1, "-1"}, {"部门", 30, 36, 0, "-1"},  {"职务", 30, 25, 0, "-1"},
        {"生日", 20, 30, 0, "-1"},  {"地址", 200, 26, 1, "-1"}, {"邮编", 20, 27, 0, "-1"},
        {"住址", 200, 28, 1, "-1"}, {"邮编", 20, 29, 0, "-1"},  {"备注", 200, 35, 1, "-1"},
    };
    auto schema = BuildFieldSchema(kSalt);
    EXPECT_EQ(schema->GetKeyArgument(), kSalt);
    EXPECT_TRUE(schema->GetColumnSet().none());
    ASSERT_EQ(schema->GetItemCount(), 27);
    // A set drops repeats, so 27 distinct values with minimum 10 and maximum 36 fill that range
    // without a gap (36 - 10 + 1 = 27).
    std::set<qint64> columns;
    for (int i = 0; i < 27; ++i) {
        SCOPED_TRACE(i);
        TRow* row = schema->GetItem(i);
        EXPECT_EQ(row->Value(SchemaCol::FieldNo), i);
        EXPECT_EQ(row->Text(SchemaCol::Page), "0");
        EXPECT_EQ(row->Text(SchemaCol::Caption), QString::fromUtf8(expected[i].caption));
        EXPECT_EQ(row->Value(SchemaCol::MaxLength), expected[i].maxLength);
        EXPECT_EQ(row->Value(SchemaCol::DataColumn), expected[i].column);
        EXPECT_EQ(row->Value(SchemaCol::Kind), expected[i].kind);
        EXPECT_EQ(row->Text(SchemaCol::Shown), QString::fromUtf8(expected[i].shown));
        columns.insert(row->Value(SchemaCol::DataColumn));
    }
    // Columns 10..36, each exactly once.
    EXPECT_EQ(columns.size(), 27u);
    EXPECT_EQ(*columns.begin(), 10);
    EXPECT_EQ(*columns.rbegin(), 36);
    // These are the columns of the four entries with kind 1: "公司", "地址", "住址" and "备注". The two
    // kind 2 entries, columns 21 and 22, must not appear.
    EXPECT_EQ(SchemaColumnsOfKind(*schema, FieldKindLongText), Columns({24, 26, 28, 35}));
}

TEST_F(ContactsTest, FirstUseContentIsWrittenOnlyAtTheNextSave)
{
    struct Node {
        int order, parent;
        const char* text;
        int kind;
    };
    const Node expected[] = {{0, -1, "亲人", 0}, {1, -1, "朋友", 0}, {2, -1, "同事", 0},
                             {0, 2, "公司1", 0}, {0, 1, "张三", 1},  {0, 3, "李三", 1}};
    Opened();
    EXPECT_FALSE(QFileInfo::exists(store->ContactFilePath()));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "in memory" : "after save and reopen");
        TDataTable* t = store->Table();
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->GetItemCount(), 6);
        for (int i = 0; i < 6; ++i) {
            TRow* row = t->GetItem(i);
            EXPECT_EQ(row->Value(NodeCol::Order), expected[i].order) << i;
            EXPECT_EQ(row->Value(NodeCol::Parent), expected[i].parent) << i;
            EXPECT_EQ(row->Text(NodeCol::Text), QString::fromUtf8(expected[i].text)) << i;
            EXPECT_EQ(row->Text(NodeCol::Name), QString::fromUtf8(expected[i].text)) << i;
            EXPECT_EQ(row->Value(NodeCol::Kind), expected[i].kind) << i;
            EXPECT_EQ(row->Text(NodeCol::Deleted), "0") << i;
            EXPECT_EQ(row->Text(5), "0") << i;
            for (int c = 11; c < ContactColumnCount; ++c)
                EXPECT_TRUE(row->Text(c).isEmpty()) << i << "," << c;
        }
        EXPECT_EQ(t->GetProp(0).GetValue(), 4);
        EXPECT_EQ(store->CurrentRow(), 4);
        EXPECT_EQ(store->NodeToSelect(), 4);
        store->SaveStore();
        EXPECT_TRUE(QFileInfo::exists(store->ContactFilePath()));
        store->CloseStore();
        EXPECT_FALSE(store->IsOpen());
        store->OpenStore(kKey);
    }
}

TEST_F(ContactsTest, OpensWithTheStoreSettings)
{
    Opened();
    const TDataTable* t = store->Table();
    EXPECT_EQ(t->GetKeyArgument(), kSalt);
    ColumnSet expected = ColumnRange(10, 49);
    expected.set(2);
    EXPECT_EQ(t->GetColumnSet(), expected);
    EXPECT_EQ(t->GetMode(), 6);
    EXPECT_TRUE(t->HasKeyText());
    EXPECT_EQ(t->GetLongTextColumns(), Columns({24, 26, 28, 35}));
    // A long-text value keeps its line breaks through the file.
    t->GetItem(4)->GetItem(35).SetText(QStringLiteral("第一行\n第二行\r\n第三行"));
    // No SaveStore comes before this: closing writes the pending change itself, otherwise the
    // reopened table would lack the text.
    store->CloseStore();
    store->OpenStore(kKey);
    EXPECT_EQ(store->Table()->GetItem(4)->Text(35), QStringLiteral("第一行\n第二行\r\n第三行"));
}

TEST_F(ContactsTest, SelectedRowSurvivesSaveAndAStaleOneFallsBack)
{
    Opened();
    store->SetCurrentRow(5);
    store->CloseStore();
    store->OpenStore(kKey);
    EXPECT_EQ(store->CurrentRow(), 5);
    EXPECT_EQ(store->NodeToSelect(), 5);

    // Stale: out of range, a deleted row, and a row under a deleted group.
    struct Case {
        const char* what;
        int row;
        int deleteRow;
    };
    for (const Case& c : {Case{"out of range", 99, -1}, Case{"deleted", 5, 5}, Case{"under a deleted group", 5, 3}}) {
        SCOPED_TRACE(c.what);
        TContactStore s(dir.path() + QStringLiteral("/") + QString::fromUtf8(c.what), kSalt);
        ASSERT_TRUE(EnsureFolder(s.DataFolder()));
        s.OpenStore(kKey);
        if (c.deleteRow >= 0)
            s.Table()->GetItem(c.deleteRow)->GetItem(NodeCol::Deleted).SetAsBool(true);
        s.SetCurrentRow(c.row);
        s.CloseStore();
        s.OpenStore(kKey);
        EXPECT_EQ(s.CurrentRow(), c.row);
        EXPECT_EQ(s.NodeToSelect(), 0);   // "亲人", the first top-level node
    }
}

TEST_F(ContactsTest, DeletedRowSurvivesReloadAndIsNeverMatched)
{
    Opened();
    TDataTable* t = store->Table();
    EXPECT_EQ(store->FindDuplicate(QStringLiteral("张三")), 4);
    EXPECT_EQ(store->FindDuplicate(QStringLiteral("同事")), 2);   // groups match too
    EXPECT_EQ(store->FindDuplicate(QStringLiteral("王五")), -1);
    t->GetItem(4)->GetItem(NodeCol::Deleted).SetAsBool(true);
    EXPECT_EQ(store->FindDuplicate(QStringLiteral("张三")), -1);
    // A second "张三" after the deleted one is the match.
    auto row = NewContactRow(QStringLiteral("张三"), 3);
    t->AddItem(std::move(row));
    EXPECT_EQ(store->FindDuplicate(QStringLiteral("张三")), 6);

    store->CloseStore();
    store->OpenStore(kKey);
    t = store->Table();
    ASSERT_EQ(t->GetItemCount(), 7);
    EXPECT_TRUE(t->GetItem(4)->AsBool(NodeCol::Deleted));
    EXPECT_EQ(t->GetItem(4)->Text(NodeCol::Text), QStringLiteral("张三"));
    EXPECT_FALSE(store->IsLiveNode(4));
    EXPECT_EQ(store->FindDuplicate(QStringLiteral("张三")), 6);
}

TEST(NewContactRow, IsATopLevelContactWithTheNameTwice)
{
    auto row = NewContactRow(QStringLiteral("王五"), 7);
    EXPECT_EQ(row->GetItemCount(), ContactColumnCount);
    EXPECT_EQ(row->Value(NodeCol::Order), 7);
    EXPECT_EQ(row->Value(NodeCol::Parent), -1);
    EXPECT_EQ(row->Text(NodeCol::Text), QStringLiteral("王五"));
    EXPECT_EQ(row->Value(NodeCol::Kind), 1);
    EXPECT_EQ(row->Text(NodeCol::Deleted), "0");
    EXPECT_EQ(row->Text(NodeCol::Name), QStringLiteral("王五"));
    for (int c : {5, 6, 7, 8, 9, 11, 36, 49})
        EXPECT_TRUE(row->Text(c).isEmpty()) << c;
}

TEST_F(ContactsTest, UnreadableFileIsLeftUntouchedAndTheStoreStaysClosed)
{
    // Written under another key, damaged, not a data file at all, and the
    // zero bytes a broken copy or sync leaves (never first use: that would
    // write the sample contacts over it).
    {
        TContactStore other(DataFolder(), kSalt);
        other.OpenStore(kOtherKey);
        other.CloseStore();
    }
    const QByteArray otherKeyBytes = ReadBytes(store->ContactFilePath());
    QByteArray damaged = otherKeyBytes;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
    const QByteArray foreign = QByteArrayLiteral("名称,手机\r\n张三,123\r\n");

    for (const QByteArray& bytes : {otherKeyBytes, damaged, foreign, QByteArray()}) {
        WriteBytes(store->ContactFilePath(), bytes);
        try {
            store->OpenStore(kKey);
            ADD_FAILURE() << "opened an unreadable file";
        } catch (const DataTableError& e) {
            EXPECT_TRUE(e.userMessage().contains(QStringLiteral("Contact.dat"))) << e.userMessage().toStdString();
        }
        EXPECT_FALSE(store->IsOpen());
        EXPECT_EQ(store->Table(), nullptr);
        store->SaveStore();
        store->CloseStore();
        EXPECT_EQ(ReadBytes(store->ContactFilePath()), bytes);
    }
}

TEST_F(ContactsTest, FailedSaveKeepsTheOldFileAndCloseStillCloses)
{
    Opened();
    store->CloseStore();
    const QByteArray before = ReadBytes(store->ContactFilePath());
    store->OpenStore(kKey);
    store->Table()->GetItem(4)->GetItem(11).SetText(QStringLiteral("13800000000"));
    TestFileFaults().diskFull = true;
    try {
        store->CloseStore();
        ADD_FAILURE() << "a full disk was not reported";
    } catch (const DataTableError& e) {
        // The user reads one language, and the file once.
        const QString text = e.userMessage();
        EXPECT_TRUE(text.contains(QStringLiteral("磁盘空间不足"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("failed"))) << text.toStdString();
        EXPECT_EQ(text.count(QDir::toNativeSeparators(store->ContactFilePath())), 1) << text.toStdString();
    }
    TestFileFaults() = {};
    EXPECT_FALSE(store->IsOpen());
    EXPECT_EQ(ReadBytes(store->ContactFilePath()), before);
}

// A copy or sync that broke off may leave the store file empty or damaged
// while the store is open. The next save never merges what it cannot read
// and never writes over it: the file goes aside, the user is told once,
// and every row of the open store is saved.
TEST_F(ContactsTest, AStoreFileEmptiedOrDamagedWhileOpenIsSetAsideBeforeTheSave)
{
    Opened();
    store->SaveStore();
    const QByteArray saved = ReadBytes(store->ContactFilePath());
    QByteArray damaged = saved;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* asideMark;
    };
    const Case cases[] = {{"truncated to zero bytes", QByteArray(), ".empty-"}, {"damaged", damaged, ".damaged-"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString phone = QStringLiteral("1380000000%1").arg(n++);
        store->Table()->GetItem(4)->GetItem(11).SetText(phone);
        WriteBytes(store->ContactFilePath(), c.bytes);
        store->SaveStore();

        const QStringList aside = QDir(DataFolder()).entryList({QStringLiteral("Contact.dat*")}, QDir::Files);
        QStringList kept;
        for (const QString& name : aside)
            if (name.contains(QString::fromLatin1(c.asideMark)))
                kept << name;
        ASSERT_EQ(kept.size(), 1) << aside.join(' ').toStdString();
        EXPECT_EQ(ReadBytes(QDir(DataFolder()).filePath(kept[0])), c.bytes);
        EXPECT_EQ(store->TakeSetAsideFiles(), QStringList{QDir(DataFolder()).filePath(kept[0])});
        EXPECT_TRUE(store->TakeSetAsideFiles().isEmpty()) << "told once";

        TContactStore reread(DataFolder(), kSalt);
        reread.OpenStore(kKey);
        ASSERT_EQ(reread.Table()->GetItemCount(), 6);
        EXPECT_EQ(reread.Table()->GetItem(4)->Text(11), phone);
        EXPECT_EQ(reread.Table()->GetItem(5)->Text(NodeCol::Text), QStringLiteral("李三"));
        reread.ReleaseStore();
        for (const QString& name : kept)
            QFile::remove(QDir(DataFolder()).filePath(name));
    }
    // A store file that another writer replaced with a readable one is merged
    // as before, and nothing goes aside.
    {
        TContactStore other(DataFolder(), kSalt);
        other.OpenStore(kKey);
        other.Table()->GetItem(5)->GetItem(11).SetText(QStringLiteral("139"));
        other.Table()->SetDataChanged(true);
        other.CloseStore();
    }
    store->SaveStore();
    EXPECT_TRUE(store->TakeSetAsideFiles().isEmpty());
    EXPECT_EQ(store->Table()->GetItem(5)->Text(11), QStringLiteral("139"));
}

TEST_F(ContactsTest, OpeningRemovesTheTempFilesOfAKilledSaveAndNothingElse)
{
    Opened();
    store->SaveStore();
    store->CloseStore();
    const QString path = store->ContactFilePath();
    const QByteArray saved = ReadBytes(path);
    const QStringList stale = {path + ".Ab12Cd", path + ".zzzzzz"};
    const QStringList kept = {path + ".rekey", path + ".unsaved-20260301", path + ".ab-12c", path + ".bak",
                              path + "x.Ab12Cd"};
    for (const QString& p : stale + kept)
        AtomicWriteFile(p, "left behind");
    store->OpenStore(kKey);
    for (const QString& p : stale)
        EXPECT_FALSE(QFileInfo::exists(p)) << p.toStdString();
    for (const QString& p : kept)
        EXPECT_TRUE(QFileInfo::exists(p)) << p.toStdString();
    EXPECT_EQ(ReadBytes(path), saved);

    // While another writer saves, a temporary file may be its save in
    // progress: left alone until the next open.
    store->CloseStore();
    AtomicWriteFile(stale[0], "being written");
    {
        FileLock saving(SaveLockPath(DataFolder()));
        ASSERT_EQ(saving.TryLock(), FileLock::Result::Acquired);
        store->OpenStore(kKey);
        EXPECT_TRUE(QFileInfo::exists(stale[0]));
        store->ReleaseStore();
    }
    store->OpenStore(kKey);
    EXPECT_FALSE(QFileInfo::exists(stale[0]));
}

#ifdef Q_OS_LINUX
// A data folder on a file system of its own, made read-only and writable
// again while the test runs (needs the right to mount, as root has).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& folder) : m_folder(QFile::encodeName(folder))
    {
        m_mounted = ::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") == 0;
    }
    ~ReadOnlyFolder()
    {
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    bool Mounted() const { return m_mounted; }
    bool SetReadOnly(bool readOnly) const
    {
        const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
        return ::mount(nullptr, m_folder.constData(), nullptr, flags, "size=4m,mode=0700") == 0;
    }

private:
    QByteArray m_folder;
    bool m_mounted = false;
};

// The lock comes while the data folder refuses writes: the changes are
// sealed in the per-user folder. Meanwhile the folder is writable again and
// another writer (the command line) changes the store. The next open finds
// both sides' changes, and the sealed file goes with the next save.
TEST(UnsavedAtLock, ChangesOfAReadOnlyDataFolderAndOfAnotherWriterBothSurvive)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString data = root.filePath(QStringLiteral("Data"));
    const QString perUser = root.path();
    ASSERT_TRUE(QDir().mkpath(data));
    ReadOnlyFolder folder(data);
    if (!folder.Mounted())
        GTEST_SKIP() << "cannot mount a file system here (needs root)";

    TContactStore program(data, kSalt);
    program.SetUnsavedFolder(perUser);
    program.SetWriterId(DeviceWriterId(perUser, WriterRole::Program));
    program.OpenStore(kKey);
    program.SaveStore();
    TDataTable& t = *program.Table();
    t.AddItem(NewContactRow(QStringLiteral("锁定时新增"), 9));
    t.GetItem(4)->GetItem(11).SetText(QStringLiteral("13800000004")); // 张三's 手机

    ASSERT_TRUE(folder.SetReadOnly(true));
    EXPECT_THROW(program.SaveStore(), DataTableError);
    const QString sealed = program.SealAndRelease();
    EXPECT_FALSE(program.IsOpen());
    EXPECT_TRUE(sealed.startsWith(perUser)) << sealed.toStdString();
    ASSERT_TRUE(folder.SetReadOnly(false));

    {
        TContactStore cli(data, kSalt);
        cli.SetWriterId(DeviceWriterId(perUser, WriterRole::CommandLine));
        cli.OpenStore(kKey, true);
        cli.Table()->AddItem(NewContactRow(QStringLiteral("别处新增"), 10));
        cli.Table()->GetItem(5)->GetItem(18).SetText(QStringLiteral("55505")); // 李三's QQ
        cli.CloseStore();
    }

    program.OpenStore(kKey);
    EXPECT_EQ(program.LastTakeBack().outcome, UnsavedTakeBack::Outcome::TakenBack);
    program.SaveStore();
    EXPECT_FALSE(QFileInfo::exists(sealed));
    program.CloseStore();

    TContactStore reader(data, kSalt);
    reader.OpenStore(kKey);
    const TDataTable& r = *reader.Table();
    EXPECT_GE(r.IndexOfText(NodeCol::Text, QStringLiteral("锁定时新增")), 0);
    EXPECT_GE(r.IndexOfText(NodeCol::Text, QStringLiteral("别处新增")), 0);
    EXPECT_EQ(r.GetItem(4)->Text(11), QStringLiteral("13800000004"));
    EXPECT_EQ(r.GetItem(5)->Text(18), QStringLiteral("55505"));
    EXPECT_EQ(r.GetItemCount(), 8) << "no conflict copy: the two sides changed different cells";
}
#endif

} // namespace
} // namespace nimbrel::testing
