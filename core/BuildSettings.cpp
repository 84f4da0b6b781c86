#include "core/Config.h"
#include "core/CryptUtils.h"

// Generated at build time from the build settings: both texts are built in
// only enciphered, so the program file holds neither in the clear.
#include "BuildSettingsData.h"

namespace nimbrel {

QString InitialPassword() { return Decrypt(QString::fromLatin1(kEncipheredInitialPassword), QString()); }

QString DefaultWebBase() { return Decrypt(QString::fromLatin1(kEncipheredWebBase), QString()); }

} // namespace nimbrel
