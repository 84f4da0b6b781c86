/*
 * Builds the buttons and the bottom row of a dialog and routes Enter and Esc through an event
 * filter on the dialog itself. A key that the focused control ignores travels up to the dialog,
 * where the filter either clicks a button and consumes the key or leaves it to QDialog.
 */
#include "ui/dialogs/DialogButtons.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>

namespace nimbrel {

namespace {

bool CanPress(const QPushButton* b)
{
    return b && b->isVisible() && b->isEnabled();
}

// Sits on the dialog and sees the key presses that its focused control did
// not take for itself.
class DialogKeys : public QObject {
public:
    DialogKeys(QDialog& dialog, QPushButton* defaultButton, QPushButton* cancelButton)
        : QObject(&dialog), m_dialog(&dialog), m_default(defaultButton), m_cancel(cancelButton)
    {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_dialog || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad's Enter arrives with KeypadModifier set; unless it is masked out, the check
        // below would reject it like Ctrl+Enter.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if (mods != Qt::NoModifier)
            return false;
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            auto* focused = qobject_cast<QPushButton*>(m_dialog->focusWidget());
            if (focused && focused->window() == m_dialog && CanPress(focused)) {
                focused->click();
                return true;
            }
            if (CanPress(m_default)) {
                m_default->click();
                return true;
            }
            return false;
        }
        if (key->key() == Qt::Key_Escape && CanPress(m_cancel)) {
            m_cancel->click();
            return true;
        }
        return false;
    }

private:
    // These pointers turn null when their object is deleted, and CanPress treats a null button as
    // one that is not there.
    QPointer<QDialog> m_dialog;
    QPointer<QPushButton> m_default;
    QPointer<QPushButton> m_cancel;
};

} // namespace

QPushButton* NewDialogButton(const QString& caption, const QString& objectName, QWidget* parent)
{
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(objectName);
    b->setFixedSize(80, 24);
    b->setAutoDefault(false);
    return b;
}

QHBoxLayout* NewButtonRow(std::initializer_list<QPushButton*> buttons, QWidget* leading)
{
    auto* row = new QHBoxLayout;
    if (leading)
        row->addWidget(leading);
    row->addStretch(1);
    // The gap goes in before each button but the first, so none is left at either end.
    bool first = true;
    for (QPushButton* b : buttons) {
        if (!first)
            row->addSpacing(8);
        row->addWidget(b);
        first = false;
    }
    return row;
}

void SetDialogKeys(QDialog& dialog, QPushButton* defaultButton, QPushButton* cancelButton)
{
    // This finds only the buttons that exist now, at any depth, so call it after the dialog has
    // been built. The filter made below belongs to the dialog and is deleted with it.
    const auto buttons = dialog.findChildren<QPushButton*>();
    for (QPushButton* b : buttons) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    if (defaultButton)
        defaultButton->setDefault(true);
    dialog.installEventFilter(new DialogKeys(dialog, defaultButton, cancelButton));
}

} // namespace nimbrel
