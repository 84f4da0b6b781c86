#include "skins/SkinFile.h"

#include "core/ByteOrder.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace nimbrel {

namespace {

// Written as single characters, so there is no terminating zero and sizeof gives exactly the 8
// signature bytes.
constexpr char kMagic[8] = {'N', 'B', 'S', 'K', 'I', 'N', '\x1a', '\n'};

// These numbers are stored in the files, so renumbering one would make existing skins unreadable.
enum EntryKind : quint8 { kInfo = 1, kSheet = 2, kImage = 3 };

quint32 Crc32(const QByteArray& bytes)
{
    // Called with a null buffer, zlib returns the starting value for a new checksum.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size()));
    return quint32(crc);
}

// Appends one entry in the order the decoder reads it back: kind, name length, name, data length,
// data. The name length has a single byte, which suffices because the encoder admits image names
// of at most 64 characters.
void PutEntry(QByteArray& out, EntryKind kind, const QString& name, const QByteArray& data)
{
    const QByteArray n = name.toLatin1();
    out.append(char(kind));
    out.append(char(quint8(n.size())));
    out.append(n);
    PutU32(out, quint32(data.size()));
    out.append(data);
}

// Reads the payload sequentially; every step checks the bytes are there.
class PayloadReader {
public:
    // Keeps a reference to the payload, not a copy, so the payload must outlive the reader.
    PayloadReader(const QByteArray& bytes, const QString& path) : m_bytes(bytes), m_path(path) {}

    // Returns a pointer to the next `count` bytes and steps past them. The pointer leads into the
    // payload itself and is valid only as long as that is.
    const char* Take(qsizetype count)
    {
        // Comparing against the bytes left avoids adding `count` to the position, which could
        // overflow. The negative test matters where qsizetype has 32 bits and a large u32 length
        // turns negative.
        if (count < 0 || m_bytes.size() - m_pos < count)
            Fail(QStringLiteral("the payload ends inside an entry"));
        const char* p = m_bytes.constData() + m_pos;
        m_pos += count;
        return p;
    }
    quint8 U8() { return quint8(*Take(1)); }
    quint32 U32() { return GetU32(Take(4)); }
    bool AtEnd() const { return m_pos == m_bytes.size(); }

    [[noreturn]] void Fail(const QString& detail) const
    {
        throw SkinFileError(SkinFileError::Reason::Damaged, m_path, detail);
    }

private:
    const QByteArray& m_bytes;
    QString m_path;
    qsizetype m_pos = 0;
};

QByteArray InfoText(const SkinPackage& package)
{
    QString text = QStringLiteral("name=") + package.name + QLatin1Char('\n') + QStringLiteral("title=") +
                   package.title + QLatin1Char('\n');
    return text.toUtf8();
}

// Splits each line at its first '=', so "title=a=b" gives the title "a=b". Lines without '=' and
// unknown keys are skipped, and a field that is absent stays as it was.
void ParseInfo(const QByteArray& data, SkinPackage& package)
{
    const QStringList lines = QString::fromUtf8(data).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        if (key == QLatin1String("name"))
            package.name = value;
        else if (key == QLatin1String("title"))
            package.title = value;
    }
}

} // namespace

SkinFileError::SkinFileError(Reason reason, const QString& path, const QString& detail)
    : NimbrelError(path, detail), m_reason(reason)
{
}

QString SkinFileError::userMessage() const
{
    const QString file = QFileInfo(path()).fileName().isEmpty() ? path() : QFileInfo(path()).fileName();
    switch (m_reason) {
    case Reason::NotFound:
        return QStringLiteral("找不到皮肤文件“%1”。").arg(file);
    case Reason::ReadFailed:
        return QStringLiteral("无法读取皮肤文件“%1”。").arg(file);
    case Reason::Foreign:
        return QStringLiteral("“%1”不是本软件的皮肤文件。").arg(file);
    case Reason::Newer:
        return QStringLiteral("皮肤文件“%1”来自较新的版本，无法使用。").arg(file);
    case Reason::Damaged:
        return QStringLiteral("皮肤文件“%1”已损坏，无法使用。").arg(file);
    case Reason::Invalid:
        return QStringLiteral("无法生成皮肤文件“%1”。").arg(file);
    }
    return QString();
}

// The pointer leads into `images` and becomes invalid when that vector grows or is destroyed.
const SkinImage* SkinPackage::FindImage(const QString& imageName) const
{
    for (const SkinImage& image : images)
        if (image.name == imageName)
            return &image;
    return nullptr;
}

bool IsValidSkinImageName(const QString& name)
{
    if (name.isEmpty() || name.size() > 64 || name.startsWith(QLatin1Char('.')))
        return false;
    // Tested by character code, because QChar's own letter test would also let non-ASCII letters
    // through.
    for (QChar c : name) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                        u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

QStringList SkinSheetImageNames(const QString& styleSheet)
{
    // Matches the unquoted form with optional spaces: "url( skin:a.png )" yields "a.png". An empty
    // reference, "url(skin:)", yields an empty name, which no valid image can have, so both
    // encoder and decoder reject such a sheet.
    static const QRegularExpression ref(QStringLiteral(R"(url\(\s*skin:([^)\s]*)\s*\))"));
    QStringList names;
    auto it = ref.globalMatch(styleSheet);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

QByteArray EncodeSkinPackage(const SkinPackage& package)
{
    const QString label = package.name + QStringLiteral(".skn");
    QSet<QString> seen;
    for (const SkinImage& image : package.images) {
        if (!IsValidSkinImageName(image.name))
            throw SkinFileError(SkinFileError::Reason::Invalid, label,
                                QStringLiteral("bad image name \"%1\"").arg(image.name));
        if (seen.contains(image.name))
            throw SkinFileError(SkinFileError::Reason::Invalid, label,
                                QStringLiteral("image \"%1\" given twice").arg(image.name));
        seen.insert(image.name);
    }
    // Only this direction is checked: an image that the sheet never names is still packed.
    for (const QString& name : SkinSheetImageNames(package.styleSheet))
        if (!seen.contains(name))
            throw SkinFileError(SkinFileError::Reason::Invalid, label,
                                QStringLiteral("the style sheet names the missing image \"%1\"").arg(name));

    QByteArray payload;
    // The 2 stands for the info and sheet entries written next; a skin with three images stores 5.
    PutU32(payload, quint32(2 + package.images.size()));
    PutEntry(payload, kInfo, QStringLiteral("info"), InfoText(package));
    PutEntry(payload, kSheet, QStringLiteral("skin.qss"), package.styleSheet.toUtf8());
    for (const SkinImage& image : package.images)
        PutEntry(payload, kImage, image.name, image.data);
    if (quint64(payload.size()) > kSkinMaxPayload)
        throw SkinFileError(SkinFileError::Reason::Invalid, label, QStringLiteral("the skin is too large"));

    // compressBound gives the worst-case size, so the buffer cannot be too small. compress2 then
    // lowers packedSize to the length really used, and the buffer is cut to it.
    uLongf packedSize = compressBound(uLong(payload.size()));
    QByteArray packed(qsizetype(packedSize), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(payload.constData()), uLong(payload.size()), 9) != Z_OK)
        throw SkinFileError(SkinFileError::Reason::Invalid, label, QStringLiteral("compression failed"));
    packed.truncate(qsizetype(packedSize));

    // The header fields follow in the order and widths the decoder reads by fixed offset: 8 + 2 +
    // 2 + 4 + 4 + 4 = 24 bytes, which must equal kSkinHeaderSize.
    QByteArray out(kMagic, sizeof kMagic);
    PutU16(out, kSkinFormatVersion);
    PutU16(out, 0);
    PutU32(out, quint32(payload.size()));
    PutU32(out, quint32(packed.size()));
    // Taken over the compressed bytes, so the decoder can detect damage before it unpacks
    // anything.
    PutU32(out, Crc32(packed));
    out.append(packed);
    return out;
}

SkinPackage DecodeSkinPackage(const QByteArray& bytes, const QString& path)
{
    using R = SkinFileError::Reason;
    // Compares only as many bytes as exist. A file holding just "NBS", or nothing at all, matches
    // so far and is reported as damaged, while one that starts differently is foreign.
    const qsizetype head = std::min<qsizetype>(bytes.size(), qsizetype(sizeof kMagic));
    if (std::memcmp(bytes.constData(), kMagic, size_t(head)) != 0)
        throw SkinFileError(R::Foreign, path, QStringLiteral("no skin file signature"));
    if (bytes.size() < qsizetype(sizeof kMagic))
        throw SkinFileError(R::Damaged, path, QStringLiteral("the file is cut short"));
    if (bytes.size() < kSkinHeaderSize)
        throw SkinFileError(R::Damaged, path, QStringLiteral("the header is cut short"));
    const char* h = bytes.constData();
    const quint16 version = GetU16(h + 8);
    const quint16 flags = GetU16(h + 10);
    const quint32 plainSize = GetU32(h + 12);
    const quint32 packedSize = GetU32(h + 16);
    const quint32 crc = GetU32(h + 20);
    if (version == 0)
        throw SkinFileError(R::Damaged, path, QStringLiteral("format version 0"));
    // Tested before the flags and sizes, so a later format that uses those fields differently is
    // still reported as newer, not as damaged.
    if (version > kSkinFormatVersion)
        throw SkinFileError(R::Newer, path, QStringLiteral("format version %1").arg(version));
    if (flags != 0)
        throw SkinFileError(R::Damaged, path, QStringLiteral("unknown flags %1").arg(flags));
    // The upper limit bounds the buffer allocated below from a number the file supplies. The lower
    // one is the entry count, which alone takes 4 bytes.
    if (plainSize > kSkinMaxPayload || plainSize < 4)
        throw SkinFileError(R::Damaged, path, QStringLiteral("implausible payload size %1").arg(plainSize));
    // The sum is made in 64 bits, since packedSize near the u32 maximum plus 24 would wrap around.
    // The match must be exact, so trailing bytes are refused as well.
    if (quint64(bytes.size()) != quint64(kSkinHeaderSize) + packedSize)
        throw SkinFileError(R::Damaged, path,
                            QStringLiteral("%1 bytes of payload expected, %2 present")
                                .arg(packedSize)
                                .arg(bytes.size() - kSkinHeaderSize));
    const QByteArray packed = bytes.mid(kSkinHeaderSize);
    if (Crc32(packed) != crc)
        throw SkinFileError(R::Damaged, path, QStringLiteral("checksum mismatch"));

    QByteArray payload(qsizetype(plainSize), Qt::Uninitialized);
    // Goes in as the buffer's capacity and comes back as the number of bytes unpacked. A stream
    // that yields fewer bytes than the header states is rejected too.
    uLongf outSize = plainSize;
    const int rc = uncompress(reinterpret_cast<Bytef*>(payload.data()), &outSize,
                              reinterpret_cast<const Bytef*>(packed.constData()), uLong(packed.size()));
    if (rc != Z_OK || outSize != plainSize)
        throw SkinFileError(R::Damaged, path, QStringLiteral("the compressed payload does not unpack"));

    PayloadReader in(payload, path);
    const quint32 count = in.U32();
    if (count > kSkinMaxEntries)
        in.Fail(QStringLiteral("implausible entry count %1").arg(count));
    SkinPackage package;
    bool haveSheet = false;
    bool haveInfo = false;
    // Image names met so far, used to refuse repeats and, after the loop, to check the sheet's
    // references.
    QSet<QString> seen;
    for (quint32 i = 0; i < count; ++i) {
        const quint8 kind = in.U8();
        const quint8 nameLength = in.U8();
        // The name is read for every kind but matters only for images; info and sheet entries are
        // recognised by their kind alone.
        const QString name = QString::fromLatin1(in.Take(nameLength), nameLength);
        const quint32 length = in.U32();
        // Copies the bytes, so the package does not depend on the payload buffer, which is gone
        // after the return.
        const QByteArray data(in.Take(qsizetype(length)), qsizetype(length));
        switch (kind) {
        case kInfo:
            if (haveInfo)
                in.Fail(QStringLiteral("two info entries"));
            haveInfo = true;
            ParseInfo(data, package);
            break;
        case kSheet:
            if (haveSheet)
                in.Fail(QStringLiteral("two style sheets"));
            haveSheet = true;
            package.styleSheet = QString::fromUtf8(data);
            break;
        case kImage:
            if (!IsValidSkinImageName(name))
                in.Fail(QStringLiteral("bad image name"));
            if (seen.contains(name))
                in.Fail(QStringLiteral("image \"%1\" given twice").arg(name));
            seen.insert(name);
            package.images.push_back({name, data});
            break;
        default:
            in.Fail(QStringLiteral("unknown entry kind %1").arg(kind));
        }
    }
    if (!in.AtEnd())
        in.Fail(QStringLiteral("bytes after the last entry"));
    // The sheet is mandatory but the info entry is not; without it the name and title stay empty.
    if (!haveSheet)
        in.Fail(QStringLiteral("no style sheet"));
    // Has to wait until the loop is done, as images may come after the sheet that names them.
    for (const QString& name : SkinSheetImageNames(package.styleSheet))
        if (!seen.contains(name))
            in.Fail(QStringLiteral("the style sheet names the missing image \"%1\"").arg(name));
    return package;
}

SkinPackage ReadSkinFile(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        throw SkinFileError(SkinFileError::Reason::NotFound, path, QStringLiteral("no such file"));
    if (!file.open(QIODevice::ReadOnly))
        throw SkinFileError(SkinFileError::Reason::ReadFailed, path, file.errorString());
    // A skin is small; a file far beyond the payload limit is not one of ours.
    if (file.size() > qint64(kSkinMaxPayload) + kSkinHeaderSize)
        throw SkinFileError(SkinFileError::Reason::Damaged, path, QStringLiteral("the file is too large"));
    // readAll returns what it got even when reading fails, so the error state must be asked for
    // separately.
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw SkinFileError(SkinFileError::Reason::ReadFailed, path, file.errorString());
    return DecodeSkinPackage(bytes, path);
}

} // namespace nimbrel
