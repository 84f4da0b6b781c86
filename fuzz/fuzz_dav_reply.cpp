// A CardDAV server's multistatus reply (discovery, listing, sync-collection,
// multiget) on any bytes: the reader either refuses the whole reply or gives
// items that each name a resource, reads the same bytes the same way twice,
// and every href it gives resolves to a path on the account's own server.
#include "sync/carddav/DavClient.h"
#include "sync/carddav/DavXml.h"

#include <QUrl>

#include <cstdint>
#include <cstdlib>

using namespace nimbrel::carddav;

namespace {

bool SameReply(const Multistatus& a, const Multistatus& b)
{
    if (a.syncToken != b.syncToken || a.items.size() != b.items.size())
        return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        const DavItem& x = a.items[i];
        const DavItem& y = b.items[i];
        if (x.href != y.href || x.status != y.status || x.props.size() != y.props.size())
            return false;
        for (std::size_t k = 0; k < x.props.size(); ++k)
            if (x.props[k].ns != y.props[k].ns || x.props[k].name != y.props[k].name || x.props[k].text != y.props[k].text
                || x.props[k].hrefs != y.props[k].hrefs || x.props[k].children != y.props[k].children)
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<Multistatus> reply = ParseMultistatus(body);
    if (!reply)
        return 0;
    const std::optional<Multistatus> again = ParseMultistatus(body);
    if (!again || !SameReply(*reply, *again))
        abort();
    static const DavClient client(DavAccount{QUrl(QStringLiteral("http://127.0.0.1:5232/alice/contacts/")), {}, {}, {}});
    const QUrl book(QStringLiteral("http://127.0.0.1:5232/alice/contacts/"));
    for (const DavItem& item : reply->items) {
        if (item.href.isEmpty())
            abort();
        // Whatever the server names, the client asks its own server for it.
        const QUrl url = client.UrlOf(book, DavClient::NormalHref(book, item.href));
        if (url.host() != book.host() || url.port() != book.port() || url.scheme() != book.scheme())
            abort();
        for (const DavProp& prop : item.props)
            for (const QString& href : prop.hrefs)
                if (client.UrlOf(book, DavClient::NormalHref(book, href)).host() != book.host())
                    abort();
    }
    return 0;
}
