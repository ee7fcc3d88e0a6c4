#pragma once
// Tax summaries over the stored header fields of the selected CFDI. Every row given is counted as it is:
// all types (credit notes add, they are not subtracted), all statuses and all currencies at face value.
#include <QString>
#include <vector>

#include "reports/cfdi_query.h"
#include "reports/report_table.h"

namespace quillan::reports {

// xmlsat_general: one row per CFDI, in the given order, with every tax column.
[[nodiscard]] ReportTable ingresos_egresos(const std::vector<CfdiRow>& rows);
// xmlsat_impuestos: one row per CFDI with the amounts by rate.
[[nodiscard]] ReportTable impuestos_por_tasa(const std::vector<CfdiRow>& rows);
// xmlsat_acumulado: ten rows (Concepto, Importe), each an exact sum over all the rows.
[[nodiscard]] ReportTable acumulado_impuestos(const std::vector<CfdiRow>& rows);
// xmlsat_proveedores ("proveedores": grouped by emitter) and xmlsat_clientes (any other direction:
// grouped by receiver). Groups are the exact stored (RFC, name) pairs, largest total first.
[[nodiscard]] ReportTable resumen_terceros(const std::vector<CfdiRow>& rows, const QString& direction);

}  // namespace quillan::reports
