// `quillan backup create|list|check|export`: the encrypted backups from the command line. A password is
// read as one line from standard input (with --password-stdin), never taken from an argument, so it stays
// out of process listings and shell history.
#include <QFileInfo>
#include <iostream>
#include <string>

#include "backup/backup_crypto.h"
#include "backup/local_backup.h"
#include "backup/restore_schedule.h"
#include "cli/commands.h"
#include "core/config.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

const QString PASSWORD_STDIN = QStringLiteral("--password-stdin");

// getline drops the line feed, and one carriage return from a Windows line ending is removed here;
// spaces stay part of the password. End of input gives an empty password, not an error.
QString read_password_line() {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}

// Takes the --password-stdin switch out of the arguments; true when it was there.
bool take_password_switch(QStringList& args) { return args.removeAll(PASSWORD_STDIN) > 0; }

// Expects the password switch to have been taken out already, so that the file is the one argument
// left. The path is made absolute without checking that the file exists.
QString single_file(const QStringList& args, const char* usage) {
    Options opts(args, {});
    if (opts.positional().size() != 1) throw UsageError(QString::fromUtf8(usage));
    return QFileInfo(opts.positional().front()).absoluteFilePath();
}

// Size and time are read from disk at the moment of the call; a file that has vanished since it
// was listed shows size 0 and an empty time.
ordered_json file_json(const QString& path) {
    const QFileInfo info(path);
    return {{"path", path.toStdString()},
            {"name", info.fileName().toStdString()},
            {"size", info.size()},
            {"modified", info.lastModified().toString(Qt::ISODate).toStdString()}};
}

// Wrong arguments are refused before the configuration or the database is touched. Creating and
// exporting initialize the database; the other subcommands only load the configuration.
int backup_create(const QStringList& args) {
    if (!Options(args, {}).positional().isEmpty()) throw UsageError(QStringLiteral("uso: quillan backup create"));
    load_configuration();
    initialize_database();
    print_json(file_json(backup::create_backup()));
    return 0;
}

int backup_list(const QStringList& args) {
    if (!Options(args, {}).positional().isEmpty()) throw UsageError(QStringLiteral("uso: quillan backup list"));
    load_configuration();
    // Starts as an array so that having no backups prints [] and not null.
    ordered_json rows = ordered_json::array();
    for (const QString& path : backup::list_backups()) rows.push_back(file_json(path));
    print_json(rows);
    return 0;
}

// Takes the arguments by value because removing the switch changes the list.
int backup_check(QStringList args) {
    const bool with_password = take_password_switch(args);
    const QString file = single_file(args, "uso: quillan backup check ARCHIVO [--password-stdin]");
    // Read only after the arguments proved valid, so a mistyped command fails without waiting for
    // input. Without the switch the password is absent, which is distinct from an empty line typed
    // with it.
    const std::optional<QString> password = with_password ? std::optional(read_password_line()) : std::nullopt;
    load_configuration();
    const QString kind = backup::backup_kind(file);
    const int entries = backup::check_backup(file, password);
    // "ok" is a constant: this line is reached only when check_backup returned, and a failure
    // leaves by exception without printing a result.
    print_json({{"path", file.toStdString()}, {"kind", kind.toStdString()}, {"entries", entries}, {"ok", true}});
    return 0;
}

int backup_export(QStringList args) {
    const bool with_password = take_password_switch(args);
    const QString file = single_file(args, "uso: quillan backup export ARCHIVO --password-stdin");
    // The file is checked first, so a call lacking both gets the full usage text. Unlike in check,
    // the password is mandatory here.
    if (!with_password) throw UsageError(QStringLiteral("backup export necesita --password-stdin"));
    const QString password = read_password_line();
    load_configuration();
    initialize_database();
    print_json(file_json(backup::export_portable(file, password)));
    return 0;
}

// Checks the backup (converting a portable one for this user) and leaves the restore for the next start.
int backup_schedule_restore(QStringList args) {
    const bool with_password = take_password_switch(args);
    const QString file = single_file(args, "uso: quillan backup schedule-restore ARCHIVO [--password-stdin]");
    const std::optional<QString> password = with_password ? std::optional(read_password_line()) : std::nullopt;
    load_configuration();
    // For a portable backup the result is the newly converted container, so the path printed can
    // differ from the file given. A password supplied for a backup of another kind goes unused.
    const QString local = backup::schedule_restore(file, password);
    print_json({{"backup", local.toStdString()}, {"marker", config::restore_pending_file().toStdString()}});
    return 0;
}

// The first argument picks the handler and mid(1) strips it, so each handler sees only its own
// arguments. The empty case must be handled before front() is called.
int cmd_backup(const QStringList& args) {
    if (args.isEmpty())
        throw UsageError(QStringLiteral("uso: quillan backup create|list|check|export|schedule-restore"));
    const QString sub = args.front();
    if (sub == QStringLiteral("create")) return backup_create(args.mid(1));
    if (sub == QStringLiteral("list")) return backup_list(args.mid(1));
    if (sub == QStringLiteral("check")) return backup_check(args.mid(1));
    if (sub == QStringLiteral("export")) return backup_export(args.mid(1));
    if (sub == QStringLiteral("schedule-restore")) return backup_schedule_restore(args.mid(1));
    throw UsageError(QStringLiteral("subcomando desconocido: ") + sub);
}

// A namespace-scope object, constructed during static initialization; nothing else here refers to
// cmd_backup, so removing it would leave the command unreachable.
const Registrar reg(
    QStringLiteral("backup"), cmd_backup,
    QStringLiteral("backup create | backup list | backup check ARCHIVO [--password-stdin] | "
                   "backup export ARCHIVO --password-stdin | backup schedule-restore ARCHIVO [--password-stdin] "
                   "(contraseña por la entrada estándar)"));

}  // namespace

}  // namespace quillan::cli
