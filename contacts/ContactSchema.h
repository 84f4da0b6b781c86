#pragma once
// The address book's field schema and the row layout of "Contact.dat".
//
// The schema is a small in-memory table that says which contact field lives in
// which data column, how it is labelled and how long it may be. The detail
// editor, the import and the export all walk it in field-number order, so a new
// field added here shows up everywhere.

#include "core/DataTable.h"
#include "core/NodeColumns.h"

#include <QString>

#include <memory>

namespace nimbrel {

// Columns of a field schema row.
namespace SchemaCol {
inline constexpr int FieldNo = 0;     // 0..26, the field's position
inline constexpr int Page = 1;        // detail-editor page
inline constexpr int Caption = 2;     // label, column title in import and export
inline constexpr int MaxLength = 3;   // longest value the editor accepts
inline constexpr int DataColumn = 4;  // column of "Contact.dat" holding the value
inline constexpr int Kind = 5;        // 0 plain text, 1 long text, 2 web address
inline constexpr int Shown = 6;       // "-1" shown by the editor, "0" hidden
} // namespace SchemaCol

// Field kinds (schema column 5).
inline constexpr int FieldKindText = 0;
inline constexpr int FieldKindLongText = 1;
inline constexpr int FieldKindWeb = 2;

inline constexpr int SchemaFieldCount = 27;
inline constexpr int SchemaColumnCount = 10;

// Columns of a row of "Contact.dat": one row per node of the group tree, the
// node columns of core/NodeColumns.h first, then the contact's fields.
namespace ContactCol {
inline constexpr int FirstField = NodeCol::Name;
inline constexpr int LastField = 36;
} // namespace ContactCol

inline constexpr int ContactColumnCount = 50;

// Builds the 27-field schema: a table keyed with the password salt and an
// empty column set, never saved.
std::unique_ptr<TDataTable> BuildFieldSchema(const QString& passwordSalt);

// Data columns of the fields of the given kind, e.g. the long-text columns
// {24, 26, 28, 35} for kind 1.
ColumnSet SchemaColumnsOfKind(const TDataTable& schema, int kind);

} // namespace nimbrel
