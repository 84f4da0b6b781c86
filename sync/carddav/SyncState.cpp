/*
 * Turns a SyncState into one encrypted table and back: the account and sync position go into
 * property cells, and each card becomes a row. Loading and saving share MakeTable and the index
 * constants, so key, mode and layout must match on both sides. A save writes a new table from the
 * state in memory, so callers load the state, change it and save it as a whole.
 */
#include "sync/carddav/SyncState.h"

#include "core/DataTable.h"

#include <QFileInfo>

namespace nimbrel::carddav {

namespace {

// Property cells of the table.
namespace Prop {
// These positions are the stored layout. A renumbered cell would make an existing file load with
// its values swapped, while one added at the end reads as empty from a file that lacks it.
constexpr int Address = 0;
constexpr int User = 1;
constexpr int Password = 2;
constexpr int Fingerprint = 3;
constexpr int Collection = 4;
constexpr int Token = 5;
constexpr int LastSync = 6;
constexpr int LastError = 7;
constexpr int Unconfirmed = 8;
constexpr int Count = 9;
} // namespace Prop

// Columns of a card row.
namespace Col {
constexpr int Uid = 0;
constexpr int Href = 1;
constexpr int Etag = 2;
constexpr int Group = 3;
constexpr int Kept = 4;
// The schema fields come last, so field f sits in column FirstField + f: field 0 in column 5,
// field 3 in column 8.
constexpr int FirstField = 5;
constexpr int Count = FirstField + SchemaFieldCount;
} // namespace Col

// Kept lines and group names never hold a line break of their own (content
// lines are unfolded), so one per line.
QString JoinLines(const QStringList& lines)
{
    return lines.join(u'\n');
}
// Splitting an empty text would give a list with one empty line, so it is caught here and an empty
// list survives a save and a load.
QStringList SplitLines(const QString& text)
{
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

std::unique_ptr<TDataTable> MakeTable(const QString& keyArgument, const QString& sessionKey)
{
    auto table = std::make_unique<TDataTable>(keyArgument, ColumnSet{});
    table->SetMode(TableMode::Encrypted);
    table->SetKeyText(sessionKey);
    return table;
}

} // namespace

// A linear search, because the hash is keyed by UID. The pointer leads into the hash and must not
// be kept across a change to it; null means no card has this href.
const SyncedCard* SyncState::ByHref(const QString& href) const
{
    for (const SyncedCard& card : cards)
        if (card.href == href)
            return &card;
    return nullptr;
}

SyncState LoadSyncState(const QString& path, const QString& keyArgument, const QString& sessionKey)
{
    SyncState state;
    if (!QFileInfo::exists(path))
        return state;
    const auto table = MakeTable(keyArgument, sessionKey);
    table->Load(path);
    auto prop = [&](int i) { return i < table->GetPropCount() ? table->PropData(i).text : QString(); };
    state.address = prop(Prop::Address);
    state.user = prop(Prop::User);
    state.password = prop(Prop::Password);
    state.fingerprint = prop(Prop::Fingerprint);
    state.collection = prop(Prop::Collection);
    state.token = prop(Prop::Token);
    state.lastSync = QDateTime::fromString(prop(Prop::LastSync), Qt::ISODateWithMs);
    state.lastError = prop(Prop::LastError);
    state.unconfirmed = SplitLines(prop(Prop::Unconfirmed));
    state.cards.reserve(table->GetItemCount());
    for (int r = 0; r < table->GetItemCount(); ++r) {
        const TRow* row = table->GetItem(r);
        SyncedCard card;
        card.uid = row->Text(Col::Uid);
        card.href = row->Text(Col::Href);
        card.etag = row->Text(Col::Etag);
        card.group = SplitLines(row->Text(Col::Group));
        card.kept = SplitLines(row->Text(Col::Kept));
        for (int f = 0; f < SchemaFieldCount; ++f)
            card.fields[size_t(f)] = row->Text(Col::FirstField + f);
        // A row without a UID is dropped, and of two rows with the same UID the later one wins.
        if (!card.uid.isEmpty())
            state.cards.insert(card.uid, card);
    }
    return state;
}

void SaveSyncState(const SyncState& state, const QString& path, const QString& keyArgument, const QString& sessionKey)
{
    const auto table = MakeTable(keyArgument, sessionKey);
    table->Init(0, Col::Count);
    table->SetPropCount(Prop::Count);
    table->GetProp(Prop::Address).SetText(state.address);
    table->GetProp(Prop::User).SetText(state.user);
    table->GetProp(Prop::Password).SetText(state.password);
    table->GetProp(Prop::Fingerprint).SetText(state.fingerprint);
    table->GetProp(Prop::Collection).SetText(state.collection);
    table->GetProp(Prop::Token).SetText(state.token);
    table->GetProp(Prop::LastSync).SetText(state.lastSync.isValid() ? state.lastSync.toString(Qt::ISODateWithMs) : QString());
    table->GetProp(Prop::LastError).SetText(state.lastError);
    table->GetProp(Prop::Unconfirmed).SetText(JoinLines(state.unconfirmed));
    for (const SyncedCard& card : state.cards) {
        QStringList values;
        values.reserve(Col::Count);
        // The order must follow Col, with the schema fields after these five values.
        values << card.uid << card.href << card.etag << JoinLines(card.group) << JoinLines(card.kept);
        for (const QString& f : card.fields)
            values << f;
        table->InitData(values);
    }
    table->SaveAs(path);
}

} // namespace nimbrel::carddav
