// quillan import / reorganize: the file import and the XML store reorganisation, headless.
#include <QFileInfo>
#include <cstdio>

#include "cli/commands.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "ingest/importer.h"
#include "ingest/xml_store.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

// RFCs are kept in upper case in the accounts, and the store's folders are named after them.
QString owner_rfc(const Options& opts) {
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    if (rfc.isEmpty()) throw UsageError(QStringLiteral("--rfc no puede estar vacío"));
    return rfc;
}

int cmd_import(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc")});
    const QString rfc = owner_rfc(opts);
    if (opts.positional().isEmpty()) throw UsageError(QStringLiteral("uso: quillan import --rfc RFC ARCHIVO..."));
    load_configuration();
    initialize_database();

    UnitOfWork db;
    int added = 0;
    int duplicates = 0;
    int errors = 0;
    ordered_json messages = ordered_json::array();
    auto line = [&](const QString& text) { messages.push_back(text.toStdString()); };
    // One file at a time, each in its own transaction, exactly as the list import of the window.
    const BackgroundCheckpoint checkpoints(db);
    bool disk_full = false;
    for (const QString& path : opts.positional()) {
        const QFileInfo info(path);
        const QString name = info.fileName();
        // Only regular files are opened: reading a pipe or a device given by mistake would wait for ever.
        if (info.exists() && !info.isFile()) {
            ++errors;
            line(QStringLiteral("OMITIDO %1: no es un archivo XML normal (es una carpeta, una tubería o un "
                                "dispositivo); no se abrió")
                     .arg(name));
            continue;
        }
        try {
            const ingest::ImportResult result = ingest::import_xml_file(db, path, rfc);
            if (result.ok) {
                ++added;
                line(QStringLiteral("OK %1 · %2").arg(name, result.uuid.value_or(QString())));
            } else if (ingest::is_duplicate(result)) {
                ++duplicates;
                line(QStringLiteral("DUPLICADO %1").arg(name));
            } else {
                ++errors;
                line(QStringLiteral("OMITIDO %1: %2").arg(name, result.reason.value_or(QStringLiteral("Sin detalle"))));
            }
        } catch (const std::exception& e) {
            try {
                db.rollback();
            } catch (const std::exception&) {
            }
            ++errors;
            line(QStringLiteral("ERROR %1: %2: %3").arg(name, error_kind(e), error_message(e)));
            // Every file after this one would fail the same way (and leave nothing): stop here.
            if (is_disk_full(e)) {
                disk_full = true;
                break;
            }
        }
    }
    ordered_json out{{"new", added}, {"duplicates", duplicates}, {"errors", errors}, {"messages", messages}};
    if (disk_full) {
        const qsizetype done = added + duplicates + errors;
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
    if (!opts.positional().isEmpty()) throw UsageError(QStringLiteral("uso: quillan reorganize --rfc RFC"));
    load_configuration();
    initialize_database();
    UnitOfWork db;
    const ingest::OrganizeStats stats = ingest::organize_existing(db, config::xml_dir(), rfc);
    print_json(ingest::to_json(stats));
    return exit_code(stats.errors == 0);
}

const Registrar import_command(QStringLiteral("import"), cmd_import,
                               QStringLiteral("importa archivos XML al archivo de un RFC: --rfc RFC ARCHIVO..."));
const Registrar reorganize_command(
    QStringLiteral("reorganize"), cmd_reorganize,
    QStringLiteral("ordena el almacén XML de un RFC en año/mes/emitidas/recibidas: --rfc RFC"));

}  // namespace

}  // namespace quillan::cli
