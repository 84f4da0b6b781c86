#include "core/StoreWatcher.h"

#include "core/DataTable.h"

#include <QFileInfo>

namespace nimbrel {

TStoreWatcher::TStoreWatcher(QObject* parent) : QObject(parent)
{
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &TStoreWatcher::FileChanged);
}

void TStoreWatcher::Watch(TDataTable* table)
{
    if (!m_path.isEmpty())
        m_watcher.removePath(m_path);
    m_table = table;
    m_path = table ? table->GetFileName() : QString();
    if (!m_path.isEmpty() && QFileInfo::exists(m_path))
        m_watcher.addPath(m_path);
}

void TStoreWatcher::FileChanged()
{
    if (!m_table)
        return;
    // A file renamed into place is a new file: watch that one.
    if (!m_path.isEmpty() && !m_watcher.files().contains(m_path) && QFileInfo::exists(m_path))
        m_watcher.addPath(m_path);
    try {
        m_table->MergeExternalChanges();
    } catch (const DataTableError&) {
        // Unreadable now (perhaps half-copied by a sync engine): the next
        // save retries and tells the user if it stays so.
    }
}

} // namespace nimbrel
