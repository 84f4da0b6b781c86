/*
 * Runs the modal dialog that imports contacts from a text or vCard file, exports them, and puts
 * back the data from before an import. Choosing a text file fills m_mapping and the pop-up menu;
 * clicks in the grid change m_mapping through that menu, and the import reads it. Parsing and
 * store work happen in the functions called from here, which report through m_ui and the progress
 * callback. That callback runs the event loop, so m_busy keeps handlers from re-entering a run,
 * and m_closedByLock, set in done(), silences messages, stops an import and makes handlers return
 * early.
 */
#include "contacts/ContactImportForm.h"

#include "contacts/ContactImportExport.h"
#include "contacts/PlatformContactsUi.h"
#include "contacts/VCardImportExport.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "skins/SharedSkin.h"
#include "ui/dialogs/DialogButtons.h"
#include "ui/main/HostedView.h"
#include "ui/dialogs/StoreDialogs.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QTabWidget>

#include <algorithm>
#include <tuple>

namespace nimbrel {

// ---- File choice ----------------------------------------------------------

namespace {

// Holds no state, so the one static instance in RealChooser can serve every call.
class QtContactFileChooser : public IContactFileChooser {
public:
    QString ChooseFile(QWidget* parent, const QString& filter, bool mustExist) override
    {
        // With the import form as parent this is a direct child dialog, which is how done() finds
        // and rejects it when a lock arrives. exec() then returns as cancelled.
        QFileDialog dialog(parent);
        dialog.setWindowTitle(mustExist ? QStringLiteral("选择要导入的文件") : QStringLiteral("选择导出的目标文件"));
        dialog.setNameFilter(filter);
        dialog.setFileMode(mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        dialog.setAcceptMode(mustExist ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        // The export asks its own overwrite question when it starts.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        // An empty string stands for a cancelled choice; both callers test for it.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        return dialog.selectedFiles().constFirst();
    }
};

// A substitute for the real chooser, or null to use the real one. It is not owned: whoever
// installs it keeps it alive while it is set.
IContactFileChooser* g_chooser = nullptr;

IContactFileChooser& RealChooser()
{
    static QtContactFileChooser chooser;
    return chooser;
}

// Messages and questions of the dialog, silent once a lock closed it: the
// lock panel then covers the window and nothing of the address book shows.
class DialogUi : public IContactsUi {
public:
    // Holds a reference to the flag and not its value, so a lock that comes later silences this
    // object too. The flag must outlive it.
    explicit DialogUi(const bool& closedByLock) : m_closedByLock(closedByLock) {}
    void ShowMsg(const QString& text) override
    {
        if (!m_closedByLock)
            m_real.ShowMsg(text);
    }
    // After a lock the answer is No without asking. A lock can also come while the question is
    // open, so a caller has to look at the flag again after a Yes.
    bool Confirm(const QString& text) override { return !m_closedByLock && m_real.Confirm(text); }

private:
    const bool& m_closedByLock;
    PlatformContactsUi m_real;
};

// The progress of a long import in a progress dialog with a cancel button.
// The import stops when the person cancels or when a lock closed the dialog
// (the store is closed then); a stopped import changes nothing.
class ImportProgressDialog : public IImportProgress {
public:
    ImportProgressDialog(QWidget* parent, const TContactStore& store, const bool& closedByLock)
        : m_dialog(QStringLiteral("正在导入联系人……"), QStringLiteral("取 消"), 0, kSteps, parent),
          m_store(store), m_closedByLock(closedByLock)
    {
        m_dialog.setObjectName(QStringLiteral("ggImport"));
        m_dialog.setWindowTitle(kDisplayTitle);
        // Window modality blocks the import form once the progress dialog is visible; until then
        // m_busy alone keeps its buttons from starting something else.
        m_dialog.setWindowModality(Qt::WindowModal);
        m_dialog.setMinimumDuration(400);
        // Reaching the last step neither resets nor hides the dialog; Finish does that at a known
        // moment.
        m_dialog.setAutoClose(false);
        m_dialog.setAutoReset(false);
        // The first setValue starts the clock for the minimum duration, so the 400 ms count from
        // here.
        m_dialog.setValue(0);
    }

    // Hides the dialog for good and stops its delayed show: a message that
    // follows the run must not end up underneath it.
    void Finish()
    {
        // With auto-close off, reset() stops the pending show but leaves a visible dialog on
        // screen, so hide() must follow.
        m_dialog.reset();
        m_dialog.hide();
    }

    // Returns true to go on and false to stop the run. A total of 0 skips the scaling, but events
    // are still processed and a cancel is still noticed.
    bool ImportProgress(qint64 done, qint64 total) override
    {
        // Multiplies before dividing, in 64 bits: 300 of 1200 gives 300 * 1000 / 1200 = 250 steps.
        // Dividing first would stay at 0 until the end.
        if (total > 0)
            m_dialog.setValue(static_cast<int>(done * kSteps / total));
        // Lets the window repaint, the cancel button work and a lock happen.
        QCoreApplication::processEvents();
        // Tested after the events ran, so a cancel or a lock handled just now stops the run in
        // this same call and the closed store is not used further.
        return !m_dialog.wasCanceled() && !m_closedByLock && m_store.IsOpen();
    }

private:
    static constexpr int kSteps = 1000;
    QProgressDialog m_dialog;
    const TContactStore& m_store;
    const bool& m_closedByLock;
};

// The dialog's messages during an import run: the progress dialog goes away
// before any message shows (a short run ends before the progress dialog's
// delay, which would otherwise show it over the result message).
class ImportRunUi : public IContactsUi {
public:
    // progress may be null, when the checks failed and no progress dialog was made; messages then
    // go straight to inner. Neither object is owned, so both must outlive this one.
    ImportRunUi(IContactsUi& inner, ImportProgressDialog* progress) : m_inner(inner), m_progress(progress) {}
    void ShowMsg(const QString& text) override
    {
        FinishProgress();
        m_inner.ShowMsg(text);
    }
    bool Confirm(const QString& text) override
    {
        FinishProgress();
        return m_inner.Confirm(text);
    }

private:
    void FinishProgress()
    {
        if (m_progress)
            m_progress->Finish();
    }
    IContactsUi& m_inner;
    ImportProgressDialog* m_progress;
};

// Geometry of the grid cells inside pnlImport: rows and columns overlap by
// one pixel so neighbouring borders draw as one line.
constexpr int kRowStep = 18;
// One more than kRowStep: row 0 covers pixels 0 to 18 and row 1 starts at 18, on the bottom border
// of row 0.
constexpr int kCellHeight = 19;
constexpr int kCaptionWidth = 96;
// The captions cover pixels 0 to 95, so the field column starts on their right border. It ends at
// 95 + 97 = 192, two pixels before the scroll bar at 208 - 14 = 194.
constexpr int kFieldLeft = 95;
constexpr int kFieldWidth = 97;
constexpr int kScrollWidth = 14;
constexpr int kEditHeight = 22;

// The "..." button beside a file box: a small push button (the skin's
// buttons are wider than that by default).
QPushButton* MakeBrowseButton(QWidget* parent, const QString& name, const QString& tip)
{
    auto* b = new QPushButton(QStringLiteral("..."), parent);
    b->setObjectName(name);
    b->setStyleSheet(QStringLiteral("QPushButton { min-width: 0px; padding: 0px; }"));
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then open
    // the file dialog.
    b->setAutoDefault(false);
    b->setToolTip(tip);
    return b;
}

// A label, a file box and its "..." button on one line. The box keeps its
// right end; it starts later when the label needs the room.
void PlaceFileRow(QLabel* label, int labelLeft, QLineEdit* edit, int editLeft, int top, int editWidth,
                  QPushButton* button)
{
    // The label must take its final size before its width is used. On the import tab the box spans
    // 118 to 353; a label 90 wide at 30 moves its start to max(118, 126) = 126, so the box shrinks
    // to 227 while the button stays at 356.
    label->adjustSize();
    const int right = editLeft + editWidth;
    const int left = std::max(editLeft, labelLeft + label->width() + 6);
    edit->setGeometry(left, top, right - left, kEditHeight);
    label->move(labelLeft, top + (kEditHeight - label->height()) / 2);
    button->setGeometry(right + 3, top, 24, kEditHeight);
}

} // namespace

// Looks the substitute up on each call, so one installed while the dialog is open takes effect at
// the next choice.
IContactFileChooser& ContactFileChooser() { return g_chooser ? *g_chooser : RealChooser(); }

// Saves the chooser in force before replacing it, so scopes can nest as long as they end in
// reverse order. Passing null brings the real dialog back for the length of the scope.
ScopedContactFileChooser::ScopedContactFileChooser(IContactFileChooser* chooser) : m_previous(g_chooser)
{
    g_chooser = chooser;
}

ScopedContactFileChooser::~ScopedContactFileChooser() { g_chooser = m_previous; }

// ---- Entry point ----------------------------------------------------------

void ShowContactImportDialog(TContactStore& store, QWidget* parent)
{
    // The dialog lives on the stack for this one call, so the store only has to outlive the call.
    TfrmContactImport dialog(store, parent);
    dialog.exec();
}

// ---- The dialog -----------------------------------------------------------

TfrmContactImport::TfrmContactImport(TContactStore& store, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_store(store)
{
    // FormCreate.
    ApplySkinToForm(this);
    setObjectName(QStringLiteral("frmContactImport"));
    setWindowTitle(QStringLiteral("通讯录导入导出"));
    setModal(true);
    setFixedSize(436, 408);
    // Made before any handler can run, since they report through m_ui. It refers to the member
    // flag, which done() sets later.
    m_ui = std::make_unique<DialogUi>(m_closedByLock);
    // Must exist before BuildImportTab, because building the grid already draws its rows from this
    // table.
    m_mapping = MakeMappingTable(m_store.FieldSchema());

    spSkinPageControl1 = new QTabWidget(this);
    spSkinPageControl1->setObjectName(QStringLiteral("spSkinPageControl1"));
    spSkinPageControl1->setGeometry(6, 5, 424, 350);
    // Created without a parent; addTab below hands both pages to the tab widget, which then
    // deletes them.
    tabImport = new QWidget;
    tabImport->setObjectName(QStringLiteral("tabImport"));
    tabExport = new QWidget;
    tabExport->setObjectName(QStringLiteral("tabExport"));
    spSkinPageControl1->addTab(tabImport, QStringLiteral("  导入  "));
    spSkinPageControl1->addTab(tabExport, QStringLiteral("  导出  "));

    BuildImportTab();
    BuildExportTab();

    btnDo = new QPushButton(QStringLiteral("导 入"), this);
    btnDo->setObjectName(QStringLiteral("btnDo"));
    btnDo->setGeometry(242, 369, 82, 26);
    btnClose = new QPushButton(QStringLiteral("关 闭"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setGeometry(339, 369, 67, 26);
    btnRecover = new QPushButton(QStringLiteral("恢复为导入前的数据"), this);
    btnRecover->setObjectName(QStringLiteral("btnRecover"));
    btnRecover->setGeometry(27, 369, 157, 26);
    // Keeps Enter from pressing whichever of these buttons has the focus.
    for (QPushButton* b : {btnDo, btnClose, btnRecover})
        b->setAutoDefault(false);

    // Connected only after the buttons exist: adding the first tab already changes the current
    // page, and the slot uses btnDo and btnRecover.
    connect(spSkinPageControl1, &QTabWidget::currentChanged, this, &TfrmContactImport::spSkinPageControl1Change);
    connect(btnDo, &QPushButton::clicked, this, &TfrmContactImport::btnDoClick);
    connect(btnClose, &QPushButton::clicked, this, &TfrmContactImport::btnCloseClick);
    SetDialogKeys(*this, btnDo, btnClose);
    connect(btnRecover, &QPushButton::clicked, this, &TfrmContactImport::btnRecoverClick);

    // Centres on the screen of the parent, not on the parent itself. With an available area of
    // 1920 by 1040 at the origin, the centre (959, 519) less (217, 203) puts the corner at (742,
    // 316). Without a screen the position is left to the system.
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

TfrmContactImport::~TfrmContactImport() = default;

// Lays the page out from top to bottom. Widths that depend on the font are measured with
// adjustSize before positions are worked out from them. The file-field entries of the menu are
// added later, when a file is chosen.
void TfrmContactImport::BuildImportTab()
{
    Label5 = new QLabel(QStringLiteral("要导入的文件："), tabImport);
    editImportFile = new QLineEdit(tabImport);
    editImportFile->setObjectName(QStringLiteral("editImportFile"));
    editImportFile->setReadOnly(true);
    sbSelImportFile = MakeBrowseButton(tabImport, QStringLiteral("sbSelImportFile"), QStringLiteral("选择要导入的文件"));
    PlaceFileRow(Label5, 30, editImportFile, 118, 15, 235, sbSelImportFile);

    Label1 = new QLabel(QStringLiteral("字段对应关系："), tabImport);
    // The width is needed for the position. A label 110 wide gives min(30, 15) = 15 and ends at
    // 125, six pixels before the grid; one of up to 95 stays at 30.
    Label1->adjustSize();
    // Left of the grid, ending a little before it.
    Label1->move(std::min(30, 131 - 6 - Label1->width()), 151);
    Label3 = new QLabel(QStringLiteral("本软件字段"), tabImport);
    Label2 = new QLabel(QStringLiteral("文件字段"), tabImport);
    // Centred over their grid columns.
    for (auto [label, left, width] : {std::tuple{Label3, 131, kCaptionWidth}, std::tuple{Label2, 131 + kFieldLeft, kFieldWidth}}) {
        label->setAlignment(Qt::AlignCenter);
        label->setGeometry(left, 50, width, 18);
    }

    pnlImport = new QWidget(tabImport);
    pnlImport->setObjectName(QStringLiteral("pnlImport"));
    pnlImport->setGeometry(131, 70, 208, 217);
    ScrollBar1 = new QScrollBar(Qt::Vertical, pnlImport);
    ScrollBar1->setObjectName(QStringLiteral("ScrollBar1"));
    ScrollBar1->setGeometry(pnlImport->width() - kScrollWidth, 0, kScrollWidth, pnlImport->height());
    // Positions count from 1, so the data row at the top of the grid is the value minus 1.
    // RefreshMappingGrid sets the real maximum.
    ScrollBar1->setRange(1, 1);
    ScrollBar1->setValue(1);
    ScrollBar1->setSingleStep(1);
    // Needs the scroll bar, whose range it sets and whose value it reads. The bar is connected
    // only afterwards, when all cells exist for the slot to fill.
    BuildMappingGrid();
    ScrollBar1->setPageStep(VisibleRows);
    connect(ScrollBar1, &QScrollBar::valueChanged, this, &TfrmContactImport::ScrollBar1Change);
    // Catches the wheel over the panel itself and over the captions, which pass it up unhandled;
    // the field cells carry their own filter.
    pnlImport->installEventFilter(this);

    Label4 = new QLabel(QStringLiteral("当遇到名称重复的记录："), tabImport);
    rgImportMode = new QWidget(tabImport);
    rgImportMode->setObjectName(QStringLiteral("rgImportMode"));
    auto* modes = new QHBoxLayout(rgImportMode);
    modes->setContentsMargins(0, 0, 0, 0);
    modes->setSpacing(14);
    m_importModes = new QButtonGroup(this);
    const QStringList modeTexts{QStringLiteral("不导入"), QStringLiteral("覆盖"), QStringLiteral("不覆盖")};
    // The button ids are the DuplicatePolicy values, and ImportMode hands them on unchanged, so
    // the order of the texts must stay that of the enum.
    for (int i = 0; i < modeTexts.size(); ++i) {
        auto* b = new QRadioButton(modeTexts[i], rgImportMode);
        b->setObjectName(QStringLiteral("rbImportMode%1").arg(i));
        m_importModes->addButton(b, i);
        modes->addWidget(b, 1);
    }
    // One button is checked from the start, and an exclusive group keeps one checked, so
    // checkedId() does not return -1.
    m_importModes->button(DuplicateSkip)->setChecked(true);
    // The choices follow their label on one line.
    Label4->adjustSize();
    const int modesLeft = std::max(174, 30 + Label4->width() + 8);
    const int modesWidth = std::max(214, rgImportMode->sizeHint().width());
    rgImportMode->setGeometry(modesLeft, 296, modesWidth, 23);
    Label4->move(30, 296 + (23 - Label4->height()) / 2);

    // The menu keeps two fixed entries, the clear item and the separator. Everything from index 2
    // on is a field of the chosen file, and code below relies on that: it deletes from 2 up and
    // takes fewer than 3 entries as no file read.
    pmField = new QMenu(this);
    pmField->setObjectName(QStringLiteral("pmField"));
    muClearItem = pmField->addAction(QStringLiteral("清空该项"));
    muClearItem->setObjectName(QStringLiteral("muClearItem"));
    N2 = pmField->addSeparator();
    N2->setObjectName(QStringLiteral("N2"));
    connect(muClearItem, &QAction::triggered, this, &TfrmContactImport::muClearItemClick);

    connect(sbSelImportFile, &QPushButton::clicked, this, &TfrmContactImport::sbSelImportFileClick);
}

// Builds the export page. The check box is placed under the file box, so it can only be positioned
// after PlaceFileRow has settled where that box starts.
void TfrmContactImport::BuildExportTab()
{
    lblTargetDir = new QLabel(QStringLiteral("选择文件格式："), tabExport);
    lblTargetDir->setObjectName(QStringLiteral("lblTargetDir"));
    lblTargetDir->adjustSize();
    lblTargetDir->move(35, 50 + (66 - lblTargetDir->height()) / 2);
    rgExportFormat = new QGroupBox(tabExport);
    rgExportFormat->setObjectName(QStringLiteral("rgExportFormat"));
    rgExportFormat->setProperty("captionHidden", true);
    rgExportFormat->setGeometry(std::max(130, 35 + lblTargetDir->width() + 8), 50, 207, 66);
    // Two formats to a row: three side by side do not fit the box.
    auto* formats = new QGridLayout(rgExportFormat);
    formats->setContentsMargins(2, 0, 2, 0);
    formats->setVerticalSpacing(6);
    m_exportFormats = new QButtonGroup(this);
    const QStringList formatTexts{QStringLiteral("文本文件"), QStringLiteral("HTML文件"), QStringLiteral("vCard文件")};
    // The ids are the ExportFormat values, so the texts must keep the order of the enum. The grid
    // fills by twos: index 2 goes to row 1, column 0.
    for (int i = 0; i < formatTexts.size(); ++i) {
        auto* b = new QRadioButton(formatTexts[i], rgExportFormat);
        b->setObjectName(QStringLiteral("rbExportFormat%1").arg(i));
        m_exportFormats->addButton(b, i);
        formats->addWidget(b, i / 2, i % 2);
    }
    m_exportFormats->button(ExportFormatText)->setChecked(true);
    // idClicked comes from a click and not from setChecked, so the slot does not run while the
    // page is being built and the widgets it uses are still missing.
    connect(m_exportFormats, &QButtonGroup::idClicked, this, &TfrmContactImport::rgExportFormatClick);

    Label7 = new QLabel(QStringLiteral("导出到文件："), tabExport);
    editExportFile = new QLineEdit(tabExport);
    editExportFile->setObjectName(QStringLiteral("editExportFile"));
    editExportFile->setReadOnly(true);
    sbSelExportFile = MakeBrowseButton(tabExport, QStringLiteral("sbSelExportFile"), QStringLiteral("选择导出的目标文件"));
    PlaceFileRow(Label7, 34, editExportFile, 115, 128, 235, sbSelExportFile);
    connect(sbSelExportFile, &QPushButton::clicked, this, &TfrmContactImport::sbSelExportFileClick);

    // A vCard file can hold one group of the address book: the one selected
    // in the tree (or the group of the selected contact).
    chkCurrentGroup = new QCheckBox(QStringLiteral("仅导出当前分组"), tabExport);
    chkCurrentGroup->setObjectName(QStringLiteral("chkCurrentGroup"));
    chkCurrentGroup->adjustSize();
    chkCurrentGroup->move(editExportFile->x(), 128 + kEditHeight + 12);
    // Text is the format checked at the start, and this choice applies to vCard alone;
    // rgExportFormatClick switches it on and off.
    chkCurrentGroup->setEnabled(false);
}

// Creates a fixed set of labels, VisibleRows captions and as many field cells. Scrolling does not
// move them: ScrollBar1Change writes other rows of the table into the same labels.
void TfrmContactImport::BuildMappingGrid()
{
    // The grid draws like the program's lists: one-pixel lines in the skin's
    // list line colour, the captions on a faint tint of the window surface.
    const std::optional<SkinColors> colors = SharedSkinColors();
    // The fixed colours stand in when there is no shared skin.
    const QColor line = colors ? colors->listLines : QColor(0xD0, 0xD0, 0xD0);
    const QColor panel = colors ? colors->listBackground : QColor(Qt::white);
    const QColor text = colors ? colors->listForeground : QColor(0x1E, 0x22, 0x27);
    const QColor surface = colors ? colors->background : QColor(0xE7, 0xE7, 0xE7);
    // Blends two colours per channel, t being the share of b. With the fallback colours, white and
    // 0xE7 at 0.45 give 255 * 0.55 + 231 * 0.45, about 244, a faint grey.
    const auto mix = [](const QColor& a, const QColor& b, double t) {
        return QColor::fromRgbF(float(a.redF() * (1 - t) + b.redF() * t), float(a.greenF() * (1 - t) + b.greenF() * t),
                                float(a.blueF() * (1 - t) + b.blueF() * t));
    };
    pnlImport->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border: 1px solid %3; }"
                                            "QLabel[fieldCell=\"false\"] { background-color: %4; }"
                                            "QLabel[fieldCell=\"true\"]:hover { background-color: %5; }"
                                            // Greyed while a vCard file (which needs no pairing) is chosen.
                                            "QLabel[fieldCell=\"true\"]:disabled, QLabel[fieldCell=\"false\"]:disabled "
                                            "{ background-color: %6; color: %7; }")
                                 .arg(panel.name(), text.name(), line.name(), mix(panel, surface, 0.45).name(),
                                      mix(panel, surface, 0.3).name(), mix(panel, surface, 0.6).name(),
                                      mix(text, surface, 0.6).name()));
    for (int i = 0; i < VisibleRows; ++i) {
        auto* caption = new QLabel(pnlImport);
        caption->setGeometry(0, kRowStep * i, kCaptionWidth, kCellHeight);
        auto* field = new QLabel(pnlImport);
        field->setGeometry(kFieldLeft, kRowStep * i, kFieldWidth, kCellHeight);
        // Read in two places: the style sheet above picks the colours by it, and eventFilter
        // recognises a clickable cell by it.
        field->setProperty("fieldCell", true);
        caption->setProperty("fieldCell", false);
        field->setCursor(Qt::PointingHandCursor);
        field->installEventFilter(this);
        for (QLabel* cell : {caption, field}) {
            cell->setAlignment(Qt::AlignCenter);
            // The row on screen, not the row of the table; the scroll position is added when the
            // cell is clicked.
            cell->setProperty("tag", i);
        }
        caption->setObjectName(QStringLiteral("lblCaption%1").arg(i));
        field->setObjectName(QStringLiteral("lblField%1").arg(i));
        captionCells[size_t(i)] = caption;
        fieldCells[size_t(i)] = field;
    }
    // The grid shows the captions, and scrolls, before a file is read.
    RefreshMappingGrid();
}

int TfrmContactImport::ImportMode() const { return m_importModes->checkedId(); }
int TfrmContactImport::ExportFormat() const { return m_exportFormats->checkedId(); }

// ---- Showing and closing --------------------------------------------------

void TfrmContactImport::showEvent(QShowEvent* event)
{
    // Sets up what hideEvent takes down. Events sent by the window system, such as a restore after
    // minimising, are spontaneous and skipped, so the set-up runs for real openings.
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    // FormShow. A lock closes the dialog as cancelled before the store closes.
    if (!m_registration)
        m_registration = std::make_unique<StoreDialogRegistration>(this);
    // Without this test a second show would store the dialog as its own predecessor, and hiding
    // would put a hidden dialog back as the current one.
    if (Global().currentDialog != this) {
        m_previousDialog = Global().currentDialog;
        Global().currentDialog = this;
    }
    // Looks only at whether the copy exists. Whether it opens under the session key is found out
    // when the restore is started.
    btnRecover->setEnabled(QFileInfo(m_store.BackupFilePath()).isFile());
}

void TfrmContactImport::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    if (event->spontaneous())
        return;
    m_registration.reset();
    // Puts the predecessor back only while this dialog still holds the place, so another dialog
    // that took it meanwhile keeps it.
    if (Global().currentDialog == this)
        Global().currentDialog = m_previousDialog;
}

// The way this dialog closes itself. The qualified call goes past the override of done(), and the
// flag keeps a done() that arrives during the closing from being taken for a lock.
void TfrmContactImport::Finish(int result)
{
    m_closingItself = true;
    QDialog::done(result);
    m_closingItself = false;
}

// A call not made during Finish counts as coming from outside. A new way to close the dialog from
// within must therefore go through Finish; calling accept() or done() directly would mark it as
// locked, and its messages would fall silent.
void TfrmContactImport::done(int result)
{
    if (!m_closingItself) {
        // Closed from outside (a lock): nothing of this dialog touches the
        // store from now on; a file dialog or progress dialog on top goes too.
        m_closedByLock = true;
        // The flag is set before the children are rejected, because rejecting ends their nested
        // event loops and the handlers waiting there test it first.
        for (QDialog* child : findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
            if (child->isVisible())
                child->reject();
    }
    QDialog::done(result);
}

// Reached by Esc, the window's close request and the close button. During a run it does nothing,
// so the form cannot vanish under a working import; the person cancels in the progress dialog
// instead.
void TfrmContactImport::reject()
{
    if (m_busy)
        return;
    Finish(QDialog::Rejected);
}

void TfrmContactImport::btnCloseClick() { reject(); }

// Serves the panel and the field cells. Returning true ends the delivery of the event; what is not
// handled here goes on as usual.
bool TfrmContactImport::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress) {
        auto* label = qobject_cast<QLabel*>(watched);
        if (label && label->property("fieldCell").toBool() &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            MappingCellClick(label->property("tag").toInt());
            return true;
        }
    }
    // The wheel over the grid scrolls it.
    if (event->type() == QEvent::Wheel && (watched == pnlImport || watched->parent() == pnlImport) &&
        watched != ScrollBar1 && ScrollBar1->isEnabled()) {
        // The bar is enabled only when the table has more rows than the grid shows, so otherwise
        // the wheel event is left alone.
        QCoreApplication::sendEvent(ScrollBar1, event);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// Finds the nearest ancestor widget that also implements IHostedView. Returns null when there is
// none, for example for a dialog without a parent; the caller must test for that.
IHostedView* TfrmContactImport::HostedView() const
{
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* view = dynamic_cast<IHostedView*>(w))
            return view;
    return nullptr;
}

// ---- Tabs -----------------------------------------------------------------

void TfrmContactImport::spSkinPageControl1Change(int index)
{
    btnDo->setText(index == ExportPage ? QStringLiteral("导 出") : QStringLiteral("导 入"));
    // Undoing an import belongs to the import page only.
    btnRecover->setVisible(index != ExportPage);
}

void TfrmContactImport::btnDoClick()
{
    // The progress callback processes events, so before the progress dialog shows a second click
    // can arrive in the middle of a run.
    if (m_busy || m_closedByLock)
        return;
    if (spSkinPageControl1->currentIndex() == ExportPage)
        DoExport();
    else
        DoImport();
}

// ---- Import tab -----------------------------------------------------------

void TfrmContactImport::sbSelImportFileClick()
{
    // Reads the header of the chosen file, pairs its fields and rebuilds the menu. A cancelled
    // choice keeps the path in the box, and that file is then read and paired anew, which discards
    // pairings made by hand.
    if (m_busy)
        return;
    const QString chosen =
        ContactFileChooser().ChooseFile(this, kImportFileFilter + QStringLiteral(";;") + kVCardFileFilter, true);
    if (m_closedByLock)
        return;
    if (!chosen.isEmpty()) {
        editImportFile->setText(chosen);
        editImportFile->setToolTip(chosen);
    }
    // The file in the box is read again whether or not a new one was chosen.
    const QString path = editImportFile->text();
    if (path.isEmpty())
        return;
    if (IsVCardPath(path)) {
        ChooseVCardFile(path);
        return;
    }
    // A vCard file chosen earlier left the grid disabled.
    pnlImport->setEnabled(true);
    const std::optional<QStringList> fields = ChooseImportFile(path, *m_mapping, *m_ui);
    // The message was already shown. Emptying the box makes a later import refuse to start,
    // although the mapping and the menu still hold the previous file's fields.
    if (!fields) {
        editImportFile->clear();
        editImportFile->setToolTip(QString());
        return;
    }
    // The file-field menu: the two fixed items, then the header's fields.
    const QList<QAction*> items = pmField->actions();
    // removeAction only detaches an entry; the menu would still own it until the dialog ends, so
    // it is deleted as well.
    for (qsizetype i = items.size() - 1; i >= 2; --i) {
        pmField->removeAction(items[i]);
        delete items[i];
    }
    for (int i = 0; i < fields->size(); ++i) {
        QString caption = fields->at(i);
        // An ampersand in a field name is shown, not taken as a shortcut mark.
        auto* item = pmField->addAction(caption.replace(u'&', QStringLiteral("&&")));
        // The position counts from 0 and is what the import uses. The name is kept apart from the
        // caption because of the doubling: "R&D" reads "R&&D" in the caption, but the grid has to
        // show "R&D".
        item->setData(i);
        item->setProperty("fieldName", fields->at(i));
        // The connection ends when the action is deleted, so the captured pointer is not used
        // after the menu is rebuilt.
        connect(item, &QAction::triggered, this, [this, item] { FileFieldItemClick(item); });
    }
    RefreshMappingGrid();
}

// The extension led here, but the content decides whether the file is accepted. An unreadable file
// or one without cards empties the box and leaves mapping, menu and grid as they were.
void TfrmContactImport::ChooseVCardFile(const QString& path)
{
    bool cards = false;
    try {
        cards = LooksLikeVCard(ReadImportBytes(path));
    } catch (const FileError& e) {
        m_ui->ShowMsg(ContactMsg::ImportFileUnreadable(path, e.reason()));
        editImportFile->clear();
        editImportFile->setToolTip(QString());
        return;
    }
    if (!cards) {
        m_ui->ShowMsg(ContactMsg::NoCards);
        editImportFile->clear();
        editImportFile->setToolTip(QString());
        return;
    }
    // A vCard names its own fields: the grid has nothing to pair.
    const QList<QAction*> items = pmField->actions();
    // Back to the two fixed entries, which MappingCellClick takes as no file read, so fields of an
    // earlier text file cannot be paired any more.
    for (qsizetype i = items.size() - 1; i >= 2; --i) {
        pmField->removeAction(items[i]);
        delete items[i];
    }
    ClearMapping(*m_mapping);
    RefreshMappingGrid();
    pnlImport->setEnabled(false);
}

// Fits the scroll range to the table and redraws. To be called after each change of m_mapping,
// since the labels hold copies of its texts.
void TfrmContactImport::RefreshMappingGrid()
{
    const int n = m_mapping->GetItemCount();
    {
        // Lowering the maximum can move the value and emit valueChanged; blocked, the grid is
        // drawn once, by the direct call below.
        const QSignalBlocker block(ScrollBar1);
        // The last position shows the last row at the bottom. With 27 rows and, say, 12 visible,
        // the maximum is 27 - 12 + 1 = 16, and position 16 shows rows 15 to 26.
        ScrollBar1->setMaximum(n > VisibleRows ? n - VisibleRows + 1 : 1);
    }
    ScrollBar1Change(ScrollBar1->value());
    ScrollBar1->setEnabled(n > VisibleRows);
}

// Shows table row position - 1 + i in line i, so at position 3 the top line holds row 2. Lines
// past the end of the table are blanked rather than left with old text.
void TfrmContactImport::ScrollBar1Change(int position)
{
    const int n = m_mapping->GetItemCount();
    for (int i = 0; i < VisibleRows; ++i) {
        const int d = position - 1 + i;
        const bool shown = d >= 0 && d < n;
        captionCells[size_t(i)]->setText(shown ? m_mapping->GetItem(d)->Text(MappingCol::Caption) : QString());
        fieldCells[size_t(i)]->setText(shown ? m_mapping->GetItem(d)->Text(MappingCol::FileField) : QString());
    }
}

// The table row the menu was opened for, from the clicked line and the scroll position, or -1 when
// no cell was clicked yet or the row lies outside the table.
int TfrmContactImport::MenuDataRow() const
{
    if (m_menuRow < 0)
        return -1;
    const int d = m_menuRow + ScrollBar1->value() - 1;
    return d >= 0 && d < m_mapping->GetItemCount() ? d : -1;
}

void TfrmContactImport::MappingCellClick(int i)
{
    if (m_busy || !pnlImport->isEnabled() || pmField->actions().size() < 3) // no file read yet
        return;
    const int d = i + ScrollBar1->value() - 1;
    if (i < 0 || i >= VisibleRows || d >= m_mapping->GetItemCount())
        return;
    // Remembered because popup() returns at once; the chosen entry arrives later through its own
    // signal and finds its row by MenuDataRow.
    m_menuRow = i;
    const QLabel* cell = fieldCells[size_t(i)];
    pmField->popup(pnlImport->mapToGlobal(QPoint(cell->x() + cell->width(), cell->y())));
}

// Name and position are written together: the grid shows the first, the import goes by the second.
// Other rows are not touched, so one file field can be paired with several rows.
void TfrmContactImport::FileFieldItemClick(QAction* item)
{
    const int d = MenuDataRow();
    if (d < 0 || !item)
        return;
    TRow* row = m_mapping->GetItem(d);
    row->GetItem(MappingCol::FileField).SetText(item->property("fieldName").toString());
    row->GetItem(MappingCol::Position).SetValue(item->data().toInt());
    RefreshMappingGrid();
}

void TfrmContactImport::muClearItemClick()
{
    const int d = MenuDataRow();
    if (d < 0)
        return;
    TRow* row = m_mapping->GetItem(d);
    row->GetItem(MappingCol::FileField).SetText(QString());
    // -1 marks the row as unpaired. Clearing row 0 this way makes the import refuse to start.
    row->GetItem(MappingCol::Position).SetValue(-1);
    RefreshMappingGrid();
}

// Runs the import and closes the dialog as accepted when something came in. After a refusal, a
// cancel or a run that imported nothing the dialog stays open for another try.
void TfrmContactImport::DoImport()
{
    if (IsVCardPath(editImportFile->text())) {
        DoImportVCard();
        return;
    }
    ImportRun run;
    m_busy = true;
    {
        // The progress dialog exists only once the checks passed; before
        // that StartImport shows its refusals.
        std::unique_ptr<ImportProgressDialog> progress;
        // Decides only whether a progress dialog is made; StartImport makes its own checks and
        // shows the refusals. Row 0 is the one row that must have a file position.
        const bool checksPass = !editImportFile->text().isEmpty() &&
                                m_mapping->GetItem(0)->Value(MappingCol::Position) >= 0 && m_store.IsOpen();
        if (checksPass)
            progress = std::make_unique<ImportProgressDialog>(this, m_store, m_closedByLock);
        // Declared after progress, so it is destroyed first and does not hold a dangling pointer.
        // The inner block also removes the progress dialog before Finish can close its parent.
        ImportRunUi ui(*m_ui, progress.get());
        run = StartImport(m_store, editImportFile->text(), *m_mapping, ImportMode(), ui, progress.get());
    }
    m_busy = false;
    // A lock has already closed the dialog; its buttons and its result are left alone.
    if (m_closedByLock)
        return;
    // Asks the disk again, because a run can count as started without having made a copy, when
    // nothing came in.
    if (run.started)
        btnRecover->setEnabled(QFileInfo(m_store.BackupFilePath()).isFile());
    // Imported contacts show once the view rebuilds its tree after the dialog.
    if (run.result.imported > 0)
        Finish(QDialog::Accepted);
}

// The same course as DoImport without the mapping: a vCard names its own fields, so a file and an
// open store are enough for the progress dialog.
void TfrmContactImport::DoImportVCard()
{
    VCardImportRun run;
    m_busy = true;
    {
        std::unique_ptr<ImportProgressDialog> progress;
        if (!editImportFile->text().isEmpty() && m_store.IsOpen())
            progress = std::make_unique<ImportProgressDialog>(this, m_store, m_closedByLock);
        ImportRunUi ui(*m_ui, progress.get());
        run = StartVCardImport(m_store, editImportFile->text(), ImportMode(), ui, progress.get());
    }
    m_busy = false;
    if (m_closedByLock)
        return;
    if (run.started)
        btnRecover->setEnabled(QFileInfo(m_store.BackupFilePath()).isFile());
    // Updates count as well as additions, since contacts written over also leave the view's tree
    // out of date.
    if (run.result.added + run.result.updated > 0)
        Finish(QDialog::Accepted);
}

// Puts the copy from before the import back. The lock flag is tested again after the question and
// after the restore, as each of them can let a lock happen.
void TfrmContactImport::btnRecoverClick()
{
    if (m_busy || m_closedByLock)
        return;
    if (!m_store.IsOpen()) {
        m_ui->ShowMsg(ContactMsg::StoreClosed);
        return;
    }
    // Everything changed since the import is thrown away: ask first (No is
    // the default).
    if (!m_ui->Confirm(ContactMsg::AskRestore) || m_closedByLock)
        return;
    m_busy = true;
    bool viewCleared = false;
    QString key = SessionKeyText();
    const bool restored = RestorePreImportCopy(m_store, key, *m_ui, [this, &viewCleared] {
        // The view's tree shows the table that is about to be released.
        if (IHostedView* view = HostedView())
            view->ClearView();
        // Set even when no hosting view was found: it records that the restore got as far as
        // replacing the table, which decides below whether the dialog closes.
        viewCleared = true;
    });
    // Wiped before the test for a lock, so that early return does not leave the key text in
    // memory.
    WipeString(key);
    m_busy = false;
    if (m_closedByLock)
        return;
    if (restored)
        btnRecover->setEnabled(false);
    // Once the tree was emptied the dialog closes, so the view rebuilds it.
    if (restored || viewCleared)
        Finish(QDialog::Accepted);
}

// ---- Export tab -----------------------------------------------------------

void TfrmContactImport::sbSelExportFileClick()
{
    // Here a cancelled choice leaves the target as it was. The path goes into the box with its
    // extension completed, for example "contacts" becomes "contacts.vcf" for vCard, and DoExport
    // reads it from there.
    if (m_busy)
        return;
    const int format = ExportFormat();
    const QString chosen = ContactFileChooser().ChooseFile(this, ExportFileFilter(format), false);
    if (m_closedByLock || chosen.isEmpty())
        return;
    editExportFile->setText(ExportTargetFromDialog(chosen, format));
    editExportFile->setToolTip(editExportFile->text());
}

// Keeps the target in step with the format: "contacts.txt" becomes "contacts.htm" on a switch to
// HTML, and an empty box stays empty.
void TfrmContactImport::rgExportFormatClick()
{
    editExportFile->setText(ExportTargetForFormat(editExportFile->text(), ExportFormat()));
    editExportFile->setToolTip(editExportFile->text());
    chkCurrentGroup->setEnabled(ExportFormat() == ExportFormatVCard);
}

// Exports to the path in the box. The dialog stays open whatever the outcome, so another format
// can follow.
void TfrmContactImport::DoExport()
{
    if (ExportFormat() != ExportFormatVCard) {
        StartExport(m_store, editExportFile->text(), ExportFormat(), *m_ui);
        return;
    }
    // StartExport checks for an empty target itself; the vCard way goes straight to ExportVCard,
    // so the check is made here.
    if (editExportFile->text().isEmpty()) {
        m_ui->ShowMsg(ContactMsg::NoExportFile);
        return;
    }
    VCardExportOptions options;
    // The group is looked up as the export starts, and only with the box ticked; -1 asks for no
    // particular group.
    options.groupRow = chkCurrentGroup->isChecked() ? CurrentGroupRow(m_store) : -1;
    ExportVCard(m_store, editExportFile->text(), options, *m_ui);
}

} // namespace nimbrel
