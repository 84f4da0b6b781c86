/*
 * Runs the sync from the contacts page and edits its account in the options. Both classes meet in
 * the sync file and the configuration: the options page writes the account and the interval there,
 * and the status line reads them anew when it needs them. A timer or a request leads to SyncNow,
 * which loads the state, hands it to RunSync and turns the result or the exception into a line of
 * text. Each use of the session key works on a copy that is wiped afterwards.
 */
#include "sync/carddav/SyncUi.h"

#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/DataTable.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "platform/MessageBox.h"
#include "skins/SharedSkin.h"
#include "sync/carddav/SyncEngine.h"
#include "ui/dialogs/StoreDialogs.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <QVBoxLayout>

namespace nimbrel {

using namespace carddav;

namespace {

// Zero turns the automatic sync off, because Tick starts nothing for it.
constexpr int kMinutes[] = {0, 5, 15, 30, 60};

// Milliseconds since the first call. Intervals measured with it don't jump when the system time is
// changed.
qint64 MonotonicMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

// Stands for a running sync among the store dialogs: the lock closes it,
// which cancels the sync before any store closes.
class SyncLockGuard : public QWidget {
public:
    // Holds only a reference, so the client must outlive the guard.
    explicit SyncLockGuard(DavClient& client) : m_client(client) {}

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // This only asks the client to stop. The sync unwinds later in SyncNow, where it arrives
        // as a DavError of kind Cancelled.
        m_client.Cancel();
        event->accept();
    }

private:
    DavClient& m_client;
};

// Empty while there is no session key, so callers test HasSessionKey first, and they wipe the copy
// when done.
QString KeyCopy()
{
    return HasSessionKey() ? SessionKeyText() : QString();
}

// A missing configuration or a text that is no number gives 0, which means no automatic sync.
int ConfiguredMinutes()
{
    const TDataTable* config = Global().config.get();
    return config ? static_cast<int>(config->PropData(slot::SyncMinutes).text.toLongLong()) : 0;
}

} // namespace

QString SyncStatePathOfDevice()
{
    return Global().deviceDataFolder + QString::fromLatin1(kSyncFileName);
}

// Looks only for the file and doesn't open it, so it works without the key and is also true for a
// file that cannot be read.
bool HasSyncAccount()
{
    return QFileInfo::exists(SyncStatePathOfDevice());
}

TSyncStatusLine::TSyncStatusLine(TContactStore& store, std::function<void()> refresh, QWidget* parent)
    : QLabel(parent), m_store(store), m_refresh(std::move(refresh))
{
    setObjectName(QStringLiteral("lblSyncStatus"));
    setContentsMargins(8, 2, 8, 2);
    setVisible(HasSyncAccount());
    // Creation counts as a run, so the first automatic sync comes a full interval later and not at
    // the first tick.
    m_lastRunMs = MonotonicMs();
    m_timer = new QTimer(this);
    // The timer only checks whether a sync is due. With 5 minutes set, one is due at 300000 ms and
    // starts at the next check, up to about 30 seconds later; a changed interval needs no timer
    // restart.
    m_timer->setInterval(30 * 1000);
    connect(m_timer, &QTimer::timeout, this, &TSyncStatusLine::Tick);
    m_timer->start();
    if (HasSyncAccount() && HasSessionKey()) {
        QString key = KeyCopy();
        try {
            const SyncState state = LoadSyncState(SyncStatePathOfDevice(), Global().passwordSalt, key);
            if (!state.lastError.isEmpty())
                ShowState(state.lastError, true);
            else if (state.lastSync.isValid())
                ShowState(QStringLiteral("上次同步：%1").arg(state.lastSync.toString(QStringLiteral("yyyy-MM-dd HH:mm"))), false);
        } catch (const DataTableError& e) {
            ShowState(QStringLiteral("无法读取同步记录：%1").arg(e.userMessage()), true);
        }
        WipeString(key);
    }
}

TSyncStatusLine::~TSyncStatusLine() = default;

void TSyncStatusLine::ShowState(const QString& text, bool error)
{
    setStyleSheet(error ? QStringLiteral("color: #800000;") : QString());
    setText(text);
    setVisible(true);
}

void TSyncStatusLine::Tick()
{
    const int minutes = ConfiguredMinutes();
    // A tick during a sync is dropped, not queued.
    if (minutes <= 0 || m_running)
        return;
    if (MonotonicMs() - m_lastRunMs >= qint64(minutes) * 60 * 1000)
        SyncNow();
}

// Runs one sync from start to end before it returns. The failures it expects end up as text in the
// label, so callers get no result.
void TSyncStatusLine::SyncNow()
{
    if (m_running || !HasSessionKey() || !m_store.IsOpen() || !HasSyncAccount())
        return;
    QString key = KeyCopy();
    const QString salt = Global().passwordSalt;
    SyncState state;
    try {
        state = LoadSyncState(SyncStatePathOfDevice(), salt, key);
    } catch (const DataTableError& e) {
        WipeString(key);
        ShowState(QStringLiteral("无法读取同步记录：%1").arg(e.userMessage()), true);
        return;
    }
    // Set only after the early returns, so none of them leaves the line marked as running. The
    // time is taken at the start, so a long sync doesn't push the next one back.
    m_running = true;
    m_lastRunMs = MonotonicMs();
    ShowState(QStringLiteral("正在同步…"), false);
    // The order of these three matters. They are destroyed in reverse, so the registration goes
    // before the guard it points to, and the guard before the client it would cancel.
    DavClient client(AccountOf(state));
    SyncLockGuard guard(client);
    StoreDialogRegistration registration(&guard);
    SyncOptions options;
    options.statePath = SyncStatePathOfDevice();
    options.keyArgument = salt;
    options.sessionKey = key;
    options.progress = [this](int done, int total) {
        // Small uploads keep the general text: 64 cards show no count, 65 do.
        if (total > 64)
            ShowState(QStringLiteral("正在同步：已上传 %1 / %2").arg(done).arg(total), false);
    };
    // A long download (a first sync of a large address book) shows how far it
    // is; once it is in, the sync goes on (a question, the merge, the upload).
    options.downloadProgress = [this](int done, int total) {
        if (total > 64)
            ShowState(done < total ? QStringLiteral("正在下载联系人：%1/%2").arg(done).arg(total) : QStringLiteral("正在同步…"),
                      false);
    };
    options.confirmFirstSync = [](const SyncPreview& p) {
        return AskYesNo(QStringLiteral("第一次与服务器同步：\n%1 位联系人两边都有，将配对合并；\n%2 位只在本机，将上传；\n"
                                       "%3 位只在服务器上，将下载。\n\n是否开始同步？")
                            .arg(p.paired)
                            .arg(p.up)
                            .arg(p.down),
                        QStringLiteral("同步"), MessageKind::Question, Answer::Yes);
    };
    try {
        const SyncReport report = RunSync(m_store, state, client, options);
        // The store is tested again because a lock may have closed it while the sync ran, and the
        // page's tree must not be rebuilt from a closed store.
        if (m_store.IsOpen() && m_refresh)
            m_refresh();
        ShowState(
            QStringLiteral("%1  %2").arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm")), SyncSummary(report)),
            false);
    } catch (const DavError& e) {
        // A cancelled sync is no error: it is shown in the normal colour and the state is not
        // saved again here.
        if (e.kind() == DavFailure::Cancelled) {
            ShowState(QStringLiteral("同步已中止，下次同步时继续。"), false);
        } else {
            ShowState(e.userMessage(), true);
            // RunSync works on this state object, so saving it keeps the error message for the
            // next start of the line. The key is tested again because the session may have been
            // locked meanwhile, and the local copy must not be used to write after that.
            if (HasSessionKey()) {
                try {
                    SaveSyncState(state, SyncStatePathOfDevice(), salt, key);
                } catch (const DataTableError&) {
                    // the message above says what matters
                }
            }
        }
    } catch (const DataTableError& e) {
        // The store or the sync file could not be written, so no further save is tried.
        ShowState(QStringLiteral("同步未完成：%1").arg(e.userMessage()), true);
    }
    WipeString(key);
    WipeString(state.password);
    m_running = false;
}

// ---------------------------------------------------------------------------

TSyncPage::TSyncPage(std::function<void()> syncNow, QWidget* parent) : QWidget(parent), m_syncNow(std::move(syncNow))
{
    setObjectName(QStringLiteral("tabSync"));
    editAddress = new QLineEdit(this);
    editAddress->setObjectName(QStringLiteral("editSyncAddress"));
    editAddress->setPlaceholderText(QStringLiteral("https://"));
    editUser = new QLineEdit(this);
    editUser->setObjectName(QStringLiteral("editSyncUser"));
    editPassword = new QLineEdit(this);
    editPassword->setObjectName(QStringLiteral("editSyncPassword"));
    editPassword->setEchoMode(QLineEdit::Password);
    btnTest = new QPushButton(QStringLiteral("测试连接(&T)"), this);
    btnTest->setObjectName(QStringLiteral("btnSyncTest"));
    cbInterval = new QComboBox(this);
    cbInterval->setObjectName(QStringLiteral("cbSyncInterval"));
    // The minutes travel as item data, so Load and the change handler work with the number and not
    // with the translated text.
    for (const int m : kMinutes)
        cbInterval->addItem(m == 0 ? QStringLiteral("只在手动同步时") : QStringLiteral("每 %1 分钟").arg(m), m);
    btnSyncNow = new QPushButton(QStringLiteral("立即同步(&S)"), this);
    btnSyncNow->setObjectName(QStringLiteral("btnSyncNow"));
    lblResult = new QLabel(this);
    lblResult->setObjectName(QStringLiteral("lblSyncResult"));
    lblResult->setWordWrap(true);

    auto* form = new QFormLayout;
    auto* addressLabel = new QLabel(QStringLiteral("服务器地址(&A)："), this);
    addressLabel->setBuddy(editAddress);
    auto* userLabel = new QLabel(QStringLiteral("用户名(&U)："), this);
    userLabel->setBuddy(editUser);
    auto* passwordLabel = new QLabel(QStringLiteral("密码(&P)："), this);
    passwordLabel->setBuddy(editPassword);
    auto* intervalLabel = new QLabel(QStringLiteral("自动同步(&I)："), this);
    intervalLabel->setBuddy(cbInterval);
    form->addRow(addressLabel, editAddress);
    form->addRow(userLabel, editUser);
    form->addRow(passwordLabel, editPassword);
    form->addRow(intervalLabel, cbInterval);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnTest);
    buttons->addWidget(btnSyncNow);
    buttons->addStretch(1);
    auto* note = new QLabel(QStringLiteral("通讯录与 CardDAV 服务器（如 Radicale、Nextcloud）双向同步，手机也可与同一服务器同步。"
                                           "服务器地址可以是服务器本身，也可以是通讯录的地址。"),
                            this);
    note->setWordWrap(true);
    auto* box = new QVBoxLayout(this);
    box->addWidget(note);
    box->addLayout(form);
    box->addLayout(buttons);
    box->addWidget(lblResult);
    box->addStretch(1);

    connect(btnTest, &QPushButton::clicked, this, [this] { TestAndSave(); });
    connect(btnSyncNow, &QPushButton::clicked, this, [this] {
        if (m_syncNow)
            m_syncNow();
    });
    // Connected after the list is filled: the first addItem moves the index from -1 to 0, and with
    // the handler in place that would write 0 over the configured interval.
    connect(cbInterval, &QComboBox::currentIndexChanged, this, [this](int) {
        if (TDataTable* config = Global().config.get())
            config->GetProp(slot::SyncMinutes).SetValue(cbInterval->currentData().toInt());
    });
    // Comes last because it fills the widgets created above.
    Load();
}

TSyncPage::~TSyncPage()
{
    // The typed password does not linger in the edit's buffer.
    editPassword->setText(QString(editPassword->text().size(), u'0'));
    editPassword->clear();
}

void TSyncPage::Load()
{
    const int minutes = ConfiguredMinutes();
    const int index = cbInterval->findData(minutes);
    // Showing the configured value must not count as a choice by the user. Without the blocker, a
    // value missing from the list would select the first entry and be overwritten with 0.
    const QSignalBlocker block(cbInterval);
    cbInterval->setCurrentIndex(index >= 0 ? index : 0);
    btnSyncNow->setEnabled(HasSyncAccount());
    if (!HasSyncAccount() || !HasSessionKey())
        return;
    QString key = KeyCopy();
    try {
        SyncState state = LoadSyncState(SyncStatePathOfDevice(), Global().passwordSalt, key);
        editAddress->setText(state.address);
        editUser->setText(state.user);
        // The stored password is never put into the edit. The placeholder says that one exists,
        // and TestAndSave takes an empty edit as "keep it".
        m_hasPassword = !state.password.isEmpty();
        editPassword->setPlaceholderText(m_hasPassword ? QStringLiteral("（已保存，不改不用填）") : QString());
        WipeString(state.password);
    } catch (const DataTableError& e) {
        lblResult->setText(QStringLiteral("无法读取同步记录：%1").arg(e.userMessage()));
    }
    WipeString(key);
}

// Checks the address, loads or sets aside the old record, looks for the address book and saves
// only when it was found. A failed connection therefore leaves a readable record as it was.
bool TSyncPage::TestAndSave()
{
    if (!HasSessionKey())
        return false;
    // Strict mode rejects a malformed address instead of repairing it. A bare host name without a
    // scheme parses as a path, so its host is empty and it is refused below.
    const QUrl url(editAddress->text().trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        lblResult->setText(QStringLiteral("服务器地址无效，应以 https:// 开头。"));
        editAddress->setFocus();
        return false;
    }
    QString key = KeyCopy();
    const QString salt = Global().passwordSalt;
    SyncState state;
    QString setAside;
    try {
        if (HasSyncAccount())
            state = LoadSyncState(SyncStatePathOfDevice(), salt, key);
    } catch (const DataTableError&) {
        // The unreadable file is renamed so that the save below doesn't overwrite it. An empty
        // result means the rename failed; the test then stops with the file still in place.
        // Otherwise it goes on with an empty state.
        setAside = SetAsideUnreadableState(SyncStatePathOfDevice());
        if (setAside.isEmpty()) {
            lblResult->setText(QStringLiteral("同步记录“%1”无法读取，也无法改名。").arg(SyncStatePathOfDevice()));
            WipeString(key);
            return false;
        }
    }
    // Cards, ETags, token and confirmed certificate belong to one account, so another address or
    // user starts without them and the next sync is a first sync. With the same account they stay,
    // and a test doesn't cost the sync position.
    if (state.address != url.toString() || state.user != editUser->text().trimmed()) {
        const QString keptPassword = state.password;
        state = SyncState{};
        state.password = keptPassword;
        state.address = url.toString();
        state.user = editUser->text().trimmed();
    }
    if (!editPassword->text().isEmpty())
        state.password = editPassword->text();
    state.collection.clear();
    lblResult->setText(QStringLiteral("正在连接…"));
    bool ok = false;
    // The second round exists only for a certificate the user has just accepted. The first attempt
    // fails with its fingerprint, the answer yes stores it, and the second attempt connects with
    // it; any other failure, or a second one, ends the loop with its message.
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        try {
            // Built anew in each round, so that the second client gets the fingerprint stored in
            // the state by the first.
            DavClient client(AccountOf(state));
            state.collection = client.Discover().toString();
            ok = true;
        } catch (const DavError& e) {
            if (e.kind() == DavFailure::Certificate && !e.fingerprint().isEmpty() && attempt == 0
                && AskYesNo(QStringLiteral("服务器的证书不受系统信任。\n\nSHA-256 指纹：\n%1\n\n"
                                           "请与服务器管理员核对指纹。完全一致时才信任此证书，是否信任？")
                                .arg(e.fingerprint()),
                            QStringLiteral("同步"), MessageKind::Warning, Answer::No)) {
                state.fingerprint = e.fingerprint();
                continue;
            }
            lblResult->setText(e.userMessage());
            break;
        }
    }
    if (ok) {
        try {
            SaveSyncState(state, SyncStatePathOfDevice(), salt, key);
            lblResult->setText(
                QStringLiteral("连接成功，帐号已保存。通讯录：%1")
                    .arg(QUrl(state.collection).toDisplayString(QUrl::RemoveUserInfo))
                + (setAside.isEmpty() ? QString() : QStringLiteral("\n原来无法读取的同步记录已改名为“%1”。").arg(setAside)));
            // The file now exists, which is what SyncNow requires.
            btnSyncNow->setEnabled(true);
        } catch (const DataTableError& e) {
            lblResult->setText(QStringLiteral("无法保存同步记录：%1").arg(e.userMessage()));
            // Finding the address book is not enough: callers get true only when the account was
            // also stored.
            ok = false;
        }
    }
    WipeString(state.password);
    WipeString(key);
    return ok;
}

} // namespace nimbrel
