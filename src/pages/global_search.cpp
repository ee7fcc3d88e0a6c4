#include "pages/global_search.h"

#include "core/db.h"

namespace quillan::pages {

std::vector<GlobalSearchRow> search_cfdi(UnitOfWork& uow, const QString& rfc_owner, const QString& text) {
    auto q = uow.query(
        "SELECT fecha, tipo, uuid, serie, folio, rfc_emisor, nombre_emisor, rfc_receptor, total FROM cfdi "
        "WHERE rfc_owner = ? AND (uuid LIKE ?2 OR rfc_emisor LIKE ?2 OR rfc_receptor LIKE ?2 OR "
        "nombre_emisor LIKE ?2 "
        "OR nombre_receptor LIKE ?2 OR serie LIKE ?2 OR folio LIKE ?2) ORDER BY fecha DESC LIMIT ?3",
        {rfc_owner, QStringLiteral("%") + text + QStringLiteral("%"), GLOBAL_SEARCH_LIMIT});
    std::vector<GlobalSearchRow> rows;
    while (q->executeStep()) {
        rows.push_back({col_text(*q, 0), col_text(*q, 1), col_text(*q, 2), col_text(*q, 3), col_text(*q, 4),
                        col_text(*q, 5), col_text(*q, 6), col_text(*q, 7), col_decimal(*q, 8)});
    }
    return rows;
}

}  // namespace quillan::pages
