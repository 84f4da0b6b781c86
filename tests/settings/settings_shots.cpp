// Pictures of the settings dialogs and the modal dialogs in one skin, for
// looking at them (not a test): settings_shots <Skin folder> <skin name> <output folder>
#include "core/Config.h"
#include "core/DataTable.h"
#include "core/Global.h"
#include "platform/Scripted.h"
#include "settings/AboutForm.h"
#include "settings/ColourEditorForm.h"
#include "settings/OptionForm.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "skins/SkinTable.h"
#include "ui/dialogs/PasswordForm.h"
#include "ui/dialogs/RemindConfirmForm.h"
#include "ui/dialogs/StringInputForm.h"
#include "ui/dialogs/TextInputForm.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cstdio>

using namespace nimbrel;

// The dialog is shown without exec(), so nothing waits for a user. Handling the pending events
// first lets show handlers and layout finish before the picture is taken. The image format follows
// from the file's extension.
static void Shot(QWidget& w, const QString& file)
{
    w.show();
    QApplication::processEvents();
    w.grab().save(file);
    w.hide();
}

int main(int argc, char** argv)
{
    // Comes before the argument count because QApplication takes Qt's own options, such as
    // -platform, out of argc and argv.
    QApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: settings_shots <Skin folder> <skin name> <output folder>\n");
        return 2;
    }
    const QString skinFolder = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    // A prefix, not a folder: output folder "shots" and skin "Blue" give "shots/Blue-about.png",
    // so several skins can share one folder.
    const QString out = QString::fromLocal8Bit(argv[3]) + QStringLiteral("/") + name + QStringLiteral("-");
    ScriptedPlatform platform;
    // A fresh folder for each run, removed at the end, so the pictures do not depend on settings
    // kept from earlier runs.
    QTemporaryDir data;
    SetFolders(data.path(), skinFolder);
    QDir().mkpath(Global().dataFolder);
    Global().config = OpenConfiguration(Global().dataFolder, 1, QStringLiteral("123456"));
    Global().config->GetProp(slot::WebSite).SetText(QStringLiteral("https://www.nimbrel.example/"));
    TSkinData skin;
    TSkinTable skins(*Global().config, skin, skinFolder);
    skins.LoadTable();
    skins.LoadSkin(name);
    // The dialogs below are built after this, with the chosen skin already loaded. It passes the
    // addresses of two locals, so it must be undone before main returns.
    SetSharedSkin(&skin, &skins);

    {
        TfrmOption d(OptionHost{});
        Shot(d, out + QStringLiteral("option-basic.png"));
        d.pgOptions->setCurrentIndex(1);
        d.editOldPass->setText(QStringLiteral("abcdef"));
        Shot(d, out + QStringLiteral("option-security.png"));
        d.reject();
    }
    {
        TfrmColourEditor d(ColorEditorHost{&skins, {}});
        Shot(d, out + QStringLiteral("common.png"));
    }
    {
        TfrmAbout d;
        Shot(d, out + QStringLiteral("about.png"));
    }
    {
        TfrmPassword d;
        d.setWindowTitle(QStringLiteral("恢复数据"));
        d.editPassword->setText(QStringLiteral("abc"));
        // No password is checked here, so the message label is switched on directly to get it into
        // the picture.
        d.lblMsg->setVisible(true);
        Shot(d, out + QStringLiteral("password.png"));
        // The same dialog object is used again, so whatever the mode switch leaves alone carries
        // over from the first picture.
        d.SetKeyEntryMode(true);
        Shot(d, out + QStringLiteral("password-keyentry.png"));
    }
    {
        TfrmRemindConfirm d;
        d.setWindowTitle(QStringLiteral("温馨提示"));
        d.lblMsg->setText(QStringLiteral("您正在使用软件的初始密码。初始密码是公开的，用它保护的数据并不安全。\n"
                                         "请尽快在“软件设置”的“安全”页中修改密码。"));
        Shot(d, out + QStringLiteral("remind.png"));
    }
    {
        TfrmTextInput d;
        d.setWindowTitle(QStringLiteral("输入地址"));
        // Set before Shot shows the dialog, and with a line break so that the picture has two
        // lines of text.
        d.text = QStringLiteral("北京市海淀区\n中关村大街 1 号");
        Shot(d, out + QStringLiteral("textinput.png"));
    }
    {
        TfrmStringInput d;
        d.text = QStringLiteral("我的分类");
        Shot(d, out + QStringLiteral("stringinput.png"));
    }
    // Clears the shared pointers while skin and skins still exist, because both are destroyed when
    // main returns.
    SetSharedSkin(nullptr);
    return 0;
}
