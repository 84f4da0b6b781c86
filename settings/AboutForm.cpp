#include "settings/AboutForm.h"

#include "core/Config.h"
#include "core/DataTable.h"
#include "core/Global.h"
#include "platform/Services.h"
#include "platform/Shell.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "ui/dialogs/DialogButtons.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace nimbrel {

// A shorter text is used whole: "2.1" gives "V2.1".
QString AboutVersionText(const QString& versionText) { return QStringLiteral("V") + versionText.left(5); }

TfrmAbout::TfrmAbout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    ApplySkinToForm(this);
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("关于"));
    Global().currentDialog = this;

    imgLogo = new QLabel(this);
    imgLogo->setObjectName(QStringLiteral("imgLogo"));
    imgLogo->setFixedSize(48, 48);
    const QIcon icon = SharedSkin() ? SharedSkin()->Icon(QStringLiteral("app")) : QApplication::windowIcon();
    if (!icon.isNull())
        imgLogo->setPixmap(icon.pixmap(48, 48));

    lblName = new QLabel(kDisplayTitle, this);
    lblName->setObjectName(QStringLiteral("lblName"));
    QFont big = lblName->font();
    big.setPointSizeF(big.pointSizeF() * 1.8);
    big.setBold(true);
    lblName->setFont(big);

    lblVersion = new QLabel(AboutVersionText(Global().versionText), this);
    lblVersion->setObjectName(QStringLiteral("lblVersion"));

    if (Global().config)
        m_webSite = Global().config->GetProp(slot::WebSite).GetText();
    lblWebSite = new QLabel(this);
    lblWebSite->setObjectName(QStringLiteral("lblWebSite"));
    // A link takes the application palette's link blue, whatever the skin;
    // the skin gives this label its accent as text colour, and the link
    // carries that colour itself.
    QString linkStyle;
    if (SharedSkin()) {
        lblWebSite->ensurePolished();
        linkStyle = QStringLiteral(" style=\"color: %1;\"").arg(lblWebSite->palette().color(QPalette::WindowText).name());
    }
    lblWebSite->setText(QStringLiteral("<a href=\"%1\"%2>访问Brellin软件官方网站</a>").arg(m_webSite.toHtmlEscaped(), linkStyle));
    lblWebSite->setTextFormat(Qt::RichText);
    lblWebSite->setOpenExternalLinks(false);
    lblWebSite->setCursor(Qt::PointingHandCursor);
    lblWebSite->setToolTip(m_webSite);
    connect(lblWebSite, &QLabel::linkActivated, this, &TfrmAbout::lblWebSiteClick);

    btnOk = new QPushButton(QStringLiteral("确 定"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setFixedSize(80, 24);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    SetDialogKeys(*this, btnOk, btnOk);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(lblName);
    texts->addWidget(lblVersion);
    texts->addSpacing(8);
    texts->addWidget(lblWebSite);
    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(imgLogo, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(btnOk);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 20, 24, 16);
    root->setSpacing(16);
    root->addLayout(top);
    root->addLayout(bottom);
    setFixedSize(sizeHint().expandedTo(QSize(320, 0)));
}

TfrmAbout::~TfrmAbout()
{
    // Clears the pointer only while it still names this dialog, since a later one may have
    // replaced it.
    if (Global().currentDialog == this)
        Global().currentDialog = nullptr;
}

void TfrmAbout::lblWebSiteClick()
{
    OpenWebPage(m_webSite);   // only web pages; a failed open is ignored
    close();
}

} // namespace nimbrel
