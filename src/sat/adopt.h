#pragma once
// Registering a SAT request made on another computer or by another program, so that the automatic cycle
// verifies it and fetches its packages.
#include <QString>
#include <cstdint>
#include <functional>
#include <utility>

#include "sat/requests.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::sat {

// The request row for `sat_request_id` under account `rfc_id`, and whether it was created now. An id the
// account already has (letter case aside: the SAT writes its GUIDs in either case) returns the newest row
// with it and writes nothing. Otherwise inserts a "RECUPERANDO" row, commits and logs it. Raises
// ValidationError for an id that fails the check (label "ID de solicitud SAT"). Worker threads only.
std::pair<DownloadRequest, bool> adopt_external_request(UnitOfWork& db, std::int64_t rfc_id,
                                                        const QString& sat_request_id, std::int64_t requested_by,
                                                        const QString& direction = DIRECTION_RECUPERADA);

// What the folder import calls for each request id it finds: adopt_external_request with direction
// "RECUPERADA"; true when the row was created.
[[nodiscard]] std::function<bool(UnitOfWork&, std::int64_t, const QString&, std::int64_t)> folder_import_adopter();

}  // namespace quillan::sat
