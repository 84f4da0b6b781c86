// Saves the address book over and over and prints each generation once it is
// saved. The crash test kills it at random moments.
//   reliability_save_loop <data folder>        every row changes each time
//                                             (each save writes a new base)
//   reliability_save_loop <data folder> few    ten rows change each time, in
//                                             turn (saves append to the journal,
//                                             now and then a new base)
#include "contacts/ContactStore.h"
#include "core/DataTable.h"

#include <QCoreApplication>

#include <cstdio>

using namespace nimbrel;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2 && argc != 3)
        return 2;
    const bool few = argc == 3 && qstrcmp(argv[2], "few") == 0;
    TContactStore store(QString::fromLocal8Bit(argv[1]), QStringLiteral("Cr4shSal"));
    store.OpenStore(QStringLiteral("crash-session-key"));
    TDataTable& t = *store.Table();
    while (t.GetItemCount() < 200)
        t.InitData({QString::number(t.GetItemCount()), QStringLiteral("-1"), QStringLiteral("行"), QStringLiteral("1"),
                    QStringLiteral("0")});
    qint64 generation = t.GetProp(1).GetValue();
    for (;;) {
        ++generation;
        t.GetProp(1).SetValue(generation);
        if (few) {
            const int first = static_cast<int>(generation % 20) * 10;
            for (int r = first; r < first + 10; ++r)
                t.GetItem(r)->GetItem(11).SetText(QStringLiteral("第%1代-%2").arg(generation).arg(r));
        } else {
            for (int r = 0; r < t.GetItemCount(); ++r)
                t.GetItem(r)->GetItem(11).SetText(QStringLiteral("第%1代-%2").arg(generation).arg(r));
        }
        store.SaveStore();
        std::printf("%lld\n", static_cast<long long>(generation));
        std::fflush(stdout);
    }
}
