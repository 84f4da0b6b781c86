// A merge that replaces or drops a cell's text wipes it before its memory
// goes back: a contact's or a password's old value must not stay readable in
// freed memory. This program watches every block it frees for one text.
#include "core/DataTable.h"
#include "core/StoreMerge.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sodium.h>

#include <QTemporaryDir>

#include <array>
#include <atomic>
#include <cstring>

extern "C" {
void __libc_free(void* block);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

// The text looked for while a merge runs, as the rows keep it (UTF-8) and
// as a text handed out holds it (UTF-16), and whether a block given back
// still held it.
struct FreedWatch {
    std::array<char, 192> utf8{};
    std::array<char16_t, 64> utf16{};
    std::atomic<std::size_t> utf8Bytes{0};
    std::atomic<std::size_t> utf16Bytes{0};
    std::atomic<bool> found{false};
};
FreedWatch g_watch;

void Look(void* block)
{
    if (!block)
        return;
    const std::size_t size = malloc_usable_size(block);
    const std::size_t n8 = g_watch.utf8Bytes.load();
    const std::size_t n16 = g_watch.utf16Bytes.load();
    if ((n8 && memmem(block, size, g_watch.utf8.data(), n8)) || (n16 && memmem(block, size, g_watch.utf16.data(), n16)))
        g_watch.found = true;
}

} // namespace

extern "C" {
void free(void* block) noexcept
{
    Look(block);
    __libc_free(block);
}

void* realloc(void* block, std::size_t size) noexcept
{
    Look(block); // a block that moves is given back as it was
    return __libc_realloc(block, size);
}
}

using namespace nimbrel;

namespace {

const QString kSalt = QStringLiteral("WipeSa1t");
const QString kKey = QStringLiteral("wipe-session-key");

std::unique_ptr<TDataTable> Store()
{
    auto t = std::make_unique<TDataTable>(kSalt, ColumnRange(10, 49).set(2));
    t->SetStoreKind(StoreKind::AddressBook);
    t->SetMode(TableMode::Encrypted);
    t->SetKeyText(kKey);
    return t;
}

enum class Their { EditLinear, EditMerged, Remove };

struct Case {
    const char* name;
    Their change;
};

class MergeWipe : public ::testing::TestWithParam<Case> {};

TEST_P(MergeWipe, TheTextAMergeLetsGoIsWipedFirst)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Contact.dat"));
    auto ours = Store();
    ours->Load(path);
    ours->Init(0, 50);
    for (const char* name : {"张三", "李四"}) {
        TRow* r = ours->InitData(
            {QStringLiteral("0"), QStringLiteral("-1"), QString::fromUtf8(name), QStringLiteral("1"), QStringLiteral("0")});
        r->GetItem(10).SetText(QString::fromUtf8(name));
    }
    ours->Save();
    std::size_t utf8Bytes = 0;
    std::size_t utf16Bytes = 0;
    {
        // Typed here and saved: the cell alone holds this text.
        const QString secret = QStringLiteral("银行卡密码-%1").arg(randombytes_random());
        const QByteArray utf8 = secret.toUtf8();
        utf8Bytes = static_cast<std::size_t>(utf8.size());
        utf16Bytes = static_cast<std::size_t>(secret.size()) * sizeof(char16_t);
        ASSERT_LE(utf8Bytes, sizeof g_watch.utf8);
        ASSERT_LE(utf16Bytes, sizeof g_watch.utf16);
        std::memcpy(g_watch.utf8.data(), utf8.constData(), utf8Bytes);
        std::memcpy(g_watch.utf16.data(), secret.utf16(), utf16Bytes);
        ours->GetItem(0)->GetItem(11).SetText(secret);
        ours->Save();
    }

    auto theirs = Store();
    theirs->Load(path);
    TableChunk chunk;
    if (GetParam().change == Their::Remove) {
        chunk = ChunkOf(*theirs, true);
        chunk.tombstones.push_back(ChunkTombstone{theirs->GetItem(0)->GetId(), 0, 1, 1});
    } else {
        theirs->GetItem(0)->GetItem(11).SetText(QStringLiteral("新密码"));
        chunk = ChunkOf(*theirs, true);
    }
    g_watch.found = false;
    g_watch.utf8Bytes = utf8Bytes;
    g_watch.utf16Bytes = utf16Bytes;
    const MergeReport report = MergeChunk(*ours, chunk, LayoutOf(StoreKind::AddressBook), GetParam().change == Their::EditLinear);
    g_watch.utf8Bytes = 0;
    g_watch.utf16Bytes = 0;

    EXPECT_FALSE(g_watch.found) << "the replaced text was freed unwiped";
    if (GetParam().change == Their::Remove) {
        EXPECT_EQ(report.rowsRemoved, 1);
        EXPECT_EQ(ours->GetItemCount(), 1);
    } else {
        EXPECT_EQ(ours->GetItem(0)->Text(11), QStringLiteral("新密码"));
    }
    ours->Wipe();
}

INSTANTIATE_TEST_SUITE_P(Changes, MergeWipe,
                         ::testing::Values(Case{"JournalRecord", Their::EditLinear}, Case{"OtherWriter", Their::EditMerged},
                                           Case{"Tombstone", Their::Remove}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
