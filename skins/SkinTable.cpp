#include "skins/SkinTable.h"

#include "core/DataTable.h"
#include "skins/SkinData.h"
#include "skins/SkinFile.h"

#include <QDir>
#include <QFileInfo>

namespace nimbrel {

namespace {

// A skin's name becomes a file name in the skin folder: nothing that could
// reach outside it.
bool IsSafeSkinName(const QString& name)
{
    // The name rule already bars slashes and a leading dot; this also refuses inner double dots,
    // as in "a..b".
    return IsValidSkinImageName(name) && !name.contains(QStringLiteral(".."));
}

} // namespace

// The configuration and skin objects are held by reference and must outlive this one.
TSkinTable::TSkinTable(TDataTable& config, TSkinData& skin, const QString& skinFolder)
    : m_config(config), m_skin(skin), m_folder(QDir::cleanPath(skinFolder)), m_table(std::make_unique<TDataTable>())
{
}

// Defined here because the unique_ptr needs the complete TDataTable to delete it.
TSkinTable::~TSkinTable() = default;

bool TSkinTable::LoadTable()
{
    m_current = -1;
    m_lastError.clear();
    auto table = std::make_unique<TDataTable>();
    try {
        table->Load(m_folder + QStringLiteral("/Skins.db"));
    } catch (const DataTableError& e) {
        m_table = std::make_unique<TDataTable>();
        m_lastError = e.userMessage();
        return false;
    }
    m_table = std::move(table);
    return true;
}

QString TSkinTable::SkinFilePath(const QString& name) const
{
    return m_folder + QLatin1Char('/') + name + QStringLiteral(".skn");
}

TSkinTable::LoadResult TSkinTable::LoadSkin(const QString& name)
{
    const int row = m_table->IndexOfText(0, name);
    // An empty name is refused even if a row has an empty first column.
    if (row < 0 || name.isEmpty()) {
        m_lastError = QStringLiteral("没有名为“%1”的皮肤。").arg(name);
        return LoadResult::UnknownName;
    }
    const QString path = SkinFilePath(name);
    if (!IsSafeSkinName(name) || !QFileInfo(path).isFile()) {
        m_lastError = QStringLiteral("找不到皮肤文件“%1.skn”。").arg(name);
        return LoadResult::NoFile;
    }
    try {
        m_skin.LoadFromFile(path);
    } catch (const SkinFileError& e) {
        m_lastError = e.userMessage();
        // The file can still vanish between the check above and the load, hence NotFound here.
        return e.reason() == SkinFileError::Reason::NotFound ? LoadResult::NoFile : LoadResult::BadFile;
    }
    m_config.GetProp(kSkinSlot).SetText(name);
    m_current = row;
    m_lastError.clear();
    return LoadResult::Loaded;
}

// An empty slot ends as UnknownName.
TSkinTable::LoadResult TSkinTable::LoadConfiguredSkin()
{
    return LoadSkin(m_config.GetProp(kSkinSlot).GetText());
}

bool TSkinTable::EntryVisible(int position) const
{
    if (position < 0 || position >= m_table->GetItemCount())
        return false;
    const QString name = RowName(position);
    return IsSafeSkinName(name) && QFileInfo(SkinFilePath(name)).isFile();
}

// Does not check that the skin file exists, unlike EntryVisible.
int TSkinTable::CheckedEntry() const
{
    const QString name = m_config.GetProp(kSkinSlot).GetText();
    return name.isEmpty() ? -1 : m_table->IndexOfText(0, name);
}

QString TSkinTable::RowName(int row) const
{
    if (row < 0 || row >= m_table->GetItemCount())
        return QString();
    return m_table->GetItem(row)->Text(SkinColumn::Name);
}

int TSkinTable::RowCount() const
{
    return m_table->GetItemCount();
}

TRow* TSkinTable::CurrentRow() const
{
    if (m_current < 0 || m_current >= m_table->GetItemCount())
        return nullptr;
    return m_table->GetItem(m_current);
}

// Reads the row on each call, so edits made in memory show up without a reload.
std::optional<SkinColors> TSkinTable::CurrentColors() const
{
    const TRow* row = CurrentRow();
    if (!row)
        return std::nullopt;
    auto colour = [row](int column) { return ColorFromSkinValue(row->Value(column)); };
    SkinColors c;
    c.background = colour(SkinColumn::Background);
    c.foreground = colour(SkinColumn::Foreground);
    c.listBackground = colour(SkinColumn::ListBackground);
    c.listForeground = colour(SkinColumn::ListForeground);
    c.listActiveBackground = colour(SkinColumn::ListActiveBackground);
    c.listActiveForeground = colour(SkinColumn::ListActiveForeground);
    c.listLines = colour(SkinColumn::ListLines);
    c.searchBackground = colour(SkinColumn::SearchBackground);
    return c;
}

void TSkinTable::Save()
{
    m_table->Save();
}

} // namespace nimbrel
