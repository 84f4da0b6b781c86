/*
 * Turns the raw bytes of a text file into a QString and cuts such text into records.
 * DecodeImportText lets DetectTextEncoding choose, drops a byte-order mark and decodes through Qt
 * for the UTF encodings or through iconv for GB18030. CsvRecordReader walks decoded text from
 * front to back; it holds only a reference, so the string must outlive the reader and stay
 * unchanged meanwhile.
 */
#include "contacts/ImportText.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <iconv.h>

namespace nimbrel {

namespace {

bool StartsWith(const QByteArray& bytes, std::initializer_list<unsigned char> prefix)
{
    if (bytes.size() < static_cast<qsizetype>(prefix.size()))
        return false;
    qsizetype i = 0;
    for (unsigned char c : prefix)
        if (static_cast<unsigned char>(bytes[i++]) != c)
            return false;
    return true;
}

bool IsValidUtf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end of the bytes count as an error instead of
    // waiting for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy result, so the conversion to QString is what runs the decoder;
    // without it hasError() would have nothing to report.
    QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

QString Decode(QStringConverter::Encoding encoding, QByteArrayView bytes)
{
    QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless);
    return decoder.decode(bytes);
}

// GB18030 goes through glibc's iconv: glibc ships a complete GB18030 table
// with every Linux system we build on, so this needs no further library
// (Qt's own GB18030 codec needs ICU, which our Qt build may lack).
QByteArray Iconv(const char* to, const char* from, const QByteArray& input, const QByteArray& replacement)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    QByteArray out;
    out.reserve(input.size() * 2 + 16);
    QByteArray chunk(4096, '\0');
    char* in = const_cast<char*>(input.constData());
    size_t inLeft = static_cast<size_t>(input.size());
    while (inLeft > 0) {
        char* dst = chunk.data();
        size_t dstLeft = static_cast<size_t>(chunk.size());
        const size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
        // Output is kept before the result is checked, because iconv may convert part of the input
        // and then stop with an error.
        out.append(chunk.constData(), chunk.size() - static_cast<qsizetype>(dstLeft));
        if (rc != static_cast<size_t>(-1))
            continue;
        // The 4096-byte chunk is full; in and inLeft already point at the rest, so the next round
        // goes on with an emptied chunk.
        if (errno == E2BIG)
            continue;
        // An invalid or cut-off sequence: replace one byte and go on.
        out.append(replacement);
        ++in;
        --inLeft;
        // Puts the converter back into its initial state, so that the failed sequence cannot
        // affect the bytes after it.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

} // namespace

TextEncoding DetectTextEncoding(const QByteArray& bytes)
{
    if (StartsWith(bytes, {0xEF, 0xBB, 0xBF}))
        return TextEncoding::Utf8Bom;
    if (StartsWith(bytes, {0xFF, 0xFE}))
        return TextEncoding::Utf16LE;
    if (StartsWith(bytes, {0xFE, 0xFF}))
        return TextEncoding::Utf16BE;
    // Plain ASCII and empty input end here too. The GB18030 bytes D6 D0 do not: D6 needs a
    // continuation byte and D0 is not one.
    if (IsValidUtf8(bytes))
        return TextEncoding::Utf8;
    return TextEncoding::Gb18030;
}

QString DecodeGb18030(const QByteArray& bytes)
{
    return QString::fromUtf8(Iconv("UTF-8", "GB18030", bytes, QByteArrayLiteral("\xEF\xBF\xBD")));
}

QByteArray EncodeGb18030(const QString& text)
{
    return Iconv("GB18030", "UTF-8", text.toUtf8(), QByteArrayLiteral("?"));
}

QString DecodeImportText(const QByteArray& bytes, TextEncoding* detected)
{
    const TextEncoding encoding = DetectTextEncoding(bytes);
    if (detected)
        *detected = encoding;
    const QByteArrayView view(bytes);
    switch (encoding) {
    case TextEncoding::Utf8Bom:
        return Decode(QStringConverter::Utf8, view.sliced(3));
    case TextEncoding::Utf16LE:
        return Decode(QStringConverter::Utf16LE, view.sliced(2));
    case TextEncoding::Utf16BE:
        return Decode(QStringConverter::Utf16BE, view.sliced(2));
    case TextEncoding::Utf8:
        return Decode(QStringConverter::Utf8, view);
    case TextEncoding::Gb18030:
        break;
    }
    return DecodeGb18030(bytes);
}

bool CsvRecordReader::Next(CsvRecord& record)
{
    const qsizetype size = m_text.size();
    if (m_pos >= size)
        return false;
    const QChar* s = m_text.constData();
    const qsizetype start = m_pos;
    qsizetype i = start;
    bool fieldStart = true;
    bool inQuotes = false;
    qsizetype firstLineEnd = -1;   // where a broken quoted value gets cut
    while (i < size) {
        const QChar c = s[i];
        if (inQuotes) {
            if (c == u'"') {
                if (i + 1 < size && s[i + 1] == u'"') {
                    i += 2;
                    continue;
                }
                inQuotes = false;
            } else if (c == u'\n' && firstLineEnd < 0) {
                firstLineEnd = i;
            }
            ++i;
            continue;
        }
        if (c == u'\n')
            break;
        if (c == u'"' && fieldStart)
            inQuotes = true;
        // A quote opens a quoted value only at the start of the record or right after a comma; in
        // ab"c it is an ordinary character.
        fieldStart = (c == u',');
        ++i;
    }
    record.broken = false;
    qsizetype end = i;
    if (inQuotes) {
        // Never closed: take only the first line and read on after it.
        record.broken = true;
        // Take "ab, a line feed, then cd: the line feed at index 3 becomes the end, the record is
        // "ab, and the next call starts at cd.
        end = firstLineEnd < 0 ? size : firstLineEnd;
    }
    m_pos = end < size ? end + 1 : size;
    // m_pos is already past the line feed, so dropping the carriage return shortens the record
    // without moving the reading position.
    if (end > start && s[end - 1] == u'\r')
        --end;
    record.text = m_text.mid(start, end - start);
    return true;
}

} // namespace nimbrel
