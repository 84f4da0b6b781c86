#include "core/Error.h"

namespace nimbrel {

QString ErrorText(const std::exception& error)
{
    if (const auto* known = dynamic_cast<const NimbrelError*>(&error))
        return known->userMessage();
    const QString what = QString::fromUtf8(error.what());
    return what.isEmpty() ? QStringLiteral("发生了一个错误。") : what;
}

} // namespace nimbrel
