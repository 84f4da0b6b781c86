#include "passbox/PassboxImport.h"

#include "core/Csv.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/SecureBytes.h"
#include "passbox/PassboxStore.h"

#include <QDir>
#include <QHash>
#include <QStringDecoder>
#include <QUrl>
#include <QXmlStreamReader>

#include <map>
#include <utility>

namespace nimbrel {

using namespace passbox;

namespace {

constexpr int kProgressEvery = 512;   // records or entries between two progress calls
constexpr int kMaxGroupDepth = 64;

const QString kFormatNames[] = {QStringLiteral("auto"),       QStringLiteral("keepass-xml"),
                                QStringLiteral("keepassxc-csv"), QStringLiteral("chrome-csv"),
                                QStringLiteral("firefox-csv"), QStringLiteral("bitwarden-csv")};

QString Shown(const QString& name) { return QDir::toNativeSeparators(name); }

[[noreturn]] void Fail(const QString& message) { throw PassboxTransferError(message); }

// Progress of a read, asked every few records.
class Progress {
public:
    Progress(const ImportProgressFn& fn, qint64 total) : m_fn(fn), m_total(total) {}
    // False once the person cancelled.
    bool Step(qint64 done)
    {
        if (!m_fn || ++m_count % kProgressEvery != 0)
            return true;
        return m_fn(done, m_total);
    }
    bool Finish() { return !m_fn || m_fn(m_total, m_total); }

private:
    const ImportProgressFn& m_fn;
    qint64 m_total;
    int m_count = 0;
};

// Extra fields that have no column of their own go to the end of the note,
// one "name: value" a line, so nothing of the file is lost.
void AppendToNote(QString& note, const QString& name, const QString& value)
{
    if (value.isEmpty())
        return;
    if (!note.isEmpty())
        note += note.contains(QStringLiteral("\n\n")) || note.endsWith(QLatin1Char('\n')) ? QStringLiteral("\n")
                                                                                         : QStringLiteral("\n\n");
    note += name + QStringLiteral(": ") + value;
}

bool AllEmpty(const ImportedEntry& e)
{
    return e.title.isEmpty() && e.account.isEmpty() && e.password.isEmpty() && e.url.isEmpty() && e.note.isEmpty();
}

// A group path as the CSV formats write it ("Root/Mail/Work"): the first step
// is the database's root group and is dropped when more follow.
QStringList CategoryFromGroupPath(const QString& path, bool firstIsRoot)
{
    QStringList steps;
    for (const QString& s : path.split(QLatin1Char('/')))
        if (!s.trimmed().isEmpty())
            steps << s.trimmed();
    if (firstIsRoot && steps.size() > 1)
        steps.removeFirst();
    if (steps.isEmpty())
        steps << DefaultImportCategory();
    return steps;
}

QString TitleFromUrl(const QString& url)
{
    const QUrl parsed(url.trimmed());
    const QString host = parsed.host();
    return host.isEmpty() ? url.trimmed() : host;
}

QString DecodeUtf8(const QByteArray& bytes, const QString& name)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        Fail(QStringLiteral("“%1”不是 UTF-8 编码的文本，无法导入。").arg(Shown(name)));
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

// ---- CSV --------------------------------------------------------------------

QStringList HeaderNames(const QStringList& header)
{
    QStringList names;
    for (const QString& h : header)
        names << h.trimmed().toLower();
    return names;
}

PasswordFileFormat FormatOfHeader(const QStringList& names)
{
    auto has = [&](const char* n) { return names.contains(QLatin1String(n)); };
    if (has("group") && has("title") && has("username") && has("password"))
        return PasswordFileFormat::KeePassXcCsv;
    if (has("login_password") && has("name") && has("type"))
        return PasswordFileFormat::BitwardenCsv;
    if (has("url") && has("username") && has("password") && has("httprealm"))
        return PasswordFileFormat::FirefoxCsv;
    if (has("name") && has("url") && has("username") && has("password"))
        return PasswordFileFormat::ChromeCsv;
    if (!names.isEmpty() && names.first() == QLatin1String("url") && has("username") && has("password"))
        return PasswordFileFormat::FirefoxCsv;
    return PasswordFileFormat::Auto;
}

// The columns of one CSV format, by header name; -1 where the file has none.
struct CsvColumns {
    QHash<QString, int> index;
    QString Get(const QStringList& record, const char* name) const
    {
        const int i = index.value(QLatin1String(name), -1);
        return i >= 0 && i < record.size() ? record[i] : QString();
    }
};

void ReadCsvEntry(PasswordFileFormat format, const CsvColumns& c, const QStringList& names, const QStringList& r,
                  ImportedEntry& e)
{
    switch (format) {
    case PasswordFileFormat::KeePassXcCsv:
        e.category = CategoryFromGroupPath(c.Get(r, "group"), true);
        e.title = c.Get(r, "title");
        e.account = c.Get(r, "username");
        e.password = c.Get(r, "password");
        e.url = c.Get(r, "url");
        e.note = c.Get(r, "notes");
        AppendToNote(e.note, QStringLiteral("TOTP"), c.Get(r, "totp"));
        break;
    case PasswordFileFormat::ChromeCsv:
        e.category = QStringList{DefaultImportCategory()};
        e.url = c.Get(r, "url");
        e.title = c.Get(r, "name");
        if (e.title.isEmpty())
            e.title = TitleFromUrl(e.url);
        e.account = c.Get(r, "username");
        e.password = c.Get(r, "password");
        e.note = c.Get(r, "note");
        break;
    case PasswordFileFormat::FirefoxCsv:
        e.category = QStringList{DefaultImportCategory()};
        e.url = c.Get(r, "url");
        e.title = TitleFromUrl(e.url);
        e.account = c.Get(r, "username");
        e.password = c.Get(r, "password");
        break;
    case PasswordFileFormat::BitwardenCsv:
        e.category = CategoryFromGroupPath(c.Get(r, "folder"), false);
        e.title = c.Get(r, "name");
        e.account = c.Get(r, "login_username");
        e.password = c.Get(r, "login_password");
        e.url = c.Get(r, "login_uri");
        e.note = c.Get(r, "notes");
        AppendToNote(e.note, QStringLiteral("fields"), c.Get(r, "fields"));
        AppendToNote(e.note, QStringLiteral("TOTP"), c.Get(r, "login_totp"));
        break;
    default: break;
    }
    Q_UNUSED(names);
}

std::optional<ImportedFile> ParseCsv(const QString& text, PasswordFileFormat format, const QString& name,
                                     const ImportProgressFn& progressFn)
{
    qsizetype pos = 0;
    QStringList header;
    if (!ReadCsvRecord(text, pos, QLatin1Char(','), header, CsvStrictness::Strict))
        Fail(QStringLiteral("“%1”第 1 行的格式有误，无法导入。").arg(Shown(name)));
    const QStringList names = HeaderNames(header);
    const PasswordFileFormat found = FormatOfHeader(names);
    if (format == PasswordFileFormat::Auto)
        format = found;
    if (format == PasswordFileFormat::Auto || found != format)
        Fail(QStringLiteral("“%1”的第一行不是%2的表头，无法导入。")
                 .arg(Shown(name),
                      format == PasswordFileFormat::Auto ? QStringLiteral("可识别格式")
                                                         : QStringLiteral(" %1 ").arg(PasswordFileFormatCaption(format))));
    CsvColumns columns;
    for (int i = 0; i < names.size(); ++i)
        if (!columns.index.contains(names[i]))
            columns.index.insert(names[i], i);

    ImportedFile file;
    file.format = format;
    Progress progress(progressFn, text.size());
    int line = 2;
    QStringList record;
    while (pos < text.size()) {
        const qsizetype start = pos;
        if (!ReadCsvRecord(text, pos, QLatin1Char(','), record, CsvStrictness::Strict))
            Fail(QStringLiteral("“%1”第 %2 行的格式有误（引号不成对），无法导入，密码箱没有改动。")
                     .arg(Shown(name))
                     .arg(line));
        line += static_cast<int>(QStringView(text).mid(start, pos - start).count(QLatin1Char('\n')));
        if (!(record.size() == 1 && record.first().isEmpty())) {
            ImportedEntry e;
            ReadCsvEntry(format, columns, names, record, e);
            if (AllEmpty(e))
                ++file.skippedEmpty;
            else
                file.entries.push_back(std::move(e));
        }
        for (QString& field : record)
            WipeString(field);
        if (!progress.Step(pos))
            return std::nullopt;
    }
    if (!progress.Finish())
        return std::nullopt;
    return file;
}

// ---- KeePass 2 XML ----------------------------------------------------------

class KeePassXmlReader {
public:
    KeePassXmlReader(const QString& text, const QString& name, const ImportProgressFn& progress)
        : m_xml(text), m_name(name), m_progress(progress, text.size())
    {
    }

    std::optional<ImportedFile> Read()
    {
        m_file.format = PasswordFileFormat::KeePassXml;
        if (!m_xml.readNextStartElement() || m_xml.name() != QLatin1String("KeePassFile"))
            XmlFail(QStringLiteral("不是 KeePass 2 XML 文件"));
        bool rootSeen = false;
        while (m_xml.readNextStartElement()) {
            if (m_xml.name() == QLatin1String("Meta")) {
                ReadMeta();
            } else if (m_xml.name() == QLatin1String("Root")) {
                rootSeen = true;
                while (m_xml.readNextStartElement()) {
                    if (m_xml.name() == QLatin1String("Group")) {
                        QStringList path;
                        if (!ReadGroup(path))
                            return std::nullopt;
                    } else {
                        m_xml.skipCurrentElement();
                    }
                }
            } else {
                m_xml.skipCurrentElement();
            }
        }
        if (m_xml.hasError())
            XmlFail(m_xml.errorString());
        if (!rootSeen)
            XmlFail(QStringLiteral("没有 Root 元素"));
        if (!m_progress.Finish())
            return std::nullopt;
        return std::move(m_file);
    }

private:
    [[noreturn]] void XmlFail(const QString& reason)
    {
        Fail(QStringLiteral("“%1”第 %2 行：%3，无法导入，密码箱没有改动。")
                 .arg(Shown(m_name))
                 .arg(m_xml.lineNumber())
                 .arg(reason));
    }

    void ReadMeta()
    {
        while (m_xml.readNextStartElement()) {
            if (m_xml.name() == QLatin1String("RecycleBinUUID"))
                m_recycleBin = m_xml.readElementText().trimmed();
            else if (m_xml.name() == QLatin1String("RecycleBinEnabled"))
                m_recycleBinEnabled = m_xml.readElementText().trimmed().compare(QLatin1String("True"),
                                                                                 Qt::CaseInsensitive) == 0;
            else
                m_xml.skipCurrentElement();
        }
    }

    bool IsRecycleBin(const QString& uuid) const
    {
        return m_recycleBinEnabled && !uuid.isEmpty() && uuid == m_recycleBin &&
               uuid != QLatin1String("AAAAAAAAAAAAAAAAAAAAAA==");
    }

    // One group with its entries and subgroups; false when cancelled. The
    // recycle bin's content (deleted entries) is left out.
    bool ReadGroup(QStringList& path)
    {
        if (path.size() >= kMaxGroupDepth)
            XmlFail(QStringLiteral("分组嵌套过深"));
        QString uuid;
        bool named = false;
        bool skip = false;
        while (m_xml.readNextStartElement()) {
            const QStringView element = m_xml.name();
            if (skip) {
                m_xml.skipCurrentElement();
            } else if (element == QLatin1String("UUID")) {
                uuid = m_xml.readElementText().trimmed();
                skip = IsRecycleBin(uuid);
            } else if (element == QLatin1String("Name")) {
                path << m_xml.readElementText();
                named = true;
            } else if (element == QLatin1String("Entry")) {
                EnsureNamed(path, named);
                ReadEntry(path);
                if (!m_progress.Step(m_xml.characterOffset()))
                    return false;
            } else if (element == QLatin1String("Group")) {
                EnsureNamed(path, named);
                if (!ReadGroup(path))
                    return false;
            } else {
                m_xml.skipCurrentElement();
            }
        }
        if (named)
            path.removeLast();
        return true;
    }

    static void EnsureNamed(QStringList& path, bool& named)
    {
        if (!named) {
            path << QString();
            named = true;
        }
    }

    void ReadEntry(const QStringList& path)
    {
        ImportedEntry e;
        // The root group stands for the database: its subgroups are the
        // top-level categories; entries in the root itself go to a category
        // named after it.
        QStringList category = path.size() > 1 ? path.mid(1) : path;
        for (QString& step : category)
            if (step.trimmed().isEmpty())
                step = DefaultImportCategory();
        if (category.isEmpty())
            category << DefaultImportCategory();
        e.category = category;
        QStringList extras;
        while (m_xml.readNextStartElement()) {
            if (m_xml.name() == QLatin1String("String")) {
                QString key;
                QString value;
                while (m_xml.readNextStartElement()) {
                    if (m_xml.name() == QLatin1String("Key")) {
                        key = m_xml.readElementText();
                    } else if (m_xml.name() == QLatin1String("Value")) {
                        if (m_xml.attributes().value(QLatin1String("Protected")).compare(QLatin1String("True"),
                                                                                        Qt::CaseInsensitive) == 0)
                            XmlFail(QStringLiteral("受保护的值已加密（这是数据库内部的 XML，请用导出功能另存为 XML）"));
                        value = m_xml.readElementText();
                    } else {
                        m_xml.skipCurrentElement();
                    }
                }
                if (key == QLatin1String("Title"))
                    e.title = value;
                else if (key == QLatin1String("UserName"))
                    e.account = value;
                else if (key == QLatin1String("Password"))
                    e.password = value;
                else if (key == QLatin1String("URL"))
                    e.url = value;
                else if (key == QLatin1String("Notes"))
                    e.note = value;
                else if (!value.isEmpty())
                    extras << key << value;
                WipeString(value);
            } else {
                // History (older versions of the entry), times, icons, auto-type.
                m_xml.skipCurrentElement();
            }
        }
        for (qsizetype i = 0; i + 1 < extras.size(); i += 2)
            AppendToNote(e.note, extras[i], extras[i + 1]);
        for (QString& x : extras)
            WipeString(x);
        if (AllEmpty(e))
            ++m_file.skippedEmpty;
        else
            m_file.entries.push_back(std::move(e));
    }

    QXmlStreamReader m_xml;
    QString m_name;
    Progress m_progress;
    ImportedFile m_file;
    QString m_recycleBin;
    bool m_recycleBinEnabled = false;
};

QString DuplicateKey(const QString& title, const QString& account, const QString& url)
{
    return title + QChar(0x1F) + account + QChar(0x1F) + url;
}

QString EntryTitle(const ImportedEntry& e)
{
    return e.title.isEmpty() ? QStringLiteral("（无标题）") : e.title;
}

} // namespace

// ---- Public -----------------------------------------------------------------

PassboxTransferError::PassboxTransferError(const QString& message)
    : std::runtime_error(message.toStdString()), m_message(message)
{
}

ImportedFile::~ImportedFile()
{
    for (ImportedEntry& e : entries)
        WipeString(e.password);
}

QString DefaultImportCategory() { return QStringLiteral("导入"); }

QString PasswordFileFormatName(PasswordFileFormat format) { return kFormatNames[static_cast<int>(format)]; }

std::optional<PasswordFileFormat> PasswordFileFormatFromName(const QString& name)
{
    for (int i = 0; i < 6; ++i)
        if (kFormatNames[i] == name)
            return static_cast<PasswordFileFormat>(i);
    return std::nullopt;
}

QString PasswordFileFormatCaption(PasswordFileFormat format)
{
    switch (format) {
    case PasswordFileFormat::Auto: return QStringLiteral("自动识别");
    case PasswordFileFormat::KeePassXml: return QStringLiteral("KeePass 2 XML");
    case PasswordFileFormat::KeePassXcCsv: return QStringLiteral("KeePassXC CSV");
    case PasswordFileFormat::ChromeCsv: return QStringLiteral("Chrome / Edge CSV");
    case PasswordFileFormat::FirefoxCsv: return QStringLiteral("Firefox CSV");
    case PasswordFileFormat::BitwardenCsv: return QStringLiteral("Bitwarden CSV");
    }
    return {};
}

PasswordFileFormat DetectPasswordFileFormat(const QByteArray& head)
{
    QByteArray start = head.left(4096);
    if (start.startsWith("\xEF\xBB\xBF"))
        start.remove(0, 3);
    const QByteArray trimmed = start.trimmed();
    if (trimmed.startsWith('<'))
        return trimmed.contains("<KeePassFile") ? PasswordFileFormat::KeePassXml : PasswordFileFormat::Auto;
    const QString text = QString::fromUtf8(start);
    qsizetype pos = 0;
    QStringList header;
    ReadCsvRecord(text, pos, QLatin1Char(','), header, CsvStrictness::Lenient);
    return FormatOfHeader(HeaderNames(header));
}

std::optional<ImportedFile> ParsePasswordFile(const QByteArray& bytes, PasswordFileFormat format, const QString& name,
                                              const ImportProgressFn& progress)
{
    if (format == PasswordFileFormat::Auto) {
        format = DetectPasswordFileFormat(bytes);
        if (format == PasswordFileFormat::Auto)
            Fail(QStringLiteral("无法识别“%1”的格式：请选择 KeePass 2 XML、KeePassXC、Chrome/Edge、Firefox 或 Bitwarden "
                                "导出的文件。")
                     .arg(Shown(name)));
    }
    const QString text = DecodeUtf8(bytes, name);
    if (format == PasswordFileFormat::KeePassXml)
        return KeePassXmlReader(text, name, progress).Read();
    return ParseCsv(text, format, name, progress);
}

std::optional<ImportedFile> ReadPasswordFile(const QString& path, PasswordFileFormat format,
                                             const ImportProgressFn& progress)
{
    QByteArray bytes;
    try {
        bytes = ReadWholeFile(path);
    } catch (const FileError& e) {
        Fail(QStringLiteral("无法读取“%1”：%2").arg(Shown(path), e.reason()));
    }
    std::optional<ImportedFile> file = ParsePasswordFile(bytes, format, path, progress);
    WipeBytes(bytes);
    return file;
}

std::vector<bool> FindDuplicates(const TDataTable& table, const ImportedFile& file)
{
    QSet<QString> seen;
    for (const int r : PassboxTreeOrder(table)) {
        const TRow* row = table.GetItem(r);
        if (row->Value(kColKind) == kKindEntry)
            seen.insert(DuplicateKey(row->Text(kColTitle), row->Text(kColAccount), row->Text(kColUrl)));
    }
    std::vector<bool> duplicate;
    duplicate.reserve(file.entries.size());
    for (const ImportedEntry& e : file.entries) {
        const QString key = DuplicateKey(EntryTitle(e), e.account, e.url);
        duplicate.push_back(seen.contains(key));
        seen.insert(key);
    }
    return duplicate;
}

ImportCounts ApplyImport(TDataTable& table, const ImportedFile& file, PassboxDuplicates policy)
{
    ImportCounts counts;
    const std::vector<bool> duplicate = FindDuplicates(table, file);

    // Living categories by (parent row, name), and the next free order under
    // each parent.
    std::map<std::pair<int, QString>, int> categories;
    QHash<int, qint64> nextOrder;
    for (const int r : PassboxTreeOrder(table)) {
        const TRow* row = table.GetItem(r);
        const int parent = static_cast<int>(row->Value(kColParent));
        nextOrder[parent] = std::max(nextOrder.value(parent, 0), row->Value(kColOrder) + 1);
        if (row->Value(kColKind) == kKindCategory)
            categories.emplace(std::make_pair(parent, row->Text(kColTitle)), r);
    }
    auto append = [&](int parent, const QString& title, int kind) {
        const qint64 order = nextOrder.value(parent, 0);
        nextOrder[parent] = order + 1;
        return AppendNodeRow(table, parent, static_cast<int>(order), title, kind);
    };

    for (size_t i = 0; i < file.entries.size(); ++i) {
        if (policy == PassboxDuplicates::Skip && duplicate[i]) {
            ++counts.skippedDuplicate;
            continue;
        }
        const ImportedEntry& e = file.entries[i];
        int parent = -1;
        for (const QString& step : e.category) {
            const auto found = categories.find({parent, step});
            if (found != categories.end()) {
                parent = found->second;
                continue;
            }
            TRow* created = append(parent, step, kKindCategory);
            categories.emplace(std::make_pair(parent, step), created->GetIndex());
            parent = created->GetIndex();
            ++counts.categoriesCreated;
        }
        TRow* row = append(parent, EntryTitle(e), kKindEntry);
        row->GetItem(kColAccount).SetText(e.account);
        SetEntryPassword(*row, e.password);
        row->GetItem(kColUrl).SetText(e.url);
        row->GetItem(kColNote).SetText(e.note);
        ++counts.imported;
    }
    if (counts.imported > 0)
        table.SetDataChanged(true);
    return counts;
}

} // namespace nimbrel
