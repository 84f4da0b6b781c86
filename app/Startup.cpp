#include "app/Startup.h"

#include "core/AssistQueue.h"
#include "backup/RestoreData.h"
#include "contacts/ContactStore.h"
#include "passbox/PassboxStore.h"
#include "settings/DataLocation.h"
#include "settings/PasswordChange.h"
#include "settings/PasswordElsewhere.h"

#include "core/Config.h"
#include "core/Error.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SyncFolder.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/Shell.h"
#include "platform/FileLock.h"
#include "platform/SystemInfo.h"
#include "skins/SkinData.h"
#include "ui/dialogs/LoginForm.h"
#include "ui/dialogs/ModalDialog.h"
#include "update/UpdateFormat.h"
#include "update/UpgradeLogic.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

namespace nimbrel {

namespace {

class RealLoginDialog : public ILoginDialog {
public:
    RealLoginDialog(const QString& initialPassword, bool showInitialPassword)
        : m_form(initialPassword, showInitialPassword)
    {
    }
    QString PasswordText() const override { return m_form.PasswordText(); }
    bool ExecModal() override { return m_form.exec() == QDialog::Accepted; }
    void ShowPasswordError() override { m_form.ShowPasswordError(); }
    void ScrubPassword() override { m_form.ScrubPassword(); }

private:
    TfrmLogin m_form;
};

// The program's icon of the built-in look, drawn once at the usual sizes: it
// outlives every skin object (the login's goes with the login).
QIcon ProgramIcon()
{
    const TSkinData builtIn;
    const QIcon drawn = builtIn.Icon(QStringLiteral("app"));
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128})
        icon.addPixmap(drawn.pixmap(size, size));
    return icon;
}

void LoadChineseTranslations(QApplication& app)
{
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(translator);
    else
        delete translator;
}

// Removes a staged update the user gave up on: "Update.dat" first, so that
// whatever else stays behind is never handed over again.
void DiscardStagedUpdate(const QString& staging)
{
    const QString signal = staging + upd::kUpdateListName;
    if (!QFile::remove(signal) && QFileInfo::exists(signal)) {
        ShowError(QStringLiteral("无法删除文件“%1”，此更新仍会在下次启动时提示。").arg(QDir::toNativeSeparators(signal)),
                  kDisplayTitle);
        return;
    }
    QDir(staging).removeRecursively();
}

// Hands a staged update to the installer. True when the process must end.
bool UpdateHandOver()
{
    // The files of a package belong to the package manager: such a build
    // never stages an update, and one left from another build is not its to
    // install.
    const GlobalValues& g = Global();
    if (upd::UpdatesAnnounceOnly(g.programFolder))
        return false;
    const QString staging = UpdateStagingFolder(kProductName);
    if (!QFileInfo::exists(staging + upd::kUpdateListName))
        return false;
    if (Services().system->WindowsMajorVersion() >= 6) {
        const Answer answer = AskYesNoOther(QStringLiteral("新版本已准备就绪,是否完成更新？"), kDisplayTitle,
                                            QStringLiteral("放弃此更新"), MessageKind::Question, Answer::No);
        if (answer == Answer::Other)
            DiscardStagedUpdate(staging);
        if (answer != Answer::Yes)
            return false;
    }
    const QString source = g.companionFolder + InstallerProgramName();
    const QString installer = g.appFolder + InstallerProgramName();
    // The installer runs from the per-user folder so it can replace the
    // program folder's own copy; a failed copy shows as a failed start.
    QFile::remove(installer);
    if (QFile::copy(source, installer))
        QFile::setPermissions(installer, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // An argument list, never a command line: a folder ending in a separator
    // cannot break the quoting.
    if (!DoExeFile(installer, {QStringLiteral("Upgrade"), g.programFolder})) {
        ShowWarning(QStringLiteral("无法启动安装程序“%1”，更新没有安装。\n程序将以当前版本继续运行；"
                                   "下次启动时可以再试，或选择“放弃此更新”。")
                        .arg(QDir::toNativeSeparators(source)),
                    kDisplayTitle);
        return false;
    }
    return true;
}

// Two devices changed the login password before the sync engine carried one
// change to the other: nothing is written until the user typed the password
// that is current, whose key file then stays. False: the user gave up.
bool ChooseCurrentPassword(ILoginDialog& dialog)
{
    GlobalValues& g = Global();
    QStringList names;
    for (const QString& copy : KeyFileConflicts(g.dataFolder))
        names << QDir::toNativeSeparators(copy);
    ShowWarning(QStringLiteral("登录密码在两台设备上同时被修改过（同步软件留下了密钥文件的冲突副本：\n%1）。\n"
                               "请输入现在使用的登录密码；在此之前程序不写入任何数据。")
                    .arg(names.join(QLatin1Char('\n'))),
                kDisplayTitle);
    for (;;) {
        if (!dialog.ExecModal()) {
            dialog.ScrubPassword();
            return false;
        }
        QString typed = dialog.PasswordText();
        bool chosen = false;
        try {
            chosen = ChooseKeyFileByPassword(*g.config, g.dataFolder, typed, g.appFolder);
        } catch (const std::exception& e) {
            WipeString(typed);
            dialog.ScrubPassword();
            ShowError(ErrorText(e), kDisplayTitle);
            return false;
        }
        WipeString(typed);
        if (chosen) {
            g.passwordSalt = g.config->GetProp(slot::PasswordSalt).GetText();
            g.storedHash = StoredPasswordHash(*g.config);
            g.loginKdf = ReadLoginKdf(*g.config);
            return true;
        }
        dialog.ShowPasswordError();
    }
}

} // namespace

bool LoginGate(ILoginDialog& dialog, bool changedElsewhere)
{
    if (Global().storedHash.trimmed().isEmpty())
        return false;
    const OldKeyFolders folders = ProgramOldKeyFolders();
    bool admitted = false;
    for (;;) {
        QString typed = dialog.PasswordText();
        // No password of the calibrated scheme is empty (a change refuses
        // one): the empty first pass is skipped rather than paid for.
        const bool worthTesting = !typed.isEmpty() || Global().loginKdf.scheme.isEmpty();
        admitted = worthTesting && AdmitPassword(typed);
        if (admitted) {
            Global().initialPasswordInUse = typed == InitialPassword();
            if (SamePasswordAsBefore(folders, typed))
                changedElsewhere = false;
            UpgradeLoginIfOld(typed);
            ScrubPassword(typed);
            break;
        }
        // The password of before a change made on another device opens
        // what this device sealed under it: its key is kept for the next try.
        QString oldKey = typed.isEmpty() ? QString() : OldSessionKeyFor(folders, typed);
        ScrubPassword(typed);
        if (!oldKey.isEmpty()) {
            SetPreviousSessionKey(oldKey);
            WipeString(oldKey);
            ShowWarning(TypeTheNewPasswordMessage(), kDisplayTitle);
        }
        if (!dialog.ExecModal())
            break;
        dialog.ShowPasswordError();
    }
    dialog.ScrubPassword();
    if (!admitted) {
        ClearSessionKey();
        return false;
    }
    QString note;
    QString sessionKey = SessionKeyText();
    QString oldKey = PreviousSessionKeyText();
    try {
        note = TakeOverAfterLogin(*Global().config, folders, sessionKey, changedElsewhere, oldKey,
                                  [](const std::function<bool(const QString&)>& accepts) {
                                      ShowMsg(OldPasswordExplanation(), kDisplayTitle);
                                      return AskPassword(nullptr, OldPasswordQuestion(), accepts);
                                  });
    } catch (const std::exception& e) {
        note = ErrorText(e);
    }
    WipeString(oldKey);
    WipeString(sessionKey);
    if (!note.isEmpty())
        ShowWarning(note, kDisplayTitle);
    return true;
}

void UpgradeLoginIfOld(const QString& typed)
{
    GlobalValues& g = Global();
    if (!g.loginKdf.scheme.isEmpty() || !g.config || typed.isEmpty())
        return;
    LoginUpgradeRequest request;
    request.dataFolder = g.dataFolder;
    request.unsavedFolder = g.appFolder;
    request.deviceFolder = g.deviceDataFolder;
    request.keyArgument = g.passwordSalt;
    request.password = typed;
    request.config = g.config.get();
    // Stores still in format 1 move to format 2 in the same pass.
    request.storeTable = [&g](const QString& name, const QString& key) -> std::unique_ptr<TDataTable> {
        if (name == PassboxFileName())
            return TPassboxStore().MakeTable(g.passwordSalt, key);
        if (name == QFileInfo(TContactStore(g.dataFolder, g.passwordSalt).ContactFilePath()).fileName())
            return TContactStore(g.dataFolder, g.passwordSalt).MakeContactTable(key);
        return nullptr;
    };
    LoginKeys keys;
    const RekeyResult result = UpgradeLoginScheme(request, &keys);
    ClearTableKeyCache();
    if (result.outcome != RekeyResult::NothingChanged) {
        g.storedHash = StoredPasswordHash(*g.config);
        g.loginKdf = ReadLoginKdf(*g.config);
        SetSessionKeys(keys);
    }
    WipeString(keys.sessionKey);
    // The session goes on either way; a move that could not be made is made
    // at a later login.
    if (result.outcome == RekeyResult::NothingChanged)
        ShowError(QStringLiteral("登录密码的保护方式未能升级，下次登录时将再试。\n") + result.message, kDisplayTitle);
    else if (!result.message.isEmpty())
        ShowError(result.message, kDisplayTitle);
}

int RunStartup(QApplication& app, const StartupHooks& hooks)
{
    GlobalValues& g = Global();
    SetFolders(PerUserFolder(kProductName), ProgramFolder());
    g.dataFolder = ResolveDataFolder(g.deviceDataFolder);
    {
        const ProgramLayout layout = LayoutFromProgramFolder(g.programFolder);
        SetPartFolders(layout.companionFolder, layout.resourceFolder);
    }

    // One copy per data folder, unless the language editor sits beside the
    // program. The lock sits beside the data folder, so every session of the
    // user (whatever its runtime folder) finds the same one.
    std::unique_ptr<FileLock> instance;
    if (!QFileInfo::exists(g.companionFolder + LangEditorProgramName())) {
        instance = std::make_unique<FileLock>(InstanceLockPath(g.dataFolder));
        switch (instance->TryLock()) {
        case FileLock::Result::Acquired:
            break;
        case FileLock::Result::Busy:
            // The command line restoring the data folder holds it too: say
            // why nothing opens. A second copy of the program ends silently.
            if (FileLock::IsHeldElsewhere(CommandLineLockPath(g.dataFolder)))
                ShowWarning(QStringLiteral("命令行工具 nimbrel-cli 正在处理数据（恢复备份或完成上次中断的恢复），"
                                           "Nimbrel 现在不能启动。\n请等命令结束后再启动 Nimbrel。"),
                            kDisplayTitle);
            return 0;
        case FileLock::Result::Failed:
            ShowError(instance->ErrorText() + QStringLiteral("\n程序将退出。"), kDisplayTitle);
            return 1;
        }
    }

    // No application display name: the platform would append it to every
    // window title, and the dialogs' and message boxes' captions are meant
    // to stand alone. Message boxes without a caption show kDisplayTitle.
    QApplication::setApplicationName(kProductName);
    // Ties the windows to the installed menu entry (its icon in task bars).
    QApplication::setDesktopFileName(QStringLiteral("example.nimbrel.Nimbrel"));
    // Every window without an icon of its own (the questions, the message
    // boxes, the dialogs) wears the program's, as the login and the main
    // window do: window managers show a blank one otherwise.
    QApplication::setWindowIcon(ProgramIcon());
    LoadChineseTranslations(app);

    if (UpdateHandOver())
        return 0;
    // The installer's copy in the per-user folder served one hand-over; the
    // program runs again, so that hand-over is over. (On Windows a copy still
    // running for a moment stays until a later start.)
    QFile::remove(g.appFolder + InstallerProgramName());

    // A restore the companion could not finish (it died between moving the
    // old data aside and the restored data in) is completed before anything
    // opens the data folder. The companion holds the instance lock
    // while it restores, so this never runs beside it.
    RecoverInterruptedRestore(g.dataFolder);

    // No hand-over waits for Assist once the program runs again (Assist
    // holds the lock while it works): a task still queued was never taken,
    // and must not act at some later run of Assist.
    {
        bool restoreDropped = false;
        for (const AssistTask& task : RemoveLeftoverAssistTasks(g.appFolder))
            restoreDropped = restoreDropped || task.kind == kAssistKindRestore || task.kind == 0;
        if (restoreDropped)
            ShowWarning(QStringLiteral("上次的数据恢复没有执行：辅助程序没有接手恢复任务。恢复任务已删除，数据没有改动。\n"
                                       "如仍需恢复，请在“数据备份”中重新恢复。"),
                        kDisplayTitle);
    }

    for (const QString& folder : {g.deviceDataFolder, g.dataFolder}) {
        if (!EnsureFolder(folder)) {
            ShowError(QStringLiteral("无法创建数据文件夹“%1”。").arg(QDir::toNativeSeparators(folder)), kDisplayTitle);
            return 1;
        }
    }
    // This device's own files an earlier version kept beside the stores go
    // to the device's folder before anything reads them.
    if (const QStringList left = MoveDeviceFilesOut(g.dataFolder, g.deviceDataFolder); !left.isEmpty())
        ShowWarning(QStringLiteral("以下文件无法移出数据位置（它们只属于本机，留在原处）：\n") + left.join(u'\n'), kDisplayTitle);

    try {
        g.config =
            OpenConfiguration(g.deviceDataFolder, LanguageFromCodePage(Services().system->AnsiCodePage()), InitialPassword());
    } catch (const DataTableError& e) {
        // Never replace a record that exists: that would reset the password
        // and orphan both data files.
        ShowError(QStringLiteral("无法读取配置文件“%1”：%2\n程序将退出，文件未作任何改动。\n"
                                 "如有备份文件，可在终端运行“nimbrel-cli restore 备份文件路径”并输入备份时的登录密码，"
                                 "从备份恢复数据；原来的数据文件夹会保留在它旁边。")
                      .arg(QDir::toNativeSeparators(ConfigPath(g.deviceDataFolder)), e.userMessage()),
                  kDisplayTitle);
        return 1;
    }
    CompleteWebAddresses(*g.config, DefaultWebBase());
    // The login hash and salt come from the key file beside the stores, so
    // a password changed on another device holds here too.
    bool changedElsewhere = NotePasswordChangedElsewhere(*g.config, g.dataFolder, g.appFolder);
    try {
        AttachKeyFile(*g.config, g.dataFolder);
    } catch (const std::exception& e) {
        ShowError(QStringLiteral("无法读取或写入密钥文件“%1”：%2\n程序将退出，文件未作任何改动。")
                      .arg(QDir::toNativeSeparators(KeyFilePath(g.dataFolder)), ErrorText(e)),
                  kDisplayTitle);
        return 1;
    }
    // A password change cut off by a crash or a failed step is finished (or
    // its leftovers removed) before the login reads the stored hash.
    {
        const RecoveryResult recovery = RecoverPasswordChange(*g.config, g.dataFolder);
        if (!recovery.ok)
            ShowError(recovery.message, kDisplayTitle);
    }
    g.passwordSalt = g.config->GetProp(slot::PasswordSalt).GetText();
    g.storedHash = StoredPasswordHash(*g.config);
    g.loginKdf = ReadLoginKdf(*g.config);
    // Parameters nobody wrote would refuse every password as wrong: said as
    // the damage it is, and nothing is touched.
    if (!g.loginKdf.scheme.isEmpty() && !g.loginKdf.IsCurrent()) {
        ShowError(QStringLiteral("配置文件“%1”中的登录参数已损坏，无法验证密码。\n程序将退出，文件未作任何改动。\n"
                                 "如有备份文件，可在终端运行“nimbrel-cli restore 备份文件路径”并输入备份时的登录密码，"
                                 "从备份恢复数据；原来的数据文件夹会保留在它旁边。")
                      .arg(QDir::toNativeSeparators(ConfigPath(g.dataFolder))),
                  kDisplayTitle);
        g.config.reset();
        return 1;
    }

    bool admitted = false;
    {
        const bool neverOpened = g.config->GetProp(slot::LastStart).GetText().isEmpty();
        std::unique_ptr<ILoginDialog> login =
            hooks.makeLogin ? hooks.makeLogin(InitialPassword(), neverOpened)
                            : std::make_unique<RealLoginDialog>(InitialPassword(), neverOpened);
        if (!KeyFileConflicts(g.dataFolder).isEmpty()) {
            if (!ChooseCurrentPassword(*login))
                return 0;
            changedElsewhere = changedElsewhere || QFileInfo::exists(PreviousLoginPath(g.appFolder));
        }
        admitted = LoginGate(*login, changedElsewhere);
    }
    if (!admitted) {
        g.config.reset();   // freed without saving
        return 0;
    }
    const int code = hooks.runMainWindow ? hooks.runMainWindow() : 0;
    ClearSessionKey();
    return code;
}

} // namespace nimbrel
