#pragma once
// The WebDAV multistatus replies a CardDAV server sends, read with
// QXmlStreamReader into plain values. A reply that is not well-formed XML, or
// not a multistatus, is refused as a whole: nothing of a half-read reply is
// ever used.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace nimbrel::carddav {

// One property of a propstat, e.g. {DAV:}getetag or {urn:ietf:params:xml:ns:carddav}address-data.
struct DavProp {
    QString ns;
    QString name;
    QString text; // the text of a simple property (an ETag, a token, a card)
    QStringList hrefs; // the DAV:href elements inside it (current-user-principal, addressbook-home-set)
    QStringList children; // the local names of its child elements (resourcetype)
};

struct DavItem {
    QString href;
    int status = 0; // the response's own status (a removed member in a sync report); 0: none
    std::vector<DavProp> props; // only those of propstats with a 2xx status

    const DavProp* Find(QStringView name) const;
};

struct Multistatus {
    std::vector<DavItem> items;
    QString syncToken; // the report's new sync token, when it has one
};

// Parses a 207 body. Returns nothing when the body is not a multistatus.
std::optional<Multistatus> ParseMultistatus(const QByteArray& body);

// The status code of an HTTP status line ("HTTP/1.1 404 Not Found" -> 404), 0 when unreadable.
int StatusOfLine(QStringView line);

// Escapes text for an XML element's content.
QString XmlText(const QString& text);

} // namespace nimbrel::carddav
