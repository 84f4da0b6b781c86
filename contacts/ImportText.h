#pragma once
// Reading the text files people import: the encoding other programs save in,
// and the split of the text into comma-separated records.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace nimbrel {

enum class TextEncoding { Utf8Bom, Utf16LE, Utf16BE, Utf8, Gb18030 };

// A byte-order mark decides; without one, valid UTF-8 is UTF-8; anything else
// is read as GB18030 (what spreadsheets save on Chinese Windows systems; GBK
// is a subset).
TextEncoding DetectTextEncoding(const QByteArray& bytes);

// Decodes with the detected encoding, without the byte-order mark. Bytes that
// are not valid GB18030 either become U+FFFD.
QString DecodeImportText(const QByteArray& bytes, TextEncoding* detected = nullptr);

// GB18030 bytes to text, invalid sequences as U+FFFD.
QString DecodeGb18030(const QByteArray& bytes);
// Text to GB18030 bytes (used to make fixtures and by nothing else).
QByteArray EncodeGb18030(const QString& text);

// One record of a comma-separated text: its raw text (line end removed,
// quotes still in place) and whether its quoting was broken.
struct CsvRecord {
    QString text;
    bool broken = false;   // a quoted value never closed
    bool blank() const { return text.isEmpty(); }
};

// Walks the records of a comma-separated text. A record ends at LF or CR LF
// outside double quotes, so a quoted value may span lines. A quoted value that
// is never closed makes only its first line a (broken) record; reading goes on
// with the next line. The last line may lack a line end. Returns false when
// the callback asked to stop.
class CsvRecordReader {
public:
    explicit CsvRecordReader(const QString& text) : m_text(text) {}
    // Next record; false at the end of the text.
    bool Next(CsvRecord& record);
    // Characters consumed so far, for progress.
    qsizetype Position() const { return m_pos; }
    qsizetype Size() const { return m_text.size(); }

private:
    const QString& m_text;
    qsizetype m_pos = 0;
};

} // namespace nimbrel
