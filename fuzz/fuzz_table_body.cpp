// The data table's body parser behind a valid envelope: the input becomes
// the sealed-column bitmap and body of an unencrypted table file whose length
// and checksum this harness fills in, so every mutation reaches the parser
// instead of stopping at the checksum. Encrypted files decrypt to the same
// body format, so this covers their parser too.
#include "FuzzCommon.h"

#include "contacts/ContactStore.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>

using namespace nimbrel;
using namespace nimbrel::fuzz;

namespace {

// Mirrors the writer's envelope: magic, version 1, mode 0, flags 0, the
// 13-byte bitmap, the body length, the body and a keyed BLAKE2b checksum.
std::string Envelope(const std::uint8_t* data, std::size_t size)
{
    std::array<std::uint8_t, 13> bitmap{};
    const std::size_t b = std::min<std::size_t>(size, bitmap.size());
    std::memcpy(bitmap.data(), data, b);
    const std::uint8_t* body = data + b;
    const std::size_t bodySize = size - b;

    std::string file("NIMBRELT", 8);
    file.push_back(1);
    file.push_back(0);
    file.push_back(0);
    file.push_back(0);
    file.append(reinterpret_cast<const char*>(bitmap.data()), bitmap.size());
    for (int i = 0; i < 8; ++i)
        file.push_back(static_cast<char>((static_cast<std::uint64_t>(bodySize) >> (8 * i)) & 0xff));
    file.append(reinterpret_cast<const char*>(body), bodySize);
    static const char domain[] = "Nimbrel.Table.checksum.v1";
    unsigned char sum[32];
    crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                       reinterpret_cast<const unsigned char*>(domain), sizeof domain - 1);
    file.append(reinterpret_cast<const char*>(sum), sizeof sum);
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || sodium_init() < 0)
        return 0;
    const std::string file = Envelope(data + 1, size - 1);
    const QString path = WriteScratch("body.dat", reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    // Either the column set a store opens with, or the empty set of re-keying
    // (sealed cells carried through).
    const TableProfile p = (data[0] & 1) ? TableProfile{"body.dat", QStringLiteral("Sa1tSa1t"), ContactColumnSet(), 0, {}}
                                         : TableProfile{"body.dat", QStringLiteral("Sa1tSa1t"), ColumnSet{}, 0, {}};
    LoadAndCheck(path, p, "body-copy.dat");
    return 0;
}
