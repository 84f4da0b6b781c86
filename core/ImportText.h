#pragma once
// Reading the text files people import: the encoding other programs save in,
// read in pieces so that no file is ever held whole, and never more of it
// than an import may take.

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>
#include <QStringDecoder>

#include <optional>

namespace nimbrel {

// The largest file an import reads (256 MiB).
inline constexpr qint64 kMaxImportBytes = qint64(256) << 20;

enum class TextEncoding { Utf8Bom, Utf16LE, Utf16BE, Utf8, Gb18030 };

// What an invalid byte sequence becomes: U+FFFD for text to show, U+0000
// where the reader must tell it from a U+FFFD the file really holds (no
// text the program keeps contains U+0000, so the import fails such a line).
enum class InvalidBytes { Replace, MarkNull };

// Decodes bytes that arrive in pieces. A byte-order mark decides; without
// one, the first bytes beyond ASCII decide: text that is mostly valid UTF-8
// (a stray invalid byte does not change that) is UTF-8, anything else is
// read as GB18030 (what spreadsheets save on Chinese Windows systems; GBK is
// a subset). Pure ASCII reads the same either way.
class ImportTextDecoder {
public:
    explicit ImportTextDecoder(InvalidBytes invalid = InvalidBytes::Replace) : m_invalid(invalid) {}
    // Appends the text of the next bytes to `out`; `last` when none follow.
    void Decode(QByteArrayView bytes, bool last, QString& out);
    // What was found so far (UTF-8 until the first bytes beyond ASCII).
    TextEncoding Encoding() const { return m_encoding; }

private:
    void Decide(TextEncoding encoding);

    InvalidBytes m_invalid;
    QByteArray m_carry; // bytes not decoded yet: a cut-off character, or too few to decide
    bool m_bomChecked = false;
    bool m_decided = false;
    bool m_utf16 = false;
    TextEncoding m_encoding = TextEncoding::Utf8;
    std::optional<QStringDecoder> m_decoder;
};

TextEncoding DetectTextEncoding(const QByteArray& bytes);

// Decodes with the detected encoding, without the byte-order mark. Bytes that
// are not valid in that encoding become U+FFFD.
QString DecodeImportText(const QByteArray& bytes, TextEncoding* detected = nullptr);

// GB18030 bytes to text, invalid sequences as U+FFFD.
QString DecodeGb18030(const QByteArray& bytes);
// Text to GB18030 bytes (used to make fixtures and by nothing else).
QByteArray EncodeGb18030(const QString& text);

// An import file read in pieces: only a regular file (a device such as
// /dev/zero, a pipe or a folder is refused), and never more than
// kMaxImportBytes of it, also when it grows while it is read. Invalid byte
// sequences read as U+0000. Throws FileError, its reason in the user's
// words, when the file cannot be opened or read or is too large.
class ImportTextFile {
public:
    explicit ImportTextFile(const QString& path);
    // Appends the next piece of text; false once the whole file was read.
    bool Read(QString& text);
    qint64 BytesRead() const { return m_done; }
    qint64 Size() const { return m_size; }
    TextEncoding Encoding() const { return m_decoder.Encoding(); }

private:
    QFile m_file;
    ImportTextDecoder m_decoder{InvalidBytes::MarkNull};
    qint64 m_size = 0;
    qint64 m_done = 0;
    bool m_end = false;
};

// The bytes of an import file that a reader takes whole (a vCard or password
// file), with the same checks as ImportTextFile. Throws FileError.
QByteArray ReadImportBytes(const QString& path);

} // namespace nimbrel
