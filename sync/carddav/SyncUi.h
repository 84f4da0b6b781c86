#pragma once
// The address book's CardDAV sync in the program.
//
// TSyncStatusLine sits under the contacts page and runs the syncs: when asked
// ("立即同步" in the menu or on the "同步" page) and every N minutes (slot 48).
// It shows the last sync's time, the progress of a long one and the error in
// words. A sync runs only while the store is open (never while locked); the
// line registers with the store dialogs while it runs, so a lock cancels it
// and nothing of it is applied after the lock.
//
// TSyncPage is the "同步" page of the options dialog: server address, user,
// password, "测试连接" (which stores the account once the address book is
// found), the interval and "立即同步".

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QComboBox;
class QLineEdit;
class QPushButton;
class QTimer;

namespace nimbrel {

class TContactStore;

namespace carddav {
class DavClient;
} // namespace carddav

// "Sync.dat" of this device: beside "Config.db".
QString SyncStatePathOfDevice();
// True when an account is set (the file exists).
bool HasSyncAccount();

class TSyncStatusLine : public QLabel {
    Q_OBJECT
public:
    // `refresh` rebuilds the page's tree after a sync changed the store.
    TSyncStatusLine(TContactStore& store, std::function<void()> refresh, QWidget* parent = nullptr);
    ~TSyncStatusLine() override;

    // One sync now; nothing while locked, without an account or while one runs.
    void SyncNow();
    bool IsRunning() const { return m_running; }

private:
    void Tick();
    void ShowState(const QString& text, bool error);

    TContactStore& m_store;
    std::function<void()> m_refresh;
    QTimer* m_timer = nullptr;
    bool m_running = false;
    qint64 m_lastRunMs = 0; // of the last sync that started (monotonic ms)
};

class TSyncPage : public QWidget {
    Q_OBJECT
public:
    explicit TSyncPage(std::function<void()> syncNow, QWidget* parent = nullptr);
    ~TSyncPage() override;

    QLineEdit* editAddress = nullptr;
    QLineEdit* editUser = nullptr;
    QLineEdit* editPassword = nullptr;
    QPushButton* btnTest = nullptr;
    QComboBox* cbInterval = nullptr;
    QPushButton* btnSyncNow = nullptr;
    QLabel* lblResult = nullptr;

    // "测试连接": finds the address book and stores the account. True on success.
    bool TestAndSave();

private:
    void Load();
    std::function<void()> m_syncNow;
    bool m_hasPassword = false;
};

} // namespace nimbrel
