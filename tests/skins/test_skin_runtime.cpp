// The runtime skinning: loading the built skins, the skins table with its
// failures, the shared skin reaching the controls of forms and following a
// change of the skin.

#include "core/DataTable.h"
#include "skins/SharedSkin.h"
#include "skins/SkinData.h"
#include "skins/SkinTable.h"
#include "skins/tool/SkinSource.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>

#include <sys/time.h>

using namespace nimbrel;

namespace {

QString BuiltSkinDir()
{
    // The build's program folder; the test's environment may name another one.
    const QString bin = QString::fromLocal8Bit(qgetenv("NIMBREL_BIN_DIR"));
    return (bin.isEmpty() ? QStringLiteral(NIMBREL_BIN_DIR_BUILT) : bin) + QStringLiteral("/Skin");
}

// A skin's variables as its sources give them, so the tests compare against
// the skin rather than against copied numbers.
QColor SkinVar(const QString& skin, const QString& var)
{
    // The macro is a string literal, so the compiler joins it with the slash. An unreadable file
    // or an absent variable ends in an invalid QColor, whose rgb() is opaque black.
    const QString path = QStringLiteral(NIMBREL_SKIN_SRC "/") + skin + QStringLiteral("/skin.ini");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QColor();
    return QColor(ParseManifest(QString::fromUtf8(file.readAll()), path)
                      .value(QStringLiteral("vars"))
                      .values.value(var));
}

// grab() renders the widget with its children into a picture without reading the screen, so
// overlapping windows do not matter. The point counts picture pixels, which match widget
// coordinates at a device pixel ratio of 1.
QColor PixelAt(QWidget* widget, QPoint point)
{
    return widget->grab().toImage().pixelColor(point);
}

// The left border of a button, half way down: the skin's border colour.
QColor ButtonBorder(QPushButton* button)
{
    // Column 0 is the outermost one, and half the height keeps clear of the corners: a button 24
    // high is read at (0, 12).
    return PixelAt(button, QPoint(0, button->height() / 2));
}

// A Skin folder of the test's own, filled from the built one.
struct SkinFolder {
    // The temporary folder goes with the object, so tests can delete and damage files here without
    // spoiling the build's own Skin folder for the tests after them.
    QTemporaryDir dir;
    SkinFolder()
    {
        for (const QString& f : QDir(BuiltSkinDir()).entryList(QDir::Files))
            QFile::copy(BuiltSkinDir() + QLatin1Char('/') + f, dir.filePath(f));
    }
    QString Path() const { return dir.path(); }
    QString File(const QString& name) const { return dir.filePath(name); }
    // Replaces the whole file. It returns void because QVERIFY leaves the function with a plain
    // return.
    void Write(const QString& name, const QByteArray& bytes) const
    {
        QFile file(File(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
};

// A form as the program's forms are: a page control whose page holds a group
// box holding an edit and a button, plus a plain label.
struct NestedForm {
    // Owns the whole tree: everything created below ends up as a child of the form, directly or
    // further down. After form.reset() the button and edit pointers are dangling.
    std::unique_ptr<QWidget> form = std::make_unique<QWidget>();
    QPushButton* button = nullptr;
    QLineEdit* edit = nullptr;
    NestedForm()
    {
        form->resize(320, 200);
        auto* pages = new QTabWidget(form.get());
        auto* page = new QWidget;
        // addTab takes the page over, which is why it is created without a parent.
        pages->addTab(page, QStringLiteral("页"));
        auto* group = new QGroupBox(QStringLiteral("组"), page);
        auto* layout = new QVBoxLayout(group);
        edit = new QLineEdit(group);
        button = new QPushButton(QStringLiteral("确定"), group);
        layout->addWidget(edit);
        layout->addWidget(button);
        (new QVBoxLayout(page))->addWidget(group);
        (new QVBoxLayout(form.get()))->addWidget(pages);
        // In no layout, so it stays at the form's top left corner. The form's pixel at (1, 1),
        // which a later test reads, therefore lies under this label and shows the form's surface
        // through it.
        new QLabel(QStringLiteral("标签"), form.get());
    }
    // Waits until the window is really exposed and then lets queued events run, so layout and
    // style have settled before a test reads pixels.
    void Show()
    {
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        pagesCurrentIsShown();
    }
    void pagesCurrentIsShown() { QApplication::processEvents(); }
};

} // namespace

// Qt Test calls the private slots in the order they are declared, feeding a slot from its "_data"
// partner where there is one. The tests share two things outside their own locals: the program's
// shared skin, reset after each test, and the runtime folder that the unpacked images go to.
class SkinRuntimeTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after every test function and every data row, also after a failed one, so a shared skin
    // set in one test does not style the forms of the next. formWithoutSharedSkinIsLeftAlone
    // relies on this.
    void cleanup() { SetSharedSkin(nullptr); }

    void eachBuiltSkinLoadsWithItsImagesResolved_data()
    {
        QTest::addColumn<QString>("name");
        // One row per skin in the sources, so a failure names the skin and the others still run.
        for (const QString& name : ReadSkinList(QStringLiteral(NIMBREL_SKIN_SRC)))
            QTest::newRow(qPrintable(name)) << name;
    }
    void eachBuiltSkinLoadsWithItsImagesResolved()
    {
        QFETCH(QString, name);
        TSkinData skin;
        QVERIFY(skin.IsDefault());
        skin.LoadFromFile(BuiltSkinDir() + QLatin1Char('/') + name + QStringLiteral(".skn"));
        QVERIFY(!skin.IsDefault());
        QCOMPARE(skin.SkinName(), name);
        // In the file the sheet refers to images as skin:name; loading must have turned each of
        // those into a path on disk.
        QVERIFY(!skin.StyleSheet().contains(QStringLiteral("skin:")));
        // Every image the sheet refers to is a file now, and renders.
        const QRegularExpression url(QStringLiteral("url\\(\"([^\"]+)\"\\)"));
        int count = 0;
        for (auto it = url.globalMatch(skin.StyleSheet()); it.hasNext(); ++count) {
            const QString path = it.next().captured(1);
            // A path that exists but holds an unreadable picture gives a null pixmap, so this
            // checks the content as well as the path.
            QVERIFY2(!QIcon(path).pixmap(16, 16).isNull(), qPrintable(path));
        }
        // Without a lower limit, an expression that matched nothing would let the loop above pass
        // unrun.
        QVERIFY(count > 20);
        // The icons the views use draw in the skin's ink.
        const QImage folder = skin.Icon(QStringLiteral("folder")).pixmap(16, 16).toImage();
        // Pixel (1, 8) is near the left edge, half way down the 16 by 16 picture, where the
        // folder's drawing is expected to be in ink.
        QCOMPARE(folder.pixelColor(1, 8).rgb(), SkinVar(name, QStringLiteral("ink")).rgb());
        // An unknown name must give a real but transparent picture. A null image would not do: its
        // pixelColor is an invalid colour, whose alpha is 255, not 0.
        QCOMPARE(skin.Icon(QStringLiteral("nothing-of-that-name")).pixmap(16, 16).toImage().pixelColor(8, 8).alpha(), 0);
    }

    void damagedOrMissingSkinFileKeepsTheLook()
    {
        SkinFolder folder;
        QByteArray bytes;
        {
            QFile f(folder.File(QStringLiteral("Dawn.skn")));
            QVERIFY(f.open(QIODevice::ReadOnly));
            bytes = f.readAll();
        }
        // XOR with a non-zero mask always changes the byte, whatever it held, and the file keeps
        // its length.
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
        folder.Write(QStringLiteral("Dawn.skn"), bytes);

        TSkinData skin;
        // Azure is loaded and on screen before the bad files are tried, so there is a look to
        // lose. Name, sheet and a drawn pixel are noted here and compared after each failure.
        skin.LoadFromFile(folder.File(QStringLiteral("Azure.skn")));
        NestedForm form;
        skin.ApplyTo(form.form.get());
        form.Show();
        const QString sheet = skin.StyleSheet();
        const QColor border = ButtonBorder(form.button);

        for (const QString& bad : {QStringLiteral("Dawn.skn"), QStringLiteral("Missing.skn")}) {
            try {
                // Loading must throw before it changes anything: the skin object, the form's sheet
                // and the drawn border all have to be as before, for a damaged file as for an
                // absent one.
                skin.LoadFromFile(folder.File(bad));
                QFAIL("a bad skin file loaded");
            } catch (const SkinFileError& e) {
                QVERIFY(!e.userMessage().isEmpty());
            }
            QCOMPARE(skin.SkinName(), QStringLiteral("Azure"));
            QCOMPARE(skin.StyleSheet(), sheet);
            QCOMPARE(form.form->styleSheet(), sheet);
            QCOMPARE(ButtonBorder(form.button), border);
        }
    }

    void skinsTableLoadsTheConfiguredSkin()
    {
        SkinFolder folder;
        TDataTable config;
        // The configured skin's name is kept in property 2, so the properties must exist before it
        // is written or read.
        config.SetPropCount(60);
        config.GetProp(2).SetText(QStringLiteral("Laconic"));
        TSkinData skin;
        TSkinTable skins(config, skin, folder.Path());
        QVERIFY(skins.LoadTable());
        QCOMPARE(skins.RowCount(), 3);
        // Loading the table only reads the rows; no row is current until a skin has been loaded
        // through it.
        QVERIFY(!skins.CurrentRow());
        QVERIFY(!skins.CurrentColors());

        QCOMPARE(skins.LoadConfiguredSkin(), TSkinTable::LoadResult::Loaded);
        QCOMPARE(skin.SkinName(), QStringLiteral("Laconic"));
        // Menu entries and table rows share one index: Azure 0, Laconic 1, Dawn 2.
        QCOMPARE(skins.CheckedEntry(), 1);
        QCOMPARE(skins.CurrentRowIndex(), 1);
        for (int i = 0; i < 3; ++i)
            QVERIFY(skins.EntryVisible(i));
        // Index 3 is one past the last row and must read as hidden rather than fail.
        QVERIFY(!skins.EntryVisible(3));
        QCOMPARE(skins.CurrentColors()->background, QColor(0xE7, 0xE7, 0xE7));

        // The colours follow the row in memory, as the colour editor changes it.
        skins.CurrentRow()->GetItem(SkinColumn::SearchBackground).SetValue(SkinValueFromColor(QColor(1, 2, 3)));
        // The second argument gives SharedSkinColors its source. The colour edited in the row
        // comes back from it without a reload, so the colours are read from the row and not from a
        // copy made at load time.
        SetSharedSkin(&skin, &skins);
        QCOMPARE(SharedSkinColors()->searchBackground, QColor(1, 2, 3));

        QCOMPARE(skins.LoadSkin(QStringLiteral("Dawn")), TSkinTable::LoadResult::Loaded);
        // A successful choice is written back to the configuration, which is how it becomes the
        // configured skin for LoadConfiguredSkin.
        QCOMPARE(config.GetProp(2).GetText(), QStringLiteral("Dawn"));
        QCOMPARE(skins.CheckedEntry(), 2);
        QCOMPARE(SharedSkinColors()->listActiveBackground, QColor(0xD9, 0x8A, 0x3A));
    }

    void skinsThatCannotLoadChangeNothing()
    {
        SkinFolder folder;
        TDataTable config;
        config.SetPropCount(60);
        TSkinData skin;
        TSkinTable skins(config, skin, folder.Path());
        QVERIFY(skins.LoadTable());
        // A working choice first, so that every refused one below has a state it must leave alone.
        QCOMPARE(skins.LoadSkin(QStringLiteral("Azure")), TSkinTable::LoadResult::Loaded);
        const QString sheet = skin.StyleSheet();

        // A deleted file hides its entry and cannot be chosen; the others still work.
        QVERIFY(QFile::remove(folder.File(QStringLiteral("Dawn.skn"))));
        // The table was loaded while the file still existed, so visibility has to be decided from
        // the folder at the time of the call.
        QVERIFY(!skins.EntryVisible(2));
        QVERIFY(skins.EntryVisible(1));
        // The two refusals differ: Dawn still has a row but no file, while Nowhere has no row at
        // all.
        QCOMPARE(skins.LoadSkin(QStringLiteral("Dawn")), TSkinTable::LoadResult::NoFile);
        QCOMPARE(skins.LoadSkin(QStringLiteral("Nowhere")), TSkinTable::LoadResult::UnknownName);
        // The signature is right, so the file is recognised as a skin; the text behind it then
        // stands where the header fields belong.
        folder.Write(QStringLiteral("Laconic.skn"), "NBSKIN\x1a\n but nothing after it");
        QCOMPARE(skins.LoadSkin(QStringLiteral("Laconic")), TSkinTable::LoadResult::BadFile);
        QVERIFY(!skins.LastError().isEmpty());
        // Three refused choices later, the configuration, the current row and the sheet still
        // belong to Azure.
        QCOMPARE(config.GetProp(2).GetText(), QStringLiteral("Azure"));
        QCOMPARE(skins.CurrentRowIndex(), 0);
        QCOMPARE(skin.StyleSheet(), sheet);

        // A row whose name would reach outside the skin folder finds no file.
        QTemporaryDir outside;
        // A genuine skin file is put at the target, so the refusal below cannot be explained by a
        // file that is not there.
        QFile::copy(folder.File(QStringLiteral("Azure.skn")), outside.filePath(QStringLiteral("Evil.skn")));
        // Both temporary folders are created in the same parent, so one step up from the skin
        // folder and down into the other one does reach Evil.skn.
        const QString escape = QStringLiteral("../") + QFileInfo(outside.path()).fileName() + QStringLiteral("/Evil");
        // Adds a fourth row, index 3, straight into the table in memory, as a tampered Skins.db
        // could contain it.
        skins.Table().InitData({escape, QStringLiteral("逃逸")});
        QVERIFY(!skins.EntryVisible(3));
        QCOMPARE(skins.LoadSkin(escape), TSkinTable::LoadResult::NoFile);
    }

    void damagedOrMissingSkinsTableGivesTheDefaultLook_data()
    {
        // "present" tells a missing file from an empty one, as both rows have the same empty
        // content.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("present");
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("empty file") << QByteArray() << true;
        QTest::newRow("garbage") << QByteArray("this is not a table at all") << true;
        QTest::newRow("cut short") << QByteArray("cut") << true;   // replaced by half the real file below
    }
    void damagedOrMissingSkinsTableGivesTheDefaultLook()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, present);
        SkinFolder folder;
        if (!present) {
            QVERIFY(QFile::remove(folder.File(QStringLiteral("Skins.db"))));
        } else {
            // "cut" is only a marker. Half of the real table is used instead, so the damage starts
            // after a genuine beginning.
            if (content == "cut") {
                QFile f(folder.File(QStringLiteral("Skins.db")));
                QVERIFY(f.open(QIODevice::ReadOnly));
                content = f.readAll();
                content.truncate(content.size() / 2);
            }
            folder.Write(QStringLiteral("Skins.db"), content);
        }
        TDataTable config;
        config.SetPropCount(60);
        config.GetProp(2).SetText(QStringLiteral("Laconic"));
        TSkinData skin;
        TSkinTable skins(config, skin, folder.Path());
        const bool loaded = skins.LoadTable();
        // The conditional covers the whole "or": for a missing or empty file either result passes,
        // as loaded is compared with itself, while garbage and the cut file must give false.
        // Whenever the result is false, the next check wants an error text.
        QCOMPARE(loaded, !present || content.isEmpty() ? loaded : false);
        if (!loaded)
            QVERIFY(!skins.LastError().isEmpty());
        // Holds for the cut file too: rows read before the damage must not stay behind.
        QCOMPARE(skins.RowCount(), 0);
        // Laconic is configured and its file is in the folder, but without a row the name is
        // unknown.
        QCOMPARE(skins.LoadConfiguredSkin(), TSkinTable::LoadResult::UnknownName);
        QVERIFY(skin.IsDefault());
        QVERIFY(!skin.StyleSheet().isEmpty());   // the built-in look, not a bare window
        for (int i = 0; i < 3; ++i)
            QVERIFY(!skins.EntryVisible(i));
        QCOMPARE(skins.CheckedEntry(), -1);
        QVERIFY(!skins.CurrentColors());
        QCOMPARE(config.GetProp(2).GetText(), QStringLiteral("Laconic"));   // kept until another skin is chosen
        SetSharedSkin(&skin, &skins);
        QVERIFY(!SharedSkinColors());
    }

    void formWithoutSharedSkinIsLeftAlone()
    {
        NestedForm form;
        ApplySkinToForm(form.form.get());
        // Neither a sheet nor the "skinForm" property may appear, so a form opened before there is
        // a shared skin carries no trace of the call.
        QVERIFY(form.form->styleSheet().isEmpty());
        QVERIFY(!form.form->property("skinForm").isValid());
    }

    void sharedSkinReachesNestedControlsAndFollowsAChange()
    {
        // Declared before the forms and therefore destroyed after them, so the skin outlives each
        // window it was applied to.
        TSkinData shared;
        shared.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Laconic.skn"));
        SetSharedSkin(&shared);
        QCOMPARE(SharedSkin(), &shared);

        // Two forms created after the shared skin exists, one shown.
        NestedForm first;
        ApplySkinToForm(first.form.get());
        first.Show();
        NestedForm second;
        ApplySkinToForm(second.form.get());
        second.Show();
        QCOMPARE(shared.AppliedCount(), 2);
        QCOMPARE(ButtonBorder(first.button).rgb(), SkinVar(QStringLiteral("Laconic"), QStringLiteral("border")).rgb());
        QCOMPARE(PixelAt(first.form.get(), QPoint(1, 1)).rgb(),
                 SkinVar(QStringLiteral("Laconic"), QStringLiteral("surface")).rgb());

        // Changing the skin in place restyles both open windows at once.
        QSignalSpy changed(&shared, &TSkinData::Changed);
        shared.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Azure.skn"));
        QCOMPARE(changed.count(), 1);
        for (NestedForm* f : {&first, &second}) {
            // No events are processed between the load and this read, so the new sheet must have
            // reached the forms by the time LoadFromFile returns.
            QCOMPARE(ButtonBorder(f->button).rgb(), SkinVar(QStringLiteral("Azure"), QStringLiteral("border")).rgb());
            QCOMPARE(PixelAt(f->form.get(), QPoint(1, 1)).rgb(),
                     SkinVar(QStringLiteral("Azure"), QStringLiteral("surface")).rgb());
        }

        // A closed form drops out; the shared skin going away leaves later forms alone.
        second.form.reset();
        // The count falls when the form is destroyed, without the form being taken out by hand.
        // From here on second's button and edit must not be used.
        QCOMPARE(shared.AppliedCount(), 1);
        SetSharedSkin(nullptr);
        NestedForm later;
        ApplySkinToForm(later.form.get());
        QVERIFY(later.form->styleSheet().isEmpty());
    }

    void maximiseButtonFollowsItsSkinElement()
    {
        TSkinData skin;
        skin.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Laconic.skn"));
        QWidget window;
        // The object names are what the sheet's selectors match; with other names the button would
        // be drawn without its skin rules.
        window.setObjectName(QStringLiteral("frmMain"));
        window.resize(200, 40);
        auto* title = new QWidget(&window);
        title->setObjectName(QStringLiteral("pnlTitle"));
        title->setGeometry(0, 0, 200, 26);
        auto* max = new QToolButton(title);
        max->setObjectName(QStringLiteral("btnMaximize"));
        max->setGeometry(100, 1, 28, 19);
        skin.ApplyTo(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // The same button is drawn three times with only the element changed. The first two
        // pictures must differ, and the third must equal the first, which shows that nothing of
        // the restore look stays behind.
        SetSkinElement(max, QStringLiteral("maximizebutton2"));
        const QImage maximise = max->grab().toImage();
        SetSkinElement(max, QStringLiteral("restorebutton2"));
        const QImage restore = max->grab().toImage();
        QVERIFY(maximise != restore);
        SetSkinElement(max, QStringLiteral("maximizebutton2"));
        QCOMPARE(max->grab().toImage(), maximise);
    }

    void searchBoxTakesTheTableColour()
    {
        TSkinData skin;
        skin.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Dawn.skn"));
        QWidget form;
        form.resize(200, 60);
        auto* search = new QLineEdit(&form);
        search->setGeometry(10, 10, 150, 24);
        search->setFocusPolicy(Qt::NoFocus);   // the border without the focus accent
        skin.ApplyTo(&form);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The box is 150 by 24 and has no text, so its middle, (75, 12), is plain background.
        const QPoint inside(search->width() / 2, search->height() / 2);
        QCOMPARE(PixelAt(search, inside).rgb(), SkinVar(QStringLiteral("Dawn"), QStringLiteral("panel")).rgb());
        ApplySearchBoxColor(search, QColor(0x20, 0x40, 0x60));
        QCOMPARE(PixelAt(search, inside).rgb(), QColor(0x20, 0x40, 0x60).rgb());
        // The box keeps the skin's border while it takes the colour.
        QCOMPARE(PixelAt(search, QPoint(search->width() / 2, 0)).rgb(),
                 SkinVar(QStringLiteral("Dawn"), QStringLiteral("border")).rgb());
        // No colour means the skin decides again: the background must return to Dawn's panel
        // colour instead of keeping the last one given.
        ApplySearchBoxColor(search, std::nullopt);
        QCOMPARE(PixelAt(search, inside).rgb(), SkinVar(QStringLiteral("Dawn"), QStringLiteral("panel")).rgb());
    }

    void treeRowsAndSelectionBarWithoutFocus()
    {
        TSkinData skin;
        skin.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Azure.skn"));
        QWidget form;
        form.resize(240, 200);
        auto* tree = new QTreeWidget(&form);
        tree->setGeometry(0, 0, 200, 150);
        tree->setHeaderHidden(true);
        auto* edit = new QLineEdit(&form);   // holds the focus instead of the tree
        edit->setGeometry(0, 160, 200, 24);
        for (const char* text : {"家人", "同事", "朋友"})
            new QTreeWidgetItem(tree, {QString::fromUtf8(text)});
        // The middle row is made current, so there are unselected rows above and below it.
        tree->setCurrentItem(tree->topLevelItem(1));
        skin.ApplyTo(&form);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        edit->setFocus();
        // Focus arrives with the window's activation, which may take a moment, so the check is
        // repeated until it holds or times out.
        QTRY_VERIFY(edit->hasFocus());
        const QRect row = tree->visualItemRect(tree->topLevelItem(1));
        QVERIFY2(row.height() >= 20 && row.height() <= 22, qPrintable(QString::number(row.height())));
        // visualItemRect gives viewport coordinates, so the picture is taken of the viewport and
        // not of the tree with its frame.
        const QImage shot = tree->viewport()->grab().toImage();
        // Two pixels in from the right end of the row is well past the short text, so finding the
        // accent there shows that the bar runs the full width, even though the edit has the focus.
        QCOMPARE(shot.pixelColor(row.right() - 2, row.center().y()).rgb(),
                 SkinVar(QStringLiteral("Azure"), QStringLiteral("accent")).rgb());
    }

    // The images live in one private per-user folder, one subfolder per
    // image set: a second copy of the program, a restart after a kill and a
    // later load all reuse it, so nothing piles up.
    void unpackedImagesArePrivateAndReusedByEveryLoad()
    {
        const QString root = SkinImageCacheFolder();
        // Holds because initTestCase points the runtime folder at m_runtime; otherwise the test
        // would work in the user's own folder.
        QVERIFY(root.startsWith(m_runtime.path()));
        // Captures the folder without the file name: url("/r/set/check.svg") gives "/r/set". Only
        // the first reference in the sheet is looked at.
        const QRegularExpression url(QStringLiteral("url\\(\"([^\"]+)/[^/\"]+\"\\)"));
        const auto folderOf = [&](const TSkinData& skin) { return url.match(skin.StyleSheet()).captured(1); };

        auto first = std::make_unique<TSkinData>();
        first->LoadFromFile(BuiltSkinDir() + QStringLiteral("/Azure.skn"));
        const QString azure = folderOf(*first);
        QCOMPARE(QFileInfo(azure).absolutePath(), root);
        QVERIFY(QFileInfo(azure).isDir());
#ifndef Q_OS_WIN
        const auto groupOrOther = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                  QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFileInfo(root).permissions() & groupOrOther, QFile::Permissions());
#endif
        // Taken as a list and with hidden entries, since earlier tests may already have filled the
        // folder and staging folders start with a dot. Later lists are compared with it by name.
        const QStringList afterFirst = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        // Another copy loading the same skin, and this one switching skins,
        // leave the folder the first copy uses alone.
        {
            TSkinData second;
            second.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Azure.skn"));
            QCOMPARE(folderOf(second), azure);
            second.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Dawn.skn"));
            QVERIFY(folderOf(second) != azure);
        }
        // The second skin object has moved on to Dawn and been destroyed, yet Azure's images must
        // still be there for the first one.
        QVERIFY(!QIcon(azure + QStringLiteral("/check.svg")).pixmap(16, 16).isNull());
        first.reset();   // as a kill would: nothing is cleaned up at the end
        const QStringList settled = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : afterFirst)
            QVERIFY2(settled.contains(name), qPrintable(name));
        // Six more loads of two skins already unpacked must not add or remove a single entry.
        // entryList sorts by name, so the lists can be compared directly.
        for (int i = 0; i < 3; ++i) {
            TSkinData again;
            again.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Azure.skn"));
            again.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Dawn.skn"));
        }
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), settled);
    }

    // What a copy killed while unpacking left goes once it is old; a young
    // staging folder may be another copy at work and stays. A damaged image
    // folder is put right.
    void leftoversGoAndDamagedFoldersAreRepaired()
    {
        const QString root = SkinImageCacheFolder();
        TSkinData skin;
        skin.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Laconic.skn"));
        // Captures the full path of check.svg this time, since the test damages that file and
        // reads it again.
        const QRegularExpression url(QStringLiteral("url\\(\"([^\"]+/check\\.svg)\"\\)"));
        const QString check = url.match(skin.StyleSheet()).captured(1);
        QVERIFY(QFileInfo(check).isFile());
        QFile original(check);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray good = original.readAll();
        original.close();

        const QString old = root + QStringLiteral("/.staging-killed");
        const QString young = root + QStringLiteral("/.staging-working");
        for (const QString& dir : {old, young}) {
            QVERIFY(QDir().mkpath(dir));
            QFile part(dir + QStringLiteral("/check.svg"));
            QVERIFY(part.open(QIODevice::WriteOnly));
            part.write("<svg");
        }
        // One hour back is meant to count as old, while the other folder keeps the time of its
        // creation just now.
        const QDateTime longAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);
        const QByteArray oldPath = QFile::encodeName(old);
        struct timeval times[2] = {{time_t(longAgo.toSecsSinceEpoch()), 0}, {time_t(longAgo.toSecsSinceEpoch()), 0}};
        // The time is set after check.svg has been written, because creating a file in a folder
        // renews the folder's modification time and would make it young again.
        QCOMPARE(::utimes(oldPath.constData(), times), 0);

        {
            // The inner scope closes the file, so the damage is on disk before the next load looks
            // at it.
            QFile damaged(check);
            QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
            damaged.write("not an image");
        }
        TSkinData next;
        next.LoadFromFile(BuiltSkinDir() + QStringLiteral("/Laconic.skn"));
        // The repair happens in place: the path stays the same, so the first skin object, whose
        // sheet still points there, gets the good image back too.
        QCOMPARE(url.match(next.StyleSheet()).captured(1), check);
        QFile repaired(check);
        QVERIFY(repaired.open(QIODevice::ReadOnly));
        QCOMPARE(repaired.readAll(), good);
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(QFileInfo::exists(young));
        // The test's own young folder has to go first, so that any dot folder found below would be
        // one that the load itself left behind.
        QDir(young).removeRecursively();
        for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
            QVERIFY2(!name.startsWith(QLatin1Char('.')), qPrintable(name));
    }

private:
    // The images go to the test's own runtime folder, not the user's.
    QTemporaryDir m_runtime;

private slots:
    // Qt Test finds this slot by name and runs it once before the first test, wherever it is
    // declared. The variable has to be set before any skin is loaded, as loading unpacks images
    // below that folder.
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }
};

// Supplies main() with the QApplication the widgets need. The .moc file is included below because
// the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(SkinRuntimeTest)
#include "test_skin_runtime.moc"
