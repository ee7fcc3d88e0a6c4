#pragma once
// External ZIP imports that were cut short (the program killed, the computer switched off) leave their row in
// "IMPORTANDO" with nobody importing. Only the database tells who is alive: a live import stamps its row
// (IMPORT_HEARTBEAT_SECONDS); a row unstamped for IMPORT_STALE_SECONDS is claimed by one process with a
// conditional update and imported again from the package kept on disk, which imports only what is missing.
#include <cstdint>
#include <functional>
#include <vector>

namespace quillan {
class UnitOfWork;
}

namespace quillan::sat {

inline constexpr int IMPORT_STALE_SECONDS = 300;

struct ResumedImports {
    int resumed = 0;  // rows finished from their kept package ("DESCARGADA")
    int failed = 0;   // rows left in "ERROR_LOCAL" (no usable kept package, or the import failed again)
};

// Resumes the abandoned imports of the accounts in `rfc_ids`; `should_stop` is asked before each row.
// Every row is committed on its own and failures are recorded on the row, never raised.
ResumedImports resume_interrupted_imports(UnitOfWork& db, const std::vector<std::int64_t>& rfc_ids,
                                          const std::function<bool()>& should_stop = {});

}  // namespace quillan::sat
