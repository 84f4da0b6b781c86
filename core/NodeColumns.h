#pragma once
// The columns every tree-bound store table begins with: the contact table
// ("Contact.dat") and the password table ("Passbox.dat") keep one row per
// node of their tree, groups and items alike, in this layout. A row's index
// is its identity; rows are never removed, only marked deleted.
//
//     NodeView node(row);
//     if (node.IsItem() && !node.IsDeleted()) ... node.Name() ...

#include "core/DataTable.h"

#include <QString>

namespace nimbrel {

namespace NodeCol {
inline constexpr int Order = 0; // position among the parent's children, from 0
inline constexpr int Parent = 1; // row index of the parent group, -1 at the top
inline constexpr int Text = 2; // the name the tree shows
inline constexpr int Kind = 3; // NodeKind
inline constexpr int Deleted = 4; // "-1" once deleted, "0" (or empty) while the node exists
inline constexpr int Name = 10; // the first field: the node's name, always equal to Text
} // namespace NodeCol

namespace NodeKind {
inline constexpr int Group = 0; // a group of contacts, a category of entries
inline constexpr int Item = 1; // a contact, a password entry
} // namespace NodeKind

// A read view of the node columns of one row.
class NodeView {
public:
    explicit NodeView(const TRow& row) : m_row(row) {}
    int Order() const { return static_cast<int>(m_row.Value(NodeCol::Order)); }
    int Parent() const { return static_cast<int>(m_row.Value(NodeCol::Parent)); }
    int Kind() const { return static_cast<int>(m_row.Value(NodeCol::Kind)); }
    bool IsGroup() const { return Kind() == NodeKind::Group; }
    bool IsItem() const { return Kind() == NodeKind::Item; }
    bool IsDeleted() const { return m_row.AsBool(NodeCol::Deleted); }
    QString Name() const { return m_row.Text(NodeCol::Name); }

private:
    const TRow& m_row;
};

} // namespace nimbrel
