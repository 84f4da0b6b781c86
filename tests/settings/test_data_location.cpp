// Moving the stores to a chosen folder: a copy that is verified and leaves
// the old folder as it was, and joining the stores another device already
// keeps there under its own password.

#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "core/SyncFolder.h"
#include "passbox/PassboxStore.h"
#include "settings/DataLocation.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

const QString kOurs = QStringLiteral("ours-pw");
const QString kTheirs = QStringLiteral("theirs-pw");

// The folder is declared before the configuration, so it is created first and removed last, after
// the configuration is gone.
struct Device {
    QTemporaryDir dir;
    std::unique_ptr<TDataTable> config;
    QString Folder() const { return dir.path(); }
    QString Salt() const { return config->PropData(slot::PasswordSalt).text; }
    // The password is not checked. One that is not this device's still yields a key, just not one
    // that opens its stores, and the failure test below relies on that.
    QString Key(const QString& password) const { return SessionKeyFor(password, ReadLoginKdf(*config)); }

    // A device with its key file and both stores, one named contact added.
    Device(const QString& password, const QString& contact)
    {
        // Salt() and Key() both read the configuration, so it has to be open before either store
        // is made.
        config = OpenConfiguration(dir.path(), 2, password);
        AttachKeyFile(*config, dir.path());
        TContactStore contacts(dir.path(), Salt());
        contacts.OpenStore(Key(password));
        contacts.Table()->AddItem(NewContactRow(contact, 5));
        contacts.SaveStore();
        TPassboxStore passbox;
        passbox.OpenStore(dir.path(), Salt(), Key(password));
        // The entry's title is built from the contact's name, 张伟 giving 张伟的邮箱, so a test can work
        // out both from one name.
        AppendNodeRow(*passbox.Table(), 0, 5, contact + QStringLiteral("的邮箱"), NodeKind::Item);
        passbox.SaveStore();
    }
};

// Two equal maps mean the same file names with the same bytes. QMap sorts its keys, so a list
// compared with keys() must be in that order. Hidden files and subfolders are not included.
QMap<QString, QByteArray> Files(const QString& folder)
{
    QMap<QString, QByteArray> files;
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        files.insert(name, ReadWholeFile(QDir(folder).filePath(name)));
    return files;
}

// Opens the folder through a new store object, so the answer comes from what is on the disk and
// not from a table still in memory.
bool HoldsContact(const QString& folder, const QString& salt, const QString& key, const QString& name)
{
    TContactStore store(folder, salt);
    store.OpenStore(key);
    return store.FindDuplicate(name) >= 0;
}

bool HoldsEntry(const QString& folder, const QString& salt, const QString& key, const QString& title)
{
    TPassboxStore store;
    store.OpenStore(folder, salt, key);
    return store.Table()->IndexOfText(passbox::kColTitle, title) >= 0;
}

TEST(DataLocation, AMoveCopiesTheStoresWholeAndLeavesTheOldFolderAsItWas)
{
    Device here(kOurs, QStringLiteral("张伟"));
    const auto before = Files(here.Folder());
    QTemporaryDir target;
    // Neither level of this path exists yet, so the copy also has to create the folders.
    const QString to = QDir(target.path()).filePath(QStringLiteral("Sync/Nimbrel"));

    CopyStores(here.Folder(), to, here.Salt(), here.Key(kOurs));

    EXPECT_EQ(Files(here.Folder()), before);
    const auto copied = Files(to);
    EXPECT_EQ(copied.keys(),
              (QStringList{QStringLiteral("Contact.dat"), QStringLiteral("Keys.db"), QStringLiteral("Passbox.dat")}))
        << "only the stores and the key file move";
    for (auto it = copied.begin(); it != copied.end(); ++it)
        EXPECT_EQ(it.value(), before.value(it.key())) << it.key().toStdString();
    EXPECT_TRUE(HoldsContact(to, here.Salt(), here.Key(kOurs), QStringLiteral("张伟")));
}

TEST(DataLocation, AMoveThatFailsAnywhereLeavesNothingInTheNewFolder)
{
    Device here(kOurs, QStringLiteral("张伟"));
    const auto before = Files(here.Folder());
    // Three files are put in place, and the fault makes the nth rename fail. With n = 1 nothing
    // has arrived yet; later values also need files already in place to be taken away again.
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        QTemporaryDir target;
        TestFileFaults().failRenameAt = n;
        EXPECT_ANY_THROW(CopyStores(here.Folder(), target.path(), here.Salt(), here.Key(kOurs)));
        // The faults are shared by the whole process, so they are cleared before any later write
        // can run into them.
        TestFileFaults() = {};
        EXPECT_TRUE(QDir(target.path()).entryList(QDir::Files).isEmpty());
        EXPECT_EQ(Files(here.Folder()), before);
    }
    // A key that does not open the stores: the check after the copy fails.
    QTemporaryDir target;
    // Here no rename fails: the files arrive, the check cannot open them with this key, and they
    // must be removed again.
    EXPECT_THROW(CopyStores(here.Folder(), target.path(), here.Salt(), here.Key(kTheirs)), DataTableError);
    EXPECT_TRUE(QDir(target.path()).entryList(QDir::Files).isEmpty());
}

TEST(DataLocation, JoiningAnotherDevicesStoresNeedsTheirPasswordAndKeepsEveryRow)
{
    Device here(kOurs, QStringLiteral("张伟"));
    Device there(kTheirs, QStringLiteral("李娜"));
    ASSERT_TRUE(FolderHoldsStores(there.Folder()));
    const auto theirsBefore = Files(there.Folder());
    const auto oursBefore = Files(here.Folder());

    // A wrong password is reported by returning false, not by throwing. It is tried first, while
    // both snapshots still describe the folders.
    EXPECT_FALSE(JoinStores(here.Folder(), there.Folder(), here.Salt(), here.Key(kOurs), kOurs));
    EXPECT_EQ(Files(there.Folder()), theirsBefore) << "a wrong password wrote something";

    ASSERT_TRUE(JoinStores(here.Folder(), there.Folder(), here.Salt(), here.Key(kOurs), kTheirs));
    // The join goes one way: rows are merged into the other folder, and this device's own files
    // keep their bytes.
    EXPECT_EQ(Files(here.Folder()), oursBefore);
    EXPECT_EQ(ReadWholeFile(KeyFilePath(there.Folder())), theirsBefore.value(kKeyFileName)) << "their key file is kept";
    for (const QString& name : {QStringLiteral("张伟"), QStringLiteral("李娜")}) {
        // The salt and key come from the other device's configuration as it was before the join,
        // so this also shows that it can still open its stores with its own password.
        EXPECT_TRUE(HoldsContact(there.Folder(), there.Salt(), there.Key(kTheirs), name)) << name.toStdString();
        EXPECT_TRUE(HoldsEntry(there.Folder(), there.Salt(), there.Key(kTheirs), name + QStringLiteral("的邮箱")))
            << name.toStdString();
    }
}

} // namespace
} // namespace nimbrel
