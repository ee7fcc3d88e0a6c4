#pragma once
// `quillan sat metadata`, `quillan sat ledger` and `quillan sat fill-gaps`: the SAT's metadata of an RFC,
// what the archive lacks of it month by month, and asking the SAT for only the missing XML.
#include <QStringList>

namespace quillan::cli {

// --rfc RFC --from AAAA-MM-DD --to AAAA-MM-DD [--direction emitidos|recibidos]: metadata requests (both
// directions by default) through the planner, followed until they end.
int sat_metadata(const QStringList& args);
// --rfc RFC [--year AAAA]: per-month counts and missing UUIDs as JSON.
int sat_ledger(const QStringList& args);
// --rfc RFC --year AAAA: XML requests for the months (or days) with gaps, followed until they end; prints the
// requests and the year's counts afterwards.
int sat_fill_gaps(const QStringList& args);

}  // namespace quillan::cli
