#pragma once
// The one shape of the errors that cross the store and page boundaries: the
// file they concern, the technical detail (for the log) and the text the
// user reads, in Chinese, naming the file. Each family adds its own reason
// (DataTableError::Reason, BackupError::Reason, SkinFileError::Reason).
//
// A page catches them where its handler began and shows ErrorText(e);
// nothing is left to cross a Qt slot.

#include <QString>

#include <exception>
#include <stdexcept>

namespace nimbrel {

class NimbrelError : public std::runtime_error {
public:
    const QString& path() const { return m_path; }
    // What went wrong, in the words of the call that failed.
    const QString& detail() const { return m_detail; }
    // The message for the user, naming the file where there is one.
    virtual QString userMessage() const = 0;

protected:
    // what() reads "path: detail" (only the detail without a path).
    NimbrelError(const QString& path, const QString& detail)
        : std::runtime_error((path.isEmpty() ? detail : path + QStringLiteral(": ") + detail).toStdString()),
          m_path(path),
          m_detail(detail)
    {}

private:
    QString m_path;
    QString m_detail;
};

// The user's text for any error: a NimbrelError's userMessage(), else the
// exception's own text, else a general sentence.
QString ErrorText(const std::exception& error);

} // namespace nimbrel
