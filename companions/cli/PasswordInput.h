#pragma once
// The login password for a command: from the terminal without echo, or one
// line of standard input when that is not a terminal (scripts). Never from
// the command line, where the process list would show it.

#include <QString>

#include <optional>

namespace nimbrel::cli {

// Reads the password. At a terminal the prompt goes to standard error and
// the typed characters are not shown. nullopt when nothing could be read
// (end of input before any character, or a read error).
std::optional<QString> ReadPassword(const QString& prompt);

// Whether standard error is a terminal (where progress lines may go).
bool StderrIsTerminal();

} // namespace nimbrel::cli
