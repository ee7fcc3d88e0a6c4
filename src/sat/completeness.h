#pragma once
// What the SAT holds against what the archive holds, month by month and per direction: the SAT's count (from
// its metadata), the archived count, the XML missing from the archive and the cancelled ones. A received CFDI
// that is cancelled cannot be downloaded as XML (the SAT never hands those out): it is counted apart, never
// as missing. Everything is computed with SQL aggregates over the account's rows; any thread.
//
// Filling the gaps asks the SAT for the XML of only the months with missing CFDI (or, for a month heavier
// than HEAVY_MONTH, of only the days with missing CFDI), each request through the planner.
#include <QDate>
#include <QString>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/json.h"
#include "sat/planner.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::sat {

inline constexpr std::int64_t HEAVY_MONTH = 20000;

struct MonthCompleteness {
    QString month;                 // "yyyy-MM"
    QString direction;             // "EMITIDOS" or "RECIBIDOS"
    std::int64_t sat = 0;          // CFDI the SAT's metadata lists
    std::int64_t archived = 0;     // CFDI in the archive
    std::int64_t missing = 0;      // listed by the SAT, not archived, and downloadable
    std::int64_t cancelled = 0;    // listed by the SAT as cancelled
    std::int64_t unavailable = 0;  // received, cancelled and not archived: the SAT does not hand out their XML
    [[nodiscard]] bool complete() const { return missing == 0; }
};

// The account's months (of `year`, or of every year when 0), oldest first, EMITIDOS before RECIBIDOS.
[[nodiscard]] std::vector<MonthCompleteness> completeness(UnitOfWork& db, const QString& rfc_owner, int year = 0);

struct MissingCfdi {
    QString uuid;
    QString direction;
    QString rfc_emisor;
    QString nombre_emisor;
    QString monto;
    QString fecha_emision;
};
// The CFDI of `month` ("yyyy-MM") listed by the SAT and missing from the archive, by date; the direction
// empty for both. At most `limit`.
[[nodiscard]] std::vector<MissingCfdi> missing_cfdi(UnitOfWork& db, const QString& rfc_owner, const QString& month,
                                                    const QString& direction = QString(), int limit = 5000);

// A period of XML to ask for.
struct GapPeriod {
    QString direction;
    QDate from;
    QDate to;
};
// The periods that cover every missing CFDI of `year`: whole months, or runs of days for heavy months.
[[nodiscard]] std::vector<GapPeriod> gap_periods(UnitOfWork& db, const QString& rfc_owner, int year);

// Sends (through the planner) an XML request for each gap period of `year`.
std::vector<PlannedRequest> fill_gaps(UnitOfWork& db, std::int64_t rfc_id, int year, std::int64_t requested_by);

// Verifies the account's open requests numbered `first_id` or later (the halves of a split period included)
// until none is open or `rounds` rounds have passed, pausing `pause` between rounds. Returns those rows as
// they end, oldest first. A verification that fails is recorded on its row and the others go on.
std::vector<DownloadRequest> follow_requests(UnitOfWork& db, std::int64_t rfc_id, std::int64_t first_id, int rounds,
                                             std::chrono::milliseconds pause);

// The per-month counts and the missing UUIDs as JSON (what `quillan sat ledger` prints).
[[nodiscard]] ordered_json ledger_json(UnitOfWork& db, const QString& rfc_owner, int year = 0);

}  // namespace quillan::sat
