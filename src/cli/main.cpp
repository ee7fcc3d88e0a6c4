// quillan: the headless command line over the same domain libraries as the desktop program.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "cli/commands.h"
#include "core/errors.h"
#include "platform/console.h"
#include "platform/desktop.h"

namespace {

// Turns the command line into one call of a registered handler. main chooses the kind of Qt
// application from the raw first argument, reads the arguments back through Qt, finds the command
// in command_table and returns what its run function returns. Help and error texts go to stderr,
// which leaves stdout to the commands. Status 2 stands for misuse and 1 for a failure while
// running.
void usage() {
    QString text = QStringLiteral("uso: quillan <comando> [opciones]\ncomandos:\n");
    for (const auto& [name, info] : quillan::cli::command_table()) {
        // leftJustified pads a name to 14 columns but does not cut a longer one, which would push
        // its help text out of line.
        text += QStringLiteral("  ") + name.leftJustified(14) + QLatin1Char(' ') + info.help + QLatin1Char('\n');
    }
    std::fputs(text.toUtf8().constData(), stderr);
}

// Commands that draw need a GUI application, on a platform plugin that shows nothing unless the caller chose
// one.
std::unique_ptr<QCoreApplication> make_application(int& argc, char** argv) {
    // The raw argv is read because QCoreApplication::arguments() needs an application that does
    // not exist yet.
    const auto& commands = quillan::cli::command_table();
    const auto it = argc > 1 ? commands.find(QString::fromLocal8Bit(argv[1])) : commands.end();
    if (it != commands.end() && it->second.gui) {
        // Must come before the constructor below, which is where Qt loads its platform plugin.
        quillan::platform::choose_headless_platform();
        return std::make_unique<QGuiApplication>(argc, argv);
    }
    return std::make_unique<QCoreApplication>(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    quillan::platform::prepare_regular_expressions();
    quillan::platform::use_utf8_console();
    const std::unique_ptr<QCoreApplication> app = make_application(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty() || args.front() == QStringLiteral("--help") || args.front() == QStringLiteral("-h")) {
        usage();
        // Help that was asked for is a success; a call with no arguments prints the same text but
        // counts as misuse.
        return args.isEmpty() ? 2 : 0;
    }
    // Removes the command name, so the handler sees only its own arguments.
    const QString command = args.takeFirst();
    const auto& commands = quillan::cli::command_table();
    auto it = commands.find(command);
    if (it == commands.end()) {
        std::fprintf(stderr, "comando desconocido: %s\n", command.toUtf8().constData());
        usage();
        return 2;
    }
    try {
        return it->second.run(args);
    } catch (const quillan::cli::UsageError& e) {
        std::fprintf(stderr, "%s\n", e.message().toUtf8().constData());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", quillan::error_text(e).toUtf8().constData());
        return 1;
    }
}
