// Uninst: the installer that applies a staged update. The program starts it
// as "Uninst Upgrade <program folder>" and ends; it checks the staged files
// against the signed list, replaces the program's files and starts the
// program again. On failure the old program stays as it was and the reason is
// printed and, where a desktop is there, shown in a message window.

#include "companions/uninst/Installer.h"
#include "update/EmbeddedVersion.h"
#include "update/UpdateFormat.h"
#include "update/UpdateKey.h"
#include "update/UpgradeLogic.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTranslator>

#include <cstdio>
#include <memory>

namespace {

const QString kTitle = QStringLiteral("Nimbrel");

bool HasDesktop()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.startsWith("offscreen") || platform.startsWith("minimal"))
        return false;
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return true;
#else
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#endif
}

void Report(bool desktop, const QString& message, const QString& detail)
{
    std::fprintf(stderr, "Uninst: %s\n", qPrintable(message));
    if (!detail.isEmpty())
        std::fprintf(stderr, "Uninst: %s\n", qPrintable(detail));
    if (desktop) {
        QMessageBox box(QMessageBox::Warning, kTitle, message, QMessageBox::Ok);
        if (!detail.isEmpty())
            box.setDetailedText(detail);
        box.exec();
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bool desktop = HasDesktop();
    std::unique_ptr<QCoreApplication> app;
    if (desktop)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quorvel"));
    // The message window's own buttons in Chinese, where Qt's translation is installed.
    QTranslator qtTexts;
    if (desktop && qtTexts.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtTexts);

    const auto programFolder = nimbrel::inst::ProgramFolderFromArguments(QCoreApplication::arguments().mid(1));
    if (!programFolder) {
        Report(desktop, QStringLiteral("用法: Uninst Upgrade <程序文件夹>"),
               QStringLiteral("需要正好两个参数：Upgrade 和一个已有的程序文件夹。"));
        return 2;
    }

    const nimbrel::inst::InstallResult result = nimbrel::inst::InstallStagedUpdate(
        nimbrel::upd::DefaultAppFolder(), *programFolder, nimbrel::upd::UpdatePublicKey());
    if (!result.ok)
        Report(desktop, result.message, result.detail);

    // The program ended to let the installer work: it starts again either
    // way, with the new version or, after a failure, the old one.
    const QString program = *programFolder + nimbrel::upd::ProgramFileName();
    auto startProgram = [&] { return QProcess::startDetached(program, {}, *programFolder); };
    if (result.ok) {
        if (startProgram()) {
            // Only now is the old version no longer needed for a roll-back.
            nimbrel::inst::CompleteInstall(result);
            std::fprintf(stdout, "Uninst: %d file(s) replaced\n", result.filesReplaced);
            std::fflush(stdout);
            return 0;
        }
        nimbrel::inst::RevertInstall(result);
        Report(desktop, QStringLiteral("新版本无法启动，已恢复原来的版本。"), program);
        if (startProgram())
            return 1;
    } else if (startProgram()) {
        return 1;
    }
    Report(desktop, QStringLiteral("无法重新启动程序，请手动运行。"), program);
    return 3;
}
