/*
 * Turns the body of a WebDAV 207 reply into plain structures and escapes text for request bodies.
 * ParseMultistatus walks the root, ReadResponse one entry, ReadPropstat one group of properties
 * and ReadProp a single property; each leaves the shared reader on the end of its element, so the
 * caller can go on with the next sibling.
 */
#include "sync/carddav/DavXml.h"

#include <QXmlStreamReader>

namespace nimbrel::carddav {

namespace {

const QString kDav = QStringLiteral("DAV:");

// Reads a property element (the reader stands on its start) to its end.
DavProp ReadProp(QXmlStreamReader& xml)
{
    // Names of direct children and the element's own text are kept, while hrefs are collected at
    // any depth. A resourcetype holding collection and addressbook gives both names in children.
    DavProp prop;
    prop.ns = xml.namespaceUri().toString();
    prop.name = xml.name().toString();
    int depth = 1;
    while (depth > 0 && !xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (depth == 1)
                prop.children << xml.name().toString();
            if (xml.namespaceUri() == kDav && xml.name() == QLatin1String("href")) {
                prop.hrefs << xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                continue; // readElementText consumed the end element
            }
            ++depth;
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        } else if (token == QXmlStreamReader::Characters && depth == 1) {
            prop.text += xml.text();
        }
    }
    return prop;
}

void ReadPropstat(QXmlStreamReader& xml, DavItem& item)
{
    // The status usually follows the properties, so they are held back until the whole group is
    // read. A group without a status counts as 200; one with 404, or a status that cannot be read,
    // is dropped.
    std::vector<DavProp> props;
    int status = 200;
    while (xml.readNextStartElement()) {
        if (xml.namespaceUri() == kDav && xml.name() == QLatin1String("prop")) {
            while (xml.readNextStartElement())
                props.push_back(ReadProp(xml));
        } else if (xml.namespaceUri() == kDav && xml.name() == QLatin1String("status")) {
            status = StatusOfLine(xml.readElementText());
        } else {
            xml.skipCurrentElement();
        }
    }
    if (status >= 200 && status < 300)
        for (DavProp& p : props)
            item.props.push_back(std::move(p));
}

DavItem ReadResponse(QXmlStreamReader& xml)
{
    DavItem item;
    while (xml.readNextStartElement()) {
        if (xml.namespaceUri() != kDav) {
            xml.skipCurrentElement();
        } else if (xml.name() == QLatin1String("href")) {
            item.href = xml.readElementText().trimmed();
        } else if (xml.name() == QLatin1String("status")) {
            item.status = StatusOfLine(xml.readElementText());
        } else if (xml.name() == QLatin1String("propstat")) {
            ReadPropstat(xml, item);
        } else {
            xml.skipCurrentElement();
        }
    }
    return item;
}

} // namespace

// Compares the local name only, not the namespace, and gives the first match. The pointer is into
// props and lasts only as long as the item stays unchanged.
const DavProp* DavItem::Find(QStringView name) const
{
    for (const DavProp& p : props)
        if (p.name == name)
            return &p;
    return nullptr;
}

// The code is the second word: "HTTP/1.1 404 Not Found" gives 404. A line with fewer words or no
// number there gives 0.
int StatusOfLine(QStringView line)
{
    const QList<QStringView> parts = line.trimmed().split(u' ', Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return 0;
    bool ok = false;
    const int code = parts[1].toInt(&ok);
    return ok ? code : 0;
}

std::optional<Multistatus> ParseMultistatus(const QByteArray& body)
{
    QXmlStreamReader xml(body);
    Multistatus result;
    if (!xml.readNextStartElement() || xml.namespaceUri() != kDav || xml.name() != QLatin1String("multistatus"))
        return std::nullopt;
    while (xml.readNextStartElement()) {
        if (xml.namespaceUri() == kDav && xml.name() == QLatin1String("response")) {
            DavItem item = ReadResponse(xml);
            // One response without an href rejects the whole reply, since its content could not be
            // tied to any card.
            if (item.href.isEmpty())
                return std::nullopt;
            result.items.push_back(std::move(item));
        } else if (xml.namespaceUri() == kDav && xml.name() == QLatin1String("sync-token")) {
            result.syncToken = xml.readElementText().trimmed();
        } else {
            xml.skipCurrentElement();
        }
    }
    // Whatever follows the root must be nothing but the end of the document.
    while (!xml.atEnd())
        xml.readNext();
    // The loops above end in the same way on an error as on a regular end. This check keeps a
    // truncated reply from passing as a complete, shorter list.
    if (xml.hasError())
        return std::nullopt;
    return result;
}

QString XmlText(const QString& text)
{
    // Replaces <, >, & and double quotes but not the apostrophe, which is enough for element text.
    return text.toHtmlEscaped();
}

} // namespace nimbrel::carddav
