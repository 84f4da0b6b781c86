#pragma once
// The main menu's settings commands and the initial-password notice. Each
// dialog is created when its command runs, shown modally (RunModalDialog)
// and freed.

class QWidget;

namespace nimbrel {

struct ColorEditorHost;
struct OptionHost;

// "软件设置": the options dialog, working on the main window (MainWindowHost()).
// `passwordFields`: opened on the password change of the "安全" page.
void ShowOptionDialog(QWidget* parent, bool passwordFields = false);
// "软件设置" with Shift held: the skin colour editor of the main window's skins table.
void ShowColorEditor(QWidget* parent);
// "关于".
void ShowAboutBox(QWidget* parent);

// After a login with the build's initial password: a notice advising a change
// in "软件设置", unless its "不再提示" box was ticked before (configuration
// slot 41). Its "继续" opens the options dialog on the password fields, its
// "取消" only closes it. Call once per start, after the main window is shown.
void ShowInitialPasswordReminder(QWidget* parent);
// True when the stored hash is the initial password's (the notice's condition).
bool UsesInitialPassword();

// The main window's operations for the two dialogs, looked up at each call so
// a window that is gone is never called.
OptionHost MainWindowOptionHost();
ColorEditorHost MainWindowColorEditorHost();

} // namespace nimbrel
