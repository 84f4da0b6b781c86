/*
 * Turns a folder of manifests, style sheets and icon templates into one skin package in memory.
 * ReadSkinSource drives the work: it parses skin.ini, keeps its [vars] as the substitution table,
 * turns the [table] colours into numbers, and runs the sheets and the SVG templates through
 * ExpandVariables. A problem found on the way is thrown as a SkinSourceError that names the file,
 * so a caller gets a whole package or none. ReadSkinList yields names that serve as folder names
 * under srcRoot.
 */
#include "skins/tool/SkinSource.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace nimbrel {

namespace {

QString ReadText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SkinSourceError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return QString::fromUtf8(file.readAll());
}

QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SkinSourceError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return file.readAll();
}

// The sheets' comments are for their readers; they do not ship.
QString StripComments(QString sheet)
{
    // The lazy match stops at the first closing mark, so a rule between two comments survives; a
    // greedy one would swallow it. The dot option lets a comment span lines.
    static const QRegularExpression comment(QStringLiteral(R"(/\*.*?\*/)"),
                                            QRegularExpression::DotMatchesEverythingOption);
    sheet.replace(comment, QString());
    return sheet;
}

} // namespace

Manifest ParseManifest(const QString& text, const QString& fileName)
{
    Manifest manifest;
    QString section;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        const QString where = QStringLiteral("%1:%2").arg(fileName).arg(i + 1);
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']')))
                throw SkinSourceError(where + QStringLiteral(": unclosed section header"));
            section = line.mid(1, line.size() - 2).trimmed();
            // Naming the section creates it, so a header without keys still yields an empty
            // section. A header met again goes on filling the same section.
            manifest[section];
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // A missing '=' gives -1 and an empty key gives 0, so one test refuses both.
        if (eq <= 0 || section.isEmpty())
            throw SkinSourceError(where + QStringLiteral(": expected key = value inside a section"));
        const QString key = line.left(eq).trimmed();
        ManifestSection& s = manifest[section];
        if (s.values.contains(key))
            throw SkinSourceError(where + QStringLiteral(": \"%1\" given twice").arg(key));
        s.keys.append(key);
        // The split is at the first '=', so a value may hold more of them. Entries of images.ini
        // need this: in a value such as "dot.svg fg=@accent@" the later '=' belongs to the value.
        s.values.insert(key, line.mid(eq + 1).trimmed());
    }
    return manifest;
}

QString ExpandVariables(const QString& text, const QMap<QString, QString>& vars,
                        const QMap<QString, QString>& overrides, const QString& where)
{
    static const QRegularExpression token(QStringLiteral("@([A-Za-z][A-Za-z0-9]*)@"));
    QString out;
    qsizetype last = 0;
    auto it = token.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        const QString name = m.captured(1);
        // An override is expanded once against vars, with no overrides passed on, so it cannot
        // refer to itself or loop. With fg given as @accent@ and accent as #102030, @fg@ becomes
        // #102030. A value from vars is inserted as it stands.
        if (overrides.contains(name))
            out += ExpandVariables(overrides.value(name), vars, {}, where);
        else if (vars.contains(name))
            out += vars.value(name);
        else
            throw SkinSourceError(where + QStringLiteral(": unknown variable @%1@").arg(name));
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

qint64 ColourValue(const QString& text, const QString& where)
{
    static const QRegularExpression form(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
    if (!form.match(text).hasMatch())
        throw SkinSourceError(where + QStringLiteral(": \"%1\" is not a #RRGGBB colour").arg(text));
    // The form is checked above, so the conversion cannot fail. Red and blue change places:
    // #1E90FF has r = 0x1E, g = 0x90, b = 0xFF and gives 0xFF901E, which is 16748574.
    const uint rgb = text.mid(1).toUInt(nullptr, 16);
    const uint r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return qint64((b << 16) | (g << 8) | r);
}

const std::vector<TableColumn>& SkinTableColumns()
{
    static const std::vector<TableColumn> columns = {
        {2, "background"},           {3, "foreground"},
        {4, "listBackground"},       {5, "listForeground"},
        {6, "listActiveBackground"}, {7, "listActiveForeground"},
        {8, "listLines"},            {11, "searchBackground"},
    };
    return columns;
}

QStringList ReadSkinList(const QString& srcRoot)
{
    QStringList names;
    const QStringList lines = ReadText(srcRoot + QStringLiteral("/skins.lst")).split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (!IsValidSkinImageName(line) || names.contains(line))
            throw SkinSourceError(QStringLiteral("skins.lst: bad or repeated skin name \"%1\"").arg(line));
        names.append(line);
    }
    if (names.isEmpty())
        throw SkinSourceError(QStringLiteral("skins.lst lists no skin"));
    return names;
}

SkinSource ReadSkinSource(const QString& srcRoot, const QString& name)
{
    const QString dir = srcRoot + QLatin1Char('/') + name;
    const QString iniPath = dir + QStringLiteral("/skin.ini");
    // Sections are fetched with value(), which gives an empty one when the name is absent. Leaving
    // out [vars] is thus allowed until a variable is used, while leaving out [skin] fails the
    // checks below.
    const Manifest ini = ParseManifest(ReadText(iniPath), iniPath);
    const QMap<QString, QString> vars = ini.value(QStringLiteral("vars")).values;

    SkinSource source;
    const ManifestSection skin = ini.value(QStringLiteral("skin"));
    source.package.name = skin.values.value(QStringLiteral("name"));
    source.package.title = skin.values.value(QStringLiteral("title"));
    if (source.package.name != name)
        throw SkinSourceError(iniPath + QStringLiteral(": [skin] name must be the folder's name \"%1\"").arg(name));
    if (source.package.title.isEmpty())
        throw SkinSourceError(iniPath + QStringLiteral(": [skin] has no title"));

    const ManifestSection table = ini.value(QStringLiteral("table"));
    for (const TableColumn& c : SkinTableColumns()) {
        const QString key = QString::fromLatin1(c.key);
        if (!table.values.contains(key))
            throw SkinSourceError(iniPath + QStringLiteral(": [table] lacks %1").arg(key));
        source.colours.insert(c.column, ColourValue(table.values.value(key), iniPath));
    }

    const QString basePath = srcRoot + QStringLiteral("/common/base.qss");
    const QString ownPath = dir + QStringLiteral("/skin.qss");
    // Comments go before the expansion, so a @name@ inside one need not be a known variable. The
    // skin's own sheet is optional and comes after the base, where its rules win over base rules
    // of equal weight.
    QString sheet = ExpandVariables(StripComments(ReadText(basePath)), vars, {}, basePath);
    if (QFile::exists(ownPath))
        sheet += ExpandVariables(StripComments(ReadText(ownPath)), vars, {}, ownPath);
    source.package.styleSheet = sheet;

    const QString imagesPath = srcRoot + QStringLiteral("/common/images.ini");
    const ManifestSection images = ParseManifest(ReadText(imagesPath), imagesPath).value(QStringLiteral("images"));
    // Going through keys keeps the order of the manifest; the map alone would give the images
    // sorted by name.
    for (const QString& out : images.keys) {
        const QStringList parts = images.values.value(out).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString where = imagesPath + QStringLiteral(" (") + out + QLatin1Char(')');
        if (parts.isEmpty())
            throw SkinSourceError(where + QStringLiteral(": no template"));
        QMap<QString, QString> overrides;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const qsizetype eq = parts[i].indexOf(QLatin1Char('='));
            if (eq <= 0)
                throw SkinSourceError(where + QStringLiteral(": expected placeholder=value, got \"%1\"").arg(parts[i]));
            overrides.insert(parts[i].left(eq), parts[i].mid(eq + 1));
        }
        const QString templatePath = srcRoot + QStringLiteral("/icons/") + parts[0];
        const QByteArray raw = ReadBytes(templatePath);
        // Just the .svg templates are treated as text with placeholders; other files go in byte
        // for byte, since decoding them as UTF-8 could damage them. An unknown variable is
        // reported with the image's entry, not the template.
        if (templatePath.endsWith(QStringLiteral(".svg"))) {
            const QString svg = ExpandVariables(QString::fromUtf8(raw), vars, overrides, where);
            source.package.images.push_back({out, svg.toUtf8()});
        } else {
            source.package.images.push_back({out, raw});
        }
    }
    return source;
}

} // namespace nimbrel
