/*
 * Runs the SAT monitor cycle or the daily synchronisation for one registered RFC and prints the
 * outcome as JSON. Both commands first go through open_context, which checks the options, opens
 * the database and finds the account. The resulting Context owns the unit of work and must outlive
 * the call into the sat functions. The exit code condenses the result for a scheduler, while the
 * JSON carries the details.
 */
#include "cli/sync_commands.h"

#include "cli/commands.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "sat/monitor.h"
#include "sat/resilience.h"
#include "sat/sync.h"
#include "security/accounts.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

std::string utf8(const QString& s) { return s.toStdString(); }

struct Context {
    std::unique_ptr<UnitOfWork> uow;
    RfcAccount account;
    std::int64_t user_id = 0;
};

// Options are checked before the configuration and database are touched. The administrator is
// ensured before the account lookup, so its id is set even though only sat_sync uses it.
Context open_context(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc")});
    if (!opts.positional().isEmpty()) {
        throw UsageError(QStringLiteral("argumento inesperado: ") + opts.positional().front());
    }
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    load_configuration();
    initialize_database();
    Context c;
    c.uow = std::make_unique<UnitOfWork>();
    c.user_id = ensure_admin(*c.uow).id;
    (void)sat::install_timeout_rule();
    auto found = find_rfc_account_by_rfc(*c.uow, rfc);
    if (!found) throw ValidationError(QStringLiteral("RFC no encontrado."));
    c.account = *found;
    return c;
}

}  // namespace

int sat_cycle(const QStringList& args) {
    Context c = open_context(args);
    // The braces make a list with a single account id, which limits the cycle to this RFC.
    const sat::CycleCounts counts = sat::run_monitor_cycle(*c.uow, {c.account.id});
    print_json({{"reviewed", counts.reviewed}, {"ok", counts.ok}, {"errors", counts.errors}});
    return exit_code(counts.errors == 0);
}

int sat_sync(const QStringList& args) {
    Context c = open_context(args);
    auto settings = config::settings();
    const sat::DailySyncRun run = sat::run_daily_sync(*c.uow, *settings, c.account, c.user_id, Clock::today());
    ordered_json out = {{"outcome", utf8(run.outcome)}};
    // `message`, `date_from` and `date_to` appear only when the run supplies them, so a reader
    // must not count on them.
    if (!run.message.isEmpty()) out["message"] = utf8(run.message);
    if (run.plan) {
        out["date_from"] = utf8(run.plan->start.toString(Qt::ISODate));
        out["date_to"] = utf8(run.plan->end.toString(Qt::ISODate));
    }
    ordered_json requests = ordered_json::array();
    // An e.firma that cannot sign means the day's download was not sent.
    bool all_ok = run.outcome != QLatin1String("efirma");
    for (const sat::QuickDownloadItem& item : run.items) {
        // One failed request makes the whole run fail, but the loop still lists the others. With
        // no items all_ok keeps its starting value, so a run that had nothing to send succeeds
        // unless its outcome is "efirma".
        all_ok = all_ok && item.snapshot.status != sat::STATUS_ERROR && item.snapshot.status != sat::STATUS_ERROR_LOCAL;
        requests.push_back({{"direction", utf8(item.direction)},
                            {"id", item.snapshot.id},
                            {"created", item.created},
                            {"status", utf8(item.snapshot.status)},
                            {"sat_request_id", utf8(item.snapshot.sat_request_id)},
                            {"sat_message", utf8(item.snapshot.sat_message)}});
    }
    out["requests"] = requests;
    print_json(out);
    return exit_code(all_ok);
}

}  // namespace quillan::cli
