// The system's reasons for a failed call reach the user in Chinese, never in
// the system's English words.

#include "platform/SystemErrorText.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>

#include <cerrno>

using namespace nimbrel;

namespace {

bool HasLatinWord(const QString& text)
{
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
    return word.match(text).hasMatch();
}

TEST(SystemErrorText, ErrnoValuesGiveChinesePhrases)
{
    struct Case {
        int error;
        const char* phrase;
    };
    const Case cases[] = {
        {ENOSPC, "磁盘空间不足"},       {EACCES, "没有访问权限"},        {EPERM, "没有访问权限"}, {EROFS, "磁盘是只读的"},
        {ENOENT, "文件或文件夹不存在"}, {EBUSY, "文件正被其他程序使用"}, {0, "原因不明"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrnoCauseText(c.error), QString::fromUtf8(c.phrase)) << c.error;
    // Whatever the number, no English text of the system's.
    for (int error = 0; error < 200; ++error) {
        const QString text = ErrnoCauseText(error);
        EXPECT_FALSE(text.isEmpty()) << error;
        EXPECT_FALSE(HasLatinWord(text)) << error << ": " << text.toStdString();
    }
    EXPECT_EQ(ErrnoCauseText(12345), QStringLiteral("系统错误 12345"));
    // std::filesystem's codes: by their portable meaning.
    EXPECT_EQ(ErrorCodeCauseText(std::make_error_code(std::errc::no_space_on_device)), QStringLiteral("磁盘空间不足"));
    EXPECT_EQ(ErrorCodeCauseText(std::error_code(ENOENT, std::system_category())), QStringLiteral("文件或文件夹不存在"));
}

// Qt's error texts carry the system's reason in English; the phrase is found
// from them, or from the kind of step where they carry none.
TEST(SystemErrorText, FileErrorsOfQtGiveTheSystemsReasonInChinese)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile missing(dir.filePath(QStringLiteral("missing")));
    ASSERT_FALSE(missing.open(QIODevice::ReadOnly));
    EXPECT_EQ(FileCauseText(missing), QStringLiteral("文件或文件夹不存在")) << missing.errorString().toStdString();

    QSaveFile nowhere(dir.filePath(QStringLiteral("no/such/folder/file")));
    ASSERT_FALSE(nowhere.open(QIODevice::WriteOnly));
    EXPECT_EQ(FileCauseText(nowhere), QStringLiteral("文件或文件夹不存在")) << nowhere.errorString().toStdString();

    // What Qt words the way it likes, around the system's text.
    const QString wrapped = QStringLiteral("Cannot open for output: ") + qt_error_string(ENOSPC);
    EXPECT_EQ(FileCauseText(QFileDevice::OpenError, wrapped), QStringLiteral("磁盘空间不足"));
    // No system text: the kind of step.
    struct Case {
        QFileDevice::FileError error;
        const char* phrase;
    };
    const Case kinds[] = {
        {QFileDevice::ResourceError, "磁盘空间或系统资源不足"},
        {QFileDevice::PermissionsError, "没有访问权限"},
        {QFileDevice::RenameError, "无法改名"},
        {QFileDevice::NoError, "原因不明"},
    };
    for (const Case& c : kinds)
        EXPECT_EQ(FileCauseText(c.error, QStringLiteral("Something Qt said")), QString::fromUtf8(c.phrase)) << c.error;
}

} // namespace
