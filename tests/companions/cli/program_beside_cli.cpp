// The program as a user runs it (start-up, login, main window with both
// pages, periodic save, file watcher), with a login that takes the password
// from the first line of standard input instead of a typing user. Driven
// through files in the folder named by its one argument:
//   it writes "ready" once the main window is up with both stores open;
//   "edit" makes it change the 手机 of 赵六 the way the page does, then it
//   writes "edited";
//   "quit" closes the window (which saves, as a user's close does).
#include "app/Startup.h"
#include "contacts/ContactForm.h"
#include "contacts/ContactSchema.h"
#include "core/Global.h"
#include "passbox/PassboxForm.h"
#include "platform/Services.h"
#include "ui/main/HostedView.h"
#include "ui/main/MainForm.h"
#include "ui/main/NimbrelApplication.h"

#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QTimer>

namespace {

using namespace nimbrel;

class StdinLogin final : public ILoginDialog {
public:
    QString PasswordText() const override { return m_password; }
    bool ExecModal() override
    {
        if (m_asked)
            return false; // a second question means the password was wrong: cancel
        m_asked = true;
        QTextStream in(stdin);
        m_password = in.readLine();
        return true;
    }
    // The gate calls it after every question; the next question cancels.
    void ShowPasswordError() override {}
    void ScrubPassword() override
    {
        m_password.fill(QLatin1Char('x'));
        m_password.clear();
    }

private:
    QString m_password;
    bool m_asked = false;
};

void Touch(const QString& path)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.close();
}

int RunWindow(const QString& control)
{
    MainWindowSetup setup;
    setup.contactsView = [](QWidget* page) { return MakeContactsView(page, {}); };
    setup.passboxView = [](QWidget* page) { return MakePassboxView(page); };
    TfrmMain window(std::move(setup));
    window.show();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &window, [&window, control] {
        const QDir dir(control);
        IHostedView* view = window.View(MainPage::Contacts);
        auto* contacts = view ? dynamic_cast<TfrmContact*>(view->Widget()) : nullptr;
        if (!contacts || !view->IsStoreOpen())
            return;
        if (!dir.exists(QStringLiteral("ready")))
            Touch(dir.filePath(QStringLiteral("ready")));
        if (dir.exists(QStringLiteral("edit")) && !dir.exists(QStringLiteral("edited"))) {
            TDataTable& table = *contacts->Store().Table();
            const int row = table.IndexOfText(NodeCol::Text, QStringLiteral("赵六"));
            if (row >= 0)
                table.GetItem(row)->GetItem(11).SetText(QStringLiteral("13900009999"));
            Touch(dir.filePath(QStringLiteral("edited")));
        }
        if (dir.exists(QStringLiteral("quit")))
            window.close();
    });
    poll.start();
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    NimbrelApplication app(argc, argv);
    InitPlatformServices();
    const QString control = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    StartupHooks hooks;
    hooks.makeLogin = [](const QString&, bool) { return std::make_unique<StdinLogin>(); };
    hooks.runMainWindow = [control] { return RunWindow(control); };
    return RunStartup(app, hooks);
}
