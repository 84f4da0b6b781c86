#include "settings/ColourEditorForm.h"

#include "core/DataTable.h"
#include "core/Global.h"
#include "platform/MessageBox.h"
#include "skins/SharedSkin.h"
#include "skins/SkinColors.h"
#include "skins/SkinTable.h"
#include "ui/dialogs/DialogButtons.h"

#include <QColorDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace nimbrel {

namespace {
constexpr char kTagProperty[] = "tag";
constexpr char kColorProperty[] = "buttonColor";
} // namespace

TfrmColourEditor::TfrmColourEditor(ColorEditorHost host, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_host(std::move(host))
{
    ApplySkinToForm(this);
    setObjectName(QStringLiteral("frmCommon"));
    setWindowTitle(QStringLiteral("软件设置"));
    Global().currentDialog = this;
    pickColor = [](const QColor& current, QWidget* parent) {
        return QColorDialog::getColor(current, parent, QStringLiteral("选择颜色"));
    };

    pgList = new QTabWidget(this);
    pgList->setObjectName(QStringLiteral("pgList"));
    auto* page = new QWidget;
    pgList->addTab(page, QStringLiteral("   列表   "));
    gbColors = new QGroupBox(QStringLiteral("皮肤颜色"), page);
    gbColors->setObjectName(QStringLiteral("gbColors"));
    gbColors->setProperty("captionHidden", true);
    gbColors->setTitle(QString());
    // The page already draws the frame; the group adds none of its own.
    gbColors->setFlat(true);

    editSkinCaption = new QLineEdit(gbColors);
    editSkinCaption->setObjectName(QStringLiteral("editSkinCaption"));
    editSkinCaption->setFixedHeight(24);

    struct Def {
        QPushButton** member;
        const char* name;
        const char* label;
        int column;
    };
    const Def defs[] = {
        {&cbtnBG, "cbtnBG", "背景", SkinColumn::Background},
        {&cbtnFG, "cbtnFG", "前景", SkinColumn::Foreground},
        {&cbtnListBG, "cbtnListBG", "列表背景", SkinColumn::ListBackground},
        {&cbtnListFG, "cbtnListFG", "列表前景", SkinColumn::ListForeground},
        {&cbtnListCurBG, "cbtnListCurBG", "列表活动背景", SkinColumn::ListActiveBackground},
        {&cbtnListCurFG, "cbtnListCurFG", "列表活动前景", SkinColumn::ListActiveForeground},
        {&cbtnListLine, "cbtnListLine", "列表线条", SkinColumn::ListLines},
        {&cbtnSearchBG, "cbtnSearchBG", "搜索框背景", SkinColumn::SearchBackground},
    };
    auto* grid = new QGridLayout(gbColors);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->addWidget(new QLabel(QStringLiteral("标题"), gbColors), 0, 0);
    grid->addWidget(editSkinCaption, 0, 1, 1, 3);
    int i = 0;
    for (const Def& d : defs) {
        auto* b = new QPushButton(gbColors);
        b->setObjectName(QString::fromLatin1(d.name));
        b->setProperty(kTagProperty, d.column);
        b->setFixedSize(72, 24);
        b->setAutoDefault(false);
        b->setIconSize(QSize(56, 14));
        *d.member = b;
        m_buttons[size_t(i)] = b;
        const int row = 1 + i / 2;
        const int col = (i % 2) * 2;
        grid->addWidget(new QLabel(QString::fromUtf8(d.label), gbColors), row, col);
        grid->addWidget(b, row, col + 1);
        connect(b, &QPushButton::clicked, this, [this, b] { PickFor(b); });
        ++i;
    }
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    auto* pageBox = new QVBoxLayout(page);
    pageBox->setContentsMargins(8, 8, 8, 8);
    pageBox->addWidget(gbColors);
    pageBox->addStretch(1);

    SpeedButton1 = new QPushButton(QStringLiteral("保存"), this);
    SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
    btnClose = new QPushButton(QStringLiteral("关 闭"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    for (QPushButton* b : {SpeedButton1, btnClose}) {
        b->setFixedSize(80, 24);
        b->setAutoDefault(false);
    }
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(SpeedButton1);
    bottom->addSpacing(8);
    bottom->addWidget(btnClose);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(8);
    root->addWidget(pgList, 1);
    root->addLayout(bottom);

    connect(editSkinCaption, &QLineEdit::textChanged, this, &TfrmColourEditor::editSkinCaptionChange);
    connect(SpeedButton1, &QPushButton::clicked, this, &TfrmColourEditor::SpeedButton1Click);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
    SetDialogKeys(*this, SpeedButton1, btnClose);
}

TfrmColourEditor::~TfrmColourEditor()
{
    if (Global().currentDialog == this)
        Global().currentDialog = nullptr;
}

QColor TfrmColourEditor::ButtonColor(const QPushButton* button) { return button->property(kColorProperty).value<QColor>(); }

int TfrmColourEditor::ButtonTag(const QPushButton* button) { return button->property(kTagProperty).toInt(); }

void TfrmColourEditor::SetButtonColor(QPushButton* button, const QColor& color)
{
    button->setProperty(kColorProperty, color);
    QPixmap swatch(button->iconSize());
    swatch.fill(color);
    QPainter p(&swatch);
    p.setPen(QColor(0x80, 0x80, 0x80));
    p.drawRect(swatch.rect().adjusted(0, 0, -1, -1));
    p.end();
    button->setIcon(QIcon(swatch));
    button->setToolTip(color.name(QColor::HexRgb).toUpper());
}

void TfrmColourEditor::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_loading = true;
    TRow* row = m_host.skins ? m_host.skins->CurrentRow() : nullptr;
    editSkinCaption->setEnabled(row);
    for (QPushButton* b : m_buttons)
        b->setEnabled(row);
    SpeedButton1->setEnabled(row);
    if (row) {
        editSkinCaption->setText(row->Text(SkinColumn::Title));
        ShowSkinColors();
    }
    m_loading = false;
}

void TfrmColourEditor::ShowSkinColors()
{
    TRow* row = m_host.skins->CurrentRow();
    for (QPushButton* b : m_buttons)
        SetButtonColor(b, ColorFromSkinValue(row->Value(ButtonTag(b))));
}

void TfrmColourEditor::PickFor(QPushButton* button)
{
    const QColor chosen = pickColor(ButtonColor(button), this);
    if (chosen.isValid() && chosen != ButtonColor(button))
        cbtnListFGChangeColor(button, chosen);
}

void TfrmColourEditor::cbtnListFGChangeColor(QPushButton* button, const QColor& color)
{
    SetButtonColor(button, color);
    if (m_loading || !m_host.skins || !m_host.skins->CurrentRow())
        return;
    m_host.skins->CurrentRow()->GetItem(ButtonTag(button)).SetValue(SkinValueFromColor(color));
    if (m_host.applyViewColors)
        m_host.applyViewColors();
}

void TfrmColourEditor::editSkinCaptionChange()
{
    if (m_loading || !m_host.skins || !m_host.skins->CurrentRow())
        return;
    m_host.skins->CurrentRow()->GetItem(SkinColumn::Title).SetText(editSkinCaption->text());
}

void TfrmColourEditor::SpeedButton1Click()
{
    if (!m_host.skins)
        return;
    try {
        m_host.skins->Save();
    } catch (const DataTableError& e) {
        ShowError(e.userMessage());
        return;
    }
    ShowMsg(QStringLiteral("ok"));
}

} // namespace nimbrel
