#pragma once
// Following a submitted request at the SAT: its state, its packages once they are ready (each downloaded
// after a fresh authentication, kept on disk and imported), the requests the automatic cycle verifies, and
// fetching a package by its id. Worker threads only, each with its own unit of work.
#include <QString>
#include <cstdint>
#include <vector>

#include "core/json.h"
#include "sat/package_import.h"
#include "sat/requests.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::sat {

// Asks the SAT for the request's state and acts on it; the row is updated, committed and returned in
// `row`. Never waits for another verification of the same request: that raises RequestBusy at once.
// A failure after the e.firma step leaves the row in "ERROR_LOCAL" and is raised again; an e.firma that
// cannot sign is raised with the row untouched.
ordered_json verify_request(UnitOfWork& db, DownloadRequest& row);
// The body of verify_request, run while the request's lock is held.
ordered_json _verify_request_locked(UnitOfWork& db, DownloadRequest& row);

// The rows the automatic cycle must verify, newest first, for every account.
[[nodiscard]] std::vector<DownloadRequest> pending(UnitOfWork& db);

struct PackageFetch {
    DownloadRequest row;
    PackageStats stats;
    ordered_json result;  // the SAT's answer, its package content taken out (it is in the package file)
};
// Downloads a package by its SAT id into a row of its own ("PAQUETE_RECUPERADO"). A failure leaves the
// row in "ERROR_LOCAL" and is raised again.
PackageFetch download_package_by_id(UnitOfWork& db, std::int64_t rfc_id, const QString& package_id,
                                    std::int64_t requested_by);

}  // namespace quillan::sat
