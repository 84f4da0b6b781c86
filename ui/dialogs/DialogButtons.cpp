/*
 * Makes fixed-size dialog buttons and lines them up in a row.
 */
#include "ui/dialogs/DialogButtons.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace nimbrel {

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
    // The row is made without a parent, so the caller must add it to a layout, which then owns it.
    auto* row = new QHBoxLayout;
    if (leading)
        row->addWidget(leading);
    // Takes up the free width, which pushes the buttons to the right edge.
    row->addStretch(1);
    bool first = true;
    for (QPushButton* b : buttons) {
        if (!first)
            row->addSpacing(8);
        row->addWidget(b);
        first = false;
    }
    return row;
}

} // namespace nimbrel
