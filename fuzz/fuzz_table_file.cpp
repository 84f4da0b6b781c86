// The data table loader on whole files, as each data file of the program is
// opened: every input must load or raise DataTableError, never crash, and a
// table that loaded must save and load back the same.
#include "FuzzCommon.h"

#include "contacts/ContactStore.h"
#include "passbox/PassboxStore.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const QString salt = QStringLiteral("Sa1tSa1t");
    static const QString key = QStringLiteral("fuzz-session-key");
    static const TableProfile profiles[] = {
        {"Config.db", QString(), ColumnSet{}, 0, QString()},
        {"Contact.dat", salt, ContactColumnSet(), 6, key},
        {"Passbox.dat", salt, PassboxColumns(), 6, key},
        {"Assist.dat", QString(), ColumnRange(5, 7), 0, QString()},
        {"Skins.db", QString(), ColumnSet{}, 0, QString()},
        {"Down.dat", QString(), ColumnSet{}, 0, QString()},
        {"Rekeyed.dat", salt, ColumnSet{}, 6, key},
    };
    const TableProfile& p = profiles[data[0] % std::size(profiles)];
    const QString path = WriteScratch(p.file, data + 1, size - 1);
    LoadAndCheck(path, p, "copy.dat");
    return 0;
}
