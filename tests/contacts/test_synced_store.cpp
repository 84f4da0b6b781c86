// A store whose file a sync engine replaces under it: replaced by another
// device's version, by an older one, by a damaged file, a conflict copy
// beside it, the file gone. Whatever happens, the next save loses neither
// side's rows and never writes over a file it cannot read.

#include "ContactsTestUtil.h"

#include "contacts/ContactStore.h"
#include "core/FileUtils.h"
#include "core/SyncFolder.h"
#include "passbox/PassboxStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <tuple>

namespace nimbrel::testing {
namespace {

constexpr int kMobile = NodeCol::Name + 1; // column 11
const QString kSyncthingCopy = QStringLiteral("Contact.sync-conflict-20270102-101112-ABCDEFG.dat");
const QString kNextcloudCopy = QStringLiteral("Contact (conflicted copy 2027-01-02 101112).dat");

class SyncedStoreTest : public ::testing::Test {
public:
    QTemporaryDir dir;
    QString Path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    QString StorePath() const { return Path(QString::fromLatin1(kContactFileName)); }

    std::unique_ptr<TContactStore> Open(const QString& key = kKey)
    {
        auto store = std::make_unique<TContactStore>(dir.path(), kSalt);
        store->OpenStore(key);
        return store;
    }
    static void AddContact(TContactStore& store, const QString& name) { store.Table()->AddItem(NewContactRow(name, 9)); }
    static int Find(const TContactStore& store, const QString& name) { return store.Table()->IndexOfText(NodeCol::Text, name); }
    static QString Mobile(const TContactStore& store, const QString& name)
    {
        const int row = Find(store, name);
        return row < 0 ? QStringLiteral("<missing>") : store.Table()->GetItem(row)->Text(kMobile);
    }
    static void SetMobile(TContactStore& store, const QString& name, const QString& value)
    {
        store.Table()->GetItem(Find(store, name))->GetItem(kMobile).SetText(value);
    }
    // Another device's copy of the store, written to `name` in this folder.
    // It starts from `base` (default: the store file as it is now).
    void OtherDevice(const QString& name, const std::function<void(TContactStore&)>& edit, QByteArray base = {})
    {
        QTemporaryDir other;
        if (base.isEmpty())
            base = ReadBytes(StorePath());
        AtomicWriteFile(QDir(other.path()).filePath(QString::fromLatin1(kContactFileName)), base);
        TContactStore there(other.path(), kSalt);
        there.OpenStore(kKey);
        edit(there);
        there.SaveStore();
        const QByteArray bytes = ReadBytes(there.ContactFilePath());
        AtomicWriteFile(Path(name), bytes);
    }
};

TEST_F(SyncedStoreTest, EveryKindOfReplacedFileKeepsBothSidesAtTheNextSave)
{
    struct Case {
        const char* what;
        // Changes the folder while this device's store is open with 张三's
        // mobile set to "here" (saved) and 李四 added (not yet saved).
        std::function<void(SyncedStoreTest&, const QByteArray& older)> replace;
        const char* mobileAfter; // 张三's mobile after the save and a reopen
        bool otherRowThere; // the other device's 王五 is in the store
    };
    const Case cases[] = {
        {"replaced whole by another device's version",
         [](SyncedStoreTest& t, const QByteArray&) {
             t.OtherDevice(QString::fromLatin1(kContactFileName),
                           [](TContactStore& s) { AddContact(s, QStringLiteral("王五")); });
         },
         "here", true},
        {"replaced by an older version",
         [](SyncedStoreTest& t, const QByteArray& older) { AtomicWriteFile(t.StorePath(), older); }, "here", false},
        {"a Syncthing conflict copy appears",
         [](SyncedStoreTest& t, const QByteArray&) {
             t.OtherDevice(kSyncthingCopy, [](TContactStore& s) { AddContact(s, QStringLiteral("王五")); });
         },
         "here", true},
        {"a Nextcloud conflict copy appears",
         [](SyncedStoreTest& t, const QByteArray&) {
             t.OtherDevice(kNextcloudCopy, [](TContactStore& s) { AddContact(s, QStringLiteral("王五")); });
         },
         "here", true},
        {"the file vanishes", [](SyncedStoreTest& t, const QByteArray&) { QFile::remove(t.StorePath()); }, "here", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        {
            auto first = Open();
            first->SaveStore();
        }
        const QByteArray older = ReadBytes(StorePath());
        auto here = Open();
        SetMobile(*here, QStringLiteral("张三"), QStringLiteral("here"));
        here->SaveStore();
        AddContact(*here, QStringLiteral("李四"));

        c.replace(*this, older);
        here->SaveStore();
        here->CloseStore();

        const auto reopened = Open();
        EXPECT_EQ(Mobile(*reopened, QStringLiteral("张三")), QString::fromUtf8(c.mobileAfter));
        EXPECT_GE(Find(*reopened, QStringLiteral("李四")), 0);
        EXPECT_EQ(Find(*reopened, QStringLiteral("王五")) >= 0, c.otherRowThere);
        EXPECT_TRUE(ConflictCopiesOf(StorePath()).isEmpty()) << "a merged copy was left";
    }
}

#ifdef Q_OS_LINUX
// An engine can only replace a file nobody holds open.
TEST_F(SyncedStoreTest, AnOpenStoreHoldsNoFileOpenBetweenSaves)
{
    auto store = Open();
    store->SaveStore();
    SetMobile(*store, QStringLiteral("张三"), QStringLiteral("1"));
    store->SaveStore();
    QStringList held;
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
        if (fd.symLinkTarget().startsWith(QFileInfo(dir.path()).canonicalFilePath()))
            held << fd.symLinkTarget();
    EXPECT_TRUE(held.isEmpty()) << held.join(QLatin1Char(' ')).toStdString();
}
#endif

TEST_F(SyncedStoreTest, AFileReplacedByADamagedOneIsKeptAsideNeverWrittenOver)
{
    Open()->SaveStore();
    auto here = Open();
    const QByteArray good = ReadBytes(StorePath());
    SetMobile(*here, QStringLiteral("张三"), QStringLiteral("waiting"));
    QByteArray damaged = good;
    damaged[damaged.size() - 5] = static_cast<char>(damaged[damaged.size() - 5] ^ 0x01);
    AtomicWriteFile(StorePath(), damaged);

    here->SaveStore();
    const QStringList aside = here->TakeSetAsideFiles();
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(ReadBytes(aside[0]), damaged);
    EXPECT_EQ(Mobile(*Open(), QStringLiteral("张三")), QStringLiteral("waiting"));

    // The engine brings the good (older) file back: it is merged, and the
    // change made here meanwhile stays.
    AtomicWriteFile(StorePath(), good);
    here->SaveStore();
    here->CloseStore();
    EXPECT_TRUE(here->TakeSetAsideFiles().isEmpty());
    EXPECT_EQ(Mobile(*Open(), QStringLiteral("张三")), QStringLiteral("waiting"));
}

TEST_F(SyncedStoreTest, TheSameRowChangedOnBothDevicesKeepsAConflictRow)
{
    Open()->SaveStore();
    const QByteArray before = ReadBytes(StorePath());
    auto here = Open();
    SetMobile(*here, QStringLiteral("张三"), QStringLiteral("here"));
    here->SaveStore();
    // Both devices started from the same file and changed the same cell.
    OtherDevice(
        kSyncthingCopy, [](TContactStore& s) { SetMobile(s, QStringLiteral("张三"), QStringLiteral("there")); }, before);
    here->SaveStore();
    here->CloseStore();

    const auto reopened = Open();
    QStringList mobiles;
    for (int i = 0; i < reopened->Table()->GetItemCount(); ++i) {
        TRow* row = reopened->Table()->GetItem(i);
        if (row->Text(NodeCol::Text).startsWith(QStringLiteral("张三")))
            mobiles << row->Text(kMobile);
    }
    mobiles.sort();
    EXPECT_EQ(mobiles, (QStringList{QStringLiteral("here"), QStringLiteral("there")}));
    EXPECT_FALSE(QFileInfo::exists(Path(kSyncthingCopy)));
}

TEST_F(SyncedStoreTest, ACopyMadeAtOpenIsMergedAndOneUnderAnotherKeyIsLeftAndNamed)
{
    Open()->SaveStore();
    OtherDevice(kSyncthingCopy, [](TContactStore& s) { AddContact(s, QStringLiteral("王五")); });
    const QString foreign = Path(kNextcloudCopy);
    {
        QTemporaryDir other;
        TContactStore there(other.path(), kSalt);
        there.OpenStore(kOtherKey);
        there.SaveStore();
        AtomicWriteFile(foreign, ReadBytes(there.ContactFilePath()));
    }
    const QByteArray foreignBytes = ReadBytes(foreign);

    const auto opened = Open();
    EXPECT_GE(Find(*opened, QStringLiteral("王五")), 0);
    EXPECT_FALSE(QFileInfo::exists(Path(kSyncthingCopy))) << "merged at open, and saved";
    EXPECT_EQ(opened->LastConflictCopies().unreadable, QStringList{foreign});
    EXPECT_GT(opened->LastConflictCopies().changes, 0);
    EXPECT_EQ(ReadBytes(foreign), foreignBytes);
    EXPECT_TRUE(UnreadableCopiesMessage(opened->LastConflictCopies().unreadable).contains(QDir::toNativeSeparators(foreign)));
}

TEST_F(SyncedStoreTest, ThePasswordBoxMergesItsConflictCopiesToo)
{
    const QString copy = Path(QStringLiteral("Passbox.sync-conflict-20270102-101112-ABCDEFG.dat"));
    {
        TPassboxStore first;
        first.OpenStore(dir.path(), kSalt, kKey);
        first.Table()->SetDataChanged(true);
        first.SaveStore();
    }
    {
        QTemporaryDir other;
        QFile::copy(Path(PassboxFileName()), QDir(other.path()).filePath(PassboxFileName()));
        TPassboxStore there;
        there.OpenStore(other.path(), kSalt, kKey);
        AppendNodeRow(*there.Table(), 0, 5, QStringLiteral("邮箱账号"), NodeKind::Item);
        there.SaveStore();
        AtomicWriteFile(copy, ReadBytes(there.FilePath()));
    }
    TPassboxStore here;
    here.OpenStore(dir.path(), kSalt, kKey);
    EXPECT_GE(here.Table()->IndexOfText(passbox::kColTitle, QStringLiteral("邮箱账号")), 0);
    EXPECT_FALSE(QFileInfo::exists(copy));
}

} // namespace
} // namespace nimbrel::testing

namespace nimbrel::testing {
namespace {

// Two devices and an engine played by hand: each side's file replaces the
// other's, the loser of a concurrent change becomes a conflict copy on both
// sides, and each store merges what it finds, until nothing changes.
TEST(SyncedStorePair, ConcurrentEditsThroughAnEngineConvergeOnBothSides)
{
    QTemporaryDir dirA;
    QTemporaryDir dirB;
    const QString name = QString::fromLatin1(kContactFileName);
    const auto pathA = QDir(dirA.path()).filePath(name);
    const auto pathB = QDir(dirB.path()).filePath(name);
    TContactStore a(dirA.path(), kSalt);
    a.OpenStore(kKey);
    a.SaveStore();
    AtomicWriteFile(pathB, ReadBytes(pathA));
    TContactStore b(dirB.path(), kSalt);
    b.OpenStore(kKey);
    const auto setMobile = [](TContactStore& s, const QString& value) {
        s.Table()->GetItem(s.Table()->IndexOfText(NodeCol::Text, QStringLiteral("张三")))->GetItem(11).SetText(value);
        s.SaveStore();
    };
    setMobile(a, QStringLiteral("from A"));
    setMobile(b, QStringLiteral("from B"));
    // The engine keeps B's file and turns A's into a conflict copy on both sides.
    const QString copyName = QStringLiteral("Contact.sync-conflict-20270102-101112-AAAAAAA.dat");
    const QByteArray fa = ReadBytes(pathA);
    AtomicWriteFile(QDir(dirA.path()).filePath(copyName), fa);
    AtomicWriteFile(QDir(dirB.path()).filePath(copyName), fa);
    AtomicWriteFile(pathA, ReadBytes(pathB));

    const auto mobiles = [](const TContactStore& s) {
        QStringList values;
        for (int i = 0; i < s.Table()->GetItemCount(); ++i)
            if (s.Table()->GetItem(i)->Text(NodeCol::Text).startsWith(QStringLiteral("张三")))
                values << s.Table()->GetItem(i)->Text(11);
        values.sort();
        return values;
    };
    for (int round = 0; round < 6; ++round) {
        for (auto [store, from, to] : {std::tuple{&a, pathA, pathB}, std::tuple{&b, pathB, pathA}}) {
            store->Table()->MergeExternalChanges();
            store->SaveStore();
            // What one side wrote reaches the other; the deletion of a merged copy too.
            AtomicWriteFile(to, ReadBytes(from));
            const QString copyThere = QDir(QFileInfo(to).path()).filePath(copyName);
            if (!QFileInfo::exists(QDir(QFileInfo(from).path()).filePath(copyName)))
                QFile::remove(copyThere);
        }
    }
    // A's change lived only in A's file, which the engine gave up: it must
    // survive as a conflict row beside B's.
    EXPECT_EQ(mobiles(a), (QStringList{QStringLiteral("from A"), QStringLiteral("from B")}));
    EXPECT_EQ(mobiles(b), mobiles(a));
    EXPECT_EQ(ReadBytes(pathA), ReadBytes(pathB));
    EXPECT_TRUE(ConflictCopiesOf(pathA).isEmpty() && ConflictCopiesOf(pathB).isEmpty());
}

} // namespace
} // namespace nimbrel::testing
