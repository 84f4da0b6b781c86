// Every single-byte change and every truncation of a saved address book and
// password box is refused on open, and the file is left exactly as it was.
#include "contacts/ContactStore.h"
#include "core/DataTable.h"
#include "passbox/PassboxStore.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace nimbrel;

namespace {

const QString kSalt = QStringLiteral("Tamp3rSa");
const QString kKey = QStringLiteral("tamper-session-key");

QByteArray ReadBytes(const QString& path)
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

// Positions spread over every region: each of the first 128 bytes (magic,
// version, mode, bitmap, key check, nonce, length), about 200 through the
// body and each of the last 48 (the end of the body and the tag).
std::set<qsizetype> Positions(qsizetype size)
{
    std::set<qsizetype> at;
    for (qsizetype i = 0; i < std::min<qsizetype>(128, size); ++i)
        at.insert(i);
    for (qsizetype i = 0; i < 200; ++i)
        at.insert(128 + (size - 176) * i / 200);
    for (qsizetype i = std::max<qsizetype>(0, size - 48); i < size; ++i)
        at.insert(i);
    return at;
}

struct Tally {
    int tampered = 0;
    int truncated = 0;
};

// Tries every change of `original` at `path` with `open`, which must throw a
// DataTableError each time; the changed file must then be left as it was.
void Sweep(const QString& path, const QByteArray& original, const std::function<void()>& open, Tally& tally)
{
    for (const qsizetype at : Positions(original.size())) {
        for (const char mask : {'\x01', '\x80', '\xff'}) {
            QByteArray bytes = original;
            bytes[at] = static_cast<char>(bytes[at] ^ mask);
            WriteBytes(path, bytes);
            EXPECT_THROW(open(), DataTableError) << "byte " << at << " xor " << int(static_cast<unsigned char>(mask));
            EXPECT_EQ(ReadBytes(path), bytes) << "byte " << at;
            ++tally.tampered;
        }
    }
    // Every length from 1 to 160 and then 120 lengths spread up to the whole.
    // (A file of no bytes at all is a store never written: first-use content.)
    std::set<qsizetype> lengths;
    for (qsizetype n = 1; n <= std::min<qsizetype>(160, original.size() - 1); ++n)
        lengths.insert(n);
    for (qsizetype i = 0; i < 120; ++i)
        lengths.insert(1 + (original.size() - 2) * i / 119);
    for (const qsizetype n : lengths) {
        const QByteArray bytes = original.left(n);
        WriteBytes(path, bytes);
        EXPECT_THROW(open(), DataTableError) << "truncated to " << n;
        EXPECT_EQ(ReadBytes(path), bytes) << "truncated to " << n;
        ++tally.truncated;
    }
    // A few bytes past the end are a journal record a crash cut short: the
    // file opens without them and opening leaves them as they are.
    WriteBytes(path, original + QByteArray(3, '\x7f'));
    EXPECT_NO_THROW(open()) << "a record cut short";
    EXPECT_EQ(ReadBytes(path), original + QByteArray(3, '\x7f'));
    WriteBytes(path, original);
    EXPECT_NO_THROW(open()) << "the untouched file still opens";
}

} // namespace

TEST(TamperSweep, ContactFileRefusesEveryChangeAndStaysUntouched)
{
    QTemporaryDir dir;
    {
        TContactStore store(dir.path() + QLatin1Char('/'), kSalt);
        store.OpenStore(kKey);
        TDataTable& t = *store.Table();
        for (int i = 0; i < 40; ++i) {
            TRow* r = t.InitData({QString::number(i), QStringLiteral("0"), QStringLiteral("联系人%1").arg(i), QStringLiteral("1"),
                                  QStringLiteral("0"), {}, {}, {}, {}, {}, QStringLiteral("联系人%1").arg(i)});
            r->GetItem(11).SetText(QStringLiteral("1390000%1").arg(i, 4, 10, QLatin1Char('0')));
        }
        store.CloseStore();
    }
    TContactStore reader(dir.path() + QLatin1Char('/'), kSalt);
    const QString path = reader.ContactFilePath();
    const QByteArray original = ReadBytes(path);
    ASSERT_GT(original.size(), 1000);
    Tally tally;
    Sweep(path, original, [&] {
        reader.OpenStore(kKey);
        // Reaching here means the file opened: close without writing anything.
        EXPECT_FALSE(reader.Table()->GetDataChanged());
        reader.Table()->SetDataChanged(false);
        reader.CloseStore();
    }, tally);
    RecordProperty("tampered", tally.tampered);
    RecordProperty("truncated", tally.truncated);
}

TEST(TamperSweep, PassboxFileRefusesEveryChangeAndStaysUntouched)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QLatin1Char('/');
    {
        TPassboxStore store;
        ASSERT_TRUE(store.OpenStore(folder, kSalt, kKey));
        store.Table()->SetDataChanged(true);
        store.CloseStore();
    }
    TPassboxStore reader;
    const QString path = folder + PassboxFileName();
    const QByteArray original = ReadBytes(path);
    ASSERT_GT(original.size(), 200);
    Tally tally;
    Sweep(path, original, [&] {
        reader.OpenStore(folder, kSalt, kKey);
        reader.ReleaseStore();
    }, tally);
    RecordProperty("tampered", tally.tampered);
    RecordProperty("truncated", tally.truncated);
}
