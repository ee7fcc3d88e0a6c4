#include "gui/pages/home_charts.h"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QColor>
#include <QLegend>
#include <QLineSeries>
#include <QPen>
#include <QPieSeries>
#include <QPieSlice>
#include <QValueAxis>

namespace quillan {

namespace {

QChart* bare_chart() {
    auto* chart = new QChart;
    chart->setBackgroundVisible(false);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setVisible(true);
    chart->setMargins(QMargins(4, 4, 4, 4));
    return chart;
}

QLineSeries* line(const QString& name, const QString& color, const std::vector<pages::MonthAmounts>& series,
                  bool income, double divisor) {
    auto* s = new QLineSeries;
    s->setName(name);
    QPen pen{QColor(color)};
    pen.setWidth(3);
    s->setPen(pen);
    for (std::size_t i = 0; i < series.size(); ++i) {
        const Decimal& value = income ? series[i].income : series[i].expense;
        s->append(static_cast<double>(i), value.to_double() / divisor);
    }
    return s;
}

}  // namespace

QChart* income_chart(const std::vector<pages::MonthAmounts>& series) {
    const pages::ChartScale scale = pages::chart_scale(series);
    QChart* chart = bare_chart();
    chart->legend()->setAlignment(Qt::AlignTop);

    auto* months = new QCategoryAxis;
    for (std::size_t i = 0; i < series.size(); ++i) {
        months->append(pages::month_axis_label(series[i].year, series[i].month), static_cast<double>(i) + 0.5);
    }
    months->setRange(0, 12);
    months->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // "Ago 24" is a little wider than a month's share of a narrow chart: drawn whole, never "Ago ...".
    months->setTruncateLabels(false);
    chart->addAxis(months, Qt::AlignBottom);

    auto* amounts = new QValueAxis;
    amounts->setRange(0, scale.axis_max);
    amounts->setLabelFormat(QStringLiteral("$%.") + QString::number(scale.decimals) + QStringLiteral("f") + scale.unit);
    chart->addAxis(amounts, Qt::AlignLeft);

    for (QLineSeries* s : {line(QStringLiteral("Ingresos"), QStringLiteral("#16a34a"), series, true, scale.divisor),
                           line(QStringLiteral("Egresos"), QStringLiteral("#ef4444"), series, false, scale.divisor)}) {
        chart->addSeries(s);
        s->attachAxis(months);
        s->attachAxis(amounts);
    }
    return chart;
}

QChart* type_chart(const std::vector<pages::TypeSlice>& slices) {
    QChart* chart = bare_chart();
    chart->legend()->setAlignment(Qt::AlignRight);
    auto* pie = new QPieSeries;
    for (const pages::TypeSlice& slice : slices) pie->append(slice.label, static_cast<double>(slice.count));
    chart->addSeries(pie);
    return chart;
}

void replace_chart(QChartView* view, QChart* chart) {
    QChart* old = view->chart();
    view->setChart(chart);
    if (old != chart) delete old;
}

}  // namespace quillan
