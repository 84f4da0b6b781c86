#pragma once
// The update window "软件更新": asks the update server for the newest release,
// downloads the changed files one by one into the staging folder with a gauge
// for the file and one for all, and writes "Update.dat" for the installer.
// Modeless; created once by the menu's "检查更新" and kept: hiding it lets
// the download go on, closing it ends the update in progress.
//
// The steps themselves are TUpgradeLogic's (UpgradeLogic.h); the window runs
// them from its two timers and the completions of its fetches, which all
// arrive on the UI thread. The text query goes through the main window's query
// service (update/MainServices.h, slot 1), which hands the page back to
// ParseUpdateReply.

#include "update/MainServices.h"
#include "update/UpgradeLogic.h"
#include "update/UrlFetch.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace nimbrel {

// "检查更新": when an update waits for the next start ("Update/Update.dat"
// exists) only says so; otherwise creates the update window once (a child
// window of `parent`, normally the main window) and shows it.
void ShowUpgradeWindow(QWidget* parent);
// Whether the update window has an update in progress (closing the main
// window asks first then).
bool UpgradeInProgress();

class TfrmUpgrade : public QWidget, public IUpdateReplyHandler {
    Q_OBJECT
public:
    static constexpr int kDesignWidth = 327;
    static constexpr int kDesignHeight = 157;
    static constexpr int kPauseMs = 1000;

    explicit TfrmUpgrade(upd::UpgradeSettings settings, QWidget* parent = nullptr);
    ~TfrmUpgrade() override;

    // The window ShowUpgradeWindow made, while it exists.
    static TfrmUpgrade* Instance();

    bool UpgradeInProgress() const override;
    // The page of the update query (from the main window's query service),
    // with the tag the query went out with; the reply to a query of an
    // earlier showing is dropped.
    void ParseUpdateReply(const QString& reply, const QString& queryTag) override;

    // ---- Handlers (public so that tests can drive them) ----------------
    void TimerQueryTimer();
    void Timer1Timer();
    void btnHideClick();
    void btnCancelClick();

    // ---- For tests ----------------------------------------------------------
    // The pause before a query and between downloads (default one second),
    // and the stall timeout of downloads (default: the fetcher's).
    void SetPause(int milliseconds);
    void SetStallTimeout(int milliseconds) { m_stallMs = milliseconds; }
    upd::TUpgradeLogic& Logic() { return m_logic; }
    upd::UrlFetch* DownloadThread() const { return m_download.data(); }

    QLabel* lblMsg = nullptr;
    QLabel* lblFileName = nullptr;
    QProgressBar* ggFile = nullptr;
    QProgressBar* ggAll = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnHide = nullptr;
    QTimer* TimerQuery = nullptr;
    QTimer* Timer1 = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void FormClose();
    // Ends the update and hides the window, visible or not.
    void CloseWindow();
    void StartDownload(const upd::DownloadJob& job);
    void DownloadDone(upd::UrlFetch* thread);
    void DownloadProgress(qint64 received);
    void SetGauges(int file, int all);

    upd::TUpgradeLogic m_logic;
    QPointer<upd::UrlFetch> m_download;
    int m_stallMs = 0;
    bool m_centred = false;
};

} // namespace nimbrel
