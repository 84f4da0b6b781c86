#pragma once
// Reads the readable sources of the skins (skins/src/) into skin packages and
// the rows of Skins.db. Used by the build-time pack tool only.

#include "skins/SkinFile.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

namespace nimbrel {

// A skin source that cannot be read; the message names the file and line.
class SkinSourceError : public NimbrelError {
public:
    explicit SkinSourceError(const QString& message) : NimbrelError(QString(), message) {}
    QString userMessage() const override { return detail(); }
};

// One "[section]" of a manifest: its "key = value" lines in order.
struct ManifestSection {
    QStringList keys;
    QMap<QString, QString> values;
};
using Manifest = QMap<QString, ManifestSection>;

// Parses "[section]" headers and "key = value" lines; lines starting with ';'
// or '#' and blank lines are skipped. Throws SkinSourceError naming the line.
Manifest ParseManifest(const QString& text, const QString& fileName);

// Replaces every @name@ with overrides[name] (itself expanded against vars) or
// vars[name]. An unknown name throws SkinSourceError.
QString ExpandVariables(const QString& text, const QMap<QString, QString>& vars,
                        const QMap<QString, QString>& overrides, const QString& where);

// "#RRGGBB" as a Windows colour value 0x00BBGGRR. Throws SkinSourceError.
qint64 ColourValue(const QString& text, const QString& where);

// The order of the columns of Skins.db that [table] fills, from column 2.
struct TableColumn {
    int column;
    const char* key;
};
const std::vector<TableColumn>& SkinTableColumns();

struct SkinSource {
    SkinPackage package;
    QMap<int, qint64> colours;   // Skins.db column -> colour value
};

// Reads the skin folder srcRoot/<name>/ together with srcRoot/common/ and
// srcRoot/icons/. Throws SkinSourceError or SkinFileError.
SkinSource ReadSkinSource(const QString& srcRoot, const QString& name);

// The skin names listed in srcRoot/skins.lst, in order.
QStringList ReadSkinList(const QString& srcRoot);

} // namespace nimbrel
