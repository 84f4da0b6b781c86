#include "core/EmptyStoreFile.h"

#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/StoreMerge.h"
#include "platform/SystemErrorText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nimbrel {

namespace {

// The device folder of a chosen data location may not exist yet when the
// first file goes aside into it; it is made owner-only.
void EnsureAsideFolder(const QString& asidePath)
{
    const QString folder = QFileInfo(asidePath).absolutePath();
    if (!EnsureFolder(folder))
        throw FileError(folder, QStringLiteral("无法创建文件夹"));
}

// Where a file went aside, as the user reads it: its new name when it stays
// beside the store, its whole path when it went to this device's folder.
QString AsideWhere(const QString& path, const QString& asidePath)
{
    const QFileInfo aside(asidePath);
    if (aside.absolutePath() == QFileInfo(path).absolutePath())
        return QStringLiteral("改名为“%1”").arg(aside.fileName());
    return QStringLiteral("移到“%1”").arg(QDir::toNativeSeparators(aside.absoluteFilePath()));
}

} // namespace

bool IsEmptyStoreFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() == 0;
}

void RefuseEmptyStoreFile(const QString& path)
{
    if (IsEmptyStoreFile(path))
        throw DataTableError(DataTableError::Reason::Damaged, path, QStringLiteral("文件是空的（0 字节）"));
}

QString EmptyStoreAsidePath(const QString& path, const QDateTime& now)
{
    return DeviceFilePath(
        path, QFileInfo(path).fileName() + QStringLiteral(".empty-") + now.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

void MoveEmptyStoreFileAside(const QString& path, const QString& asidePath)
{
    if (!IsEmptyStoreFile(path))
        throw FileError(path, QStringLiteral("文件已不是空文件，未移动"));
    if (QFileInfo::exists(asidePath))
        throw FileError(asidePath, QStringLiteral("已有同名文件"));
    EnsureAsideFolder(asidePath);
    QFile file(path);
    if (!file.rename(asidePath))
        throw FileError(path, FileCauseText(file));
}

QString EmptyStoreQuestion(const QString& storeTitle, const QString& path, const QString& asidePath)
{
    return QStringLiteral("%1的数据文件“%2”是空的（0 字节），里面没有任何数据，"
                          "可能是复制或同步中断后留下的。\n\n"
                          "要把这个空文件移到一旁（%3），重新开始使用%1吗？\n\n"
                          "选择“否”则%1不打开，文件保持原样。")
        .arg(storeTitle, QDir::toNativeSeparators(path), AsideWhere(path, asidePath));
}

namespace {

// "<name><mark><time>" in this device's folder of the store's data folder
// (beside the store unless the stores live in a chosen location, where a sync
// engine would carry the unreadable copy to every device), with a number
// behind when that name is taken.
QString FreeAsidePath(const QString& path, const QString& mark, const QDateTime& now)
{
    const QString base =
        DeviceFilePath(path, QFileInfo(path).fileName() + mark + now.toString(QStringLiteral("yyyyMMdd-HHmmss")));
    QString aside = base;
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = base + QStringLiteral("-%1").arg(n);
    return aside;
}

void RenameAside(const QString& path, const QString& aside)
{
    QFile file(path);
    if (!EnsureFolder(QFileInfo(aside).absolutePath()) || !file.rename(aside))
        throw DataTableError(
            DataTableError::Reason::WriteFailed, path,
            QStringLiteral("无法把无法读取的文件改名为“%1”：%2").arg(QDir::toNativeSeparators(aside), FileCauseText(file)));
    SetOwnerOnly(aside);
}

} // namespace

QString SetUnreadableStoreFileAside(TDataTable& table, const QString& path, const FileIdentity& asRead, const QDateTime& now)
{
    if (IsEmptyStoreFile(path)) {
        QString aside = FreeAsidePath(path, QStringLiteral(".empty-"), now);
        RenameAside(path, aside);
        return aside;
    }
    try {
        if (table.GetFormatVersion() == 2) {
            table.MergeExternalChanges();
        } else if (const FileIdentity there = IdentityOf(path); there.exists && there != asRead) {
            // Nothing to tell what is new in it: all of it, never written over unread.
            table.MergeCopy(path);
        }
    } catch (const DataTableError& error) {
        using R = DataTableError::Reason;
        if (error.reason() != R::Damaged && error.reason() != R::Malformed)
            throw;
        QString aside = FreeAsidePath(path, QStringLiteral(".damaged-"), now);
        RenameAside(path, aside);
        return aside;
    }
    return QString();
}

QString SetAsideNotice(const QString& storeTitle, const QString& path, const QString& asidePath)
{
    return QStringLiteral("%1的数据文件“%2”在程序运行时被清空或损坏（可能是复制或同步中断），无法读取。\n\n"
                          "这个文件没有被覆盖，已%3保留下来；%1中的全部数据已重新保存到“%4”。")
        .arg(storeTitle, QDir::toNativeSeparators(path), AsideWhere(path, asidePath), QFileInfo(path).fileName());
}

SaveLockForScope::SaveLockForScope(TDataTable& table, bool heldAlready)
{
    if (heldAlready || table.GetSaveLockPath().isEmpty())
        return;
    table.HoldSaveLock();
    m_table = &table;
}

SaveLockForScope::~SaveLockForScope()
{
    if (m_table)
        m_table->ReleaseSaveLock();
}

} // namespace nimbrel
