#pragma once
// The program's single-instance lock as the companion uses it: once the
// program has ended the companion takes the lock and holds it while it works,
// so a copy of the program started meanwhile ends at once instead of opening
// a data folder in the middle of a restore. It lets go just before it starts
// the program again.

#include "platform/SingleInstance.h"

#include <QString>

#include <optional>

namespace nimbrel {

class ProgramLock {
public:
    explicit ProgramLock(QString lockFilePath) : m_path(std::move(lockFilePath)) {}

    // True while another process (the program) holds the lock; once it is
    // free the lock is taken and held, and this answers false from then on.
    bool ProgramRunning()
    {
        if (m_lock && m_lock->IsHeld())
            return false;
        m_lock.emplace(SingleInstance::AtPath(m_path));
        if (m_lock->TryAcquire())
            return false;
        m_lock.reset();
        return true;
    }
    bool IsHeld() const { return m_lock && m_lock->IsHeld(); }
    void Release() { m_lock.reset(); }

private:
    QString m_path;
    std::optional<SingleInstance> m_lock;
};

} // namespace nimbrel
