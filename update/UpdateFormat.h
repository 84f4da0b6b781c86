#pragma once
// The update list and the files around it, shared by the program, the
// installer and the publisher's tool. update/README.md describes the formats.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace nimbrel {

class TDataTable;
class TRow;

namespace upd {

// Columns of one row of the update list.
enum Column : int {
    ColDone = 0,          // boolean, false from the server
    ColFileName = 1,      // file name as installed
    ColVersion = 2,       // dotted file version (binaries), may be empty
    ColFileSize = 3,      // size in bytes as installed (unpacked)
    ColSubFolder = 4,     // sub-folder below the program folder, empty or ending with "\"
    ColPackageName = 5,   // name of the package to download
    ColPackageSize = 6,   // package size in bytes
    ColExtraSegment = 7,  // extra address segment, usually empty
    ColPackageDigest = 8, // SHA-256 of the package, lower-case hex
    ColFileDigest = 9,    // SHA-256 of the unpacked file, lower-case hex
    ColFileMode = 10,     // "x" when the file is a program to be made executable
    ColumnCount = 11,
};

// Properties of the update list.
enum Property : int { PropVersion = 0, PropReleaseFolder = 1 };

// Names inside the staging folder (UpdateStagingFolderIn, platform/Paths.h).
inline const QString kDownRecordName = QStringLiteral("Down.dat");
inline const QString kUpdateListName = QStringLiteral("Update.dat");
// The signed page the staged files came from; the installer checks them
// against it again.
inline const QString kSignedListName = QStringLiteral("Update.lst");
// Suffix of a file being unpacked, before its digest is checked.
inline const QString kUnpackSuffix = QStringLiteral(".part");

// The query page below the update base address: "quorvel_up.htm".
QString QueryPageName();

// The program's own file inside the program folder, started by the installer.
QString ProgramFileName();

// Dotted versions compared number by number; missing numbers count as 0 and a
// part that is not a number counts as 0 ("2.0" equals "2.0.0.0"). Returns "<"
// when a is older than b, "=" when both are the same version, ">" otherwise.
QString VersionCompare(const QString& a, const QString& b);

// The version text of a file: the marker our build places in its own programs
// (see EmbeddedVersion.h). Empty when the file is missing or has none.
QString GetFileVersionString(const QString& path);

// File size in bytes, -1 when the file does not exist.
qint64 GetFileSize(const QString& path);

// Short size text with unit, for display ("512 B", "1.5 KB", "2.31 MB").
QString SizeToUnitSize(qint64 bytes);

// Whole-number percentage of part in whole, rounded; a whole of 0 (or less)
// counts as done (100), so a list without sizes divides nothing by zero.
int Percent(qint64 part, qint64 whole);

// Whether a listed file is judged by version and size (a program or library)
// rather than by size alone. The extension, from the last dot, is compared
// exactly: ".exe", ".bpl", ".dll"; on Linux also ".so" and names without a dot,
// the way programs and libraries are named there.
bool IsBinaryName(const QString& fileName);

// SHA-256 of a file as lower-case hex; empty when it cannot be read.
QString Sha256File(const QString& path);
QString Sha256Hex(const QByteArray& bytes);

// A plain name: not empty, no folder separator, no drive or stream colon, no
// control character, not "." or "..".
bool IsPlainName(const QString& name);
// A relative sub-folder: empty, or plain names each followed by "\" (or "/").
bool IsSafeSubFolder(const QString& subFolder);
// The sub-folder with "/" separators, empty or ending with "/".
QString LocalSubFolder(const QString& subFolder);

// Checks every row of a filled update list and the release folder. Returns an
// empty text when the list is fit to use, otherwise what is wrong with it, in
// the user's words (the installer shows it as its message's detail).
QString CheckUpdateList(TDataTable& list);

// One staged file's place: sub-folder (with "/") + file name.
QString StagedRelativePath(TRow& row);

// The update page: "Version" + one character + the signed list + "}".
// The signed list is the table's text form followed by one line
//   "#NIMBREL-SIGNATURE ed25519 <128 hex digits>"
// (a comment to the table's text parser). The signature covers
// kSignatureContext followed by the UTF-8 bytes of everything before that line.
inline constexpr char kSignatureContext[] = "nimbrel-update-list-v1\n";
inline const QString kSignatureLinePrefix = QStringLiteral("#NIMBREL-SIGNATURE ed25519 ");

enum class PageStatus {
    Ok,
    NoVersion,   // does not begin with "Version" (or is empty)
    Malformed,   // no closing "}", no or a bad signature, a list that does not parse or check
};

struct ParsedPage {
    PageStatus status = PageStatus::Malformed;
    QString problem; // what was wrong, in the user's words
    QString signedList;                   // the list with its signature line, as checked
    std::unique_ptr<TDataTable> list;     // set when status is Ok
};

// Reads an update page: checks its frame, its signature under the public key
// (32 bytes), parses the list and checks its rows.
ParsedPage ParseUpdatePage(const QString& page, const QByteArray& publicKey);

// Checks the signature of a signed list (the middle of an update page, also
// kept as "Update.lst") and parses it. The status is Ok or Malformed.
ParsedPage ParseSignedList(const QString& signedList, const QByteArray& publicKey);

// Signs a list text (the table's text form) with a 64-byte libsodium secret
// key: returns the list text followed by its signature line.
QString SignList(const QString& listText, const QByteArray& secretKey);
// The whole update page of a signed list.
QString MakeUpdatePage(const QString& signedList);

// Hex helpers for keys.
QByteArray FromHex(const QString& hex);   // empty on any non-hex input
QString ToHex(const QByteArray& bytes);

} // namespace upd
} // namespace nimbrel
