#include "core/Error.h"

#include <QtGlobal>

namespace nimbrel {

QString ErrorText(const std::exception& error)
{
    if (const auto* known = dynamic_cast<const NimbrelError*>(&error))
        return known->userMessage();
    // Anything else is a fault of the program, whose own text is for the
    // log: the user is told in Chinese what it means for them.
    qWarning("%s", error.what());
    return QStringLiteral("程序内部出错，这一步操作没有完成。如果问题重复出现，请重新启动程序。");
}

} // namespace nimbrel
