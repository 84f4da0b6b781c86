// The one error shape: every boundary error gives ErrorText the user's
// message naming its file, and anything else reads as a fault in Chinese.

#include "core/DataTable.h"
#include "core/Error.h"
#include "core/FileUtils.h"

#include <QDir>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace nimbrel;

TEST(ErrorText, GivesTheUsersMessageOfEveryBoundaryErrorAndAFaultInChinese)
{
    const QString path = QStringLiteral("/data/folder/Contact.dat");
    const QString shown = QDir::toNativeSeparators(path);
    struct Case {
        const char* name;
        std::function<void()> raise;
        QString expected;
    };
    const Case cases[] = {
        {"damaged table", [&] { throw DataTableError(DataTableError::Reason::Damaged, path, QStringLiteral("bad tag")); },
         QStringLiteral("文件“%1”已损坏，无法读取。").arg(shown)},
        {"failed table write",
         [&] { throw DataTableError(DataTableError::Reason::WriteFailed, path, QStringLiteral("No space left")); },
         QStringLiteral("无法保存文件“%1”：No space left").arg(shown)},
        {"file", [&] { throw FileError(path, QStringLiteral("Permission denied")); },
         QStringLiteral("无法读写文件“%1”：Permission denied").arg(shown)},
        // A fault of the program is logged; the user reads what it means, never its English text.
        {"other", [] { throw std::runtime_error("vector::_M_range_check"); },
         QStringLiteral("程序内部出错，这一步操作没有完成。如果问题重复出现，请重新启动程序。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << "nothing raised";
        } catch (const std::exception& e) {
            EXPECT_EQ(ErrorText(e).toStdString(), c.expected.toStdString());
            if (const auto* boundary = dynamic_cast<const NimbrelError*>(&e)) {
                EXPECT_EQ(boundary->path(), path);
                // The log line names the file and the cause.
                EXPECT_EQ(QString::fromUtf8(e.what()), path + QStringLiteral(": ") + boundary->detail());
            }
        }
    }
}
