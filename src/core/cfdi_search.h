#pragma once
// The archive's text search: "contains the text" over the searched columns of cfdi, by SQL LIKE with the
// text between two "%" (ASCII letters match regardless of case; "%" and "_" typed by the user act as
// wildcards), answered through a trigram index instead of reading every row.
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"

namespace quillan {

// The columns the text search looks in, in the order the index holds them.
inline constexpr const char* CFDI_SEARCH_COLUMNS[] = {
    "uuid", "rfc_emisor", "rfc_receptor", "nombre_emisor", "nombre_receptor", "serie", "folio"};

// Rows inserted or edited since the last commit wait here (by cfdi id) and reach the index in one
// statement when their transaction commits (UnitOfWork::commit): an index write from a row's own trigger
// would be flushed to disk by every savepoint, which made each import several times slower. The search
// reads the waiting rows too, so it never depends on the flush having run.
inline constexpr const char* CFDI_SEARCH_QUEUE = "cfdi_fts_pending";

// Whether any row waits, then the two statements that move the waiting rows into the index and empty the
// queue.
[[nodiscard]] const std::string& cfdi_search_waiting_sql();
[[nodiscard]] const std::string& cfdi_search_flush_insert_sql();
[[nodiscard]] const std::string& cfdi_search_flush_clear_sql();

struct SqlCondition {
    std::string sql;  // a condition on the cfdi row, with "?" placeholders
    std::vector<SqlValue> values;
};

// The condition "some searched column of cfdi contains `text`", for a statement whose cfdi table is
// named `table` (a table name or an alias). Every literal run of three or more characters between the
// wildcards narrows the rows through the trigram index first (the index folds case more widely than
// LIKE does, so it never loses a row LIKE would keep); the LIKE itself then decides, so the rows are
// exactly the ones a LIKE over the whole table gives. A text without such a run is a plain LIKE scan.
[[nodiscard]] SqlCondition cfdi_text_condition(const QString& text, const std::string& table = "cfdi");

// The same condition without the index: the LIKE alone, for a caller that reads the rows anyway (a text
// that most rows contain, where the index would name nearly every row).
[[nodiscard]] SqlCondition cfdi_text_like(const QString& text, const std::string& table = "cfdi");

// How many rows the index leaves for `text` (every RFC's, before LIKE decides), counted up to `cap`: `cap`
// means at least that many. Empty when the text has no run long enough to use the index.
[[nodiscard]] std::optional<std::int64_t> cfdi_search_candidates(UnitOfWork& db, const QString& text, std::int64_t cap);

// The index query (an FTS5 expression of quoted trigrams joined by AND) for `text`; empty when no
// literal run is long enough to use the index.
[[nodiscard]] QString cfdi_search_match(const QString& text);

}  // namespace quillan
