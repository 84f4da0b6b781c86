#pragma once
// The widget of a form that a test drives, found by its object name as a
// user's tools (and the skins) see it, not through a field of the form.
//
//     QLineEdit* password = FormChild<QLineEdit>(*form, "editPassword");
//
// A missing child throws, so a renamed widget fails the test that uses it
// instead of crashing it.

#include <QObject>
#include <QString>

#include <stdexcept>
#include <string>

namespace nimbrel::testing {

template <class Widget> Widget* FormChild(const QObject& form, const QString& objectName)
{
    auto* child = form.findChild<Widget*>(objectName);
    if (!child)
        throw std::logic_error("the form has no child named " + objectName.toStdString());
    return child;
}

template <class Widget> Widget* FormChild(const QObject& form, const char* objectName)
{
    return FormChild<Widget>(form, QString::fromLatin1(objectName));
}

} // namespace nimbrel::testing
