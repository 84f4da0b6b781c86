#pragma once
// A login derivation that costs next to nothing, for tests that make many
// data folders: the real one is calibrated to half a second per run.

#include "core/CryptUtils.h"

#include <QByteArray>
#include <QString>

namespace nimbrel::testkit {

inline LoginKdf CheapLoginKdf()
{
    LoginKdf kdf;
    kdf.scheme = QString::fromLatin1(kLoginSchemeName);
    kdf.opsLimit = 1;
    kdf.memoryKiB = kLoginMinMemoryKiB;
    kdf.salt = QByteArray("cheap test salt.", 16);
    return kdf;
}

} // namespace nimbrel::testkit
