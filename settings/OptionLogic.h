#pragma once
// The options dialog's rules, apart from its window.

#include <QString>
#include <QValidator>

namespace nimbrel {

// The lowest level the main window is ever given (about 25 % opaque): level 0
// would make it invisible, and with the level stored it would stay so at every
// start with no way to see the window to change it back. The stored level
// (slot 9) keeps what the track bar says.
inline constexpr int kMinVisibleTransparencyLevel = 64;
int AppliedTransparencyLevel(int level);

// Mode 0 lets printable ASCII (space to "~") through and nothing else, so a
// password is typed the same way on every keyboard layout and input method
// and can always be typed again at the login. Other modes let everything through.
bool CheckInputKey(int mode, QChar ch);

// Applies CheckInputKey to every character that reaches an edit: typed keys,
// input-method commits and pasted text alike.
class InputKeyValidator : public QValidator {
public:
    explicit InputKeyValidator(int mode, QObject* parent = nullptr) : QValidator(parent), m_mode(mode) {}
    State validate(QString& input, int& pos) const override;

private:
    int m_mode;
};

inline constexpr int kMinPasswordLength = 6;
inline constexpr int kMaxPasswordLength = 16;
// The message for a new password and its repetition, or empty when they may
// be used (length first, then equality).
QString NewPasswordError(const QString& newPassword, const QString& repeated);

// The lock-time list's items.
QStringList LockTimeItems();

} // namespace nimbrel
