// `quillan sat …`: download requests and their recovery, run as the program's workers run them: one unit of
// work per command, the e.firma and its passphrase from the stored account (never from an argument).
#include <QDate>
#include <QFileInfo>

#include "cli/commands.h"
#include "cli/completeness_commands.h"
#include "cli/sync_commands.h"
#include "core/db.h"
#include "sat/adopt.h"
#include "sat/package_import.h"
#include "sat/planner.h"
#include "sat/requests.h"
#include "sat/resilience.h"
#include "sat/verification.h"
#include "security/accounts.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

using namespace quillan::sat;

// Runs the subcommands of quillan sat. cmd_sat picks a handler by the first argument; the handlers
// here check their options, open a Session, resolve the account where one is needed, call one
// operation of the sat library and print the resulting requests under \"rows\". The Session holds
// the unit of work and the user id that those calls share, so it must outlive them. Where an
// operation can fail at our end, the exit status is taken from the status of the stored row as
// well as from the call's own result.
std::string utf8(const QString& s) { return s.toStdString(); }

ordered_json row_json(const DownloadRequest& r) {
    return {{"id", r.id},
            {"direction", utf8(r.direction)},
            {"date_from", utf8(r.date_from)},
            {"date_to", utf8(r.date_to)},
            {"sat_request_id", utf8(r.sat_request_id)},
            {"status", utf8(r.status)},
            {"sat_message", utf8(r.sat_message)}};
}

// A row our side could not carry through (the SAT's own refusals, such as "RECHAZADA", are answers).
bool failed(const QString& status) { return status == STATUS_ERROR || status == STATUS_ERROR_LOCAL; }

// Callers with a single request pass it as {row}, so \"rows\" is an array in every answer and its
// readers need one form only.
ordered_json rows_json(const std::vector<DownloadRequest>& rows) {
    ordered_json out = ordered_json::array();
    for (const DownloadRequest& r : rows) out.push_back(row_json(r));
    return out;
}

// The working context of one command: configuration, database, the internal user.
struct Session {
    // The order matters: configuration first, then the database, then the unit of work on it, and
    // last the user, which is read through that unit of work.
    Session() {
        load_configuration();
        initialize_database();
        uow = std::make_unique<UnitOfWork>();
        user_id = ensure_admin(*uow).id;
        (void)install_timeout_rule();
    }
    // Normalises the RFC as the other commands do and returns a copy of the account; an RFC with
    // no account ends the command with ValidationError.
    RfcAccount account(const QString& rfc) {
        auto found = find_rfc_account_by_rfc(*uow, rfc.trimmed().toUpper());
        if (!found) throw ValidationError(QStringLiteral("RFC no encontrado."));
        return *found;
    }
    // A pointer and not a plain member, because a member would be constructed before the
    // constructor's body had set up the database.
    std::unique_ptr<UnitOfWork> uow;
    std::int64_t user_id = 0;
};

// For subcommands that take options only: a forgotten \"--\" is then reported with the stray word
// instead of being ignored.
void no_positional(const Options& opts) {
    if (!opts.positional().isEmpty())
        throw UsageError(QStringLiteral("argumento inesperado: ") + opts.positional().front());
}

QDate day_option(const Options& opts, const QString& name) {
    const QString text = opts.required(name);
    const QDate day = QDate::fromString(text.trimmed(), Qt::ISODate);
    // An impossible day such as 2025-02-30 is invalid too, and the message quotes the text as it
    // was typed.
    if (!day.isValid()) throw UsageError(QStringLiteral("fecha inválida en --%1: %2 (use AAAA-MM-DD)").arg(name, text));
    return day;
}

// The value is put in upper case before the comparison, so \"emitidos\" is accepted. The fallback
// goes through the same check, which lets a caller make the option mandatory by passing an empty
// one.
QString direction_option(const Options& opts, const QString& fallback, const QStringList& allowed) {
    const QString value = opts.value(QStringLiteral("direction"), fallback).trimmed().toUpper();
    if (!allowed.contains(value)) {
        throw UsageError(QStringLiteral("--direction debe ser ") + allowed.join(QStringLiteral("|")).toLower());
    }
    return value;
}

// A SAT answer without the package's content, which can be tens of megabytes.
ordered_json answer_json(ordered_json result) {
    // Works on its own copy, so the caller's answer keeps its content. Only keys at the top level
    // are replaced, and an answer that is not an object passes through as it is.
    if (result.is_object()) {
        for (const char* key : {"paquete_b64", "Paquete"}) {
            if (result.contains(key)) result[key] = "(omitido)";
        }
    }
    return result;
}

int sat_request(const QStringList& args) {
    Options opts(args,
                 {QStringLiteral("rfc"), QStringLiteral("direction"), QStringLiteral("from"), QStringLiteral("to")});
    no_positional(opts);
    // The empty fallback is not in the allowed list, so --direction has to be given here.
    const QString direction = direction_option(opts, QString(), {DIRECTION_EMITIDOS, DIRECTION_RECIBIDOS});
    const QDate from = day_option(opts, QStringLiteral("from"));
    const QDate to = day_option(opts, QStringLiteral("to"));
    // Equal dates are accepted and ask for a single day. The check stands before the Session, so a
    // reversed range opens nothing.
    if (to < from) throw ValidationError(QStringLiteral("La fecha final no puede ser anterior a la inicial."));
    Session s;
    const RfcAccount account = s.account(opts.required(QStringLiteral("rfc")));
    // Through the planner: an identical open request is reused and spent criteria are not sent again.
    const PlannedRequest plan = send_planned(*s.uow, account.id, direction, from, to, s.user_id);
    const DownloadRequest& row = plan.row;
    ordered_json out;
    // The SAT's answer is shown only for a request that was sent without an error. The cases below
    // add either \"error\" or \"reused\"; for a refused plan its message is written last and
    // replaces an earlier error text.
    if (plan.outcome == PlanOutcome::Sent && plan.error.isEmpty()) out["result"] = answer_json(plan.result);
    if (!plan.error.isEmpty()) out["error"] = utf8(plan.error);
    if (plan.outcome == PlanOutcome::Reused) out["reused"] = utf8(plan.message);
    if (plan.outcome == PlanOutcome::Refused) out["error"] = utf8(plan.message);
    out["rows"] = rows_json({row});
    print_json(out);
    // Either sign is enough to fail: a refused plan fails even if its row looks healthy, and a
    // reused request succeeds as long as its row is not in an error status.
    return exit_code(!out.contains("error") && !failed(row.status));
}

int sat_quick(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("from"), QStringLiteral("to")});
    no_positional(opts);
    const QDate from = day_option(opts, QStringLiteral("from"));
    const QDate to = day_option(opts, QStringLiteral("to"));
    Session s;
    const RfcAccount account = s.account(opts.required(QStringLiteral("rfc")));
    ordered_json items = ordered_json::array();
    std::vector<DownloadRequest> rows;
    bool all_ok = true;
    // One item may fail without hiding the others: the loop goes on, so all items are listed, and
    // all_ok stays false once a row has failed.
    for (const QuickDownloadItem& item : quick_download(*s.uow, account.id, from, to, s.user_id)) {
        items.push_back({{"direction", utf8(item.direction)}, {"id", item.snapshot.id}, {"created", item.created}});
        // Read again by id, so \"rows\" and the exit status show the request as it is now stored
        // and not as it was in the snapshot.
        rows.push_back(load_request(*s.uow, item.snapshot.id));
        all_ok = all_ok && !failed(rows.back().status);
    }
    print_json({{"rows", rows_json(rows)}, {"requests", items}});
    return exit_code(all_ok);
}

int sat_verify(const QStringList& args) {
    Options opts(args, {QStringLiteral("request")});
    no_positional(opts);
    bool ok = false;
    // toLongLong sets ok to false for empty text, for \"12a\" and for a number too large for 64
    // bits, so 0 is not mistaken for an id.
    const std::int64_t id = opts.required(QStringLiteral("request")).toLongLong(&ok);
    if (!ok) throw UsageError(QStringLiteral("--request debe ser el número de la solicitud"));
    Session s;
    DownloadRequest row = load_request(*s.uow, id);
    const ordered_json result = verify_request(*s.uow, row);
    print_json({{"rows", rows_json({row})}, {"result", answer_json(result)}});
    // Judged by the row after verification. A refusal by the SAT is an answer and still succeeds;
    // only the two error statuses fail.
    return exit_code(!failed(row.status));
}

int sat_pending(const QStringList& args) {
    Options opts(args, {});
    no_positional(opts);
    Session s;
    // No account is passed, so the list is not limited to one RFC, unlike that of sat_list.
    print_json({{"rows", rows_json(pending(*s.uow))}});
    return 0;
}

int sat_adopt(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("sat-id"), QStringLiteral("direction")});
    no_positional(opts);
    // Without --direction the request is registered as DIRECTION_RECUPERADA, for an id whose
    // direction the caller does not know.
    const QString direction =
        direction_option(opts, DIRECTION_RECUPERADA, {DIRECTION_RECIBIDOS, DIRECTION_EMITIDOS, DIRECTION_RECUPERADA});
    Session s;
    const RfcAccount account = s.account(opts.required(QStringLiteral("rfc")));
    const auto [row, created] =
        adopt_external_request(*s.uow, account.id, opts.required(QStringLiteral("sat-id")), s.user_id, direction);
    // The created flag lets the caller tell a new row from one that was already there; both end
    // with 0.
    print_json({{"rows", rows_json({row})}, {"created", created}});
    return 0;
}

int sat_package(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("package-id")});
    no_positional(opts);
    Session s;
    const RfcAccount account = s.account(opts.required(QStringLiteral("rfc")));
    const PackageFetch fetch =
        download_package_by_id(*s.uow, account.id, opts.required(QStringLiteral("package-id")), s.user_id);
    print_json(
        {{"rows", rows_json({fetch.row})}, {"stats", to_json(fetch.stats)}, {"result", answer_json(fetch.result)}});
    // Both conditions are needed: a package with 20 files of which 1 is bad fails even when its
    // row has a good status, and a failed row fails even when no file was counted as bad.
    return exit_code(fetch.stats.bad == 0 && !failed(fetch.row.status));
}

int sat_import_zip(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc")});
    if (opts.positional().size() != 1)
        throw UsageError(QStringLiteral("uso: quillan sat import-zip --rfc RFC ARCHIVO"));
    // Made absolute, so the import does not depend on the current directory from here on.
    const QString file = QFileInfo(opts.positional().front()).absoluteFilePath();
    Session s;
    const RfcAccount account = s.account(opts.required(QStringLiteral("rfc")));
    const ExternalZipImport done = import_external_zip(*s.uow, account.id, file, s.user_id);
    print_json({{"rows", rows_json({done.row})}, {"stats", to_json(done.stats)}});
    // The same rule as for a package fetched from the SAT: no bad file and no error status.
    return exit_code(done.stats.bad == 0 && !failed(done.row.status));
}

int sat_list(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc")});
    no_positional(opts);
    Session s;
    const RfcAccount account = s.account(opts.required(QStringLiteral("rfc")));
    print_json({{"rows", rows_json(account_requests(*s.uow, account.id))}});
    return 0;
}

int cmd_sat(const QStringList& args) {
    // Built once, on the first call. A new subcommand needs an entry here and its name in the two
    // texts below, which are written by hand and do not follow the map.
    static const std::map<QString, Command> subcommands = {
        {QStringLiteral("request"), sat_request},       {QStringLiteral("quick"), sat_quick},
        {QStringLiteral("verify"), sat_verify},         {QStringLiteral("pending"), sat_pending},
        {QStringLiteral("adopt"), sat_adopt},           {QStringLiteral("package"), sat_package},
        {QStringLiteral("import-zip"), sat_import_zip}, {QStringLiteral("list"), sat_list},
        {QStringLiteral("cycle"), sat_cycle},           {QStringLiteral("sync"), sat_sync},
        {QStringLiteral("metadata"), sat_metadata},     {QStringLiteral("ledger"), sat_ledger},
        {QStringLiteral("fill-gaps"), sat_fill_gaps},
    };
    if (args.isEmpty())
        throw UsageError(QStringLiteral(
            "uso: quillan sat request|quick|verify|pending|adopt|package|import-zip|list|cycle|sync|metadata|ledger|"
            "fill-gaps ..."));
    auto it = subcommands.find(args.front());
    if (it == subcommands.end()) throw UsageError(QStringLiteral("subcomando desconocido: sat ") + args.front());
    // Each level removes its own word: for \"sat list --rfc X\", main takes \"sat\", this line
    // drops \"list\" and the handler receives \"--rfc X\".
    return it->second(args.mid(1));
}

// Only \"sat\" itself is registered, so the general help shows one line for all the subcommands.
const Registrar reg(
    QStringLiteral("sat"), cmd_sat,
    QStringLiteral("sat request|quick|verify|pending|adopt|package|import-zip|list|cycle|sync|metadata|ledger|"
                   "fill-gaps: solicitudes de descarga, metadatos y lo que falta del archivo"));

}  // namespace

}  // namespace quillan::cli
