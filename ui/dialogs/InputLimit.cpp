#include "ui/dialogs/InputLimit.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QTextCursor>
#include <QToolTip>
#include <QValidator>

#include <algorithm>

namespace nimbrel {

namespace {

constexpr int kHintMs = 5000;

void ShowHint(QWidget* edit, int limit)
{
    QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())), InputTooLongHint(limit), edit, QRect(), kHintMs);
}

// A one-line edit checks every change against its validator before it takes
// it, and undoes the whole change when the validator refuses: so a paste
// that would go past the limit is refused whole, where the edit's own
// maximum length would cut it.
class InputLimitValidator : public QValidator {
public:
    explicit InputLimitValidator(QLineEdit* edit) : QValidator(edit), m_edit(edit) {}

    void SetLimit(int limit) { m_limit = limit; }
    int Limit() const { return m_limit; }

    State validate(QString& input, int& /*pos*/) const override
    {
        if (input.size() <= m_limit)
            return Acceptable;
        ShowHint(m_edit, m_limit);
        return Invalid;
    }

private:
    QLineEdit* m_edit;
    int m_limit = kMaxCellInput;
};

InputLimitValidator* ValidatorOf(const QLineEdit* edit)
{
    return edit->findChild<InputLimitValidator*>(QString(), Qt::FindDirectChildrenOnly);
}

} // namespace

int CellInputLimit(int limit)
{
    return limit > 0 ? std::min(limit, kMaxCellInput) : kMaxCellInput;
}

QString InputTooLongHint(int limit)
{
    return QStringLiteral("此栏最多能保存 %1 个字符：超出的输入没有被接受，过长的粘贴整段不收。").arg(limit);
}

void LimitInput(QLineEdit* edit, int limit)
{
    InputLimitValidator* validator = ValidatorOf(edit);
    if (!validator) {
        validator = new InputLimitValidator(edit);
        edit->setValidator(validator);
        // One more than any limit, so the edit's own maximum never cuts what
        // the validator is to refuse, nor a stored text it shows.
        edit->setMaxLength(kMaxCellInput + 1);
    }
    validator->SetLimit(CellInputLimit(limit));
}

int InputLimit(const QLineEdit* edit)
{
    const InputLimitValidator* validator = ValidatorOf(edit);
    return validator ? validator->Limit() : kMaxCellInput;
}

// ---------------------------------------------------------------------------

TLimitedTextEdit::TLimitedTextEdit(QWidget* parent) : QPlainTextEdit(parent) {}

void TLimitedTextEdit::ShowText(const QString& text)
{
    FitWrapping(text, true);
    setPlainText(text);
}

void TLimitedTextEdit::FitWrapping(QStringView text, bool mayWrap)
{
    qsizetype longest = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size() && longest <= kLongestWrappedLine; ++i) {
        if (i == text.size() || text[i] == QLatin1Char('\n') || text[i] == QChar::ParagraphSeparator) {
            longest = std::max(longest, i - start);
            start = i + 1;
        }
    }
    const bool wrapped = lineWrapMode() != NoWrap;
    if (longest > kLongestWrappedLine && wrapped) {
        m_wrappedPolicy = horizontalScrollBarPolicy();
        setLineWrapMode(NoWrap);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else if (longest <= kLongestWrappedLine && !wrapped && mayWrap) {
        setLineWrapMode(WidgetWidth);
        setHorizontalScrollBarPolicy(m_wrappedPolicy);
    }
}

bool TLimitedTextEdit::Refuses(qsizetype inserted)
{
    const qsizetype length = document()->characterCount() - 1;
    const qsizetype replaced = textCursor().selectionEnd() - textCursor().selectionStart();
    if (inserted <= replaced || length - replaced + inserted <= m_limit)
        return false;
    ShowHint(this, m_limit);
    return true;
}

void TLimitedTextEdit::insertFromMimeData(const QMimeData* source)
{
    // Paste, drop and the middle button's selection paste all come here.
    if (source && source->hasText()) {
        const QString text = source->text();
        if (Refuses(text.size()))
            return;
        FitWrapping(text, false);
    }
    QPlainTextEdit::insertFromMimeData(source);
}

void TLimitedTextEdit::keyPressEvent(QKeyEvent* event)
{
    if (!isReadOnly()) {
        const bool newLine = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        const QString text = event->text();
        const bool typed = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) && !text.isEmpty()
            && text.front().isPrint();
        if ((newLine || typed) && Refuses(newLine ? 1 : text.size())) {
            event->accept();
            return;
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TLimitedTextEdit::inputMethodEvent(QInputMethodEvent* event)
{
    if (!isReadOnly() && Refuses(event->commitString().size())) {
        // The composition ends; nothing of it lands in the text.
        QInputMethodEvent cleared;
        QPlainTextEdit::inputMethodEvent(&cleared);
        event->accept();
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
}

} // namespace nimbrel
