#include "core/EmptyStoreFile.h"

#include "core/DataTable.h"
#include "core/FileUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nimbrel {

bool IsEmptyStoreFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() == 0;
}

void RefuseEmptyStoreFile(const QString& path)
{
    if (IsEmptyStoreFile(path))
        throw DataTableError(DataTableError::Reason::Damaged, path, QStringLiteral("the file is empty (0 bytes)"));
}

QString EmptyStoreAsidePath(const QString& path, const QDateTime& now)
{
    return path + QStringLiteral(".empty-") + now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

void MoveEmptyStoreFileAside(const QString& path, const QString& asidePath)
{
    if (!IsEmptyStoreFile(path))
        throw FileError(path, QStringLiteral("文件已不是空文件，未移动"));
    if (QFileInfo::exists(asidePath))
        throw FileError(asidePath, QStringLiteral("已有同名文件"));
    QFile file(path);
    if (!file.rename(asidePath))
        throw FileError(path, file.errorString());
}

QString EmptyStoreQuestion(const QString& storeTitle, const QString& path, const QString& asidePath)
{
    return QStringLiteral("%1的数据文件“%2”是空的（0 字节），里面没有任何数据，"
                          "可能是复制或同步中断后留下的。\n\n"
                          "要把这个空文件移到一旁（改名为“%3”），重新开始使用%1吗？\n\n"
                          "选择“否”则%1不打开，文件保持原样。")
        .arg(storeTitle, QDir::toNativeSeparators(path), QFileInfo(asidePath).fileName());
}

} // namespace nimbrel
