// quillan status validate: one batch of status checks against the SAT; quillan status show: the stored
// status of one CFDI and its history of changes.
#include "cli/commands.h"
#include "core/db.h"
#include "security/accounts.h"
#include "security/bootstrap.h"
#include "status/cfdi_status.h"

namespace quillan::cli {

namespace {

std::string utf8(const QString& s) { return s.toStdString(); }

const QString USAGE = QStringLiteral(
    "uso: quillan status validate --rfc RFC [--force] [--limit N] | quillan status show --rfc RFC --uuid "
    "UUID");

// Looks the RFC up trimmed and in upper case and returns the account's own spelling, which the
// later queries use. An RFC without an account is an error here, so neither subcommand goes on
// with an unknown one.
QString registered_rfc(UnitOfWork& uow, const Options& opts) {
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    auto account = find_rfc_account_by_rfc(uow, rfc);
    if (!account) throw ValidationError(QStringLiteral("El RFC ") + rfc + QStringLiteral(" no está registrado."));
    return account->rfc;
}

// Every field is printed as text except consecutive_failures, which stays a number.
ordered_json status_json(const status::StatusRow& r) {
    return {{"estado", utf8(r.estado)},
            {"previous_estado", utf8(r.previous_estado)},
            {"codigo_estatus", utf8(r.codigo_estatus)},
            {"es_cancelable", utf8(r.es_cancelable)},
            {"estatus_cancelacion", utf8(r.estatus_cancelacion)},
            {"validacion_efos", utf8(r.validacion_efos)},
            {"checked_at", utf8(r.checked_at)},
            {"status_changed_at", utf8(r.status_changed_at)},
            {"last_error", utf8(r.last_error)},
            {"consecutive_failures", r.consecutive_failures}};
}

// Takes its arguments by value because removeAll edits the list. The switch may stand anywhere and
// be repeated. Options and limit are checked before the database is opened.
int validate(QStringList args) {
    // --force is a switch; the option reader only knows options with a value.
    const bool force = args.removeAll(QStringLiteral("--force")) > 0;
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("limit")});
    if (!opts.positional().isEmpty()) throw UsageError(USAGE);
    // The same constant is both the default and the maximum, so --limit can only make a batch
    // smaller.
    int limit = status::BATCH_LIMIT;
    if (opts.has(QStringLiteral("limit"))) {
        bool ok = false;
        limit = opts.value(QStringLiteral("limit")).trimmed().toInt(&ok);
        // toInt clears `ok` for text such as "abc" or "2.5"; 0, negative numbers and anything
        // above BATCH_LIMIT are refused rather than clamped.
        if (!ok || limit < 1 || limit > status::BATCH_LIMIT) {
            throw UsageError(QStringLiteral("--limit acepta un número de 1 a %1").arg(status::BATCH_LIMIT));
        }
    }
    load_configuration();
    initialize_database();
    UnitOfWork uow;
    const QString rfc = registered_rfc(uow, opts);
    // Ends the transaction of the account lookup, which has nothing to keep, so that the batch
    // does not run inside it.
    uow.rollback();
    status::BatchOptions options;
    options.force = force;
    options.limit = limit;
    const status::BatchStats stats = status::validate_batch(uow, rfc, options);
    print_json(status::to_json(stats));
    return exit_code(stats.errors == 0);  // a CFDI the SAT could not be asked about is a failed part
}

// Answers from the local database alone and does not contact the SAT. The UUID is upper-cased for
// the search, so it can be typed in either case.
int show(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("uuid")});
    if (!opts.positional().isEmpty()) throw UsageError(USAGE);
    const QString uuid = opts.required(QStringLiteral("uuid")).trimmed().toUpper();
    load_configuration();
    initialize_database();
    UnitOfWork uow;
    const QString rfc = registered_rfc(uow, opts);
    // Searched by RFC and UUID together. The id of the row found is then the key for both the
    // status and the history.
    const std::optional<status::StatusCfdi> cfdi = status::find_cfdi(uow, rfc, uuid);
    if (!cfdi) {
        throw ValidationError(QStringLiteral("El CFDI ") + uuid + QStringLiteral(" no se encuentra en la base local."));
    }
    // May be empty for a CFDI without a stored status; the output then has null under `status`,
    // which is not an error.
    const std::optional<status::StatusRow> row = status::find_status(uow, cfdi->id);
    ordered_json history = ordered_json::array();
    for (const status::StatusEvent& e : status::status_history(uow, cfdi->id)) {
        history.push_back({{"previous_estado", utf8(e.previous_estado)},
                           {"new_estado", utf8(e.new_estado)},
                           {"codigo_estatus", utf8(e.codigo_estatus)},
                           {"detail", utf8(e.detail)},
                           {"created_at", utf8(e.created_at)}});
    }
    // Everything needed has been copied into local values by now, so the read transaction can end
    // before printing.
    uow.rollback();
    // The outer estado comes from the CFDI's own record and the one inside `status` from the
    // status row; they are two separate stored values.
    print_json({{"uuid", utf8(cfdi->uuid)},
                {"estado", utf8(cfdi->estado)},
                {"status", row ? status_json(*row) : ordered_json(nullptr)},
                {"history", history}});
    return 0;
}

int cmd_status(const QStringList& args) {
    // A missing and an unknown subcommand both end with the same usage text, unlike a wrong
    // --limit, which has its own message.
    if (args.isEmpty()) throw UsageError(USAGE);
    const QString sub = args.first();
    const QStringList rest = args.mid(1);
    if (sub == QLatin1String("validate")) return validate(rest);
    if (sub == QLatin1String("show")) return show(rest);
    throw UsageError(USAGE);
}

const Registrar status_command(QStringLiteral("status"), cmd_status,
                               QStringLiteral("status validate --rfc RFC [--force] [--limit N] | "
                                              "status show --rfc RFC --uuid UUID"));

}  // namespace

}  // namespace quillan::cli
