#pragma once
// What a vCard's properties become in the address book, and back. The table
// below is the one place that pairs fields with properties; the reader and
// the writer both follow it (contacts/README.md lists it for people).

#include "contacts/ContactSchema.h"
#include "contacts/VCard.h"

#include <QString>
#include <QStringList>

#include <array>
#include <span>

namespace nimbrel {

class TRow;

enum class VCardVersion { V3 = 3, V4 = 4 };

// The column of "Contact.dat" that keeps a contact's vCard UID. It is one of
// the reserved columns 37-49: sealed with the others, shown by no form.
inline constexpr int kContactUidColumn = 37;

// The UID of a contact that has none yet: "urn:uuid:" and its row identity.
// Every device that shares the store knows the row by that identity, so two
// of them that give the contact its UID before either hears of the other
// write the same text, and their merge keeps one contact.
QString NewContactUid(const TRow& row);

// How a field meets a card.
enum class VCardRole {
    Name, // FN; N when there is no FN
    Phone, // TEL of the type in `detail`
    Email, // EMAIL: the first to 邮箱, the second to 备邮; 备邮 carries TYPE=x-backup
    Messenger, // IMPP with the scheme in `detail`, or the X- property
    Web, // URL: 网站 first; 博客 carries TYPE=x-blog
    Org, // ORG, first component
    OrgUnit, // ORG, further components
    Text, // a plain text property (TITLE, ROLE, NOTE)
    Birthday, // BDAY
    Address, // ADR (and LABEL) of the type in `detail`
    Postcode, // the postal code component of that ADR
};

struct VCardFieldMap {
    int column; // data column of "Contact.dat"
    VCardRole role;
    const char* property; // property name as written
    const char* detail; // TEL/ADR type, IMPP scheme, URL type; "" when none
};

// Every field of the schema, in field-number order.
std::span<const VCardFieldMap> VCardFieldTable();

// A card as the address book sees it.
struct CardContact {
    std::array<QString, SchemaFieldCount> fields; // index: data column - 10
    QString uid;
    QStringList groupPath; // group names from the top down; empty: the top level
    QStringList unmapped; // names of the properties no field takes, one entry each

    QString& Field(int column) { return fields[size_t(column - ContactCol::FirstField)]; }
    const QString& Field(int column) const { return fields[size_t(column - ContactCol::FirstField)]; }
    bool IsEmpty() const;
};

// The longest text the contact would put into a cell of the store: its
// fields, its UID and its group names. Beyond limits::kMaxCellChars the card
// must be refused: a cell that long could be saved but never read back.
qsizetype LongestCellText(const CardContact& c);

// Reads the fields out of a card. A second value of a kind whose field is
// already filled ("手机", "邮箱", …) is kept in 备注 as a line "手机2：…".
CardContact ContactFromCard(const VCard& card);

// Writes the contact row as one card, properties in a fixed order and no
// revision stamp, so the same contact always gives the same bytes.
void WriteContactCard(VCardWriter& writer, const TRow& row, const QStringList& groupPath, VCardVersion version);

// A group path as one text: the names joined by "/", a "/" or "\" inside a
// name written "\/" or "\\".
QString JoinGroupPath(const QStringList& names);
QStringList SplitGroupPath(const QString& path);

// N's family and given name for a name as typed: a Chinese name splits after
// its family name (one character, or two for the compound ones), a Western
// one before its last word; anything else is all given name.
std::pair<QString, QString> SplitPersonName(const QString& name);

} // namespace nimbrel
