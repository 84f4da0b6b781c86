// Writes the stores with a known login password, known entry passwords and
// known contact values, makes a backup and queues its restore, then searches
// every file the program wrote for each secret in UTF-8 and UTF-16: none may
// be found in the clear.
#include "backup/BackupStore.h"
#include "contacts/ContactImportExport.h"
#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/Password.h"
#include "passbox/PassboxStore.h"
#include "settings/PasswordChange.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

// Hidden files and subfolders are included, so a temporary or dot-named file left anywhere below
// the folder is searched too. The iterator returns paths that start with the folder given, so the
// caller can open them as they are.
QStringList FilesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

// The bytes are in the machine's own order, with no byte order mark or terminator that could stop
// a match in the middle of a file. size() counts 16-bit units, hence the doubling: "Bank" gives 8
// bytes. The QByteArray takes a copy, so it outlives the text.
QByteArray Utf16(const QString& text)
{
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

} // namespace

TEST(SecretsAtRest, NoSecretIsWrittenInTheClear)
{
    QTemporaryDir app;
    const QString appFolder = app.path() + QLatin1Char('/');
    const QString data = appFolder + QStringLiteral("Data/");
    const QString backups = appFolder + QStringLiteral("Backups/");
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_TRUE(QDir().mkpath(backups));
    ASSERT_TRUE(QDir().mkpath(appFolder + QStringLiteral("Update")));

    const QString login = QStringLiteral("Login-Pw-Kn0wn-7f3");
    auto config = OpenConfiguration(data, 0, login);
    const QString salt = config->GetProp(slot::PasswordSalt).GetText();
    const QString hash = StoredPasswordHash(*config);
    const LoginKdf kdf = ReadLoginKdf(*config);
    const LoginKeys keys = DeriveLoginKeys(login, kdf);
    // Ties the derived keys to this configuration: if the password or parameters did not match,
    // the search below would look for keys that nothing was written with, and would pass for no
    // reason.
    ASSERT_EQ(keys.verifier, hash);
    const QString sessionKey = keys.sessionKey;
    const QString archiveKey = ArchiveKeyText(keys.archiveKey);

    const QStringList contactValues = {QStringLiteral("Zhangsan-Known-Name"), QStringLiteral("13987654321"),
                                       QStringLiteral("known.mail@example.org"), QStringLiteral("已知的备注内容秘密")};
    {
        TContactStore contacts(data, salt);
        contacts.OpenStore(sessionKey);
        // The list fills columns 0 to 10, with the name in both 2 and 10. The other known values
        // are set one by one in columns 11, 15 and 35.
        TRow* r = contacts.Table()->InitData({QStringLiteral("0"), QStringLiteral("-1"), contactValues[0], QStringLiteral("1"),
                                              QStringLiteral("0"), {}, {}, {}, {}, {}, contactValues[0]});
        r->GetItem(11).SetText(contactValues[1]);
        r->GetItem(15).SetText(contactValues[2]);
        r->GetItem(35).SetText(contactValues[3]);
        // There is no separate save: closing writes the changed table, so the known values reach
        // the disk here.
        contacts.CloseStore();
    }
    const QStringList entryValues = {QStringLiteral("Entry-Pass-Known-91"), QStringLiteral("账户密码已知"),
                                     QStringLiteral("known-account-name")};
    {
        TPassboxStore passbox;
        ASSERT_TRUE(passbox.OpenStore(data, salt, sessionKey));
        TRow* r = passbox.Table()->InitData({QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("Bank"),
                                             QStringLiteral("1"), QStringLiteral("0"), {}, {}, {}, {}, {},
                                             QStringLiteral("Bank")});
        r->GetItem(11).SetText(entryValues[2]);
        SetEntryPassword(*r, entryValues[0]);
        TRow* r2 = passbox.Table()->InitData({QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("Mail"),
                                              QStringLiteral("1"), QStringLiteral("0"), {}, {}, {}, {}, {},
                                              QStringLiteral("Mail")});
        // Six Chinese characters take 18 bytes in UTF-8 and 12 in UTF-16, so this password tests
        // both encodings with bytes outside ASCII.
        SetEntryPassword(*r2, entryValues[1]);
        passbox.CloseStore();
    }
    config->Save();

    // The archive's name comes back without its folder, which is why the next call puts the
    // backups folder in front of it.
    const QString archive = MakeBackupWithKey(backups, data, kdf, keys.archiveKey);
    // The archive's key reaches the companion by a pipe, never the queue.
    QueueRestoreTask(appFolder, backups + archive, data, QString(), QStringLiteral("t0ken"));

    // The copy an import takes, and a password change cut off as by a crash
    // once its re-keyed copies and its record are on the disk.
    {
        TContactStore contacts(data, salt);
        contacts.OpenStore(sessionKey);
        MakePreImportCopy(contacts);
        // With the changed flag cleared, closing has nothing to save, and the store stays as it
        // was when the copy was taken.
        contacts.Table()->SetDataChanged(false);
        contacts.CloseStore();
    }
    const QString newLogin = QStringLiteral("New-Login-Kn0wn-c41");
    PasswordChangeRequest rq;
    rq.newKdf = CalibrateLoginKdf();
    const LoginKeys newKeys = DeriveLoginKeys(newLogin, rq.newKdf);
    const QString newKey = newKeys.sessionKey;
    // A type of the test's own, so EXPECT_THROW accepts only the exception thrown by the callback
    // and not a real error from the re-keying.
    struct Crash {};
    rq.dataFolder = data;
    rq.keyArgument = salt;
    rq.oldKey = sessionKey;
    rq.newKey = newKey;
    rq.newHash = newKeys.verifier;
    // Only a borrowed pointer: config keeps ownership and must outlive the call.
    rq.config = config.get();
    EXPECT_THROW(RekeyDataFiles(rq, [](RekeyStep step, const QString&) {
        if (step == RekeyStep::Replace)
            throw Crash{};
    }), Crash);
    // Without the record on the disk, the interrupted state would not be there and the search
    // would miss the files it is meant to cover.
    ASSERT_TRUE(QFileInfo::exists(PasswordChangeRecordPath(data)));

    QStringList secrets = contactValues + entryValues;
    // Makes 13 secrets: 4 contact values, 3 entry values and these 6. The salt and the verifier
    // are left out, since both are read from the configuration itself.
    secrets << login << sessionKey << newLogin << newKey << archiveKey << ArchiveKeyText(newKeys.archiveKey);
    const QStringList files = FilesBelow(appFolder);
    // Guards against an empty or half-filled folder, where finding no secret would prove nothing.
    ASSERT_GE(files.size(), 10) << files.join(u' ').toStdString();
    int searched = 0;
    for (const QString& file : files) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        const QByteArray bytes = f.readAll();
        // The archive keys are binary, so their raw bytes are searched for as well as the text
        // form in the list.
        for (const SecureBytes* key : {&keys.archiveKey, &newKeys.archiveKey}) {
            const QByteArray raw(reinterpret_cast<const char*>(key->data()), static_cast<qsizetype>(key->size()));
            EXPECT_FALSE(bytes.contains(raw)) << "an archive key in " << file.toStdString();
        }
        // Each file adds 13 to the count, so ten files give at least 130. EXPECT lets the loop go
        // on after a find, and one run names every secret and file concerned.
        for (const QString& secret : secrets) {
            EXPECT_FALSE(bytes.contains(secret.toUtf8())) << secret.toStdString() << " in " << file.toStdString();
            EXPECT_FALSE(bytes.contains(Utf16(secret))) << secret.toStdString() << " (UTF-16) in " << file.toStdString();
            ++searched;
        }
    }
    RecordProperty("filesSearched", static_cast<int>(files.size()));
    EXPECT_GT(searched, 0);
}
