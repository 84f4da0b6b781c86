// Two writers on one store file: what each wrote survives the other's saves,
// nothing deleted comes back, and the journal refuses every kind of tampering.
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/StoreMerge.h"
#include "core/StoreWatcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <set>

using namespace nimbrel;
using Reason = DataTableError::Reason;

namespace {

const QString kSalt = QStringLiteral("MergeSa1");
const QString kKey = QStringLiteral("merge-session-key");

std::unique_ptr<TDataTable> Store(StoreKind kind = StoreKind::AddressBook)
{
    auto t = std::make_unique<TDataTable>(kSalt, ColumnRange(10, 49).set(2));
    t->SetStoreKind(kind);
    t->SetMode(TableMode::Encrypted);
    t->SetKeyText(kKey);
    return t;
}

// A node row as both stores lay it out: order, parent, name, kind, deleted,
// then the name again in column 10.
TRow* AddNode(TDataTable& t, const QString& name, int parent, int kind = 1)
{
    TRow* r = t.InitData({QStringLiteral("0"), QString::number(parent), name, QString::number(kind), QStringLiteral("0")});
    r->GetItem(10).SetText(name);
    return r;
}

int Find(const TDataTable& t, const QString& name)
{
    return t.IndexOfText(2, name);
}

QByteArray Bytes(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The later of two changes must be later on the clock too.
void Tick()
{
    QThread::msleep(3);
}

class TwoWriters : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("Contact.dat"));
        auto first = Store();
        first->Load(path);
        first->Init(0, 50);
        AddNode(*first, QStringLiteral("亲人"), -1, 0); // 0
        AddNode(*first, QStringLiteral("朋友"), -1, 0); // 1
        AddNode(*first, QStringLiteral("张三"), 1); // 2
        AddNode(*first, QStringLiteral("李四"), 1); // 3
        first->GetProp(0).SetValue(2);
        first->Save();
        a = Store();
        a->Load(path);
        b = Store();
        b->Load(path);
    }

    // Both save twice in turn, so each has merged the other's changes.
    void SaveBoth()
    {
        a->Save();
        b->Save();
        a->Save();
    }

    std::unique_ptr<TDataTable> Reread()
    {
        auto c = Store();
        c->Load(path);
        return c;
    }

    QTemporaryDir dir;
    QString path;
    std::unique_ptr<TDataTable> a;
    std::unique_ptr<TDataTable> b;
};

TEST_F(TwoWriters, ChangesToDifferentCellsBothSurvive)
{
    a->GetItem(2)->GetItem(11).SetText(QStringLiteral("A的手机"));
    b->GetItem(2)->GetItem(12).SetText(QStringLiteral("B的邮箱"));
    b->GetItem(3)->GetItem(11).SetText(QStringLiteral("B的李四"));
    SaveBoth();
    const auto fresh = Reread();
    for (const TDataTable* t : {a.get(), b.get(), fresh.get()}) {
        const int row = Find(*t, QStringLiteral("张三"));
        ASSERT_GE(row, 0);
        EXPECT_EQ(t->GetItem(row)->Text(11), QStringLiteral("A的手机"));
        EXPECT_EQ(t->GetItem(row)->Text(12), QStringLiteral("B的邮箱"));
        EXPECT_EQ(t->GetItem(Find(*t, QStringLiteral("李四")))->Text(11), QStringLiteral("B的李四"));
        EXPECT_EQ(t->GetItemCount(), 4);
    }
}

TEST_F(TwoWriters, SameCellKeepsTheLaterChangeAndACopyOfTheOther)
{
    a->GetItem(2)->GetItem(11).SetText(QStringLiteral("先写的"));
    Tick();
    b->GetItem(2)->GetItem(11).SetText(QStringLiteral("后写的"));
    a->Save();
    b->Save(); // b merges a's change: b's is later
    a->Save();
    const auto c = Reread();
    ASSERT_EQ(c->GetItemCount(), 5);
    EXPECT_EQ(c->GetItem(2)->Text(11), QStringLiteral("后写的"));
    const int copy = Find(*c, QStringLiteral("张三（冲突副本）"));
    ASSERT_GE(copy, 0);
    const TRow& r = *c->GetItem(copy);
    EXPECT_TRUE(r.IsConflictCopy());
    EXPECT_FALSE(c->GetItem(2)->IsConflictCopy());
    EXPECT_EQ(r.Text(11), QStringLiteral("先写的"));
    EXPECT_EQ(r.Text(10), QStringLiteral("张三（冲突副本）"));
    EXPECT_EQ(r.Value(1), 1); // in the same group
    EXPECT_NE(r.GetId(), c->GetItem(2)->GetId());
    // The mark is no cell: the row's text form has no trace of it.
    EXPECT_EQ(r.ToString().count(QStringLiteral("冲突副本")), 2);
    // a, which saved last, holds the same as the file.
    EXPECT_EQ(a->GetItemCount(), 5);
    EXPECT_EQ(a->GetItem(2)->Text(11), QStringLiteral("后写的"));
}

// A chunk that names its conflict copy's identity gets that row, once: the
// same conflict met again (or its copy since removed) makes no second copy.
TEST_F(TwoWriters, ANamedConflictCopyIsMadeOnce)
{
    RowId named{};
    named.fill(0x5a);
    int copies = 0;
    for (const char* round : {"一", "二"}) {
        a->GetItem(2)->GetItem(11).SetText(QStringLiteral("本机") + QString::fromUtf8(round));
        Tick();
        b->GetItem(2)->GetItem(11).SetText(QStringLiteral("他处") + QString::fromUtf8(round));
        TableChunk chunk = ChunkOf(*b, true);
        ASSERT_EQ(chunk.rows.size(), 1u);
        chunk.rows.front().conflictCopyId = named;
        copies += MergeChunk(*a, chunk, LayoutOf(StoreKind::AddressBook)).conflictCopies;
        a->Save();
        b->Save();
        EXPECT_EQ(copies, 1) << round;
        EXPECT_EQ(a->GetItem(2)->Text(11), QStringLiteral("他处") + QString::fromUtf8(round));
    }
    const int copy = Find(*a, QStringLiteral("张三（冲突副本）"));
    ASSERT_GE(copy, 0);
    EXPECT_EQ(a->GetItem(copy)->GetId(), named);
    EXPECT_EQ(a->GetItemCount(), 5);
}

TEST_F(TwoWriters, DeleteAgainstEditKeepsTheEdit)
{
    a->GetItem(3)->GetItem(4).SetText(QStringLiteral("-1"));
    b->GetItem(3)->GetItem(11).SetText(QStringLiteral("新号码"));
    SaveBoth();
    const auto fresh = Reread();
    for (const TDataTable* t : {a.get(), fresh.get()}) {
        EXPECT_EQ(t->GetItem(3)->Text(4), QStringLiteral("0"));
        EXPECT_EQ(t->GetItem(3)->Text(11), QStringLiteral("新号码"));
    }
    // The other way round: the edit saved first, the delete second.
    b->GetItem(2)->GetItem(4).SetText(QStringLiteral("-1"));
    a->GetItem(2)->GetItem(13).SetText(QStringLiteral("住址"));
    a->Save();
    b->Save();
    a->Save();
    const auto c = Reread();
    EXPECT_EQ(c->GetItem(2)->Text(4), QStringLiteral("0"));
    EXPECT_EQ(c->GetItem(2)->Text(13), QStringLiteral("住址"));
}

TEST_F(TwoWriters, AddsOnBothSidesAreBothKept)
{
    AddNode(*a, QStringLiteral("甲"), 0);
    AddNode(*b, QStringLiteral("乙"), 0);
    AddNode(*b, QStringLiteral("丙"), 1);
    SaveBoth();
    const auto fresh = Reread();
    for (const TDataTable* t : {a.get(), b.get(), fresh.get()}) {
        EXPECT_EQ(t->GetItemCount(), 7);
        for (const char* name : {"甲", "乙", "丙"})
            EXPECT_GE(Find(*t, QString::fromUtf8(name)), 0) << name;
        EXPECT_EQ(t->GetItem(Find(*t, QStringLiteral("乙")))->Value(1), 0);
        EXPECT_EQ(t->GetItem(Find(*t, QStringLiteral("丙")))->Value(1), 1);
    }
}

TEST_F(TwoWriters, MovesThatMakeACycleAreDropped)
{
    // a puts 亲人 under 朋友, b puts 朋友 under 亲人.
    a->GetItem(0)->GetItem(1).SetValue(1);
    b->GetItem(1)->GetItem(1).SetValue(0);
    SaveBoth();
    const auto c = Reread();
    // Walking up from each group ends at the top.
    for (int start : {0, 1}) {
        int at = start;
        int steps = 0;
        while (at >= 0 && steps < 5) {
            at = static_cast<int>(c->GetItem(at)->Value(1));
            ++steps;
        }
        EXPECT_LT(steps, 5) << "cycle from row " << start;
    }
    // One of the two moves is kept.
    EXPECT_TRUE(c->GetItem(0)->Value(1) == 1 || c->GetItem(1)->Value(1) == 0);
    EXPECT_EQ(a->GetItem(0)->Value(1), c->GetItem(0)->Value(1));
    EXPECT_EQ(a->GetItem(1)->Value(1), c->GetItem(1)->Value(1));
}

TEST_F(TwoWriters, AChildAddedToADeletedGroupBringsTheGroupBack)
{
    a->GetItem(1)->GetItem(4).SetText(QStringLiteral("-1"));
    AddNode(*b, QStringLiteral("新朋友"), 1);
    SaveBoth();
    const auto c = Reread();
    EXPECT_EQ(c->GetItem(1)->Text(4), QStringLiteral("0"));
    EXPECT_EQ(c->GetItem(Find(*c, QStringLiteral("新朋友")))->Value(1), 1);
    // A delete nobody answered stays.
    a->GetItem(0)->GetItem(4).SetText(QStringLiteral("-1"));
    SaveBoth();
    EXPECT_EQ(Reread()->GetItem(0)->Text(4), QStringLiteral("-1"));
}

TEST_F(TwoWriters, AnOlderCopyPutBackBringsNothingBack)
{
    const QByteArray old = Bytes(path);
    a->GetItem(2)->GetItem(11).SetText(QStringLiteral("新值"));
    a->GetItem(3)->GetItem(4).SetText(QStringLiteral("-1"));
    a->Save();
    // A sync engine or a user puts the old file back.
    QFile::remove(path);
    WriteBytes(path, old);
    a->GetItem(2)->GetItem(12).SetText(QStringLiteral("之后"));
    a->Save();
    b->Save(); // b, which never changed anything, takes what a wrote
    const auto fresh = Reread();
    for (const TDataTable* t : {a.get(), b.get(), fresh.get()}) {
        EXPECT_EQ(t->GetItem(2)->Text(11), QStringLiteral("新值"));
        EXPECT_EQ(t->GetItem(2)->Text(12), QStringLiteral("之后"));
        EXPECT_EQ(t->GetItem(3)->Text(4), QStringLiteral("-1"));
        EXPECT_EQ(t->GetItemCount(), 4);
    }
}

TEST_F(TwoWriters, AFileReplacedFromOutsideIsMergedWhole)
{
    // b's copy goes its own way in another file, as on another device.
    const QString elsewhere = dir.filePath(QStringLiteral("other.dat"));
    b->GetItem(3)->GetItem(11).SetText(QStringLiteral("另一台"));
    AddNode(*b, QStringLiteral("王五"), 1);
    b->SaveAs(elsewhere);
    a->GetItem(2)->GetItem(11).SetText(QStringLiteral("这一台"));
    a->Save();
    // The sync engine renames its copy over ours.
    QFile::remove(path);
    ASSERT_TRUE(QFile::copy(elsewhere, path));
    a->Save();
    const auto c = Reread();
    EXPECT_EQ(c->GetItem(2)->Text(11), QStringLiteral("这一台"));
    EXPECT_EQ(c->GetItem(3)->Text(11), QStringLiteral("另一台"));
    EXPECT_GE(Find(*c, QStringLiteral("王五")), 0);
    EXPECT_EQ(c->GetItemCount(), 5);
}

TEST_F(TwoWriters, MergeWithoutSavingTellsTheListener)
{
    MergeReport seen;
    int calls = 0;
    a->SetMergeListener([&](const MergeReport& r) {
        seen = r;
        ++calls;
    });
    EXPECT_FALSE(a->MergeExternalChanges());
    AddNode(*b, QStringLiteral("赵六"), 0);
    b->GetItem(2)->GetItem(11).SetText(QStringLiteral("x"));
    b->Save();
    EXPECT_TRUE(a->MergeExternalChanges());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.rowsAdded, 1);
    EXPECT_EQ(seen.rowsChanged, 1);
    EXPECT_EQ(a->GetItem(2)->Text(11), QStringLiteral("x"));
    EXPECT_FALSE(a->MergeExternalChanges());
}

TEST_F(TwoWriters, AWatchedTableMergesAnotherWritersSaveAtOnce)
{
    int argc = 1;
    char name[] = "test_core";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    TStoreWatcher watcher;
    watcher.Watch(a.get());
    int merges = 0;
    a->SetMergeListener([&](const MergeReport&) { ++merges; });
    auto waitForMerge = [&](int count) {
        QElapsedTimer clock;
        clock.start();
        while (merges < count && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    };
    b->GetItem(3)->GetItem(11).SetText(QStringLiteral("追加的"));
    b->Save();
    waitForMerge(1);
    EXPECT_EQ(a->GetItem(3)->Text(11), QStringLiteral("追加的"));
    // A new base renamed into place is a new file: still watched.
    AddNode(*b, QStringLiteral("新基"), 0);
    b->SaveAs(path);
    waitForMerge(2);
    EXPECT_GE(Find(*a, QStringLiteral("新基")), 0);
    watcher.Watch(nullptr);
}

TEST_F(TwoWriters, RowsRemovedByANewContentStayRemoved)
{
    a->Init(0, 50);
    AddNode(*a, QStringLiteral("只此一个"), -1);
    a->Save();
    b->GetItem(0)->GetItem(11).SetText(QStringLiteral("编辑过")); // edit against the removal
    b->Save();
    const auto c = Reread();
    EXPECT_GE(Find(*c, QStringLiteral("只此一个")), 0);
    EXPECT_GE(Find(*c, QStringLiteral("亲人")), 0); // the edited row stays
    EXPECT_LT(Find(*c, QStringLiteral("李四")), 0); // the others are gone
    EXPECT_EQ(c->GetItemCount(), 2);
}

// Rows a new content removed leave tombstones. A new base keeps them until
// every writer the table knows has said (in a save of its own) that it saw
// the removal, and none outlives 90 days.
TEST(Tombstones, AreKeptUntilEveryKnownWriterHasSeenThemOrForNinetyDays)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Contact.dat"));
    const RowId idA{1};
    const RowId idB{2};
    auto open = [&path](const RowId& id) {
        auto t = Store();
        t->SetWriterId(id);
        t->Load(path);
        return t;
    };
    auto stones = [](const TDataTable& t) { return ChunkOf(t, false).tombstones.size(); };
    auto a = open(idA);
    a->Init(0, 50);
    for (const char* name : {"甲", "乙", "丙"})
        AddNode(*a, QString::fromUtf8(name), -1);
    a->Save();
    auto b = open(idB);
    b->GetItem(0)->GetItem(11).SetText(QStringLiteral("b 写的"));
    b->Save();
    a->Save(); // a merges b's save: a knows b now

    a->Init(0, 50);
    AddNode(*a, QStringLiteral("新的"), -1);
    a->Save();
    a->SaveAs(path); // a new base while b has not seen the removal
    EXPECT_EQ(stones(*a), 3u);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 day = 24 * 3600 * 1000LL;
    {
        auto reader = open(RowId{3});
        EXPECT_EQ(stones(*reader), 3u) << "the new base holds them";
        DropSettledTombstones(*reader, now + 89 * day);
        EXPECT_EQ(stones(*reader), 3u);
        DropSettledTombstones(*reader, now + 91 * day);
        EXPECT_EQ(stones(*reader), 0u) << "none outlives its 90 days";
    }

    // b takes the removal and says so with its next save.
    b->Save();
    ASSERT_EQ(b->GetItemCount(), 1);
    b->GetItem(0)->GetItem(11).SetText(QStringLiteral("看到了"));
    b->Save();
    a->Save();
    a->SaveAs(path);
    EXPECT_EQ(stones(*a), 0u) << "every known writer has seen them";
    const auto last = open(RowId{3});
    EXPECT_EQ(stones(*last), 0u);
    EXPECT_EQ(last->GetItemCount(), 1);
    EXPECT_EQ(last->GetItem(0)->Text(11), QStringLiteral("看到了"));
}

// --- the file --------------------------------------------------------------

class JournalFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("Contact.dat"));
        t = Store();
        t->Load(path);
        t->Init(0, 50);
        for (int i = 0; i < 200; ++i)
            AddNode(*t, QStringLiteral("人%1").arg(i), -1);
        t->Save();
        sizes.push_back(QFileInfo(path).size());
        for (int i = 0; i < 3; ++i) {
            t->GetItem(i)->GetItem(11).SetText(QStringLiteral("第%1次").arg(i));
            t->Save();
            sizes.push_back(QFileInfo(path).size());
        }
    }

    Reason ReadError()
    {
        try {
            Store()->Load(path);
        } catch (const DataTableError& e) {
            return e.reason();
        }
        return Reason::NoFile; // stands for "read fine"
    }

    QTemporaryDir dir;
    QString path;
    std::unique_ptr<TDataTable> t;
    std::vector<qint64> sizes; // after the base and after each record
};

TEST_F(JournalFile, ASaveAppendsOnlyTheChangedRows)
{
    EXPECT_EQ(Bytes(path).mid(8, 2), QByteArray("\x02\x00", 2));
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        EXPECT_GT(sizes[i], sizes[i - 1]);
        EXPECT_LT(sizes[i] - sizes[i - 1], 400);
    }
    const auto c = Store();
    c->Load(path);
    EXPECT_EQ(c->GetItemCount(), 200);
    EXPECT_EQ(c->GetItem(2)->Text(11), QStringLiteral("第2次"));
    // Nothing changed: nothing written.
    t->Save();
    EXPECT_EQ(QFileInfo(path).size(), sizes.back());
}

TEST_F(JournalFile, ATornLastRecordIsIgnoredAndCutOffByTheNextSave)
{
    const QByteArray whole = Bytes(path);
    for (const qint64 cut : {sizes[2] + 1, sizes[2] + 3, sizes[3] - 1}) {
        WriteBytes(path, whole.left(cut));
        auto c = Store();
        c->Load(path);
        EXPECT_EQ(c->GetItem(1)->Text(11), QStringLiteral("第1次"));
        EXPECT_EQ(c->GetItem(2)->Text(11), QString()); // the torn change is not there
        c->GetItem(5)->GetItem(11).SetText(QStringLiteral("之后"));
        c->Save();
        auto d = Store();
        d->Load(path);
        EXPECT_EQ(d->GetItem(5)->Text(11), QStringLiteral("之后"));
        EXPECT_EQ(d->GetItem(1)->Text(11), QStringLiteral("第1次"));
    }
}

TEST_F(JournalFile, TamperingIsDamageAndTheFileIsNeverWritten)
{
    const QByteArray whole = Bytes(path);
    const QByteArray r1 = whole.mid(sizes[0], sizes[1] - sizes[0]);
    const QByteArray r2 = whole.mid(sizes[1], sizes[2] - sizes[1]);
    const QByteArray r3 = whole.mid(sizes[2], sizes[3] - sizes[2]);
    const QByteArray base = whole.left(sizes[0]);
    QByteArray flipped = whole;
    flipped[static_cast<qsizetype>(sizes[1] + 40)] = static_cast<char>(flipped[static_cast<qsizetype>(sizes[1] + 40)] ^ 1);
    QByteArray flippedBase = whole;
    flippedBase[100] = static_cast<char>(flippedBase[100] ^ 0x10);
    QByteArray kind = whole;
    kind[11] = 2; // claims to be the password box
    // A record of another file of the same store and key.
    auto other = Store();
    other->Load(dir.filePath(QStringLiteral("other.dat")));
    other->Init(0, 50);
    AddNode(*other, QStringLiteral("别处"), -1);
    other->Save();
    const qint64 otherBase = QFileInfo(other->GetFileName()).size();
    other->GetItem(0)->GetItem(11).SetText(QStringLiteral("x"));
    other->Save();
    const QByteArray foreignRecord = Bytes(other->GetFileName()).mid(otherBase);

    const struct {
        const char* what;
        QByteArray bytes;
        Reason reason;
    } cases[] = {
        {"a bit flipped in a middle record", flipped, Reason::Damaged},
        {"a bit flipped in the base", flippedBase, Reason::Damaged},
        {"records reordered", base + r2 + r1 + r3, Reason::Damaged},
        {"a record dropped from the middle", base + r1 + r3, Reason::Damaged},
        {"a record from another file", base + r1 + foreignRecord + r3, Reason::Damaged},
        {"the store kind changed", kind, Reason::Foreign},
    };
    for (const auto& c : cases) {
        Tick(); // a later write shows on the file's clock
        WriteBytes(path, c.bytes);
        EXPECT_EQ(ReadError(), c.reason) << c.what;
        // The open table cannot merge it: its save fails and leaves the file.
        t->GetItem(7)->GetItem(11).SetText(QString::fromUtf8(c.what));
        EXPECT_THROW(t->Save(), DataTableError) << c.what;
        EXPECT_EQ(Bytes(path), c.bytes) << c.what;
    }
    // Put back whole, the file takes the open table's change again.
    Tick();
    WriteBytes(path, whole);
    t->Save();
    auto d = Store();
    d->Load(path);
    EXPECT_EQ(d->GetItem(7)->Text(11), QStringLiteral("the store kind changed"));
}

TEST_F(JournalFile, AnotherStoresFileIsForeign)
{
    auto box = Store(StoreKind::PasswordBox);
    try {
        box->Load(path);
        FAIL() << "the address book opened as the password box";
    } catch (const DataTableError& e) {
        EXPECT_EQ(e.reason(), Reason::Foreign);
    }
    // The re-keying tools open either store's file and keep its kind.
    TDataTable any(kSalt, ColumnSet{});
    any.SetMode(TableMode::Encrypted);
    any.SetKeyText(kKey);
    any.Load(path);
    any.SetKeyText(QStringLiteral("new-key"));
    any.SetDataChanged(true);
    any.Save();
    auto reread = std::make_unique<TDataTable>(kSalt, ColumnRange(10, 49).set(2));
    reread->SetStoreKind(StoreKind::AddressBook);
    reread->SetMode(TableMode::Encrypted);
    reread->SetKeyText(QStringLiteral("new-key"));
    reread->Load(path);
    EXPECT_EQ(reread->GetItem(2)->Text(11), QStringLiteral("第2次"));
    EXPECT_EQ(reread->GetItem(2)->GetId(), t->GetItem(2)->GetId());
}

TEST_F(JournalFile, TheJournalIsFoldedIntoANewBaseAtItsThreshold)
{
    qint64 before = QFileInfo(path).size();
    bool shrank = false;
    for (int round = 0; round < 400 && !shrank; ++round) {
        for (int i = 0; i < 20; ++i)
            t->GetItem(i)->GetItem(12).SetText(QStringLiteral("轮%1-%2").arg(round).arg(i));
        t->Save();
        const qint64 now = QFileInfo(path).size();
        shrank = now < before;
        before = now;
    }
    EXPECT_TRUE(shrank);
    auto c = Store();
    c->Load(path);
    EXPECT_EQ(c->GetItem(19)->Text(12), t->GetItem(19)->Text(12));
    EXPECT_EQ(c->GetItem(2)->Text(11), QStringLiteral("第2次"));
}

TEST_F(JournalFile, ManyRowsAddedAtOnceGoToANewBaseAndTheJournalGoesOn)
{
    // More rows than a record may take (a large import): the save writes a
    // new base, the rows come back in order with identities of their own,
    // and the next small change is appended as a record again.
    std::vector<std::unique_ptr<TRow>> rows;
    for (int i = 0; i < 5000; ++i) {
        auto row = std::make_unique<TRow>();
        row->AddItem(QStringLiteral("0"));
        row->AddItem(QStringLiteral("-1"));
        row->AddItem(QStringLiteral("新%1").arg(i));
        row->AddItem(QStringLiteral("1"));
        row->AddItem(QStringLiteral("0"));
        row->GetItem(10).SetText(QStringLiteral("新%1").arg(i));
        rows.push_back(std::move(row));
    }
    t->AddItems(std::move(rows));
    EXPECT_TRUE(t->GetDataChanged());
    t->Save();
    const QByteArray base = Bytes(path);
    auto c = Store();
    c->Load(path);
    ASSERT_EQ(c->GetItemCount(), 5200);
    EXPECT_EQ(c->GetItem(2)->Text(11), QStringLiteral("第2次"));
    std::set<RowId> ids;
    for (int i = 0; i < c->GetItemCount(); ++i) {
        ids.insert(c->GetItem(i)->GetId());
        EXPECT_EQ(c->GetItem(i)->GetId(), t->GetItem(i)->GetId());
    }
    EXPECT_EQ(ids.size(), 5200u);
    EXPECT_EQ(ids.count(RowId{}), 0u);
    EXPECT_EQ(c->GetItem(5199)->Text(10), QStringLiteral("新4999"));

    t->GetItem(5100)->GetItem(11).SetText(QStringLiteral("改"));
    t->Save();
    const QByteArray after = Bytes(path);
    EXPECT_EQ(after.left(base.size()), base);
    EXPECT_LT(after.size() - base.size(), 400);
    auto d = Store();
    d->Load(path);
    EXPECT_EQ(d->GetItem(5100)->Text(11), QStringLiteral("改"));
}

TEST(StoreMigration, AFormatOneFileIsWrittenAsTwoAndKeptBeside)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Contact.dat"));
    {
        TDataTable v1(kSalt, ColumnRange(10, 49).set(2));
        v1.SetMode(TableMode::Encrypted);
        v1.SetKeyText(kKey);
        v1.Init(0, 50);
        AddNode(v1, QStringLiteral("朋友"), -1, 0);
        AddNode(v1, QStringLiteral("张三"), 0);
        v1.GetProp(0).SetValue(1);
        v1.SaveAs(path);
    }
    const QByteArray original = Bytes(path);
    ASSERT_EQ(original.mid(8, 2), QByteArray("\x01\x00", 2));
    auto t = Store();
    t->Load(path);
    EXPECT_EQ(t->GetFormatVersion(), 1);
    ASSERT_EQ(t->GetItemCount(), 2);
    t->GetItem(1)->GetItem(11).SetText(QStringLiteral("手机"));
    t->Save();
    EXPECT_EQ(Bytes(path).mid(8, 2), QByteArray("\x02\x00", 2));
    EXPECT_EQ(Bytes(path + QStringLiteral(".v1")), original);
    EXPECT_EQ(QFileInfo(path + QStringLiteral(".v1")).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
              QFileDevice::Permissions());
    auto c = Store();
    c->Load(path);
    EXPECT_EQ(c->GetItem(1)->Text(11), QStringLiteral("手机"));
    EXPECT_EQ(c->GetItem(1)->Value(1), 0);
    EXPECT_EQ(c->GetProp(0).GetValue(), 1);
    // The old copy's rows are the same rows: merging it back changes nothing.
    TDataTable old(kSalt, ColumnRange(10, 49).set(2));
    old.SetMode(TableMode::Encrypted);
    old.SetKeyText(kKey);
    old.Load(path + QStringLiteral(".v1"));
    EXPECT_EQ(old.GetItem(1)->GetId(), c->GetItem(1)->GetId());
    // A password box file in the address book's place is refused in format 1 too.
    auto box = Store(StoreKind::PasswordBox);
    box->SetLongTextColumns({});
    TDataTable v1box(kSalt, ColumnRange(10, 19).set(2));
    v1box.SetMode(TableMode::Encrypted);
    v1box.SetKeyText(kKey);
    v1box.Init(0, 20);
    v1box.InitData({QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("网站")});
    const QString boxPath = dir.filePath(QStringLiteral("Passbox.dat"));
    v1box.SaveAs(boxPath);
    auto book = Store();
    EXPECT_THROW(book->Load(boxPath), DataTableError);
}

} // namespace
