/*
 * Writes, checks and unpacks backup archives: a libsodium secretstream of encrypted frames between
 * a readable header and a readable trailer. WriteArchive seals a list of files as records, where F
 * opens a file, D or S carries its chunks and E closes the archive. ReadArchive is the single
 * reader and hands what it decodes to an ArchiveSink, which VerifyArchive leaves empty and
 * ExtractArchive fills with file writers. To open an archive, ReadArchiveTrailer gives the flag
 * and salt, CheckArchivePassword turns the typed password into the hash or key text, and that text
 * goes to the reader.
 */
#include "backup/BackupArchive.h"

#include "core/ByteOrder.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/SecureBytes.h"
#include "platform/SystemErrorText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <sodium.h>
#include <zlib.h>

#include <array>
#include <cstring>

namespace nimbrel {

namespace {

constexpr char kMagic[8] = {'N', 'I', 'M', 'B', 'R', 'E', 'L', 'B'};
// Version 1 compresses every chunk ('D' records); version 2 also stores
// chunks as they are ('S' records), for files that are already encrypted and
// cannot shrink. Both are read.
constexpr quint16 kFirstFormatVersion = 1;
constexpr quint16 kFormatVersion = 2;
// Magic at 0, version at 8, flag at 10, a zero byte at 11 and the 24-byte stream header at 12, 36
// bytes in all. ReadArchive uses these offsets as plain numbers, so the two must change together.
constexpr int kHeaderSize = 8 + 2 + 1 + 1 + crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr int kFragmentSize = 20;
constexpr int kSaltSize = 8;
// 20 + 8 + 1 = 29 bytes, with the flag last.
constexpr int kProtectedTrailerSize = kFragmentSize + kSaltSize + 1;
constexpr int kKeyCheckSize = 16;
constexpr int kLoginSaltSize = 16;
// Key check, login salt, two 32-bit cost limits, scheme id and flag: 16 + 16 + 4 + 4 + 1 + 1 = 42
// bytes. The flag is the last byte in each kind of trailer, because it is read first and tells how
// long the rest is.
constexpr int kDerivedTrailerSize = kKeyCheckSize + kLoginSaltSize + 4 + 4 + 1 + 1;
constexpr quint8 kDerivedSchemeId = 1; // kLoginSchemeName
constexpr int kChunkSize = 1 << 20;
constexpr int kMaxPathBytes = 1024;
// Comes to 1056768 bytes. The largest stored chunk needs 1048576 + 5 + 17 = 1048598, so the limit
// never refuses a frame this writer makes, yet it bounds what the reader allocates for one frame.
constexpr quint32 kMaxFrame = kChunkSize + (kChunkSize >> 8) + 4096;   // above compressBound of a chunk
constexpr quint32 kMaxEntries = 1000000;
constexpr std::size_t kAbytes = crypto_secretstream_xchacha20poly1305_ABYTES;

// Fixed forever: every archive's key depends on these texts.
constexpr char kKeyDomainProtected[] = "Nimbrel.Backup.v1.protected";
constexpr char kKeyDomainOpen[] = "Nimbrel.Backup.v1.open-archive";

// True when the file is already encrypted (or otherwise random), so that
// compressing it costs time and gains nothing: a quick compression of its
// first part does not shrink it noticeably.
bool LooksIncompressible(const QByteArray& content)
{
    constexpr qsizetype kProbe = 64 * 1024;
    const qsizetype n = std::min(kProbe, content.size());
    // So short a sample says little, and zlib's own overhead would weigh too much, so small files
    // take the compressing path.
    if (n < 256)
        return false;
    uLongf packedLen = compressBound(static_cast<uLong>(n));
    QByteArray packed(static_cast<qsizetype>(packedLen), '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLen, reinterpret_cast<const Bytef*>(content.constData()),
                  static_cast<uLong>(n), 1) != Z_OK)
        return false;
    // True when the sample keeps at least 97% of its size: a full 65536-byte probe must pack to
    // 63570 bytes or more.
    return static_cast<qsizetype>(packedLen) * 100 >= n * 97;
}

void EnsureSodium()
{
    // sodium_init gives 0 the first time and 1 when already done, so only a negative result is a
    // failure. The static runs it once; after a failure each later call throws again.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium could not be initialised");
}

// Hashes a domain text, and for a protected archive also the password hash and salt, into a
// 32-byte stream key. The two domain texts keep the kinds apart. An open archive's key comes from
// its text alone, so it needs no password and ignores the other arguments.
SecureBytes DeriveArchiveKey(int flag, const QString& hash, const QByteArray& salt)
{
    EnsureSodium();
    SecureBytes key(crypto_secretstream_xchacha20poly1305_KEYBYTES);
    crypto_generichash_state state;
    if (flag == kArchiveFlagProtected) {
        SecureBytes hashBytes = SecureBytes::fromUtf8(hash);
        QByteArray lengths;
        // The lengths go in ahead of the values so that the border between them counts: without
        // them, hash "ab" with salt "c" would feed the same bytes as hash "a" with salt "bc".
        PutU32(lengths, static_cast<quint32>(hashBytes.size()));
        PutU32(lengths, static_cast<quint32>(salt.size()));
        crypto_generichash_init(&state, nullptr, 0, key.size());
        // sizeof counts the terminating zero as well, so that byte is part of the key derivation
        // and must stay.
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kKeyDomainProtected),
                                  sizeof kKeyDomainProtected);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(lengths.constData()),
                                  static_cast<unsigned long long>(lengths.size()));
        crypto_generichash_update(&state, hashBytes.data(), hashBytes.size());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(salt.constData()),
                                  static_cast<unsigned long long>(salt.size()));
    } else {
        crypto_generichash_init(&state, nullptr, 0, key.size());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kKeyDomainOpen),
                                  sizeof kKeyDomainOpen);
    }
    crypto_generichash_final(&state, key.data(), key.size());
    sodium_memzero(&state, sizeof state);
    return key;
}

// Reverses ArchiveKeyText: 64 hex digits become the 32-byte key. Another length or a character
// that is no hex digit gives an empty key, which ReadArchive reports as a wrong password.
SecureBytes DecodeArchiveKeyText(const QString& text)
{
    if (text.size() != crypto_secretstream_xchacha20poly1305_KEYBYTES * 2)
        return {};
    QByteArray hex = text.toLatin1();
    SecureBytes key(crypto_secretstream_xchacha20poly1305_KEYBYTES);
    std::size_t len = 0;
    const bool ok =
        sodium_hex2bin(key.data(), key.size(), hex.constData(), static_cast<std::size_t>(hex.size()), nullptr, &len, nullptr) == 0
        && len == key.size();
    WipeBytes(hex);
    return ok ? key : SecureBytes();
}

// Gives an empty result as soon as one character lies outside printable ASCII, since toLatin1
// would silently replace what it cannot hold. Callers notice by checking the size.
QByteArray SingleByteText(const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return {};
    }
    return text.toLatin1();
}

// The stream's writer: one secretstream message per frame.
class FrameWriter {
public:
    // Writes the header at once, so the file must already be open. The 12-byte prefix and the
    // 24-byte stream header form the 36 bytes that are also kept as additional data for each
    // frame.
    FrameWriter(QSaveFile& file, const SecureBytes& key, const QByteArray& headerPrefix)
        : m_file(file)
    {
        std::array<unsigned char, crypto_secretstream_xchacha20poly1305_HEADERBYTES> header{};
        crypto_secretstream_xchacha20poly1305_init_push(&m_state, header.data(), key.data());
        m_ad = headerPrefix;
        m_ad.append(reinterpret_cast<const char*>(header.data()), static_cast<qsizetype>(header.size()));
        Write(m_ad);
    }
    // The state holds key material, so it is wiped when the writer goes, also when an exception
    // unwinds.
    ~FrameWriter() { sodium_memzero(&m_state, sizeof m_state); }
    const QByteArray& Header() const { return m_ad; }

    // Writes one frame: a 4-byte length, then the ciphertext, which is 17 bytes longer than the
    // plain record. The 5-byte end record thus has length 22 and takes 26 bytes in the file. The
    // stream state moves on with each push, so the reader must take the frames in the same order.
    void Push(const QByteArray& plain, unsigned char tag = 0, const QByteArray& extraAd = QByteArray())
    {
        // Binding the header to each frame makes a changed header byte fail authentication,
        // although the header itself is not encrypted.
        QByteArray ad = m_ad + extraAd;
        QByteArray frame;
        PutU32(frame, static_cast<quint32>(plain.size() + static_cast<qsizetype>(kAbytes)));
        const qsizetype at = frame.size();
        frame.resize(at + plain.size() + static_cast<qsizetype>(kAbytes));
        unsigned long long outLen = 0;
        crypto_secretstream_xchacha20poly1305_push(
            &m_state, reinterpret_cast<unsigned char*>(frame.data() + at), &outLen,
            reinterpret_cast<const unsigned char*>(plain.constData()), static_cast<unsigned long long>(plain.size()),
            reinterpret_cast<const unsigned char*>(ad.constData()), static_cast<unsigned long long>(ad.size()), tag);
        Write(frame);
    }
    void Write(const QByteArray& bytes)
    {
        try {
            WriteToSaveFile(m_file, bytes);
        } catch (const FileError& error) {
            throw BackupError(BackupError::Reason::WriteFailed, m_file.fileName(), error.detail());
        }
    }

private:
    QSaveFile& m_file;
    crypto_secretstream_xchacha20poly1305_state m_state;
    QByteArray m_ad;
};

// Receives the files of an archive as it is read.
struct ArchiveSink {
    // The callbacks may be left empty. For each file begin comes first, then data for each chunk,
    // then end once the declared size is reached; an empty file gets begin and end without data.
    // An exception from a callback ends the reading.
    std::function<void(const ArchiveEntry&)> begin;
    std::function<void(const QByteArray&)> data;
    std::function<void(const ArchiveEntry&)> end;
};

// What hash must hold depends on the trailer's flag: the full password hash for a protected
// archive, the key as hex text for a derived one, nothing for an open one. Chunks reach the sink
// before later frames are checked, so a caller that must not act on a damaged archive has to run
// VerifyArchive first.
std::vector<ArchiveEntry> ReadArchive(const QString& path, const QString& hash, const ArchiveSink& sink)
{
    using R = BackupError::Reason;
    const ArchiveTrailer trailer = ReadArchiveTrailer(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw BackupError(R::Unrecognised, path, file.errorString());
    const qint64 trailerSize = trailer.flag == kArchiveFlagProtected ? kProtectedTrailerSize
        : trailer.flag == kArchiveFlagDerived                        ? kDerivedTrailerSize
                                                                     : 1;
    // Frames fill the space from byte 36 to bodyEnd. A derived archive without files has 36 + 26 +
    // 42 = 104 bytes, so bodyEnd is 62.
    const qint64 bodyEnd = file.size() - trailerSize;
    if (bodyEnd < kHeaderSize)
        throw BackupError(R::Unrecognised, path, QStringLiteral("shorter than its header"));
    const QByteArray header = file.read(kHeaderSize);
    if (header.size() != kHeaderSize || std::memcmp(header.constData(), kMagic, sizeof kMagic) != 0)
        throw BackupError(R::Unrecognised, path, QStringLiteral("no archive header"));
    const quint16 version = static_cast<quint16>(GetLE(header.constData() + 8, 2));
    if (version < kFirstFormatVersion || version > kFormatVersion)
        throw BackupError(R::Unrecognised, path, QStringLiteral("format version %1").arg(version));
    // The flag is written at both ends, and the byte after it in the header is written as zero.
    if (header[10] != char(trailer.flag) || header[11] != 0)
        throw BackupError(R::Damaged, path, QStringLiteral("header and trailer disagree"));

    SecureBytes key;
    if (trailer.flag == kArchiveFlagDerived) {
        key = DecodeArchiveKeyText(hash);
        // Text that is no key gives an empty check, so the size test refuses it before
        // sodium_memcmp reads 16 bytes. A wrong key is thus told apart from damage before any
        // frame is read.
        const QByteArray check = key.empty() ? QByteArray() : ArchiveKeyCheck(key);
        if (check.size() != kKeyCheckSize || sodium_memcmp(check.constData(), trailer.keyCheck.constData(), kKeyCheckSize) != 0)
            throw BackupError(R::WrongPassword, path);
    } else {
        QString usedHash;
        if (trailer.flag == kArchiveFlagProtected) {
            // The trailer holds only 20 characters of the hash. A hash that agrees in those but
            // differs elsewhere passes here, derives another key and fails at the first frame as
            // damage.
            if (!HashEquals(QString::fromLatin1(HashFragment(hash)), QString::fromLatin1(trailer.fragment)))
                throw BackupError(R::WrongPassword, path);
            usedHash = hash;
        }
        key = DeriveArchiveKey(trailer.flag, usedHash, trailer.salt);
    }
    crypto_secretstream_xchacha20poly1305_state state;
    if (crypto_secretstream_xchacha20poly1305_init_pull(
            &state, reinterpret_cast<const unsigned char*>(header.constData() + 12), key.data()) != 0)
        throw BackupError(R::Damaged, path, QStringLiteral("stream header"));
    // Wipes the stream state on each way out, including the many throws below.
    struct Wipe {
        crypto_secretstream_xchacha20poly1305_state* s;
        ~Wipe() { sodium_memzero(s, sizeof *s); }
    } wipe{&state};

    QByteArray trailerBytes;
    // The trailer is read in advance because the last frame was sealed with it as additional data;
    // the second seek goes back to the first frame.
    file.seek(bodyEnd);
    trailerBytes = file.read(trailerSize);
    file.seek(kHeaderSize);

    std::vector<ArchiveEntry> entries;
    QSet<QString> seen;
    // While inEntry is set, the last element of entries is the open file and remaining counts the
    // bytes it still lacks. finished is set by the end record, after which no frame may follow.
    bool inEntry = false;
    quint64 remaining = 0;
    bool finished = false;
    // Only builds the exception; each use has to throw it.
    auto damaged = [&path](const char* why) { return BackupError(R::Damaged, path, QString::fromLatin1(why)); };

    while (file.pos() < bodyEnd) {
        if (finished)
            throw damaged("data after the final frame");
        if (bodyEnd - file.pos() < 4)
            throw damaged("cut frame");
        const QByteArray lenBytes = file.read(4);
        const quint64 len = GetLE(lenBytes.constData(), 4);
        // A frame needs its 17 bytes of overhead and at least one byte of record, so the shortest
        // length is 18 and plain[0] below exists. The upper limits are tested before the length is
        // used to read or allocate.
        if (len < kAbytes + 1 || len > kMaxFrame || static_cast<qint64>(len) > bodyEnd - file.pos())
            throw damaged("frame length");
        const QByteArray cipher = file.read(static_cast<qint64>(len));
        if (cipher.size() != static_cast<qsizetype>(len))
            throw BackupError(R::ReadFailed, path, FileCauseText(file));
        // The last frame is known by its position, not its tag. It is checked against header plus
        // trailer, so altered salt or cost values in the trailer fail there.
        const bool last = file.pos() == bodyEnd;
        const QByteArray ad = last ? header + trailerBytes : header;
        QByteArray plain(static_cast<qsizetype>(len - kAbytes), '\0');
        unsigned long long plainLen = 0;
        unsigned char tag = 0;
        // The stream state expects the frames in the order they were written, so a frame that was
        // dropped, repeated or swapped fails here just like altered bytes.
        if (crypto_secretstream_xchacha20poly1305_pull(
                &state, reinterpret_cast<unsigned char*>(plain.data()), &plainLen, &tag,
                reinterpret_cast<const unsigned char*>(cipher.constData()), len,
                reinterpret_cast<const unsigned char*>(ad.constData()), ad.size()) != 0)
            throw damaged("authentication failed");
        const char kind = plain[0];
        // The final tag and the end record must come together; either one alone is refused.
        if ((tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) != (kind == 'E'))
            throw damaged("final tag");
        if (kind == 'F') {
            // A file record is the kind, a 2-byte path length, the path and an 8-byte size: for
            // "a/b.txt" 1 + 2 + 7 + 8 = 18 bytes. It may start only after the file before it is
            // complete.
            if (inEntry || plain.size() < 1 + 2 + 8)
                throw damaged("file record");
            const int pathLen = static_cast<int>(GetLE(plain.constData() + 1, 2));
            if (pathLen <= 0 || pathLen > kMaxPathBytes || plain.size() != 1 + 2 + pathLen + 8)
                throw damaged("file record length");
            ArchiveEntry entry;
            const QByteArray pathBytes = plain.mid(3, pathLen);
            entry.path = QString::fromUtf8(pathBytes);
            // Encoding the decoded path again exposes invalid UTF-8, whose bytes come back as
            // replacement characters and no longer match.
            if (entry.path.toUtf8() != pathBytes || !IsSafeEntryPath(entry.path))
                throw BackupError(R::UnsafePath, path, entry.path);
            // Compared in lower case because "A.dat" and "a.dat" are one file on a
            // case-insensitive file system. WriteArchive drops duplicates by the same rule.
            if (seen.contains(entry.path.toLower()))
                throw damaged("file listed twice");
            if (entries.size() >= kMaxEntries)
                throw damaged("too many files");
            seen.insert(entry.path.toLower());
            entry.size = GetLE(plain.constData() + 3 + pathLen, 8);
            entries.push_back(entry);
            inEntry = true;
            // The declared size is only counted down and never used to allocate a buffer.
            remaining = entry.size;
            if (sink.begin)
                sink.begin(entry);
        } else if (kind == 'D') {
            if (!inEntry || plain.size() < 5)
                throw damaged("data record");
            const quint64 rawLen = GetLE(plain.constData() + 1, 4);
            // Refusing more than remaining keeps the unsigned subtraction below from wrapping, and
            // refusing zero makes each data record bring the file forward.
            if (rawLen == 0 || rawLen > static_cast<quint64>(kChunkSize) || rawLen > remaining)
                throw damaged("data length");
            QByteArray raw(static_cast<qsizetype>(rawLen), '\0');
            uLongf outLen = static_cast<uLongf>(rawLen);
            // uncompress fails when the data would outgrow rawLen; the second test catches data
            // that ends short of it.
            if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &outLen,
                           reinterpret_cast<const Bytef*>(plain.constData() + 5),
                           static_cast<uLong>(plain.size() - 5)) != Z_OK ||
                outLen != rawLen)
                throw damaged("compressed data");
            remaining -= rawLen;
            if (sink.data)
                sink.data(raw);
        } else if (kind == 'S' && version >= 2) {
            // A stored record has no packing, so its declared length must equal the bytes after
            // the 5-byte record head. In a version 1 archive the kind S falls through to the
            // unknown record error.
            if (!inEntry || plain.size() < 5)
                throw damaged("data record");
            const quint64 rawLen = GetLE(plain.constData() + 1, 4);
            if (rawLen == 0 || rawLen > static_cast<quint64>(kChunkSize) || rawLen > remaining ||
                rawLen != static_cast<quint64>(plain.size() - 5))
                throw damaged("data length");
            remaining -= rawLen;
            if (sink.data)
                sink.data(plain.mid(5));
        } else if (kind == 'E') {
            if (plain.size() != 5 || GetLE(plain.constData() + 1, 4) != entries.size())
                throw damaged("end record");
            finished = true;
        } else {
            throw damaged("record kind");
        }
        // Tested after each record, so an empty file is closed right after its F record.
        if (inEntry && remaining == 0 && kind != 'E') {
            // A file is complete once its size is reached.
            if (sink.end)
                sink.end(entries.back());
            inEntry = false;
        }
        // An end record is refused while the open file still lacks bytes.
        if (finished && inEntry)
            throw damaged("file cut short");
    }
    // Reached when the last frame was no end record, or when there were no frames at all because
    // bodyEnd equals the header size.
    if (!finished)
        throw damaged("cut short");
    return entries;
}

// Writes the archive whole, sealed under `key`, ending in `trailer`.
void WriteArchive(const QString& archivePath, const QString& dataFolder, int flag, const SecureBytes& key,
                  const QByteArray& trailer, const TDataTable& fileList);

} // namespace

BackupError::BackupError(Reason reason, const QString& path, const QString& detail) : NimbrelError(path, detail), m_reason(reason)
{
}

namespace {

// "（磁盘空间不足）" after a sentence, or nothing without a cause.
QString WithCause(const QString& cause)
{
    return cause.isEmpty() ? QString() : QStringLiteral("（") + cause + QStringLiteral("）");
}

} // namespace

// Only the read and write failures show the detail; for the other reasons it stays out of the
// text. Several texts promise that no data was changed, so code that throws those reasons must do
// so before it touches the data.
QString BackupError::userMessage() const
{
    switch (m_reason) {
    case Reason::Unrecognised:
        return QStringLiteral("该备份文件格式无法识别。");
    case Reason::WrongPassword:
        return QStringLiteral("备份文件的密码不正确，数据没有改动。");
    case Reason::Damaged:
        return QStringLiteral("备份文件已损坏或被改动，数据没有改动。");
    case Reason::UnsafePath:
        return QStringLiteral("备份文件中含有不安全的文件路径，数据没有改动。");
    // The reason (in Chinese) follows the file: a full disk, no access, or
    // where a restore left the data it could not finish placing.
    case Reason::ReadFailed:
        return QStringLiteral("无法读取文件：") + QDir::toNativeSeparators(path()) + WithCause(detail());
    case Reason::WriteFailed:
        return QStringLiteral("无法写入文件：") + QDir::toNativeSeparators(path()) + WithCause(detail());
    case Reason::InUse:
        return QStringLiteral("程序仍在运行，无法恢复数据。");
    case Reason::Unprotected:
        return QStringLiteral("该备份文件没有密码保护。本软件从不写出这样的备份文件，它可能是伪造的，"
                              "因此不能用来恢复，数据没有改动。");
    case Reason::BadTask:
        return QStringLiteral("恢复任务指定的数据文件夹不正确，数据没有改动。");
    }
    return QString();
}

// Reads the last byte first, as the flag decides how far back the trailer starts. Nothing here is
// authenticated yet: that happens when ReadArchive checks the last frame. Each failure is reported
// as an unrecognised file.
ArchiveTrailer ReadArchiveTrailer(const QString& archivePath)
{
    using R = BackupError::Reason;
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        throw BackupError(R::Unrecognised, archivePath, file.errorString());
    const qint64 size = file.size();
    if (size < 1 || !file.seek(size - 1))
        throw BackupError(R::Unrecognised, archivePath, QStringLiteral("empty"));
    ArchiveTrailer trailer;
    const QByteArray flag = file.read(1);
    if (flag.size() != 1)
        throw BackupError(R::Unrecognised, archivePath, QStringLiteral("read failed"));
    trailer.flag = static_cast<unsigned char>(flag[0]);
    if (trailer.flag == kArchiveFlagProtected) {
        if (size < kProtectedTrailerSize || !file.seek(size - kProtectedTrailerSize))
            throw BackupError(R::Unrecognised, archivePath, QStringLiteral("shorter than its trailer"));
        const QByteArray bytes = file.read(kFragmentSize + kSaltSize);
        if (bytes.size() != kFragmentSize + kSaltSize)
            throw BackupError(R::Unrecognised, archivePath, QStringLiteral("read failed"));
        trailer.fragment = bytes.left(kFragmentSize);
        trailer.salt = bytes.mid(kFragmentSize);
    } else if (trailer.flag == kArchiveFlagDerived) {
        if (size < kDerivedTrailerSize || !file.seek(size - kDerivedTrailerSize))
            throw BackupError(R::Unrecognised, archivePath, QStringLiteral("shorter than its trailer"));
        const QByteArray bytes = file.read(kDerivedTrailerSize - 1);
        if (bytes.size() != kDerivedTrailerSize - 1)
            throw BackupError(R::Unrecognised, archivePath, QStringLiteral("read failed"));
        trailer.keyCheck = bytes.left(kKeyCheckSize);
        trailer.kdf.salt = bytes.mid(kKeyCheckSize, kLoginSaltSize);
        // With 16 bytes of key check and 16 of salt in front, the limits stand at offsets 32 and
        // 36, the scheme id at 40 and the flag at 41. The order must match CompressFilesWithKey.
        trailer.kdf.opsLimit = GetLE(bytes.constData() + kKeyCheckSize + kLoginSaltSize, 4);
        trailer.kdf.memoryKiB = GetLE(bytes.constData() + kKeyCheckSize + kLoginSaltSize + 4, 4);
        if (static_cast<quint8>(bytes[kDerivedTrailerSize - 2]) == kDerivedSchemeId)
            trailer.kdf.scheme = QLatin1String(kLoginSchemeName);
        // Parameters out of range would let a crafted file ask for any
        // amount of time or memory: such a file is not one of ours.
        if (!trailer.kdf.IsCurrent())
            throw BackupError(R::Unrecognised, archivePath, QStringLiteral("key derivation"));
    } else if (trailer.flag != kArchiveFlagOpen) {
        throw BackupError(R::Unrecognised, archivePath, QStringLiteral("flag %1").arg(trailer.flag));
    }
    return trailer;
}

bool IsPasswordProtected(const ArchiveTrailer& trailer)
{
    return trailer.flag == kArchiveFlagProtected || trailer.flag == kArchiveFlagDerived;
}

// Gives the form ReadArchive expects for a derived archive: 32 bytes become 64 digits, with one
// more byte in the buffer for the terminator. The buffer is wiped, but the returned text is the
// key itself, so the caller has to wipe it.
QString ArchiveKeyText(const SecureBytes& archiveKey)
{
    std::vector<char> hex(archiveKey.size() * 2 + 1);
    sodium_bin2hex(hex.data(), hex.size(), archiveKey.data(), archiveKey.size());
    QString text = QString::fromLatin1(hex.data(), static_cast<qsizetype>(archiveKey.size()) * 2);
    sodium_memzero(hex.data(), hex.size());
    return text;
}

// Of a 40-character hash this keeps characters 0 to 9 and 30 to 39. From 10 to 19 characters the
// halves overlap but still make 20; a shorter hash gives an empty fragment, which cannot match a
// trailer.
QByteArray HashFragment(const QString& hash)
{
    const QByteArray bytes = hash.toLatin1();
    if (bytes.size() < 10)
        return {};
    return bytes.left(10) + bytes.right(10);
}

// Decides from the trailer alone, without reading the archive body. On success fullHash receives
// the text to pass to VerifyArchive or ExtractArchive; it is cleared first, so it stays empty
// after a refusal and for an open archive, which accepts any password.
bool CheckArchivePassword(const ArchiveTrailer& trailer, const QString& typed, QString* fullHash)
{
    if (fullHash)
        fullHash->clear();
    if (trailer.flag == kArchiveFlagOpen)
        return true;
    if (trailer.flag == kArchiveFlagDerived) {
        // Checked before the costly derivation, and so that the comparison below has its 16 bytes.
        if (!trailer.kdf.IsCurrent() || trailer.keyCheck.size() != kKeyCheckSize)
            return false;
        LoginKeys keys = DeriveLoginKeys(typed, trailer.kdf);
        // Only the archive key is needed here, so the session key derived with it is wiped at
        // once.
        WipeString(keys.sessionKey);
        const QByteArray check = ArchiveKeyCheck(keys.archiveKey);
        if (sodium_memcmp(check.constData(), trailer.keyCheck.constData(), kKeyCheckSize) != 0)
            return false;
        if (fullHash)
            *fullHash = ArchiveKeyText(keys.archiveKey);
        return true;
    }
    if (trailer.flag != kArchiveFlagProtected || trailer.fragment.size() != kFragmentSize)
        return false;
    // The salt goes in front of the password. Latin-1 turns each of its 8 bytes into exactly one
    // character, so the text hashed is the same on each machine.
    const QString hash = HashString(QString::fromLatin1(trailer.salt) + typed, 2);
    if (!HashEquals(QString::fromLatin1(HashFragment(hash)), QString::fromLatin1(trailer.fragment)))
        return false;
    if (fullHash)
        *fullHash = hash;
    return true;
}

// Joins with forward slashes whatever the list used: folder "sub\dir" and name "a.dat" give
// "sub/dir/a.dat", an empty folder gives "a.dat". The result is not checked here; WriteArchive
// passes it to IsSafeEntryPath.
QString ArchiveEntryPath(const QString& folder, const QString& fileName)
{
    QString relative = folder;
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!relative.isEmpty() && !relative.endsWith(QLatin1Char('/')))
        relative += QLatin1Char('/');
    return relative + fileName;
}

// Applied both when writing and when reading, so the writer never makes an entry that the reader
// refuses. Accepts "sub/a.dat"; refuses "/a.dat", "C:/a.dat" and "../a.dat".
bool IsSafeEntryPath(const QString& path)
{
    // The limit counts UTF-8 bytes, as the record does: a path of Chinese characters at 3 bytes
    // each may have 341 of them.
    if (path.isEmpty() || path.toUtf8().size() > kMaxPathBytes)
        return false;
    if (path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':')))
        return false;
    for (QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        // Empty parts come from "a//b" or a trailing slash. Only the exact names "." and ".." are
        // refused, so "..a" stays allowed.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

// An empty storedHash writes an open archive and ignores the salt. Otherwise the trailer is the
// hash fragment, the salt and the flag, 29 bytes. Unsuitable arguments throw std::invalid_argument
// before any file is touched, not BackupError.
void CompressFiles(const QString& archivePath, const QString& dataFolder, const QString& storedHash,
                   const TDataTable& fileList, const QString& salt)
{
    const bool protectedArchive = !storedHash.isEmpty();
    QByteArray trailer;
    QByteArray saltBytes;
    if (protectedArchive) {
        const QByteArray hashBytes = SingleByteText(storedHash);
        saltBytes = SingleByteText(salt);
        if (hashBytes.size() < 10 || hashBytes.size() != storedHash.size())
            throw std::invalid_argument("CompressFiles: the hash must be at least 10 single-byte characters");
        if (saltBytes.size() != kSaltSize || salt.size() != kSaltSize)
            throw std::invalid_argument("CompressFiles: the salt must be 8 single-byte characters");
        trailer = HashFragment(storedHash) + saltBytes;
        trailer.append(kArchiveFlagProtected);
    } else {
        trailer.append(kArchiveFlagOpen);
    }
    const int flag = protectedArchive ? int(kArchiveFlagProtected) : int(kArchiveFlagOpen);
    WriteArchive(archivePath, dataFolder, flag, DeriveArchiveKey(flag, storedHash, saltBytes), trailer, fileList);
}

// Seals under the login's own archive key. The trailer carries a check of that key, the salt and
// the cost limits, from which CheckArchivePassword derives the key again out of the typed
// password.
void CompressFilesWithKey(const QString& archivePath, const QString& dataFolder, const LoginKdf& kdf,
                          const SecureBytes& archiveKey, const TDataTable& fileList)
{
    // The trailer has 32 bits for each limit; a larger value would be cut and later derive another
    // key.
    if (!kdf.IsCurrent() || archiveKey.size() != crypto_secretstream_xchacha20poly1305_KEYBYTES || kdf.opsLimit > 0xffffffffu
        || kdf.memoryKiB > 0xffffffffu)
        throw std::invalid_argument("CompressFilesWithKey: no archive key of the login's derivation");
    QByteArray trailer = ArchiveKeyCheck(archiveKey) + kdf.salt;
    PutU32(trailer, static_cast<quint32>(kdf.opsLimit));
    PutU32(trailer, static_cast<quint32>(kdf.memoryKiB));
    trailer.append(char(kDerivedSchemeId));
    trailer.append(kArchiveFlagDerived);
    WriteArchive(archivePath, dataFolder, kArchiveFlagDerived, archiveKey, trailer, fileList);
}

namespace {

// Builds the archive in a temporary file that takes the final name only at the commit, so a
// failure leaves an older archive at that path as it was. Each source file is held in memory whole
// while it is written.
void WriteArchive(const QString& archivePath, const QString& dataFolder, int flag, const SecureBytes& key,
                  const QByteArray& trailer, const TDataTable& fileList)
{
    using R = BackupError::Reason;
    // Collect and check the list before anything is written.
    struct Source {
        QString entryPath;
        QString filePath;
    };
    std::vector<Source> sources;
    QSet<QString> seen;
    for (int i = 0; i < fileList.GetItemCount(); ++i) {
        const TRow* row = fileList.GetItem(i);
        Source source;
        // Column 0 of the list is the folder relative to dataFolder, column 1 the file name.
        source.entryPath = ArchiveEntryPath(row->Text(0), row->Text(1));
        if (!IsSafeEntryPath(source.entryPath))
            throw BackupError(R::UnsafePath, source.entryPath);
        // A file listed twice is kept once, at its first row, because the reader refuses an
        // archive that repeats a path.
        if (seen.contains(source.entryPath.toLower()))
            continue;
        seen.insert(source.entryPath.toLower());
        source.filePath = QDir(dataFolder).filePath(source.entryPath);
        sources.push_back(source);
    }

    QSaveFile file(archivePath);
    // When no temporary file can be made, opening then fails instead of writing straight over an
    // existing archive.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        throw BackupError(R::WriteFailed, archivePath, FileCauseText(file));
    // Set before the first byte is written, so the contents are never readable by other users in
    // the meantime.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    try {
        QByteArray prefix(kMagic, sizeof kMagic);
        PutU16(prefix, kFormatVersion);
        prefix.append(char(flag));
        prefix.append('\0');
        FrameWriter writer(file, key, prefix);
        for (const Source& source : sources) {
            QByteArray content;
            try {
                // Reading the file whole fixes its size: the F record and the chunks agree even if
                // the file changes on disk during the backup.
                content = ReadWholeFile(source.filePath);
            } catch (const FileError& error) {
                throw BackupError(R::ReadFailed, source.filePath, error.detail());
            }
            QByteArray record("F");
            const QByteArray pathBytes = source.entryPath.toUtf8();
            PutU16(record, static_cast<quint16>(pathBytes.size()));
            record += pathBytes;
            PutU64(record, static_cast<quint64>(content.size()));
            writer.Push(record);
            // Decided once per file, so its chunks are all stored or all compressed.
            const bool store = LooksIncompressible(content);
            // A file of 2.5 MiB goes out as chunks of 1, 1 and 0.5 MiB; an empty file has only its
            // F record.
            for (qsizetype at = 0; at < content.size(); at += kChunkSize) {
                const qsizetype n = std::min<qsizetype>(kChunkSize, content.size() - at);
                if (store) {
                    QByteArray data("S");
                    PutU32(data, static_cast<quint32>(n));
                    data.append(content.constData() + at, n);
                    writer.Push(data);
                    WipeBytes(data);
                    continue;
                }
                uLongf packedLen = compressBound(static_cast<uLong>(n));
                QByteArray data("D");
                PutU32(data, static_cast<quint32>(n));
                const qsizetype base = data.size();
                // Room for the worst case is made behind the 5-byte record head; the second resize
                // cuts it to what compress2 really used.
                data.resize(base + static_cast<qsizetype>(packedLen));
                if (compress2(reinterpret_cast<Bytef*>(data.data() + base), &packedLen,
                              reinterpret_cast<const Bytef*>(content.constData() + at), static_cast<uLong>(n),
                              Z_DEFAULT_COMPRESSION) != Z_OK)
                    throw BackupError(R::WriteFailed, archivePath, QStringLiteral("压缩失败"));
                data.resize(base + static_cast<qsizetype>(packedLen));
                writer.Push(data);
            }
            WipeBytes(content);
        }
        QByteArray end("E");
        // Counts the files kept after duplicates were dropped, not the rows of the list; the
        // reader compares it with the files it found.
        PutU32(end, static_cast<quint32>(sources.size()));
        // Sealing the trailer into the last frame ties the two together. The trailer is then also
        // written unencrypted, since its salt is needed before there is a key.
        writer.Push(end, crypto_secretstream_xchacha20poly1305_TAG_FINAL, trailer);
        writer.Write(trailer);
    } catch (...) {
        file.cancelWriting();
        throw;
    }
    // On the disk before the backup counts as made.
    try {
        CommitSaveFile(file);
    } catch (const FileError& error) {
        throw BackupError(R::WriteFailed, archivePath, error.detail());
    }
}

} // namespace

// With no callbacks set, each frame is still decrypted, unpacked and checked, but nothing is
// written.
std::vector<ArchiveEntry> VerifyArchive(const QString& archivePath, const QString& hash)
{
    return ReadArchive(archivePath, hash, ArchiveSink{});
}

// Checks the whole archive first, so a wrong password or damage is found before even the target
// folder is made. Existing files of the same name are replaced one by one; if a later file fails,
// those already committed stay, and clearing them up is left to the caller.
std::vector<ArchiveEntry> ExtractArchive(const QString& archivePath, const QString& hash,
                                         const QString& targetFolder)
{
    using R = BackupError::Reason;
    VerifyArchive(archivePath, hash);
    if (!EnsureFolder(targetFolder))
        throw BackupError(R::WriteFailed, targetFolder, QStringLiteral("无法创建文件夹"));
    ArchiveSink sink;
    const QString root = QDir(targetFolder).absolutePath();
    // One entry at a time, straight into its file: a failure leaves the
    // unfinished file cancelled (QSaveFile removes its temporary file).
    std::unique_ptr<QSaveFile> out;
    QString target;
    sink.begin = [&](const ArchiveEntry& entry) {
        target = QDir::cleanPath(root + QLatin1Char('/') + entry.path);
        // Tested with the slash at the end: for root "/tmp/out" a bare prefix test would also
        // accept "/tmp/out-2/a.dat".
        if (!target.startsWith(root + QLatin1Char('/')))
            throw BackupError(R::UnsafePath, entry.path);
        // QSaveFile does not create missing folders, so the entry's own folder has to exist before
        // open.
        if (!EnsureFolder(QFileInfo(target).absolutePath()))
            throw BackupError(R::WriteFailed, target, QStringLiteral("无法创建文件夹"));
        out = std::make_unique<QSaveFile>(target);
        if (!out->open(QIODevice::WriteOnly))
            throw BackupError(R::WriteFailed, target, FileCauseText(*out));
    };
    sink.data = [&](const QByteArray& bytes) {
        try {
            // out is set here, as ReadArchive delivers data only between begin and end.
            WriteToSaveFile(*out, bytes);
        } catch (const FileError& error) {
            out.reset();
            throw BackupError(R::WriteFailed, target, error.detail());
        }
    };
    sink.end = [&](const ArchiveEntry&) {
        try {
            CommitSaveFile(*out);
        } catch (const FileError& error) {
            out.reset();
            throw BackupError(R::WriteFailed, target, error.detail());
        }
        out.reset();
        // Comes after the commit, when the finished file stands under its final name.
        SetOwnerOnly(target);
    };
    // The archive was checked whole above; reading it again guards against a
    // file changed in between, and writes each file only once it is complete.
    return ReadArchive(archivePath, hash, sink);
}

} // namespace nimbrel
