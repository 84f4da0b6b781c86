#pragma once
// The buttons of the small dialogs and the row they stand in at the bottom.

#include <initializer_list>

class QHBoxLayout;
class QPushButton;
class QString;
class QWidget;

namespace nimbrel {

// A push button 80x24 that Enter in an edit does not press by itself
// (not an auto-default button).
QPushButton* NewDialogButton(const QString& caption, const QString& objectName, QWidget* parent);

// The bottom row: `leading` (when given) on the left, then the buttons
// right-aligned, 8 pixels apart.
QHBoxLayout* NewButtonRow(std::initializer_list<QPushButton*> buttons, QWidget* leading = nullptr);

} // namespace nimbrel
