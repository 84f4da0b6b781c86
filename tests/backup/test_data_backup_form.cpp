// The backup dialog: folder choice, backup, list, delete and the restore
// hand-over to the companion, with the message boxes, the folder picker, the
// password question and the program start scripted.
#include "backup_fixture.h"

#include "backup/BackupStore.h"
#include "backup/DataBackup.h"
#include "backup/RestoreData.h"
#include "core/AssistQueue.h"
#include "core/Config.h"
#include "core/Global.h"
#include "platform/Paths.h"
#include "platform/Scripted.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "tests/TestPaths.h"
#include "ui/dialogs/ModalDialog.h"
#include "ui/dialogs/PasswordForm.h"
#include "ui/main/MainForm.h"
#include "ui/dialogs/StoreDialogs.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>

// Readable failure output.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace nimbrel;
using namespace backup_test;

namespace {

// Archives made at this moment are named Quorvel_Data_20240309070501.bak, which is why the tests
// can spell that name out.
const QDateTime kWhen(QDate(2024, 3, 9), QTime(7, 5, 1));

// Builds an application, a program and a backup folder under one temporary root and points the
// global state at them. The hooks replace whatever would wait for a user, and their answers come
// from the members at the bottom, which a test sets before it clicks. Handlers are mostly called
// directly, and the results are read from the widgets, the recorded messages, the started programs
// and the files on disk.
class DataBackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        appFolder = tmp.path() + "/app/";
        programFolder = tmp.path() + "/program/";
        backupFolder = tmp.path() + "/Backups/";
        QDir().mkpath(backupFolder);
        QDir().mkpath(programFolder);
        SetFolders(appFolder, programFolder);
        // Read after SetFolders, which determines it. The path ends in a separator, so the tests
        // append file names to it directly.
        dataFolder = Global().dataFolder;
        FillDataFolder(dataFolder, "original");
        Global().config = std::make_unique<TDataTable>();
        // The slots have to exist before OpenInFolder and the tests reach the backup folder
        // through GetProp.
        Global().config->SetPropCount(kConfigSlots);
        Global().passwordSalt = kSalt;
        Global().storedHash = StoredHash();

        // An empty pickedFolder, the default, plays a cancelled folder picker.
        hooks.browseFolder = [this](QWidget*, const QString& prompt) {
            prompts << prompt;
            return pickedFolder;
        };
        // Plays the password question: tries each typed text in turn, as the
        // user would retype after "密码错误", and cancels after the last one.
        hooks.askArchivePassword = [this](QWidget*, const ArchiveTrailer& trailer) -> std::optional<QString> {
            // Counts calls of the hook, not typed passwords: two attempts within one question
            // still give 1.
            ++questions;
            // Skips the password check, so a test can hand the dialog a hash that the question
            // itself would have turned down.
            if (forcedHash)
                return *forcedHash;
            for (const QString& typed : typedPasswords) {
                QString hash;
                if (CheckArchivePassword(trailer, typed, &hash))
                    return hash;
            }
            return std::nullopt;
        };
        hooks.saveAll = [this] {
            ++saves;
            return saveResult;
        };
        hooks.closeMainWindow = [this] { ++mainWindowCloses; };
        platform.input.SetDateTime(kWhen);
    }
    void TearDown() override
    {
        // The global state outlives the fixture, so the table, hash and salt are cleared here to
        // keep them out of the next test.
        Global().config.reset();
        Global().storedHash.clear();
        Global().passwordSalt.clear();
    }

    std::unique_ptr<TfrmDataBackup> Open()
    {
        // Shown without a modal loop, so control returns to the test, which then calls the click
        // handlers itself.
        auto dialog = std::make_unique<TfrmDataBackup>(nullptr, hooks);
        dialog->show();
        return dialog;
    }
    // A dialog already working in the backup folder.
    std::unique_ptr<TfrmDataBackup> OpenInFolder()
    {
        // Stored before the dialog is constructed, as a folder remembered from an earlier session
        // would be.
        Global().config->GetProp(slot::BackupFolder).SetText(backupFolder);
        return Open();
    }
    // Writes an archive without going through the dialog, at kWhen and with its own clock. An
    // empty hash gives an archive without password protection. Since the time is fixed, a second
    // call in the same folder gets a counter in its name.
    QString MakeArchive(const QString& storedHash = StoredHash())
    {
        ScriptedClock clock;
        clock.SetDateTime(kWhen);
        return MakeBackup(backupFolder, dataFolder, storedHash, kSalt, clock);
    }
    static QStringList Items(const TfrmDataBackup& d)
    {
        QStringList items;
        for (int i = 0; i < d.lstDataFile->count(); ++i)
            items << d.lstDataFile->item(i)->text();
        return items;
    }
    static void Select(TfrmDataBackup& d, const QString& name)
    {
        // The blank after the name matches the padding in the row text, so this works for names
        // shorter than the 35-character column. An empty name picks row 0, the entry for a new
        // file.
        for (int i = 0; i < d.lstDataFile->count(); ++i)
            if (d.lstDataFile->item(i)->text().startsWith(name + ' ') || (i == 0 && name.isEmpty()))
                d.lstDataFile->setCurrentRow(i);
        // Catches a name that matched no row. A failed ASSERT leaves this helper but not the
        // calling test, which would run on with the old selection.
        ASSERT_EQ(d.SelectedArchiveName(), name);
    }
    // Backup enabled exactly while "备份到新文件" is selected.
    static void ExpectButtons(const TfrmDataBackup& d, bool archiveSelected)
    {
        EXPECT_EQ(d.btnBackup->isEnabled(), !archiveSelected);
        EXPECT_EQ(d.btnRecover->isEnabled(), archiveSelected);
        EXPECT_EQ(d.sbDeleteFile->isEnabled(), archiveSelected);
    }
    QString AssistPath() const { return programFolder + AssistProgramName(); }
    // A hand-over leaves two traces, the queue file and the started program; both must be absent.
    bool NothingHandedOver() const { return !QFile::exists(AssistQueuePath(appFolder)) && platform.shell.started.empty(); }

    QTemporaryDir tmp;
    ScriptedPlatform platform;
    QString appFolder, programFolder, backupFolder, dataFolder;
    DataBackupHooks hooks;
    QString pickedFolder;
    QStringList prompts;
    QStringList typedPasswords;
    // When set, it is returned by the password question in place of a checked hash; see the
    // "foreign hash" case.
    std::optional<QString> forcedHash;
    int questions = 0;
    int saves = 0;
    // What the saveAll hook reports; false plays data that could not be written.
    bool saveResult = true;
    int mainWindowCloses = 0;
};

// In every skin the buttons keep inside the dialog, the close button's
// right edge on the list's, as wide as the skin draws a push button.
TEST_F(DataBackupTest, ButtonsStayInsideTheDialogInEverySkin)
{
    const QDir skins(nimbrel::testing::BinDir() + QStringLiteral("/Skin"));
    const QStringList files = skins.entryList({QStringLiteral("*.skn")}, QDir::Files);
    // Without this check an empty skin folder would let the loop run zero times and the test pass.
    // It also stands before SetSharedSkin, so leaving early here cannot leave the shared pointer
    // on a dead local.
    ASSERT_EQ(files.size(), 3) << skins.path().toStdString();
    TSkinData skin;
    SetSharedSkin(&skin);
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        skin.LoadFromFile(skins.filePath(file));
        // Built after the skin is loaded and destroyed at the end of the round, so no dialog lives
        // through the change to the next skin.
        TfrmDataBackup dialog(nullptr, hooks);
        dialog.show();
        QApplication::processEvents();
        for (const QPushButton* b : dialog.findChildren<QPushButton*>()) {
            // Hidden buttons take no part in the visible layout; the cleanup button, for one, is
            // hidden while there are no old safety copies.
            if (!b->isVisible())
                continue;
            // geometry() is relative to the parent widget, so comparing these edges is meaningful
            // as long as buttons and list share a parent.
            EXPECT_LE(b->geometry().right(), dialog.lstDataFile->geometry().right()) << b->objectName().toStdString();
            EXPECT_GE(b->width(), b->minimumSizeHint().width()) << b->objectName().toStdString();
        }
        EXPECT_EQ(dialog.btnClose->geometry().right(), dialog.lstDataFile->geometry().right());
    }
    // The skin is a local of this test, so the shared pointer has to be dropped before it goes out
    // of scope.
    SetSharedSkin(nullptr);
}

TEST_F(DataBackupTest, OpensWithTheStoredFolderAndOnlyItsArchives)
{
    MakeArchive();
    WriteFile(backupFolder + "Other_Data_1.bak", "x");
    WriteFile(backupFolder + "Quorvel_Data_notes.txt", "x");
    auto d = OpenInFolder();
    EXPECT_EQ(d->windowTitle(), "数据备份和恢复");
    EXPECT_EQ(Global().currentDialog.data(), d.get());
    EXPECT_EQ(d->editBackupFolder->text(), QDir::toNativeSeparators(backupFolder));
    EXPECT_TRUE(d->editBackupFolder->isReadOnly());
    EXPECT_TRUE(d->lblMsg->text().isEmpty());
    // Taken from disk because the archive's size is not fixed by the test; the row text must show
    // this very number, formatted.
    const qint64 size = QFileInfo(backupFolder + "Quorvel_Data_20240309070501.bak").size();
    EXPECT_EQ(Items(*d), (QStringList{"备份到新文件", ArchiveListItemText("Quorvel_Data_20240309070501.bak", size)}));
    // Row 0 is the entry for a new file, so the dialog opens ready to back up, with Restore and
    // Delete disabled.
    EXPECT_EQ(d->lstDataFile->currentRow(), 0);
    ExpectButtons(*d, false);
}

TEST_F(DataBackupTest, NoFolderAsksForOneAndWritesNothing)
{
    // Three folders that cannot take a backup: none stored, one that does not exist, and one
    // inside the data folder, where an archive would lie among the files being packed. The first
    // two share a message.
    struct Case {
        QString folder;
        QString message;
    } cases[] = {
        {QString(), "请先指定备份路径。"},
        {tmp.path() + "/gone/", "请先指定备份路径。"},
        // A folder stored before it was refused at the choice.
        {dataFolder + "Text/File/", "备份文件夹不能位于数据文件夹之内，请选择其他文件夹。"},
    };
    const auto data = Snapshot(dataFolder);
    for (const Case& c : cases) {
        platform.messages.Clear();
        Global().config->GetProp(slot::BackupFolder).SetText(c.folder);
        auto d = Open();
        d->btnBackupClick();
        EXPECT_EQ(platform.messages.texts(), QStringList{c.message}) << c.folder.toStdString();
        // Zero saves shows that the folder is checked before the data is written out, so a refused
        // backup leaves the data files alone.
        EXPECT_EQ(saves, 0);
        EXPECT_TRUE(d->btnBackup->isEnabled());
    }
    EXPECT_TRUE(QDir(backupFolder).isEmpty());
    EXPECT_EQ(Snapshot(dataFolder), data);
}

TEST_F(DataBackupTest, FolderChoiceIsStoredWithSeparatorAndCancelKeepsIt)
{
    MakeArchive();
    auto d = Open();
    // With no folder set, the list still holds its entry for a new file; choosing the folder then
    // adds the one archive and makes it 2.
    EXPECT_EQ(Items(*d).size(), 1);
    pickedFolder = QDir::cleanPath(backupFolder);   // without the final separator
    d->btnSelectFolderClick();
    EXPECT_EQ(prompts, QStringList{"请选择文件夹："});
    EXPECT_EQ(d->BackupFolder(), backupFolder);
    EXPECT_EQ(Global().config->GetProp(slot::BackupFolder).GetText(), backupFolder);
    EXPECT_EQ(d->editBackupFolder->text(), QDir::toNativeSeparators(backupFolder));
    EXPECT_EQ(Items(*d).size(), 2);

    // Cancelled, or a folder a restore would replace or a backup would pack:
    // the folder stays as it was.
    for (const QString& picked : {QString(), dataFolder, dataFolder + "Image/File"}) {
        platform.messages.Clear();
        pickedFolder = picked;
        d->btnSelectFolderClick();
        EXPECT_EQ(d->BackupFolder(), backupFolder) << picked.toStdString();
        EXPECT_EQ(Global().config->GetProp(slot::BackupFolder).GetText(), backupFolder);
        EXPECT_EQ(platform.messages.records().size(), picked.isEmpty() ? 0u : 1u);
    }
}

TEST_F(DataBackupTest, BackupSavesFirstThenListsAndSelectsTheNewArchive)
{
    auto d = OpenInFolder();
    d->btnBackupClick();
    EXPECT_EQ(saves, 1);
    const QString first = "Quorvel_Data_20240309070501.bak";
    ASSERT_TRUE(QFile::exists(backupFolder + first));
    // The new archive becomes the selection, which also turns the buttons round: Restore and
    // Delete enabled, Backup disabled.
    EXPECT_EQ(d->SelectedArchiveName(), first);
    ExpectButtons(*d, true);
    EXPECT_TRUE(d->lblMsg->text().isEmpty());
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_EQ(platform.messages.records()[0].text,
              "成功备份到文件: " + QDir::toNativeSeparators(backupFolder + first));
    EXPECT_EQ(platform.messages.records()[0].caption, kDisplayTitle);
    // The archive holds the data folder under the login password.
    const auto entries = VerifyArchive(backupFolder + first, StoredHash());
    // The five files are Config.db, Contact.dat, Passbox.dat, one text file and one image.
    // VerifyArchive is given the login hash, so this also shows which password the archive was
    // made under.
    EXPECT_EQ(entries.size(), 5u);

    // Same second again: a counter, and the newest is listed first.
    Select(*d, QString());
    ExpectButtons(*d, false);
    d->btnBackupClick();
    EXPECT_EQ(d->SelectedArchiveName(), "Quorvel_Data_20240309070501_1.bak");
    // Row 0 belongs to the new-file entry, so row 1 is the newest archive: _1 stands above the
    // name without a counter, and the two archives plus that entry make 3 rows.
    EXPECT_EQ(d->lstDataFile->currentRow(), 1);
    EXPECT_EQ(Items(*d).size(), 3);
}

TEST_F(DataBackupTest, BackupStopsWhenTheDataCannotBeSaved)
{
    saveResult = false;
    auto d = OpenInFolder();
    d->btnBackupClick();
    // The save runs before any archive is created, so its failure must not leave even an empty or
    // partial file behind.
    EXPECT_TRUE(QDir(backupFolder).isEmpty());
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_EQ(platform.messages.records()[0].kind, MessageKind::Error);
    EXPECT_TRUE(d->btnBackup->isEnabled());
    EXPECT_EQ(d->lstDataFile->currentRow(), 0);
}

TEST_F(DataBackupTest, DeleteAsksWithNoAsDefaultAndRemovesOnYes)
{
    const QString name = MakeArchive();
    auto d = OpenInFolder();
    Select(*d, name);

    // Answers are queued before the click because the handler asks its question, and needs the
    // reply, before it returns.
    platform.messages.QueueAnswer(Answer::No);
    d->sbDeleteFileClick();
    ASSERT_EQ(platform.messages.records().size(), 1u);
    const auto& question = platform.messages.records()[0];
    EXPECT_TRUE(question.question);
    EXPECT_EQ(question.caption, "请确认");
    EXPECT_EQ(question.defaultButton, Answer::No);
    EXPECT_TRUE(question.text.contains(name));
    EXPECT_TRUE(QFile::exists(backupFolder + name));
    EXPECT_EQ(d->SelectedArchiveName(), name);

    platform.messages.QueueAnswer(Answer::Yes);
    d->sbDeleteFileClick();
    EXPECT_FALSE(QFile::exists(backupFolder + name));
    // After the deletion the list is down to the new-file entry, and the buttons return to the
    // state that goes with it.
    EXPECT_EQ(Items(*d), QStringList{"备份到新文件"});
    ExpectButtons(*d, false);
    EXPECT_EQ(platform.messages.unexpectedCount(), 0);
}

TEST_F(DataBackupTest, RestoreWithTheRightPasswordQueuesTheTaskAndStartsAssist)
{
    const QString name = MakeArchive();
    // The login password changed since the backup: the archive's own salt
    // and fragment still accept the password of that time.
    Global().passwordSalt = "n3wSaLt!";
    Global().storedHash = HashString(Global().passwordSalt + "changed", 2);
    // "changed" is today's password and is tried first. It must fail, because the check uses the
    // salt and fragment in the archive's trailer and not the global ones; "123456" then matches.
    typedPasswords = {"changed", "123456"};
    auto d = OpenInFolder();
    Select(*d, name);
    platform.messages.QueueAnswer(Answer::Yes);
    d->btnRecoverClick();

    // Both passwords were tried inside one call of the hook, hence 1.
    EXPECT_EQ(questions, 1);
    // Before the hand-over it said what happens, No being the default.
    ASSERT_EQ(platform.messages.records().size(), 1u);
    const auto& confirm = platform.messages.records()[0];
    EXPECT_TRUE(confirm.question);
    EXPECT_EQ(confirm.defaultButton, Answer::No);
    EXPECT_EQ(confirm.text, RestoreQuestion(name, dataFolder));
    for (const char* part : {"替换当前的全部数据", "重新启动", "Data_before_restore_"})
        EXPECT_TRUE(confirm.text.contains(QString::fromUtf8(part))) << part;
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_FALSE(d->isVisible());
    ASSERT_EQ(platform.shell.started.size(), 1u);
    EXPECT_EQ(platform.shell.started[0].program, AssistPath());
    // Reading the task also removes it from the queue, so the second read further down finding
    // nothing proves that exactly one task was queued.
    const auto task = TakeNextAssistTask(appFolder);
    ASSERT_TRUE(task);
    // The token on Assist's command line is the task's, made for this hand-over.
    ASSERT_EQ(platform.shell.started[0].args.size(), 3);
    EXPECT_EQ(platform.shell.started[0].args[0], AssistTokenOption());
    // The token differs for each hand-over, so its length is checked here, and its match with the
    // queued task is checked by AssistTaskIsValid.
    EXPECT_EQ(platform.shell.started[0].args[1].size(), 32);
    // The archive's hash reaches Assist through its standard input only.
    EXPECT_EQ(platform.shell.started[0].args[2], AssistKeyInputOption());
    // The expected text is the hash of the time of the backup, not the global one, which was
    // replaced above. The newline ends the line.
    EXPECT_EQ(platform.shell.started[0].input, StoredHash().toLatin1() + '\n');
    EXPECT_TRUE(AssistTaskIsValid(*task, platform.shell.started[0].args[1], QDateTime::currentDateTimeUtc()));
    EXPECT_EQ(task->kind, kAssistKindRestore);
    EXPECT_EQ(task->message, "正在恢复数据");
    EXPECT_EQ(task->message2, "正在重新运行");
    EXPECT_TRUE(task->flag);
    EXPECT_EQ(task->number, 6);
    EXPECT_EQ(task->arg1, backupFolder + name);
    EXPECT_EQ(task->arg2, dataFolder);
    // The hash travels by standard input, so the task on disk must not carry it as well.
    EXPECT_TRUE(task->arg3.isEmpty());
    EXPECT_FALSE(TakeNextAssistTask(appFolder));
    EXPECT_EQ(Snapshot(dataFolder), BackedUpPart(Snapshot(dataFolder)));
    EXPECT_EQ(platform.messages.unexpectedCount(), 0);
}

TEST_F(DataBackupTest, NoToTheRestoreQuestionHandsNothingOver)
{
    const QString name = MakeArchive();
    typedPasswords = {"123456"};
    // Taken over the whole temporary root, so a change in the application, program or backup
    // folder would show, not just one in the data.
    const auto before = Snapshot(tmp.path());
    auto d = OpenInFolder();
    Select(*d, name);
    platform.messages.QueueAnswer(Answer::No);
    d->btnRecoverClick();
    // The password comes before the confirmation: the question was asked once, and the single
    // recorded message is the confirmation answered with No.
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(platform.messages.records().size(), 1u);
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(NothingHandedOver());
    EXPECT_EQ(Snapshot(tmp.path()), before);
}

TEST_F(DataBackupTest, AfterTheRestartTheUserLearnsWhereTheOldDataWent)
{
    ShowRestoreNotice(appFolder);
    EXPECT_TRUE(platform.messages.records().empty()) << "no restore, no notice";

    const QString kept = tmp.path() + "/app/Data_before_restore_20240309070501";
    // The note is what carries the path across the restart. The first ShowRestoreNotice finds none
    // and stays silent, the second reports it, and the third stays silent again because the note
    // was used up.
    LeaveRestoreNote(appFolder, kept);
    ShowRestoreNotice(appFolder);
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_EQ(platform.messages.records()[0].kind, MessageKind::Information);
    EXPECT_TRUE(platform.messages.records()[0].text.contains(QStringLiteral("数据已从备份恢复")));
    EXPECT_TRUE(platform.messages.records()[0].text.contains(QDir::toNativeSeparators(kept)));
    ShowRestoreNotice(appFolder);
    EXPECT_EQ(platform.messages.records().size(), 1u) << "told once";
}

TEST_F(DataBackupTest, SafetyCopiesOlderThan30DaysCanBeRemovedFromTheDialog)
{
    // kWhen is 2024-03-09 07:05:01.
    const QString root = tmp.path() + "/app/";
    // The age comes from the stamp in the name, since these folders have only just been created.
    // Measured from kWhen, 2024-01-01 12:00 is nearly 68 days back and over the limit, while
    // 2024-03-01 is about 8 days back and stays.
    const QStringList names = {
        "Data_before_restore_20240101120000", // old
        "Data_before_restore_20240101120000_1", // old, second of that second
        "Data_before_restore_20240301000000", // recent
        "Data_before_restore_2024xx01000000", // not a time: left alone
        "Data_before_restore_20240101120000_", // not ours: left alone
        "Other_before_restore_20240101120000", // another folder's: left alone
    };
    for (const QString& n : names) {
        // The nested folder with a file in it makes sure that removal is recursive; a plain rmdir
        // would fail on a folder that is not empty.
        ASSERT_TRUE(QDir().mkpath(root + n + "/sub"));
        WriteFile(root + n + "/sub/Contact.dat", "x");
    }
    // Opened after the folders exist, because the cleanup button is shown only when there is
    // something old to remove.
    auto d = OpenInFolder();
    EXPECT_TRUE(d->btnCleanup->isVisible());

    platform.messages.QueueAnswer(Answer::No);
    d->btnCleanupClick();
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_EQ(platform.messages.records()[0].defaultButton, Answer::No);
    // The question names the folders that would go, both old ones and not the recent one, so the
    // user can see what a Yes removes.
    EXPECT_TRUE(platform.messages.records()[0].text.contains(names[0]));
    EXPECT_TRUE(platform.messages.records()[0].text.contains(names[1]));
    EXPECT_FALSE(platform.messages.records()[0].text.contains(names[2]));
    for (const QString& n : names)
        EXPECT_TRUE(QFileInfo::exists(root + n)) << n.toStdString();

    platform.messages.Clear();
    platform.messages.QueueAnswer(Answer::Yes);
    d->btnCleanupClick();
    EXPECT_FALSE(QFileInfo::exists(root + names[0]));
    EXPECT_FALSE(QFileInfo::exists(root + names[1]));
    // Index 2 onward are the four that must stay: the recent copy, the two malformed names and the
    // other folder's copy.
    for (int i = 2; i < names.size(); ++i)
        EXPECT_TRUE(QFileInfo::exists(root + names[i])) << names[i].toStdString();
    EXPECT_TRUE(QFileInfo::exists(dataFolder + "Contact.dat"));
    EXPECT_FALSE(d->btnCleanup->isVisible()) << "nothing old is left";
    EXPECT_EQ(platform.messages.unexpectedCount(), 0);
}

TEST_F(DataBackupTest, AnArchiveWithoutPasswordIsRefusedForRestore)
{
    // The program never writes one: it can only have come from elsewhere.
    const QString name = MakeArchive(QString());
    auto d = OpenInFolder();
    Select(*d, name);
    // With a Yes waiting, a confirmation asked by mistake would go through and show up as a
    // started program or an extra message.
    platform.messages.QueueAnswer(Answer::Yes);
    d->btnRecoverClick();
    // Refused before the password question, since there is no password to ask for.
    EXPECT_EQ(questions, 0);
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(TakeNextAssistTask(appFolder));
    EXPECT_TRUE(platform.shell.started.empty());
    ASSERT_EQ(platform.messages.records().size(), 1u);
    EXPECT_TRUE(platform.messages.records()[0].text.contains(QStringLiteral("没有密码保护")));
}

TEST_F(DataBackupTest, WrongPasswordOrCancelChangesNothing)
{
    const QString name = MakeArchive();
    const auto before = Snapshot(tmp.path());
    // In the first case both passwords fail and the hook returns nothing, which counts as a cancel
    // and stays silent. The second hash is correctly formed with the archive's salt but from
    // another password, so the dialog's own comparison must refuse it, with a message.
    struct Case {
        const char* what;
        QStringList typed;
        std::optional<QString> forced;
        bool message;
    } cases[] = {
        {"cancelled after wrong passwords", {"", "654321"}, std::nullopt, false},
        // A hash whose ends do not match the archive is refused even if the
        // question returned it.
        {"foreign hash", {}, HashString(kSalt + "654321", 2), true},
    };
    for (const Case& c : cases) {
        platform.messages.Clear();
        typedPasswords = c.typed;
        forcedHash = c.forced;
        auto d = OpenInFolder();
        Select(*d, name);
        d->btnRecoverClick();
        EXPECT_TRUE(d->isVisible()) << c.what;
        EXPECT_NE(d->result(), QDialog::Accepted) << c.what;
        EXPECT_TRUE(NothingHandedOver()) << c.what;
        EXPECT_EQ(platform.messages.records().size(), c.message ? 1u : 0u) << c.what;
        // The snapshot covers the archive too, so a failed attempt must leave it and the data byte
        // for byte as they were.
        EXPECT_EQ(Snapshot(tmp.path()), before) << c.what;
    }
}

TEST_F(DataBackupTest, UnrecognisedTruncatedOrTamperedArchivesAreRefused)
{
    // The right password is supplied throughout, so a refusal can only be due to the archive.
    typedPasswords = {"123456"};
    const QString good = MakeArchive();
    QByteArray archive = ReadWholeFile(backupFolder + good);
    QByteArray tampered = archive;
    // Flips one bit in the middle, well before the 29-byte trailer. The trailer still reads
    // correctly and accepts the password, so only checking the contents can reveal the change.
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 0x20);
    // In order: the last byte replaced, an empty file, a 12-byte tail that is shorter than the
    // trailer, the flipped bit, and a genuine trailer behind a filler body of the original length.
    // Only the flipped bit is reported as damage; the rest count as an unknown format.
    struct Case {
        const char* name;
        QByteArray bytes;
        QString message;
    } cases[] = {
        {"Quorvel_Data_20240101000001.bak", archive.left(archive.size() - 1) + '\x03', "该备份文件格式无法识别。"},
        {"Quorvel_Data_20240101000002.bak", QByteArray(), "该备份文件格式无法识别。"},
        {"Quorvel_Data_20240101000003.bak", archive.right(12), "该备份文件格式无法识别。"},
        {"Quorvel_Data_20240101000004.bak", tampered, "备份文件已损坏或被改动，数据没有改动。"},
        // Its own trailer after a body that is not an archive of ours.
        {"Quorvel_Data_20240101000005.bak", QByteArray(archive.size() - 29, 'x') + archive.right(29),
         "该备份文件格式无法识别。"},
    };
    for (const Case& c : cases)
        WriteFile(backupFolder + c.name, c.bytes);
    const auto before = Snapshot(dataFolder);
    for (const Case& c : cases) {
        platform.messages.Clear();
        auto d = OpenInFolder();
        Select(*d, c.name);
        d->btnRecoverClick();
        // Exactly one message means the confirmation was not reached: the archive is verified
        // before the user is asked to replace any data.
        EXPECT_EQ(platform.messages.texts(), QStringList{c.message}) << c.name;
        EXPECT_TRUE(d->isVisible()) << c.name;
        EXPECT_TRUE(NothingHandedOver()) << c.name;
    }
    EXPECT_EQ(Snapshot(dataFolder), before);
}

TEST_F(DataBackupTest, AssistThatCannotStartLeavesTheQueueAsItWas)
{
    const QString name = MakeArchive();
    typedPasswords = {"123456"};
    platform.shell.startResult = false;
    // The first round starts without a queue file and must end without one; the second starts with
    // a restart task already waiting, which has to survive.
    for (bool queued : {false, true}) {
        platform.messages.Clear();
        if (queued)
            AppendAssistTaskIn(appFolder, {kAssistKindRestart, "正在重新运行", "", true, 1, "", "", ""});
        const QString queuePath = AssistQueuePath(appFolder);
        const QByteArray before = queued ? ReadWholeFile(queuePath) : QByteArray();
        auto d = OpenInFolder();
        Select(*d, name);
        platform.messages.QueueAnswer(Answer::Yes);
        d->btnRecoverClick();
        EXPECT_TRUE(d->isVisible());
        // The first message is the confirmation, the second the error naming the program that did
        // not start.
        ASSERT_EQ(platform.messages.records().size(), 2u);
        EXPECT_EQ(platform.messages.records()[1].kind, MessageKind::Error);
        EXPECT_TRUE(platform.messages.records()[1].text.contains(QDir::toNativeSeparators(AssistPath())));
        EXPECT_EQ(QFile::exists(queuePath), queued);
        if (queued) {
            // Comparing bytes shows that the restore task was taken back out and the earlier task
            // was neither lost nor rewritten.
            EXPECT_EQ(ReadWholeFile(queuePath), before);
        }
    }
}

TEST_F(DataBackupTest, LockDuringThePasswordQuestionStopsTheRestore)
{
    const QString name = MakeArchive();
    // The window locks while the question is open (the lock closes every
    // store dialog), then the user types the right password.
    hooks.askArchivePassword = [](QWidget*, const ArchiveTrailer& trailer) -> std::optional<QString> {
        // Closes the one registered dialog, the backup dialog itself, while its handler is still
        // waiting for this answer.
        EXPECT_EQ(CloseStoreDialogs(), 1);
        QString hash;
        EXPECT_TRUE(CheckArchivePassword(trailer, "123456", &hash));
        // The hash is correct, so the closed dialog is the sole reason left for the restore to
        // stop.
        return hash;
    };
    auto d = OpenInFolder();
    // The dialog is opened without the menu's entry point, so it is registered by hand; otherwise
    // CloseStoreDialogs would find nothing to close.
    StoreDialogRegistration registration(d.get());
    Select(*d, name);
    d->btnRecoverClick();
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_TRUE(NothingHandedOver());
}

// The menu's entry point, with the real password question of the dialog
// service: the dialog is registered while shown, the question accepts the
// password of the time of the backup after retries, and only an OK result
// closes the main window.
TEST_F(DataBackupTest, EntryPointRestoresThroughThePasswordQuestionAndClosesTheMainWindow)
{
    // An archive of an earlier version (the stored hash's fragment and salt
    // in its trailer) and one of the login's derivation (its parameters and
    // salt in the trailer, sealed under the archive key).
    const LoginKdf kdf = CalibrateLoginKdf(std::chrono::milliseconds(50), 64 * 1024);
    const LoginKeys keys = DeriveLoginKeys(QStringLiteral("123456"), kdf);
    const QString oldName = MakeArchive();
    ScriptedClock later;
    // One minute later gives the stamp 20240309070601, so the two archives have distinct names
    // without a counter.
    later.SetDateTime(kWhen.addSecs(60));
    const QString newName = MakeBackupWithKey(backupFolder, dataFolder, kdf, keys.archiveKey, later);
    ASSERT_EQ(ReadArchiveTrailer(backupFolder + newName).flag, kArchiveFlagDerived);
    Global().config->GetProp(slot::BackupFolder).SetText(backupFolder);
    Global().passwordSalt = "n3wSaLt!";
    hooks.askArchivePassword = nullptr;   // the program's own question
    for (const bool derived : {false, true}) {
        const QString name = derived ? newName : oldName;
        // What Assist must receive depends on the archive: the text of the archive key for the
        // derived kind, the stored hash for the earlier kind, each followed by a newline.
        const QByteArray expectedInput = (derived ? ArchiveKeyText(keys.archiveKey) : StoredHash()).toLatin1() + '\n';

        struct Case {
            const char* what;
            bool restore;
            QStringList typed; // answers to the password question, then cancel
            bool accepted;
        } cases[] = {
            {"closed at once", false, {}, false},
            {"wrong passwords, then cancelled", true, {"654321", "12345"}, false},
            {"right password after a wrong one", true, {"654321", "123456"}, true},
        };
        for (const Case& c : cases) {
            // The cases share one fixture, so the counter and the started programs are reset to
            // make each case count from zero.
            mainWindowCloses = 0;
            platform.shell.started.clear();
            QStringList typed = c.typed;
            QStringList captions;
            int passwordQuestions = 0;
            bool registered = false;
            // Called for each modal dialog in place of a user. It is entered twice over: the outer
            // call gets the backup dialog, and the click on Restore inside it opens the password
            // question, which arrives here as a nested call.
            ScopedModalRunner runner([&](QDialog& dialog) {
                if (auto* question = qobject_cast<TfrmPassword*>(&dialog)) {
                    ++passwordQuestions;
                    captions << question->windowTitle();
                    if (typed.isEmpty())
                        return int(QDialog::Rejected);
                    question->editPassword->setText(typed.takeFirst());
                    return int(QDialog::Accepted);
                }
                auto* d = qobject_cast<TfrmDataBackup*>(&dialog);
                EXPECT_TRUE(d);
                if (!d)
                    return int(QDialog::Rejected);
                d->show();
                // Noted while the dialog is up, because the registration is gone by the time
                // ShowDataBackupDialog returns.
                registered = RegisteredStoreDialogs().contains(d);
                EXPECT_EQ(Global().currentDialog.data(), d);
                if (c.restore) {
                    Select(*d, name);
                    // A Yes is queued only where the confirmation will be reached; left over from
                    // another case, it would answer a later question.
                    if (c.accepted)
                        platform.messages.QueueAnswer(Answer::Yes);
                    // click() does nothing on a disabled button, so this also proves that
                    // selecting the archive enabled Restore.
                    d->btnRecover->click();
                    EXPECT_EQ(Global().currentDialog.data(), d) << "after the question";
                }
                // An accepted restore has already hidden the dialog. In the other cases it is
                // still open and is closed here, giving Rejected.
                if (d->isVisible())
                    d->reject();
                return d->result();
            });
            const int result = ShowDataBackupDialog(nullptr, hooks);
            EXPECT_TRUE(registered) << c.what;
            EXPECT_TRUE(RegisteredStoreDialogs().isEmpty()) << c.what;
            EXPECT_EQ(result, c.accepted ? QDialog::Accepted : QDialog::Rejected) << c.what;
            EXPECT_EQ(mainWindowCloses, c.accepted ? 1 : 0) << c.what;
            EXPECT_EQ(platform.shell.started.size(), c.accepted ? 1u : 0u) << c.what;
            if (c.restore) {
                // Each typed password takes one question, and giving up takes one more to cancel:
                // two wrong ones make 3, a wrong one and the right one make 2.
                EXPECT_EQ(passwordQuestions, c.typed.size() + (c.accepted ? 0 : 1)) << c.what;
                EXPECT_EQ(captions.value(0), "请输入备份时的登录密码") << c.what;
            }
            // Taking the task also empties the queue, so the next case does not find a leftover.
            const auto task = TakeNextAssistTask(appFolder);
            EXPECT_EQ(task.has_value(), c.accepted) << c.what;
            if (task) {
                EXPECT_TRUE(task->arg3.isEmpty()) << c.what;
                ASSERT_EQ(platform.shell.started.size(), 1u);
                EXPECT_EQ(platform.shell.started[0].input, expectedInput) << c.what << " derived " << derived;
            }
        }
    }
}

} // namespace

// Tests defined below this function still run, as gtest registers them during static
// initialisation, before main starts.
int main(int argc, char** argv)
{
    // Set before QApplication is constructed, since that is when Qt picks its platform plugin. A
    // value already in the environment wins, so the tests can be watched on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// After an accepted restore the program ends at once: a running update is
// stopped, and the main window asks nothing about it.
TEST_F(DataBackupTest, TheDefaultHandOverClosesTheMainWindowAndStopsARunningUpdateWithoutAsking)
{
    Global().config->SaveAs(dataFolder + "Config.db");   // the record the window saves as it closes
    MainWindowSetup setup;
    setup.skinFolder = tmp.path() + "/no-skins";
    auto main = std::make_unique<TfrmMain>(setup);
    main->show();
    bool running = true;
    int stops = 0;
    MainMenuHooks menu;
    // The two callbacks play an update in progress: it reports running until stopUpdate is called,
    // so a window that checks again after stopping it sees that it has ended.
    menu.updateInProgress = [&] { return running; };
    menu.stopUpdate = [&] {
        ++stops;
        running = false;
    };
    main->SetMenuHooks(menu);

    // Uses the program's own hook here, not the counter the fixture installs, so the real main
    // window has to close.
    DefaultDataBackupHooks().closeMainWindow();
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(platform.messages.records().empty());
    // Destroyed by hand because the callbacks refer to running and stops, which were declared
    // after the window and would otherwise go out of scope before it.
    main.reset();
}
