#include "contacts/ContactStore.h"

#include "contacts/VCardMapping.h"

#include "core/EmptyStoreFile.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "core/StoreMerge.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <stdexcept>

namespace nimbrel {

namespace {

// A closed store leaves none of its texts behind in memory.
void WipeAndRelease(std::unique_ptr<TDataTable>& table)
{
    if (table)
        table->Wipe();
    table.reset();
}

} // namespace

ColumnSet ContactColumnSet()
{
    ColumnSet columns = ColumnRange(10, 49);
    columns.set(NodeCol::Text);
    return columns;
}

void FillFirstUseContent(TDataTable& table)
{
    table.Init(6, ContactColumnCount);
    const QString e;
    const QString z = QStringLiteral("0");
    table.InitData({z, QStringLiteral("-1"), QStringLiteral("亲人"), z, z, z, e, e, e, e, QStringLiteral("亲人")});
    table.InitData({QStringLiteral("1"), QStringLiteral("-1"), QStringLiteral("朋友"), z, z, z, e, e, e, e,
                    QStringLiteral("朋友")});
    table.InitData({QStringLiteral("2"), QStringLiteral("-1"), QStringLiteral("同事"), z, z, z, e, e, e, e,
                    QStringLiteral("同事")});
    table.InitData({z, QStringLiteral("2"), QStringLiteral("公司1"), z, z, z, e, e, e, e, QStringLiteral("公司1")});
    table.InitData({z, QStringLiteral("1"), QStringLiteral("张三"), QStringLiteral("1"), z, z, e, e, e, e,
                    QStringLiteral("张三")});
    table.InitData({z, QStringLiteral("3"), QStringLiteral("李三"), QStringLiteral("1"), z, z, e, e, e, e,
                    QStringLiteral("李三")});
    table.GetProp(0).SetValue(4);
    // Nothing is on the disk yet: the next save must write it.
    table.SetDataChanged(true);
}

std::unique_ptr<TRow> NewContactRow(const QString& name, int order, int moreCells)
{
    auto row = std::make_unique<TRow>();
    // The five node cells and the name, then the caller's fields.
    row->Reserve(6 + moreCells);
    row->AddValue(order);
    // Constant texts need no string of their own per row.
    static_assert(NodeKind::Item == 1);
    row->GetItem(NodeCol::Parent).Set(CellData{QStringLiteral("-1"), CellKind::Value});
    row->AddItem(name);
    row->GetItem(NodeCol::Kind).Set(CellData{QStringLiteral("1"), CellKind::Value});
    row->AddItem(QStringLiteral("0"));
    row->SetItemCount(NodeCol::Name);
    row->AddItem(name);
    row->SetItemCount(ContactColumnCount);
    return row;
}

TContactStore::TContactStore(const QString& dataFolder, const QString& passwordSalt)
    : m_dataFolder(dataFolder), m_salt(passwordSalt), m_schema(BuildFieldSchema(passwordSalt))
{
}

void TContactStore::SetLocation(const QString& dataFolder, const QString& passwordSalt)
{
    if (dataFolder == m_dataFolder && passwordSalt == m_salt)
        return;
    if (m_table)
        throw std::logic_error("the contact store moves only while closed");
    if (passwordSalt != m_salt)
        m_schema = BuildFieldSchema(passwordSalt);
    m_dataFolder = dataFolder;
    m_salt = passwordSalt;
}

TContactStore::~TContactStore()
{
    if (m_leaveToExit)
        LeaveTableToExit(std::move(m_table));
}

QString TContactStore::ContactFilePath() const
{
    return QDir(m_dataFolder).filePath(QString::fromLatin1(kContactFileName));
}

QString TContactStore::BackupFilePath() const
{
    // A copy of this device's own: it never travels with the stores.
    return DeviceFolderOf(m_dataFolder) + QString::fromLatin1(kContactBackupName);
}

std::unique_ptr<TDataTable> TContactStore::MakeContactTable(const QString& sessionKey) const
{
    auto table = std::make_unique<TDataTable>(m_salt, ContactColumnSet());
    table->SetStoreKind(StoreKind::AddressBook);
    table->SetMode(TableMode::Encrypted);
    table->SetKeyText(sessionKey);
    table->SetLongTextColumns(SchemaColumnsOfKind(*m_schema, FieldKindLongText));
    table->SetSaveLockPath(SaveLockPath(m_dataFolder));
    if (m_writerId)
        table->SetWriterId(*m_writerId);
    return table;
}

void TContactStore::OpenStore(const QString& sessionKey, bool holdSaveLock)
{
    if (m_table)
        CloseStore();
    m_takeBack = {};
    auto table = MakeContactTable(sessionKey);
    if (holdSaveLock)
        table->HoldSaveLock();
    m_holdsSaveLock = holdSaveLock;
    const QString path = ContactFilePath();
    RemoveStaleTempsWhileNoneSaves(*table, path);
    const FileIdentity asRead = IdentityOf(path);
    // A zero-byte file is what a broken copy or sync leaves: refused like a
    // damaged one, so no sample content is written over it. Load raises
    // DataTableError for any other file that cannot be read; the table is
    // dropped with the exception and the store stays closed.
    RefuseEmptyStoreFile(path);
    const QString previousKey = PreviousSessionKeyText();
    const auto underPreviousKey = [&]() -> std::unique_ptr<TDataTable> {
        return previousKey.isEmpty() ? nullptr : MakeContactTable(previousKey);
    };
    m_readUnderPreviousKey = LoadUnderEitherKey(table, path, underPreviousKey, sessionKey);
    if (m_readUnderPreviousKey && holdSaveLock)
        table->HoldSaveLock();
    if (!m_unsavedFolder.isEmpty())
        m_takeBack = TakeBackUnsavedChanges(*table, m_unsavedFolder, QString::fromLatin1(kContactFileName),
                                            [&] { return MakeContactTable(sessionKey); });
    m_conflicts = MergeConflictCopies(*table, underPreviousKey);
    if (table->GetItemCount() == 0)
        FillFirstUseContent(*table);
    m_currentRow = static_cast<int>(table->GetProp(0).GetValue());
    m_table = std::move(table);
    m_fileAsRead = asRead;
    if (!m_conflicts.merged.isEmpty() || m_readUnderPreviousKey) {
        // The merged copies go only once their rows are in the store file.
        try {
            SaveStore();
        } catch (const DataTableError&) {
            // The next save writes them; the copies stay until then.
        }
    }
}

void TContactStore::SaveStore()
{
    if (!m_table)
        return;
    TCell prop = m_table->GetProp(0);
    if (prop.GetKind() != CellKind::Value || prop.GetValue() != m_currentRow)
        prop.SetValue(m_currentRow);
    {
        const ConflictCopyMerge fresh = MergeConflictCopies(*m_table);
        m_conflicts.merged << fresh.merged;
        m_conflicts.unreadable = fresh.unreadable;
        m_conflicts.changes += fresh.changes;
    }
    if (m_readUnderPreviousKey)
        MergeWhatReplacedIt(*m_table, ContactFilePath(), m_fileAsRead);
    // Before the changes of this save are settled, so a copy the merges
    // above made goes into the file with its own UID.
    GiveConflictCopiesOwnUids();
    const bool write = m_table->GetDataChanged() || m_table->GetFileName().isEmpty();
    {
        const SaveLockForScope lock(*m_table, m_holdsSaveLock);
        // A file emptied or damaged since it was read is kept aside, never
        // merged or written over; the save then writes every row afresh.
        if (const QString aside = SetUnreadableStoreFileAside(*m_table, ContactFilePath(), m_fileAsRead, CurrentLocalTime());
            !aside.isEmpty())
            m_setAside << aside;
        if (m_table->GetFileName().isEmpty())
            m_table->SaveAs(ContactFilePath());
        else
            m_table->Save();
    }
    if (!write)
        return;
    m_fileAsRead = IdentityOf(ContactFilePath());
    m_readUnderPreviousKey = false;
    RemoveMergedCopies(m_conflicts);
    m_conflicts.merged.clear();
    // Changes taken back from a sealed file are in the store file now.
    if (m_takeBack.outcome == UnsavedTakeBack::Outcome::TakenBack) {
        QFile::remove(m_takeBack.path);
        m_takeBack = {};
    }
}

QString TContactStore::SealAndRelease()
{
    if (!m_table)
        return QString();
    struct Release {
        std::unique_ptr<TDataTable>& table;
        ~Release() { WipeAndRelease(table); }
    } release{m_table};
    if (m_unsavedFolder.isEmpty())
        throw DataTableError(DataTableError::Reason::WriteFailed, ContactFilePath(),
                             QStringLiteral("没有暂存修改的文件夹"));
    TCell prop = m_table->GetProp(0);
    if (prop.GetKind() != CellKind::Value || prop.GetValue() != m_currentRow)
        prop.SetValue(m_currentRow);
    // The store file as it is now: a failed save leaves it as it was read
    // (an append that fails is cut back), which a later change tells apart.
    const QString supersedes =
        m_takeBack.outcome == UnsavedTakeBack::Outcome::TakenBack ? m_takeBack.path : QString();
    m_takeBack = {};
    return SealUnsavedChanges(*m_table, m_unsavedFolder, QString::fromLatin1(kContactFileName),
                              IdentityOf(ContactFilePath()), supersedes);
}

void TContactStore::ReleaseStore()
{
    WipeAndRelease(m_table);
}

void TContactStore::CloseStore()
{
    if (!m_table)
        return;
    // Release the table whether or not the save succeeds.
    struct Release {
        std::unique_ptr<TDataTable>& table;
        ~Release() { WipeAndRelease(table); }
    } release{m_table};
    SaveStore();
}

bool TContactStore::IsLiveNode(int row) const
{
    if (!m_table)
        return false;
    const int count = m_table->GetItemCount();
    if (row < 0 || row >= count)
        return false;
    // A node is hidden when it or a group above it is deleted. A parent that
    // is missing or part of a cycle puts the node at the top level instead,
    // so the walk stops there (and after `count` steps at the latest).
    for (int steps = 0; steps <= count; ++steps) {
        TRow* r = m_table->GetItem(row);
        if (r->Text(NodeCol::Deleted) != QLatin1String("0"))
            return false;
        const qint64 parent = r->Value(NodeCol::Parent);
        if (parent < 0 || parent >= count)
            return true;
        row = static_cast<int>(parent);
    }
    return true;
}

std::vector<int> TContactStore::ConflictCopiesSharingUid() const
{
    std::vector<int> sharing;
    if (!m_table)
        return sharing;
    // Every save asks: a store without conflict copies is done with in one
    // pass over the row flags.
    bool anyCopy = false;
    for (int r = 0; r < m_table->GetItemCount() && !anyCopy; ++r)
        anyCopy = m_table->GetItem(r)->IsConflictCopy();
    if (!anyCopy)
        return sharing;
    QSet<QString> held;
    for (int r = 0; r < m_table->GetItemCount(); ++r) {
        const TRow* row = m_table->GetItem(r);
        const QString uid = row->Text(kContactUidColumn);
        if (row->Value(NodeCol::Kind) != NodeKind::Item || uid.isEmpty() || !IsLiveNode(r))
            continue;
        if (held.contains(uid)) {
            if (row->IsConflictCopy())
                sharing.push_back(r);
        } else {
            held.insert(uid);
        }
    }
    return sharing;
}

int TContactStore::GiveConflictCopiesOwnUids()
{
    const std::vector<int> sharing = ConflictCopiesSharingUid();
    for (const int r : sharing) {
        TRow* row = m_table->GetItem(r);
        row->GetItem(kContactUidColumn).SetText(NewContactUid(*row));
    }
    return static_cast<int>(sharing.size());
}

int TContactStore::NodeToSelect() const
{
    if (!m_table)
        return -1;
    if (IsLiveNode(m_currentRow))
        return m_currentRow;
    int best = -1;
    qint64 bestOrder = 0;
    for (int i = 0; i < m_table->GetItemCount(); ++i) {
        TRow* r = m_table->GetItem(i);
        if (r->Value(NodeCol::Parent) != -1 || r->Text(NodeCol::Deleted) != QLatin1String("0"))
            continue;
        const qint64 order = r->Value(NodeCol::Order);
        if (best < 0 || order < bestOrder) {
            best = i;
            bestOrder = order;
        }
    }
    return best;
}

int TContactStore::FindDuplicate(const QString& name) const
{
    if (!m_table)
        return -1;
    return m_table->IndexOfText(NodeCol::Text, name, NodeCol::Deleted, QStringLiteral("0"));
}

} // namespace nimbrel
