#include "core/UnsavedChanges.h"

#include "core/DataTable.h"
#include "core/FormatLimits.h"
#include "core/NodeColumns.h"
#include "core/SecureBytes.h"
#include "core/StoreMerge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace nimbrel {

namespace {

// The property cells of a sealed file: where the seal had to cut a text, and
// the store file's identity. No store uses property cells this far up; both
// are left out at the take-back.
constexpr int kCutCellsProp = 62;
constexpr int kIdentityProp = 63;
constexpr int kFirstOwnProp = kCutCellsProp;
// How much of a node's name a note of a cut cell shows.
constexpr qsizetype kNameInNote = 24;

// The longest start of `text` a table file holds in one cell: every text of
// at most kMaxCellChars UTF-16 units, a longer one while its UTF-8 form stays
// within kMaxCellBytes. Never ends between the halves of a surrogate pair.
qsizetype FittingLength(QStringView text)
{
    if (text.size() <= limits::kMaxCellChars)
        return text.size();
    quint64 bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char16_t c = text[i].unicode();
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const quint64 width = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (bytes + width > limits::kMaxCellBytes)
            break;
        bytes += width;
        i += pair ? 2 : 1;
    }
    return std::max(i, limits::kMaxCellChars - (text[limits::kMaxCellChars - 1].isHighSurrogate() ? 1 : 0));
}

QString NodeNameForNote(const TRow& row)
{
    const QString name = row.Text(NodeCol::Text);
    if (name.isEmpty())
        return QStringLiteral("（无名称）");
    return name.size() > kNameInNote ? name.left(kNameInNote) + QStringLiteral("…") : name;
}

// Cuts every text cell a table file could not hold to what it can, so that
// the rest of the changes can still be sealed; the lines say where.
QStringList CutOverlongCells(TDataTable& table)
{
    QStringList cut;
    const auto fit = [&cut](TCell cell, int column, const QString& where) {
        if (cell.GetKind() != CellKind::Text)
            return;
        QString text = cell.GetText();
        const qsizetype keep = FittingLength(text);
        if (keep < text.size()) {
            cell.SetText(text.left(keep));
            cut << QStringLiteral("%1第 %2 列（%3 个字符截短为 %4 个）").arg(where).arg(column + 1).arg(text.size()).arg(keep);
        }
        WipeString(text);
    };
    for (int p = 0; p < table.GetPropCount(); ++p)
        fit(table.GetProp(p), p, QStringLiteral("属性行"));
    for (int r = 0; r < table.GetItemCount(); ++r) {
        TRow* row = table.GetItem(r);
        if (!row)
            continue;
        const QString where = QStringLiteral("“%1”").arg(NodeNameForNote(*row));
        for (int c = 0; c < row->GetItemCount(); ++c)
            fit(row->GetItem(c), c, where);
    }
    return cut;
}

QString Prefix(const QString& storeName) { return storeName + QLatin1String(kUnsavedInfix); }

} // namespace

QStringList UnsavedChangeFiles(const QString& folder, const QString& storeName)
{
    QDir dir(folder);
    QStringList names = dir.entryList({Prefix(storeName) + QLatin1Char('*')}, QDir::Files | QDir::Hidden, QDir::Name);
    QStringList paths;
    for (const QString& name : std::as_const(names))
        paths << dir.filePath(name);
    return paths;   // the time in the name sorts them oldest first
}

QString SealUnsavedChanges(TDataTable& table, const QString& folder, const QString& storeName,
                           const FileIdentity& storeAsRead, const QString& supersedes, const QDateTime& now)
{
    if (!EnsureFolder(folder))
        throw DataTableError(DataTableError::Reason::WriteFailed, folder, QStringLiteral("无法创建文件夹"));
    const QString stamp = now.toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    QString path = QDir(folder).filePath(Prefix(storeName) + stamp);
    for (int n = 1; QFileInfo::exists(path); ++n)
        path = QDir(folder).filePath(Prefix(storeName) + stamp + QStringLiteral("-%1").arg(n));
    table.GetProp(kCutCellsProp).SetText(QString());
    table.GetProp(kIdentityProp).SetText(IdentityText(storeAsRead));
    // The sealed file is this program's own, outside the data folder: no
    // other writer to keep out (and a data folder that refuses writes may
    // refuse the save lock's file too).
    table.SetSaveLockPath(QString());
    try {
        table.SaveAs(path);
    } catch (const DataTableError& e) {
        if (e.reason() != DataTableError::Reason::TooLarge)
            throw;
        // A text longer than a cell holds would make the whole seal fail,
        // and every change since the last save would go with the lock: that
        // text is cut instead, and the take-back says where.
        table.GetProp(kCutCellsProp).SetText(CutOverlongCells(table).join(QStringLiteral("；")));
        table.SaveAs(path);
    }
    if (!supersedes.isEmpty())
        QFile::remove(supersedes);
    return path;
}

UnsavedTakeBack TakeBackUnsavedChanges(TDataTable& table, const QString& folder, const QString& storeName,
                                       const std::function<std::unique_ptr<TDataTable>()>& makeTable)
{
    UnsavedTakeBack result;
    const QStringList files = UnsavedChangeFiles(folder, storeName);
    if (files.isEmpty())
        return result;
    result.path = files.last();
    std::unique_ptr<TDataTable> sealed = makeTable();
    try {
        sealed->Load(result.path);
    } catch (const DataTableError&) {
        result.outcome = UnsavedTakeBack::Outcome::Unreadable;
        return result;
    }
    // The same merge whether or not the store file changed since the seal:
    // what the file holds already changes nothing, the rest joins as new
    // changes, against what other writers wrote in between.
    result.outcome = MergeUnsavedChanges(table, *sealed) ? UnsavedTakeBack::Outcome::TakenBack : UnsavedTakeBack::Outcome::Kept;
    if (result.outcome == UnsavedTakeBack::Outcome::TakenBack)
        result.cutCells = sealed->PropData(kCutCellsProp).text;
    return result;
}

bool MergeUnsavedChanges(TDataTable& table, const TDataTable& sealed)
{
    if (table.GetStoreKind() == StoreKind::None || sealed.GetFormatVersion() != 2)
        return false; // a table without row identities cannot be merged row by row
    MergeSealedChanges(table, sealed, kFirstOwnProp);
    // Taken back even when nothing was new: the store file holds it all.
    table.SetDataChanged(true);
    return true;
}

bool HasUnsavedChanges(const QString& folder)
{
    return !QDir(folder).entryList({QStringLiteral("*") + QLatin1String(kUnsavedInfix) + QLatin1Char('*')},
                                   QDir::Files | QDir::Hidden).isEmpty();
}

QString UnsavedSealedMessage(const QString& storeTitle, const QString& path, const QString& cause)
{
    const QString stored = QStringLiteral("修改已加密暂存在“%1”，解锁后自动取回并再次保存。").arg(QDir::toNativeSeparators(path));
    if (cause.isEmpty())
        return QStringLiteral("%1的修改尚未保存：数据文件无法写入，软件已锁定。\n%2").arg(storeTitle, stored);
    return QStringLiteral("%1的修改尚未保存，软件已锁定。原因：%2\n%3").arg(storeTitle, cause, stored);
}

QString TakeBackMessage(const UnsavedTakeBack& result, const QString& storeTitle, const QString& storeName)
{
    const QString path = QDir::toNativeSeparators(result.path);
    switch (result.outcome) {
    case UnsavedTakeBack::Outcome::None:
        return QString();
    case UnsavedTakeBack::Outcome::TakenBack:
        if (result.cutCells.isEmpty())
            return QString();
        return QStringLiteral("%1上次锁定时未能保存的修改已取回。其中有文字超过了一个单元格能保存的长度，"
                              "暂存时只能截短保留：%2。")
            .arg(storeTitle, result.cutCells);
    case UnsavedTakeBack::Outcome::Kept:
        return QStringLiteral("%1上次未能保存的修改暂存在“%2”，但无法与“%3”逐条合并，"
                              "因此没有自动取回。暂存的文件保留不动。")
            .arg(storeTitle, path, storeName);
    case UnsavedTakeBack::Outcome::Unreadable:
        return QStringLiteral("%1上次未能保存的修改暂存在“%2”，但该文件无法用当前密码读取，"
                              "因此没有取回。暂存的文件保留不动。")
            .arg(storeTitle, path);
    }
    return QString();
}

} // namespace nimbrel
