#pragma once
// The program's instance lock as the companion uses it: once the program has
// ended the companion takes the lock and holds it while it works, so a copy
// of the program started meanwhile ends at once instead of opening a data
// folder in the middle of a restore, and no command line write runs beside
// it. It lets go just before it starts the program again.

#include "platform/FileLock.h"

#include <QString>

#include <optional>
#include <utility>

namespace nimbrel {

class ProgramLock {
public:
    explicit ProgramLock(QString lockFilePath) : m_path(std::move(lockFilePath)) {}

    // True while another process (the program) holds the lock; once it is
    // free the lock is taken and held, and this answers false from then on.
    // Also false when the lock file cannot be created or locked: ErrorText
    // then says why, and nothing may be done.
    bool ProgramRunning()
    {
        if (m_lock && m_lock->IsHeld())
            return false;
        m_lock.emplace(m_path);
        switch (m_lock->TryLock()) {
        case FileLock::Result::Acquired:
            m_error.clear();
            return false;
        case FileLock::Result::Busy:
            break;
        case FileLock::Result::Failed:
            m_error = m_lock->ErrorText();
            m_lock.reset();
            return false;
        }
        m_lock.reset();
        return true;
    }
    bool IsHeld() const { return m_lock && m_lock->IsHeld(); }
    const QString& ErrorText() const { return m_error; }
    void Release() { m_lock.reset(); }

private:
    QString m_path;
    std::optional<FileLock> m_lock;
    QString m_error;
};

} // namespace nimbrel
