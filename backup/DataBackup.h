#pragma once
// The backup dialog "数据备份和恢复": chooses the backup folder, backs every
// data file up into one new archive there, lists the folder's archives,
// deletes one and prepares a restore from one.
//
// A restore is not done by this program. The dialog reads the archive's
// trailer, asks for the password of the time of the backup, checks the whole
// archive with it, queues the restore task for the companion program Assist,
// starts Assist and closes with the OK result; ShowDataBackupDialog then
// closes the main window, so that Assist can replace the data folder while
// the program is not running.
//
// The main menu's command:
//     ShowDataBackupDialog(mainWindow);
//
// Tests build the dialog with scripted hooks, show() it and call its slots.

#include "backup/BackupArchive.h"

#include <QDateTime>
#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QToolButton;

namespace nimbrel {

// What the dialog needs of the rest of the program; an empty hook takes the
// default of DefaultDataBackupHooks().
struct DataBackupHooks {
    // Lets the user pick a folder; an empty text when cancelled.
    std::function<QString(QWidget* parent, const QString& prompt)> browseFolder;
    // The restore question for an archive protected by a password (flag 1):
    // asks "请输入备份时的登录密码" until the salted hash of the typed text
    // (archive salt) matches the archive's fragment, and returns that whole
    // hash, or std::nullopt when the user cancelled.
    std::function<std::optional<QString>(QWidget* parent, const ArchiveTrailer& trailer)> askArchivePassword;
    // Writes the configuration record and both stores to the disk before a
    // backup; false when something could not be saved (the saver has told
    // the user).
    std::function<bool()> saveAll;
    // Ends the program once a restore has been handed to Assist.
    std::function<void()> closeMainWindow;
};

// The program's own hooks: a folder dialog, the dialog service's password
// question (ShowModalDialog, kind "Password"), the main window's SaveAll and
// its closing. Archive names and the age of safety copies take the time
// from Services().clock.
DataBackupHooks DefaultDataBackupHooks();

// Caption of the restore question.
QString ArchivePasswordCaption();

class TfrmDataBackup : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDesignWidth = 421;
    static constexpr int kDesignHeight = 368;

    explicit TfrmDataBackup(QWidget* parent = nullptr, DataBackupHooks hooks = {});
    ~TfrmDataBackup() override;

    // The folder the dialog works in (ends with a separator, or empty).
    const QString& BackupFolder() const { return m_backupFolder; }
    // The archive name the selected list item stands for; empty for
    // "备份到新文件".
    QString SelectedArchiveName() const;

    // Controls, named as in the form.
    QLabel* lblBackupPath = nullptr;
    QLineEdit* editBackupFolder = nullptr;
    QPushButton* btnSelectFolder = nullptr;
    QLabel* lblDataFiles = nullptr;
    QToolButton* sbDeleteFile = nullptr;
    QListWidget* lstDataFile = nullptr;
    QLabel* lblMsg = nullptr;
    QPushButton* btnRecover = nullptr;
    QPushButton* btnBackup = nullptr;
    QPushButton* btnClose = nullptr;
    // Shown while safety copies of earlier restores are older than 30 days.
    QPushButton* btnCleanup = nullptr;

public slots:
    void btnSelectFolderClick();
    void btnBackupClick();
    void btnRecoverClick();
    void sbDeleteFileClick();
    void lstDataFileListBoxClick();
    void btnCleanupClick();

private:
    void FormCreate();
    // Fills the list with "备份到新文件" and the folder's archives, newest
    // first, and selects the named one (item 0 when absent or empty).
    void RefreshBackupList(const QString& nameToSelect);
    void UpdateButtons();
    void UpdateCleanupButton();
    bool DeleteSelectedBackup();
    // Queues the restore task and starts Assist; on failure the queue is put
    // back as it was and the user is told. True when Assist runs.
    bool HandOverRestore(const QString& archivePath, const QString& archiveHash);
    void SetProgress(const QString& text);

    DataBackupHooks m_hooks;
    QString m_backupFolder;
};

// Creates the dialog, registers it as a store dialog (a lock closes it as
// cancelled), shows it modally through RunModalDialog (which tests script)
// and frees it. When it closed with OK (a restore was handed to Assist),
// closes the main window. The second form takes its hooks (tests); it
// returns the dialog's result.
void ShowDataBackupDialog(QWidget* parent);
int ShowDataBackupDialog(QWidget* parent, DataBackupHooks hooks);

// The question before a restore is handed over: the current data is replaced
// and the program restarted; the old data is kept beside the data folder.
QString RestoreQuestion(const QString& archiveName, const QString& dataFolder);
// After the restart: when the companion left a note of a finished restore,
// says that the data was restored and where the replaced data was kept, and
// removes the note. Call once per start, after the main window is shown.
void ShowRestoreNotice(const QString& appFolder);
// Safety copies older than this many days are offered for removal.
inline constexpr int kSafetyCopyDays = 30;

} // namespace nimbrel
