// nimbrel-cli: the address book, the password box, backups and a check of
// every data file, from a terminal or a script.
#include "companions/cli/CliCommands.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    return nimbrel::cli::RunCli(args);
}
