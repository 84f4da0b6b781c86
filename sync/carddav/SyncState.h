#pragma once
// "Sync.dat": what this device knows of its CardDAV account, sealed under the
// session key like the stores (the password change re-keys it). It lives in
// the per-device folder beside "Config.db", never in a folder other devices
// sync, because the ETags and the token describe what this device has seen.
//
// It holds the account (the server password only here, never in Config.db),
// the address book's URL and sync token, and per card: its href and ETag, the
// card's fields as last synced (the base of the three-way merge) and the
// properties no field takes, which every upload writes back unchanged.

#include "contacts/ContactSchema.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>

namespace nimbrel::carddav {

inline constexpr char kSyncFileName[] = "Sync.dat";

struct SyncedCard {
    QString uid;
    QString href;
    QString etag;
    std::array<QString, SchemaFieldCount> fields; // as last synced; index: column - 10
    QStringList group; // as last synced
    QStringList kept; // content lines without a field, as the server had them
};

struct SyncState {
    // The account.
    QString address; // as the user gave it (a server or an address book)
    QString user;
    QString password;
    QString fingerprint; // a confirmed self-signed certificate
    // What was found and seen.
    QString collection; // the address book's URL
    QString token; // sync-collection token; empty: compare ETags
    QDateTime lastSync; // of the last sync that completed
    QString lastError; // of the last sync that did not
    QHash<QString, SyncedCard> cards; // by UID
    // Cards put up after the token whose presence no report has shown yet:
    // the next sync lists the whole address book if a report leaves one out.
    QStringList unconfirmed;

    bool HasAccount() const { return !address.isEmpty(); }
    const SyncedCard* ByHref(const QString& href) const;
};

// Reads the file; a missing file gives an empty state. A file that exists but
// does not open under the key raises DataTableError and is left as it is.
SyncState LoadSyncState(const QString& path, const QString& keyArgument, const QString& sessionKey);
// Writes it atomically and owner-only; raises DataTableError on failure.
void SaveSyncState(const SyncState& state, const QString& path, const QString& keyArgument, const QString& sessionKey);

} // namespace nimbrel::carddav
