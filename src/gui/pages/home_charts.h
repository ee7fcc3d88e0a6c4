#pragma once
// The home page's two charts, given new data on every refresh: the twelve months of income and expense,
// and the CFDI by type. How they are drawn is chosen when the program is built (QUILLAN_QT_CHARTS): with
// Qt Charts (home_charts_qt.cpp) or, where Qt Charts is not available, painted by these widgets
// themselves (home_charts_painted.cpp). Both show the same series, colours, axes, labels and legend.
#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <vector>

#include "pages/home.h"

namespace quillan {

// One line of the income chart: its name, colour and one scaled value per month.
struct ChartLine {
    QString name;
    QColor color;
    std::vector<double> values;
};

// What the income chart shows: "Ingresos" and "Egresos" at x = 0 to 11, the month labels (month i at
// x = i + 0.5, the x axis running from 0 to 12) and the y axis from 0 to scale.axis_max, labelled with
// pages::axis_label.
struct IncomeChartData {
    std::vector<ChartLine> lines;
    QStringList months;
    pages::ChartScale scale;
};
// The data for the twelve months, scaled to M / k as pages::chart_scale says.
[[nodiscard]] IncomeChartData income_chart_data(const std::vector<pages::MonthAmounts>& series);

class IncomeChart : public QWidget {
public:
    using QWidget::QWidget;
    // Replaces what the chart shows.
    virtual void show_months(const std::vector<pages::MonthAmounts>& series) = 0;
    // What it shows now, read back from what it draws.
    [[nodiscard]] virtual IncomeChartData shown() const = 0;
};

// The pie: one slice per entry, sized by its count, legend at the right.
class TypeChart : public QWidget {
public:
    using QWidget::QWidget;
    virtual void show_slices(const std::vector<pages::TypeSlice>& slices) = 0;
    [[nodiscard]] virtual std::vector<pages::TypeSlice> shown() const = 0;
};

// The build's charts: white, borderless, antialiased, at least 250 px high.
[[nodiscard]] IncomeChart* new_income_chart(QWidget* parent);
[[nodiscard]] TypeChart* new_type_chart(QWidget* parent);

}  // namespace quillan
