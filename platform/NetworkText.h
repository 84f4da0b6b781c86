#pragma once
// What a failed network request tells the user, in the program's language:
// Qt's own error texts are English.

#include <QNetworkReply>
#include <QString>

namespace nimbrel {

// One sentence, ending in "。", for a request that got no answer.
QString NetworkErrorText(QNetworkReply::NetworkError error);

} // namespace nimbrel
