#pragma once
// What the login dialog and the password question share: the password row
// (caption, edit and the wrong-password message under it), bringing the
// dialog up with the edit focused, and scrubbing the edit.

class QDialog;
class QGridLayout;
class QLabel;
class QLineEdit;
class QWidget;

namespace nimbrel {

struct PasswordRow {
    QLabel* caption = nullptr;   // "密码：", the edit's buddy
    QLineEdit* edit = nullptr;   // echo mode Password, object name "editPassword"
    QLabel* message = nullptr;   // "密码错误，请重新输入！", hidden, object name "lblMsg"
    QGridLayout* grid = nullptr; // caption and edit in row 0, the message in row 1 under the edit
};

// Makes the row's widgets as children of `parent` (caption, edit, message in
// that order, which is also the tab order) and the grid holding them. The
// message keeps its space while hidden.
PasswordRow MakePasswordRow(QWidget* parent);

// The widget keeps its place in the layout while hidden, so the window does
// not change size when it shows.
void KeepSpaceWhenHidden(QWidget* widget);

// On show: the dialog comes to the front, the edit gets the focus with the
// cursor at the end.
void FocusPasswordEdit(QDialog* dialog, QLineEdit* edit);

// Overwrites the edit with 16 random characters, then empties it, so the
// typed text does not linger in the edit's buffer. Both changes are signalled.
void ScrubPasswordEdit(QLineEdit* edit);

} // namespace nimbrel
