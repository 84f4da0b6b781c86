// The update package reader: any package unpacks to exactly its listed size
// or fails and leaves the target as it was.
#include "FuzzCommon.h"

#include "update/Package.h"

#include <QFile>

using namespace nimbrel;
using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const qint64 listed = static_cast<qint64>(data[0]) * 97;
    const QString package = WriteScratch("file.pkg", data + 1, size - 1);
    const QString target = ScratchPath("file.out");
    {
        QFile old(target);
        if (!old.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        old.write("previous");
    }
    const bool ok = upd::DeCompressFile(package, target, listed);
    QFile out(target);
    if (!out.open(QIODevice::ReadOnly))
        abort();
    const QByteArray got = out.readAll();
    if (ok ? got.size() != listed : got != "previous")
        abort();
    return 0;
}
