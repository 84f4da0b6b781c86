#include "platform/NetworkText.h"

namespace nimbrel {

QString NetworkErrorText(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("服务器拒绝了连接。");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("服务器中途断开了连接。");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("找不到服务器，请检查网络连接。");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("连接服务器超时。");
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("连接已中断。");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("无法与服务器建立安全连接（证书或加密协商失败）。");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("网络暂时不可用。");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("无法通过代理服务器连接。");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("服务器转向的次数太多。");
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("服务器要求转到不安全的地址，已拒绝。");
    default:
        break;
    }
    return QStringLiteral("网络错误（代码 %1）。").arg(static_cast<int>(error));
}

} // namespace nimbrel
