#pragma once
// The home page's two charts, built anew on every refresh: the twelve months of income and expense, and
// the CFDI by type.
#include <vector>

#include "pages/home.h"

class QChart;
class QChartView;

namespace quillan {

// Lines "Ingresos" and "Egresos" over the twelve months, scaled to M / k as chart_scale says.
[[nodiscard]] QChart* income_chart(const std::vector<pages::MonthAmounts>& series);
// One slice per type with CFDI (or "Sin CFDI").
[[nodiscard]] QChart* type_chart(const std::vector<pages::TypeSlice>& slices);

// Sets `chart` on the view and deletes the chart it showed before: the view gives up a replaced chart
// without deleting it, so repeated refreshes would otherwise pile them up.
void replace_chart(QChartView* view, QChart* chart);

}  // namespace quillan
