#pragma once
// Where the built programs are: NIMBREL_BIN_DIR when set, else the build's.

#include <QString>

namespace nimbrel::testing {

inline QString BinDir()
{
    const QString env = qEnvironmentVariable("NIMBREL_BIN_DIR");
    return env.isEmpty() ? QStringLiteral(NIMBREL_BIN_DIR_BUILT) : env;
}

} // namespace nimbrel::testing
