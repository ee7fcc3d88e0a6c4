/*
 * Sends metadata or XML requests to the SAT through the planner, follows them for a limited number
 * of rounds and reports the outcome as JSON. Options are parsed first; a Session then loads the
 * configuration, prepares the database and finds the account, and its unit of work serves the rest
 * of the command. The two sending commands turn each PlannedRequest into JSON and pass the plans
 * to follow, which adds the resulting rows to the output and decides the exit code. The ledger
 * command goes straight from the Session to printing.
 */
#include "cli/completeness_commands.h"

#include <QDate>

#include "cli/commands.h"
#include "core/db.h"
#include "sat/completeness.h"
#include "sat/planner.h"
#include "sat/requests.h"
#include "sat/resilience.h"
#include "security/accounts.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

using namespace quillan::sat;

std::string utf8(const QString& s) { return s.toStdString(); }

// Rounds of verification a command waits through, and the pause between them: requests the SAT has not
// finished by then stay open and the automatic cycle goes on with them.
constexpr int FOLLOW_ROUNDS = 40;
// 40 rounds with 15,000 ms between them come to about 600 s, so a command can hold the terminal
// for some ten minutes.
constexpr std::chrono::milliseconds FOLLOW_PAUSE{15000};

// The constructor's order matters: configuration before database, database before the unit of
// work, and the internal user before any request is sent in its name. An RFC that is not
// registered throws, so a Session that exists has a valid account.
struct Session {
    explicit Session(const QString& rfc) {
        load_configuration();
        initialize_database();
        uow = std::make_unique<UnitOfWork>();
        user_id = ensure_admin(*uow).id;
        (void)install_timeout_rule();
        auto found = find_rfc_account_by_rfc(*uow, rfc.trimmed().toUpper());
        if (!found) throw ValidationError(QStringLiteral("RFC no encontrado."));
        account = *found;
    }
    // Held by pointer because a direct member would be constructed before the constructor body has
    // loaded the configuration and prepared the database.
    std::unique_ptr<UnitOfWork> uow;
    std::int64_t user_id = 0;
    RfcAccount account;
};

void no_positional(const Options& opts) {
    if (!opts.positional().isEmpty())
        throw UsageError(QStringLiteral("argumento inesperado: ") + opts.positional().front());
}

// Trims the text before parsing it as an ISO date, but quotes it in the error as it was typed. An
// impossible day such as 2024-02-30 is a usage error.
QDate day_option(const Options& opts, const QString& name) {
    const QString text = opts.required(name);
    const QDate day = QDate::fromString(text.trimmed(), Qt::ISODate);
    if (!day.isValid()) throw UsageError(QStringLiteral("fecha inválida en --%1: %2 (use AAAA-MM-DD)").arg(name, text));
    return day;
}

int year_option(const Options& opts, bool required) {
    // 0 means that no year was given; it cannot be confused with a typed year, since the range
    // check below accepts only 2000 to 9999.
    if (!opts.has(QStringLiteral("year")) && !required) return 0;
    const QString text = opts.required(QStringLiteral("year"));
    bool ok = false;
    const int year = text.trimmed().toInt(&ok);
    if (!ok || year < 2000 || year > 9999) throw UsageError(QStringLiteral("--year debe ser un año (AAAA)"));
    return year;
}

const char* outcome_text(PlanOutcome outcome) {
    switch (outcome) {
        case PlanOutcome::Sent: return "sent";
        case PlanOutcome::Reused: return "reused";
        case PlanOutcome::Refused: return "refused";
    }
    // Reached only by a value outside the three enumerators. With no default case, a compiler can
    // warn when a new PlanOutcome is not handled above.
    return "";
}

ordered_json plan_json(const PlannedRequest& plan) {
    ordered_json packages = ordered_json::array();
    for (const QString& p : plan.packages) packages.push_back(utf8(p));
    return {{"outcome", outcome_text(plan.outcome)}, {"id", plan.row.id},
            {"direction", utf8(plan.row.direction)}, {"date_from", utf8(plan.row.date_from)},
            {"date_to", utf8(plan.row.date_to)},     {"status", utf8(plan.row.status)},
            {"message", utf8(plan.message)},         {"packages", packages}};
}

ordered_json rows_json(const std::vector<DownloadRequest>& rows) {
    ordered_json out = ordered_json::array();
    for (const DownloadRequest& r : rows) {
        out.push_back({{"id", r.id},
                       {"direction", utf8(r.direction)},
                       {"date_from", utf8(r.date_from)},
                       {"date_to", utf8(r.date_to)},
                       {"status", utf8(r.status)},
                       {"sat_message", utf8(r.sat_message)}});
    }
    return out;
}

bool failed(const QString& status) { return status_class(status) == StatusClass::Failure; }

// Follows what was sent; true when every request ended without a failure (a rejection that was split into
// halves counts by its halves).
bool follow(Session& s, const std::vector<PlannedRequest>& plans, ordered_json& out) {
    std::int64_t first = 0;
    bool ok = true;
    for (const PlannedRequest& p : plans) {
        if (p.outcome == PlanOutcome::Refused) ok = false;
        // Finds the lowest id among the plans that were not refused, because a reused request may
        // be older than one just sent. With ids 12 and 9 and one refusal, first is 9 and ok is
        // already false.
        if (p.outcome != PlanOutcome::Refused && (first == 0 || p.row.id < first)) first = p.row.id;
    }
    std::vector<DownloadRequest> rows;
    // With no plan to follow, first stays 0, there is no wait and rows is empty. A fill-gaps run
    // that had nothing to ask for thus ends as a success.
    if (first > 0) rows = follow_requests(*s.uow, s.account.id, first, FOLLOW_ROUNDS, FOLLOW_PAUSE);
    for (const DownloadRequest& r : rows) {
        // A split is recognized by the wording of sat_message, so this text must stay in step with
        // the code that writes it; otherwise each split request would count as a failure.
        const bool split = r.status == STATUS_RECHAZADA && r.sat_message.contains(QLatin1String("se dividió"));
        // Recoverable statuses count against success too: such a request has not delivered its
        // result when the command ends.
        if (!split && (failed(r.status) || RECOVERABLE.contains(r.status))) ok = false;
    }
    out["rows"] = rows_json(rows);
    return ok;
}

}  // namespace

int sat_metadata(const QStringList& args) {
    Options opts(args,
                 {QStringLiteral("rfc"), QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("direction")});
    no_positional(opts);
    const QDate from = day_option(opts, QStringLiteral("from"));
    const QDate to = day_option(opts, QStringLiteral("to"));
    // A ValidationError and not a UsageError: both dates are well formed, so the command exits 1
    // and not 2.
    if (to < from) throw ValidationError(QStringLiteral("La fecha final no puede ser anterior a la inicial."));
    QStringList directions{DIRECTION_EMITIDOS, DIRECTION_RECIBIDOS};
    if (opts.has(QStringLiteral("direction"))) {
        const QString d = opts.value(QStringLiteral("direction")).trimmed().toUpper();
        if (!directions.contains(d)) throw UsageError(QStringLiteral("--direction debe ser emitidos|recibidos"));
        // A given direction replaces the default pair, so the loop below sends one request and not
        // two.
        directions = {d};
    }
    Session s(opts.required(QStringLiteral("rfc")));
    std::vector<PlannedRequest> plans;
    ordered_json requests = ordered_json::array();
    for (const QString& d : directions) {
        plans.push_back(send_planned(*s.uow, s.account.id, metadata_direction(d), from, to, s.user_id));
        requests.push_back(plan_json(plans.back()));
    }
    ordered_json out{{"requests", requests}};
    // Must run before print_json, because follow adds the "rows" key to out.
    const bool ok = follow(s, plans, out);
    print_json(out);
    return exit_code(ok);
}

int sat_ledger(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("year")});
    no_positional(opts);
    const int year = year_option(opts, false);
    Session s(opts.required(QStringLiteral("rfc")));
    // Year 0 is passed on when --year is absent. The ledger is looked up by the RFC as stored in
    // the account, not as typed.
    print_json(ledger_json(*s.uow, s.account.rfc, year));
    return 0;
}

int sat_fill_gaps(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("year")});
    no_positional(opts);
    const int year = year_option(opts, true);
    Session s(opts.required(QStringLiteral("rfc")));
    const std::vector<PlannedRequest> plans = fill_gaps(*s.uow, s.account.id, year, s.user_id);
    ordered_json requests = ordered_json::array();
    for (const PlannedRequest& p : plans) requests.push_back(plan_json(p));
    ordered_json out{{"requests", requests}};
    const bool ok = follow(s, plans, out);
    // Computed after the wait, so the counts reflect the state once the requests were followed and
    // not the gaps that led to them.
    out["ledger"] = ledger_json(*s.uow, s.account.rfc, year);
    print_json(out);
    return exit_code(ok);
}

}  // namespace quillan::cli
