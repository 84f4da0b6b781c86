/*
 * Turns the living rows of a password box table into one file with the passwords in the clear,
 * either nested KeePass XML or flat CSV lines, and counts what it held. WriteExport picks the
 * writer, which works on a plain QIODevice, so the same code fills a buffer in PassboxExportBytes
 * and a SaveFileSink in ExportPassbox. Both writers start from a LivingTree: the XML one walks
 * down through its children, the CSV one climbs its parentOf links to build paths. A write error
 * stays in the sink until Finish, which therefore has to run before the file is committed.
 */
#include "passbox/PassboxExport.h"

#include "core/Csv.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/SecureBytes.h"
#include "passbox/PassboxImport.h"
#include "passbox/PassboxStore.h"
#include "platform/Clock.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QSaveFile>
#include <QUuid>
#include <QXmlStreamWriter>

#include <optional>
#include <vector>

namespace nimbrel {

using namespace passbox;

namespace {

// The living tree: children of each row (and of -1, the top) in tree order.
struct LivingTree {
    // Holds a key only for rows that have children, so a lookup for an empty category or an entry
    // finds nothing and the reader has to handle that.
    QHash<int, std::vector<int>> children;
    // The way back up: a top-level row maps to -1, which ends the climb in GroupPath.
    QHash<int, int> parentOf;
    std::vector<PassboxTreeRow> order;
    explicit LivingTree(const TDataTable& table) : order(PassboxTreeRows(table))
    {
        // The rows arrive in tree order, so appending keeps siblings in the order the tree gives
        // them.
        for (const PassboxTreeRow& node : order) {
            children[node.parent].push_back(node.row);
            parentOf.insert(node.row, node.parent);
        }
    }
};

// The 16 raw bytes of a fresh UUID in RFC 4122 order, as Base64: 24 characters ending in "==".
// Each call makes a new one, so two exports of the same box share no ids.
QString Uuid()
{
    return QString::fromLatin1(QUuid::createUuid().toRfc4122().toBase64());
}

// Writes one Key and Value pair of an entry. `protect` only adds an attribute for the program that
// reads the file; the value itself is still written in the clear. writeCharacters escapes
// characters such as "<" and "&", so a password may contain them.
void WriteString(QXmlStreamWriter& xml, const QString& key, const QString& value, bool protect = false)
{
    xml.writeStartElement(QStringLiteral("String"));
    xml.writeTextElement(QStringLiteral("Key"), key);
    xml.writeStartElement(QStringLiteral("Value"));
    if (protect)
        xml.writeAttribute(QStringLiteral("ProtectInMemory"), QStringLiteral("True"));
    xml.writeCharacters(value);
    xml.writeEndElement();
    xml.writeEndElement();
}

// All the times are the moment of the export, not times of the row. Because Expires is False, the
// equal ExpiryTime does not make the entry count as expired.
void WriteTimes(QXmlStreamWriter& xml, const QString& now)
{
    xml.writeStartElement(QStringLiteral("Times"));
    xml.writeTextElement(QStringLiteral("LastModificationTime"), now);
    xml.writeTextElement(QStringLiteral("CreationTime"), now);
    xml.writeTextElement(QStringLiteral("LastAccessTime"), now);
    xml.writeTextElement(QStringLiteral("ExpiryTime"), now);
    xml.writeTextElement(QStringLiteral("Expires"), QStringLiteral("False"));
    xml.writeTextElement(QStringLiteral("UsageCount"), QStringLiteral("0"));
    xml.writeTextElement(QStringLiteral("LocationChanged"), now);
    xml.writeEndElement();
}

void WriteEntry(QXmlStreamWriter& xml, const TRow& row, const QString& now)
{
    xml.writeStartElement(QStringLiteral("Entry"));
    xml.writeTextElement(QStringLiteral("UUID"), Uuid());
    xml.writeTextElement(QStringLiteral("IconID"), QStringLiteral("0"));
    WriteTimes(xml, now);
    // Kept in a variable of its own, so that it can be wiped below once it has been written.
    QString password = EntryPassword(row);
    WriteString(xml, QStringLiteral("Notes"), row.Text(kColNote));
    WriteString(xml, QStringLiteral("Password"), password, true);
    WriteString(xml, QStringLiteral("Title"), row.Text(kColTitle));
    WriteString(xml, QStringLiteral("URL"), row.Text(kColUrl));
    WriteString(xml, QStringLiteral("UserName"), row.Text(kColAccount));
    WipeString(password);
    xml.writeEndElement();
}

// Writes a category and, by calling itself, everything under it; the recursion goes as deep as the
// categories are nested. `row` is -1 for the root group, which has no row in the table, and that
// is why the name is passed in instead of being read here. With category A holding entry x and
// category B, the result is A with x first and then B inside it.
void WriteGroup(QXmlStreamWriter& xml, const TDataTable& table, const LivingTree& tree, int row, const QString& name,
                const QString& now)
{
    xml.writeStartElement(QStringLiteral("Group"));
    xml.writeTextElement(QStringLiteral("UUID"), Uuid());
    xml.writeTextElement(QStringLiteral("Name"), name);
    xml.writeTextElement(QStringLiteral("IconID"), QStringLiteral("48"));
    WriteTimes(xml, now);
    xml.writeTextElement(QStringLiteral("IsExpanded"), QStringLiteral("True"));
    // KeePass lists a group's entries before its subgroups.
    const std::vector<int> none;
    // The tree is const, so this looks the row up without adding a key. A category without
    // children falls back to `none` and is still written, as an empty Group.
    const auto it = tree.children.find(row);
    const std::vector<int>& kids = it == tree.children.end() ? none : *it;
    for (const int k : kids)
        if (table.GetItem(k)->Value(NodeCol::Kind) == NodeKind::Item)
            WriteEntry(xml, *table.GetItem(k), now);
    for (const int k : kids)
        if (table.GetItem(k)->Value(NodeCol::Kind) == NodeKind::Group)
            WriteGroup(xml, table, tree, k, table.GetItem(k)->Text(kColTitle), now);
    xml.writeEndElement();
}

void WriteXml(const TDataTable& table, QIODevice& out)
{
    const LivingTree tree(table);
    // Taken once, so that every group and entry of the file carries the same time.
    const QString now = SystemClock().CurrentDateTimeUtc().toString(Qt::ISODate);
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    // A negative indent makes QXmlStreamWriter indent with tabs, here one for each level.
    xml.setAutoFormattingIndent(-1);
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeStartElement(QStringLiteral("KeePassFile"));
    xml.writeStartElement(QStringLiteral("Meta"));
    xml.writeTextElement(QStringLiteral("Generator"), QStringLiteral("Nimbrel"));
    xml.writeTextElement(QStringLiteral("DatabaseName"), QStringLiteral("Nimbrel"));
    xml.writeStartElement(QStringLiteral("MemoryProtection"));
    xml.writeTextElement(QStringLiteral("ProtectPassword"), QStringLiteral("True"));
    xml.writeEndElement();
    xml.writeTextElement(QStringLiteral("RecycleBinEnabled"), QStringLiteral("False"));
    xml.writeEndElement();
    xml.writeStartElement(QStringLiteral("Root"));
    // Row -1 stands for the top: its children are the top-level rows, so the whole box ends up
    // inside this one group.
    WriteGroup(xml, table, tree, -1, ExportRootGroupName(), now);
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
}

// A category path as KeePassXC writes it: the root group, then the names
// from the top level down, joined by "/".
QString GroupPath(const TDataTable& table, const LivingTree& tree, int row)
{
    // Climbs from `row` to the top and prepends each name. For a category Work inside Mail the
    // steps are Work, then Mail/Work, then Root/Mail/Work. For an entry at the top level `row` is
    // -1, the loop does not run and the path is just Root.
    QStringList steps;
    for (int r = row; r >= 0; r = tree.parentOf.value(r, -1))
        steps.prepend(table.GetItem(r)->Text(kColTitle));
    steps.prepend(ExportRootGroupName());
    return steps.join(QLatin1Char('/'));
}

// Writes one line for each entry. Categories get no line of their own and appear only in the paths
// of their entries, so a category without entries, which the XML form keeps, does not show up
// here.
void WriteCsv(const TDataTable& table, QIODevice& out)
{
    out.write("\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\","
              "\"Last Modified\",\"Created\"\n");
    const QString now = SystemClock().CurrentDateTimeUtc().toString(Qt::ISODate);
    const LivingTree tree(table);
    for (const PassboxTreeRow& node : tree.order) {
        const TRow& row = *table.GetItem(node.row);
        if (row.Value(NodeCol::Kind) != NodeKind::Item)
            continue;
        QString password = EntryPassword(row);
        // The order must match the header line above: the empty string fills TOTP, "0" the icon,
        // and the two times are Last Modified and Created, both the moment of the export.
        const QStringList fields{GroupPath(table, tree, node.parent),
                                 row.Text(kColTitle),
                                 row.Text(kColAccount),
                                 password,
                                 row.Text(kColUrl),
                                 row.Text(kColNote),
                                 QString(),
                                 QStringLiteral("0"),
                                 now,
                                 now};
        QString line;
        for (const QString& f : fields) {
            // An empty line means that no field has been added yet. This works because the first
            // field is the group path, which is at least "Root" and so never empty.
            if (!line.isEmpty())
                line += QLatin1Char(',');
            line += QuoteCsvField(f, QLatin1Char(','), true);
        }
        line += QLatin1Char('\n');
        QByteArray bytes = line.toUtf8();
        out.write(bytes);
        WipeBytes(bytes);
        WipeString(line);
        WipeString(password);
    }
}

// The one place where the format is chosen; a value other than KeePassXml is written as CSV.
void WriteExport(const TDataTable& table, PasswordExportFormat format, QIODevice& out)
{
    if (format == PasswordExportFormat::KeePassXml)
        WriteXml(table, out);
    else
        WriteCsv(table, out);
}

// Hands what the export writes on to the atomic writer in pieces, and wipes
// each piece (it holds passwords in the clear) once it is in the file. A
// failed write is kept and thrown by Finish, since the writers above it
// are not made to pass exceptions.
class SaveFileSink : public QIODevice {
public:
    // Opened here because QIODevice refuses writes until it is open. `file` is only referred to,
    // so it must outlive the sink.
    explicit SaveFileSink(QSaveFile& file) : m_file(file) { open(QIODevice::WriteOnly); }
    SaveFileSink(const SaveFileSink&) = delete;
    SaveFileSink& operator=(const SaveFileSink&) = delete;
    // Covers the case where an exception leaves a piece waiting that was never handed on.
    ~SaveFileSink() override { WipeBytes(m_pending); }
    // Hands on the last piece, which is usually below the limit and would otherwise be missing
    // from the file, then throws the error kept from any earlier write. It must be called before
    // the file is committed, or a failed write would go unnoticed.
    void Finish()
    {
        if (!m_error)
            Pass();
        if (m_error)
            throw *m_error;
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // Collects small writes until the limit is reached: 40,000 bytes stay waiting, and another
    // 30,000 make 70,000, above 65,536, which then go out as one piece. After an error nothing
    // more is collected and each write reports -1.
    qint64 writeData(const char* data, qint64 size) override
    {
        if (m_error)
            return -1;
        m_pending.append(data, size);
        if (m_pending.size() >= kPieceBytes)
            Pass();
        return m_error ? -1 : size;
    }

private:
    // A threshold, not a maximum: a piece is larger by whatever the last write added beyond it.
    static constexpr qsizetype kPieceBytes = 64 * 1024;
    void Pass()
    {
        try {
            WriteToSaveFile(m_file, m_pending);
        } catch (const FileError& e) {
            // Kept instead of thrown, because the call comes from inside the XML or CSV writer.
            // The piece is wiped after a failure too, as it is not tried again.
            m_error = e;
        }
        WipeBytes(m_pending);
        m_pending.resize(0);
    }
    QSaveFile& m_file;
    QByteArray m_pending;
    std::optional<FileError> m_error;
};

} // namespace

QString ExportRootGroupName()
{
    return QStringLiteral("Root");
}

// Uses the same writers as ExportPassbox, so a test sees what the file would contain. The times,
// and in XML the UUIDs, are made anew on each call, so two results are not equal byte for byte.
QByteArray PassboxExportBytes(const TDataTable& table, PasswordExportFormat format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WriteExport(table, format, buffer);
    buffer.close();
    return bytes;
}

// Walks the same rows as the writers. The added root group has no row and is not counted.
ExportCounts CountExport(const TDataTable& table)
{
    ExportCounts counts;
    for (const PassboxTreeRow& node : PassboxTreeRows(table)) {
        if (table.GetItem(node.row)->Value(NodeCol::Kind) == NodeKind::Item)
            ++counts.entries;
        else
            ++counts.categories;
    }
    return counts;
}

ExportCounts ExportPassbox(const TDataTable& table, const QString& path, PasswordExportFormat format)
{
    // Written in pieces into a temporary file that replaces the target only
    // when complete; no copy of the whole file is ever held.
    QSaveFile file(path);
    // With the fallback on, QSaveFile would write straight into the target when it cannot make a
    // temporary file, and a failed export could then destroy the old one.
    file.setDirectWriteFallback(false);
    try {
        if (!file.open(QIODevice::WriteOnly))
            throw FileError(path, QStringLiteral("无法在文件旁建立临时文件"));
        // Set before the first byte is written, so no password is in the file while others could
        // still read it.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        SaveFileSink sink(file);
        WriteExport(table, format, sink);
        // The order matters: Finish throws a kept write error, so the commit that replaces the
        // target is reached only when every piece was written.
        sink.Finish();
        CommitSaveFile(file);
    } catch (const FileError& e) {
        // Drops the temporary file and leaves the target as it was; the error then goes on as the
        // type the callers of an export expect.
        file.cancelWriting();
        throw PassboxTransferError(QStringLiteral("无法写入“%1”：%2").arg(QDir::toNativeSeparators(path), e.reason()));
    }
    return CountExport(table);
}

QString ExportWarningText()
{
    return QStringLiteral("导出的文件以明文保存密码箱中的全部密码，任何拿到这个文件的人都能看到它们。"
                          "请只在导入另一个密码管理器时使用，用完立即删除。");
}

} // namespace nimbrel
