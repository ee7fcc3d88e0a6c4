// `quillan retenciones …`: retention documents imported from folders and ZIP files, and the SAT's retention
// service, with the e.firma and its passphrase of the stored account (never from an argument).
#include "cli/commands.h"
#include "core/db.h"
#include "retentions/retention_import.h"
#include "retentions/retention_list.h"
#include "retentions/retention_requests.h"
#include "retentions/retention_ws.h"
#include "retentions/retention_zip.h"
#include "sat/resilience.h"
#include "security/accounts.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

using namespace quillan::retentions;

// Opening steps shared by the subcommands, in an order that matters: the configuration is loaded
// first, the database is initialised next, and only then is a unit of work opened on it. The
// handlers build a Session after checking their positional arguments, so a wrong count fails
// without touching the database, whereas a missing --rfc is noticed only once it is open.
struct Session {
    Session() {
        load_configuration();
        initialize_database();
        uow = std::make_unique<UnitOfWork>();
        (void)sat::install_timeout_rule();
    }
    // Trims and upper-cases the argument before the lookup, so " abc010101ab1 " finds an account
    // kept as ABC010101AB1. An RFC without a stored account ends the command with ValidationError;
    // callers get a copy and need no null check.
    RfcAccount account(const QString& rfc) {
        auto found = find_rfc_account_by_rfc(*uow, rfc.trimmed().toUpper());
        if (!found) throw ValidationError(QStringLiteral("RFC no encontrado."));
        return *found;
    }
    // Held by pointer because it has to be created inside the constructor body; a plain member
    // would be constructed before the configuration is loaded.
    std::unique_ptr<UnitOfWork> uow;
};

// Insists on exactly one positional argument: none and two give the same usage error, with `what`
// naming the thing expected.
QString one_positional(const Options& opts, const QString& what) {
    if (opts.positional().size() != 1) throw UsageError(QStringLiteral("indique ") + what);
    return opts.positional().front();
}

int ret_import(const QStringList& args) {
    const Options opts(args, {QStringLiteral("rfc")});
    const QString folder = one_positional(opts, QStringLiteral("la carpeta"));
    Session s;
    const RfcAccount account = s.account(opts.required(QStringLiteral("rfc")));
    // Passes the RFC as the account stores it, not as it was typed.
    const RetentionCounters counters = import_retentions_from_folder(*s.uow, folder, account.rfc);
    print_json(to_json(counters));
    // Documents of other RFCs are not this one's and duplicates are already kept; an invalid one failed.
    return exit_code(counters.invalid == 0);
}

int ret_zip(const QStringList& args) {
    const Options opts(args, {QStringLiteral("rfc")});
    const QString file = one_positional(opts, QStringLiteral("el archivo ZIP"));
    Session s;
    const RfcAccount account = s.account(opts.required(QStringLiteral("rfc")));
    const RetentionCounters counters = import_retentions_zip(*s.uow, file, account.rfc);
    print_json(to_json(counters));
    // Documents of other RFCs are not this one's and duplicates are already kept; an invalid one failed.
    return exit_code(counters.invalid == 0);
}

// Direction and type are checked before the Session exists, so a wrong word is refused without
// opening the database. The two dates are handed on as the text the user gave; nothing here checks
// their format or order.
int ret_submit(const QStringList& args) {
    const Options opts(args, {QStringLiteral("rfc"), QStringLiteral("direction"), QStringLiteral("from"),
                              QStringLiteral("to"), QStringLiteral("type")});
    if (!opts.positional().isEmpty())
        throw UsageError(QStringLiteral("argumento inesperado: ") + opts.positional().front());
    const QString direction = opts.required(QStringLiteral("direction")).trimmed().toLower();
    if (direction != QStringLiteral("emitidas") && direction != QStringLiteral("recibidas")) {
        throw UsageError(QStringLiteral("--direction debe ser emitidas|recibidas"));
    }
    // Without --type the request is for cfdi. Case and outer blanks do not matter: " Metadata "
    // becomes metadata and passes the check below.
    const QString type = opts.value(QStringLiteral("type"), QStringLiteral("cfdi")).trimmed().toLower();
    if (type != QStringLiteral("cfdi") && type != QStringLiteral("metadata")) {
        throw UsageError(QStringLiteral("--type debe ser cfdi|metadata"));
    }
    Session s;
    const RetentionParams params = stored_params(s.account(opts.required(QStringLiteral("rfc"))));
    // C++ leaves the order of evaluating these arguments open, so when both --from and --to are
    // missing either one may be the one reported.
    print_json(submit_retention_request(params, direction, opts.required(QStringLiteral("from")),
                                        opts.required(QStringLiteral("to")), type));
    return 0;
}

int ret_verify(const QStringList& args) {
    const Options opts(args, {QStringLiteral("rfc")});
    const QString id = one_positional(opts, QStringLiteral("el ID de solicitud SAT"));
    Session s;
    ordered_json result = verify_retention_request(stored_params(s.account(opts.required(QStringLiteral("rfc")))), id);
    // The service's numeric state stays in the output and its text is added beside it. get<int>()
    // throws if the result carries no numeric state, so verify_retention_request has to supply
    // one.
    result["message"] = retention_state_text(result["state"].get<int>()).toStdString();
    print_json(result);
    return 0;
}

int ret_download(const QStringList& args) {
    const Options opts(args, {QStringLiteral("rfc")});
    const QString id = one_positional(opts, QStringLiteral("el ID de solicitud SAT"));
    Session s;
    ordered_json result =
        download_retention_packages(stored_params(s.account(opts.required(QStringLiteral("rfc")))), id);
    // Only state 3 is printed without an explanatory message; for another state the text tells the
    // user why the result may hold no packages. The exit code is 0 in both cases, so a script has
    // to read `state`.
    if (result["state"].get<int>() != 3) {
        result["message"] = retention_state_text(result["state"].get<int>()).toStdString();
    }
    print_json(result);
    return 0;
}

// Shows two lists for one RFC: the retention documents kept for it and the requests recorded for
// it. With nothing stored both are empty arrays and count is 0.
int ret_list(const QStringList& args) {
    const Options opts(args, {QStringLiteral("rfc")});
    if (!opts.positional().isEmpty())
        throw UsageError(QStringLiteral("argumento inesperado: ") + opts.positional().front());
    Session s;
    const RfcAccount account = s.account(opts.required(QStringLiteral("rfc")));
    ordered_json documents = ordered_json::array();
    for (const RetentionRow& row : list_retentions(*s.uow, account.rfc)) documents.push_back(to_json(row));
    ordered_json requests = ordered_json::array();
    for (const RetentionRequest& r : list_requests(*s.uow, account.rfc)) {
        requests.push_back({{"sat_request_id", r.sat_request_id.toStdString()},
                            {"direction", r.direction.toStdString()},
                            {"date_from", r.date_from.toStdString()},
                            {"date_to", r.date_to.toStdString()},
                            {"request_type", r.request_type.toStdString()},
                            {"state", r.state},
                            {"downloaded_at", r.downloaded_at.toStdString()}});
    }
    // Elements of a braced list are evaluated from left to right, so size() is read before
    // `documents` is moved from. Keep count ahead of documents. It counts documents only, not
    // requests.
    print_json({{"rfc", account.rfc.toStdString()},
                {"count", documents.size()},
                {"documents", std::move(documents)},
                {"requests", std::move(requests)}});
    return 0;
}

int cmd_retenciones(const QStringList& args) {
    // Built once, on the first call. Names are matched exactly, so "Import" is an unknown
    // subcommand. A new subcommand needs an entry here and a mention in the usage and help texts.
    static const std::map<QString, Command> subcommands = {
        {QStringLiteral("import"), ret_import},     {QStringLiteral("zip"), ret_zip},
        {QStringLiteral("submit"), ret_submit},     {QStringLiteral("verify"), ret_verify},
        {QStringLiteral("download"), ret_download}, {QStringLiteral("list"), ret_list},
    };
    if (args.isEmpty()) {
        throw UsageError(QStringLiteral("uso: quillan retenciones import|zip|submit|verify|download|list ..."));
    }
    auto it = subcommands.find(args.front());
    if (it == subcommands.end())
        throw UsageError(QStringLiteral("subcomando desconocido: retenciones ") + args.front());
    // Drops the subcommand's name, so that a handler does not see it as a positional argument.
    return it->second(args.mid(1));
}

// Constructed during static initialisation, which is how the command gets registered without a
// call from elsewhere in this file.
const Registrar reg(QStringLiteral("retenciones"), cmd_retenciones,
                    QStringLiteral("retenciones import|zip|submit|verify|download|list: CFDI de retenciones"));

}  // namespace

}  // namespace quillan::cli
