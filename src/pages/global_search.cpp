/*
 * Runs the one SELECT behind the search and copies each row into a GlobalSearchRow.
 */
#include "pages/global_search.h"

#include "core/cfdi_search.h"
#include "core/db.h"

namespace quillan::pages {

std::vector<GlobalSearchRow> search_cfdi(UnitOfWork& uow, const QString& rfc_owner, const QString& text) {
    SqlCondition match = cfdi_text_condition(text);
    // Values bind by position: the RFC, then the condition's own values, then the limit, in the
    // order their placeholders stand in the SQL.
    std::vector<SqlValue> values{rfc_owner};
    values.insert(values.end(), match.values.begin(), match.values.end());
    values.emplace_back(GLOBAL_SEARCH_LIMIT);
    // The parentheses keep an OR inside the condition from reaching past the rfc_owner filter.
    auto q = uow.query(
        "SELECT fecha, tipo, uuid, serie, folio, rfc_emisor, nombre_emisor, rfc_receptor, total FROM cfdi "
        "WHERE rfc_owner = ? AND (" +
            match.sql + ") ORDER BY fecha DESC LIMIT ?",
        values);
    std::vector<GlobalSearchRow> rows;
    while (q->executeStep()) {
        rows.push_back({col_text(*q, 0), col_text(*q, 1), col_text(*q, 2), col_text(*q, 3), col_text(*q, 4),
                        col_text(*q, 5), col_text(*q, 6), col_text(*q, 7), col_decimal(*q, 8)});
    }
    return rows;
}

}  // namespace quillan::pages
