#include "backup/DataBackup.h"

#include "backup/BackupStore.h"
#include "backup/RestoreData.h"
#include "core/AssistQueue.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "platform/InputClock.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/Shell.h"
#include "skins/SharedSkin.h"
#include "ui/dialogs/DialogButtons.h"
#include "ui/dialogs/MainWindowHost.h"
#include "ui/dialogs/ModalDialog.h"
#include "ui/dialogs/StoreDialogs.h"
#include "core/Error.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QToolButton>

#include <optional>

namespace nimbrel {

namespace {

// Name and size are stored beside the display text. Row 0 carries neither, so an empty name marks
// the "new file" row for both the delegate and SelectedArchiveName.
constexpr int kArchiveNameRole = Qt::UserRole + 1;
constexpr int kArchiveSizeRole = Qt::UserRole + 2;

// Gives the form in which m_backupFolder is kept: forward slashes with one at the end, so on
// Windows "D:\Backup" becomes "D:/Backup/". Empty stays empty, because a lone "/" would mean the
// root folder.
QString WithSeparator(QString folder)
{
    folder = QDir::fromNativeSeparators(folder);
    if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

// Draws an archive item as its name on the left and its size on the right,
// so the sizes line up whatever the font; the item's text stays the padded
// form that names the archive.
class ArchiveItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QString name = index.data(kArchiveNameRole).toString();
        // The "new file" row has no stored name and is drawn in the standard way from its text.
        if (name.isEmpty()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QString size = SizeToUnitSize(index.data(kArchiveSizeRole).toLongLong());
        // Must follow initStyleOption, which fills in the padded item text. With the bare name in
        // its place the style draws background, selection and name, and the size is painted on top
        // afterwards.
        opt.text = name;
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        const QPalette& pal = widget ? widget->palette() : opt.palette;
        const bool selected = opt.state & QStyle::State_Selected;
        const bool enabled = opt.state & QStyle::State_Enabled;
        // Saving and restoring the painter keeps this row's font and pen from carrying over to the
        // next one.
        painter->save();
        painter->setFont(opt.font);
        painter->setPen(selected ? pal.color(QPalette::HighlightedText)
                                 : pal.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Text));
        const QRect area = opt.rect.adjusted(4, 0, -6, 0);
        painter->drawText(area, Qt::AlignRight | Qt::AlignVCenter, size);
        painter->restore();
    }
};

// The modal dialog service's password question: it repeats until the ends of
// the salted hash of the typed text (archive salt) equal the archive's
// fragment, and returns that whole hash.
std::optional<QString> AskArchivePasswordByDialog(QWidget* parent, const ArchiveTrailer& trailer)
{
    if (trailer.flag == kArchiveFlagDerived) {
        QString key;
        const bool accepted = AskPassword(parent, ArchivePasswordCaption(), [&](const QString& typed) {
            return !typed.isEmpty() && CheckArchivePassword(trailer, typed, &key);
        });
        if (!accepted || key.isEmpty()) {
            WipeString(key);
            return std::nullopt;
        }
        return key;
    }
    bool cancelled = false;
    QString result;
    ShowModalDialog(parent, DialogKind::Password, ArchivePasswordCaption(), QString::fromLatin1(trailer.fragment),
                    trailer.fragment.size() / 2, false, cancelled, false, QString::fromLatin1(trailer.salt), result);
    if (cancelled || result.isEmpty()) {
        WipeString(result);
        return std::nullopt;
    }
    return result;
}

// True when the folder is the data folder or lies inside it: a restore
// replaces that folder (the archives would end up in its safety copy), and
// archives under "Text/File" or "Image/File" would be packed into every later
// backup.
bool InsideDataFolder(const QString& folder)
{
    // An empty path would resolve to the current directory and give a meaningless comparison.
    if (folder.isEmpty() || Global().dataFolder.isEmpty())
        return false;
    // Both paths are made absolute, cleaned and closed with a slash. The slash lets the data
    // folder itself match, while a neighbour such as "D:/App/Data2/" doesn't count as lying inside
    // "D:/App/Data/".
    const QString data = QDir::cleanPath(QDir(Global().dataFolder).absolutePath()) + QLatin1Char('/');
    const QString chosen = QDir::cleanPath(QDir(folder).absolutePath()) + QLatin1Char('/');
    return chosen.startsWith(data, Qt::CaseInsensitive);
}

const QString kFolderInsideData = QStringLiteral("备份文件夹不能位于数据文件夹之内，请选择其他文件夹。");

} // namespace

QString ArchivePasswordCaption()
{
    return QStringLiteral("请输入备份时的登录密码");
}

DataBackupHooks DefaultDataBackupHooks()
{
    DataBackupHooks hooks;
    hooks.browseFolder = [](QWidget* parent, const QString& prompt) {
        return QFileDialog::getExistingDirectory(parent, prompt, QString(), QFileDialog::ShowDirsOnly);
    };
    hooks.askArchivePassword = AskArchivePasswordByDialog;
    hooks.saveAll = [] {
        IMainWindowHost* main = MainWindowHost();
        return main ? main->SaveAll() : true;
    };
    hooks.closeMainWindow = [] {
        if (IMainWindowHost* main = MainWindowHost())
            main->CloseForHandOver();
    };
    return hooks;
}

// ---- The form --------------------------------------------------------------------

TfrmDataBackup::TfrmDataBackup(QWidget* parent, DataBackupHooks hooks) : QDialog(parent), m_hooks(std::move(hooks))
{
    const DataBackupHooks defaults = DefaultDataBackupHooks();
    if (!m_hooks.browseFolder)
        m_hooks.browseFolder = defaults.browseFolder;
    if (!m_hooks.askArchivePassword)
        m_hooks.askArchivePassword = defaults.askArchivePassword;
    if (!m_hooks.saveAll)
        m_hooks.saveAll = defaults.saveAll;
    if (!m_hooks.closeMainWindow)
        m_hooks.closeMainWindow = defaults.closeMainWindow;

    ApplySkinToForm(this);
    Global().currentDialog = this;

    setObjectName(QStringLiteral("frmDataBackup"));
    setWindowTitle(QStringLiteral("数据备份和恢复"));
    setFixedSize(kDesignWidth, kDesignHeight);

    lblBackupPath = new QLabel(QStringLiteral("备份文件路径:"), this);
    lblBackupPath->setObjectName(QStringLiteral("lblBackupPath"));
    lblBackupPath->setGeometry(22, 12, 200, 18);

    editBackupFolder = new QLineEdit(this);
    editBackupFolder->setObjectName(QStringLiteral("editBackupFolder"));
    editBackupFolder->setReadOnly(true);
    editBackupFolder->setGeometry(20, 32, 360, 24);

    btnSelectFolder = new QPushButton(QStringLiteral("..."), this);
    btnSelectFolder->setObjectName(QStringLiteral("btnSelectFolder"));
    btnSelectFolder->setGeometry(384, 32, 25, 24);
    btnSelectFolder->setToolTip(QStringLiteral("选择备份文件夹"));
    // A small square button beside the edit: the skin's minimum button width
    // and padding would push it past the form's edge.
    btnSelectFolder->setStyleSheet(QStringLiteral("QPushButton { min-width: 0px; padding: 0px; }"));

    lblDataFiles = new QLabel(QStringLiteral("备份文件:"), this);
    lblDataFiles->setObjectName(QStringLiteral("lblDataFiles"));
    lblDataFiles->setGeometry(22, 66, 200, 18);

    sbDeleteFile = new QToolButton(this);
    sbDeleteFile->setObjectName(QStringLiteral("sbDeleteFile"));
    sbDeleteFile->setText(QStringLiteral("删除"));
    sbDeleteFile->setAutoRaise(true);
    sbDeleteFile->setGeometry(351, 63, 58, 22);
    sbDeleteFile->setEnabled(false);

    lstDataFile = new QListWidget(this);
    lstDataFile->setObjectName(QStringLiteral("lstDataFile"));
    lstDataFile->setGeometry(20, 88, 389, 204);
    lstDataFile->setSelectionMode(QAbstractItemView::SingleSelection);
    lstDataFile->setSortingEnabled(false);
    lstDataFile->setUniformItemSizes(true);
    lstDataFile->setItemDelegate(new ArchiveItemDelegate(lstDataFile));

    lblMsg = new QLabel(this);
    lblMsg->setObjectName(QStringLiteral("lblBackupMsg"));
    lblMsg->setGeometry(22, 298, 387, 18);

    btnCleanup = new QPushButton(QStringLiteral("清理旧的恢复前数据"), this);
    btnCleanup->setObjectName(QStringLiteral("btnCleanup"));
    btnCleanup->setFlat(true);
    btnCleanup->setGeometry(249, 295, 160, 22);
    btnCleanup->setToolTip(QStringLiteral("删除%1天前恢复数据时保存的旧数据").arg(kSafetyCopyDays));
    btnCleanup->hide();

    btnRecover = new QPushButton(QStringLiteral("从备份文件恢复"), this);
    btnRecover->setObjectName(QStringLiteral("btnRecover"));
    btnRecover->setGeometry(20, 324, 116, 26);

    btnBackup = new QPushButton(QStringLiteral("开始备份"), this);
    btnBackup->setObjectName(QStringLiteral("btnBackup"));
    btnBackup->setGeometry(146, 324, 116, 26);

    // Without a window manager there is no title bar to close the dialog with.
    btnClose = new QPushButton(QStringLiteral("关 闭"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    // As wide as the skins draw a push button (90), its right edge on the
    // list's.
    btnClose->setGeometry(319, 324, 90, 26);

    for (QPushButton* b : {btnSelectFolder, btnRecover, btnBackup, btnClose, btnCleanup})
        b->setAutoDefault(false);

    connect(btnSelectFolder, &QPushButton::clicked, this, &TfrmDataBackup::btnSelectFolderClick);
    connect(btnBackup, &QPushButton::clicked, this, &TfrmDataBackup::btnBackupClick);
    connect(btnRecover, &QPushButton::clicked, this, &TfrmDataBackup::btnRecoverClick);
    connect(sbDeleteFile, &QToolButton::clicked, this, &TfrmDataBackup::sbDeleteFileClick);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnCleanup, &QPushButton::clicked, this, &TfrmDataBackup::btnCleanupClick);
    // No default button: Enter in the list must not start a backup or a restore.
    SetDialogKeys(*this, nullptr, btnClose);
    connect(lstDataFile, &QListWidget::currentRowChanged, this, &TfrmDataBackup::lstDataFileListBoxClick);
    connect(lstDataFile, &QListWidget::itemDoubleClicked, this, [this] {
        if (btnRecover->isEnabled())
            btnRecoverClick();
    });

    FormCreate();
}

TfrmDataBackup::~TfrmDataBackup() = default;

void TfrmDataBackup::FormCreate()
{
    if (Global().config)
        m_backupFolder = WithSeparator(Global().config->GetProp(slot::BackupFolder).GetText());
    editBackupFolder->setText(QDir::toNativeSeparators(m_backupFolder));
    lblMsg->clear();
    RefreshBackupList(QString());
    UpdateCleanupButton();
    if (const QScreen* screen = (parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen()))
        move(screen->availableGeometry().center() - rect().center());
}

QString TfrmDataBackup::SelectedArchiveName() const
{
    const QListWidgetItem* item = lstDataFile->currentItem();
    // currentRow is 0 for the "new file" item and -1 when nothing is current; both give an empty
    // name.
    if (!item || lstDataFile->currentRow() <= 0)
        return QString();
    return item->data(kArchiveNameRole).toString();
}

void TfrmDataBackup::RefreshBackupList(const QString& nameToSelect)
{
    // Clearing and filling the list changes the current row. With signals blocked UpdateButtons
    // doesn't run on a half-filled list, but for the same reason it has to be called by hand at
    // the end.
    const QSignalBlocker quiet(lstDataFile);
    lstDataFile->clear();
    lstDataFile->addItem(NewBackupListItem());
    int selected = 0;
    for (const ArchiveListEntry& entry : ListBackupArchives(m_backupFolder)) {
        auto* item = new QListWidgetItem(ArchiveListItemText(entry.name, entry.size));
        item->setData(kArchiveNameRole, entry.name);
        item->setData(kArchiveSizeRole, entry.size);
        item->setToolTip(QDir::toNativeSeparators(QDir(m_backupFolder).filePath(entry.name)));
        lstDataFile->addItem(item);
        // count() - 1 is the row just added: after the second archive the list holds 3 items, so
        // row 2. A name no longer in the folder leaves the selection at row 0.
        if (!nameToSelect.isEmpty() && entry.name == nameToSelect)
            selected = lstDataFile->count() - 1;
    }
    lstDataFile->setCurrentRow(selected);
    UpdateButtons();
}

void TfrmDataBackup::UpdateButtons()
{
    // Backing up and restoring exclude each other: an archive row enables restore and delete,
    // anything else enables backup.
    const bool archive = lstDataFile->currentRow() > 0;
    btnRecover->setEnabled(archive);
    sbDeleteFile->setEnabled(archive);
    btnBackup->setEnabled(!archive);
}

void TfrmDataBackup::lstDataFileListBoxClick()
{
    UpdateButtons();
}

// Called just before long work on the interface thread, so the label has to be painted at once.
// User input is left out of the event pass, or a click could enter another slot in the middle of
// the operation.
void TfrmDataBackup::SetProgress(const QString& text)
{
    lblMsg->setText(text);
    lblMsg->repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TfrmDataBackup::btnSelectFolderClick()
{
    const QString picked = m_hooks.browseFolder(this, QStringLiteral("请选择文件夹："));
    Global().currentDialog = this;
    // The dialog can be closed while the folder question is open; the choice is then dropped, as
    // it is when the user cancels.
    if (picked.isEmpty() || !isVisible())
        return;
    if (InsideDataFolder(picked)) {
        ShowMsg(kFolderInsideData);
        return;
    }
    m_backupFolder = WithSeparator(picked);
    editBackupFolder->setText(QDir::toNativeSeparators(m_backupFolder));
    // Stored so that FormCreate finds the folder again; without a configuration the choice lasts
    // only as long as this dialog.
    if (Global().config)
        Global().config->GetProp(slot::BackupFolder).SetText(m_backupFolder);
    RefreshBackupList(QString());
}

void TfrmDataBackup::btnBackupClick()
{
    if (m_backupFolder.isEmpty() || !QFileInfo(m_backupFolder).isDir()) {
        ShowMsg(QStringLiteral("请先指定备份路径。"));
        return;
    }
    if (InsideDataFolder(m_backupFolder)) {
        ShowMsg(kFolderInsideData);
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    btnBackup->setEnabled(false);
    SetProgress(QStringLiteral("正在备份，请稍候..."));

    QString name;
    QString failure;
    if (!m_hooks.saveAll()) {
        failure = QStringLiteral("有数据无法保存，备份没有进行。");
    } else {
        try {
            // The session's archive key: nothing in the data folder opens
            // the archive. A session still on the original scheme (its move
            // failed at this login) writes the archives of that scheme.
            const SecureBytes archiveKey = SessionArchiveKey();
            if (Global().loginKdf.IsCurrent() && !archiveKey.empty())
                name = MakeBackupWithKey(m_backupFolder, Global().dataFolder, Global().loginKdf, archiveKey, *Services().clock);
            else
                name = MakeBackup(m_backupFolder, Global().dataFolder, Global().storedHash, Global().passwordSalt,
                                  *Services().clock);
        } catch (const BackupError& error) {
            failure = QStringLiteral("备份失败：") + error.userMessage();
        } catch (const std::exception& error) {
            failure = QStringLiteral("备份失败：") + ErrorText(error);
        }
    }

    lblMsg->clear();
    btnBackup->setEnabled(true);
    QApplication::restoreOverrideCursor();
    RefreshBackupList(name);
    if (!failure.isEmpty()) {
        ShowError(failure);
        return;
    }
    Services().messages->Show(MessageKind::Information,
                              QStringLiteral("成功备份到文件: ") +
                                  QDir::toNativeSeparators(QDir(m_backupFolder).filePath(name)),
                              kDisplayTitle);
}

// Returns false both when no archive is selected and when deleting failed, and only the failure
// shows a message. The list is left as it was; the caller refreshes it.
bool TfrmDataBackup::DeleteSelectedBackup()
{
    const QString name = SelectedArchiveName();
    if (name.isEmpty())
        return false;
    try {
        DeleteBackupArchive(m_backupFolder, name);
    } catch (const BackupError& error) {
        ShowError(QStringLiteral("无法删除备份文件：") + error.userMessage());
        return false;
    }
    return true;
}

void TfrmDataBackup::sbDeleteFileClick()
{
    const QString name = SelectedArchiveName();
    if (name.isEmpty())
        return;
    if (!AskYesNo(QStringLiteral("确定要删除备份文件“%1”吗？").arg(name), QStringLiteral("请确认"),
                  MessageKind::Question, Answer::No))
        return;
    const bool deleted = DeleteSelectedBackup();
    // After a failed delete the same archive stays selected if it is still in the folder; after a
    // successful one the selection returns to row 0.
    RefreshBackupList(deleted ? QString() : name);
}

void TfrmDataBackup::btnRecoverClick()
{
    const QString name = SelectedArchiveName();
    if (name.isEmpty())
        return;
    const QString path = QDir(m_backupFolder).filePath(name);

    ArchiveTrailer trailer;
    try {
        trailer = ReadArchiveTrailer(path);
    } catch (const BackupError& error) {
        ShowMsg(error.userMessage());
        return;
    }

    if (!IsPasswordProtected(trailer)) {
        ShowMsg(BackupError(BackupError::Reason::Unprotected, path).userMessage());
        return;
    }
    QString hash;
    {
        std::optional<QString> answer = m_hooks.askArchivePassword(this, trailer);
        Global().currentDialog = this;
        // A lock while the question was open has closed this dialog: nothing
        // more may happen.
        if (!answer || !isVisible()) {
            if (answer)
                WipeString(*answer);
            return;
        }
        hash = std::move(*answer);
        // The question only returns a hash whose ends match the fragment; a
        // different one is refused here rather than handed on.
        if (trailer.flag == kArchiveFlagProtected && HashFragment(hash) != trailer.fragment) {
            WipeString(hash);
            ShowMsg(QStringLiteral("密码错误，数据没有改动。"));
            return;
        }
    }

    // The whole archive is checked now, while the program still runs, so a
    // damaged archive or a wrong password is told here and the user keeps
    // working instead of losing the session to a restore that cannot work.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    SetProgress(QStringLiteral("正在检查备份文件，请稍候..."));
    QString failure;
    try {
        VerifyArchive(path, hash);
    } catch (const BackupError& error) {
        failure = error.userMessage();
    }
    lblMsg->clear();
    QApplication::restoreOverrideCursor();
    if (!failure.isEmpty()) {
        WipeString(hash);
        ShowMsg(failure);
        return;
    }

    // Say plainly what happens next, with a way back.
    if (!AskYesNo(RestoreQuestion(name, Global().dataFolder), QStringLiteral("请确认"), MessageKind::Warning, Answer::No)
        || !isVisible()) {
        WipeString(hash);
        return;
    }

    const bool handedOver = HandOverRestore(path, hash);
    WipeString(hash);
    if (handedOver)
        done(QDialog::Accepted);
}

bool TfrmDataBackup::HandOverRestore(const QString& archivePath, const QString& archiveHash)
{
    const QString assist = Global().companionFolder + AssistProgramName();
    AssistHandOver handOver;
    try {
        handOver = HandOverToAssist(
            Global().appFolder,
            [&](const QString& token) {
                // The key goes to the companion through a pipe, never the queue.
                QueueRestoreTask(Global().appFolder, archivePath, Global().dataFolder, QString(), token);
            },
            [&](const QString& token) {
                QByteArray line = archiveHash.toLatin1() + '\n';
                const bool started = DoExeFileWithInput(assist, {AssistTokenOption(), token, AssistKeyInputOption()}, line);
                WipeBytes(line);
                return started;
            });
    } catch (const std::exception& error) {
        ShowError(QStringLiteral("无法写入恢复任务：") + ErrorText(error));
        return false;
    }
    if (handOver.started)
        return true;

    // Without the companion the task did not stay behind: a later start of
    // Assist would restore over whatever was typed in the meantime.
    const QString& undoFailure = handOver.undoFailure;
    QString text = QStringLiteral("无法启动恢复程序：") + QDir::toNativeSeparators(assist) +
                   QStringLiteral("\n数据没有改动。");
    if (!undoFailure.isEmpty())
        text += QStringLiteral("\n恢复任务无法撤销，请删除文件：") + QDir::toNativeSeparators(undoFailure);
    ShowError(text);
    return false;
}

// ---- Safety copies of earlier restores ------------------------------------------------

void TfrmDataBackup::UpdateCleanupButton()
{
    const bool any =
        !Global().dataFolder.isEmpty() && !SafetyCopiesOlderThan(Global().dataFolder, kSafetyCopyDays, CurrentDateTime()).empty();
    btnCleanup->setVisible(any);
    lblMsg->resize((any ? btnCleanup->x() - 4 : btnCleanup->geometry().right() + 1) - lblMsg->x(), lblMsg->height());
}

void TfrmDataBackup::btnCleanupClick()
{
    const std::vector<SafetyCopy> old = SafetyCopiesOlderThan(Global().dataFolder, kSafetyCopyDays, CurrentDateTime());
    if (old.empty()) {
        UpdateCleanupButton();
        return;
    }
    QStringList names;
    for (const SafetyCopy& c : old)
        names << QDir::toNativeSeparators(c.path);
    const QString question = QStringLiteral("以下 %1 个文件夹是%2天前恢复数据时保存的旧数据：\n%3\n\n删除后无法找回。要删除吗？")
                                 .arg(old.size())
                                 .arg(kSafetyCopyDays)
                                 .arg(names.join(QLatin1Char('\n')));
    if (!AskYesNo(question, QStringLiteral("请确认"), MessageKind::Question, Answer::No))
        return;
    const QStringList failed = RemoveSafetyCopies(old);
    UpdateCleanupButton();
    if (!failed.isEmpty()) {
        QStringList shown;
        for (const QString& f : failed)
            shown << QDir::toNativeSeparators(f);
        ShowError(QStringLiteral("无法删除：\n") + shown.join(QLatin1Char('\n')));
        return;
    }
    ShowMsg(QStringLiteral("已删除 %1 个旧的恢复前数据文件夹。").arg(old.size()));
}

QString RestoreQuestion(const QString& archiveName, const QString& dataFolder)
{
    const QString device = DeviceFolderOf(dataFolder);
    if (QDir::cleanPath(device) != QDir::cleanPath(dataFolder)) {
        // The stores live in a chosen (perhaps synced) folder.
        return QStringLiteral("恢复会用备份文件“%1”中的数据替换数据位置“%2”中的通讯录、密码箱和登录密码，"
                              "然后关闭并重新启动程序。\n"
                              "其他设备如果同步这个文件夹，也会得到恢复后的数据：它们在备份之后所做的修改都将被替换。"
                              "请先退出其他设备上的程序，否则它们下次保存时会把自己的数据合并回来。\n"
                              "当前的数据不会删除，会复制保存在本机的“%3_before_restore_…”文件夹中；本机的设置保持不变。\n"
                              "恢复后请用备份时的登录密码登录。\n\n要继续恢复吗？")
            .arg(archiveName, QDir::toNativeSeparators(QDir::cleanPath(dataFolder)),
                 QFileInfo(QDir::cleanPath(device)).fileName());
    }
    const QString dataName = QFileInfo(QDir::cleanPath(dataFolder)).fileName();
    return QStringLiteral("恢复会用备份文件“%1”中的数据替换当前的全部数据，然后关闭并重新启动程序。\n"
                          "当前的数据不会删除，会改名保存为“%2_before_restore_…”。\n\n要继续恢复吗？")
        .arg(archiveName, dataName);
}

void ShowRestoreNotice(const QString& appFolder)
{
    if (const std::optional<QString> safetyCopy = TakeRestoreNote(appFolder))
        ShowMsg(RestoreDoneText(*safetyCopy));
}

// ---- Entry point -------------------------------------------------------------------

int ShowDataBackupDialog(QWidget* parent, DataBackupHooks hooks)
{
    DataBackupHooks filled = std::move(hooks);
    if (!filled.closeMainWindow)
        filled.closeMainWindow = DefaultDataBackupHooks().closeMainWindow;
    int result = QDialog::Rejected;
    {
        TfrmDataBackup dialog(parent, filled);
        StoreDialogRegistration registration(&dialog);
        result = RunModalDialog(dialog);
    }
    if (result == QDialog::Accepted)
        filled.closeMainWindow();
    return result;
}

void ShowDataBackupDialog(QWidget* parent)
{
    ShowDataBackupDialog(parent, DefaultDataBackupHooks());
}

} // namespace nimbrel
