#include "sync/carddav/SyncEngine.h"

#include "contacts/ContactStore.h"
#include "contacts/VCard.h"
#include "contacts/VCardMapping.h"
#include "core/FormatLimits.h"
#include "core/StoreMerge.h"

#include <QCryptographicHash>
#include <QSet>
#include <QUuid>

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace nimbrel::carddav {

namespace {

using Fields = std::array<QString, SchemaFieldCount>;

constexpr int kUploadBatch = 64;

Fields FieldsOf(const TRow& row)
{
    Fields f;
    for (int i = 0; i < SchemaFieldCount; ++i)
        f[size_t(i)] = row.Text(ContactCol::FirstField + i);
    return f;
}

// A content line as it goes back to the server: the value was decoded to
// text by the reader, so the parameters that described its old encoding go.
QString LineOf(const VCardProperty& p)
{
    QString head = p.group.isEmpty() ? p.name : p.group + u'.' + p.name;
    QList<std::pair<QString, QStringList>> params;
    for (const auto& param : p.params) {
        const QString& name = param.first;
        if (!p.binary && (name == QLatin1String("ENCODING") || name == QLatin1String("CHARSET")))
            continue;
        auto it = std::find_if(params.begin(), params.end(), [&name](const auto& e) { return e.first == name; });
        if (it == params.end())
            params.append({name, {param.second}});
        else
            it->second << param.second;
    }
    for (const auto& [name, values] : params) {
        QString joined = values.join(u',');
        if (joined.contains(u':') || joined.contains(u';'))
            joined = u'"' + joined + u'"';
        head += u';' + name + (joined.isEmpty() ? QString() : u'=' + joined);
    }
    return head + u':' + p.value;
}

struct ServerCard {
    QString href;
    QString etag;
    CardContact contact;
    QStringList kept;
};

// Reads a card off the server. Properties are taken in order while each adds
// something to a field of its own; one that no field takes, a second value
// that would only go to 备注, or a repeat is kept as a line and written back
// unchanged, so a sync never strips what a phone stored.
ServerCard ParseServerCard(const RemoteCard& remote)
{
    VCardReader reader(remote.data);
    VCardReader::Item item;
    if (!reader.Next(item) || !item.error.isEmpty())
        throw DavError(DavFailure::Malformed,
                       remote.href
                           + (item.error.isEmpty() ? QString() : QStringLiteral("（") + item.error + QStringLiteral("）")));
    ServerCard out;
    out.href = remote.href;
    out.etag = remote.etag;
    VCard taken;
    taken.number = item.card.number;
    taken.version = item.card.version;
    CardContact current = ContactFromCard(taken);
    const int note = 35 - ContactCol::FirstField;
    for (const VCardProperty& p : item.card.properties) {
        static const QStringList kRewritten = {QStringLiteral("VERSION"),   QStringLiteral("PRODID"), QStringLiteral("REV"),
                                               QStringLiteral("UID"),       QStringLiteral("FN"),     QStringLiteral("N"),
                                               QStringLiteral("CATEGORIES")};
        if (kRewritten.contains(p.name)) {
            taken.properties.push_back(p);
            current = ContactFromCard(taken);
            continue;
        }
        taken.properties.push_back(p);
        CardContact next = ContactFromCard(taken);
        const bool noField = next.unmapped.size() > current.unmapped.size();
        const bool nothing = next.fields == current.fields;
        const bool onlyNote = p.name != QLatin1String("NOTE") && next.fields[note] != current.fields[note];
        if (noField || nothing || onlyNote) {
            taken.properties.pop_back();
            out.kept << LineOf(p);
            continue;
        }
        current = std::move(next);
    }
    // A field beyond the table's limit would leave an address book that no
    // longer opens: such a card is refused like an unreadable one.
    if (const qsizetype longest = LongestCellText(current); longest > limits::kMaxCellChars)
        throw DavError(DavFailure::Malformed,
                       remote.href
                           + QStringLiteral("（一个字段长 %1 个字符，超过上限 %2 个）").arg(longest).arg(limits::kMaxCellChars));
    out.contact = std::move(current);
    return out;
}

QByteArray CardBytes(const TRow& row, const QStringList& group, const QStringList& kept)
{
    QByteArray out;
    VCardWriter writer(out);
    WriteContactCard(writer, row, group, VCardVersion::V3);
    const QByteArray end = QByteArrayLiteral("END:VCARD\r\n");
    if (out.endsWith(end))
        out.chop(end.size());
    for (const QString& line : kept) {
        const qsizetype colon = line.indexOf(u':');
        writer.Line(line.left(colon).toUtf8(), line.mid(colon + 1));
    }
    out += end;
    return out;
}

// The resource name of a new card: its UUID when it has one, else a new one.
QString FileNameFor(const QString& uid)
{
    QString id = uid;
    if (id.startsWith(QLatin1String("urn:uuid:")))
        id = id.mid(9);
    if (QUuid::fromString(id).isNull())
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return id + QStringLiteral(".vcf");
}

class Engine {
public:
    Engine(TContactStore& store, SyncState& state, DavClient& client, const SyncOptions& options)
        : m_store(store), m_table(*store.Table()), m_state(state), m_client(client), m_options(options)
    {}

    SyncReport Run();

private:
    void IndexLocal();
    QStringList GroupOf(int row);
    int EnsureGroup(const QStringList& path);
    void MoveTo(TRow& row, const QStringList& path);
    int AddContact(const ServerCard& card);
    void SetField(TRow& row, int column, const QString& value);
    bool Merge(TRow& row, const Fields* base, const QStringList* baseGroup, const ServerCard& card);
    void ConflictCopy(const TRow& row, const ServerCard& card, const std::vector<int>& columns);
    void Apply(const std::vector<ServerCard>& cards, const QStringList& removed, bool firstSync);
    void Upload();
    void AdvanceToken();
    void Record(const ServerCard& card)
    {
        SyncedCard& rec = m_state.cards[card.contact.uid];
        rec.uid = card.contact.uid;
        rec.href = card.href;
        rec.etag = card.etag;
        rec.fields = card.contact.fields;
        rec.group = card.contact.groupPath;
        rec.kept = card.kept;
    }
    void CheckRunning() const
    {
        if (m_client.Cancelled() || !m_store.IsOpen() || m_store.Table() != &m_table)
            throw DavError(DavFailure::Cancelled, {});
    }

    TContactStore& m_store;
    TDataTable& m_table;
    SyncState& m_state;
    DavClient& m_client;
    const SyncOptions& m_options;
    QUrl m_collection;
    SyncReport m_report;
    QHash<QString, int> m_byUid; // UID -> contact row (a live one before a deleted one)
    QHash<int, QStringList> m_groupPaths; // parent row -> path
    QHash<int, int> m_children; // parent row -> number of children
    std::uint32_t m_mergeCounter = 0;
    QStringList m_created; // hrefs of the cards this sync put up new
};

void Engine::IndexLocal()
{
    m_byUid.clear();
    m_children.clear();
    m_groupPaths.clear();
    for (int r = 0; r < m_table.GetItemCount(); ++r) {
        const TRow* row = m_table.GetItem(r);
        ++m_children[static_cast<int>(row->Value(NodeCol::Parent))];
        if (row->Value(NodeCol::Kind) != NodeKind::Item)
            continue;
        const QString uid = row->Text(kContactUidColumn);
        if (uid.isEmpty())
            continue;
        const auto it = m_byUid.constFind(uid);
        if (it == m_byUid.constEnd() || (!m_store.IsLiveNode(it.value()) && m_store.IsLiveNode(r)))
            m_byUid.insert(uid, r);
    }
}

QStringList Engine::GroupOf(int row)
{
    const int parent = static_cast<int>(m_table.GetItem(row)->Value(NodeCol::Parent));
    const auto it = m_groupPaths.constFind(parent);
    if (it != m_groupPaths.constEnd())
        return it.value();
    QStringList path;
    int p = parent;
    for (int steps = 0; p >= 0 && p < m_table.GetItemCount() && steps < m_table.GetItemCount(); ++steps) {
        const TRow* g = m_table.GetItem(p);
        path.prepend(g->Text(NodeCol::Text));
        p = static_cast<int>(g->Value(NodeCol::Parent));
    }
    m_groupPaths.insert(parent, path);
    return path;
}

int Engine::EnsureGroup(const QStringList& path)
{
    int parent = -1;
    for (const QString& name : path) {
        int found = -1;
        for (int r = 0; r < m_table.GetItemCount() && found < 0; ++r) {
            const TRow* row = m_table.GetItem(r);
            if (row->Value(NodeCol::Kind) == NodeKind::Group && row->Value(NodeCol::Parent) == parent
                && row->Text(NodeCol::Text) == name && m_store.IsLiveNode(r))
                found = r;
        }
        if (found < 0) {
            std::unique_ptr<TRow> row = NewContactRow(name, m_children[parent]++);
            row->GetItem(NodeCol::Kind).SetValue(NodeKind::Group);
            row->GetItem(NodeCol::Parent).SetValue(parent);
            found = m_table.AddItem(std::move(row))->GetIndex();
        }
        parent = found;
    }
    return parent;
}

void Engine::MoveTo(TRow& row, const QStringList& path)
{
    const int parent = EnsureGroup(path);
    if (row.Value(NodeCol::Parent) == parent)
        return;
    row.GetItem(NodeCol::Parent).SetValue(parent);
    row.GetItem(NodeCol::Order).SetValue(m_children[parent]++);
    m_groupPaths.clear();
}

void Engine::SetField(TRow& row, int column, const QString& value)
{
    row.GetItem(column).SetText(value);
    if (column == NodeCol::Name)
        row.GetItem(NodeCol::Text).SetText(value);
}

int Engine::AddContact(const ServerCard& card)
{
    const int parent = EnsureGroup(card.contact.groupPath);
    QString name = card.contact.Field(NodeCol::Name);
    std::unique_ptr<TRow> row = NewContactRow(name, m_children[parent]++);
    row->GetItem(NodeCol::Parent).SetValue(parent);
    for (int i = 0; i < SchemaFieldCount; ++i)
        if (!card.contact.fields[size_t(i)].isEmpty())
            row->GetItem(ContactCol::FirstField + i).SetText(card.contact.fields[size_t(i)]);
    row->GetItem(kContactUidColumn).SetText(card.contact.uid);
    const int index = m_table.AddItem(std::move(row))->GetIndex();
    m_byUid.insert(card.contact.uid, index);
    return index;
}

// Without a base (the first sync pairs two contacts) a field empty on one
// side takes the other side's value, and only two different values conflict.
bool Engine::Merge(TRow& row, const Fields* base, const QStringList* baseGroup, const ServerCard& card)
{
    std::vector<int> conflicts;
    bool changed = false;
    for (int i = 0; i < SchemaFieldCount; ++i) {
        const int column = ContactCol::FirstField + i;
        const QString local = row.Text(column);
        const QString& server = card.contact.fields[size_t(i)];
        if (server == local)
            continue;
        const bool serverChanged = base ? server != (*base)[size_t(i)] : !server.isEmpty();
        const bool localChanged = base ? local != (*base)[size_t(i)] : !local.isEmpty();
        if (!serverChanged)
            continue;
        if (!localChanged) {
            SetField(row, column, server);
            changed = true;
        } else {
            conflicts.push_back(column);
        }
    }
    const QStringList localGroup = GroupOf(row.GetIndex());
    if (card.contact.groupPath != localGroup && (!baseGroup || *baseGroup == localGroup)) {
        MoveTo(row, card.contact.groupPath);
        changed = true;
    }
    if (!conflicts.empty())
        ConflictCopy(row, card, conflicts);
    return changed || !conflicts.empty();
}

// The identity of the conflict copy of this server card version against this
// contact: every device whose store holds the contact and meets the same card
// makes the same row, so that the store merge folds their copies into one.
RowId ConflictCopyId(const ServerCard& card, const RowId& contact)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof(RowId));
    auto feed = [&state](const QString& text) {
        const QByteArray bytes = text.toUtf8();
        const auto size = static_cast<std::uint64_t>(bytes.size());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&size), sizeof size);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size());
    };
    feed(QStringLiteral("conflict copy"));
    feed(card.contact.uid);
    feed(card.href);
    feed(card.etag);
    crypto_generichash_update(&state, contact.data(), contact.size());
    RowId id{};
    crypto_generichash_final(&state, id.data(), id.size());
    return id;
}

// Both sides changed these cells. The server's version goes into the store's
// merge as a change the table has not seen, older than ours: the local value
// stays and the merge keeps the server's card as a conflict copy beside it.
void Engine::ConflictCopy(const TRow& row, const ServerCard& card, const std::vector<int>& columns)
{
    const QByteArray digest = QCryptographicHash::hash(m_collection.toString().toUtf8(), QCryptographicHash::Sha256);
    RowId server{};
    std::memcpy(&server, digest.constData(), std::min(sizeof(server), static_cast<std::size_t>(digest.size())));
    if (m_mergeCounter == 0) {
        const TableChunk now = ChunkOf(m_table, false);
        for (std::size_t i = 0; i < now.writers.size() && i < now.seen.size(); ++i)
            if (now.writers[i] == server)
                m_mergeCounter = now.seen[i];
    }
    ++m_mergeCounter;
    TableChunk chunk;
    chunk.writers = {server};
    chunk.seen = {m_mergeCounter};
    chunk.columnCount = m_table.GetColumnCount();
    ChunkRow theirs;
    theirs.id = row.GetId();
    theirs.time = 0;
    theirs.count = row.GetItemCount();
    auto cell = [&](int index, const CellData& data, bool changed) {
        ChunkCell c;
        c.index = index;
        c.counter = changed ? m_mergeCounter : 0;
        c.data = data;
        theirs.cells.push_back(std::move(c));
    };
    const bool nameConflict = std::find(columns.begin(), columns.end(), NodeCol::Name) != columns.end();
    cell(NodeCol::Order, row.Data(NodeCol::Order), false);
    cell(NodeCol::Text, CellData{card.contact.Field(NodeCol::Name), CellKind::Text}, nameConflict);
    cell(NodeCol::Kind, row.Data(NodeCol::Kind), false);
    cell(NodeCol::Deleted, row.Data(NodeCol::Deleted), false);
    for (int i = 0; i < SchemaFieldCount; ++i) {
        const int column = ContactCol::FirstField + i;
        const bool changed = std::find(columns.begin(), columns.end(), column) != columns.end();
        cell(column, CellData{card.contact.fields[size_t(i)], CellKind::Text}, changed);
    }
    theirs.conflictCopyId = ConflictCopyId(card, row.GetId());
    chunk.rows.push_back(std::move(theirs));
    const MergeReport merged = MergeChunk(m_table, chunk, LayoutOf(StoreKind::AddressBook));
    m_report.conflicts += merged.conflictCopies;
}

void Engine::Apply(const std::vector<ServerCard>& cards, const QStringList& removed, bool firstSync)
{
    IndexLocal();
    QHash<QString, int> byName; // live contacts no synced card stands for, by name
    if (firstSync) {
        for (int r = 0; r < m_table.GetItemCount(); ++r) {
            const TRow* row = m_table.GetItem(r);
            if (row->Value(NodeCol::Kind) == NodeKind::Item && m_store.IsLiveNode(r)
                && !m_state.cards.contains(row->Text(kContactUidColumn)) && !byName.contains(row->Text(NodeCol::Name)))
                byName.insert(row->Text(NodeCol::Name), r);
        }
    }
    for (const ServerCard& card : cards) {
        const SyncedCard* rec = m_state.cards.contains(card.contact.uid) ? &m_state.cards[card.contact.uid] : nullptr;
        int row = m_byUid.value(card.contact.uid, -1);
        if (row < 0 && !rec) {
            row = byName.value(card.contact.Field(NodeCol::Name), -1);
            if (row >= 0) {
                byName.remove(card.contact.Field(NodeCol::Name));
                m_table.GetItem(row)->GetItem(kContactUidColumn).SetText(card.contact.uid);
                m_byUid.insert(card.contact.uid, row);
            }
        } else if (row >= 0) {
            byName.remove(m_table.GetItem(row)->Text(NodeCol::Name));
        }
        if (row < 0) {
            AddContact(card);
            ++m_report.added;
        } else if (!m_store.IsLiveNode(row)) {
            // Removed here, changed on the server: the edit wins and the
            // contact comes back with the server's card.
            TRow& r = *m_table.GetItem(row);
            r.GetItem(NodeCol::Deleted).SetAsBool(false);
            for (int i = 0; i < SchemaFieldCount; ++i)
                if (r.Text(ContactCol::FirstField + i) != card.contact.fields[size_t(i)])
                    SetField(r, ContactCol::FirstField + i, card.contact.fields[size_t(i)]);
            if (!m_store.IsLiveNode(row)) {
                r.GetItem(NodeCol::Parent).SetValue(-1);
                MoveTo(r, card.contact.groupPath);
            }
            ++m_report.updated;
        } else if (Merge(*m_table.GetItem(row), rec ? &rec->fields : nullptr, rec ? &rec->group : nullptr, card)) {
            ++m_report.updated;
        }
        Record(card);
    }
    for (const QString& href : removed) {
        const SyncedCard* rec = m_state.ByHref(href);
        if (!rec)
            continue;
        const QString uid = rec->uid;
        const int row = m_byUid.value(uid, -1);
        if (row >= 0 && m_store.IsLiveNode(row)) {
            TRow& r = *m_table.GetItem(row);
            if (FieldsOf(r) == rec->fields && GroupOf(row) == rec->group) {
                r.GetItem(NodeCol::Deleted).SetAsBool(true);
                ++m_report.removed;
            }
            // Edited here since: it stays and goes up again as a new card.
        }
        m_state.cards.remove(uid);
    }
    // Every contact that goes up needs its UID in the store first. A conflict
    // copy's comes from its identity, which every device that made the same
    // copy shares, so that they upload one card, not one each; a copy the
    // store merge made carries its contact's UID and gets its own here, so
    // that it goes up as a card of its own.
    m_store.GiveConflictCopiesOwnUids();
    for (int r = 0; r < m_table.GetItemCount(); ++r) {
        TRow* row = m_table.GetItem(r);
        if (row->Value(NodeCol::Kind) == NodeKind::Item && row->Text(kContactUidColumn).isEmpty() && m_store.IsLiveNode(r))
            row->GetItem(kContactUidColumn).SetText(NewContactUid(*row));
    }
    m_store.SaveStore();
}

void Engine::Upload()
{
    IndexLocal();
    // What goes up is taken from the rows now: the program keeps running
    // while the replies come, and what was sent is the new base.
    struct Job {
        QString uid;
        Fields fields;
        QStringList group;
        HttpRequest request;
        bool remove;
    };
    std::vector<Job> jobs;
    QSet<QString> live;
    for (int r = 0; r < m_table.GetItemCount(); ++r) {
        const TRow* row = m_table.GetItem(r);
        if (row->Value(NodeCol::Kind) != NodeKind::Item || !m_store.IsLiveNode(r))
            continue;
        const QString uid = row->Text(kContactUidColumn);
        if (live.contains(uid))
            continue; // a second live row with the same UID: the first one is the card
        live.insert(uid);
        const QStringList group = GroupOf(r);
        const auto it = m_state.cards.constFind(uid);
        if (it != m_state.cards.constEnd() && it->fields == FieldsOf(*row) && it->group == group)
            continue;
        HttpRequest put;
        put.method = "PUT";
        put.body = CardBytes(*row, group, it != m_state.cards.constEnd() ? it->kept : QStringList());
        put.headers = {{"Content-Type", "text/vcard; charset=utf-8"}};
        if (it != m_state.cards.constEnd()) {
            put.url = m_client.UrlOf(m_collection, it->href);
            put.headers.append(std::pair<QByteArray, QByteArray>("If-Match", it->etag.toUtf8()));
        } else {
            put.url = m_collection.resolved(QUrl(FileNameFor(uid)));
            put.headers.append(std::pair<QByteArray, QByteArray>("If-None-Match", "*"));
        }
        jobs.push_back(Job{uid, FieldsOf(*row), group, std::move(put), false});
    }
    for (const SyncedCard& rec : std::as_const(m_state.cards)) {
        if (live.contains(rec.uid))
            continue;
        HttpRequest del;
        del.method = "DELETE";
        del.url = m_client.UrlOf(m_collection, rec.href);
        del.headers = {{"If-Match", rec.etag.toUtf8()}};
        jobs.push_back(Job{rec.uid, {}, {}, std::move(del), true});
    }
    const int total = static_cast<int>(jobs.size());
    std::vector<Job> retry;
    for (int from = 0; from < total; from += kUploadBatch) {
        CheckRunning();
        const int to = std::min(total, from + kUploadBatch);
        std::vector<HttpRequest> batch;
        for (int i = from; i < to; ++i)
            batch.push_back(jobs[size_t(i)].request);
        const std::vector<HttpReply> replies = m_client.SendAll(batch);
        CheckRunning();
        for (int i = from; i < to; ++i) {
            const Job& job = jobs[size_t(i)];
            const HttpReply& reply = replies[size_t(i - from)];
            if (job.remove) {
                if (reply.status == 412)
                    continue; // changed on the server since: the next sync brings the edit back
                if (reply.status != 404 && (reply.status < 200 || reply.status >= 300))
                    throw DavError(DavFailure::Refused, job.request.url.toDisplayString(QUrl::RemoveUserInfo), reply.status);
                m_state.cards.remove(job.uid);
                ++m_report.deleted;
                continue;
            }
            if (reply.status == 412) {
                retry.push_back(job);
                continue;
            }
            if (reply.status < 200 || reply.status >= 300)
                throw DavError(DavFailure::Refused, job.request.url.toDisplayString(QUrl::RemoveUserInfo), reply.status);
            SyncedCard& rec = m_state.cards[job.uid];
            const QStringList kept = rec.kept;
            rec.uid = job.uid;
            rec.href = DavClient::NormalHref(m_collection, job.request.url.path());
            if (job.request.headers.contains(std::pair<QByteArray, QByteArray>("If-None-Match", "*")))
                m_created << rec.href;
            rec.etag = QString::fromUtf8(reply.etag); // empty: the next sync fetches it once
            rec.fields = job.fields;
            rec.group = job.group;
            rec.kept = kept;
            ++m_report.uploaded;
        }
        if (m_options.progress)
            m_options.progress(to, total);
    }
    if (retry.empty())
        return;
    // Changed on the server meanwhile: fetch, merge, and write once more.
    QStringList hrefs;
    for (const Job& job : retry)
        hrefs << DavClient::NormalHref(m_collection, job.request.url.path());
    const std::vector<RemoteCard> fetched = m_client.FetchCards(m_collection, hrefs);
    CheckRunning();
    std::vector<ServerCard> cards;
    cards.reserve(fetched.size());
    for (const RemoteCard& remote : fetched)
        cards.push_back(ParseServerCard(remote));
    IndexLocal();
    for (ServerCard& card : cards) {
        Job* job = nullptr;
        for (Job& j : retry)
            if (DavClient::NormalHref(m_collection, j.request.url.path()) == card.href)
                job = &j;
        const int row = job ? m_byUid.value(job->uid, -1) : -1;
        if (row < 0 || !m_store.IsLiveNode(row))
            continue; // removed here meanwhile: the next sync settles it
        card.contact.uid = job->uid; // the href is ours; the card stays the contact's
        const auto it = m_state.cards.constFind(job->uid);
        const SyncedCard* rec = it != m_state.cards.constEnd() ? &*it : nullptr;
        Merge(*m_table.GetItem(row), rec ? &rec->fields : nullptr, rec ? &rec->group : nullptr, card);
        Record(card);
        job->fields = FieldsOf(*m_table.GetItem(row));
        job->group = GroupOf(row);
        job->request.body = CardBytes(*m_table.GetItem(row), job->group, card.kept);
    }
    m_store.SaveStore();
    std::vector<HttpRequest> again;
    std::vector<const Job*> againJobs;
    for (const Job& job : retry) {
        const auto it = m_state.cards.constFind(job.uid);
        if (it == m_state.cards.constEnd())
            continue; // gone from the server as well: the next sync puts it up as new
        HttpRequest put = job.request;
        put.headers = {{"Content-Type", "text/vcard; charset=utf-8"}, {"If-Match", it->etag.toUtf8()}};
        again.push_back(std::move(put));
        againJobs.push_back(&job);
    }
    const std::vector<HttpReply> replies = m_client.SendAll(again);
    CheckRunning();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const Job& job = *againJobs[i];
        if (replies[i].status < 200 || replies[i].status >= 300)
            throw DavError(DavFailure::Refused, job.request.url.toDisplayString(QUrl::RemoveUserInfo), replies[i].status);
        SyncedCard& rec = m_state.cards[job.uid];
        rec.etag = QString::fromUtf8(replies[i].etag);
        rec.fields = job.fields;
        rec.group = job.group;
        ++m_report.uploaded;
    }
}

// After an upload the token still stands before it, so the next sync would
// read this device's own cards again. The token moves past them when the
// server changed nothing else meanwhile; otherwise it stays and the cards
// made here are checked by the next sync.
void Engine::AdvanceToken()
{
    if (m_state.token.isEmpty() || (m_report.uploaded == 0 && m_report.deleted == 0))
        return;
    const std::optional<DavClient::Changes> changes = m_client.SyncCollection(m_collection, m_state.token);
    bool onlyOurs = changes.has_value();
    QSet<QString> seen;
    if (changes) {
        for (const RemoteCard& card : changes->changed) {
            seen.insert(card.href);
            const SyncedCard* rec = m_state.ByHref(card.href);
            onlyOurs = onlyOurs && rec && !rec->etag.isEmpty() && rec->etag == card.etag;
        }
        for (const QString& href : changes->removed)
            onlyOurs = onlyOurs && !m_state.ByHref(href);
        for (const QString& href : std::as_const(m_created))
            onlyOurs = onlyOurs && seen.contains(href);
    }
    if (onlyOurs)
        m_state.token = changes->token;
    else
        m_state.unconfirmed << m_created;
}

SyncReport Engine::Run()
{
    if (m_state.collection.isEmpty()) {
        m_state.collection = m_client.Discover().toString();
    }
    m_collection = QUrl(m_state.collection);
    CheckRunning();

    // 1. What changed on the server; nothing local changes yet.
    const bool firstSync = m_state.cards.empty() && m_state.token.isEmpty();
    std::vector<RemoteCard> changed;
    QStringList removed;
    bool full = m_state.token.isEmpty();
    QString token;
    std::optional<DavClient::Changes> changes = m_client.SyncCollection(m_collection, m_state.token);
    if (!changes && !m_state.token.isEmpty()) {
        full = true; // the server forgot the token: start over from the whole list
        changes = m_client.SyncCollection(m_collection, {});
    }
    if (changes) {
        changed = std::move(changes->changed);
        removed = changes->removed;
        token = changes->token;
    } else {
        changed = m_client.ListCards(m_collection);
        full = true;
    }
    // A report from a token leaves out cards made after it and removed
    // again; cards this device put up after its token are checked in a full
    // listing instead.
    if (!full) {
        QSet<QString> mentioned(removed.begin(), removed.end());
        for (const RemoteCard& card : changed)
            mentioned.insert(card.href);
        const bool unseen = std::any_of(m_state.unconfirmed.begin(), m_state.unconfirmed.end(),
                                        [&](const QString& href) { return !mentioned.contains(href); });
        if (unseen) {
            changed = m_client.ListCards(m_collection);
            full = true;
        }
    }
    if (full) {
        QSet<QString> present;
        for (const RemoteCard& card : changed)
            present.insert(card.href);
        removed.clear();
        for (const SyncedCard& rec : std::as_const(m_state.cards))
            if (!present.contains(rec.href))
                removed << rec.href;
    }
    QHash<QString, QString> knownEtag;
    for (const SyncedCard& rec : std::as_const(m_state.cards))
        knownEtag.insert(rec.href, rec.etag);
    QStringList fetch;
    for (const RemoteCard& card : changed)
        if (!knownEtag.contains(card.href) || knownEtag.value(card.href) != card.etag || card.etag.isEmpty())
            fetch << card.href;
    std::vector<ServerCard> cards;
    if (!fetch.isEmpty()) {
        const std::vector<RemoteCard> fetched = m_client.FetchCards(m_collection, fetch, m_options.downloadProgress);
        cards.reserve(fetched.size());
        for (const RemoteCard& remote : fetched) {
            ServerCard card = ParseServerCard(remote);
            if (card.contact.uid.isEmpty()) {
                // A card without UID is known by its href.
                const SyncedCard* rec = m_state.ByHref(card.href);
                card.contact.uid = rec ? rec->uid : QStringLiteral("urn:nimbrel-href:") + card.href;
            }
            cards.push_back(std::move(card));
        }
    }
    CheckRunning();

    // 2. The first sync with contacts on both sides shows what it will do.
    if (firstSync) {
        m_report.firstSync = true;
        IndexLocal();
        QSet<QString> names;
        int local = 0;
        for (int r = 0; r < m_table.GetItemCount(); ++r) {
            const TRow* row = m_table.GetItem(r);
            if (row->Value(NodeCol::Kind) == NodeKind::Item && m_store.IsLiveNode(r)) {
                ++local;
                names.insert(row->Text(NodeCol::Name));
            }
        }
        for (const ServerCard& card : cards) {
            const int row = m_byUid.value(card.contact.uid, -1);
            const bool paired = (row >= 0 && m_store.IsLiveNode(row)) || names.contains(card.contact.Field(NodeCol::Name));
            ++(paired ? m_report.preview.paired : m_report.preview.down);
        }
        m_report.preview.up = std::max(0, local - m_report.preview.paired);
        if (local > 0 && !cards.empty() && m_options.confirmFirstSync && !m_options.confirmFirstSync(m_report.preview)) {
            m_report.declined = true;
            return m_report;
        }
        CheckRunning();
    }

    // 3. Applied in one go, then saved.
    Apply(cards, removed, firstSync);
    m_state.token = token;
    SaveSyncState(m_state, m_options.statePath, m_options.keyArgument, m_options.sessionKey);

    // 4. What changed here goes up.
    m_state.unconfirmed.clear();
    try {
        Upload();
        AdvanceToken();
    } catch (const std::exception& e) {
        m_state.unconfirmed << m_created;
        // A lock forgets the key: nothing is written after it. Otherwise what
        // the server confirmed is kept, so the next sync does not redo it.
        const auto* dav = dynamic_cast<const DavError*>(&e);
        if (dav && dav->kind() == DavFailure::Cancelled)
            throw;
        try {
            SaveSyncState(m_state, m_options.statePath, m_options.keyArgument, m_options.sessionKey);
        } catch (...) {}
        throw;
    }
    return m_report;
}

} // namespace

DavAccount AccountOf(const SyncState& state)
{
    DavAccount account;
    account.url = QUrl(state.collection.isEmpty() ? state.address : state.collection);
    account.user = state.user;
    account.password = state.password;
    account.fingerprint = state.fingerprint;
    return account;
}

SyncReport RunSync(TContactStore& store, SyncState& state, DavClient& client, const SyncOptions& options)
{
    if (!store.IsOpen())
        throw std::logic_error("RunSync: the contact store is closed");
    try {
        Engine engine(store, state, client, options);
        SyncReport report = engine.Run();
        if (!report.declined) {
            state.lastSync = QDateTime::currentDateTime();
            state.lastError.clear();
            SaveSyncState(state, options.statePath, options.keyArgument, options.sessionKey);
        }
        return report;
    } catch (const DavError& e) {
        state.lastError = e.userMessage();
        throw;
    }
}

QString SyncSummary(const SyncReport& report)
{
    if (report.declined)
        return QStringLiteral("同步已取消，没有写入任何数据。");
    QString text =
        QStringLiteral("同步完成：上传 %1 条，下载 %2 条（新增 %3 条，更新 %4 条），本地删除 %5 条，服务器删除 %6 条。")
            .arg(report.uploaded)
            .arg(report.added + report.updated)
            .arg(report.added)
            .arg(report.updated)
            .arg(report.removed)
            .arg(report.deleted);
    if (report.conflicts > 0)
        text += QStringLiteral("两边都修改过的 %1 条保留了本机的内容，服务器的版本另存为冲突副本。").arg(report.conflicts);
    return text;
}

} // namespace nimbrel::carddav
