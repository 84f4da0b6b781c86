/*
 * Runs the options dialog: it loads settings into the widgets when shown, applies changes as the
 * user makes them, and saves the configuration when it closes. The handlers write to the shared
 * configuration table in memory, and host callbacks carry effects to the main window. Two longer
 * actions, changing the password and moving the data folder, first have the host save and lock the
 * stores, because both work on the closed files. Each takes the secrets it needs into local
 * strings that are wiped on every way out. After a successful move the dialog closes itself with a
 * flag set for its caller.
 */
#include "settings/OptionForm.h"

#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/Error.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/LanguageTable.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "core/SyncFolder.h"
#include "platform/AutoStart.h"
#include "platform/FileLock.h"
#include "platform/MessageBox.h"
#include "platform/Services.h"
#include "settings/DataLocation.h"
#include "settings/OptionLogic.h"
#include "skins/SharedSkin.h"
#include "sync/carddav/SyncUi.h"
#include "ui/dialogs/DialogButtons.h"
#include "ui/dialogs/ModalDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QInputDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

namespace nimbrel {

namespace {

// The pointer is not checked, so the global configuration must exist before the dialog is built.
TDataTable& Config() { return *Global().config; }

QLineEdit* PasswordEdit(QWidget* parent, const char* name)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setEchoMode(QLineEdit::Password);
    e->setFixedHeight(24);
    e->setMinimumWidth(180);
    // editOldPassKeyPress: every character goes through CheckInputKey (mode 0).
    e->setValidator(new InputKeyValidator(0, e));
    return e;
}

} // namespace

// Builds the three pages and connects the signals, but loads no settings except the last open
// page; FormShow fills in the rest. Because the signals are already connected by then, FormShow
// raises m_loading to keep the handlers quiet.
TfrmOption::TfrmOption(OptionHost host, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_host(std::move(host))
{
    // FormCreate
    ApplySkinToForm(this);
    setObjectName(QStringLiteral("frmOption"));
    setWindowTitle(QStringLiteral("软件设置"));
    Global().currentDialog = this;

    pgOptions = new QTabWidget(this);
    pgOptions->setObjectName(QStringLiteral("pgOptions"));
    tabBasic = new QWidget;
    tabBasic->setObjectName(QStringLiteral("tabBasic"));
    tabSecurity = new QWidget;
    tabSecurity->setObjectName(QStringLiteral("tabSecurity"));
    pgOptions->addTab(tabBasic, QStringLiteral("   基本   "));
    pgOptions->addTab(tabSecurity, QStringLiteral("   安全   "));
    tabSync = new TSyncPage(m_host.syncNow);
    pgOptions->addTab(tabSync, QStringLiteral("   同步   "));

    // Page "基本".
    chkAutoRun = new QCheckBox(QStringLiteral("系统启动时自动运行"), tabBasic);
    chkAutoRun->setObjectName(QStringLiteral("chkAutoRun"));
    chkUseTransForm = new QCheckBox(QStringLiteral("主窗口透明度"), tabBasic);
    chkUseTransForm->setObjectName(QStringLiteral("chkUseTransForm"));
    trbTransForm = new QSlider(Qt::Horizontal, tabBasic);
    trbTransForm->setObjectName(QStringLiteral("trbTransForm"));
    // FormShow clamps the stored level to this same range.
    trbTransForm->setRange(0, 255);
    trbTransForm->setPageStep(16);
    trbTransForm->setMinimumWidth(200);
    Label7 = new QLabel(QStringLiteral("软件界面语言："), tabBasic);
    cbLanguage = new QComboBox(tabBasic);
    cbLanguage->setObjectName(QStringLiteral("cbLanguage"));
    cbLanguage->addItems({QStringLiteral("English"), QStringLiteral("中文简体"), QStringLiteral("中文繁體")});
    // The language row is hidden but still filled, because FormShow selects an entry in it and
    // FormClose reads that entry back.
    Label7->setVisible(false);
    cbLanguage->setVisible(false);
    lblDataLocation = new QLabel(QStringLiteral("数据位置："), tabBasic);
    editDataLocation = new QLineEdit(tabBasic);
    editDataLocation->setObjectName(QStringLiteral("editDataLocation"));
    editDataLocation->setFixedHeight(24);
    lblDataLocation->setBuddy(editDataLocation);
    btnBrowseDataLocation = new QPushButton(QStringLiteral("浏览…"), tabBasic);
    btnBrowseDataLocation->setObjectName(QStringLiteral("btnBrowseDataLocation"));
    btnBrowseDataLocation->setFixedSize(64, 24);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in an edit field
    // could then click one of them.
    btnBrowseDataLocation->setAutoDefault(false);
    btnMoveData = new QPushButton(QStringLiteral("移动…"), tabBasic);
    btnMoveData->setObjectName(QStringLiteral("btnMoveData"));
    btnMoveData->setFixedSize(64, 24);
    btnMoveData->setAutoDefault(false);
    auto* lblDataLocationNote = new QLabel(
        QStringLiteral("注：可选同步软件（如 Syncthing、Nextcloud）同步的文件夹，以便在多台电脑上使用同一份数据。"), tabBasic);
    lblDataLocationNote->setWordWrap(true);
    {
        auto* grid = new QGridLayout(tabBasic);
        grid->setContentsMargins(16, 16, 16, 16);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(12);
        grid->addWidget(chkAutoRun, 0, 0, 1, 4);
        grid->addWidget(chkUseTransForm, 1, 0);
        grid->addWidget(trbTransForm, 1, 1, 1, 3);
        grid->addWidget(Label7, 2, 0);
        grid->addWidget(cbLanguage, 2, 1, 1, 3);
        grid->addWidget(lblDataLocation, 3, 0);
        grid->addWidget(editDataLocation, 3, 1, 1, 3);
        grid->addWidget(btnBrowseDataLocation, 4, 2);
        grid->addWidget(btnMoveData, 4, 3);
        grid->addWidget(lblDataLocationNote, 5, 0, 1, 4);
        grid->setColumnStretch(1, 1);
        grid->setRowStretch(6, 1);
    }

    // Page "安全".
    gbPassword = new QGroupBox(QStringLiteral("修改密码"), tabSecurity);
    gbPassword->setObjectName(QStringLiteral("gbPassword"));
    lblOldPass = new QLabel(QStringLiteral("当前密码："), gbPassword);
    lblOldPass->setObjectName(QStringLiteral("lblOldPass"));
    editOldPass = PasswordEdit(gbPassword, "editOldPass");
    lblNewPass = new QLabel(QStringLiteral("新密码："), gbPassword);
    lblNewPass->setObjectName(QStringLiteral("lblNewPass"));
    editNewPass = PasswordEdit(gbPassword, "editNewPass");
    lblNewPass2 = new QLabel(QStringLiteral("再输一次："), gbPassword);
    lblNewPass2->setObjectName(QStringLiteral("lblNewPass2"));
    editNewPass2 = PasswordEdit(gbPassword, "editNewPass2");
    lblOldPass->setBuddy(editOldPass);
    lblNewPass->setBuddy(editNewPass);
    lblNewPass2->setBuddy(editNewPass2);
    btnModifyPass = new QPushButton(QStringLiteral("修改密码"), gbPassword);
    btnModifyPass->setObjectName(QStringLiteral("btnModifyPass"));
    btnModifyPass->setFixedSize(80, 24);
    btnModifyPass->setAutoDefault(false);
    {
        auto* grid = new QGridLayout(gbPassword);
        grid->setContentsMargins(16, 16, 16, 12);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(8);
        grid->addWidget(lblOldPass, 0, 0, Qt::AlignRight);
        grid->addWidget(editOldPass, 0, 1);
        grid->addWidget(lblNewPass, 1, 0, Qt::AlignRight);
        grid->addWidget(editNewPass, 1, 1);
        grid->addWidget(lblNewPass2, 2, 0, Qt::AlignRight);
        grid->addWidget(editNewPass2, 2, 1);
        grid->addWidget(btnModifyPass, 2, 2);
        grid->setColumnStretch(1, 1);
    }
    Label9 = new QLabel(QStringLiteral("密码有效时长："), tabSecurity);
    cbLockElapseTime = new QComboBox(tabSecurity);
    cbLockElapseTime->setObjectName(QStringLiteral("cbLockElapseTime"));
    cbLockElapseTime->addItems(LockTimeItems());
    cbLockElapseTime->setFixedHeight(24);
    cbLockElapseTime->setMinimumWidth(64);
    Label23 = new QLabel(QStringLiteral("分钟"), tabSecurity);
    Label24 = new QLabel(QStringLiteral("注：如果在有效时间内无任何操作，将自动锁定数据和界面。"), tabSecurity);
    Label24->setWordWrap(true);
    chkLockOnSessionLock = new QCheckBox(QStringLiteral("锁屏或休眠时锁定"), tabSecurity);
    chkLockOnSessionLock->setObjectName(QStringLiteral("chkLockOnSessionLock"));
    {
        auto* lockRow = new QHBoxLayout;
        lockRow->setSpacing(8);
        lockRow->addWidget(Label9);
        lockRow->addWidget(cbLockElapseTime);
        lockRow->addWidget(Label23);
        lockRow->addStretch(1);
        auto* box = new QVBoxLayout(tabSecurity);
        box->setContentsMargins(12, 12, 12, 12);
        box->setSpacing(12);
        box->addWidget(gbPassword);
        box->addLayout(lockRow);
        box->addWidget(Label24);
        box->addWidget(chkLockOnSessionLock);
        box->addStretch(1);
    }

    btnClose = new QPushButton(QStringLiteral("关 闭"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setFixedSize(80, 24);
    btnClose->setAutoDefault(false);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(btnClose);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(8);
    root->addWidget(pgOptions, 1);
    root->addLayout(bottom);
    resize(440, 340);

    // The handlers use clicked, which setChecked does not emit, while the slider below follows
    // toggled, which it does. Loading a setting therefore enables the slider without running the
    // click handler.
    connect(chkAutoRun, &QCheckBox::clicked, this, &TfrmOption::chkAutoRunClick);
    connect(chkUseTransForm, &QCheckBox::clicked, this, &TfrmOption::chkUseTransFormClick);
    // The level can be changed only while transparency is on; it is kept
    // (and stored) while it is off.
    connect(chkUseTransForm, &QCheckBox::toggled, trbTransForm, &QSlider::setEnabled);
    // The toggled signal comes only on a change, so the starting state is set by hand; otherwise
    // the slider would be enabled beside an unticked box.
    trbTransForm->setEnabled(chkUseTransForm->isChecked());
    connect(trbTransForm, &QSlider::valueChanged, this, &TfrmOption::trbTransFormChange);
    connect(cbLockElapseTime, &QComboBox::currentIndexChanged, this, &TfrmOption::cbLockElapseTimeChange);
    connect(chkLockOnSessionLock, &QCheckBox::clicked, this, &TfrmOption::chkLockOnSessionLockClick);
    connect(btnModifyPass, &QPushButton::clicked, this, &TfrmOption::btnModifyPassClick);
    connect(btnBrowseDataLocation, &QPushButton::clicked, this, &TfrmOption::btnBrowseDataLocationClick);
    connect(btnMoveData, &QPushButton::clicked, this, &TfrmOption::btnMoveDataClick);
    connect(editNewPass2, &QLineEdit::returnPressed, this, &TfrmOption::btnModifyPassClick);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
    // No default button: Enter in the last password edit changes the password
    // and must not close the dialog as well.
    SetDialogKeys(*this, nullptr, btnClose);

    // The stored page may not exist. With three tabs, 0 to 2 are taken as they are, while -1 or 3
    // opens page 0.
    const int page = int(Config().GetProp(slot::OptionPage).GetValue());
    pgOptions->setCurrentIndex(page >= 0 && page < pgOptions->count() ? page : 0);
}

// The edits are scrubbed here as well, for a dialog destroyed without passing through done. The
// global pointer is cleared only if it still names this dialog, so a later one that has registered
// itself is left alone.
TfrmOption::~TfrmOption()
{
    ScrubPasswords();
    if (Global().currentDialog == this)
        Global().currentDialog = nullptr;
}

// The settings are read again at each show event. Focus is set last, after the base class and
// FormShow have run, so it ends up in the current password field.
void TfrmOption::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    FormShow();
    if (m_focusPassword)
        editOldPass->setFocus(Qt::OtherFocusReason);
}

// Call this before showing the dialog: the tab changes at once, but the focus waits for showEvent.
void TfrmOption::OpenOnPasswordFields()
{
    pgOptions->setCurrentWidget(tabSecurity);
    m_focusPassword = true;
}

// Copies the current settings into the widgets. m_loading makes the handlers that check it return
// early, so loading does not write values back; clearing m_closed lets a dialog shown a second
// time run FormClose again.
void TfrmOption::FormShow()
{
    m_loading = true;
    m_closed = false;
    TDataTable& config = Config();
    // The box reflects whether the start-up entry really exists, not a stored setting, so a change
    // made outside the program shows up here.
    chkAutoRun->setChecked(Services().autostart->Exists());
    chkUseTransForm->setChecked(config.GetProp(slot::Transparent).GetAsBool());
    // The clamp is done in 64 bits before the cast to int, so a huge stored value cannot wrap: 300
    // becomes 255 and -5 becomes 0.
    trbTransForm->setValue(int(qBound(qint64(0), config.GetProp(slot::TransparencyLevel).GetValue(), qint64(255))));
    const int language = int(config.GetProp(slot::Language).GetValue());
    // An unknown language number leaves the current selection alone.
    if (language >= 0 && language < cbLanguage->count())
        cbLanguage->setCurrentIndex(language);
    SelectComboItem(cbLockElapseTime, config.GetProp(slot::LockMinutes).GetText());
    chkLockOnSessionLock->setChecked(LockOnSessionLock(config));
    editDataLocation->setText(QDir::toNativeSeparators(Global().dataFolder));
    editDataLocation->setToolTip(editDataLocation->text());
    m_loading = false;
}

// Both accept and reject end up here, so the closing work is done whichever way the dialog is
// left. The flag keeps FormClose from running twice for one showing, and it runs before the base
// class ends the dialog.
void TfrmOption::done(int result)
{
    if (!m_closed) {
        m_closed = true;
        FormClose();
    }
    QDialog::done(result);
}

// The page and the transparency level are stored here rather than on each change; the other
// handlers have already put their values in the table. A failed save is reported but does not keep
// the dialog open.
void TfrmOption::FormClose()
{
    TDataTable& config = Config();
    config.GetProp(slot::OptionPage).SetValue(pgOptions->currentIndex());
    config.GetProp(slot::TransparencyLevel).SetValue(trbTransForm->value());
    try {
        config.Save();
    } catch (const DataTableError& e) {
        ShowError(e.userMessage());
    }
    ScrubPasswords();
    const int language = cbLanguage->currentIndex();
    if (language >= 0 && config.GetProp(slot::Language).GetValue() != language) {
        config.GetProp(slot::Language).SetValue(language);
        LoadLanguageTable();
        if (m_host.updateModuleTabs)
            m_host.updateModuleTabs();
    }
}

// Overwrites each password edit with random characters before emptying it. QLineEdit drops its
// undo history on setText, so undo cannot bring the password back.
void TfrmOption::ScrubPasswords()
{
    for (QLineEdit* e : {editOldPass, editNewPass, editNewPass2}) {
        e->setText(GetRandomStr(16, 0));   // letters and digits: the validator lets them in
        e->clear();
    }
}

void TfrmOption::chkAutoRunClick()
{
    if (m_loading)
        return;
    // The entry is written or removed at once, without waiting for the dialog to close.
    IAutoStart& autostart = *Services().autostart;
    bool ok;
    if (chkAutoRun->isChecked())
        ok = autostart.Create(QCoreApplication::applicationFilePath());
    else
        ok = autostart.Remove();
    if (!ok)
        ShowError(QStringLiteral("无法%1启动项“%2”。")
                      .arg(chkAutoRun->isChecked() ? QStringLiteral("写入") : QStringLiteral("删除"),
                           AutoStartEntryPath()));
    // The box is set from what is really there: if creating the entry failed, Exists returns false
    // and the tick goes away again. Signals are blocked so that this correction triggers nothing.
    const QSignalBlocker block(chkAutoRun);
    chkAutoRun->setChecked(autostart.Exists());
}

void TfrmOption::chkUseTransFormClick()
{
    if (m_loading)
        return;
    // The window changes at once through the host, if it gave a callback; the setting changes in
    // memory and reaches the file with the save in FormClose.
    const bool on = chkUseTransForm->isChecked();
    if (m_host.setTransparency)
        m_host.setTransparency(on, AppliedTransparencyLevel(trbTransForm->value()));
    Config().GetProp(slot::Transparent).SetAsBool(on);
}

// Previews the level while the slider moves. Nothing is stored here, since FormClose reads the
// final position.
void TfrmOption::trbTransFormChange()
{
    if (chkUseTransForm->isChecked() && m_host.setTransparency)
        m_host.setTransparency(true, AppliedTransparencyLevel(trbTransForm->value()));
}

void TfrmOption::cbLockElapseTimeChange()
{
    if (m_loading)
        return;
    // The text is stored, not the index, which matches how FormShow selects the entry and keeps
    // the setting valid if the list is reordered.
    Config().GetProp(slot::LockMinutes).SetText(cbLockElapseTime->currentText());
}

void TfrmOption::chkLockOnSessionLockClick()
{
    if (m_loading)
        return;
    Config().GetProp(slot::LockOnSessionLock).SetAsBool(chkLockOnSessionLock->isChecked());
}

// Changes the login password and re-encrypts the files under the new key. The order matters: check
// the input, prove the old password, lock and save the stores, derive the new key, then rewrite
// the files. The login values in memory follow only when the outcome says the new password counts.
void TfrmOption::btnModifyPassClick()
{
    // Checks, each failing one ending the click with nothing changed.
    if (IsInputEmpty(editOldPass, lblOldPass->text()) || IsInputEmpty(editNewPass, lblNewPass->text()) ||
        IsInputEmpty(editNewPass2, lblNewPass2->text()))
        return;
    QString oldPassword = editOldPass->text();
    QString newPassword = editNewPass->text();
    QString repeated = editNewPass2->text();
    QString oldKey;
    QString newKey;
    // The guard is declared after the strings it wipes, so it runs before they are destroyed, on
    // early returns as well as at the end.
    const auto wipe = qScopeGuard([&] {
        for (QString* s : {&oldPassword, &newPassword, &repeated, &oldKey, &newKey})
            WipeString(*s);
    });
    const QString problem = NewPasswordError(newPassword, repeated);
    if (!problem.isEmpty()) {
        ShowWarning(problem);
        return;
    }
    // Yields the session key of the old password, or nothing when it does not match. That key is
    // needed below to read the existing files.
    std::optional<QString> oldSessionKey = SessionKeyIfMatches(oldPassword);
    if (!oldSessionKey) {
        ShowWarning(QStringLiteral("当前密码输入错误！"));
        editOldPass->setFocus();
        return;
    }
    oldKey = std::move(*oldSessionKey);

    // The stores are saved and closed before their files are touched.
    if (m_host.lockData && !m_host.lockData()) {
        ShowError(QStringLiteral("数据无法保存，密码未修改。"));
        return;
    }
    // Runs only once locking has succeeded or the host has no lock callback, since a refusal has
    // already returned above.
    if (m_host.saveAll)
        m_host.saveAll();

    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto cursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
    // A new password gets a new salt and parameters fitted to this machine.
    const LoginKdf newKdf = CalibrateLoginKdf();
    LoginKeys newKeys = DeriveLoginKeys(newPassword, newKdf);
    newKey = newKeys.sessionKey;
    WipeString(newKeys.sessionKey);
    // The session key can go now, because oldKey and newKey hold what the rewrite needs.
    ClearSessionKey();
    // The request carries a single salt for both the old and the new key; the key, the hash and
    // the derivation settings are what change.
    const QString salt = Global().passwordSalt;
    const QString newHash = newKeys.verifier;

    PasswordChangeRequest request;
    request.dataFolder = Global().dataFolder;
    request.unsavedFolder = Global().appFolder;
    request.deviceFolder = Global().deviceDataFolder;
    request.keyArgument = salt;
    request.oldKey = oldKey;
    request.newKey = newKey;
    request.newHash = newHash;
    request.newKdf = newKdf;
    request.config = Global().config.get();
    const RekeyResult result = RekeyDataFiles(request, m_rekeyHook);
    // The request holds strings of its own that the scope guard does not cover, so they are wiped
    // here.
    WipeString(request.oldKey);
    WipeString(request.newKey);
    ClearTableKeyCache();
    // The guard is dismissed and the cursor restored by hand, so that the message boxes below do
    // not appear under a wait cursor and the cursor is not restored twice.
    cursor.dismiss();
    QApplication::restoreOverrideCursor();

    // The window stays locked: the user unlocks it with the password that
    // now opens the files.
    switch (result.outcome) {
    // The hash and the derivation settings are replaced together, since a hash can be checked only
    // with the settings that made it. A message with this outcome is shown as a warning in place
    // of the success text.
    case RekeyResult::Done:
        Global().storedHash = newHash;
        Global().loginKdf = newKdf;
        Global().initialPasswordInUse.reset();
        ScrubPasswords();
        if (result.message.isEmpty())
            ShowMsg(QStringLiteral("修改成功！"), QString());
        else
            ShowWarning(result.message);
        break;
    // The new password counts here too, so the login values are replaced just as for Done; the
    // message is always shown.
    case RekeyResult::Pending:
        Global().storedHash = newHash;
        Global().loginKdf = newKdf;
        Global().initialPasswordInUse.reset();
        ScrubPasswords();
        ShowWarning(result.message);
        break;
    // The old hash and settings stay in force, so the old password still unlocks. The edits are
    // not scrubbed here and keep their text.
    case RekeyResult::NothingChanged:
        ShowError(result.message);
        break;
    }
}

} // namespace nimbrel

namespace nimbrel {

namespace {

// Makes two spellings of a folder comparable: "/data/./a/../b/" and "/data/b" both give "/data/b".
// The work is done on the text alone, so symbolic links are not followed.
QString SameFolder(const QString& folder)
{
    return QDir::cleanPath(QDir(folder).absolutePath());
}

// Asks until the typed password opens the found stores; empty when cancelled.
QString AskStoresPassword(const std::function<bool(const QString&)>& matches)
{
    QString caption = QStringLiteral("请输入这些数据的登录密码：");
    for (;;) {
        bool ok = false;
        QString typed =
            QInputDialog::getText(MessageBoxOwner(), QStringLiteral("数据位置"), caption, QLineEdit::Password, QString(), &ok);
        // Confirming an empty field counts as cancelling, so an empty result has one meaning for
        // the caller. A password that matched is returned unwiped, and the caller must wipe it.
        if (!ok || typed.isEmpty()) {
            WipeString(typed);
            return QString();
        }
        if (matches(typed))
            return typed;
        WipeString(typed);
        caption = QStringLiteral("密码不对，请再输入这些数据的登录密码：");
    }
}

} // namespace

// Changes just the text in the field; nothing moves until btnMoveDataClick runs. A cancelled
// choice comes back empty and leaves the field as it was.
void TfrmOption::btnBrowseDataLocationClick()
{
    const QString chosen = m_host.browseFolder
        ? m_host.browseFolder(this)
        : QFileDialog::getExistingDirectory(this, QStringLiteral("选择数据位置"), editDataLocation->text(),
                                            QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty())
        editDataLocation->setText(QDir::toNativeSeparators(chosen));
}

// Moves the data to the folder in the field, or merges it into the stores already there.
// Everything that can be refused or cancelled comes before the stores are locked, and the new
// location is saved only after the files are in place, so stopping earlier leaves the old location
// in force.
void TfrmOption::btnMoveDataClick()
{
    GlobalValues& g = Global();
    const QString text = editDataLocation->text().trimmed();
    const QString target = DataFolderFromSetting(g.deviceDataFolder, text);
    const QString shown = QDir::toNativeSeparators(target);
    // Without this check the current folder would be found to hold stores, and the user would be
    // asked to merge the data into itself.
    if (SameFolder(target) == SameFolder(g.dataFolder)) {
        ShowMsg(QStringLiteral("数据已在“%1”中。").arg(shown));
        return;
    }
    // Stores or a key file in the target decide between merging and plain copying, which would
    // overwrite them.
    const bool join = FolderHoldsStores(target);
    if (join && !QFileInfo::exists(KeyFilePath(target))) {
        ShowError(QStringLiteral("文件夹“%1”中已有数据文件，但没有密钥文件“%2”，无法确认它们的登录密码。数据没有移动。")
                      .arg(shown, kKeyFileName));
        return;
    }
    const QString question = join
        ? QStringLiteral("文件夹“%1”中已有另一台设备的数据。\n要把本机的数据合并进去，并改用那些数据的登录密码吗？\n"
                         "本机原来的数据会保留在原处。完成后程序将退出，请重新启动。")
        : QStringLiteral("要把数据移动到“%1”吗？\n原来的数据会保留在原处，确认新位置可用后可自行删除。\n"
                         "完成后程序将退出，请重新启动。");
    if (!AskYesNo(question.arg(shown), QStringLiteral("请确认")))
        return;

    std::unique_ptr<TDataTable> theirKeys;
    QString theirPassword;
    if (join) {
        try {
            // Their key file is read before the password is asked for, so an unreadable one ends
            // the action early and each attempt can be checked at once.
            theirKeys = ReadKeyFile(KeyFilePath(target));
        } catch (const DataTableError& e) {
            ShowError(e.userMessage() + QStringLiteral("\n数据没有移动。"));
            return;
        }
        const QString salt = theirKeys->PropData(slot::PasswordSalt).text;
        const QString hash = StoredPasswordHash(*theirKeys);
        const LoginKdf kdf = ReadLoginKdf(*theirKeys);
        const auto matches = [&](const QString& typed) { return PasswordMatches(kdf, salt, typed, hash); };
        theirPassword = m_host.askStoresPassword ? m_host.askStoresPassword(this, matches) : AskStoresPassword(matches);
        if (theirPassword.isEmpty())
            return;
    }
    // Taken before lockData runs, so the copy or merge still has the key if locking drops it.
    QString ourKey = SessionKeyText();
    const auto wipe = qScopeGuard([&] {
        WipeString(ourKey);
        WipeString(theirPassword);
    });
    const QString ourSalt = g.passwordSalt;
    // The stores are saved and closed first, so what moves is complete and
    // nothing writes the old copy afterwards.
    if (m_host.lockData && !m_host.lockData()) {
        ShowError(QStringLiteral("数据无法保存，没有移动。"));
        return;
    }
    // Both calls come before the copy or merge, because the tables opened there ask for the lock
    // path of the target folder.
    KeepLocksIn(target, LockFolderOf(g.deviceDataFolder));
    KeepDeviceFilesIn(target, g.deviceDataFolder);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        if (join) {
            // The password has already matched once, but JoinStores reads the key file afresh. A
            // refusal is turned into an exception so that it ends in the same handler as a failed
            // copy.
            if (!JoinStores(g.dataFolder, target, ourSalt, ourKey, theirPassword))
                throw DataTableError(DataTableError::Reason::WrongKey, KeyFilePath(target), QStringLiteral("密码不符"));
        } else {
            CopyStores(g.dataFolder, target, ourSalt, ourKey);
        }
    } catch (const std::exception& e) {
        QApplication::restoreOverrideCursor();
        ShowError(ErrorText(e) + QStringLiteral("\n数据位置没有改变，原来的数据保持原样。"));
        return;
    }
    QApplication::restoreOverrideCursor();
    TDataTable& config = Config();
    // The device's own folder is stored as an empty setting, and another folder as its native
    // path. Moving back to the device folder thus clears the setting.
    config.GetProp(slot::DataLocation).SetText(SameFolder(target) == SameFolder(g.deviceDataFolder) ? QString() : shown);
    try {
        config.Save();
    } catch (const DataTableError& e) {
        ShowError(e.userMessage() + QStringLiteral("\n数据位置没有改变；“%1”中的副本可以删除。").arg(shown));
        config.GetProp(slot::DataLocation).SetText(QString());
        return;
    }
    if (join) {
        // Their salt and login from now on, in this run too.
        try {
            // Saved separately from the location, so a failure here does not undo a move that is
            // already in force.
            AdoptKeyFileLogin(config, target);
            config.Save();
        } catch (const DataTableError&) {
            // The next start takes them from the key file beside the stores.
        }
    }
    ShowMsg(join ? QStringLiteral("本机数据已合并到“%1”。程序将退出，请重新启动，并用那些数据的登录密码登录。").arg(shown)
                 : QStringLiteral("数据已移动到“%1”。原来的数据仍在“%2”中，确认无误后可自行删除。\n程序将退出，请重新启动。")
                       .arg(shown, QDir::toNativeSeparators(g.dataFolder)));
    // Set before accept, which runs FormClose on its way out, so the flag is already true when the
    // caller gets control back.
    m_dataMoved = true;
    accept();
}

} // namespace nimbrel
