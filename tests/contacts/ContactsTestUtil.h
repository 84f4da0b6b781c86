#pragma once
// Shared fixture of the address book tests: a temporary data folder, a fixed
// salt and session key, and a scripted stand-in for the dialog's questions.

#include "contacts/ContactStore.h"
#include "contacts/ContactsUi.h"
#include "core/FileUtils.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace nimbrel::testing {

inline const QString kSalt = QStringLiteral("Ts8Salt1");
inline const QString kKey = QStringLiteral("test-session-key-A");
inline const QString kOtherKey = QStringLiteral("test-session-key-B");

// Records messages; answers questions from a queue and fails the test on an
// unscripted question.
class ScriptedContactsUi : public IContactsUi {
public:
    QStringList messages;
    QStringList questions;
    std::deque<bool> answers;

    void ShowMsg(const QString& text) override { messages << text; }
    bool Confirm(const QString& text) override
    {
        questions << text;
        if (answers.empty()) {
            ADD_FAILURE() << "unscripted question: " << text.toStdString();
            return false;
        }
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
};

inline QByteArray ReadBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

inline void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

class ContactsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(EnsureFolder(DataFolder()));
        store = std::make_unique<TContactStore>(DataFolder(), kSalt);
    }
    // The data folder is one level down, so its lock files (beside it) are
    // this test's own and not shared with every test in the temp folder.
    QString DataFolder() const { return dir.filePath(QStringLiteral("Data")); }
    QString Path(const QString& name) const { return dir.filePath(name); }
    // The store opened (first-use content) under the test key.
    TContactStore& Opened()
    {
        store->OpenStore(kKey);
        return *store;
    }

    QTemporaryDir dir;
    std::unique_ptr<TContactStore> store;
    ScriptedContactsUi ui;
};

} // namespace nimbrel::testing
