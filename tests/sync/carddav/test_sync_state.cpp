// "Sync.dat": sealed under the session key, whole after a reload, and moved
// to the new password by a password change like the stores.

#include "core/Config.h"
#include "core/CryptUtils.h"
#include "core/DataTable.h"
#include "core/Password.h"
#include "settings/PasswordChange.h"
#include "sync/carddav/SyncState.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nimbrel;
using namespace nimbrel::carddav;

namespace {

const QString kSalt = QStringLiteral("SyncStateSalt01");

// Builds a new, equal value on each call, so a test can save one and compare the reloaded state
// with another. The values are awkward on purpose: Chinese text, an etag with its quotes, a
// two-entry group, and kept lines holding colons and semicolons, which would show up any joining
// or splitting that loses data.
SyncState Sample()
{
    SyncState state;
    state.address = "https://dav.example.org/";
    state.user = "alice";
    state.password = "server-secret-77";
    state.fingerprint = "AB:CD";
    state.collection = "https://dav.example.org/alice/contacts/";
    state.token = "http://radicale.org/ns/sync/42";
    state.unconfirmed = {"/alice/contacts/new.vcf"};
    SyncedCard card;
    card.uid = "urn:uuid:1";
    card.href = "/alice/contacts/1.vcf";
    card.etag = "\"e1\"";
    card.fields[0] = "张三";
    card.fields[1] = "13800000000";
    card.group = {"同事", "公司1"};
    card.kept = {"PHOTO;ENCODING=b;TYPE=JPEG:AAAA", "item1.X-ABLabel:老家"};
    state.cards.insert(card.uid, card);
    return state;
}

TEST(SyncState, KeepsEverythingSealedUnderTheSessionKey)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/Sync.dat";
    const QString key = SessionKeyFor("login-1");
    SaveSyncState(Sample(), path, kSalt, key);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Looks in the raw file for the server password, the user name and a contact's phone number,
    // so account data and card data are both checked for being sealed.
    for (const char* secret : {"server-secret-77", "alice", "13800000000"})
        EXPECT_FALSE(bytes.contains(secret)) << secret;

    const SyncState back = LoadSyncState(path, kSalt, key);
    const SyncState want = Sample();
    EXPECT_EQ(back.password, want.password);
    EXPECT_EQ(back.collection, want.collection);
    EXPECT_EQ(back.token, want.token);
    EXPECT_EQ(back.unconfirmed, want.unconfirmed);
    // Must stop here on a mismatch: the next line dereferences begin(), which is undefined on an
    // empty map.
    ASSERT_EQ(back.cards.size(), 1);
    const SyncedCard& card = back.cards.begin().value();
    EXPECT_EQ(card.fields, want.cards.begin()->fields);
    EXPECT_EQ(card.group, want.cards.begin()->group);
    EXPECT_EQ(card.kept, want.cards.begin()->kept);
    // A key from another login has to end in an exception, not in an empty or partly filled state
    // that a caller could take for real.
    EXPECT_THROW(LoadSyncState(path, kSalt, SessionKeyFor("another")), DataTableError);
}

TEST(SyncState, APasswordChangeMovesItToTheNewPassword)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + "/";
    auto config = OpenConfiguration(folder, 1, "old-login");
    // The salt saved in the configuration is the one the file is sealed with and the one given as
    // keyArgument below, so the key is the only thing that differs between the loads at the end.
    config->GetProp(slot::PasswordSalt).SetText(kSalt);
    config->Save();
    const QString oldKey = SessionKeyFor("old-login");
    const QString newKey = SessionKeyFor("new-login");
    // The file has to lie in the data folder, under the old key, before the rekey runs.
    SaveSyncState(Sample(), folder + "Sync.dat", kSalt, oldKey);

    PasswordChangeRequest rq;
    rq.dataFolder = folder;
    rq.keyArgument = kSalt;
    rq.oldKey = oldKey;
    rq.newKey = newKey;
    rq.newHash = HashString(kSalt + "new-login");
    // Only a plain pointer is handed over; the local config keeps ownership and has to outlive the
    // RekeyDataFiles call.
    rq.config = config.get();
    const RekeyResult result = RekeyDataFiles(rq);
    ASSERT_EQ(result.outcome, RekeyResult::Done) << result.message.toStdString();
    // The two loads belong together: the new key opens the file and the old one no longer does, so
    // it was sealed again and not merely left readable under both.
    EXPECT_EQ(LoadSyncState(folder + "Sync.dat", kSalt, newKey).password, "server-secret-77");
    EXPECT_THROW(LoadSyncState(folder + "Sync.dat", kSalt, oldKey), DataTableError);
}

} // namespace
