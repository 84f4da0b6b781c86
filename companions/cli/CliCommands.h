#pragma once
// The commands of nimbrel-cli. Every rule comes from the store libraries:
// this file only parses the command line, asks for the password and prints.

#include <QStringList>

namespace nimbrel::cli {

// Exit statuses, listed in `nimbrel-cli --help`.
enum ExitCode : int {
    ExitOk = 0,
    ExitWrongPassword = 1, // wrong password, or none could be read
    ExitUsage = 2, // unknown command or option, missing argument
    ExitDamaged = 3, // a data file is missing, unreadable or damaged
    ExitProgramRunning = 4, // a writing command while the program (or a restore) holds the instance lock
    ExitFailed = 5, // the command could not be carried out
    ExitNotFound = 6, // a search without hits, a path that names no node
    ExitServer = 7, // the sync server refused or could not be reached
};

// Runs one command line (the arguments after the program name) and returns
// the exit status.
int RunCli(const QStringList& args);

} // namespace nimbrel::cli
