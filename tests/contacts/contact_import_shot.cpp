// Shows the import and export dialog in each skin and saves a picture of each
// tab (not a test; for looking at the dialog):
//     contact_import_shot <Skin folder> <output folder>
// Writes <Skin>-import.png (a file read, the grid scrolled a little),
// <Skin>-menu.png (the same with the file-field menu beside a row),
// <Skin>-vcard.png (a vCard file chosen: the grid disabled),
// <Skin>-export.png and <Skin>-export-vcard.png.
#include "contacts/ContactImportForm.h"

#include "core/Config.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "platform/Scripted.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "skins/SkinTable.h"
#include <QCheckBox>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextStream>

using namespace nimbrel;

namespace {

// Drives the import and export dialog through the same steps for three skins and saves five
// pictures of each. The dialog's file buttons get their answer from this chooser, so main sets
// path before each click on them. One store, one pair of input files and one skin object serve all
// rounds, while the dialog is built anew after each skin is loaded.
class FixedChooser : public IContactFileChooser {
public:
    QString path;
    QString ChooseFile(QWidget*, const QString&, bool) override { return path; }
};

} // namespace

// Returns 2 when a folder argument is missing and 1 when the skin table or a skin fails to load;
// pictures of earlier skins then stay in the output folder.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Checked after QApplication has taken its own options, such as -platform, out of argc and
    // argv.
    if (argc < 3) {
        QTextStream(stderr) << "usage: contact_import_shot <Skin folder> <output folder>\n";
        return 2;
    }
    const QString skinFolder = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);

    QTemporaryDir tmp;
    const QString csv = tmp.filePath("联系人.csv");
    // Seven columns and one record: 姓名 is empty, 名称 is 王五, QQ is 1234, and the last two cells are
    // empty.
    AtomicWriteFile(csv, QStringLiteral("姓名,名称,手机,QQ,邮箱,单位,备注\r\n,王五,13900000000,1234,a@b.cn,,\r\n").toUtf8());
    const QString vcf = tmp.filePath("名片.vcf");
    AtomicWriteFile(vcf, QByteArrayLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\nEND:VCARD\r\n"));
    TContactStore store(tmp.path(), QStringLiteral("ShotSalt"));
    store.OpenStore(QStringLiteral("shot-key"));
    store.SaveStore();
    AtomicWriteFile(store.BackupFilePath(), QByteArray("x"));   // the restore button is enabled

    ScriptedPlatform platform;
    Global().config = std::make_unique<TDataTable>();
    Global().config->SetPropCount(kConfigSlots);
    TSkinData skin;
    TSkinTable skins(*Global().config, skin, skinFolder);
    if (!skins.LoadTable()) {
        QTextStream(stderr) << skins.LastError() << "\n";
        return 1;
    }
    SetSharedSkin(&skin, &skins);
    FixedChooser chooser;
    // Declared after chooser, so it is destroyed before the object it points to.
    ScopedContactFileChooser scope(&chooser);
    for (const QString& name : {QStringLiteral("Azure"), QStringLiteral("Laconic"), QStringLiteral("Dawn")}) {
        // Refills the skin object that is already shared, so SetSharedSkin need not be called
        // again.
        if (skins.LoadSkin(name) != TSkinTable::LoadResult::Loaded) {
            QTextStream(stderr) << skins.LastError() << "\n";
            return 1;
        }
        TfrmContactImport dialog(store, nullptr);
        dialog.show();
        chooser.path = csv;
        dialog.sbSelImportFile->click();
        dialog.scrFields->setValue(2);
        QApplication::processEvents();
        // The page with the menu popped up beside the fourth row.
        QImage page = dialog.grab().toImage();
        page.save(out + "/" + name + "-import.png");
        dialog.MappingCellClick(3);
        QApplication::processEvents();
        const QPixmap menu = dialog.pmField->grab();
        const QPoint at = dialog.mapFromGlobal(dialog.pmField->pos());
        // The menu is a window of its own and missing from the page's grab. The canvas grows to
        // hold both: a page 600 wide with a 120 wide menu at x 550 needs 670.
        QImage combined(qMax(page.width(), at.x() + menu.width()), qMax(page.height(), at.y() + menu.height()),
                        QImage::Format_ARGB32);
        // A new QImage has undefined pixels, and the area beside the page is not painted by either
        // draw call.
        combined.fill(Qt::transparent);
        QPainter painter(&combined);
        painter.drawImage(0, 0, page);
        painter.drawPixmap(at, menu);
        // The painter would otherwise stay active on the image while it is saved below.
        painter.end();
        dialog.pmField->hide();
        combined.save(out + "/" + name + "-menu.png");
        chooser.path = vcf;
        dialog.sbSelImportFile->click();
        QApplication::processEvents();
        dialog.grab().save(out + "/" + name + "-vcard.png");

        dialog.pgImportExport->setCurrentIndex(TfrmContactImport::ExportPage);
        dialog.findChild<QRadioButton*>(QStringLiteral("rbExportFormat1"))->click();
        // No export is started here, so nothing needs to exist at this path.
        chooser.path = QStringLiteral("/home/user/文档/通讯录");
        dialog.sbSelExportFile->click();
        QApplication::processEvents();
        dialog.grab().save(out + "/" + name + "-export.png");
        dialog.findChild<QRadioButton*>(QStringLiteral("rbExportFormat2"))->click();
        dialog.chkCurrentGroup->setChecked(true);
        QApplication::processEvents();
        dialog.grab().save(out + "/" + name + "-export-vcard.png");
    }
    // skin and skins are locals, so the shared pointer is cleared before they go.
    SetSharedSkin(nullptr);
    return 0;
}
