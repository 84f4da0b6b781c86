// The ".skn" format, the Skins.db the build writes, and the pack tool's
// reading of the skin sources.

#include "core/DataTable.h"
#include "skins/SkinFile.h"
#include "skins/tool/SkinSource.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

using namespace nimbrel;
using Reason = SkinFileError::Reason;

namespace {

// An unset variable and one set to nothing both read as empty and fall back to the path compiled
// in; otherwise "/Skin" is joined to whatever the variable names.
QString SkinDir()
{
    // The build's program folder; the test's environment may name another one.
    const QString bin = QString::fromLocal8Bit(qgetenv("NIMBREL_BIN_DIR"));
    return (bin.isEmpty() ? QStringLiteral(NIMBREL_BIN_DIR_BUILT) : bin) + QStringLiteral("/Skin");
}

// The valid package that the encoder tests start from. Its sheet names both images, so taking one
// away or renaming it breaks the match between sheet and images. The second url() has spaces
// around its reference, which the name scan has to allow for.
SkinPackage SmallPackage()
{
    SkinPackage p;
    p.name = QStringLiteral("Test");
    p.title = QStringLiteral("测试皮肤");
    p.styleSheet = QStringLiteral("QPushButton { image: url(skin:a.svg); }\nQLabel { image: url( skin:b-2.svg ); }");
    p.images = {{QStringLiteral("a.svg"), QByteArray("<svg/>")}, {QStringLiteral("b-2.svg"), QByteArray(300, 'x')}};
    return p;
}

// The file around a payload the test writes by hand, so the reader's checks
// behind the checksum can be reached.
QByteArray RawFile(const QByteArray& payload, quint16 version = 1, quint16 flags = 0)
{
    // compressBound gives the worst case, so compress2 has room for any payload. It then
    // overwrites size with the real length, and the truncate below drops the unused tail; without
    // it the stored length and checksum would cover uninitialised bytes.
    uLongf size = compressBound(uLong(payload.size()));
    QByteArray packed(qsizetype(size), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(payload.constData()),
              uLong(payload.size()), 6);
    packed.truncate(qsizetype(size));
    // Writes the low byte first whatever the machine's byte order: 0x01020304 goes out as 04 03 02
    // 01.
    auto u32 = [](QByteArray& out, quint32 v) {
        for (int i = 0; i < 4; ++i)
            out.append(char((v >> (8 * i)) & 0xff));
    };
    // Header offsets: signature 0 to 7, version 8, flags 10, plain size 12, packed size 16,
    // checksum 20, packed data from 24. The damage cases below patch a good file by these offsets.
    // The explicit length 8 keeps the terminating zero out.
    QByteArray out("NBSKIN\x1a\n", 8);
    out.append(char(version & 0xff)).append(char(version >> 8));
    out.append(char(flags & 0xff)).append(char(flags >> 8));
    u32(out, quint32(payload.size()));
    u32(out, quint32(packed.size()));
    // The checksum covers the compressed bytes, not the plain payload, so a wrong payload packed
    // here still carries a matching checksum and gets as far as the entry checks.
    u32(out, quint32(crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(packed.constData()), uInt(packed.size()))));
    return out + packed;
}

// One payload record: a kind byte, a name length byte, the name, four bytes of data length and the
// data. The single length byte limits a name to 255 bytes.
struct Entry {
    quint8 kind;
    QByteArray name;
    QByteArray data;
};

// Joins the entries behind a four-byte count. A negative count means the true number of entries;
// any other value is written as given, so a test can announce 3 entries and supply 2.
QByteArray Payload(const std::vector<Entry>& entries, qint64 count = -1)
{
    QByteArray out;
    const quint32 n = quint32(count < 0 ? qint64(entries.size()) : count);
    for (int i = 0; i < 4; ++i)
        out.append(char((n >> (8 * i)) & 0xff));
    for (const Entry& e : entries) {
        out.append(char(e.kind)).append(char(e.name.size())).append(e.name);
        const quint32 len = quint32(e.data.size());
        for (int i = 0; i < 4; ++i)
            out.append(char((len >> (8 * i)) & 0xff));
        out.append(e.data);
    }
    return out;
}

// The smallest pair the reader accepts: kind 2 is the style sheet, kind 3 an image, and the sheet
// refers to just this one image. Cases that add a faulty entry keep both, so the sheet's reference
// stays satisfied.
const Entry kSheet{2, "skin.qss", "QLabel { image: url(skin:a.svg); }"};
const Entry kImageA{3, "a.svg", "<svg/>"};

// Decodes bytes that must be refused and returns the reason, checking on the way that the message
// for the user names the file. If decoding succeeds, the test is marked failed and Invalid comes
// back, a reason no case in the damage table expects.
Reason DecodeFailure(const QByteArray& bytes)
{
    try {
        DecodeSkinPackage(bytes, QStringLiteral("Bad.skn"));
    } catch (const SkinFileError& e) {
        EXPECT_FALSE(e.userMessage().isEmpty());
        EXPECT_TRUE(e.userMessage().contains(QStringLiteral("Bad.skn")));
        return e.reason();
    }
    ADD_FAILURE() << "a damaged skin was accepted";
    return Reason::Invalid;
}

} // namespace

TEST(SkinFile, RoundTripKeepsSheetImagesAndInfo)
{
    const SkinPackage in = SmallPackage();
    const SkinPackage out = DecodeSkinPackage(EncodeSkinPackage(in), QStringLiteral("Test.skn"));
    EXPECT_EQ(out.name, in.name);
    EXPECT_EQ(out.title, in.title);
    EXPECT_EQ(out.styleSheet, in.styleSheet);
    ASSERT_EQ(out.images.size(), 2u);
    EXPECT_EQ(out.images[1].name, QStringLiteral("b-2.svg"));
    EXPECT_EQ(out.images[1].data, QByteArray(300, 'x'));
    // Both spellings are found, url(skin:a.svg) and the spaced url( skin:b-2.svg ), and the names
    // come back without the "skin:" prefix.
    EXPECT_EQ(SkinSheetImageNames(in.styleSheet), QStringList({QStringLiteral("a.svg"), QStringLiteral("b-2.svg")}));
}

TEST(SkinFile, EncoderRefusesWhatTheReaderWouldReject)
{
    // Applies one change to a fresh valid package and returns true only if encoding throws with
    // reason Invalid. Success or another reason gives false; an exception of another type escapes
    // and fails the test.
    auto failsWith = [](const std::function<void(SkinPackage&)>& change) {
        SkinPackage p = SmallPackage();
        change(p);
        try {
            EncodeSkinPackage(p);
        } catch (const SkinFileError& e) {
            return e.reason() == Reason::Invalid;
        }
        return false;
    };
    EXPECT_TRUE(failsWith([](SkinPackage& p) { p.images[0].name = QStringLiteral("../a.svg"); }));
    EXPECT_TRUE(failsWith([](SkinPackage& p) { p.images[0].name = QStringLiteral("sub/a.svg"); }));
    EXPECT_TRUE(failsWith([](SkinPackage& p) { p.images[1].name = p.images[0].name; }));
    EXPECT_TRUE(failsWith([](SkinPackage& p) { p.images.pop_back(); }));   // the sheet names b-2.svg
}

TEST(SkinFile, EveryKindOfDamageIsRejected)
{
    // Patches that hit the header or the packed bytes start from real encoder output; faults
    // inside the payload are built with RawFile, since patching them in would already fail the
    // checksum.
    const QByteArray good = EncodeSkinPackage(SmallPackage());
    struct Case {
        const char* what;
        QByteArray bytes;
        Reason reason;
    };
    QByteArray flipped = good;
    // The third byte from the end lies in the packed data, so the stored checksum no longer
    // matches.
    flipped[good.size() - 3] = char(flipped[good.size() - 3] ^ 0x20);
    QByteArray badSize = good;
    // Offset 12 is the low byte of the plain size. The packed data and its checksum stay intact,
    // so the fault only shows against the unpacked length.
    badSize[12] = char(badSize[12] + 1);
    QByteArray newer = good;
    // Version 2 must be reported as Newer rather than Damaged, so the user can be told something
    // different.
    newer[8] = 2;
    QByteArray flags = good;
    flags[10] = 1;
    // An empty file or a cut signature counts as Damaged, while a full-length signature that
    // differs is Foreign. For "entry past the end", the sheet's data starts at byte 18 (4 for the
    // count, 14 for kind, name and lengths) and needs 34 bytes, up to 52; cutting at 40 leaves 22
    // of them.
    const std::vector<Case> cases = {
        {"empty file", QByteArray(), Reason::Damaged},
        {"cut inside the signature", good.left(5), Reason::Damaged},
        {"another file", QByteArray("PK\x03\x04 some archive of another kind"), Reason::Foreign},
        {"header only", good.left(20), Reason::Damaged},
        {"cut short", good.left(good.size() - 5), Reason::Damaged},
        {"bytes appended", good + "x", Reason::Damaged},
        {"flipped payload bit", flipped, Reason::Damaged},
        {"wrong plain size", badSize, Reason::Damaged},
        {"newer format", newer, Reason::Newer},
        {"unknown flags", flags, Reason::Damaged},
        {"image name leaving the folder", RawFile(Payload({kSheet, kImageA, {3, "../x.svg", "y"}})), Reason::Damaged},
        {"image given twice", RawFile(Payload({kSheet, kImageA, kImageA})), Reason::Damaged},
        {"named image missing", RawFile(Payload({kSheet})), Reason::Damaged},
        {"no style sheet", RawFile(Payload({kImageA})), Reason::Damaged},
        {"two style sheets", RawFile(Payload({kSheet, kSheet, kImageA})), Reason::Damaged},
        {"unknown entry kind", RawFile(Payload({kSheet, kImageA, {9, "x", "y"}})), Reason::Damaged},
        {"entry count too high", RawFile(Payload({kSheet, kImageA}, 3)), Reason::Damaged},
        {"huge entry count", RawFile(Payload({kSheet, kImageA}, 0x7fffffff)), Reason::Damaged},
        {"entry past the end", RawFile(Payload({kSheet, kImageA}).left(40)), Reason::Damaged},
        {"trailing payload bytes", RawFile(Payload({kSheet, kImageA}) + "zz"), Reason::Damaged},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeFailure(c.bytes), c.reason) << c.what;
    // The hand-made payload is accepted when nothing is wrong with it.
    EXPECT_NO_THROW(DecodeSkinPackage(RawFile(Payload({kSheet, kImageA})), QStringLiteral("Good.skn")));
}

TEST(SkinFile, MissingFileIsReportedAsSuch)
{
    QTemporaryDir dir;
    try {
        // The folder was created a moment ago and is empty, so the name cannot exist by chance.
        ReadSkinFile(dir.filePath(QStringLiteral("Nope.skn")));
        FAIL() << "a missing file was read";
    } catch (const SkinFileError& e) {
        EXPECT_EQ(e.reason(), Reason::NotFound);
    }
}

// What the build put into bin/Skin.
TEST(BuiltSkins, SkinsTableListsTheThreeSkinsInMenuOrder)
{
    TDataTable table;
    table.Load(SkinDir() + QStringLiteral("/Skins.db"));
    // An assertion rather than an expectation, because the loops below index rows 0 to 2.
    ASSERT_EQ(table.GetItemCount(), 3);
    const QStringList names = {QStringLiteral("Azure"), QStringLiteral("Laconic"), QStringLiteral("Dawn")};
    const QStringList titles = {QStringLiteral("魅力淡蓝"), QStringLiteral("简明银灰"), QStringLiteral("曙光银白")};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(table.GetItem(i)->Text(0), names[i]);
        EXPECT_EQ(table.GetItem(i)->Text(1), titles[i]);
    }
    // Colours in the Windows layout 0x00BBGGRR: Azure's accent #3B82D6 is the
    // active-item background, Laconic's surface #E7E7E7, Dawn's lines #E2DED6.
    EXPECT_EQ(table.GetItem(0)->Value(6), 0x00D6823B);
    EXPECT_EQ(table.GetItem(1)->Value(2), 0x00E7E7E7);
    EXPECT_EQ(table.GetItem(2)->Value(8), 0x00D6DEE2);
    for (int i = 0; i < 3; ++i)
        for (int column : {2, 3, 4, 5, 6, 7, 8, 11})
            EXPECT_FALSE(table.GetItem(i)->Text(column).isEmpty()) << "row " << i << " column " << column;
}

TEST(BuiltSkins, EachSkinFileReadsAndCarriesTheImagesTheProgramAsksFor)
{
    // The names come from the skin sources, so a skin added there is checked here without touching
    // the test.
    for (const QString& name : ReadSkinList(QStringLiteral(NIMBREL_SKIN_SRC))) {
        const SkinPackage p = ReadSkinFile(SkinDir() + QLatin1Char('/') + name + QStringLiteral(".skn"));
        EXPECT_EQ(p.name, name);
        EXPECT_FALSE(p.title.isEmpty());
        EXPECT_FALSE(p.styleSheet.contains(QLatin1Char('@'))) << qPrintable(name) << ": a variable was left unexpanded";
        for (const char* icon : {"folder", "folder-open", "person", "key", "search", "clear", "import", "export",
                                 "menu", "minimize", "maximize", "restore", "close", "lock", "app"}) {
            const SkinImage* image = p.FindImage(QString::fromLatin1(icon) + QStringLiteral(".svg"));
            // Stops the test at a missing image, since the next lines dereference the pointer.
            ASSERT_NE(image, nullptr) << qPrintable(name) << " lacks " << icon;
            EXPECT_TRUE(image->data.startsWith("<svg")) << icon;
            EXPECT_FALSE(image->data.contains('@')) << icon;
        }
        for (const char* object : {"pnlTitle", "lblTitle", "btnMenu", "btnMinimize", "btnMaximize", "btnClose",
                                   "restorebutton2", "lblCorner", "pnlPassword"})
            EXPECT_TRUE(p.styleSheet.contains(QString::fromLatin1(object))) << qPrintable(name) << " " << object;
    }
}

TEST(SkinSource, ManifestAndVariables)
{
    // Covers comment lines, blank lines, and spaces around the equals sign. The value starts with
    // '#', which must not be taken for a comment.
    const Manifest m = ParseManifest(QStringLiteral("; note\n[a]\nx = #112233\n\n[b]\ny=@x@ z\n"), QStringLiteral("m.ini"));
    EXPECT_EQ(m.value(QStringLiteral("a")).values.value(QStringLiteral("x")), QStringLiteral("#112233"));
    EXPECT_EQ(m.value(QStringLiteral("b")).keys, QStringList{QStringLiteral("y")});

    const QMap<QString, QString> vars = {{QStringLiteral("ink"), QStringLiteral("#000000")},
                                         {QStringLiteral("white"), QStringLiteral("#FFFFFF")}};
    EXPECT_EQ(ExpandVariables(QStringLiteral("a @ink@ b"), vars, {}, {}), QStringLiteral("a #000000 b"));
    // The third argument wins over the variables, and its value is expanded in turn: ink becomes
    // @white@, which becomes #FFFFFF.
    EXPECT_EQ(ExpandVariables(QStringLiteral("@ink@"), vars, {{QStringLiteral("ink"), QStringLiteral("@white@")}}, {}),
              QStringLiteral("#FFFFFF"));
    EXPECT_THROW(ExpandVariables(QStringLiteral("@nope@"), vars, {}, {}), SkinSourceError);

    EXPECT_EQ(ColourValue(QStringLiteral("#3B82D6"), {}), 0x00D6823B);
    // In order: no '#', five digits, letters that are not hexadecimal, eight digits, nothing at
    // all. Exactly six digits after '#' are accepted.
    for (const char* bad : {"3B82D6", "#3B82D", "#GG0000", "#3B82D6FF", ""})
        EXPECT_THROW(ColourValue(QString::fromLatin1(bad), {}), SkinSourceError) << bad;

    // In order: an unclosed section, a key before any section, a line without '=', and a key given
    // twice in one section.
    for (const char* bad : {"[a\nx=1", "x = 1", "[a]\nnovalue", "[a]\nx=1\nx=2"})
        EXPECT_THROW(ParseManifest(QString::fromLatin1(bad), QStringLiteral("m.ini")), SkinSourceError) << bad;
}
