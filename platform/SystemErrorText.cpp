#include "platform/SystemErrorText.h"

#include <cerrno>
#include <iterator>

namespace nimbrel {

namespace {

struct ErrnoPhrase {
    int error;
    const char* phrase;
};

// The causes a user can act on; Qt names them with the system's text.
const ErrnoPhrase kErrnoPhrases[] = {
    {ENOSPC, "磁盘空间不足"},
#ifdef EDQUOT
    {EDQUOT, "超出了磁盘配额"},
#endif
    {EACCES, "没有访问权限"},
    {EPERM, "没有访问权限"},
    {EROFS, "磁盘是只读的"},
    {EIO, "磁盘读写出错"},
    {ENOENT, "文件或文件夹不存在"},
    {ENOTDIR, "路径中的某一部分不是文件夹"},
    {EISDIR, "这是一个文件夹"},
    {EEXIST, "文件已经存在"},
    {ENOTEMPTY, "文件夹不是空的"},
    {EBUSY, "文件正被其他程序使用"},
#ifdef ETXTBSY
    {ETXTBSY, "文件正被其他程序使用"},
#endif
    {ENAMETOOLONG, "文件名太长"},
    {EMFILE, "打开的文件太多"},
    {ENFILE, "打开的文件太多"},
    {ENOMEM, "内存不足"},
    {EXDEV, "不能跨磁盘移动"},
    {EFBIG, "文件太大"},
    {EINVAL, "参数无效"},
#ifdef ELOOP
    {ELOOP, "符号链接的层次太多"},
#endif
    {ENOEXEC, "不是可以运行的程序"},
};

} // namespace

QString ErrnoCauseText(int error)
{
    if (error == 0)
        return QStringLiteral("原因不明");
    for (const ErrnoPhrase& p : kErrnoPhrases) {
        if (p.error == error)
            return QString::fromUtf8(p.phrase);
    }
    return QStringLiteral("系统错误 %1").arg(error);
}

QString ErrorCodeCauseText(const std::error_code& error)
{
    if (!error)
        return ErrnoCauseText(0);
    const std::error_condition condition = error.default_error_condition();
    if (condition.category() == std::generic_category())
        return ErrnoCauseText(condition.value());
    return QStringLiteral("系统错误 %1").arg(error.value());
}

QString FileCauseText(QFileDevice::FileError error, const QString& qtErrorText)
{
    // Qt words the system's reason with qt_error_string(errno), alone or
    // after a sentence of its own ("Cannot open ...: Permission denied").
    if (!qtErrorText.isEmpty()) {
        for (const ErrnoPhrase& p : kErrnoPhrases) {
            const QString systemText = qt_error_string(p.error);
            if (!systemText.isEmpty() && qtErrorText.contains(systemText))
                return QString::fromUtf8(p.phrase);
        }
    }
    switch (error) {
    case QFileDevice::NoError:
    case QFileDevice::UnspecifiedError:
        return QStringLiteral("原因不明");
    case QFileDevice::ReadError:
        return QStringLiteral("读取出错");
    case QFileDevice::WriteError:
        return QStringLiteral("写入出错");
    case QFileDevice::FatalError:
        return QStringLiteral("发生了严重的读写错误");
    case QFileDevice::ResourceError:
        return QStringLiteral("磁盘空间或系统资源不足");
    case QFileDevice::OpenError:
        return QStringLiteral("无法打开");
    case QFileDevice::AbortError:
        return QStringLiteral("操作被中止");
    case QFileDevice::TimeOutError:
        return QStringLiteral("操作超时");
    case QFileDevice::RemoveError:
        return QStringLiteral("无法删除");
    case QFileDevice::RenameError:
        return QStringLiteral("无法改名");
    case QFileDevice::PositionError:
        return QStringLiteral("无法定位到文件中的位置");
    case QFileDevice::ResizeError:
        return QStringLiteral("无法改变文件大小");
    case QFileDevice::PermissionsError:
        return QStringLiteral("没有访问权限");
    case QFileDevice::CopyError:
        return QStringLiteral("无法复制");
    }
    return QStringLiteral("原因不明");
}

QString FileCauseText(const QFileDevice& file)
{
    return FileCauseText(file.error(), file.errorString());
}

} // namespace nimbrel
