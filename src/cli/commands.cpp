/*
 * Keeps the table of commands, parses their options and prints their results, and adds the init
 * command. Registrar objects in each commands file fill the table while static objects are being
 * constructed, and command_table then gives read-only access to it. A command builds an Options
 * from its arguments, which sorts them into named values and positionals, and hands its result to
 * print_json.
 */
#include "cli/commands.h"

#include <cstdio>

#include "core/config.h"
#include "core/db.h"
#include "security/accounts.h"
#include "security/bootstrap.h"

namespace quillan::cli {

void print_json(const ordered_json& value) {
    std::string text = dumps(value);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Options::Options(const QStringList& args, const QStringList& known) {
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (!a.startsWith(QStringLiteral("--"))) {
            positional_ << a;
            continue;
        }
        // There is no "--name=value" form: "--rfc=X" is looked up as the name "rfc=X" and refused
        // as unknown.
        QString name = a.mid(2);
        if (!known.contains(name)) throw UsageError(QStringLiteral("opción desconocida: ") + a);
        if (i + 1 >= args.size()) throw UsageError(QStringLiteral("falta el valor de ") + a);
        // The next argument is taken whatever it looks like, so "--from --to" gives from the value
        // "--to". An option given twice keeps its last value.
        values_[name] = args.at(++i);
    }
}

QString Options::value(const QString& name, const QString& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

QString Options::required(const QString& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw UsageError(QStringLiteral("falta la opción --") + name);
    return it->second;
}

bool Options::has(const QString& name) const { return values_.count(name) > 0; }

namespace {

int cmd_init(const QStringList& args) {
    Options opts(args, {});
    if (!opts.positional().isEmpty()) throw UsageError(QStringLiteral("init no recibe argumentos"));
    load_configuration();
    initialize_database();
    {
        UnitOfWork uow;
        ensure_admin(uow);
    }
    ordered_json tables = ordered_json::array();
    for (const QString& name : table_names()) tables.push_back(name.toStdString());
    print_json({{"base_dir", config::base_dir().toStdString()},
                {"data_dir", config::data_dir().toStdString()},
                {"db_path", config::db_path().toStdString()},
                {"tables", tables}});
    return 0;
}

const Registrar init_command(QStringLiteral("init"), cmd_init,
                             QStringLiteral("prepara la carpeta de datos, la llave, las tablas y el usuario interno"));

std::map<QString, CommandInfo>& registry() {
    // A local static is built on first use, so a Registrar in another file finds the map ready
    // whatever order the files are initialized in.
    static std::map<QString, CommandInfo> table;
    return table;
}
}  // namespace

Registrar::Registrar(const QString& name, Command run, const QString& help, bool gui) {
    registry()[name] = CommandInfo{std::move(run), help, gui};
}

const std::map<QString, CommandInfo>& command_table() { return registry(); }

}  // namespace quillan::cli
