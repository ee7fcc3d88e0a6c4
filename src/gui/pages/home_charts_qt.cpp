// The home page's charts drawn with Qt Charts: each widget holds a chart view and sets a new chart on it
// at every refresh.
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QFrame>
#include <QLegend>
#include <QLineSeries>
#include <QPainter>
#include <QPen>
#include <QPieSeries>
#include <QPieSlice>
#include <QVBoxLayout>
#include <QValueAxis>

#include "gui/pages/home_charts.h"

namespace quillan {

namespace {

// Gives the parent a layout without margins and a view that fills it. The parent must already be a
// constructed QWidget with no layout, so the chart classes call this after their base is
// initialised.
QChartView* chart_view(QWidget* parent) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new QChartView(parent);
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumHeight(250);
    view->setFrameShape(QFrame::NoFrame);
    view->setBackgroundBrush(Qt::white);
    view->setStyleSheet(QStringLiteral("background: white; border: none;"));
    layout->addWidget(view);
    return view;
}

// The chart starts without an owner; setting it on a view hands it over. Its own background is
// hidden so that the view's white shows through.
QChart* bare_chart() {
    auto* chart = new QChart;
    chart->setBackgroundVisible(false);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setVisible(true);
    chart->setMargins(QMargins(4, 4, 4, 4));
    return chart;
}

// Sets `chart` on the view and deletes the chart it showed before: the view gives up a replaced chart
// without deleting it, so repeated refreshes would otherwise pile them up.
void replace_chart(QChartView* view, QChart* chart) {
    // The old chart has to be read before setChart replaces it. On the first call this is the
    // empty chart that QChartView creates for itself, so it is deleted too.
    QChart* old = view->chart();
    view->setChart(chart);
    if (old != chart) delete old;
}

QChart* income_chart(const IncomeChartData& data) {
    QChart* chart = bare_chart();
    chart->legend()->setAlignment(Qt::AlignTop);

    auto* months = new QCategoryAxis;
    // A category is given by its upper end, and with labels placed on the value that end is where
    // the text stands: month 0 at 0.5, month 11 at 11.5.
    for (int i = 0; i < data.months.size(); ++i) months->append(data.months[i], i + 0.5);
    months->setRange(0, 12);
    months->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // "Ago 24" is a little wider than a month's share of a narrow chart: drawn whole, never "Ago ...".
    months->setTruncateLabels(false);
    chart->addAxis(months, Qt::AlignBottom);

    const pages::ChartScale& scale = data.scale;
    auto* amounts = new QValueAxis;
    amounts->setRange(0, scale.axis_max);
    // A printf-style format: with 1 decimal and the unit "M" it becomes "$%.1fM", so 2.5 reads
    // "$2.5M".
    amounts->setLabelFormat(QStringLiteral("$%.") + QString::number(scale.decimals) + QStringLiteral("f") + scale.unit);
    chart->addAxis(amounts, Qt::AlignLeft);

    for (const ChartLine& line : data.lines) {
        auto* s = new QLineSeries;
        s->setName(line.name);
        QPen pen{line.color};
        pen.setWidth(3);
        s->setPen(pen);
        for (std::size_t i = 0; i < line.values.size(); ++i) s->append(static_cast<double>(i), line.values[i]);
        // The series and both axes must belong to the chart before attachAxis, which otherwise
        // fails and leaves the points without these ranges.
        chart->addSeries(s);
        s->attachAxis(months);
        s->attachAxis(amounts);
    }
    return chart;
}

class QtIncomeChart final : public IncomeChart {
public:
    explicit QtIncomeChart(QWidget* parent) : IncomeChart(parent), view_(chart_view(this)) {}

    void show_months(const std::vector<pages::MonthAmounts>& series) override {
        const IncomeChartData content = income_chart_data(series);
        scale_ = content.scale;
        replace_chart(view_, income_chart(content));
    }

    // Reads lines, labels and axis maximum from the live chart objects, so the result reflects
    // what was really set on them.
    IncomeChartData shown() const override {
        // The scale's divisor, unit and decimals are not kept by the chart: the ones it was built with.
        IncomeChartData content;
        content.scale = scale_;
        const QChart* chart = view_->chart();
        for (QAbstractSeries* s : chart->series()) {
            const auto* line = qobject_cast<const QLineSeries*>(s);
            if (!line) continue;
            ChartLine shown_line{line->name(), line->color(), {}};
            for (const QPointF& p : line->points()) shown_line.values.push_back(p.y());
            content.lines.push_back(std::move(shown_line));
        }
        // value(0) gives null when the chart has no such axis, as before the first show_months;
        // the cast then fails and the stored scale stands.
        if (const auto* y = qobject_cast<const QValueAxis*>(chart->axes(Qt::Vertical).value(0))) {
            content.scale.axis_max = y->max();
        }
        if (auto* x = qobject_cast<QCategoryAxis*>(chart->axes(Qt::Horizontal).value(0))) {
            content.months = x->categoriesLabels();
        }
        return content;
    }

private:
    QChartView* view_;
    // Kept from the last show_months, since the chart only holds values already divided by it.
    pages::ChartScale scale_;
};

class QtTypeChart final : public TypeChart {
public:
    explicit QtTypeChart(QWidget* parent) : TypeChart(parent), view_(chart_view(this)) {}

    void show_slices(const std::vector<pages::TypeSlice>& slices) override {
        QChart* chart = bare_chart();
        chart->legend()->setAlignment(Qt::AlignRight);
        auto* pie = new QPieSeries;
        // The pie works in doubles; shown() rounds them back to whole counts, so 12 goes in as
        // 12.0 and comes out as 12.
        for (const pages::TypeSlice& slice : slices) pie->append(slice.label, static_cast<double>(slice.count));
        chart->addSeries(pie);
        replace_chart(view_, chart);
    }

    std::vector<pages::TypeSlice> shown() const override {
        std::vector<pages::TypeSlice> out;
        for (QAbstractSeries* s : view_->chart()->series()) {
            const auto* pie = qobject_cast<const QPieSeries*>(s);
            if (!pie) continue;
            for (const QPieSlice* slice : pie->slices()) out.push_back({slice->label(), qRound64(slice->value())});
        }
        return out;
    }

private:
    QChartView* view_;
};

}  // namespace

IncomeChart* new_income_chart(QWidget* parent) { return new QtIncomeChart(parent); }

TypeChart* new_type_chart(QWidget* parent) { return new QtTypeChart(parent); }

}  // namespace quillan
