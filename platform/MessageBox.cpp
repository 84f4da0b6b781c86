#include "platform/MessageBox.h"

#include "core/Global.h"
#include "platform/Services.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace nimbrel {

void ShowMsg(const QString& text, const QString& caption)
{
    Services().messages->Show(MessageKind::Information, text, caption);
}

void ShowWarning(const QString& text, const QString& caption)
{
    Services().messages->Show(MessageKind::Warning, text, caption);
}

void ShowError(const QString& text, const QString& caption)
{
    Services().messages->Show(MessageKind::Error, text, caption);
}

bool AskYesNo(const QString& text, const QString& caption, MessageKind icon, Answer defaultButton)
{
    return Services().messages->Ask(text, caption, icon, defaultButton) == Answer::Yes;
}

Answer AskYesNoOther(const QString& text, const QString& caption, const QString& other, MessageKind icon, Answer defaultButton)
{
    return Services().messages->AskWithOther(text, caption, icon, defaultButton, other);
}

namespace {

QMessageBox::Icon IconFor(MessageKind kind)
{
    switch (kind) {
    case MessageKind::Information: return QMessageBox::Information;
    case MessageKind::Warning: return QMessageBox::Warning;
    case MessageKind::Error: return QMessageBox::Critical;
    case MessageKind::Question: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

QString CaptionOr(const QString& caption)
{
    return caption.isEmpty() ? kDisplayTitle : caption;
}

// A window can be shown only with a QApplication, and must not be on the
// offscreen platform unless asked for (nobody could answer it there).
bool CanShow(bool showOffscreen, const QString& text)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        qWarning("nimbrel: message box without a QApplication, not shown: %s", qPrintable(text));
        return false;
    }
    if (!showOffscreen && QGuiApplication::platformName() == QLatin1String("offscreen")) {
        qWarning("nimbrel: message box on the offscreen platform, not shown: %s",
                 qPrintable(text));
        return false;
    }
    return true;
}

} // namespace

QWidget* MessageBoxOwner()
{
    if (QWidget* w = QApplication::activeModalWidget())
        return w;
    if (QWidget* w = QApplication::activeWindow())
        return w;
    // No window of ours is active (a popup menu or a dialog just closed and
    // the focus went nowhere, as without a window manager): the box still
    // belongs to the program's visible window, so it keeps that window's
    // skin and stays in front of it.
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        if (w->isVisible() && !w->isMinimized() && w->windowType() == Qt::Window)
            return w;
    }
    // Nothing shown yet (a message while the main window is still being
    // built): a styled window of ours gives the box its look; a hidden parent
    // leaves the box centred on the screen.
    for (QWidget* w : windows) {
        if (w->windowType() == Qt::Window && !w->styleSheet().isEmpty())
            return w;
    }
    return nullptr;
}

void QtMessageBox::Show(MessageKind kind, const QString& text, const QString& caption)
{
    if (!CanShow(m_showOffscreen, text))
        return;
    QMessageBox box(IconFor(kind), CaptionOr(caption), text, QMessageBox::NoButton, MessageBoxOwner());
    QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

Answer QtMessageBox::Ask(const QString& text, const QString& caption, MessageKind icon,
                         Answer defaultButton)
{
    if (!CanShow(m_showOffscreen, text))
        return defaultButton;
    QMessageBox box(IconFor(icon), CaptionOr(caption), text, QMessageBox::NoButton, MessageBoxOwner());
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    box.setDefaultButton(defaultButton == Answer::Yes ? yes : no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes ? Answer::Yes : Answer::No;
}

Answer QtMessageBox::AskWithOther(const QString& text, const QString& caption, MessageKind icon, Answer defaultButton,
                                  const QString& other)
{
    if (!CanShow(m_showOffscreen, text))
        return defaultButton;
    QMessageBox box(IconFor(icon), CaptionOr(caption), text, QMessageBox::NoButton, MessageBoxOwner());
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    QPushButton* third = box.addButton(other, QMessageBox::DestructiveRole);
    box.setDefaultButton(defaultButton == Answer::Yes ? yes : defaultButton == Answer::Other ? third : no);
    box.setEscapeButton(no);
    box.exec();
    if (box.clickedButton() == yes)
        return Answer::Yes;
    return box.clickedButton() == third ? Answer::Other : Answer::No;
}

} // namespace nimbrel
