#pragma once
// The request planner: every request the program sends to the SAT's mass-download service passes here first,
// so that the SAT's limits are never spent. The ledger is the request table itself:
//   - a first day before the SAT's lower bound is refused before anything is sent;
//   - an identical request still alive at the SAT (same account, kind, direction and days) is reused, never
//     sent again (the SAT would answer 5005);
//   - criteria the SAT already accepted twice are not sent a third time (it would answer 5002): the planner
//     says so and names the packages it already keeps for them;
//   - a request the SAT rejects for too many results (5003) is asked for again as two halves of its period.
// Worker threads only, each with its own unit of work.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "core/json.h"
#include "sat/package_import.h"
#include "sat/requests.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::sat {

enum class PlanOutcome { Sent, Reused, Refused };

struct PlannedRequest {
    PlanOutcome outcome = PlanOutcome::Sent;
    DownloadRequest row;   // the row sent or reused; for a refusal the newest identical one
    QString message;       // why it was reused or refused
    QStringList packages;  // for a refusal: package files already kept for the identical requests
    ordered_json result;   // the SAT's answer to a request sent
    QString error;         // "{kind}: {message}" of a submission that failed
};

// Rows of identical criteria that the SAT accepted (it gave them an id), newest first.
[[nodiscard]] std::vector<DownloadRequest> accepted_identical(UnitOfWork& db, std::int64_t rfc_id,
                                                              const QString& direction, const Day& from, const Day& to);

// Decides and, when the decision is to send, creates the row and submits it (a failed submission is recorded
// on the row as by record_submission_failure). A first day before earliest_request_day() raises
// ValidationError with nothing created or sent.
PlannedRequest send_planned(UnitOfWork& db, std::int64_t rfc_id, const QString& direction, const Day& from,
                            const Day& to, std::int64_t requested_by);

// Imports again, from their files, the packages a refusal offered (PlannedRequest::packages): as metadata or
// as XML, as `direction` says. Files that are gone or no longer open as ZIP are skipped.
std::vector<PackageStats> import_offered_packages(UnitOfWork& db, std::int64_t rfc_id, const QString& direction,
                                                  const QStringList& paths);

// After the SAT rejected `row` for too many results: its period in two halves, each through send_planned. A
// single day cannot be split; the row's message then says so. The row's message names the new requests;
// commits.
std::vector<PlannedRequest> split_rejected_request(UnitOfWork& db, DownloadRequest& row);

}  // namespace quillan::sat
