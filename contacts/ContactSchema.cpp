#include "contacts/ContactSchema.h"

namespace nimbrel {

namespace {

struct FieldDef {
    const char* caption;
    int maxLength;
    int dataColumn;
    int kind;
    bool shown;
};

// In field-number order. The data columns are 10..36, each used once, but not
// in field order: the file layout follows the data columns, the screens follow
// the field numbers. The first "邮编" belongs to "地址", the second to "住址".
constexpr FieldDef kFields[SchemaFieldCount] = {
    {"名称", 20, 10, 0, true},   {"手机", 30, 11, 0, true},   {"宅电", 30, 12, 0, true},
    {"办公", 30, 13, 0, true},   {"传真", 30, 14, 0, true},   {"邮箱", 30, 15, 0, true},
    {"备邮", 30, 16, 0, true},   {"QQ", 30, 18, 0, true},     {"MSN", 30, 17, 0, true},
    {"UC", 30, 31, 0, true},     {"HI", 30, 19, 0, true},     {"POPO", 30, 32, 0, false},
    {"Skype", 30, 20, 0, true},  {"飞信", 30, 33, 0, true},   {"旺旺", 30, 34, 0, true},
    {"网站", 200, 22, 2, true},  {"博客", 200, 21, 2, true},  {"职业", 30, 23, 0, true},
    {"公司", 200, 24, 1, true},  {"部门", 30, 36, 0, true},   {"职务", 30, 25, 0, true},
    {"生日", 20, 30, 0, true},   {"地址", 200, 26, 1, true},  {"邮编", 20, 27, 0, true},
    {"住址", 200, 28, 1, true},  {"邮编", 20, 29, 0, true},   {"备注", 200, 35, 1, true},
};

} // namespace

std::unique_ptr<TDataTable> BuildFieldSchema(const QString& passwordSalt)
{
    auto schema = std::make_unique<TDataTable>(passwordSalt, ColumnSet{});
    if (schema->GetItemCount() == 0) {
        schema->Init(SchemaFieldCount, SchemaColumnCount);
        for (int i = 0; i < SchemaFieldCount; ++i) {
            const FieldDef& f = kFields[i];
            schema->InitData({QString::number(i), QStringLiteral("0"), QString::fromUtf8(f.caption),
                              QString::number(f.maxLength), QString::number(f.dataColumn),
                              QString::number(f.kind), f.shown ? QStringLiteral("-1") : QStringLiteral("0")});
        }
    }
    return schema;
}

ColumnSet SchemaColumnsOfKind(const TDataTable& schema, int kind)
{
    ColumnSet columns;
    for (qint64 column : schema.GetColValueSet(SchemaCol::Kind, QString::number(kind), SchemaCol::DataColumn)) {
        if (column >= 0 && column < static_cast<qint64>(columns.size()))
            columns.set(static_cast<std::size_t>(column));
    }
    return columns;
}

} // namespace nimbrel
