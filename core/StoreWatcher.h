#pragma once
// Watches an open store's file while the program runs: when another writer
// (nimbrel-cli, a sync engine) changes it, the table merges what is new at
// once instead of at its next save. A file that cannot be read is left to
// the next save, which reports it.

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

namespace nimbrel {

class TDataTable;

class TStoreWatcher : public QObject {
    Q_OBJECT
public:
    explicit TStoreWatcher(QObject* parent = nullptr);
    // Starts watching the table's file (nullptr: stops). The table must
    // outlive the watch or be replaced by Watch (nullptr) before it goes.
    void Watch(TDataTable* table);
    // What a change notice does; tests call it in place of the notice.
    void FileChanged();

private:
    QFileSystemWatcher m_watcher;
    TDataTable* m_table = nullptr;
    QString m_path;
};

} // namespace nimbrel
