// The main window with its two real pages: at the smallest size the window
// allows, no label, edit or button is cut off, in any of the three skins.
#include "contacts/ContactForm.h"
#include "core/Config.h"
#include "core/DataTable.h"
#include "core/Global.h"
#include "core/Password.h"
#include "passbox/PassboxForm.h"
#include "platform/Scripted.h"
#include "skins/SkinData.h"
#include "ui/main/MainForm.h"
#include "ui/main/NimbrelApplication.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbrel;

namespace {

// Opens the main window at its minimum size with a contacts page and a passbox page, switches
// through skins 0 to 2, and on both pages looks for controls that are partly hidden.
// ClippedControls walks the visible controls of a page and asks ShownPart how much of each one its
// ancestors leave uncovered; ShownPart uses IsScrolledViewport to tell when height stops counting.
// The configuration, password values and session key are set up before the window is built, and
// the window is destroyed before the key is cleared.
bool IsScrolledViewport(const QWidget* w)
{
    const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
    return area && area->viewport() == w;
}

// The part of `w` that its ancestors up to the window let show; inside a
// scroll area only the width counts (its content scrolls up and down).
QRect ShownPart(const QWidget* w, const QWidget* window, bool* inScrollArea)
{
    const QRect full(w->mapTo(window, QPoint(0, 0)), w->size());
    // Starts as the whole control in window coordinates and only shrinks. A label at x 250, 100
    // wide, in a parent that ends at x 299 keeps 50 pixels of width, which ClippedControls sees as
    // a cut.
    QRect shown = full;
    *inScrollArea = false;
    for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
        const QRect area(p->mapTo(window, QPoint(0, 0)), p->size());
        if (IsScrolledViewport(p))
            *inScrollArea = true;
        // Once a viewport has been passed, the ancestors outside it also limit only the width,
        // since the height can be scrolled into view.
        if (*inScrollArea) {
            shown.setLeft(std::max(shown.left(), area.left()));
            shown.setRight(std::min(shown.right(), area.right()));
        } else {
            shown &= area;
        }
    }
    return shown;
}

QStringList ClippedControls(const QWidget* page, const QWidget* window)
{
    QStringList clipped;
    for (const QWidget* w : page->findChildren<QWidget*>()) {
        // Controls of the tab that is not current are not visible, so each page has to be made
        // current before it is measured.
        if (!w->isVisible() || w->size().isEmpty())
            continue;
        const bool control = qobject_cast<const QLabel*>(w) || qobject_cast<const QLineEdit*>(w)
            || qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QPlainTextEdit*>(w)
            || qobject_cast<const QComboBox*>(w);
        if (!control || qobject_cast<const QAbstractScrollArea*>(w->parentWidget()))
            continue; // (a scroll area's own scroll bars are not controls of the page)
        bool inScrollArea = false;
        const QRect shown = ShownPart(w, window, &inScrollArea);
        const bool wholeWidth = shown.width() == w->width();
        const bool wholeHeight = inScrollArea || shown.height() == w->height();
        // The entry pairs object name and class, so a control without a name can still be told by
        // its class.
        if (!wholeWidth || !wholeHeight)
            clipped << w->objectName() + QLatin1Char('/') + QString::fromLatin1(w->metaObject()->className());
    }
    return clipped;
}

TEST(MainWindowPages, NothingIsClippedAtTheMinimumSizeInAnySkin)
{
    ScriptedPlatform platform;
    QTemporaryDir dir;
    const QString skinFolder = QStringLiteral(NIMBREL_BIN_DIR_BUILT "/Skin");
    SetFolders(dir.path() + QStringLiteral("/app/"), QStringLiteral(NIMBREL_BIN_DIR_BUILT "/"));
    ASSERT_TRUE(QDir().mkpath(Global().dataFolder));
    Global().config = OpenConfiguration(Global().dataFolder, 1, QStringLiteral("123456"));
    Global().passwordSalt = Global().config->GetProp(slot::PasswordSalt).GetText();
    Global().storedHash = StoredPasswordHash(*Global().config);
    Global().loginKdf = ReadLoginKdf(*Global().config);
    DeriveSessionKey(QStringLiteral("123456"));

    MainWindowSetup setup;
    setup.contactsView = [](QWidget* page) { return MakeContactsView(page); };
    setup.passboxView = [](QWidget* page) { return MakePassboxView(page); };
    setup.skinFolder = skinFolder;
    {
        // The inner scope ends the window's life before ClearSessionKey runs below.
        TfrmMain w(setup);
        w.resize(w.minimumSize());
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        // Without this check a window that came up larger than asked would pass the clipping test
        // for the wrong reason.
        ASSERT_EQ(w.size(), QSize(TfrmMain::kMinimumWidth, TfrmMain::kMinimumHeight));
        auto* pages = w.findChild<QTabWidget*>(QStringLiteral("pgMain"));
        ASSERT_TRUE(pages);
        for (int skin = 0; skin < 3; ++skin) {
            // The menu is not opened here, so its signal is sent by hand before the skin entry is
            // looked up and required to be enabled.
            emit w.findChild<QMenu*>(QStringLiteral("muSkin"))->aboutToShow();
            QAction* entry = w.findChild<QAction*>(QStringLiteral("muSkin%1").arg(skin));
            ASSERT_TRUE(entry && entry->isEnabled()) << "skin " << skin << " is missing from " << skinFolder.toStdString();
            entry->trigger();
            for (int page = 0; page < pages->count(); ++page) {
                pages->setCurrentIndex(page);
                // Lets pending layout and resize events run, so that the geometry measured next
                // belongs to this skin and page.
                QApplication::processEvents();
                const QStringList clipped = ClippedControls(pages->widget(page), &w);
                EXPECT_TRUE(clipped.isEmpty()) << w.SkinData().SkinName().toStdString() << ", page " << page << ": "
                                               << clipped.join(QStringLiteral(", ")).toStdString();
            }
        }
    }
    ClearSessionKey();
}

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while the application object is built, so this must come first.
    // A value set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    NimbrelApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
