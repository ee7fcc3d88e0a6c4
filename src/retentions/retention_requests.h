#pragma once
// The retention requests sent to the SAT, kept per RFC and criteria so that the request identifier
// outlives the dialog that asked for it: asking again for the same period finds the request already made
// (the SAT would answer 5005, or 5002 once its lifetime limit is reached) and a finished request is
// downloaded again from the packages already kept. The table belongs to this module and is created on
// first use. Any thread may call these with its own unit of work.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillan {
class UnitOfWork;
}

namespace quillan::retentions {

struct RetentionRequest {
    std::int64_t id = 0;
    QString rfc;
    QString direction;  // "EMITIDAS" or "RECIBIDAS"
    QString date_from;  // ISO dates
    QString date_to;
    QString request_type;  // "CFDI" or "Metadata"
    QString sat_request_id;
    int state = 0;  // the last state the SAT reported (0 before any verification)
    QString sat_message;
    QString created_at;
    QString updated_at;
    QString downloaded_at;  // empty until its packages were imported
};

void ensure_retention_requests_table(UnitOfWork& db);

// The newest request with these criteria that can still give packages (not rejected, expired or failed).
[[nodiscard]] std::optional<RetentionRequest> find_open_request(UnitOfWork& db, const QString& rfc,
                                                                const QString& direction, const QString& date_from,
                                                                const QString& date_to, const QString& request_type);
[[nodiscard]] std::optional<RetentionRequest> find_request(UnitOfWork& db, const QString& rfc,
                                                           const QString& sat_request_id);
// Every request of the RFC, newest first.
[[nodiscard]] std::vector<RetentionRequest> list_requests(UnitOfWork& db, const QString& rfc);

// Records a request the SAT accepted; commits.
RetentionRequest record_request(UnitOfWork& db, const RetentionRequest& request);
// Records the state (and, when `downloaded`, the download time) of a known request; commits. Unknown ids
// (a request made from another computer) are left alone.
void record_state(UnitOfWork& db, const QString& rfc, const QString& sat_request_id, int state,
                  const QString& sat_message, bool downloaded = false);

}  // namespace quillan::retentions
