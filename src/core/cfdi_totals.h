#pragma once
// The archive's CFDI counted and summed in pesos per RFC, day and the few traits the pages filter on,
// kept in each row's own transaction. The home dashboard and the invoice page's count and
// total read these groups (a few per day of the archive) instead of every CFDI.
//
// A group holds every CFDI of one RFC with the same
//   day        the first ten characters of the trimmed fecha (what the home dashboard reads as a date);
//   ym         the first seven characters of fecha as stored (the invoice page's year and month filters);
//   tipo       as stored;
//   cancelled  local estado "CANCELADO";
//   emitted    rfc_emisor equal to rfc_owner, received: rfc_receptor equal to it (exact text);
//   issuer     rfc_emisor equal to rfc_owner ignoring ASCII case and spaces at the ends, receiver: the same
//              for rfc_receptor;
// and carries n (how many), cents (the peso amounts in whole cents, summed exactly) and converted (the
// foreign amounts times their exchange rate, amount_mxn's rule, as floating values).
#include <string>

#include "core/db.h"

namespace quillan {

inline constexpr const char* CFDI_TOTALS = "cfdi_day_totals";

// A new or edited row only queues its id here (a trigger that added it to its group at once made every
// insert into cfdi about twice as slow); the queued rows join their groups in one statement when their
// transaction commits (UnitOfWork::commit). An edit or a delete takes a row that already joined out of
// its group at once. Readers take the groups through cfdi_totals_groups(), which adds the queued rows,
// so they never depend on the flush having run.
inline constexpr const char* CFDI_TOTALS_QUEUE = "cfdi_totals_pending";

// A subquery (in parentheses) with the columns of CFDI_TOTALS: its groups plus one per queued row.
[[nodiscard]] const std::string& cfdi_totals_groups();

// Whether any row waits, then the two statements that add the waiting rows to their groups and empty the
// queue.
[[nodiscard]] const std::string& cfdi_totals_waiting_sql();
[[nodiscard]] const std::string& cfdi_totals_flush_insert_sql();
[[nodiscard]] const std::string& cfdi_totals_flush_clear_sql();

// Creates the table and its triggers when missing; an archive from before them gets the groups computed
// from its rows once, in the same transaction.
void create_cfdi_totals(UnitOfWork& uow);

// The groups computed afresh from cfdi, in the table's column order (for checking the kept ones).
[[nodiscard]] std::string cfdi_totals_from_rows_sql();

}  // namespace quillan
