#pragma once
// One running copy per user. A lock file in the user's runtime folder (temp
// folder where there is none) is held while the object lives; a lock left by a
// copy that crashed or was killed is recognised as stale (its process is gone)
// and taken over, so a crash never keeps the program from starting again.

#include <QString>

#include <memory>

class QLockFile;

namespace nimbrel {

class SingleInstance {
public:
    // The lock named `name` ("Quorvel") in the default lock folder.
    explicit SingleInstance(const QString& name);
    // A lock at an explicit file path (tests, companions sharing a path).
    static SingleInstance AtPath(const QString& lockFilePath);
    ~SingleInstance();   // releases the lock when held
    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;

    // Takes the lock without waiting. False when another live process holds
    // it. Once true it stays held until the object is destroyed.
    bool TryAcquire();
    bool IsHeld() const;
    const QString& lockFilePath() const { return m_path; }

    // The lock file used for `name`.
    static QString LockFilePathFor(const QString& name);
    // True when a live process other than this one holds the lock at the path.
    // Only looks: never creates, takes or removes the lock, so it cannot
    // refuse a copy that starts at the same moment.
    static bool IsHeldByOtherProcess(const QString& lockFilePath);

private:
    struct PathTag {};
    SingleInstance(PathTag, const QString& path);
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
};

} // namespace nimbrel
