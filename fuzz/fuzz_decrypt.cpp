// Decrypt of any text: an empty result and a failure, or (for a genuine
// ciphertext) a text that encrypts back to the same ciphertext.
#include "FuzzCommon.h"

#include "core/CryptUtils.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QString key = (data[0] & 1) ? QStringLiteral("fuzz-key") : QString();
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    bool ok = true;
    const QString plain = Decrypt(text, key, &ok);
    if (!ok) {
        if (!plain.isEmpty())
            abort();
        return 0;
    }
    if (Encrypt(plain, key) != text)
        abort();
    return 0;
}
