// quillan import-folder: the folder import of the "Importar XML" page, headless.
#include <QFileInfo>

#include "cli/commands.h"
#include "core/db.h"
#include "core/errors.h"
#include "ingest/import_workers.h"
#include "sat/adopt.h"
#include "security/accounts.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

// Takes one RFC and one folder, resolves the RFC to a stored account and hands the folder to
// run_folder_import together with the account, the internal user and the adopter for request ids.
// The counters, ids and text lists of the result then go out as one JSON object; lines_json turns
// each Qt string list into a JSON array in the same order. The Registrar at the end ties the
// command name to its handler.
ordered_json lines_json(const QStringList& lines) {
    ordered_json out = ordered_json::array();
    for (const QString& line : lines) out.push_back(line.toStdString());
    return out;
}

int cmd_import_folder(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc")});
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    // A value of blanks trims to nothing and is misuse, just like no folder or two folders.
    if (rfc.isEmpty() || opts.positional().size() != 1) {
        throw UsageError(QStringLiteral("uso: quillan import-folder --rfc RFC CARPETA"));
    }
    const QString folder = opts.positional().first();
    load_configuration();
    initialize_database();

    UnitOfWork db;
    // Found request ids are registered under the account, so the RFC must be one of them.
    const std::optional<RfcAccount> account = find_rfc_account_by_rfc(db, rfc);
    if (!account) throw ValidationError(QStringLiteral("RFC no encontrado."));
    // Tested after the account, so when both are wrong the RFC message is the one shown.
    if (!QFileInfo(folder).isDir()) throw ValidationError(QStringLiteral("La carpeta seleccionada no existe."));
    const User user = ensure_admin(db);

    const ingest::FolderImportResult result =
        ingest::run_folder_import(db, folder, account->id, account->rfc, user.id, sat::folder_import_adopter());
    print_json({{"new", result.added},
                {"duplicates", result.duplicates},
                {"errors", result.errors},
                {"ids_added", result.ids_added},
                {"ids_existing", result.ids_existing},
                {"messages", lines_json(result.messages)},
                {"found_ids", lines_json(result.found_ids)}});
    // Duplicates do not count against the run: 0 new, 12 duplicates and 0 errors is a success,
    // while a single error is not.
    return exit_code(result.errors == 0);
}

const Registrar import_folder_command(
    QStringLiteral("import-folder"), cmd_import_folder,
    QStringLiteral("importa los XML de un RFC de una carpeta y registra los IDs de solicitud SAT que encuentre: "
                   "--rfc RFC CARPETA"));

}  // namespace

}  // namespace quillan::cli
