#include "ui/dialogs/LoginForm.h"

#include "core/Config.h"
#include "core/Global.h"
#include "skins/SkinData.h"
#include "skins/SkinFile.h"
#include "ui/dialogs/DialogButtons.h"
#include "ui/dialogs/PasswordEdit.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace nimbrel {

namespace {

// The skin file named by configuration slot 2, or an empty text when there is
// none to load. A name is a plain file name: one that walks into other
// folders is not a skin.
QString ConfiguredSkinFile()
{
    if (!Global().config)
        return {};
    const QString name = Global().config->GetProp(slot::SkinName).GetText().trimmed();
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.startsWith(QLatin1Char('.')))
        return {};
    const QString path = Global().resourceFolder + QStringLiteral("Skin/") + name + QStringLiteral(".skn");
    return QFileInfo(path).isFile() ? path : QString();
}

} // namespace

TfrmLogin::TfrmLogin(const QString& initialPassword, bool showInitialPassword, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_skin(std::make_unique<TSkinData>())
{
    setObjectName(QStringLiteral("frmUserFirst"));
    // Created before the main window, so with a skin data object of its own.
    // An unreadable skin file leaves the built-in look.
    if (const QString file = ConfiguredSkinFile(); !file.isEmpty()) {
        try {
            m_skin->LoadFromFile(file);
        } catch (const SkinFileError&) {
        }
    }
    m_skin->ApplyTo(this, true);
    // The program's icon, as the main window wears it: without one a window
    // manager shows a blank or generic icon on the first window the user sees.
    setWindowIcon(m_skin->Icon(QStringLiteral("app")));
    setWindowTitle(QStringLiteral("登录"));
    setModal(true);

    const PasswordRow row = MakePasswordRow(this);
    Label1 = row.caption;
    editPassword = row.edit;
    lblMsg = row.message;
    lblInitPW = new QLabel(QStringLiteral("初始密码：") + initialPassword, this);
    lblInitPW->setObjectName(QStringLiteral("lblInitPW"));
    for (QLabel* l : {lblMsg, lblInitPW})
        l->setStyleSheet(QStringLiteral("color: #800000;"));
    lblInitPW->setVisible(showInitialPassword);
    // Keep the window the same size whether or not the messages show.
    KeepSpaceWhenHidden(lblInitPW);

    chkAutoLogin = new QCheckBox(QStringLiteral("自动登录"), this);
    chkAutoLogin->setVisible(false);

    btnOk = NewDialogButton(QStringLiteral("登录"), QStringLiteral("btnOk"), this);
    btnClose = NewDialogButton(QStringLiteral("取消"), QStringLiteral("btnClose"), this);

    row.grid->addWidget(lblInitPW, 2, 1);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 20, 24, 16);
    root->setSpacing(16);
    root->addLayout(row.grid);
    root->addLayout(NewButtonRow({btnOk, btnClose}));
    setFixedSize(sizeHint().expandedTo(QSize(340, 0)));

    connect(editPassword, &QLineEdit::textChanged, this, &TfrmLogin::editPasswordChange);
    connect(editPassword, &QLineEdit::returnPressed, this, &TfrmLogin::btnOkClick);
    connect(btnOk, &QPushButton::clicked, this, &TfrmLogin::btnOkClick);
    connect(btnClose, &QPushButton::clicked, this, &TfrmLogin::btnCloseClick);
    SetDialogKeys(*this, btnOk, btnClose);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

TfrmLogin::~TfrmLogin() { ScrubPassword(); }

QString TfrmLogin::PasswordText() const { return editPassword->text(); }

void TfrmLogin::ShowPasswordError() { lblMsg->setVisible(true); }

void TfrmLogin::ScrubPassword()
{
    if (!editPassword)
        return;
    const QSignalBlocker block(editPassword);
    ScrubPasswordEdit(editPassword);
}

void TfrmLogin::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    FocusPasswordEdit(this, editPassword);
}

void TfrmLogin::editPasswordChange() { lblMsg->setVisible(false); }

void TfrmLogin::btnOkClick() { accept(); }

void TfrmLogin::btnCloseClick() { reject(); }

} // namespace nimbrel
