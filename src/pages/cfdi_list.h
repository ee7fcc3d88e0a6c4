#pragma once
// What the invoice page shows for one set of filters: at most MAX_SHOWN rows newest first, the count of
// every match, the peso total of every match that is not cancelled (both computed by the database over
// the whole filtered set) and the SAT status of the rows shown. No widgets: the page and `quillan cfdi
// list` share it.
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/db.h"
#include "core/decimal.h"
#include "reports/cfdi_query.h"

namespace quillan::pages {

inline constexpr int MAX_SHOWN = 1000;
// A text search reads the rows the trigram index names when it names fewer than this many; otherwise the
// text is common, and the rows shown are looked for among the newest SEARCH_WINDOW rows of the other
// filters before every row is read.
inline constexpr std::int64_t SEARCH_CANDIDATES_CAP = 50000;
inline constexpr std::int64_t SEARCH_WINDOW = 20000;
// Counting and totalling a common text reads the whole table: from this many rows, in up to this many
// parts side by side (half the cores).
inline constexpr std::int64_t SPLIT_SCAN_ROWS = 200000;
inline constexpr int SPLIT_SCAN_PARTS = 4;

enum class Direction { Ambos, Emitidos, Recibidos };

struct CfdiFilter {
    QString rfc_owner;  // the working RFC
    Direction direction = Direction::Ambos;
    QString tipo;   // I, E, P, N, T; empty for every type
    int year = 0;   // 0: every year
    int month = 0;  // 1..12; 0: every month
    QString text;   // searched as typed (trimmed); empty: no search
};

// The SAT status columns the page shows for one CFDI.
struct CfdiStatusCells {
    QString estado;
    QString es_cancelable;
    QString checked_at;  // naive UTC as stored; empty when never checked
};

struct CfdiListing {
    std::vector<reports::CfdiRow> rows;  // at most MAX_SHOWN, newest first
    std::int64_t count = 0;              // every match
    bool truncated = false;              // more matches than rows
    Decimal total_mxn;                   // every match whose local estado is not "CANCELADO", in pesos
    std::unordered_map<std::int64_t, CfdiStatusCells> statuses;  // by cfdi id, rows shown only
};

// The page's query over every match: owner, type and text as the reports' archive query, then the
// direction and the period on the fecha text.
[[nodiscard]] reports::CfdiQuery cfdi_list_query(UnitOfWork& db, const CfdiFilter& filter);

// The listing of one refresh: MAX_SHOWN + 1 rows fetched; the count and the total over the whole filtered
// set only when there were more, otherwise taken from the rows fetched. Without a text both come from the
// archive's kept totals (CFDI_TOTALS); with one, from one pass over the matches.
[[nodiscard]] CfdiListing list_cfdi(UnitOfWork& db, const CfdiFilter& filter);

// The sizes the text search decides its way by (tests take small ones to reach every way).
struct SearchLimits {
    std::int64_t candidates_cap = SEARCH_CANDIDATES_CAP;
    std::int64_t window = SEARCH_WINDOW;
    std::int64_t split_rows = SPLIT_SCAN_ROWS;
};
[[nodiscard]] CfdiListing list_cfdi(UnitOfWork& db, const CfdiFilter& filter, const SearchLimits& limits);

// The total in pesos of every match of `query` that is not cancelled: peso amounts summed exactly,
// foreign ones converted with their exchange rate (amount_mxn's rule).
[[nodiscard]] Decimal total_mxn(UnitOfWork& db, const reports::CfdiQuery& query);
// The same total over rows already read (every match).
[[nodiscard]] Decimal total_mxn(const std::vector<reports::CfdiRow>& rows);

// The statements total_mxn and sat_statuses run (for measuring them alone).
[[nodiscard]] std::string total_mxn_sql(const reports::CfdiQuery& query);
[[nodiscard]] std::string sat_statuses_sql(std::size_t count);

// The status rows of these CFDI, read in one query.
[[nodiscard]] std::unordered_map<std::int64_t, CfdiStatusCells> sat_statuses(UnitOfWork& db,
                                                                             const std::vector<std::int64_t>& ids);

// The owner's CFDI with this UUID (exact text, as the table shows it).
[[nodiscard]] std::optional<reports::CfdiRow> find_cfdi(UnitOfWork& db, const QString& rfc_owner, const QString& uuid);

// "Marzo 2025", "Marzo", "2025" or "Todos los periodos".
[[nodiscard]] QString period_label(int year, int month);
// The summary line above the table.
[[nodiscard]] QString cfdi_summary(const CfdiFilter& filter, const CfdiListing& listing);
// 1234567 → "1,234,567".
[[nodiscard]] QString grouped_count(std::int64_t n);

}  // namespace quillan::pages
