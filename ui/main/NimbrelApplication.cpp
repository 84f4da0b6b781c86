#include "ui/main/NimbrelApplication.h"

#include "core/Error.h"
#include "core/Global.h"
#include "platform/FreeMemory.h"
#include "platform/MessageBox.h"
#include "platform/Services.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QStringList>
#include <QWidget>

namespace nimbrel {

namespace {

class ToolTipDurationFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Polish && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            // A widget that chose its own duration keeps it.
            if (widget->toolTipDuration() < 0)
                widget->setToolTipDuration(kToolTipDurationMs);
        }
        return false;
    }
};

class ModalFocusFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Hide || !watched->isWidgetType())
            return false;
        auto* closing = static_cast<QWidget*>(watched);
        if (!closing->isWindow() || !closing->isModal())
            return false;
        QPointer<QWidget> owner = closing->parentWidget() ? closing->parentWidget()->window() : nullptr;
        // Later, once a dialog that follows at once has had its chance.
        QTimer::singleShot(0, this, [owner] {
            if (QApplication::activeModalWidget() || QApplication::activeWindow())
                return;
            QWidget* target = owner && owner->isVisible() ? owner.data() : nullptr;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (target)
                    break;
                if (w->isVisible() && w->windowType() == Qt::Window)
                    target = w;
            }
            if (target)
                target->activateWindow();
        });
        return false;
    }
};

} // namespace

void ReturnFocusAfterModals(QApplication& app)
{
    app.installEventFilter(new ModalFocusFilter(&app));
}

void KeepToolTipsShown(QApplication& app)
{
    app.installEventFilter(new ToolTipDurationFilter(&app));
}

NimbrelApplication::NimbrelApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // The two stores are read one after the other at the unlock: the first
    // one's large blocks must not stay in the pools while the second loads,
    // and what a lock frees must not stay resident while the program waits.
    GiveLargeBlocksBackAtOnce();
    MergeFreedBlocksAtOnce();
    KeepToolTipsShown(*this);
    ReturnFocusAfterModals(*this);
}

void NimbrelApplication::ReportError(const QString& text)
{
    // A box is modal and runs its own loop: the same error raised again by a
    // timer meanwhile is not stacked up on top of it.
    static QStringList showing;
    if (showing.contains(text))
        return;
    showing.append(text);
    Services().messages->Show(MessageKind::Error, text, kDisplayTitle);
    showing.removeOne(text);
}

bool NimbrelApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        // The last net: every handler catches what it raises and shows it
        // where the user acted. What still gets here is a fault of ours.
        qCritical("unhandled exception in an event handler: %s", e.what());
        ReportError(ErrorText(e));
    } catch (...) {
        qCritical("unhandled exception of an unknown type in an event handler");
        ReportError(QStringLiteral("发生了一个未知错误。"));
    }
    return false;
}

} // namespace nimbrel
