/*
 * Turns the monthly amounts into two coloured lines, income first, plus their month labels, all
 * divided by one common scale.
 */
#include "gui/pages/home_charts.h"

namespace quillan {

IncomeChartData income_chart_data(const std::vector<pages::MonthAmounts>& series) {
    IncomeChartData data;
    data.scale = pages::chart_scale(series);
    ChartLine income{QStringLiteral("Ingresos"), QColor(QStringLiteral("#16a34a")), {}};
    ChartLine expense{QStringLiteral("Egresos"), QColor(QStringLiteral("#ef4444")), {}};
    for (const pages::MonthAmounts& m : series) {
        data.months << pages::month_axis_label(m.year, m.month);
        // With a divisor of 1000, an income of 45,000 becomes 45, in step with the axis.
        income.values.push_back(m.income.to_double() / data.scale.divisor);
        expense.values.push_back(m.expense.to_double() / data.scale.divisor);
    }
    data.lines = {std::move(income), std::move(expense)};
    return data;
}

}  // namespace quillan
