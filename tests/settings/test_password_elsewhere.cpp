// A login password changed on another device that shares the stores through
// a synced folder: this device's next login takes the new password, opens
// what it still holds under the old key (with the old password typed at the
// login or asked for), merges it into the re-keyed stores and writes nothing
// under the old key again. The "sync engine" here is a copy of the files, put
// in place by one rename each as the engines do.

#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/NodeColumns.h"
#include "core/Password.h"
#include "core/SyncFolder.h"
#include "passbox/PassboxStore.h"
#include "settings/PasswordChange.h"
#include "settings/PasswordElsewhere.h"
#include "tests/CheapLogin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace nimbrel {
namespace {

const QString kOld = QStringLiteral("old-pass1");
const QString kNew = QStringLiteral("new-pass22");
const QString kOther = QStringLiteral("other-pass3");

LoginKdf KdfWithSalt(char fill)
{
    LoginKdf kdf = testkit::CheapLoginKdf();
    kdf.salt = QByteArray(16, fill);
    return kdf;
}

// One device: its per-user folder, its own data folder ("Config.db") and its
// copy of the synced folder.
struct Device {
    QTemporaryDir root;
    QString app;
    QString device;
    QString shared;
    std::unique_ptr<TDataTable> config;

    Device()
    {
        app = root.path() + QStringLiteral("/app/");
        device = app + QStringLiteral("Data/");
        shared = root.path() + QStringLiteral("/Sync/");
        QDir().mkpath(device);
        QDir().mkpath(shared);
        config = OpenConfiguration(device, 2, kOld, KdfWithSalt('o'));
    }

    QString Salt() const { return config->PropData(slot::PasswordSalt).text; }
    OldKeyFolders Folders() const { return {app, shared, device, Salt()}; }
    QString Key(const QString& password) const { return SessionKeyUnder(*config, password).value_or(QString()); }

    std::unique_ptr<TContactStore> Store() const
    {
        auto store = std::make_unique<TContactStore>(shared, Salt());
        store->SetUnsavedFolder(app);
        return store;
    }
    void AddContact(const QString& key, const QString& name) const
    {
        const auto store = Store();
        store->OpenStore(key);
        store->Table()->AddItem(NewContactRow(name, 9));
        store->CloseStore();
    }
    // What a lock leaves when the store cannot be saved.
    QString SealContact(const QString& key, const QString& name) const
    {
        const auto store = Store();
        store->OpenStore(key);
        store->Table()->AddItem(NewContactRow(name, 9));
        return store->SealAndRelease();
    }
    QStringList Names(const QString& key) const
    {
        const auto store = Store();
        store->OpenStore(key);
        QStringList names;
        // Copies: a closing store wipes the texts it shares.
        for (int i = 0; i < store->Table()->GetItemCount(); ++i) {
            const QString& text = store->Table()->GetItem(i)->Text(NodeCol::Text);
            names << QString(text.constData(), text.size());
        }
        store->CloseStore();
        return names;
    }

    // A login of the original scheme, as installations had it before the
    // calibrated derivation.
    void UseOriginalScheme()
    {
        WriteLoginKdf(*config, LoginKdf{});
        SetStoredPasswordHash(*config, HashString(Salt() + kOld));
        config->Save();
    }

    // The password change of the options page, on this device's copy.
    void ChangePassword(const QString& from, const QString& to, char saltFill)
    {
        ASSERT_EQ(ChangePasswordWith(from, to, saltFill, {}).outcome, RekeyResult::Done);
    }
    RekeyResult ChangePasswordWith(const QString& from, const QString& to, char saltFill, const RekeyStepHook& hook)
    {
        const LoginKdf kdf = KdfWithSalt(saltFill);
        const LoginKeys keys = DeriveLoginKeys(to, kdf);
        PasswordChangeRequest rq;
        rq.dataFolder = shared;
        rq.unsavedFolder = app;
        rq.deviceFolder = device;
        rq.keyArgument = Salt();
        rq.oldKey = Key(from);
        rq.newKey = keys.sessionKey;
        rq.newHash = keys.verifier;
        rq.newKdf = kdf;
        rq.config = config.get();
        return RekeyDataFiles(rq, hook);
    }

    // The login's move to the calibrated derivation, with the password just
    // admitted, as the program's login makes it.
    LoginKeys UpgradeLogin(const QString& password)
    {
        LoginUpgradeRequest rq;
        rq.dataFolder = shared;
        rq.unsavedFolder = app;
        rq.deviceFolder = device;
        rq.keyArgument = Salt();
        rq.password = password;
        rq.config = config.get();
        LoginKeys keys;
        const RekeyResult result = UpgradeLoginScheme(rq, &keys);
        EXPECT_EQ(result.outcome, RekeyResult::Done) << result.message.toStdString();
        return keys;
    }

    // The start-up's reading of the key file, as the program does it.
    bool AttachSharedKeys()
    {
        const bool seen = NotePasswordChangedElsewhere(*config, shared, app);
        AttachKeyFile(*config, shared);
        return seen;
    }
};

// The device's record and folders as the running program's (Global()), for
// the unlock; given back at the end of the scope.
class AsTheProgram {
public:
    explicit AsTheProgram(Device& device) : m_device(device)
    {
        GlobalValues& g = Global();
        g.appFolder = device.app;
        g.dataFolder = device.shared;
        g.deviceDataFolder = device.device;
        g.config = std::move(device.config);
        g.passwordSalt = g.config->PropData(slot::PasswordSalt).text;
        g.storedHash = StoredPasswordHash(*g.config);
        g.loginKdf = ReadLoginKdf(*g.config);
    }
    ~AsTheProgram()
    {
        m_device.config = std::move(Global().config);
        Global() = GlobalValues{};
    }
    AsTheProgram(const AsTheProgram&) = delete;
    AsTheProgram& operator=(const AsTheProgram&) = delete;

private:
    Device& m_device;
};

// What a sync engine does: the other side's file put in place by one rename.
void Carry(const Device& from, Device& to, const QString& name, const QString& asName = QString())
{
    AtomicWriteFile(to.shared + (asName.isEmpty() ? name : asName), ReadWholeFile(from.shared + name));
}

void CarryAll(const Device& from, Device& to)
{
    for (const char* name : {"Keys.db", "Contact.dat"})
        Carry(from, to, QString::fromLatin1(name));
}

// Two devices sharing the stores under kOld; the second joined the first.
class PasswordElsewhereTest : public ::testing::Test {
protected:
    Device here;
    Device there;

    void SetUp() override
    {
        AttachKeyFile(*here.config, here.shared);
        here.AddContact(here.Key(kOld), QStringLiteral("共同"));
        CarryAll(here, there);
        there.AttachSharedKeys();
        ASSERT_TRUE(there.Names(there.Key(kOld)).contains(QStringLiteral("共同")));
    }

    ~PasswordElsewhereTest() override { ClearSessionKey(); }
};

TEST(PasswordElsewhere, TheNextLoginTakesTheNewPasswordAndTakesOverWhatWasSealedUnderTheOld)
{
    enum class Pending { Nothing, UnsavedChanges, ConflictCopy };
    enum class OldPassword { Typed, Asked, AskedAfterAWrongOne, Cancelled };
    struct Case {
        const char* name;
        Pending pending;
        OldPassword old;
        bool merged; // the sealed contact reaches the re-keyed store
    };
    const Case cases[] = {
        {"nothing pending", Pending::Nothing, OldPassword::Cancelled, false},
        {"sealed changes, old password typed at the login", Pending::UnsavedChanges, OldPassword::Typed, true},
        {"sealed changes, old password asked", Pending::UnsavedChanges, OldPassword::Asked, true},
        {"sealed changes, a wrong old password first", Pending::UnsavedChanges, OldPassword::AskedAfterAWrongOne, true},
        {"sealed changes, old password not given", Pending::UnsavedChanges, OldPassword::Cancelled, false},
        {"a conflict copy under the old key", Pending::ConflictCopy, OldPassword::Asked, true},
        {"a conflict copy, old password not given", Pending::ConflictCopy, OldPassword::Cancelled, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device a;
        Device b;
        AttachKeyFile(*a.config, a.shared);
        a.AddContact(a.Key(kOld), QStringLiteral("共同"));
        CarryAll(a, b);
        b.AttachSharedKeys();

        const QString oldKey = a.Key(kOld);
        QString sealedFile;
        if (c.pending == Pending::UnsavedChanges)
            sealedFile = a.SealContact(oldKey, QStringLiteral("本机暂存"));
        QByteArray conflictBytes;
        if (c.pending == Pending::ConflictCopy) {
            // This device saved while the other re-keyed: the engine kept
            // this device's file beside the other's as a conflict copy.
            a.AddContact(oldKey, QStringLiteral("本机暂存"));
            conflictBytes = ReadWholeFile(a.shared + QStringLiteral("Contact.dat"));
        }

        b.ChangePassword(kOld, kNew, 'n');
        b.AddContact(b.Key(kNew), QStringLiteral("对方新增"));
        CarryAll(b, a);
        const QString conflict = QStringLiteral("Contact.sync-conflict-20270102-101112-AAAAAAA.dat");
        if (c.pending == Pending::ConflictCopy)
            AtomicWriteFile(a.shared + conflict, conflictBytes);

        // The login on this device.
        ASSERT_TRUE(a.AttachSharedKeys()) << "the change made elsewhere was not seen";
        EXPECT_EQ(a.Key(kOld), QString()) << "the old password still opens the login";
        EXPECT_EQ(OldSessionKeyFor(a.Folders(), kNew), QString());
        QString typedOldKey;
        if (c.old == OldPassword::Typed) {
            typedOldKey = OldSessionKeyFor(a.Folders(), kOld);
            ASSERT_EQ(typedOldKey, oldKey);
        }
        const QString newKey = a.Key(kNew);
        ASSERT_FALSE(newKey.isEmpty());
        int asked = 0;
        const AskOldPassword ask = [&](const std::function<bool(const QString&)>& accepts) {
            ++asked;
            if (c.old == OldPassword::Cancelled)
                return false;
            if (c.old == OldPassword::AskedAfterAWrongOne) {
                EXPECT_FALSE(accepts(kOther));
            }
            EXPECT_FALSE(accepts(kNew));
            return accepts(kOld);
        };
        const QString note = TakeOverAfterLogin(*a.config, a.Folders(), newKey, true, typedOldKey, ask);
        EXPECT_EQ(OpenedKeyGeneration(*a.config), 2);
        const bool needsAsking = c.pending != Pending::Nothing && c.old != OldPassword::Typed;
        EXPECT_EQ(asked, needsAsking ? 1 : 0);
        // Said once: by the note, or by the question when there was one.
        EXPECT_EQ(note.startsWith(ChangedElsewhereMessage()), !needsAsking) << note.toStdString();

        const QStringList names = a.Names(newKey);
        EXPECT_TRUE(names.contains(QStringLiteral("共同")));
        EXPECT_TRUE(names.contains(QStringLiteral("对方新增")));
        EXPECT_EQ(names.contains(QStringLiteral("本机暂存")), c.merged);
        ForgetPreviousLoginIfDone(a.Folders(), newKey);
        ClearSessionKey();

        if (c.merged || c.pending == Pending::Nothing) {
            // Nothing of this device is left under the old key, nor what let
            // it derive that key.
            EXPECT_EQ(FilesUnderAnotherKey(a.Folders(), newKey), QStringList());
            EXPECT_FALSE(QFileInfo::exists(PreviousLoginPath(a.app)));
            EXPECT_FALSE(QFileInfo::exists(a.shared + conflict));
            if (!sealedFile.isEmpty()) {
                EXPECT_FALSE(QFileInfo::exists(sealedFile));
            }
        } else {
            // Kept and named, nothing lost; the next login asks again.
            const QString left = c.pending == Pending::UnsavedChanges ? sealedFile : a.shared + conflict;
            EXPECT_TRUE(note.contains(QDir::toNativeSeparators(QDir::cleanPath(left)))) << note.toStdString();
            EXPECT_EQ(FilesUnderAnotherKey(a.Folders(), newKey, oldKey), QStringList{QDir::cleanPath(left)});
            EXPECT_TRUE(QFileInfo::exists(PreviousLoginPath(a.app)));
            int askedAgain = 0;
            TakeOverAfterLogin(*a.config, a.Folders(), newKey, false, QString(),
                               [&](const std::function<bool(const QString&)>& accepts) {
                                   ++askedAgain;
                                   return accepts(kOld);
                               });
            EXPECT_EQ(askedAgain, 1);
            EXPECT_TRUE(a.Names(newKey).contains(QStringLiteral("本机暂存")));
            ClearSessionKey();
        }
    }
}

TEST_F(PasswordElsewhereTest, AStoreFileTheEngineKeptFromBeforeTheChangeIsMergedNotOverwritten)
{
    // This device saved after the other re-keyed, and the engine let its
    // file win: the store file itself is under the old key and the re-keyed
    // one is the conflict copy.
    const QString oldKey = here.Key(kOld);
    there.ChangePassword(kOld, kNew, 'n');
    there.AddContact(there.Key(kNew), QStringLiteral("对方新增"));
    here.AddContact(oldKey, QStringLiteral("本机新增"));
    Carry(there, here, QStringLiteral("Keys.db"));
    Carry(there, here, QStringLiteral("Contact.dat"), QStringLiteral("Contact.sync-conflict-20270102-101112-BBBBBBB.dat"));

    ASSERT_TRUE(here.AttachSharedKeys());
    const QString newKey = here.Key(kNew);
    const QString note = TakeOverAfterLogin(*here.config, here.Folders(), newKey, true, QString(),
                                            [](const std::function<bool(const QString&)>& accepts) { return accepts(kOld); });
    EXPECT_EQ(note, QString());
    const QStringList names = here.Names(newKey);
    ClearSessionKey();
    for (const char* name : {"共同", "对方新增", "本机新增"})
        EXPECT_TRUE(names.contains(QString::fromUtf8(name))) << name;
    EXPECT_EQ(FilesUnderAnotherKey(here.Folders(), newKey), QStringList());
    EXPECT_EQ(ConflictCopiesOf(here.shared + QStringLiteral("Contact.dat")), QStringList());
}

TEST_F(PasswordElsewhereTest, AReplacedFileIsMergedBeforeTheFirstSaveUnderTheNewKey)
{
    // Read under the old key; before its first save the re-keyed file of the
    // other device arrives: merged, never written over.
    const QString oldKey = here.Key(kOld);
    here.AddContact(oldKey, QStringLiteral("本机新增"));
    there.ChangePassword(kOld, kNew, 'n');
    Carry(there, here, QStringLiteral("Keys.db"));
    ASSERT_TRUE(here.AttachSharedKeys());
    const QString newKey = here.Key(kNew);
    SetPreviousSessionKey(oldKey);

    // The save at the open fails, so the file is still under the old key
    // when the other's arrives.
    const auto store = here.Store();
    TestFileFaults().failWriteAt = 1;
    store->OpenStore(newKey);
    TestFileFaults() = {};
    ASSERT_TRUE(store->Table()->GetDataChanged());
    there.AddContact(there.Key(kNew), QStringLiteral("对方新增"));
    Carry(there, here, QStringLiteral("Contact.dat"));
    store->CloseStore();
    ClearSessionKey();

    const QStringList names = here.Names(newKey);
    EXPECT_TRUE(names.contains(QStringLiteral("对方新增")));
    EXPECT_TRUE(names.contains(QStringLiteral("本机新增")));
}

TEST_F(PasswordElsewhereTest, ThePasswordBoxTakesOverItsOldKeyFileAndConflictCopyToo)
{
    // Each device renamed a category: this one under the old key after the
    // other re-keyed; the engine kept this device's file and set the other's
    // beside it.
    const auto rename = [](const Device& d, const QString& key, int row, const QString& name) {
        TPassboxStore box;
        ASSERT_TRUE(box.OpenStore(d.shared, d.Salt(), key));
        box.Table()->GetItem(row)->GetItem(NodeCol::Text).SetText(name);
        box.Table()->SetDataChanged(true);
        box.CloseStore();
    };
    rename(here, here.Key(kOld), 0, QStringLiteral("共同"));
    Carry(here, there, QStringLiteral("Passbox.dat"));
    there.ChangePassword(kOld, kNew, 'n');
    rename(there, there.Key(kNew), 1, QStringLiteral("对方改名"));
    rename(here, here.Key(kOld), 2, QStringLiteral("本机改名"));
    Carry(there, here, QStringLiteral("Keys.db"));
    Carry(there, here, QStringLiteral("Passbox.dat"), QStringLiteral("Passbox.sync-conflict-20270102-101112-DDDDDDD.dat"));

    ASSERT_TRUE(here.AttachSharedKeys());
    const QString newKey = here.Key(kNew);
    TakeOverAfterLogin(*here.config, here.Folders(), newKey, true, QString(),
                       [](const std::function<bool(const QString&)>& accepts) { return accepts(kOld); });
    TPassboxStore box;
    ASSERT_TRUE(box.OpenStore(here.shared, here.Salt(), newKey));
    const auto text = [&](int row) { return QString(box.Table()->GetItem(row)->Text(NodeCol::Text)); };
    EXPECT_EQ(text(0), QStringLiteral("共同"));
    EXPECT_EQ(text(1), QStringLiteral("对方改名"));
    EXPECT_EQ(text(2), QStringLiteral("本机改名"));
    box.ReleaseStore();
    ClearSessionKey();
    // Only the address book, not opened here, is still to be taken over.
    EXPECT_EQ(FilesUnderAnotherKey(here.Folders(), newKey),
              QStringList{QDir::cleanPath(here.shared + QStringLiteral("Contact.dat"))});
    EXPECT_EQ(ConflictCopiesOf(here.shared + QStringLiteral("Passbox.dat")), QStringList());
}

TEST_F(PasswordElsewhereTest, BothDevicesChangedThePasswordTheChosenOneTakesTheOthersData)
{
    here.ChangePassword(kOld, kOther, 'h');
    here.AddContact(here.Key(kOther), QStringLiteral("本机新增"));
    there.ChangePassword(kOld, kNew, 'n');
    there.AddContact(there.Key(kNew), QStringLiteral("对方新增"));
    // Both files changed on both sides: the engine keeps the other's beside
    // this device's own.
    Carry(there, here, QStringLiteral("Keys.db"), QStringLiteral("Keys.sync-conflict-20270102-101112-CCCCCCC.db"));
    Carry(there, here, QStringLiteral("Contact.dat"), QStringLiteral("Contact.sync-conflict-20270102-101112-CCCCCCC.dat"));

    // The start-up writes nothing before a password settles which is current.
    EXPECT_FALSE(here.AttachSharedKeys());
    ASSERT_EQ(KeyFileConflicts(here.shared).size(), 1);
    EXPECT_FALSE(ChooseKeyFileByPassword(*here.config, here.shared, kOld, here.app));
    ASSERT_TRUE(ChooseKeyFileByPassword(*here.config, here.shared, kNew, here.app));
    EXPECT_EQ(KeyFileConflicts(here.shared), QStringList());

    const QString newKey = here.Key(kNew);
    ASSERT_FALSE(newKey.isEmpty());
    const QString note = TakeOverAfterLogin(*here.config, here.Folders(), newKey, true, QString(),
                                            [](const std::function<bool(const QString&)>& accepts) { return accepts(kOther); });
    EXPECT_EQ(note, QString());
    const QStringList names = here.Names(newKey);
    ClearSessionKey();
    EXPECT_TRUE(names.contains(QStringLiteral("本机新增")));
    EXPECT_TRUE(names.contains(QStringLiteral("对方新增")));
    EXPECT_EQ(FilesUnderAnotherKey(here.Folders(), newKey), QStringList());
}

TEST_F(PasswordElsewhereTest, BothSidesEndWithEveryChangeUnderTheNewPassword)
{
    // End to end: this device sealed a change at a lock, the other changed
    // the password and kept working; the engine carries the files both ways.
    const QString sealed = here.SealContact(here.Key(kOld), QStringLiteral("锁定时暂存"));
    there.ChangePassword(kOld, kNew, 'n');
    there.AddContact(there.Key(kNew), QStringLiteral("改密码之后"));
    CarryAll(there, here);

    ASSERT_TRUE(here.AttachSharedKeys());
    // The user types the old password first, then the new one.
    const QString oldKey = OldSessionKeyFor(here.Folders(), kOld);
    ASSERT_FALSE(oldKey.isEmpty());
    const QString newKey = here.Key(kNew);
    EXPECT_EQ(TakeOverAfterLogin(*here.config, here.Folders(), newKey, true, oldKey, {}), ChangedElsewhereMessage());
    EXPECT_TRUE(here.Names(newKey).contains(QStringLiteral("锁定时暂存")));
    ForgetPreviousLoginIfDone(here.Folders(), newKey);
    ClearSessionKey();
    EXPECT_FALSE(QFileInfo::exists(sealed));
    EXPECT_FALSE(QFileInfo::exists(PreviousLoginPath(here.app)));

    Carry(here, there, QStringLiteral("Contact.dat"));
    EXPECT_FALSE(there.AttachSharedKeys()) << "the device that changed it sees no change";
    const QStringList names = there.Names(there.Key(kNew));
    for (const char* name : {"共同", "锁定时暂存", "改密码之后"})
        EXPECT_TRUE(names.contains(QString::fromUtf8(name))) << name;
    EXPECT_EQ(FilesUnderAnotherKey(there.Folders(), there.Key(kNew)), QStringList());
}

// A change made here that ended pending (a step failed, and again when
// retried at once) has its new login in memory while "Keys.db" still holds
// the one of before. The unlock's look at the key file must not take that
// older login back, nor call it a change made elsewhere: it finishes the
// change when it can, and keeps its login while it cannot.
TEST(PendingChangeHere, TheUnlockKeepsItsNewLoginAndFinishesIt)
{
    struct Case {
        const char* name;
        RekeyStep failing;
        const char* file;
        bool finishFailsAtUnlock; // the disk is still full at the unlock
    };
    const Case cases[] = {
        {"a store not yet replaced", RekeyStep::Replace, "Contact.dat", false},
        {"a store not yet replaced, the unlock cannot finish", RekeyStep::Replace, "Contact.dat", true},
        {"the login not yet stored", RekeyStep::StoreHash, "", false},
        {"the login not yet stored, the unlock cannot finish", RekeyStep::StoreHash, "", true},
        {"the record not yet removed", RekeyStep::RemoveRecord, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        AttachKeyFile(*d.config, d.shared);
        d.AddContact(d.Key(kOld), QStringLiteral("共同"));
        const QString keyFileBefore = StoredPasswordHash(*ReadKeyFile(KeyFilePath(d.shared)));
        const auto failEveryTime = [&](RekeyStep step, const QString& name) {
            if (step == c.failing && name == QLatin1String(c.file))
                throw std::runtime_error("injected failure");
        };
        ASSERT_EQ(d.ChangePasswordWith(kOld, kNew, 'n', failEveryTime).outcome, RekeyResult::Pending);
        const QString newHash = StoredPasswordHash(*d.config);
        ASSERT_NE(newHash, keyFileBefore);
        {
            // What the options page leaves in memory, then a first unlock try.
            AsTheProgram program(d);
            if (c.finishFailsAtUnlock)
                TestFileFaults().diskFull = true;
            EXPECT_FALSE(RefreshLoginAtUnlock()) << "told as a change made elsewhere";
            EXPECT_EQ(Global().storedHash.toStdString(), newHash.toStdString()) << "the older login taken back";
            EXPECT_EQ(StoredPasswordHash(*Global().config).toStdString(), newHash.toStdString());
            EXPECT_TRUE(PasswordTest(kNew));
            EXPECT_FALSE(QFileInfo::exists(PreviousLoginPath(d.app))) << "this device's new login kept as an old one";
            EXPECT_EQ(QFileInfo::exists(PasswordChangeRecordPath(d.shared)), c.finishFailsAtUnlock);
            // Unlocked with it, the window must not lock again at its next
            // save, nor a second try take the older login.
            EXPECT_FALSE(KeyFileHoldsAnotherLogin(*Global().config, d.shared));
            EXPECT_FALSE(RefreshLoginAtUnlock());
            EXPECT_EQ(Global().storedHash.toStdString(), newHash.toStdString());
            TestFileFaults() = {};
            Global().config->Save(); // the periodic save
        }
        if (c.finishFailsAtUnlock) {
            // The next start finishes it, and sees no change made elsewhere.
            d.config = OpenConfiguration(d.device, 2, kOld);
            EXPECT_FALSE(d.AttachSharedKeys());
            const RecoveryResult recovery = RecoverPasswordChange(*d.config, d.shared);
            EXPECT_TRUE(recovery.ok) << recovery.message.toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(PasswordChangeRecordPath(d.shared)));
        EXPECT_EQ(StoredPasswordHash(*ReadKeyFile(KeyFilePath(d.shared))).toStdString(), newHash.toStdString());
        EXPECT_EQ(KeyGeneration(*ReadKeyFile(KeyFilePath(d.shared))), 2);
        EXPECT_TRUE(d.Names(d.Key(kNew)).contains(QStringLiteral("共同")));
        EXPECT_EQ(FilesUnderAnotherKey(d.Folders(), d.Key(kNew)), QStringList());
        ClearSessionKey();
    }
}

// One device moves the shared login to the calibrated derivation at its
// login: the password stays, so the other device takes the new slots
// without telling of a change or asking for an old password, and takes
// over what it sealed under the original scheme with the password typed.
// A real change made after it is still told and taken over as one.
TEST(NewDerivationElsewhere, IsTakenSilentlyAndARealChangeAfterItIsStillTold)
{
    Device a;
    Device b;
    a.UseOriginalScheme();
    AttachKeyFile(*a.config, a.shared);
    const QString originalKey = a.Key(kOld);
    ASSERT_EQ(originalKey, SessionKeyFor(kOld));
    a.AddContact(originalKey, QStringLiteral("共同"));
    CarryAll(a, b);
    AdoptKeyFileLogin(*b.config, b.shared); // b joined a's stores
    const QString sealed = b.SealContact(originalKey, QStringLiteral("本机暂存"));

    // a's login: the move, then a row under the new key.
    const LoginKeys upgraded = a.UpgradeLogin(kOld);
    EXPECT_EQ(KeyGeneration(*a.config), 1) << "counted as a password change";
    a.AddContact(upgraded.sessionKey, QStringLiteral("升级之后"));
    CarryAll(a, b);

    // b, still running on the original scheme, locks for the new keys.
    EXPECT_EQ(CompareKeyFileLogin(*b.config, b.shared), KeyFileLogin::NewDerivation);
    // b's next login.
    EXPECT_FALSE(b.AttachSharedKeys()) << "the new derivation taken for a new password";
    const QString newKey = b.Key(kOld);
    ASSERT_EQ(newKey, upgraded.sessionKey) << "the same password does not open the new login";
    ASSERT_TRUE(SamePasswordAsBefore(b.Folders(), kOld));
    const QString previousKey = PreviousSessionKeyText();
    EXPECT_EQ(previousKey, originalKey);
    int asked = 0;
    const QString note =
        TakeOverAfterLogin(*b.config, b.Folders(), newKey, false, previousKey, [&](const std::function<bool(const QString&)>&) {
            ++asked;
            return false;
        });
    EXPECT_EQ(note, QString());
    EXPECT_EQ(asked, 0);
    const QStringList names = b.Names(newKey);
    for (const char* name : {"共同", "升级之后", "本机暂存"})
        EXPECT_TRUE(names.contains(QString::fromUtf8(name))) << name;
    ForgetPreviousLoginIfDone(b.Folders(), newKey);
    ClearSessionKey();
    EXPECT_FALSE(QFileInfo::exists(sealed));
    EXPECT_FALSE(QFileInfo::exists(PreviousLoginPath(b.app)));
    EXPECT_EQ(FilesUnderAnotherKey(b.Folders(), newKey), QStringList());
    EXPECT_EQ(CompareKeyFileLogin(*b.config, b.shared), KeyFileLogin::Same);

    // Now a really changes the password, while b has sealed changes again.
    const QString sealedAgain = b.SealContact(newKey, QStringLiteral("再次暂存"));
    a.ChangePassword(kOld, kNew, 'n');
    CarryAll(a, b);
    EXPECT_EQ(CompareKeyFileLogin(*b.config, b.shared), KeyFileLogin::NewPassword);
    ASSERT_TRUE(b.AttachSharedKeys());
    const QString changedKey = b.Key(kNew);
    ASSERT_FALSE(changedKey.isEmpty());
    EXPECT_FALSE(SamePasswordAsBefore(b.Folders(), kNew));
    EXPECT_EQ(PreviousSessionKeyText(), QString());
    asked = 0;
    TakeOverAfterLogin(*b.config, b.Folders(), changedKey, true, QString(),
                       [&](const std::function<bool(const QString&)>& accepts) {
                           ++asked;
                           return accepts(kOld);
                       });
    EXPECT_EQ(asked, 1) << "the old password is asked for what was sealed under it";
    EXPECT_TRUE(b.Names(changedKey).contains(QStringLiteral("再次暂存")));
    ClearSessionKey();
    EXPECT_FALSE(QFileInfo::exists(sealedAgain));
}

// Both devices moved to the calibrated derivation before the engine carried
// one move to the other: it keeps the other's key file and store beside
// this device's own. The password settles which key file is current, and
// since it opens this device's login too, nothing is told and nothing asked.
TEST(NewDerivationElsewhere, BothDevicesMovedAtOnceTheSamePasswordSettlesIt)
{
    Device a;
    Device b;
    a.UseOriginalScheme();
    AttachKeyFile(*a.config, a.shared);
    a.AddContact(a.Key(kOld), QStringLiteral("共同"));
    CarryAll(a, b);
    AdoptKeyFileLogin(*b.config, b.shared);

    const LoginKeys movedThere = a.UpgradeLogin(kOld);
    a.AddContact(movedThere.sessionKey, QStringLiteral("对方新增"));
    const LoginKeys movedHere = b.UpgradeLogin(kOld);
    b.AddContact(movedHere.sessionKey, QStringLiteral("本机新增"));
    Carry(a, b, QStringLiteral("Keys.db"), QStringLiteral("Keys.sync-conflict-20270102-101112-EEEEEEE.db"));
    Carry(a, b, QStringLiteral("Contact.dat"), QStringLiteral("Contact.sync-conflict-20270102-101112-EEEEEEE.dat"));

    // The unlock: the key file conflict first.
    EXPECT_FALSE(b.AttachSharedKeys());
    ASSERT_EQ(KeyFileConflicts(b.shared).size(), 1);
    ASSERT_TRUE(ChooseKeyFileByPassword(*b.config, b.shared, kOld, b.app));
    ASSERT_TRUE(QFileInfo::exists(PreviousLoginPath(b.app))) << "the other login kept for what is sealed under it";
    const QString newKey = b.Key(kOld);
    ASSERT_EQ(newKey, movedHere.sessionKey) << "\"Keys.db\" (this device's own here) comes first";
    ASSERT_TRUE(SamePasswordAsBefore(b.Folders(), kOld));
    const QString previousKey = PreviousSessionKeyText();
    int asked = 0;
    const QString note =
        TakeOverAfterLogin(*b.config, b.Folders(), newKey, false, previousKey, [&](const std::function<bool(const QString&)>&) {
            ++asked;
            return false;
        });
    EXPECT_EQ(note, QString());
    EXPECT_EQ(asked, 0);
    const QStringList names = b.Names(newKey);
    ClearSessionKey();
    for (const char* name : {"共同", "对方新增", "本机新增"})
        EXPECT_TRUE(names.contains(QString::fromUtf8(name))) << name;
    EXPECT_EQ(ConflictCopiesOf(b.shared + QStringLiteral("Contact.dat")), QStringList());
    EXPECT_EQ(FilesUnderAnotherKey(b.Folders(), newKey), QStringList());
}

TEST(JoinWithoutRestart, TheJoinedLoginIsOpenedHereAndTheStoreFollowsItsSalt)
{
    Device mine;
    Device theirs;
    AttachKeyFile(*mine.config, mine.device);
    AttachKeyFile(*theirs.config, theirs.shared);
    theirs.AddContact(theirs.Key(kOld), QStringLiteral("对方的"));
    ASSERT_NE(mine.Salt(), theirs.Salt());
    TContactStore store(mine.device, mine.Salt());
    store.OpenStore(mine.Key(kOld));
    store.CloseStore();

    // The join leaves their key file as it is; this device takes its login.
    Carry(theirs, mine, QStringLiteral("Keys.db"));
    Carry(theirs, mine, QStringLiteral("Contact.dat"));
    auto joined = OpenConfiguration(mine.device, 2, kOld, KdfWithSalt('o'));
    ASSERT_TRUE(NotePasswordChangedElsewhere(*joined, mine.shared, QString())) << "a key file of other stores is a change";
    AdoptKeyFileLogin(*mine.config, mine.shared);
    EXPECT_EQ(mine.Salt(), theirs.Salt());
    EXPECT_FALSE(NotePasswordChangedElsewhere(*mine.config, mine.shared, mine.app));
    EXPECT_FALSE(QFileInfo::exists(PreviousLoginPath(mine.app)));

    // The open store follows the salt and folder without being made again.
    store.SetLocation(mine.shared, mine.Salt());
    store.OpenStore(mine.Key(kOld));
    bool found = false;
    for (int i = 0; i < store.Table()->GetItemCount(); ++i)
        found = found || store.Table()->GetItem(i)->Text(NodeCol::Text) == QStringLiteral("对方的");
    EXPECT_TRUE(found);
    EXPECT_THROW(store.SetLocation(mine.device, mine.Salt()), std::logic_error) << "moved while open";
    store.ReleaseStore();
}

} // namespace
} // namespace nimbrel
