// quillan import / reorganize: the file import and the XML store reorganisation, headless.
#include <QFileInfo>
#include <cstdio>

#include "cli/commands.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "ingest/import_workers.h"
#include "ingest/importer.h"
#include "ingest/xml_store.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

// RFCs are kept in upper case in the accounts, and the store's folders are named after them.
QString owner_rfc(const Options& opts) {
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    // A value of blanks passes as present but trims to nothing, so it has to be refused here,
    // before it can stand for an account or a folder.
    if (rfc.isEmpty()) throw UsageError(QStringLiteral("--rfc no puede estar vacío"));
    return rfc;
}

// Arguments are checked before the configuration and the database are touched, so misuse changes
// neither.
int cmd_import(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc")});
    const QString rfc = owner_rfc(opts);
    if (opts.positional().isEmpty()) throw UsageError(QStringLiteral("uso: quillan import --rfc RFC ARCHIVO..."));
    load_configuration();
    initialize_database();

    UnitOfWork db;
    // The callback below appends here while the import runs, so the array must exist before the
    // call and be copied into the output after it.
    ordered_json messages = ordered_json::array();
    // As the list import of the window: each file in its own savepoint, its line once its batch committed.
    const ingest::FileRunCounts counts = ingest::import_file_list(
        db, opts.positional(), rfc, true, [&](const QString& text) { messages.push_back(text.toStdString()); });
    const int added = counts.added;
    const int duplicates = counts.duplicates;
    const int errors = counts.errors;
    const bool disk_full = counts.disk_full;
    ordered_json out{{"new", added}, {"duplicates", duplicates}, {"errors", errors}, {"messages", messages}};
    // A full disk keeps the normal report and adds an error to it: the JSON still goes to stdout,
    // the same sentence goes to stderr, and the status is 1 even if no single file counted as an
    // error.
    if (disk_full) {
        // What is left is the list size less the processed files, not less the added ones. With 10
        // files, 6 processed and 4 added, the message speaks of 4 imported and 4 still to do.
        const qsizetype done = counts.processed;
        const QString message =
            QStringLiteral(
                "No hay espacio en disco: la importación se detuvo con %1 archivo(s) importado(s); "
                "quedaron %2 sin procesar. Libere espacio y vuelva a importar los mismos archivos: los ya "
                "importados se reconocerán como duplicados.")
                .arg(added)
                .arg(opts.positional().size() - done);
        out["error"] = message.toStdString();
        print_json(out);
        std::fprintf(stderr, "%s\n", message.toUtf8().constData());
        return 1;
    }
    print_json(out);
    return exit_code(errors == 0);
}

int cmd_reorganize(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc")});
    const QString rfc = owner_rfc(opts);
    // The whole store of the RFC is worked on, so a stray file name is refused rather than
    // ignored.
    if (!opts.positional().isEmpty()) throw UsageError(QStringLiteral("uso: quillan reorganize --rfc RFC"));
    load_configuration();
    initialize_database();
    UnitOfWork db;
    const ingest::OrganizeStats stats = ingest::organize_existing(db, config::xml_dir(), rfc);
    print_json(ingest::to_json(stats));
    // As with import, one error is enough to make the command fail, after the statistics were
    // printed.
    return exit_code(stats.errors == 0);
}

const Registrar import_command(QStringLiteral("import"), cmd_import,
                               QStringLiteral("importa archivos XML al archivo de un RFC: --rfc RFC ARCHIVO..."));
const Registrar reorganize_command(
    QStringLiteral("reorganize"), cmd_reorganize,
    QStringLiteral("ordena el almacén XML de un RFC en año/mes/emitidas/recibidas: --rfc RFC"));

}  // namespace

}  // namespace quillan::cli
