// The reader of a store's journal file (a base and its records) behind a
// valid seal: the input is a store byte and the plain chunks of a base and
// its records, which this harness seals under the fuzz key as saves do, so
// every mutation reaches the chunk parser and the merge of the records
// instead of stopping at the authentication. A last record may be cut
// short, as a save killed mid-append leaves it. Every input must load or
// raise DataTableError, and a table that loaded must save and load back the
// same.
//   input: u8 flags (bit 0: password box, bit 1: cut the last record short)
//          | then chunks, each u32 length (little-endian) | bytes; the
//          first chunk is the base.
#include "FuzzCommon.h"

#include "contacts/ContactStore.h"
#include "core/TableFileSeams.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

namespace {

std::vector<QByteArray> SplitChunks(const std::uint8_t* data, std::size_t size)
{
    std::vector<QByteArray> chunks;
    std::size_t pos = 0;
    while (size - pos >= 4 && chunks.size() < 64) {
        std::size_t len = 0;
        for (int i = 0; i < 4; ++i)
            len |= static_cast<std::size_t>(data[pos + i]) << (8 * i);
        pos += 4;
        len = std::min(len, size - pos);
        chunks.emplace_back(reinterpret_cast<const char*>(data + pos), static_cast<qsizetype>(len));
        pos += len;
    }
    return chunks;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const QString salt = QStringLiteral("Sa1tSa1t");
    static const QString key = QStringLiteral("fuzz-session-key");
    const StoreKind kind = (data[0] & 1) ? StoreKind::PasswordBox : StoreKind::AddressBook;
    std::vector<QByteArray> chunks = SplitChunks(data + 1, size - 1);
    if (chunks.empty())
        return 0;
    const QByteArray base = chunks.front();
    chunks.erase(chunks.begin());
    QByteArray file = seams::SealTableFile(key, salt, kind, base, chunks);
    if ((data[0] & 2) && !chunks.empty())
        file.chop(1 + static_cast<qsizetype>(chunks.back().size() % 17));
    const QString path = WriteScratch("Journal.dat", reinterpret_cast<const std::uint8_t*>(file.constData()),
                                      static_cast<std::size_t>(file.size()));
    const TableProfile p{"Journal.dat", salt, ColumnSet{}, 6, key};
    auto t = MakeTable(p);
    t->SetStoreKind(kind);
    try {
        t->Load(path);
    } catch (const DataTableError&) {
        return 0;
    }
    TouchTable(*t);
    CheckSavesBack(*t, p, "journal-copy.dat");
    return 0;
}
