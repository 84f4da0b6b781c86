// The password box's import readers: every format from any bytes, refused
// with a message or read; for KeePass XML the import's own fast reader must
// give exactly the entries Qt's standard reader gives (or the same refusal).
// Read entries applied to a first-use table all land in living rows.
#include "FuzzCommon.h"

#include "core/DataTable.h"
#include "passbox/PassboxImport.h"
#include "passbox/PassboxStore.h"

using namespace nimbrel;

namespace {

std::optional<ImportedFile> Read(const QByteArray& bytes, PasswordFileFormat format, bool standard)
{
    try {
        if (standard)
            return ParseKeePassXmlStandard(bytes, QStringLiteral("fuzz"));
        return ParsePasswordFile(bytes, format, QStringLiteral("fuzz"));
    } catch (const PassboxTransferError& e) {
        if (e.userMessage().isEmpty())
            abort();
        return std::nullopt;
    }
}

bool Same(const ImportedEntry& a, const ImportedEntry& b)
{
    return a.category == b.category && a.title == b.title && a.account == b.account && a.password == b.password && a.url == b.url
        && a.note == b.note;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const PasswordFileFormat f : {PasswordFileFormat::Auto, PasswordFileFormat::KeePassXcCsv, PasswordFileFormat::ChromeCsv,
                                       PasswordFileFormat::FirefoxCsv, PasswordFileFormat::BitwardenCsv}) {
        const std::optional<ImportedFile> file = Read(bytes, f, false);
        if (!file)
            continue;
        for (const ImportedEntry& e : file->entries)
            if (e.category.isEmpty())
                abort();
        TDataTable table;
        FillPassboxFirstUse(table);
        const ImportCounts counts = ApplyImport(table, *file, PassboxDuplicates::Keep);
        if (counts.imported != static_cast<int>(file->entries.size()))
            abort();
        if (PassboxTreeRows(table).size() != static_cast<size_t>(table.GetItemCount()))
            abort(); // every new row hangs in the living tree
    }
    const std::optional<ImportedFile> ours = Read(bytes, PasswordFileFormat::KeePassXml, false);
    const std::optional<ImportedFile> standard = Read(bytes, PasswordFileFormat::KeePassXml, true);
    if (ours.has_value() != standard.has_value())
        abort();
    if (ours) {
        if (ours->entries.size() != standard->entries.size() || ours->skippedEmpty != standard->skippedEmpty)
            abort();
        for (size_t i = 0; i < ours->entries.size(); ++i)
            if (!Same(ours->entries[i], standard->entries[i]))
                abort();
    }
    return 0;
}
