#pragma once
// Reading and writing vCard files (versions 2.1, 3.0 and 4.0), apart from
// what the address book makes of them (contacts/VCardMapping.h).
//
// The reader works on the file's bytes, because old phones write each value
// in a character set of its own (CHARSET=GB2312 beside CHARSET=UTF-8 in one
// card) and encode it quoted-printable. It unfolds continuation lines, joins
// quoted-printable soft line breaks, decodes every value to text and hands out
// one card at a time, so a damaged card costs only that card.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <utility>
#include <vector>

namespace nimbrel {

// One content line: "item1.TEL;TYPE=CELL:138…" has the group "item1", the
// name "TEL", the parameter TYPE=CELL and the value "138…".
struct VCardProperty {
    QString group; // empty when none
    QString name; // upper case
    std::vector<std::pair<QString, QString>> params; // name upper case; one entry per value
    QString value; // decoded text, vCard escapes still in place
    bool binary = false; // a base64 value (a photo, a sound): value left undecoded

    // True when a TYPE parameter holds `type` (compared without case).
    bool HasType(QStringView type) const;
    // The first value of the parameter, empty when absent.
    QString Param(QStringView name) const;
};

struct VCard {
    int number = 0; // 1 for the first card of the file
    QString version; // "2.1", "3.0", "4.0" as the card says
    std::vector<VCardProperty> properties;
};

// Walks the cards of a file. Next() gives every card in file order; a card
// that cannot be read (no END:VCARD, a line without a colon, a value that is
// not valid in its character set) comes with a reason and no properties.
class VCardReader {
public:
    // Takes the whole file; a UTF-8 or UTF-16 byte-order mark is honoured.
    explicit VCardReader(QByteArray bytes);

    struct Item {
        VCard card;
        QString error; // empty for a card that was read
    };
    // The next card; false at the end of the file.
    bool Next(Item& item);
    // Bytes consumed so far, for progress.
    qsizetype Position() const { return m_pos; }
    qsizetype Size() const { return m_bytes.size(); }
    // Whether any BEGIN:VCARD was seen so far.
    bool SawCard() const { return m_cardCount > 0; }

private:
    bool NextLine(QByteArray& line);
    QByteArray m_bytes;
    qsizetype m_pos = 0;
    int m_cardCount = 0;
    int m_lineNumber = 0;
    QByteArray m_pending; // a BEGIN line read while looking for an END
    bool m_hasPending = false;
    bool m_textIsUtf8 = false; // a UTF-16 file, turned into UTF-8
};

// True when the bytes start (after a byte-order mark and blank lines) with
// BEGIN:VCARD.
bool LooksLikeVCard(const QByteArray& bytes);
// How many bytes from the start LooksLikeVCard looks at.
inline constexpr qint64 kVCardHeadBytes = 4096;

// ---- Values ---------------------------------------------------------------

// Removes the escapes of a text value: "\n" and "\N" become a line break,
// "\\", "\,", "\;" and "\:" the character; any other backslash stays.
QString UnescapeVCardText(QStringView text);
// Splits a structured value (N, ADR, ORG) or a list (CATEGORIES) at every
// `separator` that is not escaped, and unescapes each component.
QStringList SplitVCardValue(QStringView text, QChar separator);
// Escapes a text for a text value: backslash, comma, semicolon, line break.
QString EscapeVCardText(QStringView text);

// ---- Writing --------------------------------------------------------------

// Appends content lines to a byte buffer in UTF-8, each ended by CR LF and
// folded at 75 octets without splitting a character.
class VCardWriter {
public:
    explicit VCardWriter(QByteArray& out) : m_out(out) {}
    // `head` is the name with its parameters ("TEL;TYPE=CELL"), `value` the
    // value as it goes into the file (already escaped where it needs to be).
    void Line(QByteArrayView head, const QString& value);

private:
    QByteArray& m_out;
    QByteArray m_line;
};

} // namespace nimbrel
