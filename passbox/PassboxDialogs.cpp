/*
 * Builds and runs the password box's modal dialogs: one generates a password, one imports a
 * password file into the store, one writes the store out. The free functions at the end of each
 * section create the dialog on the stack, run it and turn its outcome into a return value. A
 * common base class registers store-bound dialogs while they are shown and tells a close by a lock
 * from a close by the user. Message boxes, file choosers and progress updates run events, so a
 * lock can arrive in the middle of a handler; handlers therefore test ClosedByLock() and the
 * store's IsOpen() again afterwards. Import works in two steps: reading fills m_file and the
 * preview, and a second action applies m_file to the store.
 */
#include "passbox/PassboxDialogs.h"

#include "core/CryptUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "passbox/PassboxExport.h"
#include "passbox/PassboxForm.h"
#include "passbox/PassboxStore.h"
#include "platform/MessageBox.h"
#include "skins/SharedSkin.h"
#include "ui/dialogs/DialogButtons.h"
#include "ui/dialogs/ModalDialog.h"
#include "ui/dialogs/PasswordEdit.h"
#include "ui/dialogs/StoreDialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QShowEvent>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace nimbrel {

namespace {

// Marks problems and warnings in the dialogs' labels; setting an empty style sheet takes a label
// back to its normal look.
const QString kWarningStyle = QStringLiteral("color: #800000;");
// How long the page keeps a copied password on the clipboard, in seconds.
constexpr int kGeneratedCopyNoteSeconds = TfrmPassbox::kClipboardMs / 1000;

// A file chosen in Qt's own file dialog, shown through RunModalDialog.
QString ChooseFile(QWidget* parent, const QString& caption, const QString& filter, bool open)
{
    // The chooser must be a direct child of the calling dialog: the base class's done() searches
    // its direct child dialogs and rejects the visible ones when a lock closes the dialog
    // underneath.
    QFileDialog dialog(parent, caption);
    dialog.setObjectName(QStringLiteral("dlgChooseFile"));
    // Set ahead of the other properties, because Qt wants this option chosen before the dialog is
    // configured or shown.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setNameFilter(filter);
    // Opening demands a file that exists; saving has to accept a name that does not exist yet.
    dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    // The export asks its own overwrite question.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    // Cancelling, a lock and an empty selection all come back as an empty string, so callers have
    // one case to test, plus ClosedByLock().
    if (RunModalDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

// The "&" letter in a caption becomes a keyboard shortcut to the input only after the caller has
// called setBuddy() on the label returned here.
QLabel* Caption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

QLineEdit* FileEdit(QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QStringLiteral("editFile"));
    edit->setMinimumWidth(320);
    edit->setFixedHeight(24);
    return edit;
}

QPushButton* BrowseButton(QWidget* parent)
{
    auto* button = new QPushButton(QStringLiteral("浏览(&B)…"), parent);
    button->setObjectName(QStringLiteral("btnBrowse"));
    // Push buttons in a QDialog are auto-default, so without this Enter would open the file
    // chooser whenever the button has the focus.
    button->setAutoDefault(false);
    button->setFixedHeight(24);
    return button;
}

} // namespace

// ---- Base -------------------------------------------------------------------------

TPassboxDialogBase::TPassboxDialogBase(QWidget* parent, const QString& objectName, bool storeBound)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_storeBound(storeBound)
{
    ApplySkinToForm(this);
    setObjectName(objectName);
}

TPassboxDialogBase::~TPassboxDialogBase() = default;

// Registration and the global current dialog follow the time the dialog is shown, not its
// lifetime. Spontaneous events come from the window system, for example on restoring a minimised
// window, and must not change either.
void TPassboxDialogBase::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    // The test of m_registration keeps a repeated show from registering the dialog twice.
    if (m_storeBound && !m_registration)
        m_registration = std::make_unique<StoreDialogRegistration>(this);
    // Skipped when this dialog is already current; otherwise m_previousDialog would point at the
    // dialog itself and hideEvent() could not hand back to the one below.
    if (Global().currentDialog != this) {
        m_previousDialog = Global().currentDialog;
        Global().currentDialog = this;
    }
}

// Undoes showEvent(). With dialog B shown over dialog A, B remembers A as its previous dialog and
// puts it back here.
void TPassboxDialogBase::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    if (event->spontaneous())
        return;
    m_registration.reset();
    // If another dialog has become current in the meantime, its entry is left alone.
    if (Global().currentDialog == this)
        Global().currentDialog = m_previousDialog;
}

// The way out for the dialogs' own buttons. The flag marks a close that starts here, so that a
// done() call arriving while it runs is not mistaken for one from outside.
void TPassboxDialogBase::Finish(int result)
{
    // After a lock the dialog stays cancelled, whatever is clicked.
    if (m_closedByLock)
        return;
    m_closingItself = true;
    QDialog::done(result);
    m_closingItself = false;
}

// Decides who is closing the dialog. Esc on a store-bound dialog finds it still registered, so
// byLock is false; a lock has already removed it from the list, so the same Rejected result gives
// byLock true. This depends on the registration lasting until hideEvent(), which comes after this
// test.
void TPassboxDialogBase::done(int result)
{
    if (!m_closingItself) {
        // From outside: the window's close button or Esc (the dialog is
        // still registered), or a lock (CloseStoreDialogs forgets every
        // registered dialog before it closes them). A lock closes what is
        // open on top of this dialog as well.
        const bool byLock = m_storeBound && result == QDialog::Rejected && !RegisteredStoreDialogs().contains(this);
        // Sticky on purpose: a later done() from another source must not erase the fact that a
        // lock came first.
        m_closedByLock = m_closedByLock || byLock;
        // Only direct children are rejected here. A child that derives from this class runs its
        // own done() and so closes the dialogs above it in turn.
        for (QDialog* child : findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
            if (child->isVisible())
                child->reject();
    }
    QDialog::done(result);
}

// ---- Generator --------------------------------------------------------------------

TfrmPasswordGenerator::TfrmPasswordGenerator(QWidget* parent, bool showPlain)
    : TPassboxDialogBase(parent, QStringLiteral("frmPasswordGenerator"), true)
{
    // Builds the mode row, the settings grid, the result row, the entropy line and the buttons,
    // then connects the signals. While m_building is set Regenerate() returns at once, so no
    // password is made from half-built controls.
    setWindowTitle(QStringLiteral("生成密码"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 12);
    root->setSpacing(8);

    rbCharacters = new QRadioButton(QStringLiteral("随机字符(&R)"), this);
    rbCharacters->setObjectName(QStringLiteral("rbCharacters"));
    rbPassphrase = new QRadioButton(QStringLiteral("口令短语(&P)"), this);
    rbPassphrase->setObjectName(QStringLiteral("rbPassphrase"));
    // Radio buttons with the same parent exclude each other, which is why listening to
    // rbCharacters alone is enough further down.
    rbCharacters->setChecked(true);
    auto* modes = new QHBoxLayout;
    modes->addWidget(rbCharacters);
    modes->addSpacing(16);
    modes->addWidget(rbPassphrase);
    modes->addStretch(1);
    root->addLayout(modes);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    spinLength = new QSpinBox(this);
    spinLength->setObjectName(QStringLiteral("spinLength"));
    // The range has to come before the value, since a spin box clamps each value to the range it
    // has at that moment.
    spinLength->setRange(GeneratorSettings::kMinLength, GeneratorSettings::kMaxLength);
    spinLength->setValue(GeneratorSettings::kDefaultLength);
    spinLength->setFixedHeight(24);
    auto* lblLength = Caption(QStringLiteral("长度(&L)："), this);
    lblLength->setBuddy(spinLength);
    grid->addWidget(lblLength, 0, 0);
    grid->addWidget(spinLength, 0, 1);
    chkUpper = new QCheckBox(QStringLiteral("大写字母 A-Z"), this);
    chkLower = new QCheckBox(QStringLiteral("小写字母 a-z"), this);
    chkDigits = new QCheckBox(QStringLiteral("数字 0-9"), this);
    chkSymbols = new QCheckBox(QStringLiteral("符号 !#$%…"), this);
    chkNoLookAlike = new QCheckBox(QStringLiteral("排除易混淆的字符 0O1lI|"), this);
    // The two arrays run in parallel and their order matters: indexes 0 to 3 are the character
    // classes, checked at the start, and index 4, the look-alike exclusion, starts unchecked.
    const char* names[] = {"chkUpper", "chkLower", "chkDigits", "chkSymbols", "chkNoLookAlike"};
    QCheckBox* boxes[] = {chkUpper, chkLower, chkDigits, chkSymbols, chkNoLookAlike};
    for (int i = 0; i < 5; ++i) {
        boxes[i]->setObjectName(QString::fromLatin1(names[i]));
        boxes[i]->setChecked(i < 4);
    }
    grid->addWidget(chkUpper, 1, 1);
    grid->addWidget(chkLower, 1, 2);
    grid->addWidget(chkDigits, 2, 1);
    grid->addWidget(chkSymbols, 2, 2);
    grid->addWidget(chkNoLookAlike, 3, 1, 1, 2);
    spinWords = new QSpinBox(this);
    spinWords->setObjectName(QStringLiteral("spinWords"));
    spinWords->setRange(GeneratorSettings::kMinWords, GeneratorSettings::kMaxWords);
    spinWords->setValue(GeneratorSettings::kDefaultWords);
    spinWords->setFixedHeight(24);
    auto* lblWords = Caption(QStringLiteral("单词数(&W)："), this);
    lblWords->setBuddy(spinWords);
    grid->addWidget(lblWords, 4, 0);
    grid->addWidget(spinWords, 4, 1);
    editSeparator = new QLineEdit(QStringLiteral("-"), this);
    editSeparator->setObjectName(QStringLiteral("editSeparator"));
    editSeparator->setMaxLength(8);
    editSeparator->setFixedSize(60, 24);
    auto* lblSeparator = Caption(QStringLiteral("分隔符(&S)："), this);
    lblSeparator->setBuddy(editSeparator);
    auto* separatorRow = new QHBoxLayout;
    separatorRow->addWidget(lblSeparator);
    separatorRow->addWidget(editSeparator);
    separatorRow->addStretch(1);
    grid->addLayout(separatorRow, 4, 2);
    root->addLayout(grid);

    editResult = new QLineEdit(this);
    editResult->setObjectName(QStringLiteral("editResult"));
    editResult->setReadOnly(true);
    editResult->setFixedHeight(24);
    editResult->setMinimumWidth(360);
    editResult->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The starting echo mode and the state of chkShow both come from showPlain; they must agree,
    // because the echo mode is changed later only when the box is toggled.
    editResult->setEchoMode(showPlain ? QLineEdit::Normal : QLineEdit::Password);
    // The context menu and dragging would be further ways to copy text out of the field; the
    // keyboard and the mouse selection are handled in eventFilter().
    editResult->setContextMenuPolicy(Qt::NoContextMenu);
    editResult->setDragEnabled(false);
    editResult->setToolTip(
        QStringLiteral("按“使用”填入密码项后，可用那里的“复制”复制它（%1秒后清除）").arg(kGeneratedCopyNoteSeconds));
    editResult->installEventFilter(this);
    chkShow = new QCheckBox(QStringLiteral("显示(&H)"), this);
    chkShow->setObjectName(QStringLiteral("chkShow"));
    chkShow->setChecked(showPlain);
    btnRegenerate = new QPushButton(QStringLiteral("重新生成(&G)"), this);
    btnRegenerate->setObjectName(QStringLiteral("btnRegenerate"));
    btnRegenerate->setAutoDefault(false);
    btnRegenerate->setFixedHeight(24);
    auto* resultRow = new QHBoxLayout;
    resultRow->addWidget(editResult, 1);
    resultRow->addWidget(chkShow);
    resultRow->addWidget(btnRegenerate);
    root->addLayout(resultRow);
    lblEntropy = new QLabel(this);
    lblEntropy->setObjectName(QStringLiteral("lblEntropy"));
    root->addWidget(lblEntropy);

    btnUse = NewDialogButton(QStringLiteral("使 用"), QStringLiteral("btnUse"), this);
    btnCancel = NewDialogButton(QStringLiteral("取 消"), QStringLiteral("btnCancel"), this);
    root->addLayout(NewButtonRow({btnUse, btnCancel}));
    // Enter on "取 消" cancels; anywhere else it takes the password.
    SetDialogKeys(*this, btnUse, btnCancel);

    for (QCheckBox* box : boxes)
        connect(box, &QCheckBox::toggled, this, &TfrmPasswordGenerator::Regenerate);
    // Toggled fires when rbCharacters is switched on and also when it is switched off, so one
    // connection covers both directions of the mode change.
    connect(rbCharacters, &QRadioButton::toggled, this, [this] {
        UpdateModeState();
        Regenerate();
    });
    connect(spinLength, &QSpinBox::valueChanged, this, &TfrmPasswordGenerator::Regenerate);
    connect(spinWords, &QSpinBox::valueChanged, this, &TfrmPasswordGenerator::Regenerate);
    connect(editSeparator, &QLineEdit::textChanged, this, &TfrmPasswordGenerator::Regenerate);
    connect(btnRegenerate, &QPushButton::clicked, this, &TfrmPasswordGenerator::Regenerate);
    connect(chkShow, &QCheckBox::toggled, this,
            [this](bool shown) { editResult->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password); });
    // The button is disabled while the settings are invalid; the test for an empty result also
    // stops an accept that has nothing to hand over.
    connect(btnUse, &QPushButton::clicked, this, [this] {
        if (!Password().isEmpty())
            Finish(QDialog::Accepted);
    });
    connect(btnCancel, &QPushButton::clicked, this, [this] { Finish(QDialog::Rejected); });

    // From here on Regenerate() works. The inputs are first enabled to suit the mode, then the
    // first password is made, so the dialog opens with a result.
    m_building = false;
    UpdateModeState();
    Regenerate();
    spinLength->setFocus(Qt::OtherFocusReason);
}

// Runs while the child widgets still exist: QWidget's destructor deletes them only after this body
// has finished.
TfrmPasswordGenerator::~TfrmPasswordGenerator()
{
    ScrubPasswordEdit(editResult);
}

// Keeps the result from leaving through the keyboard or the primary selection. Copy and cut keys
// are swallowed; keys and mouse events that may create a selection are delivered by hand, so that
// the selection can be cleared right after the edit has handled them.
bool TfrmPasswordGenerator::eventFilter(QObject* watched, QEvent* event)
{
    // Events sent by hand further down pass through this filter again; the flag lets them through
    // to the edit instead of starting over.
    if (watched != editResult || m_inResultEvent)
        return TPassboxDialogBase::eventFilter(watched, event);
    const QEvent::Type type = event->type();
    // A key arrives first as ShortcutOverride, then as KeyPress. Accepting the first claims the
    // key, so it does not trigger a shortcut elsewhere, and the key press that follows is
    // swallowed here too.
    if (type == QEvent::ShortcutOverride || type == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QKeyCombination combo = key->keyCombination();
        // The Insert and Delete combinations are tested explicitly, since the key bindings behind
        // the standard Copy and Cut sequences differ between platforms.
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut)
            || combo == QKeyCombination(Qt::ControlModifier, Qt::Key_Insert)
            || combo == QKeyCombination(Qt::ShiftModifier, Qt::Key_Delete)) {
            event->accept();
            return true;
        }
    }
    if (type != QEvent::KeyPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
        return false;
    // A selection by mouse or by Shift and the arrows: the edit puts it into
    // the primary selection; it is taken out again at once.
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Where the platform has no primary selection, there is nothing to clear and the event takes
    // its normal route.
    if (!clipboard || !clipboard->supportsSelection())
        return false;
    {
        // The rollback restores the flag at the end of this block. Without the flag, sendEvent()
        // would enter this filter again and recurse without end.
        const QScopedValueRollback<bool> guard(m_inResultEvent, true);
        QCoreApplication::sendEvent(editResult, event);
    }
    // Cleared only when this program owns the selection, so text selected in another program stays
    // available.
    if (clipboard->ownsSelection())
        clipboard->clear(QClipboard::Selection);
    // The edit has already received the event through sendEvent(); returning false would deliver
    // it a second time.
    return true;
}

// Takes the values of both modes, including those of the disabled inputs; the mode field tells
// which set applies.
GeneratorSettings TfrmPasswordGenerator::Settings() const
{
    GeneratorSettings s;
    s.mode = rbPassphrase->isChecked() ? GeneratorSettings::Mode::Passphrase : GeneratorSettings::Mode::Characters;
    s.length = spinLength->value();
    s.upper = chkUpper->isChecked();
    s.lower = chkLower->isChecked();
    s.digits = chkDigits->isChecked();
    s.symbols = chkSymbols->isChecked();
    s.excludeLookAlike = chkNoLookAlike->isChecked();
    s.words = spinWords->value();
    s.separator = editSeparator->text();
    return s;
}

// An empty result means there is no password to take; the handler of btnUse and
// AskGeneratedPassword() both test for it.
QString TfrmPasswordGenerator::Password() const
{
    return editResult->text();
}

// Inputs of the other mode are disabled but keep their values, so switching back brings the
// earlier settings into use again.
void TfrmPasswordGenerator::UpdateModeState()
{
    const bool chars = rbCharacters->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{spinLength, chkUpper, chkLower, chkDigits, chkSymbols, chkNoLookAlike})
        w->setEnabled(chars);
    spinWords->setEnabled(!chars);
    editSeparator->setEnabled(!chars);
}

// Every change of a setting ends here, as does the button for a new password. The old result is
// scrubbed before the check is acted on, so settings with a problem never leave an earlier
// password that could still be taken.
void TfrmPasswordGenerator::Regenerate()
{
    if (m_building)
        return;
    const GeneratorSettings s = Settings();
    const QString problem = CheckGeneratorSettings(s);
    ScrubPasswordEdit(editResult);
    if (!problem.isEmpty()) {
        lblEntropy->setStyleSheet(kWarningStyle);
        lblEntropy->setText(problem);
        btnUse->setEnabled(false);
        return;
    }
    // The local string is needed only to fill the edit and is wiped straight after; the wipe must
    // stay behind setText().
    QString password = GeneratePassword(s);
    editResult->setText(password);
    WipeString(password);
    lblEntropy->setStyleSheet(QString());
    // Shown with one decimal: a value of 103.37 bits appears as 103.4.
    lblEntropy->setText(QStringLiteral("熵：%1 位").arg(GeneratorEntropyBits(s), 0, 'f', 1));
    btnUse->setEnabled(true);
}

// Returns nothing when the user cancels, when a lock closes the dialog or when the result is
// empty, so a caller that gets a value always has a non-empty password.
std::optional<QString> AskGeneratedPassword(QWidget* parent, bool showPlain)
{
    TfrmPasswordGenerator dialog(parent, showPlain);
    PrepareDialogWindow(dialog, parent);
    if (RunModalDialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    // Read while the dialog still exists, because its destructor scrubs the edit.
    const QString password = dialog.Password();
    if (password.isEmpty())
        return std::nullopt;
    return password;
}

// ---- Import -----------------------------------------------------------------------

namespace {

// The progress of the read or of the import in a progress dialog with a
// cancel button; a lock (the dialog closed, the store closed) cancels it too.
class ImportProgress {
public:
    // The bar runs from 0 to 1000, in thousandths of the work, whatever the size of the job. Owner
    // and store are held by reference and must outlive this object; the owner is also the dialog's
    // parent, so a lock that closes the owner rejects the progress dialog as well.
    ImportProgress(TfrmPassboxImport& owner, const TPassboxStore& store, const QString& label)
        : m_dialog(label, QStringLiteral("取 消"), 0, 1000, &owner), m_owner(owner), m_store(store)
    {
        m_dialog.setObjectName(QStringLiteral("ggImport"));
        m_dialog.setWindowTitle(kDisplayTitle);
        m_dialog.setWindowModality(Qt::WindowModal);
        // In milliseconds: work that ends quickly does not flash a window.
        m_dialog.setMinimumDuration(400);
        // With both switched off, reaching 1000 neither hides nor resets the dialog; it stays
        // until the destructor takes it down.
        m_dialog.setAutoClose(false);
        m_dialog.setAutoReset(false);
        m_dialog.setValue(0);
    }
    // reset() stops a pending delayed show, but with auto-close off it does not hide the window,
    // so hide() is needed as well.
    ~ImportProgress()
    {
        m_dialog.reset();
        m_dialog.hide();
    }
    // Called back by the read and by the import; returning false asks them to stop. Because it
    // processes events, other handlers of the owner can run inside this call, which is what m_busy
    // in the import dialog guards against.
    bool operator()(qint64 done, qint64 total)
    {
        // A total of zero would divide by zero. The product is formed in 64 bits: 3000000 * 1000
        // does not fit in a 32-bit int. With 150 of 600 done the bar stands at 250.
        if (total > 0)
            m_dialog.setValue(static_cast<int>(done * 1000 / total));
        // The last call: what follows can no longer be cancelled.
        if (done >= total && !m_cancelGone) {
            m_dialog.setCancelButton(nullptr);
            m_cancelGone = true;
        }
        // Must come before the return: it lets a click on cancel or a lock take effect, and the
        // conditions tested next then see it.
        QCoreApplication::processEvents();
        return !m_dialog.wasCanceled() && !m_owner.ClosedByLock() && m_store.IsOpen();
    }

private:
    QProgressDialog m_dialog;
    TfrmPassboxImport& m_owner;
    const TPassboxStore& m_store;
    bool m_cancelGone = false;
};

} // namespace

TfrmPassboxImport::TfrmPassboxImport(TPassboxStore& store, QWidget* parent)
    : TPassboxDialogBase(parent, QStringLiteral("frmPassboxImport"), true), m_store(store)
{
    // The import button stays disabled until a read has delivered at least one entry. The signals
    // are connected last, after the controls and the empty preview are in place.
    setWindowTitle(QStringLiteral("导入密码"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 12);
    root->setSpacing(8);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    editFile = FileEdit(this);
    btnBrowse = BrowseButton(this);
    auto* lblFile = Caption(QStringLiteral("文件(&F)："), this);
    lblFile->setBuddy(editFile);
    grid->addWidget(lblFile, 0, 0);
    grid->addWidget(editFile, 0, 1);
    grid->addWidget(btnBrowse, 0, 2);
    cbFormat = new QComboBox(this);
    cbFormat->setObjectName(QStringLiteral("cbFormat"));
    cbFormat->setFixedHeight(24);
    // Each item carries its enum value as data, which LoadFile() casts back, so the order of the
    // list can change without affecting the read.
    for (const PasswordFileFormat f :
         {PasswordFileFormat::Auto, PasswordFileFormat::KeePassXml, PasswordFileFormat::KeePassXcCsv,
          PasswordFileFormat::ChromeCsv, PasswordFileFormat::FirefoxCsv, PasswordFileFormat::BitwardenCsv})
        cbFormat->addItem(PasswordFileFormatCaption(f), static_cast<int>(f));
    auto* lblFormat = Caption(QStringLiteral("格式(&M)："), this);
    lblFormat->setBuddy(cbFormat);
    grid->addWidget(lblFormat, 1, 0);
    grid->addWidget(cbFormat, 1, 1, Qt::AlignLeft);
    root->addLayout(grid);

    auto* lblPreview = new QLabel(QStringLiteral("预览（前 %1 项，不显示密码）：").arg(kPreviewRows), this);
    root->addWidget(lblPreview);
    // The four columns must match the four texts that FillPreview() puts in each row.
    tblPreview = new QTableWidget(0, 4, this);
    tblPreview->setObjectName(QStringLiteral("tblPreview"));
    tblPreview->setHorizontalHeaderLabels(
        {QStringLiteral("导入到分类"), QStringLiteral("标题"), QStringLiteral("帐号"), QStringLiteral("网址")});
    tblPreview->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblPreview->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblPreview->verticalHeader()->hide();
    tblPreview->verticalHeader()->setDefaultSectionSize(22);
    // The first columns as wide as their texts, the address takes the rest.
    tblPreview->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tblPreview->horizontalHeader()->setStretchLastSection(true);
    tblPreview->setMinimumSize(560, 220);
    root->addWidget(tblPreview, 1);
    lblSummary = new QLabel(this);
    lblSummary->setObjectName(QStringLiteral("lblSummary"));
    lblSummary->setWordWrap(true);
    root->addWidget(lblSummary);

    rbSkipDuplicates = new QRadioButton(QStringLiteral("跳过重复项（标题、帐号和网址都相同）(&S)"), this);
    rbSkipDuplicates->setObjectName(QStringLiteral("rbSkipDuplicates"));
    rbKeepDuplicates = new QRadioButton(QStringLiteral("保留重复项(&K)"), this);
    rbKeepDuplicates->setObjectName(QStringLiteral("rbKeepDuplicates"));
    rbSkipDuplicates->setChecked(true);
    auto* duplicates = new QHBoxLayout;
    duplicates->addWidget(rbSkipDuplicates);
    duplicates->addSpacing(16);
    duplicates->addWidget(rbKeepDuplicates);
    duplicates->addStretch(1);
    root->addLayout(duplicates);

    btnImport = NewDialogButton(QStringLiteral("导 入"), QStringLiteral("btnImport"), this);
    btnClose = NewDialogButton(QStringLiteral("关 闭"), QStringLiteral("btnClose"), this);
    root->addLayout(NewButtonRow({btnImport, btnClose}));
    btnImport->setEnabled(false);
    SetDialogKeys(*this, btnImport, btnClose);
    // Enter in the file name reads the file first, so the preview and the
    // duplicates choice are seen before anything is imported; the next
    // Enter imports.
    editFile->installEventFilter(this);
    ClearPreview(QString());

    connect(btnBrowse, &QPushButton::clicked, this, &TfrmPassboxImport::btnBrowseClick);
    // editingFinished also fires when the field merely loses the focus; comparing with
    // m_loadedPath avoids reading the same file again each time.
    connect(editFile, &QLineEdit::editingFinished, this, [this] {
        if (editFile->text().trimmed() != m_loadedPath)
            LoadFile();
    });
    // activated reports only a choice by the user. The path is deliberately not compared here,
    // since the same file has to be read again in the new format.
    connect(cbFormat, &QComboBox::activated, this, [this] {
        if (!editFile->text().trimmed().isEmpty())
            LoadFile();
    });
    connect(btnImport, &QPushButton::clicked, this, &TfrmPassboxImport::btnImportClick);
    connect(btnClose, &QPushButton::clicked, this, [this] {
        if (!m_busy)
            Finish(QDialog::Rejected);
    });
    editFile->setFocus(Qt::OtherFocusReason);
}

TfrmPassboxImport::~TfrmPassboxImport()
{
    // The dialog's own destructor hides it, which takes the focus off the
    // file name and ends its editing: no handler of this half-destroyed
    // dialog may run then.
    disconnect(editFile, nullptr, this, nullptr);
}

// Enter on a name that is not loaded yet is consumed, so it cannot reach the default button. After
// "a.csv" has been read, m_loadedPath equals the text and the next Enter passes through to
// btnImport.
bool TfrmPassboxImport::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == editFile && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && editFile->text().trimmed() != m_loadedPath) {
            LoadFile();
            return true;
        }
    }
    return TPassboxDialogBase::eventFilter(watched, event);
}

void TfrmPassboxImport::btnBrowseClick()
{
    const QString path =
        ChooseFile(this, QStringLiteral("选择要导入的文件"), QStringLiteral("密码导出文件 (*.xml *.csv);;所有文件 (*)"), true);
    // The chooser ran its own event loop, so a lock may have closed this dialog in the meantime.
    if (path.isEmpty() || ClosedByLock())
        return;
    // Setting the text from code does not emit editingFinished, hence the explicit LoadFile().
    editFile->setText(QDir::toNativeSeparators(path));
    LoadFile();
}

// Drops the entries and the remembered path together. With the path forgotten, Enter on the same
// name tries the read again. An empty summary shows the neutral invitation, any other text appears
// as a warning.
void TfrmPassboxImport::ClearPreview(const QString& summary)
{
    m_file.reset();
    m_loadedPath.clear();
    tblPreview->setRowCount(0);
    lblSummary->setStyleSheet(summary.isEmpty() ? QString() : kWarningStyle);
    lblSummary->setText(summary.isEmpty() ? QStringLiteral("请选择 KeePass、KeePassXC、浏览器或 Bitwarden 导出的文件。")
                                          : summary);
    btnImport->setEnabled(false);
}

// Reads the named file into m_file and returns true only if that worked. A cancelled or failed
// read clears the earlier preview too, so what can be imported always belongs to the last read.
bool TfrmPassboxImport::LoadFile()
{
    const QString path = QDir::fromNativeSeparators(editFile->text().trimmed());
    if (path.isEmpty() || m_busy || ClosedByLock() || !m_store.IsOpen())
        return false;
    const auto format = static_cast<PasswordFileFormat>(cbFormat->currentData().toInt());
    // Reading processes events, so this handler could be entered again; the flag turns away a
    // second read, an import and the close button.
    m_busy = true;
    std::optional<ImportedFile> file;
    QString problem;
    try {
        // Declared inside the try block, so the progress window is gone before a problem is shown,
        // also when the read throws.
        ImportProgress progress(*this, m_store, QStringLiteral("正在读取文件……"));
        file = ReadPasswordFile(path, format, [&progress](qint64 done, qint64 total) { return progress(done, total); });
        // No value without an exception means the read was stopped through the progress callback;
        // real errors arrive as PassboxTransferError.
        if (!file)
            problem = QStringLiteral("已取消读取，密码箱没有改动。");
    } catch (const PassboxTransferError& e) {
        problem = e.userMessage();
    }
    m_busy = false;
    // After a lock the dialog is closed already, so the result is dropped and the controls are
    // left as they are.
    if (ClosedByLock())
        return false;
    if (!file) {
        ClearPreview(problem);
        return false;
    }
    m_file = std::move(file);
    // Keeps the trimmed text as typed, not the converted path, because the Enter and focus
    // handlers compare it with the text of the field.
    m_loadedPath = editFile->text().trimmed();
    FillPreview();
    return true;
}

// Needs m_file to be set. The table shows at most kPreviewRows entries, while the counts in the
// summary cover the whole file.
void TfrmPassboxImport::FillPreview()
{
    const std::vector<ImportedEntry>& entries = m_file->entries;
    // A file with fewer entries than kPreviewRows gets only as many rows as it has; an empty one
    // gets none.
    const int rows = static_cast<int>(std::min<size_t>(entries.size(), kPreviewRows));
    tblPreview->setRowCount(rows);
    for (int i = 0; i < rows; ++i) {
        const ImportedEntry& e = entries[size_t(i)];
        // The category is a path of nested names, joined for display. The password is left out on
        // purpose, as the caption above the table promises.
        const QString texts[] = {e.category.join(QStringLiteral(" › ")), e.title, e.account, e.url};
        // The table takes ownership of the items and deletes them when the rows are removed.
        for (int c = 0; c < 4; ++c)
            tblPreview->setItem(i, c, new QTableWidgetItem(texts[c]));
    }
    const std::vector<bool> duplicate = FindDuplicates(*m_store.Table(), *m_file);
    const auto duplicates = std::count(duplicate.begin(), duplicate.end(), true);
    lblSummary->setStyleSheet(QString());
    lblSummary->setText(QStringLiteral("%1：共 %2 项，其中 %3 项与已有的或文件中前面的重复。")
                            .arg(PasswordFileFormatCaption(m_file->format))
                            .arg(entries.size())
                            .arg(duplicates));
    // Depends on the number of entries, not of duplicates: a file made up entirely of duplicates
    // can still be imported with the option to keep them.
    btnImport->setEnabled(!entries.empty());
}

// Applies the entries already read; the file itself is not opened again. The progress object sits
// in its own block, so its window is gone before the outcome is handled.
void TfrmPassboxImport::btnImportClick()
{
    if (!m_file || m_busy || ClosedByLock() || !m_store.IsOpen())
        return;
    const PassboxDuplicates policy = rbKeepDuplicates->isChecked() ? PassboxDuplicates::Keep : PassboxDuplicates::Skip;
    // While it works the window repaints and a lock can come; no second
    // import, read or close starts meanwhile.
    m_busy = true;
    btnImport->setEnabled(false);
    ImportCounts counts;
    {
        ImportProgress progress(*this, m_store, QStringLiteral("正在导入密码……"));
        counts = ApplyImport(*m_store.Table(), *m_file, policy,
                             [&progress](qint64 done, qint64 total) { return progress(done, total); });
    }
    m_busy = false;
    if (ClosedByLock() || !m_store.IsOpen())
        return; // nothing was added
    // m_file is kept after a cancel, so the button is enabled again and the same entries can be
    // imported without another read.
    if (counts.cancelled) {
        btnImport->setEnabled(true);
        lblSummary->setStyleSheet(kWarningStyle);
        lblSummary->setText(QStringLiteral("已取消导入，密码箱没有改动。"));
        return;
    }
    // m_imported is set only on this path, and ShowPassboxImportDialog() reports it to its caller.
    m_counts = counts;
    m_imported = true;
    // The entries with their passwords are no longer needed, so they are released before the
    // question, which may stay open for a long time.
    m_file.reset();
    // Taken from m_loadedPath rather than from the field, so the file offered for deletion is the
    // one that was read.
    const QString path = QDir::fromNativeSeparators(m_loadedPath);
    const QString shown = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    const QString report = QStringLiteral("导入完成：新增 %1 个密码项，跳过重复的 %2 个，新建分类 %3 个。")
                               .arg(m_counts.imported)
                               .arg(m_counts.skippedDuplicate)
                               .arg(m_counts.categoriesCreated);
    const QString ask = report
        + QStringLiteral("\n\n“%1”中的密码是明文保存的，任何人都能读到。"
                         "建议立即删除这个文件。\n\n现在删除它吗？")
              .arg(shown);
    // Hides the dialog before the question appears. The object stays valid for the rest of this
    // handler, since ShowPassboxImportDialog(), which holds it, cannot return while the handler is
    // still running.
    Finish(QDialog::Accepted);
    // The file is removed only after an explicit yes. If the removal fails there is just a
    // warning; the import stands either way.
    if (AskYesNo(ask, QStringLiteral("请确认"), MessageKind::Question, Answer::No)) {
        if (!QFile::remove(path))
            ShowWarning(QStringLiteral("无法删除“%1”，请自行删除这个文件。").arg(shown));
    }
}

// Returns whether entries were applied to the store, taken from the dialog's own flag and not from
// the way it was closed.
bool ShowPassboxImportDialog(TPassboxStore& store, QWidget* parent)
{
    if (!store.IsOpen())
        return false;
    TfrmPassboxImport dialog(store, parent);
    PrepareDialogWindow(dialog, parent);
    RunModalDialog(dialog);
    return dialog.Imported();
}

// ---- Export -----------------------------------------------------------------------

TfrmPassboxExport::TfrmPassboxExport(TPassboxStore& store, QWidget* parent)
    : TPassboxDialogBase(parent, QStringLiteral("frmPassboxExport"), true), m_store(store)
{
    // The plaintext warning stands at the top, before any choice. Nothing is written until
    // btnExportClick() has passed its checks.
    setWindowTitle(QStringLiteral("导出密码箱"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 12);
    root->setSpacing(8);
    lblWarning = new QLabel(ExportWarningText(), this);
    lblWarning->setObjectName(QStringLiteral("lblWarning"));
    lblWarning->setWordWrap(true);
    lblWarning->setStyleSheet(kWarningStyle);
    root->addWidget(lblWarning);

    auto* group = new QGroupBox(QStringLiteral("格式"), this);
    auto* groupLayout = new QVBoxLayout(group);
    rbCsv = new QRadioButton(QStringLiteral("KeePassXC CSV（*.csv）(&C)"), group);
    rbCsv->setObjectName(QStringLiteral("rbCsv"));
    rbXml = new QRadioButton(QStringLiteral("KeePass 2 XML（*.xml）(&X)"), group);
    rbXml->setObjectName(QStringLiteral("rbXml"));
    rbCsv->setChecked(true);
    groupLayout->addWidget(rbCsv);
    groupLayout->addWidget(rbXml);
    root->addWidget(group);

    auto* fileRow = new QHBoxLayout;
    editFile = FileEdit(this);
    btnBrowse = BrowseButton(this);
    auto* lblFile = Caption(QStringLiteral("文件(&F)："), this);
    lblFile->setBuddy(editFile);
    fileRow->addWidget(lblFile);
    fileRow->addWidget(editFile, 1);
    fileRow->addWidget(btnBrowse);
    root->addLayout(fileRow);

    btnExport = NewDialogButton(QStringLiteral("导 出"), QStringLiteral("btnExport"), this);
    btnCancel = NewDialogButton(QStringLiteral("取 消"), QStringLiteral("btnCancel"), this);
    root->addLayout(NewButtonRow({btnExport, btnCancel}));
    SetDialogKeys(*this, btnExport, btnCancel);

    // Keeps the file name in step with the chosen format. With XML selected, "box.csv" has 7
    // characters; the first 3 are kept and ".xml" is added, giving "box.xml". A name with another
    // ending stays as typed.
    auto suffix = [this] {
        const QString text = editFile->text();
        const QString wanted = rbXml->isChecked() ? QStringLiteral(".xml") : QStringLiteral(".csv");
        if (text.endsWith(QLatin1String(".csv")) || text.endsWith(QLatin1String(".xml")))
            editFile->setText(text.left(text.size() - 4) + wanted);
    };
    // rbXml toggles when it is chosen and when it is left, so this one connection handles both
    // changes of format.
    connect(rbXml, &QRadioButton::toggled, this, suffix);
    connect(btnBrowse, &QPushButton::clicked, this, &TfrmPassboxExport::btnBrowseClick);
    connect(btnExport, &QPushButton::clicked, this, &TfrmPassboxExport::btnExportClick);
    connect(btnCancel, &QPushButton::clicked, this, [this] { Finish(QDialog::Rejected); });
    editFile->setFocus(Qt::OtherFocusReason);
}

// Only fills in the name; the checks for a folder or an existing file are made later, so typed and
// chosen names go through the same ones.
void TfrmPassboxExport::btnBrowseClick()
{
    const bool xml = rbXml->isChecked();
    const QString path = ChooseFile(this, QStringLiteral("选择导出的目标文件"),
                                    xml ? QStringLiteral("KeePass 2 XML (*.xml)") : QStringLiteral("CSV 文件 (*.csv)"), false);
    if (!path.isEmpty() && !ClosedByLock())
        editFile->setText(QDir::toNativeSeparators(path));
}

// Checks the name, asks before overwriting, then exports. Each early return leaves the dialog open
// so that the user can correct the input.
void TfrmPassboxExport::btnExportClick()
{
    if (ClosedByLock() || !m_store.IsOpen())
        return;
    const QString typed = QDir::fromNativeSeparators(editFile->text().trimmed());
    if (typed.isEmpty()) {
        ShowMsg(InputEmptyMessage(QStringLiteral("文件：")));
        editFile->setFocus(Qt::OtherFocusReason);
        return;
    }
    // A relative name is resolved once, against the current folder, and the same absolute path is
    // then used for the checks, the export and the messages.
    const QString path = QFileInfo(typed).absoluteFilePath();
    const QString shown = QDir::toNativeSeparators(path);
    // Must precede the overwrite question, because exists() is true for a folder as well.
    if (QFileInfo(path).isDir()) {
        ShowWarning(QStringLiteral("“%1”是文件夹，请输入文件名。").arg(shown));
        return;
    }
    if (QFileInfo::exists(path)
        && !AskYesNo(QStringLiteral("“%1”已存在，要覆盖它吗？").arg(shown), QStringLiteral("请确认"), MessageKind::Question,
                     Answer::No))
        return;
    // The overwrite question waits for the user, and a lock may have come meanwhile; the table
    // must not be used once the store is closed.
    if (ClosedByLock() || !m_store.IsOpen())
        return;
    const PasswordExportFormat format =
        rbXml->isChecked() ? PasswordExportFormat::KeePassXml : PasswordExportFormat::KeePassXcCsv;
    // Finish() is reached only when the export did not throw. After an error the dialog stays open
    // with its settings, so another target can be tried.
    try {
        const ExportCounts counts = ExportPassbox(*m_store.Table(), path, format);
        Finish(QDialog::Accepted);
        ShowMsg(QStringLiteral("已导出 %1 个密码项到“%2”。\n\n这个文件中的密码都是明文，导入其他密码管理器后请立即删除它。")
                    .arg(counts.entries)
                    .arg(shown));
    } catch (const PassboxTransferError& e) {
        ShowError(e.userMessage());
    }
}

// Asks for the login password again before the export dialog is even created. Returns true only
// when the dialog was accepted, which happens after a completed export.
bool ShowPassboxExportDialog(TPassboxStore& store, QWidget* parent)
{
    if (!store.IsOpen())
        return false;
    // The check rejects empty input itself, before PasswordTest() is called.
    const bool admitted = AskPassword(parent, QStringLiteral("导出密码箱：请再次输入登录密码"),
                                      [](const QString& typed) { return !typed.isEmpty() && PasswordTest(typed); });
    // A lock can close the store while the password question is open, so the test at the top is
    // repeated.
    if (!admitted || !store.IsOpen())
        return false;
    TfrmPassboxExport dialog(store, parent);
    PrepareDialogWindow(dialog, parent);
    return RunModalDialog(dialog) == QDialog::Accepted;
}

} // namespace nimbrel
