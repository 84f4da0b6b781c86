// Writes the address book's vCard export of a small book that uses every
// field, in both versions, for the independent parser's check
// (vobject_check.py):  vcard_export_sample <folder>
// and reads back what that parser wrote of it:
//   vcard_export_sample --compare <folder> <file>
// imports the file into a new address book and prints every field that
// differs from the book in the folder (status 1 then).
// The book: 张三 and 李三 of the first-use content, a contact with every field
// filled in 朋友 (commas, semicolons, backslashes, line breaks, a long note that is
// folded), and one inside a group whose name holds a "/".

#include "contacts/ContactStore.h"
#include "contacts/VCardImportExport.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <map>

using namespace nimbrel;

namespace {

class QuietUi : public IContactsUi {
public:
    void ShowMsg(const QString&) override {}
    bool Confirm(const QString&) override { return true; }
};

const QString kSalt = QStringLiteral("SampleSalt");
const QString kKey = QStringLiteral("sample-session-key");

QString GroupPathOf(const TDataTable& t, const TRow& row)
{
    QStringList names;
    for (int p = int(row.Value(NodeCol::Parent)); p >= 0; p = int(t.GetItem(p)->Value(NodeCol::Parent)))
        names.prepend(t.GetItem(p)->Text(NodeCol::Text));
    return names.join(QLatin1Char('/'));
}

// UID -> group path and fields of every live contact.
std::map<QString, QStringList> ContactsByUid(const TContactStore& store)
{
    std::map<QString, QStringList> out;
    const TDataTable& t = *store.Table();
    for (int r = 0; r < t.GetItemCount(); ++r) {
        const TRow* row = t.GetItem(r);
        if (row->Value(NodeCol::Kind) != NodeKind::Item || !store.IsLiveNode(r))
            continue;
        QStringList values{GroupPathOf(t, *row)};
        for (int col = ContactCol::FirstField; col <= ContactCol::LastField; ++col)
            values << row->Text(col);
        out[row->Text(kContactUidColumn)] = values;
    }
    return out;
}

int Compare(const QString& folder, const QString& file)
{
    TContactStore original(folder, kSalt);
    original.OpenStore(kKey);
    const QString backFolder = QDir(folder).filePath(QStringLiteral("back"));
    QDir().mkpath(backFolder);
    TContactStore back(backFolder, kSalt);
    back.OpenStore(kKey);
    // The first-use contacts of the new book carry the same names: the cards
    // are written over them.
    const VCardImportResult r = ImportVCard(back, file, DuplicateOverwrite);
    if (r.failed > 0)
        std::printf("%d card(s) failed: %s\n", r.failed, qPrintable(r.errors.join(QLatin1Char(' '))));
    const auto want = ContactsByUid(original);
    const auto got = ContactsByUid(back);
    int differences = r.failed;
    for (const auto& [uid, values] : want) {
        const auto it = got.find(uid);
        if (it == got.end()) {
            std::printf("%s: not read back\n", qPrintable(uid));
            ++differences;
            continue;
        }
        for (qsizetype i = 0; i < values.size(); ++i) {
            if (values[i] == it->second[i])
                continue;
            std::printf("%s (%s), %s: got \"%s\", want \"%s\"\n", qPrintable(values[1]), qPrintable(uid),
                        i == 0 ? "group" : qPrintable(QStringLiteral("column %1").arg(ContactCol::FirstField + i - 1)),
                        qPrintable(it->second[i]), qPrintable(values[i]));
            ++differences;
        }
    }
    return differences == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && QByteArrayView(argv[1]) == "--compare")
        return Compare(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc != 2) {
        std::fprintf(stderr, "usage: vcard_export_sample <folder> | --compare <folder> <file>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    TContactStore store(folder, kSalt);
    store.OpenStore(kKey);
    TDataTable& t = *store.Table();

    auto full = NewContactRow(QStringLiteral("欧阳修文"), 1);
    full->GetItem(NodeCol::Parent).SetValue(1); // in 朋友, after 张三
    for (int col = 11; col <= ContactCol::LastField; ++col)
        full->GetItem(col).SetText(QStringLiteral("值%1, a;b\\c").arg(col));
    full->GetItem(30).SetText(QStringLiteral("1990-02-03"));
    full->GetItem(35).SetText(QStringLiteral("第一行\n") + QString(QStringLiteral("很长的备注，")).repeated(30));
    t.AddItem(std::move(full));

    auto group = NewContactRow(QStringLiteral("项目/甲"), 1);
    group->GetItem(NodeCol::Kind).SetValue(NodeKind::Group);
    group->GetItem(NodeCol::Parent).SetValue(2);
    const int groupRow = t.AddItem(std::move(group))->GetIndex();
    auto member = NewContactRow(QStringLiteral("John Smith"), 0);
    member->GetItem(NodeCol::Parent).SetValue(groupRow);
    member->GetItem(11).SetText(QStringLiteral("+1 555 0100"));
    member->GetItem(30).SetText(QStringLiteral("生日不详"));
    t.AddItem(std::move(member));

    QuietUi ui;
    for (const auto& [version, name] : {std::pair{VCardVersion::V3, "export3.vcf"}, std::pair{VCardVersion::V4, "export4.vcf"}}) {
        VCardExportOptions options;
        options.version = version;
        if (!ExportVCard(store, QDir(folder).filePath(QString::fromLatin1(name)), options, ui))
            return 1;
    }
    return 0;
}
