#pragma once
// Shared pieces of the fuzz targets: a scratch file per process and the way
// each data file of the program is opened.

#include "core/DataTable.h"
#include "core/StoreMerge.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nimbrel::fuzz {

// A scratch file of this process in the temporary folder (tmpfs when
// TMPDIR points at one), rewritten for every input.
inline QString ScratchPath(const char* name)
{
    static const QString folder = [] {
        const QString f = QDir::temp().filePath(QStringLiteral("nimbrel-fuzz-%1").arg(QCoreApplication::applicationPid()));
        QDir().mkpath(f);
        return f;
    }();
    return folder + QLatin1Char('/') + QString::fromLatin1(name);
}

inline QString WriteScratch(const char* name, const std::uint8_t* data, std::size_t size)
{
    const QString path = ScratchPath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        abort();
    f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    f.close();
    return path;
}

// How the program opens each of its table files: key argument, sealed
// columns, mode and key text.
struct TableProfile {
    const char* file;
    QString keyArgument;
    ColumnSet columns;
    int mode;
    QString keyText;
};

inline std::unique_ptr<TDataTable> MakeTable(const TableProfile& p)
{
    auto t = std::make_unique<TDataTable>(p.keyArgument, p.columns);
    t->SetMode(p.mode);
    if (!p.keyText.isEmpty())
        t->SetKeyText(p.keyText);
    return t;
}

// Reads everything a caller would read from a loaded table.
inline std::size_t TouchTable(TDataTable& t)
{
    std::size_t n = 0;
    for (int p = 0; p < t.GetPropCount(); ++p)
        n += static_cast<std::size_t>(t.GetProp(p).GetText().size());
    for (int r = 0; r < t.GetItemCount(); ++r) {
        TRow* row = t.GetItem(r);
        for (int c = 0; c < row->GetItemCount(); ++c)
            n += static_cast<std::size_t>(row->Text(c).size()) + static_cast<std::size_t>(row->Value(c) & 1);
    }
    return n;
}

// What loaded saves and loads back cell for cell under the same profile;
// anything else is a finding.
inline void CheckSavesBack(TDataTable& t, const TableProfile& p, const char* copyName)
{
    const QString copy = ScratchPath(copyName);
    t.SaveAs(copy);
    auto back = MakeTable(p);
    back->Load(copy);
    if (back->GetItemCount() != t.GetItemCount() || back->GetPropCount() != t.GetPropCount())
        abort();
    // A parent cell is stored as a reference to its row and comes back as
    // that row's index, a number: "+1" kept as a text returns as 1. Both
    // stores keep the parent in one column, and a table without a kind of
    // its own may take one from its file.
    const int parentColumn = LayoutOf(StoreKind::AddressBook).parentColumn;
    const auto same = [&](const TRow& a, const TRow& b, int c) {
        if (a.Data(c) == b.Data(c))
            return true;
        return c == parentColumn && b.Data(c).kind == CellKind::Value && a.Value(c) == b.Value(c);
    };
    for (int r = 0; r < t.GetItemCount(); ++r)
        for (int c = 0; c < t.GetItem(r)->GetItemCount(); ++c)
            if (!same(*t.GetItem(r), *back->GetItem(r), c))
                abort();
}

// Loads the file under the profile: a file that raises DataTableError is
// refused as it should be; one that loads is read through and must save and
// load back the same.
inline void LoadAndCheck(const QString& path, const TableProfile& p, const char* copyName)
{
    auto t = MakeTable(p);
    try {
        t->Load(path);
    } catch (const DataTableError&) {
        return;
    }
    TouchTable(*t);
    CheckSavesBack(*t, p, copyName);
}

} // namespace nimbrel::fuzz
