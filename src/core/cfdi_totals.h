#pragma once
// The archive's CFDI counted and summed in pesos per RFC, day and the few traits the pages filter on,
// kept by triggers in each row's own transaction. The home dashboard and the invoice page's count and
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

// Creates the table and its triggers when missing; an archive from before them gets the groups computed
// from its rows once, in the same transaction.
void create_cfdi_totals(UnitOfWork& uow);

// The groups computed afresh from cfdi, in the table's column order (for checking the kept ones).
[[nodiscard]] std::string cfdi_totals_from_rows_sql();

}  // namespace quillan
