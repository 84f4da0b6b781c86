/*
 * Exercises TPassboxStore on real files in a temporary directory: first use, save and reopen,
 * search, unreadable or damaged files, failed saves, re-keying, and the sealed file that carries
 * unsaved changes over a lock. A test typically opens a store, edits rows through Table(), then
 * saves, closes or seals it, and checks the result through a reopened store or the raw bytes of
 * Passbox.dat. Write failures come from TestFileFaults(), which all tests share and the fixture
 * resets around each one. The last tests add a per-user folder or writer ids, so that the merging
 * of sealed changes and of two writers' saves can be checked.
 */
#include "passbox/PassboxStore.h"

#include "core/CryptUtils.h"
#include "core/FileUtils.h"
#include "core/FormatLimits.h"
#include "core/StoreMerge.h"
#include "core/WriterId.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace nimbrel;
using namespace nimbrel::passbox;

namespace {

const QString kSalt = QStringLiteral("a1B2c3D4");
const QString kKeyA = QStringLiteral("session-key-of-password-A");
// Differs from kKeyA so that a file saved under one key can be opened with the other and must be
// refused. The salt is the same throughout, so the key alone decides whether a file can be read.
const QString kKeyB = QStringLiteral("session-key-of-password-B");

// GoogleTest builds a new fixture object for each test, so each test starts in an empty directory
// of its own and cannot see a Passbox.dat left by another.
class PassboxStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The fault settings outlive the fixture object. A test that stops at a failed ASSERT
        // while diskFull or failWriteAt is set would otherwise make writes fail in the tests after
        // it, hence the reset both here and in TearDown.
        TestFileFaults() = FileFaults{};
    }
    void TearDown() override { TestFileFaults() = FileFaults{}; }
    QString folder() const { return dir.path() + QStringLiteral("/"); }
    QString file() const { return QDir(dir.path()).filePath(QStringLiteral("Passbox.dat")); }
    // Gives an empty array for a missing or unopenable file as well as for one of zero bytes. A
    // test that relies on real content has to check for that itself, as the unreadable-file test
    // does with its good bytes.
    QByteArray fileBytes() const
    {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // An entry under the first category, with every field filled.
    TRow* addEntry(TPassboxStore& store, const QString& title, const QString& password, int parent = 0)
    {
        // The parent is a row index; on a new store 0 to 5 are the categories, so the first added
        // entry becomes row 6. The title is passed here once, yet the tests expect it in both
        // NodeCol::Text and kColTitle.
        TRow* row = AppendNodeRow(*store.Table(), parent, 0, title, NodeKind::Item);
        row->GetItem(kColAccount).SetText(QStringLiteral("user.") + title);
        // Goes through SetEntryPassword and not SetText, because the cell holds encrypted text
        // that EntryPassword later decrypts.
        SetEntryPassword(*row, password);
        row->GetItem(kColUrl).SetText(QStringLiteral("https://example.org/") + title);
        row->GetItem(kColNote).SetText(QStringLiteral("备注 ") + title);
        return row;
    }

    // Removes the directory and the files in it when the fixture object is destroyed.
    QTemporaryDir dir;
};

TEST_F(PassboxStoreTest, FirstUseGivesSixCategoriesInMemoryOnly)
{
    TPassboxStore store;
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    const TDataTable& table = *store.Table();
    // The position in this list is also the row index, which other tests use as the parent of
    // their entries: 1 puts an entry under the second category, 5 under the last.
    const QStringList names = {"网站", "邮箱", "游戏", "软件", "论坛", "其它"};
    ASSERT_EQ(table.GetItemCount(), 6);
    for (int i = 0; i < 6; ++i) {
        const TRow& row = *table.GetItem(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(row.Value(NodeCol::Order), i);
        EXPECT_EQ(row.Value(NodeCol::Parent), -1);
        EXPECT_EQ(row.Text(NodeCol::Text), names[i]);
        EXPECT_EQ(row.Text(kColTitle), names[i]);
        EXPECT_EQ(row.Value(NodeCol::Kind), NodeKind::Group);
        EXPECT_FALSE(row.AsBool(NodeCol::Deleted));
        EXPECT_EQ(row.Text(5), "0");
    }
    EXPECT_EQ(store.CurrentRow(), 0);
    EXPECT_FALSE(QFileInfo::exists(file())) << "first-use content waits for the next save";

    // Nothing was edited since the open, yet this save must create the file: the first-use
    // categories count as unsaved content.
    store.SaveStore();
    EXPECT_TRUE(QFileInfo::exists(file()));
}

TEST_F(PassboxStoreTest, NoSessionKeyLeavesTheStoreClosed)
{
    TPassboxStore store;
    // A missing session key is answered with false, while a file that cannot be read makes
    // OpenStore throw. Callers have to handle both.
    EXPECT_FALSE(store.OpenStore(folder(), kSalt, QString()));
    EXPECT_FALSE(store.IsOpen());
    // Saving and closing a store that never opened must do nothing: no exception and no file.
    store.SaveStore();
    store.CloseStore();
    EXPECT_FALSE(QFileInfo::exists(file()));
}

TEST_F(PassboxStoreTest, SaveAndReopenKeepsFieldsSelectionAndDeletedRows)
{
    int entryRow = -1;
    int deletedRow = -1;
    QString sealed;
    {
        // The inner block destroys this store before the second one opens, so what is checked
        // below can only have come from disk.
        TPassboxStore store;
        ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
        entryRow = addEntry(store, QStringLiteral("邮箱一"), QStringLiteral("p@ss word 密码"), 1)->GetIndex();
        TRow* gone = addEntry(store, QStringLiteral("旧帐号"), QStringLiteral("x"), 1);
        deletedRow = gone->GetIndex();
        gone->GetItem(NodeCol::Deleted).SetAsBool(true);
        // Keeps the encrypted text as it stands in the cell. The check after the reopen shows that
        // saving carries it over unchanged and does not encrypt the password anew.
        sealed = store.Table()->GetItem(entryRow)->Text(kColPassword);
        store.SetCurrentRow(entryRow);
        // There is no SaveStore before this, so the test also relies on CloseStore saving pending
        // changes and the selected row.
        store.CloseStore();
        EXPECT_FALSE(store.IsOpen());
    }
    TPassboxStore store;
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    EXPECT_EQ(store.CurrentRow(), entryRow);
    // Six categories plus two entries. The deleted entry is still counted, since deletion marks
    // the row and leaves it in place, so the indexes of other rows do not shift.
    ASSERT_EQ(store.Table()->GetItemCount(), 8);
    const TRow& entry = *store.Table()->GetItem(entryRow);
    EXPECT_EQ(entry.GetItemCount(), kColumnCount);
    EXPECT_EQ(entry.Text(NodeCol::Text), "邮箱一");
    EXPECT_EQ(entry.Text(kColTitle), "邮箱一");
    EXPECT_EQ(entry.Text(kColAccount), "user.邮箱一");
    EXPECT_EQ(entry.Text(kColPassword), sealed);
    EXPECT_EQ(EntryPassword(entry), "p@ss word 密码");
    EXPECT_EQ(entry.Text(kColNote), "备注 邮箱一");
    EXPECT_EQ(entry.Value(NodeCol::Parent), 1);

    EXPECT_TRUE(store.Table()->GetItem(deletedRow)->AsBool(NodeCol::Deleted));
}

TEST_F(PassboxStoreTest, PasswordCellHoldsTheEncryptedText)
{
    TPassboxStore store;
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    TRow* row = addEntry(store, QStringLiteral("t"), QStringLiteral("hunter2"));
    const QString cell = row->Text(kColPassword);
    EXPECT_NE(cell, "hunter2");
    EXPECT_FALSE(cell.contains("hunter2"));
    // This comparison holds only while Encrypt gives the same text each time for the same input.
    EXPECT_EQ(cell, Encrypt(QStringLiteral("hunter2"), QString()));
    bool ok = false;
    EXPECT_EQ(EntryPassword(*row, &ok), "hunter2");
    EXPECT_TRUE(ok);
    // An empty password is an empty cell's meaning too; garbage is reported.
    EXPECT_EQ(OpenEntryPassword(QString(), &ok), "");
    EXPECT_TRUE(ok);
    // The returned text is empty here just as for an empty password, so ok is the only way to tell
    // a failure from a password that is really empty.
    EXPECT_EQ(OpenEntryPassword(QStringLiteral("not a ciphertext"), &ok), "");
    EXPECT_FALSE(ok);
}

TEST_F(PassboxStoreTest, SearchSkipsThePasswordColumnAndFollowsTheGivenOrder)
{
    TPassboxStore store;
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    TDataTable& table = *store.Table();
    const int a = addEntry(store, QStringLiteral("alpha"), QStringLiteral("secretpw"), 0)->GetIndex();
    const int b = addEntry(store, QStringLiteral("beta"), QStringLiteral("other"), 5)->GetIndex();
    // The order of the page's fully expanded tree: each entry under its category.
    const std::vector<int> order = {0, a, 1, 2, 3, 4, 5, b};
    // Turns a row index into its position in the order list, because PassboxFindNext takes and
    // returns positions, not row indexes. Here a is 6 and b is 7, so the order is 0, 6, 1, 2, 3,
    // 4, 5, 7: pos(a) is 1, pos(2) is 3 and pos(b) is 7.
    auto pos = [&order](int row) { return static_cast<int>(std::find(order.begin(), order.end(), row) - order.begin()); };

    EXPECT_EQ(PassboxFindNext(table, order, 0, QStringLiteral("user.")), pos(a));       // account fragment
    // To go on after a hit, the caller passes the position after it. From position 2 the next
    // match is b at 7; the search after that starts at 8, the size of the list, and gives -1
    // without wrapping round to a.
    EXPECT_EQ(PassboxFindNext(table, order, pos(a) + 1, QStringLiteral("user.")), pos(b));
    EXPECT_EQ(PassboxFindNext(table, order, pos(b) + 1, QStringLiteral("user.")), -1);
    EXPECT_EQ(PassboxFindNext(table, order, 0, QStringLiteral("备注 beta")), pos(b));   // note
    EXPECT_EQ(PassboxFindNext(table, order, 0, QStringLiteral("游戏")), pos(2));        // category name
    EXPECT_EQ(PassboxFindNext(table, order, 0, QStringLiteral("USER.")), -1);           // case-sensitive
    // An empty search text finds nothing, although every string contains it.
    EXPECT_EQ(PassboxFindNext(table, order, 0, QString()), -1);

    // Neither the plain password nor any piece of its ciphertext finds it.
    EXPECT_EQ(PassboxFindNext(table, order, 0, QStringLiteral("secretpw")), -1);
    const QString cipher = table.GetItem(a)->Text(kColPassword);
    // Takes pieces of six characters at steps of five, so neighbours share one character: 0 to 5,
    // then 5 to 10. The loop condition keeps each piece at its full length, as a shorter one would
    // be more likely to turn up in a real field by chance.
    for (int i = 0; i + 6 <= cipher.size(); i += 5) {
        const QString piece = cipher.mid(i, 6);
        const int hit = PassboxFindNext(table, order, 0, piece);
        if (hit >= 0) {   // only a real field of some row may contain it
            EXPECT_TRUE(PassboxRowMatches(*table.GetItem(order[hit]), piece));
        }
        EXPECT_NE(hit, pos(a)) << piece.toStdString();
    }
}

// One way to make the store file unreadable: content turns the good bytes into those to be
// written, and key is the session key for the open. For the wrong key the bytes stay good and only
// the key differs.
struct UnreadableCase {
    const char* name;
    QByteArray (*content)(const QByteArray& good);
    QString key;
};

TEST_F(PassboxStoreTest, UnreadableFileIsReportedAndNeverOverwritten)
{
    {
        TPassboxStore store;
        ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
        addEntry(store, QStringLiteral("keep"), QStringLiteral("pw"));
        store.CloseStore();
    }
    const QByteArray good = fileBytes();
    // fileBytes gives an empty array on failure too. Without this check the cases derived from
    // good would all shrink to the zero-byte case or index outside the array.
    ASSERT_FALSE(good.isEmpty());
    const UnreadableCase cases[] = {
        {"wrong session key", [](const QByteArray& g) { return g; }, kKeyB},
        {"garbage", [](const QByteArray&) { return QByteArray("this is not a table file at all"); }, kKeyA},
        {"truncated", [](const QByteArray& g) { return g.left(g.size() / 2); }, kKeyA},
        {"zero bytes", [](const QByteArray&) { return QByteArray(); }, kKeyA},
        {"flipped bit",
         [](const QByteArray& g) {
             QByteArray b = g;
             // Toggles a single bit near the end and keeps the length, so 0x41 would become 0x51.
             // The file still looks whole, and the open has to notice the change in its content.
             b[b.size() - 5] = char(b[b.size() - 5] ^ 0x10);
             return b;
         },
         kKeyA},
    };
    for (const UnreadableCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = c.content(good);
        // Replaces the whole file, so each case starts from its own bytes and not from what the
        // previous case left.
        AtomicWriteFile(file(), bytes);
        TPassboxStore store;
        try {
            store.OpenStore(folder(), kSalt, c.key);
            ADD_FAILURE() << "opened an unreadable file";
        } catch (const DataTableError& error) {
            // The main window reports unreadable tables by this base class.
            EXPECT_NE(dynamic_cast<const PassboxStoreError*>(&error), nullptr);
            // The message shows the path with the platform's separators, while path() keeps Qt's
            // forward slashes. On Windows the two strings differ, hence the two different
            // comparisons.
            EXPECT_TRUE(error.userMessage().contains(QDir::toNativeSeparators(file())));
            EXPECT_EQ(error.path(), file());
        }
        EXPECT_FALSE(store.IsOpen());
        // A failed open must not leave a store that can still write. If it fell back to the
        // first-use categories, this save would replace a file that the right key might still
        // open.
        store.SaveStore();
        store.CloseStore();
        EXPECT_EQ(fileBytes(), bytes);
    }
}

// A copy or sync that broke off may leave "Passbox.dat" empty or cut short
// while the store is open: the next save keeps that file aside and writes
// every entry afresh. One under another key (a password changed elsewhere)
// stays where it is and the save is refused, as at the open.
TEST_F(PassboxStoreTest, AFileEmptiedOrCutShortWhileOpenGoesAsideAndTheSaveWritesEveryEntry)
{
    TPassboxStore store;
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    addEntry(store, QStringLiteral("first"), QStringLiteral("pw1"));
    store.SaveStore();
    const QByteArray good = fileBytes();
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* asideMark;
    };
    // A zero-length file and a cut one get different marks in the name they are kept under. Half
    // of the good bytes is still more than nothing, so the second case cannot be taken for the
    // first.
    const Case cases[] = {{"zero bytes", QByteArray(), ".empty-"}, {"cut short", good.left(good.size() / 2), ".damaged-"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString title = QStringLiteral("added%1").arg(n++);
        // Adds a new entry in each round, so that the store has a change to save and the reread
        // below can tell this round's save from the one before.
        addEntry(store, title, QStringLiteral("pw"));
        // Changes the file behind the open store, which still holds its rows in memory. That copy
        // is what the next save can write from.
        AtomicWriteFile(file(), c.bytes);
        store.SaveStore();
        // Hands over the list and clears it: the second round again expects exactly one name,
        // though the store has set two files aside by then.
        const QStringList aside = store.TakeSetAsideFiles();
        ASSERT_EQ(aside.size(), 1);
        EXPECT_TRUE(QFileInfo(aside[0]).fileName().startsWith(QStringLiteral("Passbox.dat") + c.asideMark))
            << aside[0].toStdString();
        // The file kept aside must not be readable by the group or by others.
        EXPECT_EQ(QFile(aside[0]).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
        QFile kept(aside[0]);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.bytes);

        TPassboxStore reread;
        ASSERT_TRUE(reread.OpenStore(folder(), kSalt, kKeyA));
        QStringList titles;
        for (int i = 0; i < reread.Table()->GetItemCount(); ++i)
            titles << reread.Table()->GetItem(i)->Text(NodeCol::Text);
        EXPECT_TRUE(titles.contains(QStringLiteral("first")));
        EXPECT_TRUE(titles.contains(title));
        // CloseStore would save first. This store was opened just to read, so it lets go of the
        // table with ReleaseStore.
        reread.ReleaseStore();
    }

    // Stands for the other device: it loads the good copy from a folder of its own, changes the
    // key to kKeyB and writes the result over the file that the first store still has open.
    TPassboxStore elsewhere;
    {
        QTemporaryDir other;
        AtomicWriteFile(other.filePath(QStringLiteral("Passbox.dat")), good);
        ASSERT_TRUE(elsewhere.OpenStore(other.path() + QStringLiteral("/"), kSalt, kKeyA));
        // Re-keyed under another password on another device.
        elsewhere.Table()->SetKeyText(kKeyB);
        // No cell was edited after this open, so the changed flag is set by hand before the save.
        elsewhere.Table()->SetDataChanged(true);
        elsewhere.Table()->SaveAs(file());
        elsewhere.ReleaseStore();
    }
    const QByteArray otherKey = fileBytes();
    addEntry(store, QStringLiteral("later"), QStringLiteral("pw"));
    // A file under another key may hold entries this store has never seen, so it is neither
    // overwritten nor moved aside: the save throws, no file is set aside and the bytes stay the
    // same.
    EXPECT_THROW(store.SaveStore(), DataTableError);
    EXPECT_TRUE(store.TakeSetAsideFiles().isEmpty());
    EXPECT_EQ(fileBytes(), otherKey);
}

TEST_F(PassboxStoreTest, FailedSaveOnCloseKeepsTheTableOpen)
{
    TPassboxStore store;
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    addEntry(store, QStringLiteral("unsaved"), QStringLiteral("pw"));
    TestFileFaults().diskFull = true;
    // CloseStore saves before it lets go of the table. When that save fails the table has to stay
    // open, as it is the only place where the new entry exists, and the caller can try again.
    EXPECT_THROW(store.CloseStore(), DataTableError);
    EXPECT_TRUE(store.IsOpen());
    TestFileFaults() = FileFaults{};
    store.CloseStore();
    EXPECT_FALSE(store.IsOpen());
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    // Six categories plus the entry: the second close, with the fault gone, did write what the
    // first could not.
    EXPECT_EQ(store.Table()->GetItemCount(), 7);
}

TEST_F(PassboxStoreTest, RekeyedFileOpensUnderTheNewKeyUnchanged)
{
    int entry = -1;
    {
        TPassboxStore store;
        ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
        entry = addEntry(store, QStringLiteral("bank"), QStringLiteral("s3cret!"), 2)->GetIndex();
        store.SetCurrentRow(entry);
        store.CloseStore();
    }
    // Works on the file while no store has it open; the block above closed its store first.
    RekeyTableFile(file(), kSalt, kKeyA, kKeyB);

    TPassboxStore oldKey;
    // After the re-key the old key no longer opens the file, and this shows as an exception, not
    // as a false return.
    EXPECT_THROW(oldKey.OpenStore(folder(), kSalt, kKeyA), PassboxStoreError);

    TPassboxStore store;
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyB));
    EXPECT_EQ(store.CurrentRow(), entry);
    ASSERT_EQ(store.Table()->GetItemCount(), 7);
    const TRow& row = *store.Table()->GetItem(entry);
    EXPECT_EQ(row.Text(kColTitle), "bank");
    EXPECT_EQ(row.Text(NodeCol::Text), "bank");
    EXPECT_EQ(row.Text(kColAccount), "user.bank");
    EXPECT_EQ(EntryPassword(row), "s3cret!");
    EXPECT_EQ(row.Text(kColUrl), "https://example.org/bank");
    EXPECT_EQ(row.Text(kColNote), "备注 bank");
    EXPECT_EQ(store.Table()->GetItem(5)->Text(kColTitle), "其它");

    // A missing file stays missing.
    const QString none = QDir(dir.path()).filePath(QStringLiteral("none.dat"));
    // Must neither throw nor create an empty file, which a later open would report as unreadable
    // instead of treating it as first use.
    RekeyTableFile(none, kSalt, kKeyA, kKeyB);
    EXPECT_FALSE(QFileInfo::exists(none));
}

} // namespace

// ---- Changes a lock could not save ------------------------------------------------

TEST_F(PassboxStoreTest, ChangesALockCannotSaveAreSealedAndTakenBackAtTheNextOpen)
{
    // Holds the sealed files, apart from the folder with the store file.
    QTemporaryDir perUser;
    ASSERT_TRUE(perUser.isValid());
    TPassboxStore store;
    store.SetUnsavedFolder(perUser.path());
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    store.SaveStore();
    const QByteArray saved = fileBytes();
    // The unusual title serves as a marker: it is searched for in the raw bytes of the sealed
    // file, where it must not appear as plain text.
    addEntry(store, QStringLiteral("zq-sealed-7731"), QStringLiteral("pw-sealed-7731"));
    store.SetCurrentRow(6);

    // The store file refuses the write; the sealed copy is the next write.
    TestFileFaults().failWriteAt = 1;
    EXPECT_THROW(store.SaveStore(), DataTableError);
    // The order matters: the fault hits the first write after it is set. SaveStore has just used
    // it up, so the seal succeeds; if the seal came first, it would be the write that fails.
    const QString sealed = store.SealAndRelease();
    TestFileFaults() = FileFaults{};
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(fileBytes(), saved) << "the store file is left as it was";
    ASSERT_EQ(UnsavedChangeFiles(perUser.path(), PassboxFileName()), QStringList{sealed});
    EXPECT_TRUE(QFileInfo(sealed).fileName().startsWith(QStringLiteral("Passbox.dat.unsaved-")));
    EXPECT_EQ(QFileInfo(sealed).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup |
                                                 QFile::WriteOther),
              QFile::Permissions());
    QFile f(sealed);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_FALSE(bytes.contains("zq-sealed-7731"));
    EXPECT_FALSE(bytes.contains(QStringLiteral("zq-sealed-7731").toUtf8()));

    // The next open takes the changes back; they reach the store file at the
    // next save, and the sealed file goes then.
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    EXPECT_EQ(store.LastTakeBack().outcome, UnsavedTakeBack::Outcome::TakenBack);
    ASSERT_EQ(store.Table()->GetItemCount(), 7);
    EXPECT_EQ(store.Table()->GetItem(6)->Text(kColTitle), QStringLiteral("zq-sealed-7731"));
    EXPECT_EQ(EntryPassword(*store.Table()->GetItem(6)), QStringLiteral("pw-sealed-7731"));
    // Row 6 was selected after the last good save, so the store file cannot know it. The selection
    // travels in the sealed file together with the rows.
    EXPECT_EQ(store.CurrentRow(), 6);
    // A take-back that lost nothing gives an empty message, so there is nothing to tell the user.
    EXPECT_TRUE(TakeBackMessage(store.LastTakeBack(), QStringLiteral("密码箱"), PassboxFileName()).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(sealed)) << "kept until the store file holds the changes";
    store.SaveStore();
    EXPECT_FALSE(QFileInfo::exists(sealed));
    store.CloseStore();
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    // The outcome describes the latest open. With the sealed file gone there was nothing to take
    // back, and the earlier TakenBack no longer shows.
    EXPECT_EQ(store.LastTakeBack().outcome, UnsavedTakeBack::Outcome::None);
    EXPECT_EQ(store.Table()->GetItem(6)->Text(kColTitle), QStringLiteral("zq-sealed-7731"));
    EXPECT_EQ(store.Table()->PropData(63).text, QString()) << "the sealed file's own bookkeeping stays out";
}

// A text longer than a cell holds (from before the forms refused one) makes
// the save fail. The lock still seals every change, that text cut to what a
// cell holds, and the next open says where: nothing else is lost.
TEST_F(PassboxStoreTest, ALockSealsEveryChangeWithATextTooLongForACellCutToFit)
{
    QTemporaryDir perUser;
    ASSERT_TRUE(perUser.isValid());
    TPassboxStore store;
    store.SetUnsavedFolder(perUser.path());
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    store.SaveStore();
    const QByteArray saved = fileBytes();
    const int plain = addEntry(store, QStringLiteral("zq-typed-5120"), QStringLiteral("pw-typed-5120"))->GetIndex();
    TRow* big = addEntry(store, QStringLiteral("huge-texts"), QStringLiteral("pw-big"));
    const int bigRow = big->GetIndex();
    // One byte a character: kept while its UTF-8 form fits a cell.
    const QString note = QStringLiteral("N") + QString(qsizetype(limits::kMaxCellBytes) + 9, QLatin1Char('n'));
    // Three bytes a character, and an emoji across the cell's length in
    // characters: the cut keeps whole characters only.
    const QString account =
        QString(limits::kMaxCellChars - 1, QChar(0x4E2D)) + QStringLiteral("\U0001F600") + QString(8, QChar(0x4E2D));
    // The note is kMaxCellBytes plus 10 characters long, one N and the rest n, at one byte each.
    // It is therefore 10 bytes over, and the cut is expected to drop exactly the last 10.
    big->GetItem(kColNote).SetText(note);
    // The emoji takes two UTF-16 units, the first at index kMaxCellChars - 1. A plain cut at
    // kMaxCellChars units would keep half of it, so the expected text ends one unit earlier,
    // before the emoji.
    big->GetItem(kColAccount).SetText(account);
    try {
        store.SaveStore();
        ADD_FAILURE() << "a text beyond a cell was saved";
    } catch (const DataTableError& e) {
        // The reason tells a text that does not fit from a disk failure; no write fault is set in
        // this test.
        EXPECT_EQ(e.reason(), DataTableError::Reason::TooLarge);
    }
    EXPECT_EQ(fileBytes(), saved);

    // SealAndRelease meets the same long texts that made SaveStore throw, and has to cut them
    // instead of giving up, or the other entry would be lost as well.
    const QString sealed = store.SealAndRelease();
    ASSERT_EQ(UnsavedChangeFiles(perUser.path(), PassboxFileName()), QStringList{sealed});

    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    ASSERT_EQ(store.LastTakeBack().outcome, UnsavedTakeBack::Outcome::TakenBack);
    const TRow& typed = *store.Table()->GetItem(plain);
    EXPECT_EQ(typed.Text(kColTitle), QStringLiteral("zq-typed-5120"));
    EXPECT_EQ(EntryPassword(typed), QStringLiteral("pw-typed-5120"));
    const TRow& cut = *store.Table()->GetItem(bigRow);
    EXPECT_EQ(cut.Text(kColTitle), QStringLiteral("huge-texts"));
    EXPECT_EQ(EntryPassword(cut), QStringLiteral("pw-big"));
    EXPECT_EQ(cut.Text(kColNote), note.left(qsizetype(limits::kMaxCellBytes)));
    EXPECT_EQ(cut.Text(kColAccount), account.left(limits::kMaxCellChars - 1));
    const QString told = TakeBackMessage(store.LastTakeBack(), QStringLiteral("密码箱"), PassboxFileName());
    // The message counts columns from 1 and the constants count from 0, hence the + 1. The row is
    // named by its title.
    EXPECT_TRUE(told.contains(QStringLiteral("“huge-texts”第 %1 列").arg(kColNote + 1))) << told.toStdString();
    EXPECT_TRUE(told.contains(QStringLiteral("“huge-texts”第 %1 列").arg(kColAccount + 1))) << told.toStdString();
    // A row that was sealed whole is not mentioned; the message lists just what was cut.
    EXPECT_FALSE(told.contains(QStringLiteral("zq-typed-5120")));

    // Now the store saves, and the sealed file goes.
    store.SaveStore();
    // The cut texts now fit their cells, so the save that was refused before the lock goes
    // through.
    EXPECT_FALSE(QFileInfo::exists(sealed));
    EXPECT_EQ(store.Table()->PropData(62).text, QString()) << "the seal's note stays out of the store";
}

// The lock could not save; meanwhile another writer of this device (the
// command line, with its own writer id) saved the store. The next open
// merges the sealed changes with the file: both sides' changes are there, a
// cell both changed keeps the later change and a conflict copy of the other.
TEST_F(PassboxStoreTest, SealedChangesMergeWithWhatAnotherWriterSavedMeanwhile)
{
    QTemporaryDir perUser;
    ASSERT_TRUE(perUser.isValid());
    // Both ids come from the same per-user folder and differ by role. A repeated call gives the
    // same id, so a later run of the program is recognised as the same writer.
    const RowId program = DeviceWriterId(perUser.path(), WriterRole::Program);
    const RowId commandLine = DeviceWriterId(perUser.path(), WriterRole::CommandLine);
    ASSERT_NE(program, commandLine);
    ASSERT_EQ(DeviceWriterId(perUser.path(), WriterRole::Program), program) << "kept for the device";
    TPassboxStore store;
    store.SetUnsavedFolder(perUser.path());
    store.SetWriterId(program);
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    const int shared = addEntry(store, QStringLiteral("shared"), QStringLiteral("pw"))->GetIndex();
    // Puts the shared row into the store file before the two sides part, so that both edit the
    // same row and can reach it by the same index.
    store.SaveStore();

    addEntry(store, QStringLiteral("locked-out"), QStringLiteral("x"));
    store.Table()->GetItem(shared)->GetItem(kColAccount).SetText(QStringLiteral("account-at-lock"));
    store.Table()->GetItem(shared)->GetItem(kColUrl).SetText(QStringLiteral("url-at-lock"));
    TestFileFaults().failWriteAt = 1;
    EXPECT_THROW(store.SaveStore(), DataTableError);
    const QString sealed = store.SealAndRelease();
    TestFileFaults() = FileFaults{};
    // The later change of a cell wins. Without the pause the two edits of the url could get the
    // same time, and the expected winner would no longer be certain.
    QThread::msleep(5); // the other side's change is the later one

    {
        // This store gets no unsaved folder, so it does not take the sealed changes back; they
        // wait for the program's next open.
        TPassboxStore cli;
        cli.SetWriterId(commandLine);
        ASSERT_TRUE(cli.OpenStore(folder(), kSalt, kKeyA, true));
        addEntry(cli, QStringLiteral("from-elsewhere"), QStringLiteral("y"));
        cli.Table()->GetItem(shared)->GetItem(kColNote).SetText(QStringLiteral("note-from-cli"));
        cli.Table()->GetItem(shared)->GetItem(kColUrl).SetText(QStringLiteral("url-from-cli"));
        cli.CloseStore();
    }

    // The same object opens again without another SetUnsavedFolder call, so that setting has to
    // outlast SealAndRelease.
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    EXPECT_EQ(store.LastTakeBack().outcome, UnsavedTakeBack::Outcome::TakenBack);
    // The message stays empty although the merge makes a conflict copy: both values are still in
    // the table, so nothing was lost.
    EXPECT_TRUE(TakeBackMessage(store.LastTakeBack(), QStringLiteral("密码箱"), PassboxFileName()).isEmpty());
    store.SaveStore();
    EXPECT_FALSE(QFileInfo::exists(sealed)) << "removed once the store file holds the changes";
    store.CloseStore();

    TPassboxStore fresh;
    ASSERT_TRUE(fresh.OpenStore(folder(), kSalt, kKeyA));
    const TDataTable& t = *fresh.Table();
    auto find = [&t](const QString& title) { return t.IndexOfText(kColTitle, title); };
    EXPECT_GE(find(QStringLiteral("locked-out")), 0);
    EXPECT_GE(find(QStringLiteral("from-elsewhere")), 0);
    const TRow& row = *t.GetItem(shared);
    // Cells merge one by one. The account was changed only before the lock and the note only by
    // the command line, so both changes stand. The url was changed by both, and the command line's
    // edit, made after the pause, wins.
    EXPECT_EQ(row.Text(kColAccount), QStringLiteral("account-at-lock"));
    EXPECT_EQ(row.Text(kColNote), QStringLiteral("note-from-cli"));
    EXPECT_EQ(row.Text(kColUrl), QStringLiteral("url-from-cli"));
    // The losing url is kept in a row of its own, titled with the original title plus the suffix
    // and placed under the same category.
    const int copy = find(QStringLiteral("shared") + kConflictCopySuffix);
    ASSERT_GE(copy, 0) << "the losing side of the cell both changed";
    EXPECT_TRUE(t.GetItem(copy)->IsConflictCopy());
    EXPECT_EQ(t.GetItem(copy)->Text(kColUrl), QStringLiteral("url-at-lock"));
    EXPECT_EQ(t.GetItem(copy)->Value(NodeCol::Parent), row.Value(NodeCol::Parent));
    // The version vector: this reader, and the two writers of the device.
    const std::vector<RowId> writers = ChunkOf(t, false).writers;
    EXPECT_EQ(writers.size(), 3u);
    EXPECT_NE(std::find(writers.begin(), writers.end(), program), writers.end());
    EXPECT_NE(std::find(writers.begin(), writers.end(), commandLine), writers.end());
    fresh.ReleaseStore();

    // A key that cannot read a sealed file: named, and the file kept.
    ASSERT_TRUE(store.OpenStore(folder(), kSalt, kKeyA));
    addEntry(store, QStringLiteral("again"), QStringLiteral("x"));
    // Seals without a failed save before it: changes that are merely pending are enough for a
    // sealed file.
    const QString second = store.SealAndRelease();
    // There is no store file at this place, so the open itself succeeds under kKeyB as on first
    // use. The sealed file was written under kKeyA, and that alone is unreadable.
    ASSERT_TRUE(store.OpenStore(dir.path() + QStringLiteral("/elsewhere"), kSalt, kKeyB));
    EXPECT_EQ(store.LastTakeBack().outcome, UnsavedTakeBack::Outcome::Unreadable);
    EXPECT_TRUE(QFileInfo::exists(second));
}

// The program keeps one writer id across its runs. Its saves of an earlier
// run are journal records of its own when it opens the file again: it reads
// them all, whether or not the command line wrote in between.
TEST_F(PassboxStoreTest, ProgramOpenedAgainReadsEverySaveOfItsEarlierRuns)
{
    QTemporaryDir perUser;
    ASSERT_TRUE(perUser.isValid());
    const RowId program = DeviceWriterId(perUser.path(), WriterRole::Program);
    const RowId commandLine = DeviceWriterId(perUser.path(), WriterRole::CommandLine);
    for (const bool commandLineWrites : {false, true}) {
        SCOPED_TRACE(commandLineWrites ? "the command line imports meanwhile" : "the program alone");
        // The second round starts from first use again, while the writer ids stay the same for
        // both rounds.
        QFile::remove(file());
        int entry = -1;
        {
            TPassboxStore gui;
            gui.SetWriterId(program);
            ASSERT_TRUE(gui.OpenStore(folder(), kSalt, kKeyA));
            entry = addEntry(gui, QStringLiteral("标题"), QStringLiteral("pw0"))->GetIndex();
            gui.SaveStore();
            gui.Table()->GetItem(entry)->GetItem(kColTitle).SetText(QStringLiteral("first"));
            // The second save changes a row that is already in the file, so the next run has a
            // later change of its own to read back, not just the first content.
            gui.SaveStore();
            gui.CloseStore();
        }
        TPassboxStore gui;
        gui.SetWriterId(program);
        ASSERT_TRUE(gui.OpenStore(folder(), kSalt, kKeyA));
        EXPECT_EQ(gui.Table()->GetItem(entry)->Text(kColTitle), QStringLiteral("first"));
        gui.Table()->GetItem(entry)->GetItem(kColTitle).SetText(QStringLiteral("second"));
        gui.SaveStore();
        gui.Table()->GetItem(entry)->GetItem(kColTitle).SetText(QStringLiteral("third"));
        // Title and password stay unsaved while the command line may write, so in the second round
        // the save below meets a file that has changed since this store last wrote it.
        SetEntryPassword(*gui.Table()->GetItem(entry), QStringLiteral("pw-third"));
        if (commandLineWrites) {
            TPassboxStore cli;
            cli.SetWriterId(commandLine);
            ASSERT_TRUE(cli.OpenStore(folder(), kSalt, kKeyA, true));
            addEntry(cli, QStringLiteral("imported"), QStringLiteral("y"));
            cli.CloseStore();
        }
        gui.SaveStore();
        gui.CloseStore();

        // Reads the file once under each id. The program's id is the telling case: a reader that
        // skipped records carrying its own id would miss the very saves checked here.
        for (const RowId& reader : {commandLine, program}) {
            SCOPED_TRACE(reader == program ? "read by the program" : "read by the command line");
            TPassboxStore fresh;
            fresh.SetWriterId(reader);
            ASSERT_TRUE(fresh.OpenStore(folder(), kSalt, kKeyA));
            const TRow& row = *fresh.Table()->GetItem(entry);
            EXPECT_EQ(row.Text(kColTitle), QStringLiteral("third"));
            EXPECT_EQ(EntryPassword(row), QStringLiteral("pw-third"));
            // Both sides are booleans: the imported entry must be there when the command line
            // wrote, and must be absent when it did not.
            EXPECT_EQ(fresh.Table()->IndexOfText(kColTitle, QStringLiteral("imported")) >= 0, commandLineWrites);
            fresh.ReleaseStore();
        }
    }
}
