// Writes one set of golden files with this version's own writers: a data
// folder (Config.db, Contact.dat, Contact.bak, Passbox.dat), an assist queue,
// a backup archive of the data folder, the readable content of each and the
// known answers of the hashing and key functions. Run once per format
// version; the files it wrote are committed and never written again.
//   make_golden_files <empty output folder>
#include "GoldenDump.h"
#include "GoldenKeys.h"

#include "backup/BackupStore.h"
#include "core/AssistQueue.h"
#include "contacts/ContactImportExport.h"
#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/Password.h"
#include "platform/ScriptedClock.h"
#include "passbox/PassboxStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <cstdio>

using namespace nimbrel;

namespace {

// The login password of the golden data folder.
const QString kPassword = QStringLiteral("Golden-密码-2026");

void Write(const QString& path, const QString& text)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toUtf8()) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

QString Hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_golden_files <empty output folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (out.exists() && !out.isEmpty()) {
        std::fprintf(stderr, "the output folder is not empty: golden files are written once\n");
        return 2;
    }
    const QString data = out.filePath(QStringLiteral("Data"));
    const QString expected = out.filePath(QStringLiteral("expected"));
    const QString backup = out.filePath(QStringLiteral("Backup"));
    for (const QString& folder : {data, expected, backup})
        QDir().mkpath(folder);

    try {
        // Config.db with a language, a skin and a lock time set.
        auto config = OpenConfiguration(data, 1, kPassword);
        config->GetProp(slot::SkinName).SetText(QStringLiteral("默认"));
        config->GetProp(slot::LockMinutes).SetValue(15);
        config->GetProp(slot::StayOnTop).SetAsBool(true);
        config->Save();
        const QString salt = config->PropData(slot::PasswordSalt).text;
        const QString storedHash = StoredPasswordHash(*config);
        // The login's derivation of the record (empty: the original scheme).
        const LoginKdf kdf = ReadLoginKdf(*config);
        const QString sessionKey = SessionKeyFor(kPassword, kdf);

        // Contact.dat: the first-use tree and one contact with a phone, a
        // number, a flag and a multi-line note with quotes and a comma.
        TContactStore contacts(data, salt);
        contacts.OpenStore(sessionKey);
        TDataTable& ct = *contacts.Table();
        TRow* wang = ct.AddItem(NewContactRow(QStringLiteral("王五"), 3));
        wang->GetItem(11).SetText(QStringLiteral("13912345678"));
        wang->GetItem(20).SetText(QStringLiteral("第一行\n第二行, \"引号\"\\"));
        wang->GetItem(5).SetValue(-42);
        wang->GetItem(6).SetAsBool(true);
        contacts.SetCurrentRow(ct.GetItemCount() - 1);
        contacts.SaveStore();
        // Contact.bak: the copy taken before an import; the import then adds
        // one more contact to Contact.dat.
        MakePreImportCopy(contacts);
        ct.AddItem(NewContactRow(QStringLiteral("赵六（导入）"), 4))->GetItem(12).SetText(QStringLiteral("zhao@example.org"));
        contacts.SaveStore();

        // Passbox.dat: the first-use categories and two entries.
        TPassboxStore passbox;
        passbox.OpenStore(data, salt, sessionKey);
        TDataTable& pt = *passbox.Table();
        TRow* mail = AppendNodeRow(pt, 0, 0, QStringLiteral("邮箱"), NodeKind::Item);
        mail->GetItem(passbox::kColAccount).SetText(QStringLiteral("me@example.org"));
        SetEntryPassword(*mail, QStringLiteral("p@ss 口令 1"));
        mail->GetItem(passbox::kColUrl).SetText(QStringLiteral("https://mail.example.org/"));
        TRow* bank = AppendNodeRow(pt, 1, 0, QStringLiteral("银行"), NodeKind::Item);
        SetEntryPassword(*bank, QStringLiteral("123456"));
        bank->GetItem(passbox::kColNote).SetText(QStringLiteral("柜台\r\n密码"));
        passbox.SetCurrentRow(pt.GetItemCount() - 1);
        passbox.SaveStore();

        // The backup archive of the data folder, protected by the stored hash.
        const QDateTime at(QDate(2026, 12, 18), QTime(20, 0, 0), QTimeZone::utc());
        ScriptedClock clock;
        clock.SetDateTime(at);
        // Under the login's derivation the archive is sealed under its archive
        // key and the restore task carries no key (Assist reads it from a pipe).
        const LoginKeys loginKeys = kdf.scheme.isEmpty() ? LoginKeys{} : DeriveLoginKeys(kPassword, kdf);
        const QString archive = kdf.scheme.isEmpty() ? MakeBackup(backup, data, storedHash, salt, clock)
                                                     : MakeBackupWithKey(backup, data, kdf, loginKeys.archiveKey, clock);

        // Assist.dat: a restore task of that archive.
        QueueRestoreTask(out.absolutePath(), QStringLiteral("/home/user/Backup/") + archive,
                         QStringLiteral("/home/user/.local/share/Quorvel/Data/"), kdf.scheme.isEmpty() ? storedHash : QString(),
                         QString());

        // Readable content, each file read back through its own reader.
        Write(expected + QStringLiteral("/Config.db.txt"), golden::DumpTable(*config));
        {
            TContactStore again(data, salt);
            again.OpenStore(sessionKey);
            Write(expected + QStringLiteral("/Contact.dat.txt"), golden::DumpTable(*again.Table()));
            auto bak = again.MakeContactTable(sessionKey);
            bak->Load(again.BackupFilePath());
            Write(expected + QStringLiteral("/Contact.bak.txt"), golden::DumpTable(*bak));
        }
        {
            TPassboxStore again;
            again.OpenStore(data, salt, sessionKey);
            Write(expected + QStringLiteral("/Passbox.dat.txt"), golden::DumpTable(*again.Table()));
        }
        {
            TDataTable queue(QString(), Columns({5, 6, 7}));
            queue.Load(AssistQueuePath(out.absolutePath()));
            Write(expected + QStringLiteral("/Assist.dat.txt"), golden::DumpTable(queue));
        }
        Write(expected + QStringLiteral("/archive.txt"), archive + QLatin1Char('\n'));

        // Known answers: name=value, one a line.
        const QString text = QStringLiteral("一段文字 with ASCII, 123");
        const QString key = QStringLiteral("golden-key");
        QStringList answers;
        answers << QStringLiteral("password=") + kPassword
                << QStringLiteral("salt=") + salt
                << QStringLiteral("HashString(password)=") + HashString(kPassword, 2)
                << QStringLiteral("HashString(salt+password)=") + HashString(salt + kPassword, 2)
                << QStringLiteral("HashString(text)=") + HashString(text, 2)
                << QStringLiteral("text=") + text
                << QStringLiteral("key=") + key
                << QStringLiteral("Encrypt(text,key)=") + Encrypt(text, key)
                << QStringLiteral("Encrypt(text,)=") + Encrypt(text, QString())
                << QStringLiteral("sessionKey=") + sessionKey
                << QStringLiteral("TableKey(sessionKey,salt)=") + Hex(golden::TableKey(sessionKey, salt))
                << QStringLiteral("TableKey(key,)=") + Hex(golden::TableKey(key, QString()))
                << QStringLiteral("ColumnKey(salt)=") + Hex(golden::ColumnKey(salt))
                << QStringLiteral("ColumnKey()=") + Hex(golden::ColumnKey(QString()));
        if (!kdf.scheme.isEmpty()) {
            answers << QStringLiteral("loginScheme=") + kdf.scheme << QStringLiteral("loginOps=") + QString::number(kdf.opsLimit)
                    << QStringLiteral("loginMemoryKiB=") + QString::number(kdf.memoryKiB)
                    << QStringLiteral("loginSalt=") + Hex(kdf.salt)
                    << QStringLiteral("Argon2id(password)=") + Hex(golden::LoginOutput(kPassword, kdf))
                    << QStringLiteral("verifier=") + loginKeys.verifier
                    << QStringLiteral("archiveKey=") + ArchiveKeyText(loginKeys.archiveKey);
        }
        Write(out.filePath(QStringLiteral("known-answers.txt")), answers.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
