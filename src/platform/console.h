#pragma once
// The console: reading a secret from standard input, the text the console shows, and the command line.
#include <QString>
#include <QStringList>

namespace quillan::platform {

// One line from standard input, without its line break (nor a carriage return before it). When standard
// input is a terminal, `prompt` is written to standard error first and the typed characters are not shown
// (echo is switched off while the line is read and restored afterwards, also when the read fails). From a
// pipe or a file the line is read as it comes (UTF-8), with no prompt.
[[nodiscard]] QString read_secret_line(const QString& prompt);

// The program's arguments after its own name, as the user typed them. On Windows they come from the wide
// command line: the narrow `argv` loses every character its code page lacks (a folder "Facturación 2024"
// under another code page). Elsewhere `argv` in the locale's encoding.
[[nodiscard]] QStringList command_line_arguments(int argc, char** argv);

// The program writes UTF-8: on Windows the console it runs in (if any) is switched to UTF-8 for its input
// and output until the process ends, when the console's own code pages come back. Does nothing elsewhere.
void use_utf8_console();

}  // namespace quillan::platform
