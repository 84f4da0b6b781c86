// A row keeps its cells as UTF-8, loaded rows in their table's blocks and an
// edited row in buffers of its own. Whatever order the edits come in (a
// cell replaced by one as long, a longer or a shorter one, inserted before
// others, cleared, cut off), every cell reads back as set, and the table
// saves and loads it so in both formats.
#include "core/DataTable.h"
#include "core/StoreMerge.h"
#include "core/TableFileSeams.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <map>
#include <random>

using namespace nimbrel;

namespace {

const QString kSalt = QStringLiteral("RowSa1t");
const QString kKey = QStringLiteral("row-session-key");

std::unique_ptr<TDataTable> Table(bool store)
{
    auto t = std::make_unique<TDataTable>(kSalt, ColumnRange(10, 49).set(2));
    t->SetMode(TableMode::Encrypted);
    t->SetKeyText(kKey);
    if (store)
        t->SetStoreKind(StoreKind::AddressBook);
    return t;
}

using Model = std::map<int, CellData>;

void ExpectRow(const TRow& row, const Model& model, int count, const std::string& where)
{
    ASSERT_EQ(row.GetItemCount(), count) << where;
    for (int c = 0; c < count + 2; ++c) {
        const auto it = model.find(c);
        const CellData want = it == model.end() || c >= count ? CellData{} : it->second;
        ASSERT_EQ(row.Data(c), want) << where << ", column " << c;
        ASSERT_EQ(row.Utf8(c), QByteArrayView(want.text.toUtf8())) << where << ", column " << c;
    }
}

QString SomeText(std::mt19937& rng)
{
    static const QStringList pieces{QStringLiteral("a"),   QStringLiteral("张"),
                                    QStringLiteral("139"), QString::fromUtf16(u"\U0001F600"),
                                    QStringLiteral(" "),   QStringLiteral("\r\n")};
    QString out;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i)
        out += pieces[static_cast<qsizetype>(rng() % static_cast<unsigned>(pieces.size()))];
    return out;
}

struct Case {
    const char* name;
    bool store; // format 2, stamps and empty slots kept
};

class RowCells : public ::testing::TestWithParam<Case> {};

TEST_P(RowCells, EditsInAnyOrderReadBackAsSetAndSurviveASave)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Contact.dat"));
    std::mt19937 rng(20270102);
    constexpr int kRows = 40;
    std::vector<Model> models(kRows);
    std::vector<int> counts(kRows, 20);
    {
        auto t = Table(GetParam().store);
        t->Load(path);
        t->Init(0, 20);
        for (int r = 0; r < kRows; ++r) {
            TRow* row = t->InitData({QString::number(r), QStringLiteral("-1"), QStringLiteral("名%1").arg(r)});
            models[r][0] = CellData{QString::number(r), CellKind::Text};
            models[r][1] = CellData{QStringLiteral("-1"), CellKind::Text};
            models[r][2] = CellData{QStringLiteral("名%1").arg(r), CellKind::Text};
            for (int c = 10; c < 20; c += 3) {
                row->GetItem(c).SetText(QStringLiteral("初%1-%2").arg(r).arg(c));
                models[r][c] = CellData{QStringLiteral("初%1-%2").arg(r).arg(c), CellKind::Text};
            }
        }
        t->Save();
    }
    auto t = Table(GetParam().store);
    t->Load(path);
    for (int step = 0; step < 3000; ++step) {
        const int r = static_cast<int>(rng() % kRows);
        TRow* row = t->GetItem(r);
        // A store keeps column 1 as a reference to a row, which reads back as
        // a number whatever it was set as.
        int c = static_cast<int>(rng() % 24);
        if (GetParam().store && c == 1)
            c = 3;
        Model& m = models[r];
        switch (rng() % 8) {
        case 0: { // as long as what it replaces, where there is one
            const QString now = row->Text(c);
            QString same = now;
            for (QChar& ch : same)
                if (ch == QLatin1Char('a'))
                    ch = QLatin1Char('b');
            row->GetItem(c).SetText(same);
            m[c] = CellData{same, CellKind::Text};
            break;
        }
        case 1: {
            const qint64 v = static_cast<qint64>(rng()) - 2000000000LL;
            row->GetItem(c).SetValue(v);
            m[c] = CellData{QString::number(v), CellKind::Value};
            break;
        }
        case 2: {
            const bool on = rng() % 2 == 0;
            row->GetItem(c).SetAsBool(on);
            m[c] = CellData{on ? QStringLiteral("-1") : QStringLiteral("0"), CellKind::Bool};
            break;
        }
        case 3:
            row->GetItem(c).SetText(QString());
            m[c] = CellData{};
            break;
        case 4:
            // A store's row is not cut short (its cells merge one by one).
            if (!GetParam().store && rng() % 10 == 0) {
                const int keep = static_cast<int>(rng() % 24);
                row->SetItemCount(keep);
                counts[r] = keep;
                std::erase_if(m, [keep](const auto& cell) { return cell.first >= keep; });
                continue;
            }
            [[fallthrough]];
        default: {
            const QString text = SomeText(rng);
            row->GetItem(c).SetText(text);
            m[c] = CellData{text, CellKind::Text};
            break;
        }
        }
        counts[r] = std::max(counts[r], c + 1);
        ExpectRow(*row, m, counts[r], "step " + std::to_string(step));
    }
    // What the edits did not touch stays as loaded.
    for (int r = 0; r < kRows; ++r)
        ExpectRow(*t->GetItem(r), models[r], counts[r], "row " + std::to_string(r));
    t->Save();
    auto back = Table(GetParam().store);
    back->Load(path);
    ASSERT_EQ(back->GetItemCount(), kRows);
    for (int r = 0; r < kRows; ++r) {
        // A number that was set as a text of digits stays a text, and the
        // other way round; an empty slot reads as an empty text.
        ExpectRow(*back->GetItem(r), models[r], counts[r], "reloaded row " + std::to_string(r));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RowCells, ::testing::Values(Case{"FormatOne", false}, Case{"Store", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A store keeps a cleared cell as an empty slot with the stamp of the
// clearing, also in a row that has nothing else left, so that the clearing
// merges like any other change after the file is read again.
TEST(RowCells, ACellClearedInAStoreStaysAStampedEmptySlotThroughASave)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Contact.dat"));
    {
        auto t = Table(true);
        t->Load(path);
        t->Init(0, 12);
        TRow* row = t->InitData({});
        row->GetItem(10).SetText(QStringLiteral("旧值"));
        row->GetItem(11).SetValue(7);
        t->Save();
        row->GetItem(10).SetText(QString());
        row->GetItem(11).SetText(QString());
        t->SetDataChanged(true);
        t->SaveAs(path); // a new base, read as a whole below
    }
    auto t = Table(true);
    t->Load(path);
    ASSERT_EQ(t->GetItemCount(), 1);
    const TRow& row = *t->GetItem(0);
    EXPECT_EQ(row.Data(10), CellData{});
    EXPECT_EQ(row.Data(11), CellData{});
    const TableChunk chunk = ChunkOf(*t, false);
    ASSERT_EQ(chunk.rows.size(), 1u);
    ASSERT_EQ(chunk.rows[0].cells.size(), 2u);
    for (const ChunkCell& c : chunk.rows[0].cells) {
        EXPECT_TRUE(c.data.text.isEmpty());
        EXPECT_NE(c.counter, 0u) << "the clearing of column " << c.index << " lost its stamp";
    }
}

// A text handed out of a cell read from the file is the table's: a lock's
// Wipe overwrites it wherever a caller still holds it. A text set here is
// the caller's as much as the row's and stays. Texts nobody holds any more
// leave their room to the next ones, however many are asked for.
TEST(RowCells, WipeReachesTheTextsHandedOutOfTheFileAndNoOthers)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Contact.dat"));
    const QString secret = QStringLiteral("存折密码 0815");
    {
        auto t = Table(true);
        t->Load(path);
        t->Init(0, 12);
        t->InitData({QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("王五")})->GetItem(10).SetText(secret);
        t->Save();
    }
    auto t = Table(true);
    t->Load(path);
    TRow* row = t->GetItem(0);
    const QChar* first = row->Text(2).constData();
    for (int i = 0; i < 100000; ++i)
        ASSERT_EQ(row->Text(2).constData(), first) << "texts let go are not made room for";
    const QString kept = row->Text(10);
    row->GetItem(11).SetText(QStringLiteral("刚输入的"));
    const QString typed = row->Text(11);
    ASSERT_EQ(kept, secret);
    t->Wipe();
    EXPECT_EQ(kept, QString(secret.size(), QChar(0)));
    EXPECT_EQ(typed, QStringLiteral("刚输入的"));
}

// The walk over stored cells and the bytes of a cell agree with Data, and a
// table's searches compare the bytes the way they compare the texts.
TEST(RowCells, WalkBytesAndSearchesAgreeWithTheTexts)
{
    TDataTable t(kSalt);
    t.Init(0, 12);
    TRow* a = t.InitData({QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("李四")});
    a->GetItem(11).SetValue(-42);
    a->GetItem(5).SetAsBool(true);
    TRow* b = t.InitData({QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("李四 ")});
    std::vector<int> columns;
    a->ForEachCell([&](int column, CellKind kind, QByteArrayView bytes) {
        columns.push_back(column);
        EXPECT_EQ(kind, a->Kind(column));
        EXPECT_EQ(QString::fromUtf8(bytes), a->Text(column));
    });
    EXPECT_EQ(columns, (std::vector<int>{0, 1, 2, 5, 11}));
    EXPECT_EQ(a->Value(11), -42);
    EXPECT_EQ(a->Value(5), -1);
    EXPECT_TRUE(a->AsBool(5));
    EXPECT_EQ(t.IndexOfText(2, QStringLiteral("李四 ")), b->GetIndex());
    EXPECT_EQ(t.IndexOfText(2, QStringLiteral("李四")), a->GetIndex());
    EXPECT_EQ(t.IndexOfText(2, QStringLiteral("李")), -1);
    EXPECT_EQ(t.IndexOfText(7, QString()), 0); // an empty cell matches an empty text
    EXPECT_EQ(t.IndexOfText(1, QStringLiteral("0"), 2, QStringLiteral("李四 ")), 1);
    EXPECT_EQ(t.GetColValueSet(1, QStringLiteral("-1"), 11), (std::set<qint64>{-42}));
    const auto column = t.MakeRow(2);
    EXPECT_EQ(column->Text(0), QStringLiteral("李四"));
    EXPECT_EQ(column->Text(1), QStringLiteral("李四 "));
}

// A file's text that is not valid UTF-8 reads as U+FFFD where it is broken,
// as it always did, and is saved that way, not as the broken bytes.
TEST(RowCells, BrokenUtf8InAFileReadsAndSavesAsReplacementCharacters)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Contact.dat"));
    {
        auto t = Table(true);
        t->Load(path);
        t->Init(0, 12);
        t->InitData({QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("BROKEN-x-TEXT")});
        t->Save();
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    std::vector<QByteArray> chunks = seams::OpenTableFile(kKey, kSalt, file.readAll());
    file.close();
    ASSERT_EQ(chunks.size(), 1u);
    const qsizetype at = chunks[0].indexOf("BROKEN-x-TEXT");
    ASSERT_GE(at, 0);
    chunks[0][at + 7] = '\xff';
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(seams::SealTableFile(kKey, kSalt, StoreKind::AddressBook, chunks[0], {}));
    file.close();

    const QString expected = QStringLiteral("BROKEN-") + QChar(0xfffd) + QStringLiteral("-TEXT");
    auto t = Table(true);
    t->Load(path);
    EXPECT_EQ(t->GetItem(0)->Text(2), expected);
    EXPECT_EQ(t->GetItem(0)->Utf8(2), QByteArrayView(expected.toUtf8()));
    EXPECT_EQ(t->IndexOfText(2, expected), 0);
    t->GetItem(0)->GetItem(3).SetText(QStringLiteral("改"));
    t->Save();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    chunks = seams::OpenTableFile(kKey, kSalt, file.readAll());
    file.close();
    ASSERT_EQ(chunks.size(), 2u); // the base and the record of the edit
    EXPECT_TRUE(chunks[1].contains(expected.toUtf8()));
    EXPECT_FALSE(chunks[1].contains("BROKEN-\xff"));
    auto back = Table(true);
    back->Load(path);
    EXPECT_EQ(back->GetItem(0)->Text(2), expected);
}

} // namespace
