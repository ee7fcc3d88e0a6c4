/*
 * Compares the metadata rows kept for an account with its archived CFDI and turns the differences
 * into counts, lists and new requests. completeness() merges three grouped queries by month and
 * direction; gap_periods() reads those counts to choose date ranges, and fill_gaps() hands each
 * range to the planner. follow_requests() then verifies the open rows round by round. The counts,
 * the list of missing CFDI and the search for days with gaps are built from the same SQL
 * fragments, so a change to one fragment changes what "missing" means in all three.
 */
#include "sat/completeness.h"

#include <map>
#include <utility>

#include "core/clock.h"
#include "core/db.h"
#include "core/errors.h"
#include "sat/metadata_store.h"
#include "sat/verification.h"
#include "security/accounts.h"

namespace quillan::sat {

namespace {

// A received CFDI the SAT lists as cancelled: its XML is never handed out.
const char* const UNAVAILABLE = "(m.direction = 'RECIBIDOS' AND m.estatus = 'CANCELADO')";
// The owner's metadata rows not linked to an archived CFDI (served by the partial index of those rows), and
// of them the ones whose CFDI is still not archived.
const char* const UNLINKED = "INDEXED BY ix_sat_metadata_unlinked WHERE m.rfc_owner = ? AND m.cfdi_id IS NULL";
// Matches by owner and UUID rather than by the link, so a CFDI that is archived but not yet linked
// to its metadata row is not reported as missing.
const char* const NOT_ARCHIVED =
    "NOT EXISTS (SELECT 1 FROM cfdi c WHERE c.rfc_owner = m.rfc_owner AND c.uuid = m.uuid)";

struct Range {
    QString from;  // inclusive, "yyyy-MM-dd"
    QString to;    // exclusive
};

// Bounds are compared as text, which works because the dates start with year, month and day. For
// 2024 they are "2024-01-01" and "2025-01-01", so "2024-12-31T23:59:59" still falls inside. A year
// of 0 or less gives bounds wide enough for every year from 0000 to 9998.
Range year_range(int year) {
    if (year <= 0) return {QStringLiteral("0000"), QStringLiteral("9999")};
    return {QStringLiteral("%1-01-01").arg(year, 4, 10, QLatin1Char('0')),
            QStringLiteral("%1-01-01").arg(year + 1, 4, 10, QLatin1Char('0'))};
}

QString owner_of(const QString& rfc) { return rfc.trimmed().toUpper(); }

}  // namespace

std::vector<MonthCompleteness> completeness(UnitOfWork& db, const QString& rfc_owner, int year) {
    const QString owner = owner_of(rfc_owner);
    const Range range = year_range(year);
    std::map<std::pair<QString, QString>, MonthCompleteness> months;
    // Finds or creates the entry for a month and direction. Any of the three queries may be the
    // first to meet a pair, so a month known only to the archive still gets an entry, with its SAT
    // counts left at 0.
    auto at = [&months](const QString& month, const QString& direction) -> MonthCompleteness& {
        MonthCompleteness& m = months[{month, direction}];
        m.month = month;
        m.direction = direction;
        return m;
    };
    {
        // The SAT's counts, from the covering index alone.
        auto q = db.query(
            "SELECT substr(fecha_emision, 1, 7), direction, COUNT(*), SUM(estatus = 'CANCELADO') FROM sat_metadata "
            "WHERE rfc_owner = ? AND fecha_emision >= ? AND fecha_emision < ? GROUP BY 1, 2",
            {owner, range.from, range.to});
        while (q->executeStep()) {
            MonthCompleteness& m = at(col_text(*q, 0), col_text(*q, 1));
            m.sat = col_int(*q, 2);
            m.cancelled = col_int(*q, 3);
        }
    }
    {
        // What is not archived: only the rows not linked to an archived CFDI are looked up.
        auto q =
            db.query(std::string("SELECT substr(m.fecha_emision, 1, 7), m.direction, SUM(NOT ") + UNAVAILABLE +
                         "), SUM(" + UNAVAILABLE + ") FROM sat_metadata m " + UNLINKED +
                         " AND m.fecha_emision >= ? AND m.fecha_emision < ? AND " + NOT_ARCHIVED + " GROUP BY 1, 2",
                     {owner, range.from, range.to});
        while (q->executeStep()) {
            // Each unarchived row adds to one of the two sums. A cancelled RECIBIDOS row goes to
            // unavailable, while a cancelled EMITIDOS row still counts as missing, because only
            // received ones are withheld.
            MonthCompleteness& m = at(col_text(*q, 0), col_text(*q, 1));
            m.missing = col_int(*q, 2);
            m.unavailable = col_int(*q, 3);
        }
    }
    {
        // The archive query derives the direction from the issuer, so the owner is bound twice:
        // once for the CASE and once for the filter. A CFDI whose issuer is the owner counts as
        // EMITIDOS, even if the owner is also its receiver.
        auto q = db.query(
            "SELECT substr(fecha, 1, 7), CASE WHEN rfc_emisor = ? THEN 'EMITIDOS' ELSE 'RECIBIDOS' END, COUNT(*) "
            "FROM cfdi WHERE rfc_owner = ? AND fecha >= ? AND fecha < ? GROUP BY 1, 2",
            {owner, owner, range.from, range.to});
        while (q->executeStep()) at(col_text(*q, 0), col_text(*q, 1)).archived = col_int(*q, 2);
    }
    // The map's key order gives the promised result order: by month, then EMITIDOS before
    // RECIBIDOS.
    std::vector<MonthCompleteness> out;
    out.reserve(months.size());
    for (auto& [key, value] : months) out.push_back(std::move(value));
    return out;
}

// The month is checked before any query: "2024-13" throws ValidationError. The range runs up to
// the first day of the next month, exclusive, so "2024-12" ends at 2025-01-01. The owner must stay
// first in the bound values, because its placeholder is inside UNLINKED. Sorting by UUID after the
// date keeps the order fixed among equal dates, and so which rows the limit cuts off.
std::vector<MissingCfdi> missing_cfdi(UnitOfWork& db, const QString& rfc_owner, const QString& month,
                                      const QString& direction, int limit) {
    std::vector<MissingCfdi> out;
    const QDate first = QDate::fromString(month + QStringLiteral("-01"), Qt::ISODate);
    if (!first.isValid()) throw ValidationError(QStringLiteral("Mes inválido: %1 (use AAAA-MM).").arg(month));
    auto q = db.query(std::string("SELECT m.uuid, m.direction, m.rfc_emisor, m.nombre_emisor, m.monto, m.fecha_emision "
                                  "FROM sat_metadata m ") +
                          UNLINKED +
                          " AND m.fecha_emision >= ? AND m.fecha_emision < ? AND (? = '' OR m.direction = ?) AND NOT " +
                          UNAVAILABLE + " AND " + NOT_ARCHIVED + " ORDER BY m.fecha_emision, m.uuid LIMIT ?",
                      {owner_of(rfc_owner), first.toString(Qt::ISODate), first.addMonths(1).toString(Qt::ISODate),
                       direction, direction, limit});
    while (q->executeStep()) {
        out.push_back({col_text(*q, 0), col_text(*q, 1), col_text(*q, 2), col_text(*q, 3),
                       col_decimal(*q, 4, 2).to_text(2), col_text(*q, 5)});
    }
    return out;
}

std::vector<GapPeriod> gap_periods(UnitOfWork& db, const QString& rfc_owner, int year) {
    std::vector<GapPeriod> out;
    const QDate earliest = earliest_request_day();
    // Clips a period to the days that can be asked for, both ends inclusive. With today at
    // 2024-05-10, a period of 2024-05-01 to 2024-05-31 becomes 2024-05-01 to 2024-05-10; one that
    // starts after today ends up with from > to and is dropped.
    auto add = [&](const QString& direction, QDate from, QDate to) {
        if (to < earliest) return;  // the SAT no longer serves it; the planner would refuse it
        if (from < earliest) from = earliest;
        if (to > Clock::today()) to = Clock::today();  // nothing is issued in the future
        if (from > to) return;
        out.push_back({direction, from, to});
    };
    for (const MonthCompleteness& m : completeness(db, rfc_owner, year)) {
        if (m.missing == 0) continue;
        const QDate first = QDate::fromString(m.month + QStringLiteral("-01"), Qt::ISODate);
        if (!first.isValid()) continue;
        // The limit itself still counts as a normal month: 20000 listed CFDI ask for the whole
        // month, 20001 go day by day. The test uses all that the SAT lists, not just the missing
        // ones, since a whole-month request covers them all.
        if (m.sat <= HEAVY_MONTH) {
            add(m.direction, first, first.addMonths(1).addDays(-1));
            continue;
        }
        // A heavy month: only its days with gaps, consecutive days asked for together.
        auto q = db.query(
            std::string("SELECT DISTINCT substr(m.fecha_emision, 1, 10) FROM sat_metadata m ") + UNLINKED +
                " AND m.direction = ? AND m.fecha_emision >= ? AND m.fecha_emision < ? AND NOT " + UNAVAILABLE +
                " AND " + NOT_ARCHIVED + " ORDER BY 1",
            {owner_of(rfc_owner), m.direction, first.toString(Qt::ISODate), first.addMonths(1).toString(Qt::ISODate)});
        QDate run_from;
        QDate run_to;
        while (q->executeStep()) {
            const QDate day = QDate::fromString(col_text(*q, 0), Qt::ISODate);
            if (!day.isValid()) continue;
            // The days arrive distinct and sorted, so comparing with the end of the current run is
            // enough. Gaps on days 3, 4, 5 and 9 give two periods, 3 to 5 and 9 to 9.
            if (run_to.isValid() && run_to.addDays(1) == day) {
                run_to = day;
                continue;
            }
            if (run_from.isValid()) add(m.direction, run_from, run_to);
            run_from = run_to = day;
        }
        // A run is added only when a later day breaks it, so the last one has to be added after
        // the loop.
        if (run_from.isValid()) add(m.direction, run_from, run_to);
    }
    return out;
}

std::vector<PlannedRequest> fill_gaps(UnitOfWork& db, std::int64_t rfc_id, int year, std::int64_t requested_by) {
    const std::optional<RfcAccount> account = find_rfc_account(db, rfc_id);
    if (!account) throw ValidationError(QStringLiteral("RFC no encontrado."));
    // XML imported from files or folders since the last package are linked first (the gaps are found alike
    // without it, only more slowly).
    (void)link_archived_metadata(db, account->rfc);
    std::vector<PlannedRequest> out;
    // The whole list of periods is worked out before the first request is sent, so rows created by
    // sending do not affect it.
    for (const GapPeriod& gap : gap_periods(db, account->rfc, year)) {
        out.push_back(send_planned(db, rfc_id, gap.direction, gap.from, gap.to, requested_by));
    }
    return out;
}

std::vector<DownloadRequest> follow_requests(UnitOfWork& db, std::int64_t rfc_id, std::int64_t first_id, int rounds,
                                             std::chrono::milliseconds pause) {
    // Read again from the database in each round, so that rows added while verifying, such as the
    // halves of a split period, are picked up in the next one.
    auto open_rows = [&] {
        std::vector<DownloadRequest> rows;
        for (DownloadRequest& row : pending(db)) {
            if (row.rfc_id == rfc_id && row.id >= first_id) rows.push_back(std::move(row));
        }
        return rows;
    };
    for (int round = 0; round < rounds; ++round) {
        std::vector<DownloadRequest> rows = open_rows();
        if (rows.empty()) break;
        // The pause comes after the check for open rows, so there is no wait before the first
        // round or once nothing is open. With 3 rounds there are at most 2 pauses.
        if (round > 0) sleep_for(pause);  // the SAT is still preparing them
        for (DownloadRequest& row : rows) {
            try {
                (void)verify_request(db, row);
            } catch (const std::exception&) {
                db.rollback();  // recorded on the row; the next round tries again
            }
        }
    }
    return query_requests(db, "WHERE rfc_id = ? AND id >= ? ORDER BY id", {rfc_id, first_id});
}

ordered_json ledger_json(UnitOfWork& db, const QString& rfc_owner, int year) {
    ordered_json months = ordered_json::array();
    std::int64_t missing_total = 0;
    for (const MonthCompleteness& m : completeness(db, rfc_owner, year)) {
        ordered_json missing = ordered_json::array();
        if (m.missing > 0) {
            // The list stops at the default limit of missing_cfdi(), while the count does not: a
            // month with 7000 missing reports 7000 and lists 5000 UUIDs.
            for (const MissingCfdi& c : missing_cfdi(db, rfc_owner, m.month, m.direction)) {
                missing.push_back({{"uuid", c.uuid.toStdString()},
                                   {"rfc_emisor", c.rfc_emisor.toStdString()},
                                   {"nombre_emisor", c.nombre_emisor.toStdString()},
                                   {"monto", c.monto.toStdString()},
                                   {"fecha", c.fecha_emision.toStdString()}});
            }
        }
        missing_total += m.missing;
        months.push_back({{"month", m.month.toStdString()},
                          {"direction", m.direction.toStdString()},
                          {"sat", m.sat},
                          {"archived", m.archived},
                          {"missing", m.missing},
                          {"cancelled", m.cancelled},
                          {"cancelled_not_downloadable", m.unavailable},
                          {"missing_uuids", missing}});
    }
    return {{"rfc", owner_of(rfc_owner).toStdString()},
            {"year", year},
            {"complete", missing_total == 0},
            {"missing", missing_total},
            {"months", months}};
}

}  // namespace quillan::sat
