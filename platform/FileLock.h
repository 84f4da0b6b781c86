#pragma once
// Advisory locks on small lock files beside the data folder. The operating
// system holds the lock for the open file (fcntl open-file-description locks
// on Linux, LockFileEx on Windows) and drops it when the holder ends in any
// way, a kill included, so no lock is ever left behind and nothing judges a
// lock from a process id or from the file's content: the file stays empty.
//
// Two locks of one data folder, both in the folder that holds it:
//  - the instance lock "instance.lock": the program holds it exclusively for
//    its whole run (a second copy ends), a command that replaces the whole
//    data folder (restore, by the CLI or Assist) holds it exclusively while
//    it works, and a CLI command that writes a store beside the data holds it
//    shared, so a program cannot start in the middle of that write;
//  - the save lock "save.lock": every writer of a store holds it exclusively
//    from reading the file for a save until the written file is on the disk.
//
// Qt Core only, so the data table can take the save lock itself.

#include <QString>

#include <chrono>

namespace nimbrel {

// The folder the lock files of a data folder live in: the folder holding it
// (the per-user folder for the standard data folder).
QString LockFolderOf(const QString& dataFolder);
// A data folder the user chose (perhaps one a sync engine replicates) keeps
// its lock files in `lockFolder` instead, so every writer of this device
// finds them there and no other device ever sees them. Set once at start-up,
// before anything takes a lock.
void KeepLocksIn(const QString& dataFolder, const QString& lockFolder);
QString InstanceLockPath(const QString& dataFolder);
QString SaveLockPath(const QString& dataFolder);
// "cli.lock" beside them: held by the command line for as long as it holds
// the instance lock (a restore, or finishing one cut off), so that a program
// started meanwhile can say why it cannot open the data instead of ending
// silently as a second copy would.
QString CommandLineLockPath(const QString& dataFolder);

class FileLock {
public:
    enum class Mode { Exclusive, Shared };
    enum class Result {
        Acquired,  // held now (also when it already was)
        Busy,      // another holder has it (or, for Shared, an exclusive one)
        Failed,    // the lock file cannot be created or locked: see ErrorText
    };

    explicit FileLock(QString path, Mode mode = Mode::Exclusive);
    ~FileLock();   // releases the lock when held
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock without waiting. Creates the lock file (owner-only) and
    // its folder when missing.
    Result TryLock();
    // Takes the lock, waiting at most `wait` for other holders to let go.
    Result Lock(std::chrono::milliseconds wait);
    void Unlock();
    bool IsHeld() const;

    const QString& Path() const { return m_path; }
    // Why the last TryLock or Lock failed, in Chinese, naming the file.
    const QString& ErrorText() const { return m_error; }

    // True when some holder, this process's other locks included, holds a
    // lock on the file that `mode` would conflict with. Only looks: never
    // creates the file or takes the lock. A missing file is not held.
    static bool IsHeldElsewhere(const QString& path, Mode mode = Mode::Exclusive);

private:
    QString m_path;
    Mode m_mode;
    QString m_error;
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

} // namespace nimbrel
