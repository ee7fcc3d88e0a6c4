#pragma once
// The command table of `quillan`. Each command takes its arguments and returns the exit code; it prints
// its result as JSON on standard output. Errors are raised: UsageError exits 2, any other error 1.
#include <QString>
#include <QStringList>
#include <functional>
#include <map>

#include "core/errors.h"
#include "core/json.h"

namespace quillan::cli {

class UsageError : public Error {
public:
    using Error::Error;
    [[nodiscard]] QString kind() const override { return QStringLiteral("UsageError"); }
};

using Command = std::function<int(const QStringList&)>;
struct CommandInfo {
    Command run;
    QString help;      // one line for the usage text
    bool gui = false;  // draws (fonts, images): runs under an offscreen QGuiApplication
};
[[nodiscard]] const std::map<QString, CommandInfo>& command_table();

// Each subsystem's commands file registers its commands with a file-level Registrar:
//   static const Registrar reg(QStringLiteral("rfc"), cmd_rfc, QStringLiteral("rfc add|list ..."));
struct Registrar {
    Registrar(const QString& name, Command run, const QString& help, bool gui = false);
};

// Exit codes: 0 only when all of a command's work succeeded, 1 when any part failed (its JSON says which);
// usage errors exit 2.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
[[nodiscard]] inline int exit_code(bool all_succeeded) { return all_succeeded ? EXIT_OK : EXIT_FAILED; }

// Prints one JSON value followed by a line break.
void print_json(const ordered_json& value);

// "--name value" options; unknown options and missing values raise UsageError.
class Options {
public:
    Options(const QStringList& args, const QStringList& known);
    [[nodiscard]] QString value(const QString& name, const QString& fallback = QString()) const;
    [[nodiscard]] QString required(const QString& name) const;
    [[nodiscard]] bool has(const QString& name) const;
    [[nodiscard]] const QStringList& positional() const { return positional_; }

private:
    std::map<QString, QString> values_;
    QStringList positional_;
};

}  // namespace quillan::cli
