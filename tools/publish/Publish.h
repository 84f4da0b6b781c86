#pragma once
// The publisher's side of the online update: turns a folder of release files
// into what a plain HTTP server serves under the update base address:
//   <out>/quorvel_up.htm                          the signed update page
//   <out>/upgrade/<release folder>/<sub>/<name>.nbz   one package per file
// (with an extra segment: <out>/upgrade/<release folder>/<extra>/<sub>/...).

#include <QByteArray>
#include <QString>

namespace nimbrel::publish {

struct ReleaseOptions {
    QString fromFolder;      // the release's files, as they lie in the program folder
    QString toFolder;        // where the server's files are written
    QString version;         // dotted release version
    QString releaseFolder;   // address segment after "/upgrade/"
    QString extraSegment;    // usually empty
    QByteArray secretKey;    // 64-byte libsodium Ed25519 secret key
};

struct ReleaseResult {
    bool ok = false;
    QString error;
    int files = 0;
    QString pagePath;
};

// Packs every file below fromFolder, lists it with sizes, version and digests,
// signs the list and writes the page and the packages.
ReleaseResult PublishRelease(const ReleaseOptions& options);

// The package name of a file: its name + ".nbz".
QString PackageNameFor(const QString& fileName);

} // namespace nimbrel::publish
