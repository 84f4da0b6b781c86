// What the user reads of a store file that cannot be read or written, and
// where an unreadable store file goes aside: this device's folder, so a
// chosen data location that a sync engine shares never carries it further.

#include "core/DataTable.h"
#include "core/EmptyStoreFile.h"
#include "core/Error.h"
#include "core/FileUtils.h"
#include "platform/FileLock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

using namespace nimbrel;
using Reason = DataTableError::Reason;

namespace {

const QString kSalt = QStringLiteral("TextSa1t");
const QString kKey = QStringLiteral("text-session-key");

std::unique_ptr<TDataTable> StoreTable(const QString& key)
{
    auto t = std::make_unique<TDataTable>(kSalt, ColumnRange(10, 49).set(2));
    t->SetStoreKind(StoreKind::AddressBook);
    t->SetMode(TableMode::Encrypted);
    t->SetKeyText(key);
    return t;
}

void Fill(TDataTable& t)
{
    t.Init(0, 50);
    for (const char* name : {"张三", "李四"}) {
        TRow* r = t.InitData(
            {QStringLiteral("0"), QStringLiteral("-1"), QString::fromUtf8(name), QStringLiteral("1"), QStringLiteral("0")});
        r->GetItem(11).SetText(QStringLiteral("13800000000"));
    }
}

QByteArray Bytes(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The English words left in a text once the names it quotes are taken out
// (“/tmp/x/Contact.dat” is a name, not a word of the message).
QStringList EnglishWords(QString text)
{
    static const QRegularExpression quoted(QStringLiteral("“[^”]*”"));
    text.remove(quoted);
    static const QRegularExpression word(QStringLiteral("\\b[A-Za-z]{2,}\\b"));
    QStringList words;
    for (auto it = word.globalMatch(text); it.hasNext();)
        words << it.next().captured();
    return words;
}

class StoreTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("Contact.dat"));
        auto writer = StoreTable(kKey);
        Fill(*writer);
        writer->SaveAs(path);
        good = Bytes(path);
    }
    void TearDown() override { TestFileFaults() = FileFaults{}; }

    QTemporaryDir dir;
    QString path;
    QByteArray good;
};

} // namespace

// Every kind of fault, raised by the code that meets it, gives the user a
// Chinese message, and its detail (which also reaches the user through the
// callers that show what() of any error) has no English either.
TEST_F(StoreTexts, EveryTableFaultReadsInChinese)
{
    QByteArray flipped = good;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    struct Case {
        const char* name;
        Reason reason;
        std::function<void()> raise;
    };
    auto loadBytes = [this](const QByteArray& bytes, const QString& key) {
        return [this, bytes, key] {
            WriteBytes(path, bytes);
            StoreTable(key)->Load(path);
        };
    };
    const Case cases[] = {
        {"truncated", Reason::Damaged, loadBytes(good.left(good.size() - 5), kKey)},
        {"header only", Reason::Damaged, loadBytes(good.left(20), kKey)},
        {"flipped bit", Reason::Damaged, loadBytes(flipped, kKey)},
        {"zero bytes", Reason::Damaged,
         [this] {
             WriteBytes(path, QByteArray());
             RefuseEmptyStoreFile(path);
         }},
        {"another key", Reason::WrongKey, loadBytes(good, QStringLiteral("other-key"))},
        {"not a table", Reason::Foreign, loadBytes(QByteArray("name,phone\r\n张三,123\r\n"), kKey)},
        {"no key", Reason::NoKey,
         [this] {
             TDataTable plain(kSalt, ColumnRange(10, 49).set(2));
             plain.Load(path);
         }},
        {"no file name", Reason::NoFile,
         [] {
             TDataTable t(QString(), Columns({5}));
             t.InitData({QStringLiteral("x")});
             t.Save();
         }},
        {"folder in its place", Reason::ReadFailed,
         [this] {
             const QString folder = dir.filePath(QStringLiteral("Folder.dat"));
             ASSERT_TRUE(QDir().mkpath(folder));
             StoreTable(kKey)->Load(folder);
         }},
        {"disk full", Reason::WriteFailed,
         [this] {
             auto t = StoreTable(kKey);
             Fill(*t);
             TestFileFaults().diskFull = true;
             t->SaveAs(dir.filePath(QStringLiteral("Full.dat")));
         }},
        {"malformed text", Reason::Malformed,
         [] {
             TDataTable t(QString(), Columns({1}));
             t.Init(QStringLiteral("NIMBREL-TABLE 1\nR,\"unterminated"));
         }},
        {"another writer keeps the save lock", Reason::Locked,
         [this] {
             const QString lock = dir.filePath(QStringLiteral("Contact.lock"));
             FileLock other(lock);
             ASSERT_EQ(other.TryLock(), FileLock::Result::Acquired);
             auto t = StoreTable(kKey);
             t->Load(path);
             t->SetSaveLockPath(lock, std::chrono::milliseconds(0));
             t->SetDataChanged(true);
             t->Save();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, good);
        TestFileFaults() = FileFaults{};
        try {
            c.raise();
            ADD_FAILURE() << "nothing raised";
        } catch (const DataTableError& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_FALSE(e.detail().isEmpty());
            EXPECT_EQ(EnglishWords(ErrorText(e)).join(' ').toStdString(), "") << ErrorText(e).toStdString();
            EXPECT_EQ(EnglishWords(e.detail()).join(' ').toStdString(), "") << e.detail().toStdString();
        }
    }
}

namespace {

struct AsideCase {
    const char* name;
    bool chosenLocation; // the stores live in a folder apart from this device's own
    QByteArray (*bytes)(const QByteArray& good);
    const char* mark;
};

} // namespace

// A store file emptied or damaged while its store is open goes to this
// device's folder when the stores live in a chosen location, beside the store
// otherwise; the notice tells the user where it is now.
TEST_F(StoreTexts, AnUnreadableStoreFileGoesAsideInThisDevicesFolder)
{
    const QString device = QDir(dir.path()).filePath(QStringLiteral("Device/Data")); // made when first needed
    const QDateTime now(QDate(2027, 1, 2), QTime(21, 40, 5));
    const AsideCase cases[] = {
        {"emptied, chosen location", true, [](const QByteArray&) { return QByteArray(); }, ".empty-"},
        {"damaged, chosen location", true, [](const QByteArray& g) { return g.left(g.size() / 2); }, ".damaged-"},
        {"emptied, own folder", false, [](const QByteArray&) { return QByteArray(); }, ".empty-"},
        {"damaged, own folder", false, [](const QByteArray& g) { return g.left(g.size() / 2); }, ".damaged-"},
    };
    for (const AsideCase& c : cases) {
        SCOPED_TRACE(c.name);
        KeepDeviceFilesIn(dir.path(), c.chosenLocation ? device : dir.path());
        WriteBytes(path, good);
        auto table = StoreTable(kKey);
        table->Load(path);
        const FileIdentity asRead = IdentityOf(path);
        const QByteArray unreadable = c.bytes(good);
        WriteBytes(path, unreadable);

        const QString aside = SetUnreadableStoreFileAside(*table, path, asRead, now);
        const QString expected =
            QDir(c.chosenLocation ? device : dir.path())
                .filePath(QStringLiteral("Contact.dat") + QString::fromLatin1(c.mark) + QStringLiteral("20270102-214005"));
        EXPECT_EQ(aside, expected);
        EXPECT_EQ(Bytes(aside), unreadable);
        EXPECT_FALSE(QFileInfo::exists(path)) << "the save writes the store afresh";
        const QStringList besideStore = QDir(dir.path()).entryList({QStringLiteral("Contact.dat.*")}, QDir::Files | QDir::Hidden);
        EXPECT_EQ(besideStore.size(), c.chosenLocation ? 0 : 1) << besideStore.join(' ').toStdString();

        const QString notice = SetAsideNotice(QStringLiteral("通讯录"), path, aside);
        if (c.chosenLocation)
            EXPECT_TRUE(notice.contains(QDir::toNativeSeparators(aside))) << notice.toStdString();
        else
            EXPECT_TRUE(notice.contains(QStringLiteral("改名为“%1”").arg(QFileInfo(aside).fileName()))) << notice.toStdString();
        QFile::remove(aside);
    }
    KeepDeviceFilesIn(dir.path(), dir.path());
}

// The empty file found at the open goes the same way when the user agrees to
// start afresh, and the question names the place.
TEST_F(StoreTexts, AnEmptyStoreFileFoundAtTheOpenGoesToThisDevicesFolder)
{
    const QString device = QDir(dir.path()).filePath(QStringLiteral("Device/Data"));
    KeepDeviceFilesIn(dir.path(), device);
    WriteBytes(path, QByteArray());
    const QString aside = EmptyStoreAsidePath(path, QDateTime(QDate(2027, 1, 2), QTime(8, 0)));
    EXPECT_EQ(aside, QDir(device).filePath(QStringLiteral("Contact.dat.empty-20270102-080000")));
    EXPECT_TRUE(EmptyStoreQuestion(QStringLiteral("通讯录"), path, aside).contains(QDir::toNativeSeparators(aside)));

    MoveEmptyStoreFileAside(path, aside);
    EXPECT_EQ(QFileInfo(device).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions())
        << "the folder it made is the user's alone";
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(QFileInfo(aside).isFile());
    EXPECT_EQ(QFileInfo(aside).size(), 0);
    KeepDeviceFilesIn(dir.path(), dir.path());
}
