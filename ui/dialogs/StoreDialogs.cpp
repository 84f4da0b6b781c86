#include "ui/dialogs/StoreDialogs.h"

#include <QDialog>

namespace nimbrel {

namespace {
QList<QPointer<QWidget>>& Registered()
{
    static QList<QPointer<QWidget>> dialogs;
    return dialogs;
}
} // namespace

void RegisterStoreDialog(QWidget* dialog)
{
    if (!dialog)
        return;
    auto& list = Registered();
    list.removeAll(QPointer<QWidget>());
    for (const auto& d : std::as_const(list))
        if (d == dialog)
            return;
    list.append(QPointer<QWidget>(dialog));
}

void UnregisterStoreDialog(QWidget* dialog)
{
    auto& list = Registered();
    list.removeAll(QPointer<QWidget>());
    if (dialog)
        list.removeAll(QPointer<QWidget>(dialog));
}

QList<QWidget*> RegisteredStoreDialogs()
{
    QList<QWidget*> out;
    for (const auto& d : std::as_const(Registered()))
        if (d)
            out.append(d.data());
    return out;
}

int CloseStoreDialogs()
{
    // Take the list first: closing a dialog may end its scope and unregister it.
    const QList<QPointer<QWidget>> dialogs = Registered();
    Registered().clear();
    int closed = 0;
    for (const auto& d : dialogs) {
        if (!d)
            continue;
        if (auto* dialog = qobject_cast<QDialog*>(d.data()))
            dialog->done(QDialog::Rejected); // no closing question
        else
            d->close();
        ++closed;
    }
    return closed;
}

} // namespace nimbrel
