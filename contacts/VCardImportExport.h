#pragma once
// Import of contacts from vCard files and export of the address book (or of
// one group) as a vCard file. Logic only, like ContactImportExport.h: the
// dialog and nimbrel-cli call these and route messages through IContactsUi.

#include "contacts/ContactImportExport.h"
#include "contacts/VCardMapping.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace nimbrel {

inline const QString kVCardFileFilter = QStringLiteral("vCard文件 (*.vcf)");
inline const QString kVCardExtension = QStringLiteral(".vcf");

namespace ContactMsg {
inline const QString NoCards = QStringLiteral("文件中没有找到名片（BEGIN:VCARD），请重新指定文件。");
QString GroupNotFound(const QString& path);
QString UidSaveFailed(const QString& detail);
} // namespace ContactMsg

// True for a file name ending in ".vcf" or ".vcard" (any case).
bool IsVCardPath(const QString& path);

struct VCardImportResult {
    int added = 0; // new contacts
    int updated = 0; // contacts written over (same UID, or same name under 覆盖)
    int failed = 0; // cards that could not be read
    int skippedEmpty = 0; // cards without a single field the address book keeps
    int skippedDuplicate = 0; // cards left out because the contact exists
    bool cancelled = false; // the progress callback asked to stop; nothing changed
    std::vector<std::pair<QString, int>> unmapped; // property without a field, how often; first seen first
    QStringList errors; // "第 N 张名片：…", one per failed card
};

// Reads the vCard file and imports its cards into the open store. A card
// whose UID a contact already carries is that contact: 覆盖 writes the card
// over it, 不导入 and 不覆盖 leave it as it is; it never gets a second one.
// Otherwise a contact (or group) of the same name counts as the same under
// the policy, as in the comma-separated import. New contacts go into the
// group their CATEGORIES name (groups are created as needed), after the
// nodes already there. The store changes only once the whole file was read;
// not saved here. `beforeApply`, when given, sees the result once the file
// was read and before anything changes; returning false leaves the store as
// it was. Throws FileError when the file cannot be read and
// std::logic_error when the store is closed.
VCardImportResult ImportVCard(TContactStore& store, const QString& fileName, int policy, IImportProgress* progress = nullptr,
                              const std::function<bool(const VCardImportResult&)>& beforeApply = {});

// "导入结果：新增 N 条，更新 U 条，失败 M 条。", followed by the properties
// that no field takes and the reasons of the failed cards.
QString VCardImportSummary(const VCardImportResult& result);

struct VCardImportRun {
    bool started = false; // the checks passed, and the pre-import copy was made when a card came in
    VCardImportResult result;
};

// The import button for a vCard file: refuses an empty name, a closed store
// and a file without cards; saves the store; reads the file, and only when a
// card comes in takes the pre-import copy (a run that brings nothing in
// leaves "Contact.bak" as it was) and applies the import; shows the summary
// (or ImportCancelled).
VCardImportRun StartVCardImport(TContactStore& store, const QString& fileName, int policy, IContactsUi& ui,
                                IImportProgress* progress = nullptr);

struct VCardExportOptions {
    VCardVersion version = VCardVersion::V3;
    int groupRow = -1; // a group: only the contacts below it; -1: the whole address book
};

// How many contacts the export would write have no UID yet, or still share
// it with the contact they are a conflict copy of.
int CountMissingUids(const TContactStore& store, const VCardExportOptions& options);
// Gives every contact the export would write and that has no UID yet one of
// its own ("urn:uuid:" + its row identity), kept in its row, and every
// conflict copy that shares its contact's UID one of its own (see
// TContactStore::GiveConflictCopiesOwnUids). Returns how many.
int AssignMissingUids(TContactStore& store, const VCardExportOptions& options);

// The file's bytes (UTF-8, CR LF): every contact (kind 1, not deleted) in row
// order, or those below options.groupRow, each with its group path.
QByteArray ExportVCardBytes(const TContactStore& store, const VCardExportOptions& options);

// Writes the vCard file atomically and owner-only after the overwrite
// question for an existing file. New UIDs are saved with the store before the
// file is written, so the next export writes the same ones. Shows ExportDone
// or the failure. True when the file was written.
bool ExportVCard(TContactStore& store, const QString& path, const VCardExportOptions& options, IContactsUi& ui);

// The group whose contacts "仅导出当前分组" writes: the selected node when it
// is a group, else the group holding the selected contact; -1 for the top
// level.
int CurrentGroupRow(const TContactStore& store);
// The live group at a path ("A/B", names escaped as in JoinGroupPath), or -1.
int FindGroupByPath(const TContactStore& store, const QString& path);

} // namespace nimbrel
