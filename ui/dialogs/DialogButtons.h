#pragma once
// The buttons of the small dialogs, the row they stand in at the bottom, and
// the keys every dialog answers: Enter and Esc.

#include <initializer_list>

class QDialog;
class QHBoxLayout;
class QPushButton;
class QString;
class QWidget;

namespace nimbrel {

// A push button 80x24. It is not an auto-default button, so the default
// button of its dialog does not wander with the focus; SetDialogKeys makes
// Enter press it while it has the focus.
QPushButton* NewDialogButton(const QString& caption, const QString& objectName, QWidget* parent);

// The bottom row: `leading` (when given) on the left, then the buttons
// right-aligned, 8 pixels apart.
QHBoxLayout* NewButtonRow(std::initializer_list<QPushButton*> buttons, QWidget* leading = nullptr);

// The keys of a dialog: Enter (or keypad Enter) presses the focused push
// button; anywhere else it presses `defaultButton` (when given, shown and
// enabled). Esc presses `cancelButton` when given, shown and enabled, else
// the dialog cancels as usual. Keys a focused control uses itself (Enter in a
// multi-line edit, in an open list) stay with it. Every push button of the
// dialog is made non-auto-default so nothing but these rules decides.
void SetDialogKeys(QDialog& dialog, QPushButton* defaultButton, QPushButton* cancelButton = nullptr);

} // namespace nimbrel
