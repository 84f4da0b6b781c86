/*
 * Checks that a data folder packed into an archive comes back byte for byte, and that a changed
 * archive is refused with the right reason. Each fixture test starts from a fresh temporary data
 * folder, packs it or writes archive bytes itself, then reads the trailer, tests a password and
 * verifies or extracts. The refusal tests alter a good archive, write it back to the same path and
 * compare the BackupError reason. Three trailers occur: flag 1 with salt and hash fragment, flag 2
 * as a single byte without password, and flag 3 with derivation settings and a key check.
 */
#include "backup_fixture.h"

#include "backup/BackupArchive.h"
#include "backup/BackupStore.h"
#include "core/DataTable.h"

#include <sodium.h>
#include <zlib.h>

using namespace nimbrel;
using namespace backup_test;

namespace {

class ArchiveTest : public ::testing::Test {
protected:
    // Contact.bak and notes.txt are added on top of the shared files because a backup must leave
    // them out; BackedUpPart removes the same two names before the comparison.
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        data = tmp.path() + "/Data";
        backups = tmp.path() + "/Backups";
        QDir().mkpath(backups);
        FillDataFolder(data, "v1");
        WriteFile(data + "/Contact.bak", "pre-import copy");
        WriteFile(data + "/notes.txt", "not a data file");
    }
    // Packs the current state of the data folder, so a test that wants other content writes it
    // first. An empty hash gives an archive without password.
    QString archive(const QString& hash = StoredHash())
    {
        const QString name = MakeBackup(backups, data, hash, kSalt);
        return backups + "/" + name;
    }
    // A file that cannot be opened reads as empty, so comparing with non-empty content fails
    // instead of crashing.
    static QByteArray Read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Only BackupError is caught; another exception escapes and fails the test. If nothing is
    // thrown, the failure is recorded here and BadTask is returned, a reason that no test expects.
    static BackupError::Reason ReasonOf(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const BackupError& e) {
            return e.reason();
        }
        ADD_FAILURE() << "no BackupError";
        return BackupError::Reason::BadTask;
    }

    QTemporaryDir tmp;
    QString data;
    QString backups;
};

TEST_F(ArchiveTest, RoundTripKeepsEveryListedFileAndEndsInTheTrailer)
{
    const QString path = archive();
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);

    const QByteArray bytes = Read(path);
    // The flag-1 trailer is 29 bytes: 20 of hash fragment, 8 of salt and 1 flag. The assertion
    // stops the test here if the file is too short for the offsets below.
    ASSERT_GT(bytes.size(), 29);
    EXPECT_EQ(bytes.back(), char(1));
    EXPECT_EQ(bytes.mid(bytes.size() - 9, 8), kSalt.toLatin1());
    EXPECT_EQ(bytes.mid(bytes.size() - 29, 20), (StoredHash().left(10) + StoredHash().right(10)).toLatin1());
    EXPECT_FALSE(bytes.contains("passbox v1")) << "content must not be readable in the archive";

    const ArchiveTrailer trailer = ReadArchiveTrailer(path);
    EXPECT_EQ(trailer.flag, 1);
    EXPECT_EQ(trailer.salt, kSalt.toLatin1());

    const std::vector<ArchiveEntry> entries = VerifyArchive(path, StoredHash());
    QStringList names;
    for (const ArchiveEntry& e : entries)
        names << e.path;
    // The order matters as well as the names: the top-level files come first, then Text, then
    // Image.
    EXPECT_EQ(names, (QStringList{"Config.db", "Contact.dat", "Passbox.dat", "Text/File/note 1.txt",
                                  "Image/File/photo.png"}));

    const QString out = tmp.path() + "/out";
    ExtractArchive(path, StoredHash(), out);
    EXPECT_EQ(Snapshot(out), BackedUpPart(Snapshot(data)));
}

// Encrypted stores are random bytes that cannot shrink: they are packed as
// they are, over several chunks, while text still shrinks; both come back
// byte for byte.
TEST_F(ArchiveTest, EncryptedFilesAreStoredAndTextIsCompressed)
{
    // The odd 12345 bytes leave a partial chunk at the end, so the last piece is tested too.
    QByteArray sealed(3 * 1024 * 1024 + 12345, '\0');
    randombytes_buf(sealed.data(), static_cast<size_t>(sealed.size()));
    WriteFile(data + "/Contact.dat", sealed);
    QByteArray text;
    while (text.size() < 2 * 1024 * 1024)
        text += "姓名,手机,邮箱\r\n张三,13900001111,zhang@example.com\r\n";
    WriteFile(data + "/Config.db", text);

    const QString path = archive();
    const qint64 size = QFileInfo(path).size();
    // The text is at least 2 MiB. Packed uncompressed it would push the archive well past the 512
    // KiB allowed above the random file.
    EXPECT_LT(size, sealed.size() + 512 * 1024) << "the text must still be compressed";
    EXPECT_GT(size, sealed.size()) << "the random file is packed whole";

    const QString out = tmp.path() + "/out";
    ExtractArchive(path, StoredHash(), out);
    EXPECT_EQ(Read(out + "/Contact.dat"), sealed);
    EXPECT_EQ(Read(out + "/Config.db"), text);
}

TEST_F(ArchiveTest, ArchiveWithoutPasswordIsStillChecked)
{
    const QString path = archive(QString());
    const QByteArray bytes = Read(path);
    EXPECT_EQ(bytes.back(), char(2));
    EXPECT_EQ(ReadArchiveTrailer(path).flag, 2);
    // The text starts as "x" so that the check below proves it is cleared, not merely left alone.
    QString hash = "x";
    EXPECT_TRUE(CheckArchivePassword(ReadArchiveTrailer(path), "anything", &hash));
    EXPECT_TRUE(hash.isEmpty());
    EXPECT_EQ(VerifyArchive(path, QString()).size(), 5u);

    // One flipped bit must be noticed even though no password protects the content.
    QByteArray bad = bytes;
    bad[bad.size() / 2] = char(bad[bad.size() / 2] ^ 1);
    WriteFile(path, bad);
    EXPECT_EQ(ReasonOf([&] { VerifyArchive(path, QString()); }), BackupError::Reason::Damaged);
}

TEST_F(ArchiveTest, RestoreQuestionAcceptsThePasswordOfTheBackupTime)
{
    const QString path = archive();
    // The login password changes afterwards; the archive keeps its own salt
    // and fragment, so the old password still opens it.
    const ArchiveTrailer trailer = ReadArchiveTrailer(path);
    QString full;
    // A wrong password must leave the result empty; the right one fills in the full hash, which
    // the archive itself holds only as a 20-character fragment and which is needed to open the
    // frames.
    EXPECT_FALSE(CheckArchivePassword(trailer, "654321", &full));
    EXPECT_TRUE(full.isEmpty());
    EXPECT_TRUE(CheckArchivePassword(trailer, "123456", &full));
    EXPECT_EQ(full, StoredHash());
    EXPECT_EQ(VerifyArchive(path, full).size(), 5u);
}

TEST_F(ArchiveTest, DamagedOrForeignArchivesAreRefused)
{
    using R = BackupError::Reason;
    const QString path = archive();
    const QByteArray good = Read(path);
    const qsizetype n = good.size();
    auto flip = [&good](qsizetype at) { QByteArray b = good; b[at] = char(b[at] ^ 0x40); return b; };
    // A hash whose fragment matches but whose middle differs.
    QString forged = StoredHash();
    // Position 20 is outside the first ten characters, and the last ten stay as they were, so the
    // fragment test passes and only the decryption can reject this hash.
    forged[20] = forged[20] == QChar('a') ? QChar('b') : QChar('a');

    struct Case {
        const char* name;
        QByteArray bytes;
        QString hash;
        R reason;
    };
    // Counted from the end, the flag is at n-1, the salt at n-9 to n-2 and the fragment at n-29 to
    // n-10. So n-5 hits the salt, n-25 the fragment and n-35 the last frame just before the
    // trailer. A changed fragment no longer matches the hash and reads as a wrong password; a
    // changed salt leaves that match intact and shows up as damage.
    const Case cases[] = {
        {"empty file", QByteArray(), StoredHash(), R::Unrecognised},
        {"flag 1 but shorter than its trailer", QByteArray(28, '\1'), StoredHash(), R::Unrecognised},
        {"other last byte", good.left(n - 1) + char(3), StoredHash(), R::Unrecognised},
        {"only a trailer", good.right(29), StoredHash(), R::Unrecognised},
        {"foreign file with a trailer", QByteArray(200, 'z') + good.right(29), StoredHash(), R::Unrecognised},
        {"wrong password", good, HashString(kSalt + "wrong", 2), R::WrongPassword},
        {"forged hash", good, forged, R::Damaged},
        {"header byte", flip(20), StoredHash(), R::Damaged},
        {"first frame", flip(60), StoredHash(), R::Damaged},
        {"middle", flip(n / 2), StoredHash(), R::Damaged},
        {"last frame", flip(n - 35), StoredHash(), R::Damaged},
        {"salt in trailer", flip(n - 5), StoredHash(), R::Damaged},
        {"fragment in trailer", flip(n - 25), HashString(kSalt + "123456", 2), R::WrongPassword},
        {"cut before the trailer", good.left(n - 29 - 40) + good.right(29), StoredHash(), R::Damaged},
        {"bytes inserted", good.left(n - 29) + QByteArray(8, '\0') + good.right(29), StoredHash(), R::Damaged},
        {"protection flag turned to 2", good.left(n - 29) + char(2), QString(), R::Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.bytes);
        // Each case gets its own target, so a folder left by one case cannot affect the check of
        // the next.
        const QString out = tmp.path() + "/out-" + QString::fromLatin1(c.name).replace(' ', '_');
        EXPECT_EQ(ReasonOf([&] { ExtractArchive(path, c.hash, out); }), c.reason);
        EXPECT_FALSE(QFileInfo::exists(out)) << "nothing may be unpacked from a refused archive";
    }
    EXPECT_EQ(ReasonOf([&] { ReadArchiveTrailer(tmp.path() + "/missing.bak"); }), R::Unrecognised);
    EXPECT_EQ(BackupError(R::Unrecognised, path).userMessage(), QStringLiteral("该备份文件格式无法识别。"));
}

// A backup that cannot be written names the file and the reason, in
// Chinese, and leaves no archive behind.
TEST_F(ArchiveTest, AFailedBackupSaysWhyInChinese)
{
    TestFileFaults().diskFull = true;
    QString message;
    try {
        MakeBackup(backups, data, StoredHash(), kSalt);
    } catch (const BackupError& e) {
        message = e.userMessage();
    }
    // The fault switch outlives this test's archive call, so it is cleared before the checks;
    // otherwise later writes would fail too.
    TestFileFaults() = {};
    EXPECT_TRUE(message.startsWith(QStringLiteral("无法写入文件："))) << message.toStdString();
    EXPECT_TRUE(message.endsWith(QStringLiteral("（写入失败：磁盘空间不足）"))) << message.toStdString();
    EXPECT_TRUE(QDir(backups).entryList(QDir::Files).isEmpty());
}

// The archives the program writes now: sealed under the login's archive
// key, with the derivation and a key check in a flag-3 trailer. The stored
// hash of Config.db opens nothing; the password of the backup time does.
TEST_F(ArchiveTest, ArchivesOfTheLoginDerivationOpenOnlyWithTheirPassword)
{
    using R = BackupError::Reason;
    const LoginKdf kdf = CalibrateLoginKdf(std::chrono::milliseconds(50), 64 * 1024);
    // The same derivation settings are used again below for 654321, so the two keys differ only
    // because of the password.
    const LoginKeys keys = DeriveLoginKeys("123456", kdf);
    const QString path = backups + "/" + MakeBackupWithKey(backups, data, kdf, keys.archiveKey);
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);

    const ArchiveTrailer trailer = ReadArchiveTrailer(path);
    EXPECT_EQ(trailer.flag, kArchiveFlagDerived);
    EXPECT_TRUE(IsPasswordProtected(trailer));
    // The trailer must carry the derivation settings unchanged, since the password check gets
    // nothing but the trailer and the typed password.
    EXPECT_EQ(trailer.kdf.salt, kdf.salt);
    EXPECT_EQ(trailer.kdf.opsLimit, kdf.opsLimit);
    EXPECT_EQ(trailer.kdf.memoryKiB, kdf.memoryKiB);
    QString key;
    EXPECT_FALSE(CheckArchivePassword(trailer, "654321", &key));
    EXPECT_TRUE(key.isEmpty());
    ASSERT_TRUE(CheckArchivePassword(trailer, "123456", &key));
    EXPECT_EQ(key, ArchiveKeyText(keys.archiveKey));
    const QString out = tmp.path() + "/restored";
    EXPECT_EQ(ExtractArchive(path, key, out).size(), 5u);
    EXPECT_EQ(Snapshot(out), BackedUpPart(Snapshot(data)));

    const QByteArray good = Read(path);
    const qsizetype n = good.size();
    auto with = [&good](qsizetype at, char byte) {
        QByteArray b = good;
        b[at] = byte;
        return b;
    };
    auto flip = [&good](qsizetype at) {
        QByteArray b = good;
        b[at] = char(b[at] ^ 0x40);
        return b;
    };
    const QString otherKey = ArchiveKeyText(DeriveLoginKeys("654321", kdf).archiveKey);
    // Trailer from the end: flag, scheme, memory (4), passes (4), salt (16), key check (16).
    const struct {
        const char* name;
        QByteArray bytes;
        QString key;
        R reason;
    } cases[] = {
        {"another password's key", good, otherKey, R::WrongPassword},
        {"a stored hash in place of the key", good, StoredHash(), R::WrongPassword},
        {"key check changed", flip(n - 30), key, R::WrongPassword},
        {"salt changed", flip(n - 20), key, R::Damaged},
        {"passes turned to 0", with(n - 10, 0).replace(n - 9, 3, QByteArray(3, '\0')), key, R::Unrecognised},
        {"memory beyond the limit", with(n - 3, char(0x40)), key, R::Unrecognised},
        {"unknown scheme", with(n - 2, 2), key, R::Unrecognised},
        {"shorter than its trailer", good.right(41), key, R::Unrecognised},
        {"a frame changed", flip(n / 2), key, R::Damaged},
        {"turned into flag 1", good.left(n - 42) + good.mid(n - 42, 28) + char(1), key, R::Damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.bytes);
        const QString target = tmp.path() + "/out-" + QString::fromLatin1(c.name).replace(' ', '_');
        EXPECT_EQ(ReasonOf([&] { ExtractArchive(path, c.key, target); }), c.reason);
        EXPECT_FALSE(QFileInfo::exists(target)) << "nothing may be unpacked from a refused archive";
    }
}

// Paths inside an archive use single forward slashes and stay below the target folder. Empty
// steps, dot steps, drive letters, backslashes and line breaks are therefore refused, while spaces
// and Chinese names are fine.
TEST(EntryPath, RootedAndParentStepsAreUnsafe)
{
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"Config.db", true},         {"Text/File/a b.txt", true}, {"Image/File/照片.png", true},
        {"", false},                 {"/etc/passwd", false},      {"../Config.db", false},
        {"Text/../../x", false},     {"Text//x", false},          {"./x", false},
        {"C:/x", false},             {"Text\\x", false},          {"x/", false},
        {"a\nb", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsSafeEntryPath(QString::fromUtf8(c.path)), c.safe) << c.path;
    // Folders in the file list use backslashes with one at the end; they become forward slashes
    // here, and an empty folder adds no leading slash.
    EXPECT_EQ(ArchiveEntryPath("Text\\File\\", "a.txt"), "Text/File/a.txt");
    EXPECT_EQ(ArchiveEntryPath("", "Config.db"), "Config.db");
}

TEST_F(ArchiveTest, UnsafeListEntryIsNotPacked)
{
    TDataTable list(QString(), Columns({1}));
    list.Init(0, 4);
    // Joined like the folder and name above, these fields give ../secret.txt, which would reach
    // outside the data folder. The refusal must also leave no partial archive.
    list.InitData({"..\\", "secret.txt", "0", "0"});
    const QString path = backups + "/Quorvel_Data_x.bak";
    EXPECT_THROW(CompressFiles(path, data, StoredHash(), list, kSalt), BackupError);
    EXPECT_FALSE(QFileInfo::exists(path));
}

// Writes an archive without password by hand, holding one file at `entry`,
// the way a hostile archive would.
QByteArray CraftOpenArchive(const QByteArray& entry, const QByteArray& content)
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    EXPECT_GE(sodium_init(), 0);
    unsigned char key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
    static const char domain[] = "Nimbrel.Backup.v1.open-archive";
    // Without a password the key is a plain hash of this fixed text. sizeof counts the closing
    // zero byte, so that byte is hashed too and must stay for the key to match.
    crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(domain), sizeof domain, nullptr, 0);
    QByteArray out("NIMBRELB");
    out += QByteArray("\x01\x00\x02\x00", 4);
    unsigned char sh[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
    crypto_secretstream_xchacha20poly1305_state st;
    crypto_secretstream_xchacha20poly1305_init_push(&st, sh, key);
    out.append(reinterpret_cast<const char*>(sh), sizeof sh);
    // The header is 8 + 4 + 24 = 36 bytes and is authenticated with every frame, so the copy is
    // taken before frames are appended.
    const QByteArray header = out;
    const QByteArray trailer(1, '\2');
    auto le = [](quint64 v, int n) { QByteArray b; for (int i = 0; i < n; ++i) b.append(char((v >> (8 * i)) & 0xff)); return b; };
    // Writes the sealed length as four bytes, low byte first, then the sealed frame. The stream
    // state advances with each call, so frames open only in the order they were pushed.
    auto push = [&](const QByteArray& plain, unsigned char tag, const QByteArray& ad) {
        QByteArray c(plain.size() + crypto_secretstream_xchacha20poly1305_ABYTES, '\0');
        crypto_secretstream_xchacha20poly1305_push(&st, reinterpret_cast<unsigned char*>(c.data()), nullptr,
                                                   reinterpret_cast<const unsigned char*>(plain.constData()), plain.size(),
                                                   reinterpret_cast<const unsigned char*>(ad.constData()), ad.size(), tag);
        out += le(static_cast<quint64>(c.size()), 4) + c;
    };
    // The file frame holds path length, path and content size: for ok.txt and hello that is 1 + 2
    // + 6 + 8 = 17 bytes before sealing.
    push("F" + le(entry.size(), 2) + entry + le(content.size(), 8), 0, header);
    uLongf len = compressBound(content.size());
    QByteArray z(static_cast<qsizetype>(len), '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(content.constData()),
              content.size(), 6);
    // compressBound gives only the worst case; compress2 puts the real length into len, and the
    // unused tail must be cut off before sealing.
    z.resize(static_cast<qsizetype>(len));
    push("D" + le(content.size(), 4) + z, 0, header);
    // The end frame gives the number of files and carries the final tag. It also authenticates the
    // trailer, which ties the flag byte to the content.
    push("E" + le(1, 4), crypto_secretstream_xchacha20poly1305_TAG_FINAL, header + trailer);
    return out + trailer;
}

TEST_F(ArchiveTest, HostileEntryPathsAreRefusedBeforeAnythingIsWritten)
{
    const QString path = backups + "/Quorvel_Data_crafted.bak";
    // The crafted writer is right: a harmless path unpacks.
    WriteFile(path, CraftOpenArchive("ok.txt", "hello"));
    // Without this check, a mistake in the hand-written format could make the refusals below pass
    // for the wrong reason.
    ExtractArchive(path, QString(), tmp.path() + "/fine");
    EXPECT_EQ(Read(tmp.path() + "/fine/ok.txt"), "hello");

    for (const char* entry : {"../escaped.txt", "/tmp/rooted.txt", "Text/../../escaped.txt", "C:\\x.txt"}) {
        SCOPED_TRACE(entry);
        WriteFile(path, CraftOpenArchive(entry, "evil"));
        // The target sits one level down, so ../escaped.txt would land in x, inside the temporary
        // folder where the checks can see it. The target itself must not exist either, which shows
        // that the path was refused before any folder was made.
        const QString out = tmp.path() + "/x/out";
        EXPECT_EQ(ReasonOf([&] { ExtractArchive(path, QString(), out); }), BackupError::Reason::UnsafePath);
        EXPECT_FALSE(QFileInfo::exists(out));
        EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/x/escaped.txt"));
        EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/escaped.txt"));
    }
}

} // namespace
