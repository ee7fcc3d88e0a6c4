#pragma once
// What the status page shows, read in one go on the GUI thread's unit of work: the download requests'
// counters and newest rows, and the CFDI status counters and latest rows. Every counter is an SQL aggregate,
// so a refresh costs the same with 200,000 status rows as with 200.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "sat/requests.h"
#include "status/cfdi_status.h"

namespace quillan::status {

inline constexpr int MONITOR_ROWS = 500;

struct RequestCounts {
    std::int64_t total = 0;  // hidden requests included
    std::int64_t waiting = 0;
    std::int64_t done = 0;
    std::int64_t failures = 0;
};

struct MonitorSnapshot {
    RequestCounts requests;
    std::vector<sat::DownloadRequest> request_rows;  // newest first, at most MONITOR_ROWS before the filter
    StatusCounters status;
    std::vector<StatusRow> status_rows;  // latest check first, at most MONITOR_ROWS
};

[[nodiscard]] RequestCounts request_counts(UnitOfWork& db, std::int64_t rfc_id);
// `rfc_id` absent: no account loaded (no requests); `rfc_owner` empty: no working RFC (no status).
[[nodiscard]] MonitorSnapshot monitor_snapshot(UnitOfWork& db, std::optional<std::int64_t> rfc_id,
                                               const QString& rfc_owner, bool only_pending);

}  // namespace quillan::status
