#pragma once
// Edits whose text lands in a store cell take no more than the field allows,
// and never more than a cell holds (a longer cell would make every save of
// the store fail). Typing past the limit, and a paste, drop or input-method
// commit that would go past it, is refused whole, never cut short, and a
// tooltip at the edit says why.
//
//     LimitInput(editTitle, kMaxTitle);
//     auto* memo = new TLimitedTextEdit(parent);
//     memo->SetLimit(kMaxNote);

#include "core/FormatLimits.h"

#include <QPlainTextEdit>
#include <QString>

class QLineEdit;

namespace nimbrel {

// The most any edit of a stored value takes.
inline constexpr int kMaxCellInput = static_cast<int>(limits::kMaxCellChars);

// The limit in force for `limit` (0 or less: none of the field's own).
int CellInputLimit(int limit);

// The tooltip shown when input is refused.
QString InputTooLongHint(int limit);

// Holds the one-line edit to `limit` characters (CellInputLimit). A text the
// program sets is shown whole even when longer: set the limit first, at least
// as long as that text, so that it stays editable.
void LimitInput(QLineEdit* edit, int limit);
// The edit's limit (kMaxCellInput for an edit LimitInput never saw).
int InputLimit(const QLineEdit* edit);

// A plain-text editor held to a limit the same way. A longer text set by
// the program is shown whole; typing then only takes it shorter.
class TLimitedTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    // Lines longer than this are not wrapped: wrapping one line costs time
    // that grows with the square of its length (a line of a million
    // characters held the window for a minute).
    static constexpr qsizetype kLongestWrappedLine = 10000;

    explicit TLimitedTextEdit(QWidget* parent = nullptr);

    void SetLimit(int limit) { m_limit = CellInputLimit(limit); }
    int Limit() const { return m_limit; }

    // Shows the text, wrapped unless a line of it is too long to wrap.
    void ShowText(const QString& text);

protected:
    void insertFromMimeData(const QMimeData* source) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    // True (and the hint shown) when `inserted` characters in place of the
    // selection would go past the limit.
    bool Refuses(qsizetype inserted);
    // Stops wrapping (before the text arrives) when `text` holds a line too
    // long to wrap; `mayWrap` lets it wrap again when none is.
    void FitWrapping(QStringView text, bool mayWrap);

    int m_limit = kMaxCellInput;
    Qt::ScrollBarPolicy m_wrappedPolicy = Qt::ScrollBarAsNeeded;
};

} // namespace nimbrel
