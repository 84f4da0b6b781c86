/*
 * Shows the update window and moves an update from query to restart, with m_logic holding the
 * state and deciding each next step. Showing the window begins a run: TimerQuery sends the query,
 * ParseUpdateReply acts on the answer, and Timer1 starts one download at a time, each finished one
 * starting Timer1 again. When all packages are in, the update list is written and a restart is
 * offered. Hiding leaves a run going, while closing stops the timers and any download and ends it.
 */
#include "update/UpgradeForm.h"

#include "core/Config.h"
#include "core/Error.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "platform/MessageBox.h"
#include "skins/SharedSkin.h"
#include "update/UpdateFormat.h"
#include "update/UpdateKey.h"
#include "update/UrlFetch.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>

namespace nimbrel {

using namespace upd;

namespace {

// The one window the free functions work with. As a QPointer it turns null when the window is
// destroyed, for instance along with its parent.
QPointer<TfrmUpgrade> g_window;

// The program's folders and version from start-up, the key from the build.
UpgradeSettings ProgramSettings()
{
    UpgradeSettings s = DefaultUpgradeSettings();
    const GlobalValues& g = Global();
    if (!g.appFolder.isEmpty())
        s.appFolder = g.appFolder;
    if (!g.programFolder.isEmpty())
        s.programFolder = g.programFolder;
    s.programVersion = g.versionText;
    // Depends on the program folder, so it has to follow the lines that may replace the default
    // one.
    s.announceOnly = UpdatesAnnounceOnly(s.programFolder);
    return s;
}

QLabel* MakeLabel(QWidget* parent, const char* name, int x, int y)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(x, y, 279, 18);
    return label;
}

QProgressBar* MakeGauge(QWidget* parent, const char* name, int y)
{
    auto* gauge = new QProgressBar(parent);
    gauge->setObjectName(QLatin1String(name));
    gauge->setGeometry(24, y, 279, 20);
    // The range matches the whole percentages that SetGauges is given.
    gauge->setRange(0, 100);
    gauge->setValue(0);
    gauge->setTextVisible(true);
    gauge->setFormat(QStringLiteral("%p%"));
    gauge->setAlignment(Qt::AlignCenter);
    return gauge;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int width)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    // Only a minimum width is set, so that a skin can make the button wider; the height is fixed.
    button->setMinimumWidth(width);
    button->setFixedHeight(23);
    button->setAutoDefault(false);
    return button;
}

QTimer* MakeTimer(QObject* parent, const char* name)
{
    auto* timer = new QTimer(parent);
    timer->setObjectName(QLatin1String(name));
    timer->setInterval(TfrmUpgrade::kPauseMs);
    // Single shot, so a step runs once per start and the next one has to be asked for.
    timer->setSingleShot(true);
    return timer;
}

} // namespace

void ShowUpgradeWindow(QWidget* parent)
{
    const UpgradeSettings settings = ProgramSettings();
    // A package build stages nothing, so an update left by another build
    // does not wait for it either.
    if (!settings.announceOnly && UpdateWaiting(settings.appFolder)) {
        ShowMsg(texts::kUpdateWaiting, texts::kUpdateWaitingCaption);
        return;
    }
    // An existing window, hidden or not, is used again with the settings it was created with; the
    // ones read above then serve only the check for a waiting update.
    if (!g_window)
        g_window = new TfrmUpgrade(settings, parent);
    // Showing is what begins a run, by way of showEvent and FormShow.
    g_window->show();
    g_window->raise();
    g_window->activateWindow();
}

// Also true while the window is hidden, because hiding does not end a run.
bool UpgradeInProgress()
{
    return g_window && g_window->UpgradeInProgress();
}

TfrmUpgrade::TfrmUpgrade(UpgradeSettings settings, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint),
      m_logic(std::move(settings))
{
    // A window created directly, not through ShowUpgradeWindow, is registered too, but it never
    // replaces one that already exists.
    if (!g_window)
        g_window = this;
    FormCreate();
}

TfrmUpgrade::~TfrmUpgrade()
{
    // The handler is withdrawn only if it is still this window, so another one's registration
    // stays. Without an application object the services are not touched at all.
    if (QCoreApplication::instance() && TMainServices::Instance().UpdateReplyHandler() == this)
        TMainServices::Instance().SetUpdateReplyHandler(nullptr);
    m_logic.End();
    // The QPointer would clear itself only in the base class destructor; this makes Instance
    // return null before that.
    if (g_window == this)
        g_window = nullptr;
}

TfrmUpgrade* TfrmUpgrade::Instance()
{
    return g_window.data();
}

void TfrmUpgrade::FormCreate()
{
    ApplySkinToForm(this);
    setObjectName(QStringLiteral("frmUpgrade"));
    setWindowTitle(texts::kCaption);
    setFixedSize(kDesignWidth, kDesignHeight);
    // The main window's close ends the program; this window neither keeps
    // it running nor ends it.
    setAttribute(Qt::WA_QuitOnClose, false);

    // The skins paint a label named "lblMsg" as an error text; this one is
    // the status line.
    lblMsg = MakeLabel(this, "lblStatus", 24, 12);
    lblFileName = MakeLabel(this, "lblFileName", 24, 40);
    ggFile = MakeGauge(this, "ggFile", 58);
    ggAll = MakeGauge(this, "ggAll", 84);
    btnCancel = MakeButton(this, "btnCancel", QStringLiteral("取 消"), 59);
    btnHide = MakeButton(this, "btnHide", QStringLiteral("隐 藏"), 80);
    // Right-aligned under the gauges, 12 apart; a skin that asks for wider
    // buttons widens them to the left instead of overlapping them.
    auto* buttons = new QWidget(this);
    buttons->setGeometry(24, 118, 279, 23);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // The stretch in front takes the spare width and pushes both buttons to the right edge.
    row->addStretch(1);
    row->addWidget(btnCancel);
    row->addWidget(btnHide);
    TimerQuery = MakeTimer(this, "TimerQuery");
    Timer1 = MakeTimer(this, "Timer1");

    connect(btnCancel, &QPushButton::clicked, this, &TfrmUpgrade::btnCancelClick);
    connect(btnHide, &QPushButton::clicked, this, &TfrmUpgrade::btnHideClick);
    connect(TimerQuery, &QTimer::timeout, this, &TfrmUpgrade::TimerQueryTimer);
    connect(Timer1, &QTimer::timeout, this, &TfrmUpgrade::Timer1Timer);

    // The labels and timers that a reply makes use of exist by now, so the registration comes
    // last.
    TMainServices::Instance().SetUpdateReplyHandler(this);
}

// Changes the wait before the query and before each download; kPauseMs holds until this is called.
void TfrmUpgrade::SetPause(int milliseconds)
{
    TimerQuery->setInterval(milliseconds);
    Timer1->setInterval(milliseconds);
}

bool TfrmUpgrade::UpgradeInProgress() const
{
    return m_logic.InProgress();
}

void TfrmUpgrade::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Centred on the first show only, so a window the user has moved comes back where it was left.
    if (!m_centred) {
        m_centred = true;
        if (QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    FormShow();
}

// Closing through the window system ends the run without the question that the cancel button asks.
void TfrmUpgrade::closeEvent(QCloseEvent* event)
{
    FormClose();
    event->accept();
}

void TfrmUpgrade::FormShow()
{
    // Only hidden: everything keeps running as it was.
    QString base;
    // Without a configuration the base stays empty, and m_logic gets it like that.
    if (Global().config)
        base = Global().config->GetProp(slot::UpdateBase).Text();
    // When no new run begins, the labels, gauges and timers must stay untouched, since they may
    // belong to a run that is still going.
    if (!m_logic.Begin(base))
        return;
    lblFileName->clear();
    lblMsg->setText(texts::kQuerying);
    SetGauges(0, 0);
    // The query itself is sent when the timer fires, so the window can appear first.
    TimerQuery->start();
}

void TfrmUpgrade::FormClose()
{
    TimerQuery->stop();
    Timer1->stop();
    // A download still running has no one to finish it for: stop it, so
    // that nothing of it lands in the staging folder.
    if (m_download && m_download->IsRunning())
        m_download->Cancel();
    // DownloadDone copes with a cancel on either side of this call: while the run still counts it
    // reports the failure and returns quietly, and afterwards it only clears the package away.
    m_logic.End();
}

// The window is hidden, not destroyed, so the next show starts a new run in the same object.
// FormClose may run twice in a row without harm.
void TfrmUpgrade::CloseWindow()
{
    FormClose();
    hide();
}

void TfrmUpgrade::TimerQueryTimer()
{
    TimerQuery->stop();
    // The run may have ended or moved on since the timer was started, so m_logic has the last word
    // on whether a query is due.
    if (!m_logic.TakeQuery())
        return;
    lblMsg->setText(texts::kQuerying);
    StartUrlQuery(TMainServices::kUpdateQuerySlot, m_logic.QueryAddress(), m_logic.QueryTag());
}

void TfrmUpgrade::ParseUpdateReply(const QString& reply, const QString& queryTag)
{
    const ReplyResult r = m_logic.ParseUpdateReply(reply, queryTag);
    // Leaves before the status text is set, so a reply that no longer matters changes nothing in
    // the window.
    if (r.next == ReplyResult::Next::Ignored)
        return;
    lblMsg->setText(r.status);
    switch (r.next) {
    case ReplyResult::Next::Download:
        Timer1->start();
        break;
    case ReplyResult::Next::Retry:
        // Goes back to the query step after another pause; m_logic decides when to give up
        // instead.
        TimerQuery->start();
        break;
    case ReplyResult::Next::GiveUp:
        ShowMsg(texts::kNoServer, texts::kCaption);
        CloseWindow();
        break;
    case ReplyResult::Next::UpToDate:
        ShowMsg(texts::kUpToDate, texts::kCaption);
        CloseWindow();
        break;
    case ReplyResult::Next::Announce:
        // Here the status text is itself the announcement, and nothing is downloaded.
        ShowMsg(r.status, texts::kCaption);
        CloseWindow();
        break;
    case ReplyResult::Next::Ignored:
        break;
    }
}

// One turn of the download loop: start the next file, or finish when none is left. DownloadDone
// starts the timer again after each package that was accepted.
void TfrmUpgrade::Timer1Timer()
{
    Timer1->stop();
    if (!m_logic.InProgress())
        return;
    if (const std::optional<DownloadJob> job = m_logic.NextDownload()) {
        lblFileName->setText(job->label);
        lblFileName->setToolTip(job->label);
        ggFile->setValue(0);
        StartDownload(*job);
        return;
    }
    // No next file is not the same as all files fetched; in that case the window closes and no
    // update list is written.
    if (!m_logic.AllFetched()) {
        CloseWindow();
        return;
    }
    try {
        // Written only once every package is in, because this file is what makes an update wait
        // for the next start.
        m_logic.WriteUpdateList();
    } catch (const FileError& e) {
        // Without "Update.dat" nothing waits for the next start: say so
        // rather than offer a restart that would change nothing.
        CloseWindow();
        ShowError(texts::kDownloadError + QLatin1Char('\n') + ErrorText(e), texts::kCaption);
        return;
    }
    // The run is ended before the question is asked, so nothing is active behind it. After a No,
    // nothing here touches the list just written.
    CloseWindow();
    if (AskYesNo(texts::kRestartQuestion, texts::kConfirmCaption, MessageKind::Information, Answer::Yes))
        RestartViaAssist();
}

void TfrmUpgrade::StartDownload(const DownloadJob& job)
{
    // The window is the parent, so a fetch that never reports its end is still deleted with it.
    UrlFetch* fetch = UrlFetch::File(QUrl(job.address), job.localFile, job.expectedSize, this);
    if (m_stallMs > 0)
        fetch->SetStallTimeout(m_stallMs);
    connect(fetch, &UrlFetch::Progress, this, &TfrmUpgrade::DownloadProgress);
    connect(fetch, &UrlFetch::Finished, this, &TfrmUpgrade::DownloadDone);
    // Set before Start, because both slots compare the reporting fetch with m_download and ignore
    // one that is not current.
    m_download = fetch;
    fetch->Start();
}

void TfrmUpgrade::DownloadProgress(qint64 received)
{
    // Progress that was still on its way from an earlier fetch must not move the gauges of the
    // present one.
    if (sender() != m_download || !m_logic.InProgress())
        return;
    const auto [file, all] = m_logic.Progress(received);
    SetGauges(file, all);
}

void TfrmUpgrade::DownloadDone(UrlFetch* thread)
{
    // The fetch is still inside its own signal here, so it can't be deleted at once.
    thread->deleteLater();
    // Worked out before m_download is cleared, as the comparison would fail afterwards.
    const bool current = thread == m_download;
    if (current)
        m_download = nullptr;
    if (!current || !m_logic.InProgress()) {
        // Ended after the window closed: nothing of it is kept. What it may
        // have written is the package, never a staged file (a cancel can come
        // just after the last byte was saved).
        if (!m_download || m_download->LocalFile() != thread->LocalFile())
            QFile::remove(thread->LocalFile());
        return;
    }
    if (thread->Succeeded()) {
        QString problem;
        // A package can arrive whole and still be refused; that ends the run just as a failed
        // transfer does.
        if (m_logic.PackageArrived(&problem)) {
            Timer1->start();
            return;
        }
        qWarning("update: %s refused: %s", qPrintable(thread->Url().toString()), qPrintable(problem));
    } else {
        // Told to m_logic even for a cancel. After a cancel no message follows, since whoever
        // cancelled also closes the window.
        m_logic.PackageFailed();
        if (thread->Cancelled())
            return;
        qWarning("update: %s failed: %s", qPrintable(thread->Url().toString()), qPrintable(thread->ErrorText()));
    }
    // The user gets one general message for both kinds of failure; the address and the reason go
    // to the log.
    ShowMsg(texts::kDownloadError, texts::kCaption);
    CloseWindow();
}

void TfrmUpgrade::SetGauges(int file, int all)
{
    ggFile->setValue(file);
    ggAll->setValue(all);
}

void TfrmUpgrade::btnHideClick()
{
    // The timers and the download are left alone, so the run goes on unseen and can still bring up
    // its messages.
    hide();
}

void TfrmUpgrade::btnCancelClick()
{
    if (!AskYesNo(texts::kCancelQuestion, texts::kConfirmCaption, MessageKind::Information, Answer::No))
        return;
    // Looked at only after the answer, because the download may have ended while the question was
    // open.
    if (m_download && m_download->IsRunning())
        m_download->Cancel();
    CloseWindow();
}

} // namespace nimbrel
