#pragma once
// Reading a secret from standard input.
#include <QString>

namespace quillan::platform {

// One line from standard input, without its line break (nor a carriage return before it). When standard
// input is a terminal, `prompt` is written to standard error first and the typed characters are not shown
// (echo is switched off while the line is read and restored afterwards, also when the read fails). From a
// pipe or a file the line is read as it comes, with no prompt.
[[nodiscard]] QString read_secret_line(const QString& prompt);

}  // namespace quillan::platform
