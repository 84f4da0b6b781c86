// The golden files of tests/data/golden/<version>/: files written by an
// earlier version, each with its readable content beside it. Every build must
// still open each of them with that content, and the hashing and key
// functions must still give the recorded answers, so a change that would
// make existing users' files unreadable fails here.
#include "golden/GoldenDump.h"
#include "golden/GoldenKeys.h"

#include "backup/BackupArchive.h"
#include "backup/BackupStore.h"
#include "core/AssistQueue.h"
#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/NodeColumns.h"
#include "core/Password.h"
#include "passbox/PassboxStore.h"
#include "settings/PasswordChange.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

using namespace nimbrel;

namespace {

QByteArray ReadBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString ReadText(const QString& path) { return QString::fromUtf8(ReadBytes(path)); }

// One version's folder, copied so that nothing a test does can touch the
// committed files.
class GoldenFiles : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        m_source = QStringLiteral(NIMBREL_GOLDEN_DIR "/") + QString::fromLatin1(GetParam());
        ASSERT_TRUE(QFileInfo::exists(m_source + QStringLiteral("/known-answers.txt"))) << m_source.toStdString();
        ASSERT_TRUE(m_tmp.isValid());
        for (const QString& sub : {QStringLiteral(""), QStringLiteral("/Data"), QStringLiteral("/Backup"),
                                   QStringLiteral("/expected")}) {
            QDir().mkpath(m_tmp.path() + sub);
            const QDir from(m_source + sub);
            for (const QString& name : from.entryList(QDir::Files))
                ASSERT_TRUE(QFile::copy(from.filePath(name), m_tmp.path() + sub + QLatin1Char('/') + name));
        }
        for (const QString& line : ReadText(Path(QStringLiteral("known-answers.txt"))).split(QLatin1Char('\n'))) {
            const qsizetype eq = line.indexOf(QLatin1Char('='), line.indexOf(QLatin1Char(')')) + 1);
            if (eq > 0)
                m_answers.insert(line.left(eq), line.mid(eq + 1));
        }
        ASSERT_FALSE(Answer("password").isEmpty());
    }

    QString Path(const QString& relative) const { return m_tmp.path() + QLatin1Char('/') + relative; }
    QString Data() const { return Path(QStringLiteral("Data")); }
    QString Answer(const char* name) const { return m_answers.value(QString::fromLatin1(name)); }
    QString Expected(const char* file) const
    {
        return ReadText(Path(QStringLiteral("expected/") + QString::fromLatin1(file) + QStringLiteral(".txt")));
    }
    // The login's derivation the version's record holds (empty: the original scheme).
    LoginKdf Kdf() const
    {
        LoginKdf kdf;
        kdf.scheme = Answer("loginScheme");
        kdf.opsLimit = Answer("loginOps").toULongLong();
        kdf.memoryKiB = Answer("loginMemoryKiB").toULongLong();
        kdf.salt = QByteArray::fromHex(Answer("loginSalt").toLatin1());
        return kdf;
    }
    bool Derived() const { return !Answer("loginScheme").isEmpty(); }
    QString SessionKey() const
    {
        if (m_sessionKey.isEmpty())
            m_sessionKey = SessionKeyFor(Answer("password"), Kdf());
        return m_sessionKey;
    }
    mutable QString m_sessionKey;

    QString m_source;
    QTemporaryDir m_tmp;
    QMap<QString, QString> m_answers;
};

} // namespace

TEST_P(GoldenFiles, HashingAndKeysGiveTheRecordedAnswers)
{
    const QString password = Answer("password");
    const QString salt = Answer("salt");
    const QString text = Answer("text");
    const QString key = Answer("key");
    EXPECT_EQ(HashString(password, 2), Answer("HashString(password)"));
    EXPECT_EQ(HashString(salt + password, 2), Answer("HashString(salt+password)"));
    EXPECT_EQ(HashString(text, 2), Answer("HashString(text)"));
    EXPECT_EQ(Encrypt(text, key), Answer("Encrypt(text,key)"));
    EXPECT_EQ(Encrypt(text, QString()), Answer("Encrypt(text,)"));
    EXPECT_EQ(Decrypt(Answer("Encrypt(text,key)"), key), text);
    EXPECT_EQ(SessionKeyFor(password, Kdf()), Answer("sessionKey"));
    if (Derived()) {
        // The one Argon2id output, recomputed apart from the program's code,
        // and every key a subkey of it.
        const QByteArray output = golden::LoginOutput(password, Kdf());
        EXPECT_EQ(QString::fromLatin1(output.toHex()), Answer("Argon2id(password)"));
        EXPECT_EQ(QString::fromLatin1(golden::KdfSubkey(output, "NmbrVrfy").toHex()), Answer("verifier"));
        EXPECT_EQ(QString::fromLatin1(golden::KdfSubkey(output, "NmbrArch").toHex()), Answer("archiveKey"));
        EXPECT_EQ(QStringLiteral("kdf1:")
                      + QString::fromLatin1(golden::KdfSubkey(output, "NmbrSess")
                                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
                  Answer("sessionKey"));
        const LoginKeys keys = DeriveLoginKeys(password, Kdf());
        EXPECT_EQ(keys.verifier, Answer("verifier"));
        EXPECT_EQ(ArchiveKeyText(keys.archiveKey), Answer("archiveKey"));
    }
    EXPECT_EQ(QString::fromLatin1(golden::TableKey(Answer("sessionKey"), salt).toHex()),
              Answer("TableKey(sessionKey,salt)"));
    EXPECT_EQ(QString::fromLatin1(golden::TableKey(key, QString()).toHex()), Answer("TableKey(key,)"));
    EXPECT_EQ(QString::fromLatin1(golden::ColumnKey(salt).toHex()), Answer("ColumnKey(salt)"));
    EXPECT_EQ(QString::fromLatin1(golden::ColumnKey(QString()).toHex()), Answer("ColumnKey()"));
}

// The recorded table key is the one the encrypted files were written under
// (their key check), and the unencrypted ones end in the recorded checksum.
TEST_P(GoldenFiles, FilesCarryTheRecordedKeyCheckAndChecksum)
{
    const QByteArray tableKey = QByteArray::fromHex(Answer("TableKey(sessionKey,salt)").toLatin1());
    ASSERT_EQ(tableKey.size(), 32);
    for (const char* name : {"Data/Contact.dat", "Data/Contact.bak", "Data/Passbox.dat"}) {
        const QByteArray file = ReadBytes(Path(QString::fromLatin1(name)));
        ASSERT_GT(file.size(), 48) << name;
        // Format 1 has it after the sealed-column bitmap, format 2 after the
        // store kind, file id and key generation.
        const qsizetype at = file.mid(8, 2) == QByteArray("\x02\x00", 2) ? 32 : 25;
        EXPECT_EQ(file.mid(at, 16), golden::KeyCheck(tableKey)) << name;
    }
    for (const char* name : {"Data/Config.db", "Assist.dat"}) {
        const QByteArray file = ReadBytes(Path(QString::fromLatin1(name)));
        ASSERT_GT(file.size(), 32) << name;
        EXPECT_EQ(file.right(32), golden::Checksum(file.left(file.size() - 32))) << name;
    }
}

TEST_P(GoldenFiles, ConfigurationOpensWithItsPasswordAndSettings)
{
    const auto config = OpenConfiguration(Data(), 1, QStringLiteral("unused: the record exists"));
    EXPECT_EQ(golden::DumpTable(*config), Expected("Config.db"));
    const QString salt = config->PropData(slot::PasswordSalt).text;
    EXPECT_EQ(salt, Answer("salt"));
    const LoginKdf kdf = ReadLoginKdf(*config);
    EXPECT_EQ(kdf.scheme, Kdf().scheme);
    EXPECT_EQ(kdf.salt, Kdf().salt);
    EXPECT_EQ(kdf.IsCurrent(), Derived());
    EXPECT_TRUE(PasswordMatches(kdf, salt, Answer("password"), StoredPasswordHash(*config)));
    EXPECT_FALSE(PasswordMatches(kdf, salt, Answer("password") + QLatin1Char('x'), StoredPasswordHash(*config)));
}

TEST_P(GoldenFiles, StoresOpenWithTheirContent)
{
    const QString salt = Answer("salt");
    TContactStore contacts(Data(), salt);
    contacts.OpenStore(SessionKey());
    EXPECT_EQ(golden::DumpTable(*contacts.Table()), Expected("Contact.dat"));
    auto bak = contacts.MakeContactTable(SessionKey());
    bak->Load(contacts.BackupFilePath());
    EXPECT_EQ(golden::DumpTable(*bak), Expected("Contact.bak"));

    TPassboxStore passbox;
    ASSERT_TRUE(passbox.OpenStore(Data(), salt, SessionKey()));
    EXPECT_EQ(golden::DumpTable(*passbox.Table()), Expected("Passbox.dat"));
    // The entry passwords open to what was typed.
    QStringList typed;
    for (int r = 0; r < passbox.Table()->GetItemCount(); ++r) {
        const TRow& row = *passbox.Table()->GetItem(r);
        if (row.Value(NodeCol::Kind) == NodeKind::Item) {
            bool ok = false;
            typed << EntryPassword(row, &ok);
            EXPECT_TRUE(ok);
        }
    }
    EXPECT_EQ(typed, QStringList({QStringLiteral("p@ss 口令 1"), QStringLiteral("123456")}));
}

// Another password must never read as an empty or first-use store.
TEST_P(GoldenFiles, StoresRefuseAnotherPassword)
{
    const QString other = SessionKeyFor(Answer("password") + QLatin1Char('x'), Kdf());
    TContactStore contacts(Data(), Answer("salt"));
    try {
        contacts.OpenStore(other);
        FAIL() << "Contact.dat opened under another password";
    } catch (const DataTableError& e) {
        EXPECT_EQ(e.reason(), DataTableError::Reason::WrongKey);
    }
    EXPECT_FALSE(contacts.IsOpen());
    TPassboxStore passbox;
    EXPECT_THROW(passbox.OpenStore(Data(), Answer("salt"), other), PassboxStoreError);
}

TEST_P(GoldenFiles, AssistQueueHoldsItsRestoreTask)
{
    {
        TDataTable queue(QString(), Columns({5, 6, 7}));
        queue.Load(AssistQueuePath(m_tmp.path()));
        EXPECT_EQ(golden::DumpTable(queue), Expected("Assist.dat"));
    }
    const auto task = TakeNextAssistTask(m_tmp.path());
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->kind, kAssistKindRestore);
    EXPECT_EQ(task->arg1, QStringLiteral("/home/user/Backup/") + Expected("archive").trimmed());
    // Tasks of the login's derivation carry no key: it goes through a pipe.
    EXPECT_EQ(task->arg3, Derived() ? QString() : HashString(Answer("salt") + Answer("password"), 2));
}

// The archive opens with the password of its time and holds the data
// folder's files byte for byte.
TEST_P(GoldenFiles, BackupArchiveRestoresTheDataFolder)
{
    const QString archive = Path(QStringLiteral("Backup/") + Expected("archive").trimmed());
    const ArchiveTrailer trailer = ReadArchiveTrailer(archive);
    QString hash;
    ASSERT_TRUE(CheckArchivePassword(trailer, Answer("password"), &hash));
    EXPECT_FALSE(CheckArchivePassword(trailer, Answer("password") + QLatin1Char('x'), nullptr));
    EXPECT_EQ(trailer.flag, Derived() ? kArchiveFlagDerived : kArchiveFlagProtected);
    EXPECT_EQ(hash, Derived() ? Answer("archiveKey") : Answer("HashString(salt+password)"));

    const QString target = Path(QStringLiteral("restored"));
    const std::vector<ArchiveEntry> entries = ExtractArchive(archive, hash, target);
    QStringList names;
    for (const ArchiveEntry& e : entries)
        names << e.path;
    names.sort();
    EXPECT_EQ(names, QStringList({QStringLiteral("Config.db"), QStringLiteral("Contact.dat"), QStringLiteral("Passbox.dat")}));
    for (const QString& name : names)
        EXPECT_EQ(ReadBytes(target + QLatin1Char('/') + name), ReadBytes(Data() + QLatin1Char('/') + name))
            << name.toStdString();
}

// A folder of the original scheme moves to the login's derivation at its
// next login: afterwards every file opens under the new keys with the same
// content, the record holds the new verifier and parameters, and stores of
// format 1 are in format 2 (as their own first save would have made them)
// with the format-1 original beside them: one move, not two.
TEST_P(GoldenFiles, AnOldFolderMovesToTheLoginDerivationWithItsContent)
{
    if (Derived())
        GTEST_SKIP() << "already on the login's derivation";
    auto config = OpenConfiguration(Data(), 1, QStringLiteral("unused: the record exists"));
    LoginUpgradeRequest request;
    request.dataFolder = Data() + QLatin1Char('/');
    request.keyArgument = Answer("salt");
    request.password = Answer("password");
    request.config = config.get();
    // The stores' own tables, as the program's login hands them in.
    request.storeTable = [this](const QString& name, const QString& key) -> std::unique_ptr<TDataTable> {
        if (name == PassboxFileName())
            return TPassboxStore().MakeTable(Answer("salt"), key);
        if (name == QStringLiteral("Contact.dat"))
            return TContactStore(Data(), Answer("salt")).MakeContactTable(key);
        return nullptr;
    };
    const auto formatOf = [this](const QString& name) {
        const QByteArray head = ReadBytes(Data() + QLatin1Char('/') + name).left(10);
        return head.mid(8, 2) == QByteArray("\x02\x00", 2) ? 2 : 1;
    };
    const int contactFormat = formatOf(QStringLiteral("Contact.dat"));
    // What the stores hold once in format 2 (which keeps small whole numbers
    // as values): a copy of the folder moved by the stores' own first save.
    const QString reference = Path(QStringLiteral("reference"));
    QDir().mkpath(reference);
    for (const QString& name : QDir(Data()).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(Data() + QLatin1Char('/') + name, reference + QLatin1Char('/') + name));
    QString expectedContacts;
    QString expectedPassbox;
    {
        const QString oldKey = SessionKeyFor(Answer("password"));
        TContactStore ref(reference, Answer("salt"));
        ref.OpenStore(oldKey);
        ref.Table()->SetDataChanged(true);
        ref.SaveStore();
        ref.OpenStore(oldKey);
        expectedContacts = golden::DumpTable(*ref.Table());
        TPassboxStore refBox;
        ASSERT_TRUE(refBox.OpenStore(reference, Answer("salt"), oldKey));
        refBox.Table()->SetDataChanged(true);
        refBox.SaveStore();
        ASSERT_TRUE(refBox.OpenStore(reference, Answer("salt"), oldKey));
        expectedPassbox = golden::DumpTable(*refBox.Table());
    }
    LoginKeys keys;
    const RekeyResult result = UpgradeLoginScheme(request, &keys);
    ASSERT_EQ(result.outcome, RekeyResult::Done) << result.message.toStdString();

    const auto again = OpenConfiguration(Data(), 1, QString());
    const LoginKdf kdf = ReadLoginKdf(*again);
    ASSERT_TRUE(kdf.IsCurrent());
    EXPECT_EQ(StoredPasswordHash(*again), keys.verifier);
    EXPECT_TRUE(PasswordMatches(kdf, Answer("salt"), Answer("password"), StoredPasswordHash(*again)));
    EXPECT_EQ(keys.sessionKey, SessionKeyFor(Answer("password"), kdf));

    TContactStore contacts(Data(), Answer("salt"));
    contacts.OpenStore(keys.sessionKey);
    EXPECT_EQ(golden::DumpTable(*contacts.Table()), expectedContacts);
    auto bak = contacts.MakeContactTable(keys.sessionKey);
    bak->Load(contacts.BackupFilePath());
    EXPECT_EQ(golden::DumpTable(*bak), Expected("Contact.bak"));
    TPassboxStore passbox;
    ASSERT_TRUE(passbox.OpenStore(Data(), Answer("salt"), keys.sessionKey));
    EXPECT_EQ(golden::DumpTable(*passbox.Table()), expectedPassbox);
    // Stores of format 1 came out in format 2 in the same move, the format-1
    // original beside each under the new key; format 2 stays as it was.
    for (const QString& name : {QStringLiteral("Contact.dat"), QStringLiteral("Passbox.dat")}) {
        EXPECT_EQ(formatOf(name), 2) << name.toStdString();
        const QString v1 = name + QStringLiteral(".v1");
        EXPECT_EQ(QFileInfo::exists(Data() + QLatin1Char('/') + v1), contactFormat == 1) << v1.toStdString();
        if (contactFormat == 1) {
            EXPECT_EQ(formatOf(v1), 1);
            TDataTable copy(Answer("salt"), ColumnSet{});
            copy.SetMode(6);
            copy.SetKeyText(keys.sessionKey);
            EXPECT_NO_THROW(copy.Load(Data() + QLatin1Char('/') + v1)) << v1.toStdString();
        }
    }
    // The old keys open nothing any more.
    TContactStore old(Data(), Answer("salt"));
    EXPECT_THROW(old.OpenStore(SessionKeyFor(Answer("password"))), DataTableError);
}

// The move of an old folder cut off by a crash before any of its steps: the
// next start's recovery leaves either the old scheme or the new one, with
// every store (and the pre-import copy) opening under that scheme's key with
// all its rows, and nothing of the move lying around.
TEST_P(GoldenFiles, AMoveCutOffAtAnyStepLeavesOneSchemeWithEveryRow)
{
    if (Derived())
        GTEST_SKIP() << "already on the login's derivation";
    struct SimulatedCrash {};
    const QString password = Answer("password");
    const QString salt = Answer("salt");
    const auto freshCopy = [this](const QString& folder) {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        for (const QString& name : QDir(Data()).entryList(QDir::Files))
            QFile::copy(Data() + QLatin1Char('/') + name, folder + name);
    };
    const auto move = [&](const QString& folder, TDataTable& config, const RekeyStepHook& hook) {
        LoginUpgradeRequest request;
        request.dataFolder = folder;
        request.keyArgument = salt;
        request.password = password;
        request.config = &config;
        request.storeTable = [&](const QString& name, const QString& key) -> std::unique_ptr<TDataTable> {
            if (name == PassboxFileName())
                return TPassboxStore().MakeTable(salt, key);
            if (name == QStringLiteral("Contact.dat"))
                return TContactStore(folder, salt).MakeContactTable(key);
            return nullptr;
        };
        LoginKeys keys;
        UpgradeLoginScheme(request, &keys, hook);
    };
    // The node names of each store, read under a key.
    const auto names = [&](const QString& folder, const QString& key) {
        QStringList out;
        TContactStore contacts(folder, salt);
        contacts.OpenStore(key);
        auto bak = contacts.MakeContactTable(key);
        bak->Load(contacts.BackupFilePath());
        TPassboxStore passbox;
        if (!passbox.OpenStore(folder, salt, key))
            throw std::runtime_error("passbox");
        for (const TDataTable* t : std::initializer_list<const TDataTable*>{contacts.Table(), bak.get(), passbox.Table()}) {
            for (int r = 0; r < t->GetItemCount(); ++r)
                out << t->GetItem(r)->Text(NodeCol::Text);
            out << QStringLiteral("|");
        }
        return out;
    };
    const QStringList before = names(Data(), SessionKeyFor(password));

    std::vector<std::pair<RekeyStep, QString>> steps;
    {
        const QString folder = Path(QStringLiteral("dry/"));
        freshCopy(folder);
        auto config = OpenConfiguration(folder, 1, QString());
        move(folder, *config, [&](RekeyStep step, const QString& name) { steps.emplace_back(step, name); });
    }
    // A folder of format-1 stores also replaces their format-1 originals.
    const bool formatOne = ReadBytes(Data() + QStringLiteral("/Contact.dat")).mid(8, 2) != QByteArray("\x02\x00", 2);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), std::make_pair(RekeyStep::Replace, QStringLiteral("Contact.dat.v1"))),
              formatOne ? 1 : 0);
    const auto decided = std::find(steps.begin(), steps.end(), std::make_pair(RekeyStep::WriteRecord, QString())) + 1;
    ASSERT_LT(decided - steps.begin(), static_cast<std::ptrdiff_t>(steps.size()));
    for (auto at = steps.begin(); at != steps.end(); ++at) {
        SCOPED_TRACE(testing::Message() << "crash before step " << (at - steps.begin()));
        const QString folder = Path(QStringLiteral("cut/"));
        freshCopy(folder);
        {
            auto config = OpenConfiguration(folder, 1, QString());
            try {
                move(folder, *config, [&](RekeyStep step, const QString& name) {
                    if (std::make_pair(step, name) == *at)
                        throw SimulatedCrash{};
                });
            } catch (const SimulatedCrash&) {}
        }
        auto config = OpenConfiguration(folder, 1, QString());
        const RecoveryResult recovery = RecoverPasswordChange(*config, folder);
        ASSERT_TRUE(recovery.ok) << recovery.message.toStdString();
        const LoginKdf kdf = ReadLoginKdf(*config);
        EXPECT_EQ(kdf.IsCurrent(), at >= decided);
        EXPECT_TRUE(PasswordMatches(kdf, salt, password, StoredPasswordHash(*config)));
        try {
            EXPECT_EQ(names(folder, SessionKeyFor(password, kdf)), before);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a store does not open under the scheme in force: " << e.what();
        }
        const QStringList left =
            QDir(folder).entryList({QStringLiteral("*rekey*"), QStringLiteral("PasswordChange.dat")}, QDir::Files | QDir::Hidden);
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, GoldenFiles, ::testing::Values("v1", "v2", "v3"));
