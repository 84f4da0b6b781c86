// The password box page inside a stand-in of the main window, filled with a
// few sample entries, for looking at it in a skin:
//   passbox_demo <Skin folder> <skin name> <out.png> [--shown] [--category] [--search] [--menu]
//                [--generator | --import FILE | --export]
// The last three show that dialog of the page instead of the page. It works in a temporary data folder and leaves nothing behind.

#include "passbox/PassboxDialogs.h"
#include "passbox/PassboxForm.h"

#include "core/Global.h"
#include "core/Password.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "skins/SkinTable.h"
#include "ui/widgets/DataTreeView.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

using namespace nimbrel;

namespace {

// One entry to show; category is the index of a child of the tree's root, and the texts are UTF-8.
struct Sample {
    int category;
    const char* title;
    const char* account;
    const char* password;
    const char* url;
    const char* note;
};

// Enters the sample through the form's own edits, found by object name, rather than writing to the
// node. The category must exist and the names must match the form's, because the pointers are used
// unchecked.
void AddSample(TfrmPassbox& form, const Sample& s)
{
    TDataTreeNode* parent = form.Tree()->DataModel()->Root()->Child(s.category);
    form.Tree()->Navigate(parent->GetIndex());
    form.Tree()->CreateNode(parent, QStringLiteral("标题"), true, NodeKind::Item, passbox::kColumnCount);
    form.findChild<QLineEdit*>(QStringLiteral("editSecretName"))->setText(QString::fromUtf8(s.title));
    form.findChild<QLineEdit*>(QStringLiteral("editUserName"))->setText(QString::fromUtf8(s.account));
    form.findChild<QLineEdit*>(QStringLiteral("editPassword"))->setText(QString::fromUtf8(s.password));
    form.findChild<QLineEdit*>(QStringLiteral("editUrl"))->setText(QString::fromUtf8(s.url));
    form.findChild<QPlainTextEdit*>(QStringLiteral("editMemo"))->setPlainText(QString::fromUtf8(s.note));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The three required arguments plus the program name make four. QApplication is constructed
    // first, as it removes the options Qt itself understands from argc and argv.
    if (argc < 4) {
        qWarning("usage: passbox_demo <Skin folder> <skin name> <out.png> [--shown] [--category] [--search] [--menu]");
        return 2;
    }
    const QStringList args = app.arguments();

    TDataTable config;
    config.SetPropCount(60);
    TSkinData skin;
    TSkinTable skins(config, skin, QString::fromLocal8Bit(argv[1]));
    skins.LoadTable();
    // A skin that fails to load only gives a warning; the picture is still made.
    if (skins.LoadSkin(QString::fromLocal8Bit(argv[2])) != TSkinTable::LoadResult::Loaded)
        qWarning("skin not loaded: %s", qPrintable(skins.LastError()));
    SetSharedSkin(&skin, &skins);

    // Declared before the window and the view, so the folder is removed only after both are gone.
    QTemporaryDir dir;
    SetFolders(dir.path(), dir.path());
    QDir().mkpath(Global().dataFolder);
    // The folders, salt and session key are all set before the form is created and entries are
    // added.
    Global().passwordSalt = QStringLiteral("demo-salt");
    DeriveSessionKey(QStringLiteral("demo-password"));

    QWidget window;
    window.setObjectName(QStringLiteral("frmMain"));
    // Lets a style sheet paint the background of this plain widget.
    window.setAttribute(Qt::WA_StyledBackground);
    window.resize(789, 560);
    skin.ApplyTo(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(4, 4, 4, 4);
    auto* pages = new QTabWidget(&window);
    pages->setObjectName(QStringLiteral("pgMain"));
    layout->addWidget(pages);
    // An empty page that only supplies the neighbouring tab; the password box is page 1.
    pages->addTab(new QWidget, QStringLiteral("     通讯录     "));
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pages->addTab(page, QStringLiteral("     密码箱     "));
    pages->setCurrentIndex(1);

    std::unique_ptr<IHostedView> view = MakePassboxView(page);
    pageLayout->addWidget(view->Widget());
    // The cast is unchecked and relies on MakePassboxView returning a TfrmPassbox. The reference
    // is valid until view.reset().
    auto& form = *static_cast<TfrmPassbox*>(view->Widget());

    // Categories 0, 1 and 3 are used, so the tree's root needs at least four children before this
    // runs.
    const Sample samples[] = {
        {0, "淘宝", "zhang.wei@example.cn", "Tb#2024-safe", "https://www.taobao.example", "收货地址：北京市海淀区"},
        {0, "豆瓣", "zhangwei", "douban!88", "https://www.douban.example", ""},
        {1, "工作邮箱", "wei.zhang@corp.example", "Corp-Mail-7", "https://mail.corp.example",
         "每 90 天需要更换一次密码。\n客服电话 400-000-0000"},
        {1, "个人邮箱", "zw1988@mail.example", "p3rs0nal", "https://mail.example", ""},
        {3, "Photoshop", "zhang.wei@example.cn", "Adobe*2023", "https://account.adobe.example", "序列号在发票上"},
    };
    for (const Sample& s : samples)
        AddSample(form, s);
    // The first child of category 1, kept as the default selection and as the row whose menu
    // --menu opens.
    TDataTreeNode* work = form.Tree()->DataModel()->Root()->Child(1)->Child(0);
    form.Tree()->expandAll();
    if (args.contains(QStringLiteral("--category")))
        form.Tree()->SelectNode(form.Tree()->DataModel()->Root()->Child(1));
    else
        form.Tree()->SelectNode(work);
    if (args.contains(QStringLiteral("--shown")))
        form.findChild<QCheckBox*>(QStringLiteral("chkDisplayPass"))->setChecked(true);
    if (args.contains(QStringLiteral("--search"))) {
        form.sbQueryClick();
        form.findChild<QLineEdit*>(QStringLiteral("editQueryName"))->setText(QStringLiteral("zhang"));
    }

    window.show();
    form.Tree()->setFocus();
    const QString out = QString::fromLocal8Bit(argv[3]);
    // At most one dialog is made: --generator wins over --export, and --export over --import.
    // Without one, the page itself is pictured.
    std::unique_ptr<QDialog> dialog;
    if (args.contains(QStringLiteral("--generator"))) {
        dialog = std::make_unique<TfrmPasswordGenerator>(&window, args.contains(QStringLiteral("--shown")));
    } else if (args.contains(QStringLiteral("--export"))) {
        auto exporter = std::make_unique<TfrmPassboxExport>(form.Store(), &window);
        exporter->editFile->setText(QDir::home().filePath(QStringLiteral("密码箱.csv")));
        dialog = std::move(exporter);
    } else if (const qsizetype at = args.indexOf(QStringLiteral("--import")); at > 0 && at + 1 < args.size()) {
        auto importer = std::make_unique<TfrmPassboxImport>(form.Store(), &window);
        importer->editFile->setText(args[at + 1]);
        // The path is put into the edit first, then the load is called explicitly so that the
        // picture shows the file's contents.
        importer->LoadFile();
        dialog = std::move(importer);
    }
    if (dialog) {
        dialog->show();
        // The delay gives the event loop time to lay out and paint before the grab. Capturing by
        // reference works because exec() keeps this scope alive until quit().
        QTimer::singleShot(300, [&] {
            dialog->grab().save(out);
            app.quit();
        });
        const int rc = app.exec();
        // The dialog goes first because the import and export ones were built on the form's store.
        // The shared skin is cleared last, before the local skin objects it points to are
        // destroyed.
        dialog.reset();
        view.reset();
        SetSharedSkin(nullptr);
        return rc;
    }
    QTimer::singleShot(300, [&] {
        if (args.contains(QStringLiteral("--menu"))) {
            const QRect r = form.Tree()->visualRect(form.Tree()->DataModel()->IndexOf(work));
            form.tvTypeContextPopup(r.center());
            // A second wait, begun once the popup call has returned, lets the menu appear before
            // it is grabbed.
            QTimer::singleShot(300, [&] {
                // The menu is a window of its own: compose it onto the grab.
                QPixmap shot = window.grab();
                QPainter painter(&shot);
                // The menu's position is in screen coordinates. With the window's origin at (100,
                // 80) and the menu at (340, 300), it is drawn at (240, 220).
                painter.drawPixmap(window.mapFromGlobal(form.findChild<QMenu*>(QStringLiteral("pmType"))->pos()),
                                   form.findChild<QMenu*>(QStringLiteral("pmType"))->grab());
                // Painting must be finished before the pixmap is saved.
                painter.end();
                shot.save(out);
                form.findChild<QMenu*>(QStringLiteral("pmType"))->hide();
                app.quit();
            });
            // Keeps the plain grab below from running; the inner timer saves the picture and
            // quits.
            return;
        }
        window.grab().save(out);
        app.quit();
    });
    const int rc = app.exec();
    view.reset();
    SetSharedSkin(nullptr);
    return rc;
}
