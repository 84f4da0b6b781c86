#include "core/UnsavedChanges.h"

#include "core/DataTable.h"
#include "core/StoreMerge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nimbrel {

namespace {

// The property cell of a sealed file that records the store file's identity.
// No store uses property cells this far up; it is left out at the take-back.
constexpr int kIdentityProp = 63;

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
    table.GetProp(kIdentityProp).SetText(IdentityText(storeAsRead));
    // The sealed file is this program's own, outside the data folder: no
    // other writer to keep out (and a data folder that refuses writes may
    // refuse the save lock's file too).
    table.SetSaveLockPath(QString());
    table.SaveAs(path);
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
    return result;
}

bool MergeUnsavedChanges(TDataTable& table, const TDataTable& sealed)
{
    if (table.GetStoreKind() == StoreKind::None || sealed.GetFormatVersion() != 2)
        return false; // a table without row identities cannot be merged row by row
    MergeSealedChanges(table, sealed, kIdentityProp);
    // Taken back even when nothing was new: the store file holds it all.
    table.SetDataChanged(true);
    return true;
}

bool HasUnsavedChanges(const QString& folder)
{
    return !QDir(folder).entryList({QStringLiteral("*") + QLatin1String(kUnsavedInfix) + QLatin1Char('*')},
                                   QDir::Files | QDir::Hidden).isEmpty();
}

QString UnsavedSealedMessage(const QString& storeTitle, const QString& path)
{
    return QStringLiteral("%1的修改尚未保存：数据文件无法写入，软件已锁定。\n"
                          "修改已加密暂存在“%2”，解锁后自动取回并再次保存。")
        .arg(storeTitle, QDir::toNativeSeparators(path));
}

QString TakeBackMessage(const UnsavedTakeBack& result, const QString& storeTitle, const QString& storeName)
{
    const QString path = QDir::toNativeSeparators(result.path);
    switch (result.outcome) {
    case UnsavedTakeBack::Outcome::None:
    case UnsavedTakeBack::Outcome::TakenBack:
        return QString();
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
