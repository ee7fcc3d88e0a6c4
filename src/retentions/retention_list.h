#pragma once
// The stored retention documents of an RFC as the page and the command line list them.
#include <QString>
#include <cstdint>
#include <vector>

#include "core/decimal.h"
#include "core/json.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::retentions {

inline constexpr int MAX_LISTED_RETENTIONS = 2000;

struct RetentionRow {
    std::int64_t id = 0;
    QString uuid;
    QString fecha_exp;
    QString cve_retenc;
    QString desc_retenc;
    QString rfc_emisor;
    QString nombre_emisor;
    QString rfc_receptor;
    QString nombre_receptor;
    Decimal monto_tot_operacion;
    Decimal monto_tot_ret;
    QString xml_path;
};

// At most `limit` documents of the RFC (trimmed, upper case), newest expedition date first.
[[nodiscard]] std::vector<RetentionRow> list_retentions(UnitOfWork& db, const QString& rfc,
                                                        int limit = MAX_LISTED_RETENTIONS);
[[nodiscard]] ordered_json to_json(const RetentionRow& row);

}  // namespace quillan::retentions
