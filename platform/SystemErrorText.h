#pragma once
// Why a file or system call failed, in the program's language. The system's
// and Qt's own texts ("Permission denied", "No such file or directory") are
// English; they may go to the log, never into a message for the user.

#include <QFileDevice>
#include <QString>

#include <system_error>

namespace nimbrel {

// A short Chinese phrase, without final punctuation, for an errno value:
// "没有访问权限", "磁盘空间不足", ... 0 gives "原因不明", a number without
// a phrase "系统错误 N".
QString ErrnoCauseText(int error);
// The same for a std::error_code (std::filesystem's), whose value is a
// Windows error code on Windows: its portable condition decides.
QString ErrorCodeCauseText(const std::error_code& error);

// The cause behind a failed QFile or QSaveFile call: the system's reason
// where Qt's error text carries one it knows (the errno it reported), else
// the kind of step that failed.
QString FileCauseText(QFileDevice::FileError error, const QString& qtErrorText);
QString FileCauseText(const QFileDevice& file);

} // namespace nimbrel
