/*
 * Reads, checks and writes the signed update list, and supplies the version, size, name and digest
 * helpers used around it. ParseUpdatePage strips the page frame and hands the rest to
 * ParseSignedList, which verifies the signature, then lets the table parse the text, then has
 * CheckUpdateList judge the rows. SignList and MakeUpdatePage are the writing side of the same
 * steps. Both sides build the signed bytes through SignedMessage, so a change to the format must
 * keep reader and writer in step.
 */
#include "update/UpdateFormat.h"

#include "core/DataTable.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace nimbrel::upd {

QString QueryPageName()
{
    return QStringLiteral("Quorvel").toLower() + QStringLiteral("_up.htm");
}

QString ProgramFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Nimbrel.exe");
#else
    return QStringLiteral("nimbrel");
#endif
}

// The first differing part from the left decides. "1.10" against "1.9" finds 1 equal to 1, then 10
// above 9, and returns ">", where a plain text compare would say the opposite.
QString VersionCompare(const QString& a, const QString& b)
{
    const QStringList pa = a.trimmed().split(QLatin1Char('.'));
    const QStringList pb = b.trimmed().split(QLatin1Char('.'));
    const qsizetype n = std::max(pa.size(), pb.size());
    for (qsizetype i = 0; i < n; ++i) {
        bool ok = false;
        qulonglong x = i < pa.size() ? pa[i].trimmed().toULongLong(&ok) : 0;
        // The conversion also fails on a number too large for 64 bits, so such a part counts as 0.
        // Past the end of the shorter version ok stays false, which gives the same 0.
        if (!ok)
            x = 0;
        ok = false;
        qulonglong y = i < pb.size() ? pb[i].trimmed().toULongLong(&ok) : 0;
        if (!ok)
            y = 0;
        if (x < y)
            return QStringLiteral("<");
        if (x > y)
            return QStringLiteral(">");
    }
    return QStringLiteral("=");
}

QString GetFileVersionString(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    // An empty file holds no marker, and a mapping needs at least one byte.
    if (size <= 0)
        return {};
    const uchar* mapped = file.map(0, size);
    QByteArray whole;
    const char* data = reinterpret_cast<const char*>(mapped);
    // Where mapping fails the file is read into memory instead. The buffer is declared outside
    // this branch because data points into it until the function returns.
    if (!data) {
        whole = file.readAll();
        data = whole.constData();
    }
    static const char kMarker[] = "NIMBREL-FILE-VERSION=";
    // sizeof counts the closing zero of the literal, which is not part of the marker in a file.
    const std::size_t markerLength = sizeof(kMarker) - 1;
    const char* end = data + size;
    const char* at = data;
    while (true) {
        at = std::search(at, end, kMarker, kMarker + markerLength);
        if (at == end)
            return {};
        const char* p = at + markerLength;
        const char* q = p;
        // The bytes are not a terminated string, so the scan is bounded by the end of the file and
        // by 64 characters.
        while (q < end && ((*q >= '0' && *q <= '9') || *q == '.') && q - p < 64)
            ++q;
        // The needle itself, as this reader carries it, is followed by no digit.
        if (q > p && *p >= '0' && *p <= '9')
            return QString::fromLatin1(p, static_cast<qsizetype>(q - p));
        // A marker without a version behind it is passed over, and the search goes on right after
        // it.
        at = p;
    }
}

// A folder also gives -1, so 0 or more means that a regular file is there.
qint64 GetFileSize(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() ? info.size() : -1;
}

QString SizeToUnitSize(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    // At least one round runs, since smaller values returned above, so unit is a valid index
    // afterwards. 1536 becomes 1.5 with unit 0 and prints as "1.50 KB"; 10240 prints as "10.0 KB".
    // The limit of 3 keeps still larger sizes in TB.
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', value < 10 ? 2 : 1).arg(QLatin1String(units[unit]));
}

int Percent(qint64 part, qint64 whole)
{
    if (whole <= 0)
        return 100;
    const double p = static_cast<double>(part) * 100.0 / static_cast<double>(whole);
    // Clamping keeps the result within 0 to 100 even when part is negative or larger than whole. 2
    // of 3 gives 66.67 and so 67.
    return static_cast<int>(std::clamp(std::lround(p), 0L, 100L));
}

bool IsBinaryName(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
#ifndef Q_OS_WIN
    if (dot < 0)
        return true;
#endif
    if (dot < 0)
        return false;
    // Only the last extension counts, so "libfoo.so.1" yields ".1" and is not taken for a binary.
    const QString ext = fileName.mid(dot);
    if (ext == QLatin1String(".exe") || ext == QLatin1String(".bpl") || ext == QLatin1String(".dll"))
        return true;
#ifndef Q_OS_WIN
    if (ext == QLatin1String(".so"))
        return true;
#endif
    return false;
}

QString Sha256File(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The hash reads from the open file itself, so the content need not be held in memory at once.
    // A read error gives the empty text, which can't equal a digest that passed IsDigest.
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

QString Sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

bool IsPlainName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Refusing both slashes and the colon on every platform means a list is judged alike wherever
    // it is read.
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20 ||
            c.unicode() == 0x7f)
            return false;
    }
    // Windows drops trailing dots and blanks, which would make "a.exe." the
    // same file as "a.exe".
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    return true;
}

// Splits a sub-folder into its names. The result is empty both for the program folder itself and
// for a refused text, so only *ok tells them apart.
static QStringList SubFolderParts(const QString& subFolder, bool* ok)
{
    *ok = true;
    if (subFolder.isEmpty())
        return {};
    QString s = subFolder;
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!s.endsWith(QLatin1Char('/'))) {
        *ok = false;
        return {};
    }
    // The closing separator goes first, or the split would end in an empty part and be refused.
    // "a\b\" becomes "a/b/", then "a/b", then the parts "a" and "b". A leading separator leaves an
    // empty first part and fails, as does a drive such as "C:".
    s.chop(1);
    QStringList parts = s.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (!IsPlainName(part)) {
            *ok = false;
            return {};
        }
    }
    return parts;
}

bool IsSafeSubFolder(const QString& subFolder)
{
    bool ok = false;
    SubFolderParts(subFolder, &ok);
    return ok;
}

// Only turns the separators round and checks nothing; IsSafeSubFolder has to have accepted the
// text before it is used as a path.
QString LocalSubFolder(const QString& subFolder)
{
    QString s = subFolder;
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return s;
}

QString StagedRelativePath(TRow& row)
{
    // The two texts are joined without adding a separator, which relies on the rule that a
    // sub-folder that isn't empty ends with one.
    return LocalSubFolder(row.Text(ColSubFolder)) + row.Text(ColFileName);
}

static bool IsCount(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^[0-9]{1,10}$"));
    // Ten digits can reach 9999999999, which fits the 64-bit conversion, and the comparison then
    // lowers the limit to 2147483647.
    return re.match(text).hasMatch() && text.toLongLong() <= std::numeric_limits<qint32>::max();
}

static bool IsDigest(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{64}$"));
    return re.match(text).hasMatch();
}

// Stops at the first problem and names the row, counted from 1. It reads the table without
// changing it, and ParseSignedList relies on it before handing a list out.
QString CheckUpdateList(TDataTable& list)
{
    static const QRegularExpression versionRe(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    if (!versionRe.match(list.GetProp(PropVersion).Text()).hasMatch())
        return QStringLiteral("版本号不是以点分隔的数字");
    if (!IsPlainName(list.GetProp(PropReleaseFolder).Text()))
        return QStringLiteral("发布文件夹名称不合规");
    // Every place a row writes to, so no row can overwrite another's files or
    // the staging folder's own.
    QSet<QString> places{kDownRecordName.toLower(), kUpdateListName.toLower(), kSignedListName.toLower()};
    for (int i = 0; i < list.GetItemCount(); ++i) {
        TRow& row = *list.GetItem(i);
        const QString where = QStringLiteral("第 %1 行：").arg(i + 1);
        const QString name = row.Text(ColFileName);
        const QString package = row.Text(ColPackageName);
        const QString sub = row.Text(ColSubFolder);
        if (!IsPlainName(name))
            return where + QStringLiteral("文件名不合规");
        if (!IsPlainName(package))
            return where + QStringLiteral("更新包名称不合规");
        if (!IsSafeSubFolder(sub))
            return where + QStringLiteral("子文件夹是绝对路径或指向上级文件夹");
        if (name == package)
            return where + QStringLiteral("更新包名称与文件名相同");
        const QString extra = row.Text(ColExtraSegment);
        if (!extra.isEmpty()) {
            for (const QString& part : extra.split(QLatin1Char('/'))) {
                if (!IsPlainName(part))
                    return where + QStringLiteral("附加路径不是相对地址");
            }
        }
        if (!IsCount(row.Text(ColFileSize)) || !IsCount(row.Text(ColPackageSize)))
            return where + QStringLiteral("文件大小不是有效的数字");
        if (!IsDigest(row.Text(ColPackageDigest)) || !IsDigest(row.Text(ColFileDigest)))
            return where + QStringLiteral("校验值不是 64 位十六进制数字");
        const QString mode = row.Text(ColFileMode);
        if (!mode.isEmpty() && mode != QLatin1String("x"))
            return where + QStringLiteral("未知的文件属性");
        // Places are compared in lower case because some file systems treat "A.dll" and "a.dll" as
        // one file.
        const QString folder = LocalSubFolder(sub).toLower();
        // A row claims three places. Sub-folder "plug\", file "A.dll" and package "a.pk" take
        // "plug/a.dll", "plug/a.dll.part" and "plug/a.pk". The set is filled as the loop runs, so
        // clashes within one row are found too.
        for (const QString& place : {folder + name.toLower(), folder + name.toLower() + kUnpackSuffix,
                                     folder + package.toLower()}) {
            if (places.contains(place))
                return where + QStringLiteral("两个文件使用同一位置“%1”").arg(place);
            places.insert(place);
        }
    }
    return {};
}

QByteArray FromHex(const QString& hex)
{
    static const QRegularExpression re(QStringLiteral("^([0-9a-fA-F]{2})*$"));
    // QByteArray::fromHex skips characters that are not hex instead of failing, so the text is
    // matched first. An odd count such as "abc" is refused; an empty text gives an empty result as
    // well, so callers check the length.
    if (!re.match(hex).hasMatch())
        return {};
    return QByteArray::fromHex(hex.toLatin1());
}

QString ToHex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// The fixed context in front ties a signature to update lists: one made with the same key over
// other data does not fit here.
static QByteArray SignedMessage(const QString& listText)
{
    return QByteArray(kSignatureContext) + listText.toUtf8();
}

ParsedPage ParseSignedList(const QString& signedList, const QByteArray& publicKey)
{
    ParsedPage result;
    result.status = PageStatus::Malformed;
    // The last occurrence is the signature line. An earlier one belongs to the list text and is
    // covered by the signature like the rest.
    const qsizetype at = signedList.lastIndexOf(kSignatureLinePrefix);
    // The prefix must begin a line; position 0 is allowed, which is what an empty list text gives.
    if (at < 0 || (at > 0 && signedList[at - 1] != QLatin1Char('\n'))) {
        result.problem = QStringLiteral("更新列表没有签名行");
        return result;
    }
    const QString listText = signedList.left(at);
    // Trimming drops the line break that SignList puts after the digits.
    const QString sigHex = signedList.mid(at + kSignatureLinePrefix.size()).trimmed();
    const QByteArray signature = FromHex(sigHex);
    if (signature.size() != crypto_sign_BYTES) {
        result.problem = QStringLiteral("签名行中没有有效的签名");
        return result;
    }
    // libsodium reads a fixed number of key bytes from the bare pointer, so the length has to be
    // checked before the call. sodium_init may be repeated; only a negative result is a failure.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || sodium_init() < 0) {
        result.problem = QStringLiteral("本程序没有内置更新公钥，无法验证更新");
        return result;
    }
    const QByteArray message = SignedMessage(listText);
    // Verification comes before parsing, so the table parser and the row checks see only text
    // signed with the publisher's key.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                    reinterpret_cast<const unsigned char*>(message.constData()),
                                    static_cast<unsigned long long>(message.size()),
                                    reinterpret_cast<const unsigned char*>(publicKey.constData())) != 0) {
        result.problem = QStringLiteral("签名验证失败，更新列表可能被篡改");
        return result;
    }
    auto list = std::make_unique<TDataTable>(QString(), Columns({1}));
    try {
        list->Init(listText);
    } catch (const DataTableError& e) {
        result.problem = QStringLiteral("更新列表无法解析：") + e.userMessage();
        return result;
    }
    const QString problem = CheckUpdateList(*list);
    if (!problem.isEmpty()) {
        result.problem = problem;
        return result;
    }
    // The done marks are reset whatever the signed text says, so each parsed list starts with no
    // file counted as fetched.
    for (int i = 0; i < list->GetItemCount(); ++i)
        list->GetItem(i)->GetItem(ColDone).SetAsBool(false);
    result.status = PageStatus::Ok;
    // The text is kept with its signature line, so that it can be verified again later.
    result.signedList = signedList;
    result.list = std::move(list);
    return result;
}

ParsedPage ParseUpdatePage(const QString& page, const QByteArray& publicKey)
{
    ParsedPage result;
    if (!page.startsWith(QLatin1String("Version"))) {
        result.status = PageStatus::NoVersion;
        result.problem = QStringLiteral("服务器的回复不是以“Version”开头");
        return result;
    }
    // Drops the seven letters of "Version" and the one character after them, whatever it is;
    // MakeUpdatePage writes a colon there.
    const QString rest = page.mid(8);
    // The closing brace shows that the page arrived to its end. A page of just "Version" leaves an
    // empty rest and is refused here too.
    if (!rest.endsWith(QLatin1Char('}'))) {
        result.status = PageStatus::Malformed;
        result.problem = QStringLiteral("服务器的回复不是以“}”结尾");
        return result;
    }
    return ParseSignedList(rest.chopped(1), publicKey);
}

QString SignList(const QString& listText, const QByteArray& secretKey)
{
    QString text = listText;
    // The signature line must start a line of its own, and the added break is part of what is
    // signed, so it has to be there before SignedMessage runs.
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    // A key of the wrong length gives an empty text, which callers must treat as failure.
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES || sodium_init() < 0)
        return {};
    const QByteArray message = SignedMessage(text);
    // The buffer needs its full size beforehand, as libsodium writes straight into it.
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return text + kSignatureLinePrefix + ToHex(signature) + QLatin1Char('\n');
}

QString MakeUpdatePage(const QString& signedList)
{
    return QStringLiteral("Version:") + signedList + QLatin1Char('}');
}

} // namespace nimbrel::upd
