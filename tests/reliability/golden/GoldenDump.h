#pragma once
// The readable form of a table kept beside each golden file: the column
// count, then every property cell and every row cell that is not an empty
// text, one per line, with its kind. Line breaks and backslashes in a text
// are written as \n, \r and \\ so each cell stays on one line.

#include "core/DataTable.h"

#include <QString>
#include <QStringList>

namespace nimbrel::golden {

inline QString EscapeCell(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else
            out += c;
    }
    return out;
}

inline QString KindName(CellKind kind)
{
    switch (kind) {
    case CellKind::Value:
        return QStringLiteral("value");
    case CellKind::Bool:
        return QStringLiteral("bool");
    case CellKind::Text:
        break;
    }
    return QStringLiteral("text");
}

inline void DumpCells(QStringList& lines, const QString& prefix, const TRow& row)
{
    for (int c = 0; c < row.GetItemCount(); ++c) {
        const CellData& d = row.Data(c);
        if (d.kind == CellKind::Text && d.text.isEmpty())
            continue;
        lines << QStringLiteral("%1.%2 %3 %4").arg(prefix).arg(c).arg(KindName(d.kind), EscapeCell(d.text));
    }
}

inline QString DumpTable(const TDataTable& table)
{
    QStringList lines;
    lines << QStringLiteral("columns %1").arg(table.GetColumnCount());
    lines << QStringLiteral("properties %1").arg(table.GetPropCount());
    TRow props;
    for (int p = 0; p < table.GetPropCount(); ++p)
        props.GetItem(p).Set(table.PropData(p));
    DumpCells(lines, QStringLiteral("P"), props);
    lines << QStringLiteral("rows %1").arg(table.GetItemCount());
    for (int r = 0; r < table.GetItemCount(); ++r) {
        const TRow& row = *table.GetItem(r);
        lines << QStringLiteral("R%1 cells %2").arg(r).arg(row.GetItemCount());
        DumpCells(lines, QStringLiteral("R%1").arg(r), row);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace nimbrel::golden
