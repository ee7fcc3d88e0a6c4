/*
 * Fills one snapshot for the status page from two independent halves: requests by account id, CFDI
 * statuses by owner RFC. A half whose key is absent keeps its zero counters and empty rows.
 */
#include "status/monitor_data.h"

#include "core/db.h"

namespace quillan::status {

RequestCounts request_counts(UnitOfWork& db, std::int64_t rfc_id) {
    RequestCounts counts;
    // A handful of distinct statuses: grouped in SQL, classified here.
    auto q = db.query("SELECT status, COUNT(*) FROM download_requests WHERE rfc_id = ? GROUP BY status", {rfc_id});
    while (q->executeStep()) {
        const std::int64_t n = col_int(*q, 1);
        counts.total += n;
        switch (sat::status_class(col_text(*q, 0))) {
            case sat::StatusClass::Waiting: counts.waiting += n; break;
            case sat::StatusClass::Done: counts.done += n; break;
            case sat::StatusClass::Failure: counts.failures += n; break;
            // Neutral requests count in the total alone, so waiting, done and failures can add up
            // to less than it.
            case sat::StatusClass::Neutral: break;
        }
    }
    return counts;
}

MonitorSnapshot monitor_snapshot(UnitOfWork& db, std::optional<std::int64_t> rfc_id, const QString& rfc_owner,
                                 bool only_pending) {
    MonitorSnapshot s;
    if (rfc_id) {
        s.requests = request_counts(db, *rfc_id);
        s.request_rows = sat::query_requests(db, "WHERE rfc_id = ? ORDER BY id DESC LIMIT ?", {*rfc_id, MONITOR_ROWS});
        // The filter runs after the LIMIT: waiting requests older than the newest 500 are missing
        // from the rows, though the counters include them.
        if (only_pending) {
            std::erase_if(s.request_rows, [](const sat::DownloadRequest& r) {
                return sat::status_class(r.status) != sat::StatusClass::Waiting;
            });
        }
    }
    if (!rfc_owner.isEmpty()) {
        s.status = status_counters(db, rfc_owner);
        s.status_rows = latest_status_rows(db, rfc_owner, MONITOR_ROWS);
    }
    return s;
}

}  // namespace quillan::status
