// Writes the address book's vCard export of a small book that uses every
// field, in both versions, for the independent parser's check
// (vobject_check.py):  vcard_export_sample <folder>
// The book: 张三 and 李三 of the first-use content, a contact with every field
// filled in 朋友 (commas, semicolons, backslashes, line breaks, a long note that is
// folded), and one inside a group whose name holds a "/".

#include "contacts/ContactStore.h"
#include "contacts/VCardImportExport.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

using namespace nimbrel;

namespace {

class QuietUi : public IContactsUi {
public:
    void ShowMsg(const QString&) override {}
    bool Confirm(const QString&) override { return true; }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: vcard_export_sample <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    TContactStore store(folder, QStringLiteral("SampleSalt"));
    store.OpenStore(QStringLiteral("sample-session-key"));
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
