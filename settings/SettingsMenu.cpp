#include "settings/SettingsMenu.h"

#include "core/Config.h"
#include "core/DataTable.h"
#include "core/Global.h"
#include "core/Password.h"
#include "settings/AboutForm.h"
#include "settings/ColourEditorForm.h"
#include "settings/OptionForm.h"
#include "ui/dialogs/ModalDialog.h"
#include "ui/dialogs/MainWindowHost.h"

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>

#include <algorithm>

namespace nimbrel {

OptionHost MainWindowOptionHost()
{
    OptionHost host;
    // The password change re-keys the store files: they must hold every
    // change first, so a store that cannot be saved stops it (the lock
    // itself would only seal the changes away under the old key).
    host.lockData = [] {
        IMainWindowHost* w = MainWindowHost();
        return !w || (w->SaveAll() && w->LockData());
    };
    host.saveAll = [] { return MainWindowHost() ? MainWindowHost()->SaveAll() : true; };
    host.syncNow = [] {
        if (MainWindowHost())
            MainWindowHost()->SyncNow();
    };
    host.setTransparency = [](bool on, int level) {
        if (MainWindowHost())
            MainWindowHost()->SetTransparency(on, level);
    };
    host.updateModuleTabs = [] {
        if (MainWindowHost())
            MainWindowHost()->UpdateModuleTabs();
    };
    return host;
}

ColorEditorHost MainWindowColorEditorHost()
{
    ColorEditorHost host;
    if (IMainWindowHost* main = MainWindowHost())
        host.skins = &main->Skins();
    host.applyViewColors = [] {
        if (MainWindowHost())
            MainWindowHost()->ApplyViewColors();
    };
    return host;
}

void ShowOptionDialog(QWidget* parent, bool passwordFields)
{
    TfrmOption dialog(MainWindowOptionHost(), parent);
    if (passwordFields)
        dialog.OpenOnPasswordFields();
    PrepareDialogWindow(dialog, parent);
    RunModalDialog(dialog);
    if (dialog.RestartNeeded()) {
        if (IMainWindowHost* main = MainWindowHost())
            main->CloseForHandOver();
        // The window closed after its dialog, perhaps before the event loop
        // runs (the reminder at the first start): the loop is ended queued
        // once no window is left.
        const QWidgetList windows = QApplication::topLevelWidgets();
        if (std::none_of(windows.begin(), windows.end(), [](const QWidget* w) { return w->isVisible(); }))
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

void ShowColorEditor(QWidget* parent)
{
    TfrmColourEditor dialog(MainWindowColorEditorHost(), parent);
    PrepareDialogWindow(dialog, parent);
    RunModalDialog(dialog);
}

void ShowAboutBox(QWidget* parent)
{
    TfrmAbout dialog(parent);
    PrepareDialogWindow(dialog, parent);
    RunModalDialog(dialog);
}

bool UsesInitialPassword()
{
    const std::optional<bool> known = Global().initialPasswordInUse;
    return known ? *known : PasswordTest(InitialPassword());
}

void ShowInitialPasswordReminder(QWidget* parent)
{
    TDataTable& config = *Global().config;
    if (config.GetProp(slot::InitialPasswordReminderOff).GetAsBool() || !UsesInitialPassword())
        return;
    bool cancelled = false;
    QString result;
    ShowModalDialog(parent, DialogKind::RemindConfirm, QStringLiteral("温馨提示"),
                    QStringLiteral("您正在使用软件的初始密码。初始密码是公开的，用它保护的数据并不安全。\n"
                                   "请尽快在“软件设置”的“安全”页中修改密码。"),
                    0, false, cancelled, false, QString(), result);
    if (result == QStringLiteral("-1"))
        config.GetProp(slot::InitialPasswordReminderOff).SetAsBool(true);
    // "继续" goes on to where the password is changed; "取消" only closes.
    if (!cancelled)
        ShowOptionDialog(parent, true);
}

} // namespace nimbrel
