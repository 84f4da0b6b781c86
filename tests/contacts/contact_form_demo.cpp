// Shows the address book page alone in a window, in one of the skins, with a
// few contacts in it, for looking at it (and for screenshots):
//     contact_form_demo [SKIN_FOLDER [SKIN_NAME [PNG [group|search]]]]
// With PNG the page is painted into that file and the program ends; "group"
// selects a group, "search" shows the search box after a miss.
#include "contacts/ContactForm.h"
#include "core/DataTable.h"
#include "core/Global.h"
#include "core/Password.h"
#include "platform/Services.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "skins/SkinTable.h"
#include "ui/widgets/DataTreeView.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

using namespace nimbrel;

// Builds a throwaway address book in a temporary folder, puts the contacts view into a plain
// window under the chosen skin and fills it through the page's own commands. Folders, salt and
// session key are set first because the view opens its store with them, and the shared skin is set
// before the window is skinned. The event loop then runs until the window closes or the picture is
// saved.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    InitPlatformServices();
    const QStringList args = app.arguments();
    const QString skinFolder = args.value(1, QStringLiteral(NIMBREL_BIN_DIR_BUILT "/Skin"));
    const QString skinName = args.value(2, QStringLiteral("Laconic"));
    // Missing arguments give empty strings: without png the window stays open, without state the
    // contact is selected.
    const QString png = args.value(3);
    const QString state = args.value(4);

    QTemporaryDir dir;
    SetFolders(dir.path(), dir.path());
    QDir().mkpath(Global().dataFolder);
    Global().passwordSalt = QStringLiteral("DemoSalt");
    DeriveSessionKey(QStringLiteral("123456"));

    TDataTable config;
    TSkinData skin;
    TSkinTable skins(config, skin, skinFolder);
    skins.LoadTable();
    skins.LoadSkin(skinName);
    SetSharedSkin(&skin, &skins);

    QWidget window;
    window.setWindowTitle(QStringLiteral("通讯录"));
    ApplySkinToForm(&window);
    window.resize(789, 535);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 8, 0, 0);
    // The hooks do nothing but have to be set, since the page disables the import and long-text
    // buttons that have no hook.
    auto view = MakeContactsView(&window, {.importDialog = [](TContactStore&, QWidget*) {},
                                           .editLongText = [](QString&, const QString&) { return false; }});
    layout->addWidget(view->Widget());
    view->ApplySkinColors();

    auto* form = static_cast<TfrmContact*>(view->Widget());
    TDataTable* t = form->Store().Table();
    auto fill = [&](int row, std::initializer_list<std::pair<int, const char*>> cells) {
        for (const auto& [column, text] : cells)
            t->GetItem(row)->GetItem(column).SetText(QString::fromUtf8(text));
    };
    // Row 4 is the contact 张三 of the first-use content. Each pair is a column and its text, so 11
    // gets the mobile number.
    fill(4, {{11, "138 0013 8000"}, {12, "010-6253 1188"}, {15, "zhangsan@example.cn"}, {18, "20451177"},
             {22, "https://zhangsan.example.cn"}, {23, "工程师"}, {24, "北方软件有限公司"}, {36, "研发部"},
             {25, "项目经理"}, {30, "1986-04-12"}, {26, "北京市海淀区中关村大街 27 号"}, {27, "100080"},
             {35, "周末打电话前先发短信"}});
    for (const char* name : {"王小明", "赵丽", "Lucy Chen"}) {
        // Row 1 is a group, so the new contact becomes its child and gets selected, which makes
        // editDetail0 its name field.
        form->PreparePopup(form->Tree()->NodeForRow(1));
        form->muTypeNewNameClick();
        form->findChild<QLineEdit*>(QStringLiteral("editDetail0"))->setText(QString::fromUtf8(name));
    }
    form->pmTypeMenuClose();
    form->Tree()->expandAll();
    form->Tree()->Navigate(state == QLatin1String("group") ? 3 : 4);
    window.show();
    // Idle upkeep as the main window does it.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &window,
                         [&] { view->IdleRefresh(); });
    if (state == QLatin1String("search")) {
        form->sbQueryClick();
        form->findChild<QLineEdit*>(QStringLiteral("editQueryName"))->setText(QStringLiteral("Lucy"));
        form->FindNext(form->findChild<QLineEdit*>(QStringLiteral("editQueryName"))->text());
        // The second call searches on past the single Lucy, which brings up the note for a miss.
        form->FindNext(form->findChild<QLineEdit*>(QStringLiteral("editQueryName"))->text());
    }

    if (!png.isEmpty()) {
        // Fires only once exec() runs, which gives the window time to be laid out and painted
        // before the grab.
        QTimer::singleShot(300, [&] {
            window.grab().save(png);
            app.quit();
        });
    }
    return app.exec();
}
