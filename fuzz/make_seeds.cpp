// Writes the seed corpora of the fuzz targets: small genuine files of every
// kind the targets read, made with the program's own writers.
//   make_seeds <corpus folder>   (one sub-folder per target)
#include "backup/BackupArchive.h"
#include "contacts/ContactStore.h"
#include "core/ImportText.h"
#include "core/CryptUtils.h"
#include "core/Csv.h"
#include "core/TableFileSeams.h"
#include "core/DataTable.h"
#include "passbox/PassboxStore.h"
#include "update/Package.h"
#include "update/UpdateFormat.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace nimbrel;

namespace {

// Set in main from the command line before the first seed is written; Put builds its paths from
// it.
QString g_root;

// Writes one seed as root/target/name, making the target's folder on first use. An existing file
// of that name is truncated, so a second run replaces its seeds instead of adding to them. A
// failed open or a short write ends the program with status 1, so a half-written corpus does not
// pass for a finished one.
void Put(const char* target, const QString& name, const QByteArray& bytes)
{
    const QString folder = g_root + QLatin1Char('/') + QString::fromLatin1(target);
    QDir().mkpath(folder);
    QFile f(folder + QLatin1Char('/') + name);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
        std::exit(1);
    }
}

// Reads back a file written moments before. An open that fails ends the run, since an empty array
// would otherwise go into the corpus as if it were a real seed.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        std::exit(1);
    return f.readAll();
}

// Gives the table and journal seeds the same small content: one property and two rows. Cell 1 of
// the first row is -1 and that of the second is 0, the index of the first, so the second row hangs
// below the first. JournalSeeds edits the second row by its index 1, so the order of the two
// InitData calls matters.
void FillTreeRows(TDataTable& t)
{
    // The second argument is the column count. InitData below passes eleven values, cells 0 to 10,
    // while the cells set afterwards go up to index 20, so the table has to be wider than the rows
    // passed in.
    t.Init(0, 30);
    t.GetProp(0).SetValue(2);
    t.InitData({QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("朋友"), QStringLiteral("0"), QStringLiteral("0"),
                {}, {}, {}, {}, {}, QStringLiteral("朋友")});
    TRow* r = t.InitData({QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("张三"), QStringLiteral("1"),
                          QStringLiteral("0"), {}, {}, {}, {}, {}, QStringLiteral("张三")});
    // From here the cells differ in kind on purpose: text, a negative number, a flag, and a text
    // with a line break, a comma and quotes, which a delimited text form has to quote.
    r->GetItem(11).SetText(QStringLiteral("13900000000"));
    r->GetItem(12).SetValue(-42);
    r->GetItem(13).SetAsBool(true);
    r->GetItem(20).SetText(QStringLiteral("多行\n备注, \"引号\""));
}

// A table file with its profile byte in front (the order of the profiles in
// fuzz_table_file.cpp), and for unencrypted files its body for
// fuzz_table_body.
void TableSeeds(QTemporaryDir& tmp)
{
    struct Seed { int profile; const char* name; QString keyArgument; ColumnSet columns; int mode; };
    const QString salt = QStringLiteral("Sa1tSa1t");
    // The first number is the index into the target's profile array, and salt, columns and mode
    // have to agree with that profile for the file to open as intended. Profile 4 has no seed, as
    // its settings equal those of 0 and 5. The last entry serves table_body above all: it is
    // unencrypted but has the contact columns, the pairing that target picks with an odd first
    // byte.
    const Seed seeds[] = {
        {0, "config", QString(), ColumnSet{}, 0},
        {1, "contact", salt, ContactColumnSet(), 6},
        {2, "passbox", salt, PassboxColumns(), 6},
        {3, "assist", QString(), Columns({5, 6, 7}), 0},
        {5, "down", QString(), ColumnSet{}, 0},
        {6, "rekeyed", salt, ColumnSet{}, 6},
        {0, "sealed-plain", salt, ContactColumnSet(), 0},
    };
    for (const Seed& s : seeds) {
        TDataTable t(s.keyArgument, s.columns);
        t.SetMode(s.mode);
        // The key text is the one the target's encrypted profiles use; with another key the loader
        // would refuse the seed before reaching its rows.
        if (s.mode == TableMode::Encrypted)
            t.SetKeyText(QStringLiteral("fuzz-session-key"));
        FillTreeRows(t);
        const QString path = tmp.filePath(QString::fromLatin1(s.name));
        t.SaveAs(path);
        const QByteArray file = ReadAll(path);
        Put("table_file", QString::fromLatin1(s.name), QByteArray(1, static_cast<char>(s.profile)) + file);
        if (s.mode == 0) {
            // bitmap (13 bytes after the 12-byte start) + body (after the
            // 8-byte length), without the 32-byte checksum.
            const QByteArray bitmap = file.mid(12, 13);
            // The 33 bytes before the body and the 32 after it are dropped because the target's
            // Envelope writes them anew. For a body of 200 bytes the file has 12 + 13 + 8 + 200 +
            // 32 = 265 bytes, and 265 - 33 - 32 gives 200 again.
            const QByteArray body = file.mid(12 + 13 + 8, file.size() - (12 + 13 + 8) - 32);
            // The target reads bit 0 of this byte: 1 opens the table with the contact column set,
            // 0 with an empty one.
            const char which = s.columns.none() ? 0 : 1;
            Put("table_body", QString::fromLatin1(s.name), QByteArray(1, which) + bitmap + body);
        }
        // The text target fills a default-constructed table, which has neither key nor column set,
        // so only tables of that sort are offered to it.
        if (s.mode == 0 && s.columns.none())
            Put("table_text", QString::fromLatin1(s.name), t.ToText().toUtf8());
    }
}

// The journal files of both stores as saves leave them: a base and records
// of an edit, an added row, a deleted row and a property, each split into
// its plain chunks (fuzz_table_journal seals them again).
void JournalSeeds(QTemporaryDir& tmp)
{
    const QString salt = QStringLiteral("Sa1tSa1t");
    const QString key = QStringLiteral("fuzz-session-key");
    for (const StoreKind kind : {StoreKind::AddressBook, StoreKind::PasswordBox}) {
        const bool box = kind == StoreKind::PasswordBox;
        // Salt, key, mode and the empty column set repeat what the journal target opens its file
        // with, and SetStoreKind is called before the first save as the target calls it before
        // Load.
        TDataTable t(salt);
        t.SetMode(TableMode::Encrypted);
        t.SetKeyText(key);
        t.SetStoreKind(kind);
        const QString path = tmp.filePath(box ? QStringLiteral("Passbox.dat") : QStringLiteral("Contact.dat"));
        FillTreeRows(t);
        t.SaveAs(path);
        // Has to be read before the saves below, which change the file at this same path.
        const QByteArray baseOnly = ReadAll(path);
        t.GetItem(1)->GetItem(11).SetText(QStringLiteral("13911112222"));
        t.Save();
        t.InitData({QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("李四"), QStringLiteral("1"), QStringLiteral("0")});
        t.Save();
        // The deletion is a mark in cell 4; the row itself stays in the table. It shares the third
        // save with the property change, so one save carries two kinds of change.
        t.GetItem(1)->GetItem(4).SetText(QStringLiteral("1"));
        t.GetProp(0).SetValue(1);
        t.Save();
        const char flags = box ? 1 : 0;
        int n = 0;
        // The second element is read when the loop starts, after the three saves, so pass 0 sees
        // the base alone and pass 1 the file with its records.
        for (const QByteArray& file : {baseOnly, ReadAll(path)}) {
            QByteArray input(1, flags);
            for (const QByteArray& chunk : seams::OpenTableFile(key, salt, file)) {
                // Little-endian length, as SplitChunks in the target reads it: a chunk of 300
                // bytes is preceded by 2C 01 00 00.
                for (int i = 0; i < 4; ++i)
                    input.append(static_cast<char>((static_cast<quint32>(chunk.size()) >> (8 * i)) & 0xff));
                input.append(chunk);
            }
            Put("table_journal",
                QStringLiteral("%1-%2").arg(box ? QStringLiteral("passbox") : QStringLiteral("contact")).arg(n++), input);
            // The name above has already advanced n, so 2 means the file with records. Only that
            // one gets a torn twin, because the target cuts a file only when a record follows the
            // base. The flag byte is replaced, not added: 0 becomes 2 and 1 becomes 3, and mid(1)
            // drops the old one.
            if (n == 2)
                Put("table_journal", QStringLiteral("%1-torn").arg(box ? QStringLiteral("passbox") : QStringLiteral("contact")),
                    QByteArray(1, static_cast<char>(flags | 2)) + input.mid(1));
        }
    }
}

void CsvSeeds()
{
    // Packs the tokenizer's edge cases into one text: a comma, a doubled quote and a line break
    // inside quotes, an empty field, a row with more fields than the header, a bare LF among CRLF
    // endings, and a quote left open at the end. The same text then goes out in four encodings to
    // exercise the decoder.
    const QString csv = QStringLiteral("姓名,手机,备注\r\n张三,139,\"一, 二\"\r\n\"李\"\"四\",,\"两\n行\"\r\n王五,1,2,3\n\"未闭合,x\n");
    Put("csv", QStringLiteral("utf8"), csv.toUtf8());
    Put("csv", QStringLiteral("utf8-bom"), QByteArray("\xEF\xBB\xBF") + csv.toUtf8());
    Put("csv", QStringLiteral("gb18030"), EncodeGb18030(csv));
    QByteArray utf16("\xFF\xFE");
    // The units are copied in the machine's byte order, two bytes each, so they match the FF FE
    // mark on a little-endian machine.
    utf16.append(reinterpret_cast<const char*>(csv.utf16()), csv.size() * 2);
    Put("csv", QStringLiteral("utf16le"), utf16);
}

// The seed names are labels only: the target runs each input through every format it knows, so no
// selector byte is put in front.
void PasswordImportSeeds()
{
    // The bin group carries the UUID named in Meta, which lets a reader tell it from ordinary
    // groups. The CDATA value, the entities, the extra field and the history are places where the
    // fast reader and the standard one could come to differ.
    Put("password_import", QStringLiteral("keepass-xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile><Meta><RecycleBinEnabled>True"
        "</RecycleBinEnabled><RecycleBinUUID>BIN=</RecycleBinUUID></Meta><Root><Group><UUID>R=</UUID><Name>Root</Name>"
        "<Entry><String><Key>Title</Key><Value>a &amp; b</Value></String><String><Key>Password</Key>"
        "<Value ProtectInMemory=\"True\"><![CDATA[p<w>]]></Value></String><String><Key>Extra</Key><Value>x</Value>"
        "</String><History><Entry/></History></Entry><Group><UUID>BIN=</UUID><Name>Bin</Name><Entry/></Group>"
        "<Group><Name>Mail</Name><Entry><String><Key>UserName</Key><Value>u&#x4E2D;</Value></String></Entry>"
        "</Group></Group></Root></KeePassFile>\n");
    Put("password_import", QStringLiteral("keepassxc-csv"),
        "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\"\n\"Root/A/"
        "B\",\"t\",\"u\",\"p\",\"\",\"n\n2\",\"\"\n");
    Put("password_import", QStringLiteral("chrome"), "name,url,username,password,note\r\nx,https://x/,u,p,n\r\n");
    Put("password_import", QStringLiteral("firefox"),
        "\"url\",\"username\",\"password\",\"httpRealm\"\n\"https://f.example\",\"u\",\"p\",\n");
    Put("password_import", QStringLiteral("bitwarden"),
        "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
        "a/b,,login,n,,\"f: 1\",0,https://b,u,p,\n");
}

void VCardSeeds()
{
    // Covers a grouped property, a quoted parameter holding a comma, escaped commas and line
    // breaks, and a folded line.
    Put("vcard", QStringLiteral("v30"),
        QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:李四\r\nN:李;四;;;\r\nitem1.TEL;type=CELL:138\r\n"
                       "ADR;TYPE=\"work,pref\":;;路 1 号;上海;;200000;中国\r\nNOTE:一\\, 二\\n三\r\n 续\r\n"
                       "CATEGORIES:同事/研发\r\nUID:urn:uuid:1\r\nEND:VCARD\r\n")
            .toUtf8());
    // Covers the older syntax: bare type parameters, a soft line break in quoted-printable, and
    // folded base64 closed by a blank line. The second card stops without its END line.
    Put("vcard", QStringLiteral("v21qp"),
        QByteArray("BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=GB2312;ENCODING=QUOTED-PRINTABLE:=D5=C5;=C8=FD\r\n"
                   "TEL;CELL;HOME:1\r\nNOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:=E4=B8=80=\r\n=0D=0A\r\n"
                   "PHOTO;ENCODING=BASE64:AAAA\r\n  BBBB\r\n\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:x\r\n"));
    // Not a card but the raw field values, which the target splits at \x01. The literal is broken
    // up because a hex escape takes in every hex digit after it: \x01 directly followed by 138 or
    // a@b would be read as a longer escape.
    Put("vcard", QStringLiteral("fields"),
        QStringLiteral("张三\x01"
                       "138\x01\x01\x01\x01"
                       "a@b\x01\x01"
                       "msn\x01"
                       "qq\x01\x01\x01\x01\x01\x01"
                       "1990-02-03\x01"
                       "路\x01"
                       "100\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
                       "同事\x02公司/1")
            .toUtf8());
}

// The target picks its key by the low bit of the first byte, 1 for "fuzz-key" and 0 for the empty
// key. That byte has to match the key used here, or the target would see only a failed decryption.
void DecryptSeeds()
{
    Put("decrypt", QStringLiteral("keyed"), QByteArray(1, 1) + Encrypt(QStringLiteral("s3cret 密码"), QStringLiteral("fuzz-key")).toUtf8());
    Put("decrypt", QStringLiteral("domain"), QByteArray(1, 0) + Encrypt(QStringLiteral("x"), QString()).toUtf8());
    Put("decrypt", QStringLiteral("empty"), QByteArray(1, 1) + Encrypt(QString(), QStringLiteral("fuzz-key")).toUtf8());
}

void ArchiveSeeds(QTemporaryDir& tmp)
{
    const QString data = tmp.filePath(QStringLiteral("Data"));
    QDir().mkpath(data + QStringLiteral("/Sub"));
    for (const char* name : {"Contact.dat", "Sub/Note.txt"}) {
        QFile f(data + QLatin1Char('/') + QString::fromLatin1(name));
        if (!f.open(QIODevice::WriteOnly))
            std::exit(1);
        f.write("content of a data file\n");
    }
    TDataTable list(QString(), Columns({1}));
    list.Init(0, 2);
    // A row is the folder relative to the data folder, with its trailing separator, and then the
    // file name; a file directly in the data folder has an empty first cell.
    list.InitData({QString(), QStringLiteral("Contact.dat")});
    list.InitData({QStringLiteral("Sub\\"), QStringLiteral("Note.txt")});
    // The same text as the hash in the archive target, which passes it for archives not flagged as
    // open; with another value the protected seed would not get through its verification.
    const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    const QString protectedPath = tmp.filePath(QStringLiteral("protected.bak"));
    CompressFiles(protectedPath, data, hash, list, QStringLiteral("Sa1tSa1t"));
    Put("archive", QStringLiteral("protected"), ReadAll(protectedPath));
    const QString openPath = tmp.filePath(QStringLiteral("open.bak"));
    CompressFiles(openPath, data, QString(), list, QStringLiteral("Sa1tSa1t"));
    Put("archive", QStringLiteral("open"), ReadAll(openPath));
}

void PackageSeeds(QTemporaryDir& tmp)
{
    const QString source = tmp.filePath(QStringLiteral("release.bin"));
    QFile f(source);
    if (!f.open(QIODevice::WriteOnly))
        std::exit(1);
    // The target takes its first byte times 97 as the listed size, so the 3 put in front below
    // stands for 291 bytes, exactly what is written here. Changing one without the other turns the
    // seed into a size mismatch.
    f.write(QByteArray(97 * 3, 'r'));
    // Closing flushes the buffered bytes, so CompressFile finds the whole file on disk.
    f.close();
    const QString package = tmp.filePath(QStringLiteral("release.pkg"));
    if (!upd::CompressFile(source, package))
        std::exit(1);
    Put("package", QStringLiteral("three"), QByteArray(1, 3) + ReadAll(package));
}

void UpdatePageSeeds()
{
    TDataTable list(QString(), Columns({1}));
    list.Init(0, upd::ColumnCount);
    list.GetProp(upd::PropVersion).SetText(QStringLiteral("2.0.1.0"));
    list.GetProp(upd::PropReleaseFolder).SetText(QStringLiteral("2.0.1"));
    TRow* r = list.InitData({QStringLiteral("0"), QStringLiteral("nimbrel"), QStringLiteral("2.0.1.0"), QStringLiteral("300"),
                             QString(), QStringLiteral("nimbrel.pkg"), QStringLiteral("120"), QString(),
                             QString(64, QLatin1Char('a')), QString(64, QLatin1Char('b')), QStringLiteral("x")});
    (void)r;
    // Stored as plain list text without a signature, because the target signs its input with a key
    // pair it makes for itself.
    Put("update_page", QStringLiteral("list"), list.ToText().toUtf8());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
        return 2;
    }
    g_root = QString::fromLocal8Bit(argv[1]);
    // Holds the intermediate files, so the corpus folder receives only finished seeds. The
    // functions share it and keep apart by using different file names; it is removed when main
    // returns.
    QTemporaryDir tmp;
    TableSeeds(tmp);
    JournalSeeds(tmp);
    CsvSeeds();
    PasswordImportSeeds();
    VCardSeeds();
    DecryptSeeds();
    ArchiveSeeds(tmp);
    PackageSeeds(tmp);
    UpdatePageSeeds();
    return 0;
}
