// Writes a per-user folder for timing nimbrel-cli as a user runs it:
//   cli_bench_data XDG_DATA_HOME COUNT PASSWORD
// gives XDG_DATA_HOME/Quorvel/Data/ with COUNT contacts (in 100 groups) and
// COUNT password entries (in the six first-use categories), and
// XDG_DATA_HOME/import.csv with COUNT further contacts. Only the last contact
// and the last entry hold the text "needle-last", the worst case of a search.

#include "contacts/ContactStore.h"
#include "core/Config.h"
#include "core/FileUtils.h"
#include "core/Password.h"
#include "passbox/PassboxStore.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

using namespace nimbrel;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // The count includes the program's own name, so 4 means three arguments.
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: cli_bench_data XDG_DATA_HOME COUNT PASSWORD\n");
        return 2;
    }
    const QString& home = args[1];
    // Text that is no number gives 0, which leaves the groups and the CSV header but no contacts
    // and no entries.
    const int count = args[2].toInt();
    const QString& password = args[3];
    const QString data = home + "/Quorvel/Data/";
    if (!EnsureFolder(data))
        return 1;
    auto config = OpenConfiguration(data, 0, password);
    const QString salt = config->GetProp(slot::PasswordSalt).GetText();
    const QString key = SessionKeyFor(password);
    const QString marker = QStringLiteral("needle-last");

    TContactStore contacts(data, salt);
    contacts.OpenStore(key);
    TDataTable& t = *contacts.Table();
    const int groups = 100;
    // The groups are appended, so the table's length at this moment is the row of the first one.
    // Their positions start at 3, behind the three top-level groups of a new address book.
    const int firstGroup = t.GetItemCount();
    for (int g = 0; g < groups; ++g) {
        auto row = NewContactRow(QStringLiteral("分组%1").arg(g), 3 + g);
        row->GetItem(NodeCol::Kind).SetValue(NodeKind::Group);
        t.AddItem(std::move(row));
    }
    for (int i = 0; i < count; ++i) {
        auto row = NewContactRow(QStringLiteral("联系人%1").arg(i), i / groups);
        // Contacts are dealt out in turn: number 250 goes to group 50 at position 2, from 250 %
        // 100 and 250 / 100.
        row->GetItem(NodeCol::Parent).SetValue(firstGroup + i % groups);
        // The number is padded with zeros to eight digits: contact 42 gets 13800000042.
        row->GetItem(11).SetText(QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')));
        row->GetItem(15).SetText(QStringLiteral("user%1@mail.example").arg(i));
        row->GetItem(24).SetText(QStringLiteral("某某科技有限公司第%1分公司").arg(i % 500));
        row->GetItem(26).SetText(QStringLiteral("北京市海淀区某某路%1号").arg(i));
        row->GetItem(35).SetText(i == count - 1 ? marker : QStringLiteral("备注 %1").arg(i));
        t.AddItem(std::move(row));
    }
    // The stores are filled in memory and have to be closed before the program ends, or the rows
    // would not reach the disk.
    contacts.CloseStore();

    TPassboxStore box;
    box.OpenStore(data, salt, key);
    for (int i = 0; i < count; ++i) {
        // Relies on the first six rows being the categories of a new box: entry 13 goes to
        // category 1 at position 2.
        TRow* row = AppendNodeRow(*box.Table(), i % 6, i / 6, QStringLiteral("站点%1").arg(i), NodeKind::Item);
        row->GetItem(passbox::kColAccount).SetText(QStringLiteral("account%1").arg(i));
        row->GetItem(passbox::kColUrl).SetText(QStringLiteral("https://site%1.example/login").arg(i));
        row->GetItem(passbox::kColNote).SetText(i == count - 1 ? marker : QStringLiteral("note %1").arg(i));
        SetEntryPassword(*row, QStringLiteral("pw-%1").arg(i));
    }
    box.CloseStore();

    // These phones begin with 139 and the names with another prefix than above, so no line repeats
    // a stored contact. The marker is left out, so the search still has a single hit per store.
    QString csv = QStringLiteral("名称,手机,邮箱,公司,地址,备注\n");
    for (int i = 0; i < count; ++i)
        csv += QStringLiteral("新联系人%1,139%2,new%1@mail.example,某某公司,上海市某某路%1号,导入 %1\n")
                   .arg(i)
                   .arg(i, 8, 10, QLatin1Char('0'));
    AtomicWriteFile(home + "/import.csv", csv.toUtf8());
    return 0;
}
