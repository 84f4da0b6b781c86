// Shows the backup dialog with three archives in each skin and saves a
// picture of each state (not a test; for looking at the dialog):
//     data_backup_shot <Skin folder> <output folder>
// Writes <Skin>-new.png (备份到新文件 selected), <Skin>-busy.png (during a
// backup) and <Skin>-archive.png.
#include "backup/BackupStore.h"
#include "backup/DataBackup.h"
#include "core/Config.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "platform/Scripted.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "skins/SkinFile.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextStream>

using namespace nimbrel;

int main(int argc, char** argv)
{
    // QApplication takes its own options, such as -platform, out of argc and argv, so the
    // arguments are counted only after it exists.
    QApplication app(argc, argv);
    if (argc < 3) {
        QTextStream(stderr) << "usage: data_backup_shot <Skin folder> <output folder>\n";
        return 2;
    }
    const QString skinFolder = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);

    // The data folder and the archives live in a temporary folder that is deleted on return, so a
    // run leaves only the pictures behind.
    QTemporaryDir tmp;
    SetFolders(tmp.path() + "/app", tmp.path() + "/program");
    EnsureFolder(Global().dataFolder);
    AtomicWriteFile(Global().dataFolder + "Config.db", QByteArray(4000, 'c'));
    AtomicWriteFile(Global().dataFolder + "Contact.dat", QByteArray(120000, 'k'));
    const QString backups = tmp.path() + "/我的备份/";
    EnsureFolder(backups);
    ScriptedClock clock;
    for (int day = 1; day <= 3; ++day) {
        // The day also serves as the second, so the archives are dated 1 May 20:15:01, 2 May
        // 20:15:02 and 3 May 20:15:03, the same on every run.
        clock.SetDateTime(QDateTime(QDate(2024, 5, day), QTime(20, 15, day)));
        MakeBackup(backups, Global().dataFolder, QString(), QString(), clock);
    }
    // The slots must exist before the backup folder is stored in one, and both come before the
    // first dialog is built.
    Global().config = std::make_unique<TDataTable>();
    Global().config->SetPropCount(kConfigSlots);
    Global().config->GetProp(slot::BackupFolder).SetText(backups);

    ScriptedPlatform platform;
    TSkinData skin;
    // The shared skin is a pointer to this local object, which is reloaded in place for each name;
    // it is reset to null before the object goes away.
    SetSharedSkin(&skin);
    for (const QString& name : {QStringLiteral("Azure"), QStringLiteral("Laconic"), QStringLiteral("Dawn")}) {
        try {
            skin.LoadFromFile(skinFolder + "/" + name + ".skn");
        } catch (const SkinFileError& error) {
            QTextStream(stderr) << error.userMessage() << "\n";
            return 1;
        }
        TfrmDataBackup dialog(nullptr, DataBackupHooks{});
        dialog.show();
        QApplication::processEvents();
        dialog.grab().save(out + "/" + name + "-new.png");
        // No backup runs here: the busy look is set by hand, and the events are processed so that
        // it is drawn before the grab.
        dialog.lblMsg->setText(QStringLiteral("正在备份，请稍候..."));
        dialog.btnBackup->setEnabled(false);
        QApplication::processEvents();
        dialog.grab().save(out + "/" + name + "-busy.png");
        dialog.lblMsg->clear();
        // Rows count from zero, so this selects the third one.
        dialog.lstDataFile->setCurrentRow(2);
        QApplication::processEvents();
        dialog.grab().save(out + "/" + name + "-archive.png");
    }
    SetSharedSkin(nullptr);
    return 0;
}
