#pragma once
// The ".skn" skin file: a versioned header, then one zlib-compressed payload
// holding the skin's style sheet and every image the sheet names.
//
// Layout (all numbers little-endian):
//   offset  0  8 bytes  magic "NBSKIN\x1a\n"
//           8  u16      format version (1)
//          10  u16      flags (0)
//          12  u32      payload size before compression
//          16  u32      payload size after compression
//          20  u32      CRC-32 of the compressed payload
//          24  ...      the zlib stream; the file ends with it
// Payload: u32 entry count, then per entry
//   u8 kind (1 info, 2 style sheet, 3 image), u8 name length, the name
//   (ASCII letters, digits, '.', '_', '-'), u32 data length, the data.
// The info entry holds "name=<skin name>\ntitle=<title>\n" in UTF-8. The style
// sheet names its images as url(skin:<image name>).
//
// Qt Core and zlib only: the build-time pack tool writes these files and the
// runtime reads them.

#include "core/Error.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>
#include <vector>

namespace nimbrel {

class SkinFileError : public NimbrelError {
public:
    enum class Reason {
        NotFound,    // no such file
        ReadFailed,  // the file exists but cannot be read
        Foreign,     // not a skin file
        Newer,       // a skin file of a newer format
        Damaged,     // truncated, altered or inconsistent
        Invalid,     // a package that cannot be written (bad name, missing image)
    };
    SkinFileError(Reason reason, const QString& path, const QString& detail);
    Reason reason() const { return m_reason; }
    // A short Chinese description for the user, naming the file.
    QString userMessage() const override;

private:
    Reason m_reason;
};

struct SkinImage {
    QString name;
    QByteArray data;
};

struct SkinPackage {
    QString name;                    // file name without ".skn"
    QString title;                   // the skin's display title
    QString styleSheet;              // with url(skin:NAME) references
    std::vector<SkinImage> images;

    const SkinImage* FindImage(const QString& imageName) const;
};

inline constexpr quint16 kSkinFormatVersion = 1;
inline constexpr int kSkinHeaderSize = 24;
// Nothing a skin needs comes near these; a larger claim is damage.
inline constexpr quint32 kSkinMaxPayload = 32u * 1024u * 1024u;
inline constexpr quint32 kSkinMaxEntries = 4096;

// True for names the payload may carry: 1..64 characters of [A-Za-z0-9._-],
// not starting with '.'. Image names become file names, so nothing else passes.
bool IsValidSkinImageName(const QString& name);

// The image names the sheet references as url(skin:NAME), in order, without
// repeats.
QStringList SkinSheetImageNames(const QString& styleSheet);

// Builds the file's bytes. Throws SkinFileError (Invalid) for a bad image name,
// a repeated image or a sheet that names an image the package lacks.
QByteArray EncodeSkinPackage(const SkinPackage& package);

// Reads a file's bytes; `path` only names the file in errors. Throws
// SkinFileError (Foreign, Newer or Damaged).
SkinPackage DecodeSkinPackage(const QByteArray& bytes, const QString& path);

// Reads and decodes a file. Throws SkinFileError.
SkinPackage ReadSkinFile(const QString& path);

} // namespace nimbrel
