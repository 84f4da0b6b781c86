// The Qt implementations that need an application: the message box, the
// secret clipboard, the in-application idle watcher and the window helpers,
// on the offscreen platform.
#include "platform/Clipboard.h"
#include "platform/Headless.h"
#include "platform/InputClock.h"
#include "platform/MessageBox.h"
#include "platform/Scripted.h"
#include "platform/Services.h"
#include "platform/Window.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>

using namespace nimbrel;

namespace {

// One application for the whole run, destroyed before exit (Qt's input
// devices must not outlive it into the static destructors).
class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "test_platform";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app.reset(); }
    std::unique_ptr<QApplication> app;
};

AppEnvironment* const g_env =
    static_cast<AppEnvironment*>(::testing::AddGlobalTestEnvironment(new AppEnvironment));

QApplication& App() { return *g_env->app; }

// Runs `inspect` on the message box once it is shown, from the event loop of
// its exec(); gives up after a few seconds so a missing box fails, not hangs.
void WhenMessageBoxShows(const std::function<void(QMessageBox*)>& inspect)
{
    auto* timer = new QTimer(&App());
    auto deadline = std::make_shared<int>(200);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, inspect, deadline] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->isVisible()) {
            timer->stop();
            timer->deleteLater();
            inspect(box);
        } else if (--*deadline <= 0) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(20);
}

QStringList ButtonTexts(QMessageBox* box)
{
    QStringList texts;
    for (QAbstractButton* b : box->buttons())
        texts << b->text();
    texts.sort();
    return texts;
}

QAbstractButton* ButtonWithText(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

TEST(QtMessageBox, QuestionHasChineseYesNoAndTheGivenDefault)
{
    App();
    QtMessageBox messages(/*showOffscreen=*/true);
    QString caption, text, defaultText;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    WhenMessageBoxShows([&](QMessageBox* box) {
        caption = box->windowTitle();
        text = box->text();
        buttons = ButtonTexts(box);
        icon = box->icon();
        defaultText = box->defaultButton() ? box->defaultButton()->text() : QString();
        ButtonWithText(box, QStringLiteral("是"))->click();
    });
    const Answer a = messages.Ask(QStringLiteral("确定删除吗？"), QStringLiteral("请确认"),
                                  MessageKind::Question, Answer::No);
    EXPECT_EQ(a, Answer::Yes);
    EXPECT_EQ(caption, QStringLiteral("请确认"));
    EXPECT_EQ(text, QStringLiteral("确定删除吗？"));
    EXPECT_EQ(buttons, QStringList({QStringLiteral("否"), QStringLiteral("是")}));
    EXPECT_EQ(defaultText, QStringLiteral("否"));
    EXPECT_EQ(icon, QMessageBox::Question);

    // Escape (closing without a choice) answers No, whatever the default.
    WhenMessageBoxShows([&](QMessageBox* box) {
        defaultText = box->defaultButton()->text();
        icon = box->icon();
        box->reject();
    });
    EXPECT_EQ(messages.Ask(QStringLiteral("继续？"), QStringLiteral("请确认"),
                           MessageKind::Information, Answer::Yes),
              Answer::No);
    EXPECT_EQ(defaultText, QStringLiteral("是"));
    EXPECT_EQ(icon, QMessageBox::Information);
}

TEST(QtMessageBox, InformationUsesTheDisplayTitleWhenCaptionIsEmpty)
{
    App();
    QtMessageBox messages(true);
    QString caption;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    WhenMessageBoxShows([&](QMessageBox* box) {
        caption = box->windowTitle();
        buttons = ButtonTexts(box);
        icon = box->icon();
        box->buttons().first()->click();
    });
    messages.Show(MessageKind::Error, QStringLiteral("导出失败"), QString());
    EXPECT_EQ(caption, QStringLiteral("Nimbrel"));
    EXPECT_EQ(buttons, QStringList({QStringLiteral("确定")}));
    EXPECT_EQ(icon, QMessageBox::Critical);
}

TEST(QtMessageBox, OffscreenWithoutPermissionNeverBlocks)
{
    App();
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QtMessageBox messages;   // as the real services create it
    EXPECT_EQ(messages.Ask(QStringLiteral("q"), QStringLiteral("请确认"), MessageKind::Question,
                           Answer::No),
              Answer::No);
    EXPECT_EQ(messages.Ask(QStringLiteral("q"), QStringLiteral("请确认"), MessageKind::Question,
                           Answer::Yes),
              Answer::Yes);
    messages.Show(MessageKind::Information, QStringLiteral("i"), QString());   // returns at once
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// With no active window (a popup menu or a dialog just closed and the focus
// went nowhere) a message box still belongs to the program's window and so
// takes its skin: here the skin's question icon, a plain red picture.
TEST(QtMessageBox, WithoutAnActiveWindowTakesTheVisibleWindowsSkin)
{
    App();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString iconPath = folder.filePath(QStringLiteral("question.png"));
    QImage red(32, 32, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(iconPath));

    QWidget window;
    window.setStyleSheet(QStringLiteral("QMessageBox { messagebox-question-icon: url(\"%1\"); }").arg(iconPath));
    window.show();
    QCoreApplication::processEvents();
    QApplication::setActiveWindow(nullptr);
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    EXPECT_EQ(MessageBoxOwner(), &window);

    QtMessageBox messages(true);
    QWidget* parent = nullptr;
    QColor iconCentre;
    WhenMessageBoxShows([&](QMessageBox* box) {
        parent = box->parentWidget();
        const QImage icon = box->iconPixmap().toImage();
        if (!icon.isNull())
            iconCentre = icon.pixelColor(icon.width() / 2, icon.height() / 2);
        box->reject();
    });
    messages.Ask(QStringLiteral("确定删除吗？"), QStringLiteral("请确认"), MessageKind::Question, Answer::No);
    EXPECT_EQ(parent, &window);
    EXPECT_EQ(iconCentre, QColor(Qt::red));

    // Before anything shows (a message while the main window is being
    // built) the styled window still gives its look; a plain hidden window
    // and popups own nothing.
    window.hide();
    QMenu popup;
    popup.addAction(QStringLiteral("x"));
    popup.popup(QPoint(10, 10));
    QCoreApplication::processEvents();
    QApplication::setActiveWindow(nullptr);
    EXPECT_EQ(MessageBoxOwner(), &window);
    window.setStyleSheet(QString());
    EXPECT_EQ(MessageBoxOwner(), nullptr);
}

// Before the desktop's services are installed (nimbrel-cli, tests) nothing
// reaches the desktop; installing them replaces the real services wherever
// they were in force, and leaves what a test scripted alone.
TEST(PlatformServices, DesktopServicesReplaceTheHeadlessOnesButNotScriptedOnes)
{
    App();
    ScriptedMessageBox box;
    ScopedServices scope({.messages = &box});
    EXPECT_NE(dynamic_cast<HeadlessMessageBox*>(RealServices().messages), nullptr);
    EXPECT_NE(dynamic_cast<ProcessShell*>(Services().shell), nullptr);
    EXPECT_EQ(dynamic_cast<QtShell*>(Services().shell), nullptr);
    const IClock* clock = Services().clock;

    InstallDesktopServices();
    EXPECT_EQ(Services().messages, &box);
    EXPECT_NE(dynamic_cast<QtMessageBox*>(RealServices().messages), nullptr);
    EXPECT_NE(dynamic_cast<QtShell*>(Services().shell), nullptr);
    EXPECT_NE(dynamic_cast<QtBeep*>(Services().beep), nullptr);
    EXPECT_NE(dynamic_cast<DesktopIdleMonitor*>(Services().idle), nullptr);
    EXPECT_EQ(Services().clock, clock); // the system's clock needs no desktop
}

// Files Qt writes for the program (the file dialog's QtProject.conf is a
// QSettings file) and files and folders of its own are owner-only once the
// platform layer started, whatever mask the program was started with.
TEST(FilePermissions, AfterPlatformStartNewFilesAndFoldersAreOwnerOnly)
{
    App();
    const mode_t inherited = ::umask(022);   // the usual mask of a desktop session
    InitPlatformServices();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto mode = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };

    const QString conf = folder.filePath(QStringLiteral("QtProject.conf"));
    {
        QSettings settings(conf, QSettings::IniFormat);
        settings.setValue(QStringLiteral("FileDialog/lastVisited"), QStringLiteral("file:///home/me/private"));
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }
    EXPECT_EQ(mode(conf), 0600);

    QFile plain(folder.filePath(QStringLiteral("export.csv")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_EQ(mode(plain.fileName()), 0600);

    const QString sub = folder.filePath(QStringLiteral("a/b"));
    ASSERT_TRUE(QDir().mkpath(sub));
    EXPECT_EQ(mode(sub), 0700);
    EXPECT_EQ(mode(folder.filePath(QStringLiteral("a"))), 0700);
    ::umask(inherited);
}

TEST(QtSecretClipboard, MarksTheSecretAndClearsOnlyItsOwnText)
{
    App();
    QClipboard* clipboard = QGuiApplication::clipboard();
    QtSecretClipboard secret;

    secret.PutSecret(QStringLiteral("pa55word"));
    const QMimeData* data = clipboard->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), QStringLiteral("pa55word"));
    EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    EXPECT_TRUE(secret.ClearSecret());
    EXPECT_TRUE(clipboard->text().isEmpty());

    secret.PutSecret(QStringLiteral("pa55word"));
    clipboard->setText(QStringLiteral("the user's own copy"));
    EXPECT_FALSE(secret.ClearSecret());
    EXPECT_EQ(clipboard->text(), QStringLiteral("the user's own copy"));

    // The same text copied by the user after the secret was cleared is his.
    secret.PutSecret(QStringLiteral("abc"));
    EXPECT_TRUE(secret.ClearSecret());
    clipboard->setText(QStringLiteral("abc"));
    EXPECT_FALSE(secret.ClearSecret());
    EXPECT_EQ(clipboard->text(), QStringLiteral("abc"));
}

TEST(DesktopIdleMonitor, WithoutADesktopSourceWatchesInputIntoTheApplication)
{
    App();
    DesktopIdleMonitor monitor;
    ASSERT_EQ(monitor.source(), DesktopIdleMonitor::Source::Application);
    const quint32 start = monitor.LastInputTick();

    QWidget w;
    w.show();
    QThread::msleep(60);
    QCoreApplication::processEvents();
    EXPECT_EQ(monitor.LastInputTick(), start);   // showing a window is no input

    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(&w, &press);
    const quint32 afterKey = monitor.LastInputTick();
    EXPECT_GE(TickDiff(afterKey, start), 50u);
    EXPECT_LT(TickDiff(SystemClock().TickCount(), afterKey), 1000u);
}

TEST(WindowHelpers, StayOnTopKeepsGeometryAndVisibility)
{
    App();
    QWidget w;
    w.setGeometry(120, 80, 300, 200);
    w.show();
    const QRect before = w.geometry();

    SetStayOnTop(&w, true);
    EXPECT_TRUE(IsStayOnTop(&w));
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.geometry(), before);

    SetStayOnTop(&w, false);
    EXPECT_FALSE(IsStayOnTop(&w));
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.geometry(), before);

    QWidget hidden;
    SetStayOnTop(&hidden, true);
    EXPECT_TRUE(IsStayOnTop(&hidden));
    EXPECT_FALSE(hidden.isVisible());
}

TEST(WindowHelpers, ClientRectIsEmptyWhileHiddenOrMinimised)
{
    App();
    QWidget w;
    w.setGeometry(200, 100, 320, 240);
    EXPECT_TRUE(ClientRectOnScreen(&w).isEmpty());
    w.show();
    QCoreApplication::processEvents();
    const QRect r = ClientRectOnScreen(&w);
    EXPECT_EQ(r.size(), QSize(320, 240));
    EXPECT_EQ(r.topLeft(), w.mapToGlobal(QPoint(0, 0)));
    w.showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(ClientRectOnScreen(&w).isEmpty());
    BringToFront(&w);
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.isMinimized());
    EXPECT_FALSE(ClientRectOnScreen(&w).isEmpty());
}
