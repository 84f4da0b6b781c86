// The update page as the server sends it. The input is signed here with a
// key of the harness, so mutations reach the list parser and the row checks
// behind the signature; the same page with a flipped signature is refused.
#include "FuzzCommon.h"

#include "update/UpdateFormat.h"

#include <sodium.h>

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static QByteArray publicKey, secretKey;
    if (publicKey.isEmpty()) {
        if (sodium_init() < 0)
            abort();
        publicKey.resize(crypto_sign_PUBLICKEYBYTES);
        secretKey.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                            reinterpret_cast<unsigned char*>(secretKey.data()));
    }
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // The raw input as a page, unsigned.
    (void)upd::ParseUpdatePage(text, publicKey);
    // The input as a list, signed and framed as the publisher frames it.
    const QString page = upd::MakeUpdatePage(upd::SignList(text, secretKey));
    const upd::ParsedPage parsed = upd::ParseUpdatePage(page, publicKey);
    if (parsed.status == upd::PageStatus::Ok && !parsed.list)
        abort();
    return 0;
}
