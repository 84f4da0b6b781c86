#pragma once
// One two-way sync of the address book with its CardDAV address book.
//
//  1. What changed on the server: a sync-collection report from the stored
//     token, or (when the server has none) every ETag compared with the ones
//     last seen; the changed cards are fetched in full. Nothing local changes
//     while replies are read, so a reply cut off or malformed changes nothing.
//  2. Applied in one go, without waiting on the network: new cards become
//     contacts (groups from CATEGORIES), a card changed on the server merges
//     with the contact against the card as last synced (a cell changed on
//     both sides keeps the local value, the server's version becomes a
//     conflict copy through the store's merge), a card removed on the server
//     removes the contact unless it was edited here since. The store is saved.
//  3. What changed here goes up: PUT with If-Match (If-None-Match for new
//     cards), with the card's properties that no field takes written back as
//     the server had them; DELETE with If-Match. A 412 fetches the card,
//     merges and tries once more.
// A cancel (the lock) between the steps stops the sync; what the server
// confirmed so far is kept in "Sync.dat", so the next sync goes on from there.

#include "sync/carddav/DavClient.h"
#include "sync/carddav/SyncState.h"

#include <QString>

#include <functional>

namespace nimbrel {
class TContactStore;
} // namespace nimbrel

namespace nimbrel::carddav {

struct SyncPreview {
    int paired = 0; // cards on both sides that are the same contact (by UID, then by name)
    int up = 0; // contacts only here
    int down = 0; // cards only on the server
};

struct SyncReport {
    bool firstSync = false;
    bool declined = false; // the first sync's preview was not confirmed: nothing was written
    SyncPreview preview; // of a first sync
    int added = 0; // contacts made from server cards
    int updated = 0; // contacts changed by server cards
    int removed = 0; // contacts removed because the server removed their card
    int conflicts = 0; // conflict copies made
    int uploaded = 0; // cards written to the server
    int deleted = 0; // cards removed from the server
};

struct SyncOptions {
    QString statePath; // "Sync.dat"
    QString keyArgument; // password salt
    QString sessionKey;
    // Asked before a first sync with cards on both sides writes anything.
    std::function<bool(const SyncPreview&)> confirmFirstSync;
    // Progress of the upload: done, total.
    std::function<void(int, int)> progress;
    // Progress of the download of changed cards (the whole address book at a
    // first sync): fetched, total.
    std::function<void(int, int)> downloadProgress;
};

// Runs one sync of the open store. Throws DavError (server refused or
// unreachable, malformed reply, cancelled) or DataTableError (the store or
// "Sync.dat" cannot be written); "Sync.dat" then keeps the last state that
// the server and the store agree on, and state.lastError the message.
SyncReport RunSync(TContactStore& store, SyncState& state, DavClient& client, const SyncOptions& options);

// The account as DavClient takes it.
DavAccount AccountOf(const SyncState& state);

// One line for the user: "上传 N 条，下载 M 条…".
QString SyncSummary(const SyncReport& report);

} // namespace nimbrel::carddav
