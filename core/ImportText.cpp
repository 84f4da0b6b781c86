#include "core/ImportText.h"

#include "core/FileUtils.h"

#include <QFileInfo>
#include <QStringEncoder>

#include <algorithm>

namespace nimbrel {

namespace {

constexpr qsizetype kChunkBytes = 64 * 1024;
// How many bytes from the first one beyond ASCII decide the encoding.
constexpr qsizetype kDecideWindow = 64 * 1024;
// A piece with no safe place to cut is decoded whole past this size.
constexpr qsizetype kMaxCarry = 1024 * 1024;

bool StartsWith(QByteArrayView bytes, std::initializer_list<unsigned char> prefix)
{
    if (bytes.size() < static_cast<qsizetype>(prefix.size()))
        return false;
    qsizetype i = 0;
    for (unsigned char c : prefix)
        if (static_cast<unsigned char>(bytes[i++]) != c)
            return false;
    return true;
}

// The length of the valid UTF-8 sequence at `i` (beyond ASCII), 0 when it
// is invalid, -1 when the bytes end inside it.
int Utf8SequenceAt(QByteArrayView bytes, qsizetype i)
{
    const auto b = [&](qsizetype k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = b(i);
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        if (i + k >= bytes.size())
            return -1;
        const unsigned char c = b(i + k);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

// UTF-8 when its valid sequences beyond ASCII are at least as many as its
// invalid bytes: GB18030 text makes mostly invalid ones, UTF-8 text with a
// damaged byte mostly valid ones.
bool LooksLikeUtf8(QByteArrayView bytes, bool complete)
{
    qsizetype valid = 0;
    qsizetype invalid = 0;
    for (qsizetype i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const int length = Utf8SequenceAt(bytes, i);
        if (length < 0) {
            if (complete)
                ++invalid;
            break;
        }
        if (length == 0) {
            ++invalid;
            ++i;
        } else {
            ++valid;
            i += length;
        }
    }
    return invalid == 0 || valid >= invalid;
}

// Where a piece of UTF-8 or GB18030 can be cut with no character cut in
// two: before a byte below 0x80 that follows one. (A GB18030 trail byte may
// be below 0x80, but never follows a byte below 0x80 that is not a lead.)
qsizetype SafeCut(QByteArrayView bytes)
{
    for (qsizetype i = bytes.size() - 1; i > 0; --i)
        if (static_cast<unsigned char>(bytes[i]) < 0x80 && static_cast<unsigned char>(bytes[i - 1]) < 0x80)
            return i;
    return 0;
}

qsizetype FirstBeyondAscii(QByteArrayView bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80)
            return i;
    return -1;
}

const char* EncodingName(TextEncoding encoding)
{
    switch (encoding) {
    case TextEncoding::Utf16LE:
        return "UTF-16LE";
    case TextEncoding::Utf16BE:
        return "UTF-16BE";
    case TextEncoding::Gb18030:
        return "GB18030";
    case TextEncoding::Utf8Bom:
    case TextEncoding::Utf8:
        break;
    }
    return "UTF-8";
}

} // namespace

void ImportTextDecoder::Decide(TextEncoding encoding)
{
    m_encoding = encoding;
    m_decided = true;
    m_utf16 = encoding == TextEncoding::Utf16LE || encoding == TextEncoding::Utf16BE;
    // UTF-8 and GB18030 are cut where no character spans the cut and decoded
    // piece by piece, so that a sequence cut off at the end of the file is
    // marked like any invalid one. UTF-16 keeps a unit or a surrogate pair
    // that spans two pieces in the decoder's state.
    QStringDecoder::Flags flags = m_utf16 ? QStringDecoder::Flag::Default : QStringDecoder::Flag::Stateless;
    if (m_invalid == InvalidBytes::MarkNull)
        flags |= QStringDecoder::Flag::ConvertInvalidToNull;
    m_decoder.emplace(EncodingName(encoding), flags);
}

void ImportTextDecoder::Decode(QByteArrayView bytes, bool last, QString& out)
{
    m_carry.append(bytes);
    if (!m_bomChecked) {
        if (m_carry.size() < 3 && !last)
            return;
        m_bomChecked = true;
        if (StartsWith(m_carry, {0xEF, 0xBB, 0xBF})) {
            m_carry.remove(0, 3);
            Decide(TextEncoding::Utf8Bom);
        } else if (StartsWith(m_carry, {0xFF, 0xFE})) {
            m_carry.remove(0, 2);
            Decide(TextEncoding::Utf16LE);
        } else if (StartsWith(m_carry, {0xFE, 0xFF})) {
            m_carry.remove(0, 2);
            Decide(TextEncoding::Utf16BE);
        }
    }
    if (!m_decided) {
        const qsizetype first = FirstBeyondAscii(m_carry);
        const qsizetype ascii = first < 0 ? m_carry.size() : first;
        out.append(QLatin1StringView(m_carry.constData(), ascii));
        m_carry.remove(0, ascii);
        if (m_carry.isEmpty() || (m_carry.size() < kDecideWindow && !last))
            return;
        const QByteArrayView window = QByteArrayView(m_carry).first(std::min(m_carry.size(), kDecideWindow));
        Decide(LooksLikeUtf8(window, last && window.size() == m_carry.size()) ? TextEncoding::Utf8 : TextEncoding::Gb18030);
    }
    qsizetype cut = m_carry.size();
    if (!last && !m_utf16) {
        cut = SafeCut(m_carry);
        if (cut == 0 && m_carry.size() > kMaxCarry)
            cut = m_carry.size();
    }
    if (cut == 0)
        return;
    // Decoded straight onto the end of `out`, with no text of its own.
    const QByteArrayView piece = QByteArrayView(m_carry).first(cut);
    const qsizetype at = out.size();
    out.resize(at + m_decoder->requiredSpace(piece.size()));
    QChar* const end = m_decoder->appendToBuffer(out.data() + at, piece);
    out.truncate(end - out.constData());
    m_carry.remove(0, cut);
}

TextEncoding DetectTextEncoding(const QByteArray& bytes)
{
    ImportTextDecoder decoder;
    QString ignored;
    decoder.Decode(bytes, true, ignored);
    return decoder.Encoding();
}

QString DecodeImportText(const QByteArray& bytes, TextEncoding* detected)
{
    ImportTextDecoder decoder;
    QString text;
    decoder.Decode(bytes, true, text);
    if (detected)
        *detected = decoder.Encoding();
    return text;
}

QString DecodeGb18030(const QByteArray& bytes)
{
    QStringDecoder decoder("GB18030", QStringDecoder::Flag::Stateless);
    return decoder.decode(bytes);
}

QByteArray EncodeGb18030(const QString& text)
{
    QStringEncoder encoder("GB18030");
    return encoder.encode(text);
}

namespace {

// Refuses what no import may read, with the cause in the user's words.
qint64 CheckImportFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw FileError(path, QStringLiteral("文件不存在"));
    if (!info.isFile())
        throw FileError(path, QStringLiteral("它不是普通文件"));
    if (info.size() > kMaxImportBytes)
        throw FileError(path, QStringLiteral("文件大于 256 MiB，不能导入"));
    return info.size();
}

} // namespace

ImportTextFile::ImportTextFile(const QString& path) : m_file(path)
{
    m_size = CheckImportFile(path);
    // Read in large pieces already: Qt's own buffer would only copy them once more.
    if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw FileError(path, QStringLiteral("没有读取的权限"));
}

bool ImportTextFile::Read(QString& text)
{
    if (m_end)
        return false;
    const QByteArray chunk = m_file.read(kChunkBytes);
    if (m_file.error() != QFileDevice::NoError)
        throw FileError(m_file.fileName(), QStringLiteral("读取文件时出错"));
    m_done += chunk.size();
    if (m_done > kMaxImportBytes)
        throw FileError(m_file.fileName(), QStringLiteral("文件大于 256 MiB，不能导入"));
    m_end = chunk.isEmpty() || m_file.atEnd();
    m_decoder.Decode(chunk, m_end, text);
    return true;
}

QByteArray ReadImportBytes(const QString& path, qint64 limit)
{
    CheckImportFile(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(path, QStringLiteral("没有读取的权限"));
    const qint64 wanted = std::min(limit, kMaxImportBytes);
    // One byte more tells a file that grew past the limit since it was checked.
    QByteArray bytes = file.read(wanted == kMaxImportBytes ? wanted + 1 : wanted);
    if (file.error() != QFileDevice::NoError)
        throw FileError(path, QStringLiteral("读取文件时出错"));
    if (bytes.size() > kMaxImportBytes)
        throw FileError(path, QStringLiteral("文件大于 256 MiB，不能导入"));
    return bytes;
}

} // namespace nimbrel
