#pragma once
// The standard column sets (general CFDI list, concepts, payment documents) and their catalogue.
#include <QString>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"
#include "reports/cfdi_query.h"
#include "reports/report_table.h"

namespace quillan::reports {

struct FieldColumn {
    const char* field;  // column of `cfdi`
    QString header;
};

// The general column set, in order.
[[nodiscard]] const std::vector<FieldColumn>& FIELDS();

// The stored value of one `cfdi` field: texts as texts (empty → empty cell), amounts at their scale.
[[nodiscard]] Cell cfdi_field(const CfdiRow& row, std::string_view field);

[[nodiscard]] ReportTable general(const std::vector<CfdiRow>& rows);
// One row per stored concept of the given CFDI; the details are read in one query for all of them.
[[nodiscard]] ReportTable concepts(UnitOfWork& db, const std::vector<CfdiRow>& rows);
// One row per stored payment document of the given CFDI, read in one query for all of them.
[[nodiscard]] ReportTable payments(UnitOfWork& db, const std::vector<CfdiRow>& rows);

// Keys of the standard catalogue: conceptos, pagos, ppd, nomina, cartaporte, notas.
[[nodiscard]] bool is_standard_report(const QString& key);
// The catalogue entry `key` over the selected rows; ValidationError for a key outside the catalogue.
[[nodiscard]] ReportTable standard_report(UnitOfWork& db, const QString& key, const std::vector<CfdiRow>& rows);

}  // namespace quillan::reports
