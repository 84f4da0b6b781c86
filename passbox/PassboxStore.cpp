#include "passbox/PassboxStore.h"

#include "core/CryptUtils.h"
#include "core/EmptyStoreFile.h"
#include "core/Password.h"
#include "core/StoreMerge.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace nimbrel {

using namespace passbox;

QString PassboxFileName()
{
    return QStringLiteral("Passbox.dat");
}

ColumnSet PassboxColumns()
{
    ColumnSet set = ColumnRange(10, 19);
    // Column 2 repeats the title of column 10, so leaving it out would keep every title outside
    // the protected set.
    set.set(2);
    return set;
}

QStringList PassboxFirstUseCategories()
{
    return {QStringLiteral("网站"), QStringLiteral("邮箱"), QStringLiteral("游戏"),
            QStringLiteral("软件"), QStringLiteral("论坛"), QStringLiteral("其它")};
}

PassboxStoreError::PassboxStoreError(const DataTableError& cause) : DataTableError(cause.reason(), cause.path(), cause.detail())
{
}

void FillPassboxFirstUse(TDataTable& table)
{
    const QStringList names = PassboxFirstUseCategories();
    table.Init(static_cast<int>(names.size()), kColumnCount);
    for (int i = 0; i < names.size(); ++i) {
        const QString order = QString::number(i);
        // The eleven values fill columns 0 to 10, so the name lands in both column 2 and column
        // 10. For i = 1 the row has order 1, parent -1 and the name 邮箱 twice.
        table.InitData({order, QStringLiteral("-1"), names[i], QStringLiteral("0"), QStringLiteral("0"),
                        QStringLiteral("0"), QString(), QString(), QString(), QString(), names[i]});
    }
}

std::unique_ptr<TDataTable> TPassboxStore::MakeTable(const QString& salt, const QString& sessionKey) const
{
    auto table = std::make_unique<TDataTable>(salt, PassboxColumns());
    table->SetStoreKind(StoreKind::PasswordBox);
    table->SetMode(TableMode::Encrypted);
    table->SetKeyText(sessionKey);
    if (m_writerId)
        table->SetWriterId(*m_writerId);
    return table;
}

bool TPassboxStore::OpenStore(const QString& dataFolder, const QString& salt, const QString& sessionKey, bool holdSaveLock)
{
    if (IsOpen())
        CloseStore();
    m_takeBack = {};
    if (sessionKey.isEmpty())
        return false;
    const QString path = QDir(dataFolder).filePath(PassboxFileName());
    auto table = MakeTable(salt, sessionKey);
    const FileIdentity asRead = IdentityOf(path);
    table->SetSaveLockPath(SaveLockPath(dataFolder));
    if (holdSaveLock)
        table->HoldSaveLock();
    m_holdsSaveLock = holdSaveLock;
    RemoveStaleTempsWhileNoneSaves(*table, path);
    const QString previousKey = PreviousSessionKeyText();
    const auto underPreviousKey = [&]() -> std::unique_ptr<TDataTable> {
        if (previousKey.isEmpty())
            return nullptr;
        auto old = MakeTable(salt, previousKey);
        old->SetSaveLockPath(SaveLockPath(dataFolder));
        return old;
    };
    bool readUnderPreviousKey = false;
    try {
        RefuseEmptyStoreFile(path);
        readUnderPreviousKey = LoadUnderEitherKey(table, path, underPreviousKey, sessionKey);
    } catch (const DataTableError& error) {
        // The table is dropped with its settings: no later save can replace
        // the file the user may still recover with the right password.
        throw PassboxStoreError(error);
    }
    if (!m_unsavedFolder.isEmpty())
        m_takeBack =
            TakeBackUnsavedChanges(*table, m_unsavedFolder, PassboxFileName(), [&] { return MakeTable(salt, sessionKey); });
    if (readUnderPreviousKey && holdSaveLock)
        table->HoldSaveLock();
    m_conflicts = MergeConflictCopies(*table, underPreviousKey);
    if (table->GetItemCount() == 0)
        FillPassboxFirstUse(*table);
    m_currentRow = static_cast<int>(TextToValue(table->PropData(0).text, 0));
    m_table = std::move(table);
    m_path = path;
    m_fileAsRead = asRead;
    m_readUnderPreviousKey = readUnderPreviousKey;
    if (!m_conflicts.merged.isEmpty() || m_readUnderPreviousKey) {
        // The merged copies go only once their rows are in the store file.
        try {
            SaveStore();
        } catch (const DataTableError&) {
            // The next save writes them; the copies stay until then.
        }
    }
    return true;
}

void TPassboxStore::SaveStore()
{
    if (!m_table)
        return;
    // Only a changed selection marks the table, so an idle store is not
    // rewritten by every periodic save.
    const CellData& stored = m_table->PropData(0);
    if (stored.text.isEmpty() || TextToValue(stored.text, -2) != m_currentRow)
        m_table->GetProp(0).SetValue(m_currentRow);
    {
        const ConflictCopyMerge fresh = MergeConflictCopies(*m_table);
        m_conflicts.merged << fresh.merged;
        m_conflicts.unreadable = fresh.unreadable;
        m_conflicts.changes += fresh.changes;
    }
    if (!m_table->GetDataChanged())
        return;
    if (m_readUnderPreviousKey)
        MergeWhatReplacedIt(*m_table, m_path, m_fileAsRead);
    {
        const SaveLockForScope lock(*m_table, m_holdsSaveLock);
        // A file emptied or damaged since it was read is kept aside, never
        // merged or written over; the save then writes every row afresh.
        if (const QString aside = SetUnreadableStoreFileAside(*m_table, m_path, m_fileAsRead, CurrentLocalTime());
            !aside.isEmpty())
            m_setAside << aside;
        m_table->Save();
    }
    m_fileAsRead = IdentityOf(m_path);
    m_readUnderPreviousKey = false;
    RemoveMergedCopies(m_conflicts);
    m_conflicts.merged.clear();
    // Changes taken back from a sealed file are in the store file now.
    if (m_takeBack.outcome == UnsavedTakeBack::Outcome::TakenBack) {
        QFile::remove(m_takeBack.path);
        m_takeBack = {};
    }
}

QString TPassboxStore::SealAndRelease()
{
    if (!m_table)
        return QString();
    struct Release {
        TPassboxStore& store;
        ~Release() { store.ReleaseStore(); }
    } release{*this};
    if (m_unsavedFolder.isEmpty())
        throw DataTableError(DataTableError::Reason::WriteFailed, m_path, QStringLiteral("没有暂存修改的文件夹"));
    const CellData& stored = m_table->PropData(0);
    if (stored.text.isEmpty() || TextToValue(stored.text, -2) != m_currentRow)
        m_table->GetProp(0).SetValue(m_currentRow);
    // The store file as it is now: a failed save leaves it as it was read
    // (an append that fails is cut back), which a later change tells apart.
    const QString supersedes =
        m_takeBack.outcome == UnsavedTakeBack::Outcome::TakenBack ? m_takeBack.path : QString();
    m_takeBack = {};
    return SealUnsavedChanges(*m_table, m_unsavedFolder, PassboxFileName(), IdentityOf(m_path), supersedes);
}

void TPassboxStore::CloseStore()
{
    if (!m_table)
        return;
    SaveStore();
    ReleaseStore();
}

TPassboxStore::~TPassboxStore()
{
    if (m_leaveToExit)
        LeaveTableToExit(std::move(m_table));
}

void TPassboxStore::ReleaseStore()
{
    // A closed store leaves none of its texts behind in memory.
    if (m_table)
        m_table->Wipe();
    m_table.reset();
    m_path.clear();
    m_currentRow = 0;
}

TRow* TPassboxStore::CurrentItem() const
{
    // The row number comes from the file or from SetCurrentRow, and neither checks it, so an index
    // outside the table becomes null before GetItem sees it.
    if (!m_table || m_currentRow < 0 || m_currentRow >= m_table->GetItemCount())
        return nullptr;
    TRow* row = m_table->GetItem(m_currentRow);
    return row && !IsDeletedRow(*row) ? row : nullptr;
}

QString SealEntryPassword(const QString& typed)
{
    return Encrypt(typed, QString());
}

QString OpenEntryPassword(const QString& cell, bool* ok)
{
    // An entry that never got a password has an empty cell, as AppendNodeRow leaves it. That is
    // reported as success, not as a failed decryption.
    if (cell.isEmpty()) {
        if (ok)
            *ok = true;
        return {};
    }
    return Decrypt(cell, QString(), ok);
}

void SetEntryPassword(TRow& row, const QString& typed)
{
    row.GetItem(kColPassword).SetText(SealEntryPassword(typed));
}

QString EntryPassword(const TRow& row, bool* ok)
{
    return OpenEntryPassword(row.Text(kColPassword), ok);
}

void SetNodeTitle(TRow& row, const QString& title)
{
    row.GetItem(kColTitle).SetText(title);
    row.GetItem(NodeCol::Text).SetText(title);
}

TRow* AppendNodeRow(TDataTable& table, int parent, int order, const QString& title, int kind)
{
    // Cells are appended by position, so the order of these calls decides the columns: six cells
    // for 0 to 5, four empty ones for 6 to 9, the title at 10 and nine empty ones for 11 to 19.
    auto row = std::make_unique<TRow>(&table);
    row->AddItem(order);
    row->AddItem(parent);
    row->AddItem(title);
    row->AddItem(kind);
    row->AddBool(false);
    row->AddItem(QStringLiteral("0"));
    for (int c = 6; c < kColTitle; ++c)
        row->AddItem(QString());
    row->AddItem(title);
    for (int c = kColTitle + 1; c < kColumnCount; ++c)
        row->AddItem(QString());
    return table.AddItem(std::move(row));
}

bool IsDeletedRow(const TRow& row)
{
    return row.AsBool(NodeCol::Deleted);
}

bool PassboxRowMatches(const TRow& row, const QString& text)
{
    if (text.isEmpty())
        return false;
    for (int c = kColTitle; c < row.GetItemCount(); ++c) {
        if (c == kColPassword)
            continue;
        const QString& cell = row.Text(c);
        if (!cell.isEmpty() && cell.contains(text, Qt::CaseSensitive))
            return true;
    }
    return false;
}

int PassboxFindNext(const TDataTable& table, const std::vector<int>& order, int start, const QString& text)
{
    if (text.isEmpty())
        return -1;
    // The result is a position in `order`, not a row index: with order {4, 0, 2} and a match in
    // row 0 it is 1. To continue a search, pass the last result plus 1.
    for (int k = std::max(start, 0); k < static_cast<int>(order.size()); ++k) {
        const TRow* row = table.GetItem(order[static_cast<std::size_t>(k)]);
        if (row && PassboxRowMatches(*row, text))
            return k;
    }
    return -1;
}

void RekeyTableFile(const QString& path, const QString& keyArgument, const QString& oldKey, const QString& newKey)
{
    if (!QFileInfo::exists(path))
        return;
    RekeySealedFile(path, keyArgument, oldKey, newKey);
}

} // namespace nimbrel
