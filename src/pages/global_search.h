#pragma once
// The sidebar's global search over the working RFC's CFDI: the query behind it, without widgets.
#include <QString>
#include <vector>

#include "core/decimal.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::pages {

struct GlobalSearchRow {
    QString fecha;
    QString tipo;
    QString uuid;
    QString serie;
    QString folio;
    QString rfc_emisor;
    QString nombre_emisor;
    QString rfc_receptor;
    Decimal total;
};

inline constexpr int GLOBAL_SEARCH_LIMIT = 500;

// CFDI of rfc_owner whose UUID, RFCs, names, serie or folio contain text (SQL LIKE, so "%" and "_" act as
// wildcards), newest first, at most GLOBAL_SEARCH_LIMIT. Slow on a large archive: run it off the GUI
// thread.
[[nodiscard]] std::vector<GlobalSearchRow> search_cfdi(UnitOfWork& uow, const QString& rfc_owner, const QString& text);

}  // namespace quillan::pages
