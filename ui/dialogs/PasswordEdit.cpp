#include "ui/dialogs/PasswordEdit.h"

#include "core/CryptUtils.h"

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include <sodium.h>

namespace nimbrel {

PasswordRow MakePasswordRow(QWidget* parent)
{
    PasswordRow row;
    row.caption = new QLabel(QStringLiteral("密码："), parent);
    row.edit = new QLineEdit(parent);
    row.edit->setObjectName(QStringLiteral("editPassword"));
    row.edit->setEchoMode(QLineEdit::Password);
    row.edit->setFixedHeight(24);
    row.edit->setMinimumWidth(200);
    row.caption->setBuddy(row.edit);

    row.message = new QLabel(QStringLiteral("密码错误，请重新输入！"), parent);
    row.message->setObjectName(QStringLiteral("lblMsg"));
    row.message->setVisible(false);
    KeepSpaceWhenHidden(row.message);

    row.grid = new QGridLayout;
    row.grid->setHorizontalSpacing(8);
    row.grid->setVerticalSpacing(8);
    row.grid->addWidget(row.caption, 0, 0);
    row.grid->addWidget(row.edit, 0, 1);
    row.grid->addWidget(row.message, 1, 1);
    return row;
}

void KeepSpaceWhenHidden(QWidget* widget)
{
    // sizePolicy() returns a copy, so the change takes effect only once it is set back.
    QSizePolicy p = widget->sizePolicy();
    p.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(p);
}

void FocusPasswordEdit(QDialog* dialog, QLineEdit* edit)
{
    dialog->raise();
    dialog->activateWindow();
    edit->setFocus();
    edit->end(false);
}

void ScrubPasswordEdit(QLineEdit* edit)
{
    // The typed text is overwritten where the edit keeps it, so the buffer
    // holds none of it when it is freed: when the edit and this copy are its
    // only holders. A caller that took the text keeps its copy whole (and
    // wipes it itself); a text set from a literal was never typed.
    QString typed = edit->text();
    QArrayData* buffer = typed.data_ptr().d_ptr();
    // All of the buffer: typing over a selection leaves the end of a longer
    // text beyond the new one.
    if (!typed.isEmpty() && buffer && buffer->ref_.loadRelaxed() <= 2)
        sodium_memzero(const_cast<QChar*>(typed.constData()), static_cast<std::size_t>(typed.capacity()) * sizeof(QChar));
    typed = QString();
    edit->setText(GetRandomStr(16, 0));
    edit->clear();
}

} // namespace nimbrel
