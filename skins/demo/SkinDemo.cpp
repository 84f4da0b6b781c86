// Shows every widget kind the skins style, in the main window's frame, so a
// skin can be looked at (and screenshot) as a whole.

#include "core/DataTable.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "skins/SkinTable.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

using namespace nimbrel;

namespace {

// Makes one title bar button of fixed size, 19 pixels high, and leaves its place to the caller,
// since the title bar has no layout. The object name is how --hover finds the button, and it must
// be Latin-1 text. NoFocus keeps Tab and clicks from moving the keyboard focus onto it.
QToolButton* TitleButton(QWidget* parent, const char* name, int width, const QString& hint)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFixedSize(width, 19);
    b->setToolTip(hint);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// Builds the first tab: a contact tree on the left, and a form, options, memo and buttons on the
// right. Widgets of one kind are set to different states, such as checked, disabled or pressed, so
// one screenshot shows them side by side. The page belongs to parent, and the widgets below it go
// with it.
QWidget* ContactsPage(TSkinData& skin, QWidget* parent)
{
    auto* page = new QWidget(parent);
    auto* split = new QSplitter(page);
    auto* left = new QWidget(split);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(8, 8, 4, 8);
    leftLayout->setSpacing(8);
    auto* search = new QLineEdit(left);
    search->setPlaceholderText(QStringLiteral("搜索"));
    search->addAction(skin.Icon(QStringLiteral("search")), QLineEdit::LeadingPosition);
    // The shared colours can be absent, so the pointer is tested first, and nullopt then stands
    // for no colour from the skin. SetSharedSkin has to run before this page is built, or the box
    // would miss the skin's search background.
    ApplySearchBoxColor(search, SharedSkinColors() ? std::optional<QColor>(SharedSkinColors()->searchBackground)
                                                   : std::nullopt);
    leftLayout->addWidget(search);
    auto* tree = new QTreeWidget(left);
    tree->setHeaderHidden(true);
    const QIcon folder = skin.Icon(QStringLiteral("folder"));
    const QIcon person = skin.Icon(QStringLiteral("person"));
    const char* groups[] = {"家人", "同事", "朋友", "客户"};
    const char* names[] = {"张伟", "王芳", "李娜", "刘洋", "陈静"};
    QTreeWidgetItem* pick = nullptr;
    for (int g = 0; g < 4; ++g) {
        auto* gi = new QTreeWidgetItem(tree, {QString::fromUtf8(groups[g])});
        gi->setIcon(0, folder);
        for (int n = 0; n < (g == 1 ? 5 : 2); ++n) {
            // The shift by g makes each group start at another name. For g = 1 the indexes run 1,
            // 2, 3, 4, 0, so the row taken as pick, n = 2, is names[3].
            auto* ni = new QTreeWidgetItem(gi, {QString::fromUtf8(names[(n + g) % 5])});
            ni->setIcon(0, person);
            if (g == 1 && n == 2)
                pick = ni;
        }
    }
    auto* sub = new QTreeWidgetItem(tree->topLevelItem(1), {QStringLiteral("项目组")});
    sub->setIcon(0, folder);
    // Two groups are opened and the last two stay closed, so both branch states are in view. The
    // selected row lies in an opened group, where it can be seen.
    tree->expandItem(tree->topLevelItem(1));
    tree->expandItem(tree->topLevelItem(0));
    tree->setCurrentItem(pick);
    leftLayout->addWidget(tree, 1);

    auto* right = new QWidget(split);
    auto* grid = new QVBoxLayout(right);
    grid->setContentsMargins(4, 8, 8, 8);
    grid->setSpacing(8);
    auto* gbInfo = new QGroupBox(QStringLiteral("基本信息"), right);
    auto* form = new QFormLayout(gbInfo);
    form->setHorizontalSpacing(8);
    form->setVerticalSpacing(8);
    auto* name = new QLineEdit(QStringLiteral("李娜"), gbInfo);
    form->addRow(QStringLiteral("姓名："), name);
    form->addRow(QStringLiteral("手机："), new QLineEdit(QStringLiteral("138 0000 1234"), gbInfo));
    auto* disabled = new QLineEdit(QStringLiteral("不可编辑"), gbInfo);
    disabled->setEnabled(false);
    form->addRow(QStringLiteral("单位："), disabled);
    auto* combo = new QComboBox(gbInfo);
    combo->addItems({QStringLiteral("同事"), QStringLiteral("家人"), QStringLiteral("朋友")});
    form->addRow(QStringLiteral("分组："), combo);
    auto* lock = new QSpinBox(gbInfo);
    lock->setRange(1, 30);
    lock->setValue(5);
    lock->setSuffix(QStringLiteral(" 分钟"));
    form->addRow(QStringLiteral("锁定："), lock);
    grid->addWidget(gbInfo);

    auto* gbOpt = new QGroupBox(QStringLiteral("选项"), right);
    auto* opt = new QVBoxLayout(gbOpt);
    opt->setSpacing(4);
    auto* row1 = new QHBoxLayout;
    auto* c1 = new QCheckBox(QStringLiteral("开机时启动"), gbOpt);
    c1->setChecked(true);
    auto* c2 = new QCheckBox(QStringLiteral("总在最前"), gbOpt);
    auto* c3 = new QCheckBox(QStringLiteral("自动登录"), gbOpt);
    c3->setChecked(true);
    c3->setEnabled(false);
    row1->addWidget(c1);
    row1->addWidget(c2);
    row1->addWidget(c3);
    row1->addStretch();
    opt->addLayout(row1);
    auto* row2 = new QHBoxLayout;
    // Radio buttons with the same parent exclude each other, so these three form one choice
    // without a QButtonGroup. Giving one of them another parent would take it out of the choice.
    auto* r1 = new QRadioButton(QStringLiteral("覆盖"), gbOpt);
    auto* r2 = new QRadioButton(QStringLiteral("跳过"), gbOpt);
    r2->setChecked(true);
    auto* r3 = new QRadioButton(QStringLiteral("改名"), gbOpt);
    r3->setEnabled(false);
    row2->addWidget(r1);
    row2->addWidget(r2);
    row2->addWidget(r3);
    row2->addStretch();
    opt->addLayout(row2);
    auto* row3 = new QHBoxLayout;
    row3->addWidget(new QLabel(QStringLiteral("透明度："), gbOpt));
    auto* trb = new QSlider(Qt::Horizontal, gbOpt);
    trb->setRange(0, 255);
    trb->setValue(200);
    row3->addWidget(trb, 1);
    opt->addLayout(row3);
    auto* gg = new QProgressBar(gbOpt);
    gg->setValue(62);
    opt->addWidget(gg);
    grid->addWidget(gbOpt);

    auto* memo = new QPlainTextEdit(right);
    memo->setPlainText(QStringLiteral("备注：\n每周一上午例会。\n生日 3 月 12 日。\n第四行\n第五行\n第六行\n第七行"));
    grid->addWidget(memo, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* hovered = new QPushButton(QStringLiteral("悬停"), right);
    // The name gives --hover a target on this page: --hover btnHover draws this button as if the
    // pointer were on it.
    hovered->setObjectName(QStringLiteral("btnHover"));
    auto* imp = new QPushButton(skin.Icon(QStringLiteral("import")), QStringLiteral("导入"), right);
    auto* exp = new QPushButton(skin.Icon(QStringLiteral("export")), QStringLiteral("导出"), right);
    auto* pressed = new QPushButton(QStringLiteral("按下"), right);
    // setDown draws the button pressed without a click and without emitting pressed(), and it
    // stays so until something raises it.
    pressed->setDown(true);
    auto* off = new QPushButton(QStringLiteral("禁用"), right);
    off->setEnabled(false);
    auto* ok = new QPushButton(QStringLiteral("确定"), right);
    ok->setDefault(true);
    buttons->addWidget(imp);
    buttons->addWidget(exp);
    buttons->addStretch();
    buttons->addWidget(hovered);
    buttons->addWidget(pressed);
    buttons->addWidget(off);
    buttons->addWidget(ok);
    grid->addLayout(buttons);

    split->addWidget(left);
    split->addWidget(right);
    split->setSizes({250, 500});
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(split);
    return page;
}

} // namespace

// Loads the named skin, builds the window by hand and then applies the options that change its
// look. The order matters: the shared skin is set before the widgets that read it, and the hover
// and menu options come after show().
int main(int argc, char** argv)
{
    // QApplication takes the options Qt knows out of argc and argv, so the count below and argv[1]
    // and argv[2] are read after it.
    QApplication app(argc, argv);
    if (argc < 3) {
        qWarning("usage: skin_demo <Skin folder> <skin name> [--menu] [--locked] [--maximized] [--hover <object>]");
        return 2;
    }
    const bool showMenu = app.arguments().contains(QStringLiteral("--menu"));
    const bool locked = app.arguments().contains(QStringLiteral("--locked"));

    TDataTable config;
    config.SetPropCount(60);
    TSkinData skin;
    TSkinTable skins(config, skin, QString::fromLocal8Bit(argv[1]));
    skins.LoadTable();
    // A failed load is reported and the demo goes on, so a window still opens; the exit code does
    // not tell of it.
    if (skins.LoadSkin(QString::fromLocal8Bit(argv[2])) != TSkinTable::LoadResult::Loaded)
        qWarning("skin not loaded: %s", qPrintable(skins.LastError()));
    // The shared skin is handed raw pointers to locals of main. Both are declared before the
    // window, so they outlive its widgets.
    SetSharedSkin(&skin, &skins);

    QWidget window;
    window.setObjectName(QStringLiteral("frmMain"));
    window.setWindowFlag(Qt::FramelessWindowHint);
    window.resize(789, 587);
    skin.ApplyTo(&window);

    auto* title = new QWidget(&window);
    title->setObjectName(QStringLiteral("pnlTitle"));
    title->setAttribute(Qt::WA_StyledBackground);
    title->setGeometry(1, 1, 787, 26);
    auto* icon = new QLabel(title);
    icon->setObjectName(QStringLiteral("Image1"));
    icon->setGeometry(6, 5, 16, 16);
    auto* caption = new QLabel(QStringLiteral("Nimbrel"), title);
    caption->setObjectName(QStringLiteral("lblTitle"));
    caption->setGeometry(26, 0, 300, 26);
    // Buttons are placed from right to left, each overlapping its neighbour by one pixel, which
    // puts two borders on one line: close at 742, maximize at 742 - 28 + 1 = 715, minimize at 688
    // and the menu at 659.
    int x = 787 - 40 - 5;
    auto* close = TitleButton(title, "btnClose", 40, QStringLiteral("关闭窗口"));
    close->move(x, 0);
    auto* max = TitleButton(title, "btnMaximize", 28, QStringLiteral("最大化"));
    x = x - 28 + 1;
    max->move(x, 0);
    SetSkinElement(max, QStringLiteral("maximizebutton2"));
    auto* min = TitleButton(title, "btnMinimize", 28, QStringLiteral("最小化"));
    x = x - 28 + 1;
    min->move(x, 0);
    auto* menuButton = TitleButton(title, "btnMenu", 30, QStringLiteral("主菜单"));
    x = x - 30 + 1;
    menuButton->move(x, 0);

    auto* pg = new QTabWidget(&window);
    pg->setObjectName(QStringLiteral("pgMain"));
    pg->setGeometry(6, 31, 777, 532);
    pg->addTab(ContactsPage(skin, pg), QStringLiteral("     通讯录     "));
    auto* second = new QWidget(pg);
    pg->addTab(second, QStringLiteral("     密码箱     "));

    auto* corner = new QLabel(&window);
    corner->setObjectName(QStringLiteral("lblCorner"));
    corner->setGeometry(789 - 14, 587 - 14, 14, 14);

    if (locked) {
        auto* panel = new QFrame(&window);
        panel->setObjectName(QStringLiteral("pnlPassword"));
        // The panel covers the tab page and leaves the 24-pixel strip of tabs free: it starts at
        // 31 + 24 = 55 and ends at 562, one pixel inside the tab widget's 563. Being created after
        // the tab widget, it lies on top of it.
        panel->setGeometry(7, 31 + 24, 775, 507);
        auto* lay = new QVBoxLayout(panel);
        lay->addStretch();
        auto* msg = new QLabel(QStringLiteral("密码错误，请重新输入！"), panel);
        msg->setObjectName(QStringLiteral("lblMsg"));
        msg->setAlignment(Qt::AlignCenter);
        lay->addWidget(msg);
        auto* h = new QHBoxLayout;
        h->addStretch();
        auto* key = new QLabel(panel);
        key->setPixmap(skin.Icon(QStringLiteral("lock")).pixmap(32, 32));
        h->addWidget(key);
        auto* pw = new QLineEdit(panel);
        pw->setEchoMode(QLineEdit::Password);
        pw->setFixedWidth(200);
        h->addWidget(pw);
        h->addStretch();
        lay->addLayout(h);
        lay->addStretch();
    }

    // The menu is a local that also has a parent. Declared after the window, it is destroyed first
    // and takes itself out of the window's children, so it is not deleted twice.
    QMenu menu(&window);
    menu.addAction(QStringLiteral("选项..."));
    menu.addAction(QStringLiteral("数据备份..."));
    auto* onTop = menu.addAction(QStringLiteral("总在最前"));
    onTop->setCheckable(true);
    onTop->setChecked(true);
    QMenu* skinMenu = menu.addMenu(QStringLiteral("皮肤"));
    auto* group = new QActionGroup(skinMenu);
    for (int i = 0; i < skins.RowCount(); ++i) {
        auto* a = skinMenu->addAction(skins.Table().GetItem(i)->Text(1));
        a->setCheckable(true);
        // An action group is exclusive by default, so one skin at most stays checked. A
        // CheckedEntry outside the rows would leave all of them unchecked.
        a->setChecked(i == skins.CheckedEntry());
        group->addAction(a);
    }
    menu.addSeparator();
    menu.addAction(QStringLiteral("在线升级..."));
    menu.addAction(QStringLiteral("帮助"))->setEnabled(false);
    menu.addAction(QStringLiteral("关于..."));
    menu.addSeparator();
    menu.addAction(QStringLiteral("退出"));
    QObject::connect(menuButton, &QToolButton::clicked, [&] {
        menu.popup(menuButton->mapToGlobal(QPoint(0, menuButton->height())));
    });

    // Looks that need the pointer: --hover <object name> shows one widget as if
    // the pointer were on it; --maximized shows the restore glyph.
    const int hoverAt = app.arguments().indexOf(QStringLiteral("--hover"));
    if (app.arguments().contains(QStringLiteral("--maximized")))
        SetSkinElement(max, QStringLiteral("restorebutton2"));

    window.move(20, 20);
    window.show();
    // indexOf gives -1 when the option is absent, and index 0 is the program itself, so a real
    // option is above 0. The second test makes sure a name follows it; a name that matches no
    // widget changes nothing.
    if (hoverAt > 0 && hoverAt + 1 < app.arguments().size())
        if (auto* w = window.findChild<QWidget*>(app.arguments()[hoverAt + 1])) {
            // Setting the attribute sends no enter event, so update() has to ask for the repaint
            // that shows the hover look.
            w->setAttribute(Qt::WA_UnderMouse, true);
            w->update();
        }
    // These timers start to fire once app.exec() runs. The submenu waits another 200 ms because
    // its place is worked out from the shown menu: 4 pixels inside the right edge, level with its
    // own entry.
    if (showMenu)
        QTimer::singleShot(300, [&] {
            menu.popup(menuButton->mapToGlobal(QPoint(0, menuButton->height())));
            QTimer::singleShot(200, [&] {
                skinMenu->popup(menu.mapToGlobal(QPoint(menu.width() - 4, menu.actionGeometry(skinMenu->menuAction()).top())));
                menu.setActiveAction(skinMenu->menuAction());
            });
        });
    // --dialog: a modal-style dialog of the kind the options window is, and a
    // message box, both parented to the window so they take its skin.
    if (app.arguments().contains(QStringLiteral("--dialog"))) {
        // show() is used in place of exec(), so the dialog and the message box stay open together
        // and main goes on to the event loop.
        auto* dialog = new QDialog(&window);
        dialog->setWindowTitle(QStringLiteral("选项"));
        dialog->resize(420, 330);
        auto* tabs = new QTabWidget(dialog);
        auto* general = new QWidget;
        auto* g = new QVBoxLayout(general);
        auto* gb = new QGroupBox(QStringLiteral("常规"), general);
        auto* f = new QFormLayout(gb);
        auto* cb = new QComboBox(gb);
        cb->addItems({QStringLiteral("1"), QStringLiteral("5"), QStringLiteral("10"), QStringLiteral("30")});
        f->addRow(QStringLiteral("锁定时间（分钟）："), cb);
        auto* lang = new QComboBox(gb);
        lang->addItem(QStringLiteral("简体中文"));
        lang->setEnabled(false);
        f->addRow(QStringLiteral("界面语言："), lang);
        f->addRow(QString(), new QCheckBox(QStringLiteral("开机时启动"), gb));
        auto* tr = new QCheckBox(QStringLiteral("窗口透明"), gb);
        tr->setChecked(true);
        f->addRow(QString(), tr);
        auto* s2 = new QSlider(Qt::Horizontal, gb);
        s2->setRange(0, 255);
        s2->setValue(230);
        f->addRow(QStringLiteral("透明度："), s2);
        g->addWidget(gb);
        g->addStretch();
        tabs->addTab(general, QStringLiteral("  常规  "));
        tabs->addTab(new QWidget, QStringLiteral("  密码  "));
        auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
        box->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
        box->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
        auto* dl = new QVBoxLayout(dialog);
        dl->setContentsMargins(12, 12, 12, 12);
        dl->addWidget(tabs);
        dl->addWidget(box);
        // Offsets are taken from the window, so with it at 20,20 the dialog opens at 80,110 and
        // the message box at 520,400, apart from each other.
        dialog->move(window.pos() + QPoint(60, 90));
        dialog->show();
        auto* msg = new QMessageBox(QMessageBox::Question, QStringLiteral("请确认"),
                                    QStringLiteral("确定要删除选中的联系人吗？"),
                                    QMessageBox::Yes | QMessageBox::No, &window);
        msg->button(QMessageBox::Yes)->setText(QStringLiteral("是"));
        msg->button(QMessageBox::No)->setText(QStringLiteral("否"));
        // No as the default means that Enter does not confirm the deletion the text asks about.
        msg->setDefaultButton(QMessageBox::No);
        msg->move(window.pos() + QPoint(500, 380));
        msg->show();
    }
    return app.exec();
}
