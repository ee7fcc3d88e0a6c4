#pragma once
// The desktop program's entry: command-line switches, the start-up sequence and the self-test.
#include <QString>

namespace quillan {

// The whole program: steps 1-3 of the start-up, then the switch or run_app; the last-resort handler
// catches whatever escapes. Returns the process exit code.
int program_main(int argc, char** argv);

// The start-up sequence from creating the Qt application to the event loop.
int run_app(int& argc, char** argv);

// Exercises every component the build carries and writes one "OK    {label}" / "FALLA {label}: ..." line per
// check to report_path. Returns 0 when every check passed, 1 otherwise.
int self_test(const QString& report_path, int& argc, char** argv);

// The folder the XML-store shortcut shows: the only RFC folder when there is exactly one, else XML_DIR.
[[nodiscard]] QString xml_store_folder();
int open_xml_store_and_exit(int& argc, char** argv);

}  // namespace quillan
