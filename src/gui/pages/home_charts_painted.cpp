// The home page's charts painted by the widgets themselves, for builds without Qt Charts. They follow Qt
// Charts' light look: the application's default font, grey labels and grid, square legend markers, and
// the pie's slices in shades of one blue, from light to dark, with white borders.
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <algorithm>
#include <cmath>

#include "gui/pages/home_charts.h"

namespace quillan {

namespace {

const QColor LABEL_COLOR(0x40, 0x40, 0x44);
const QColor GRID_COLOR(0xe2, 0xe2, 0xe2);
const QColor AXIS_COLOR(0xd6, 0xd6, 0xd6);
constexpr double MARGIN = 10.0;
constexpr int Y_TICKS = 5;

// The labels' font: the application's, as Qt Charts takes it, not the one the style sheet gives widgets.
// Every attribute is set, so that the painter does not fill any in from the widget's font.
QFont label_font() {
    const QFont app = QGuiApplication::font();
    QFont font(app.family());
    if (app.pointSizeF() > 0) {
        font.setPointSizeF(app.pointSizeF());
    } else {
        font.setPixelSize(app.pixelSize());
    }
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

// What both charts start their painting with: white, antialiased, the labels' font.
void begin(QPainter& p, const QWidget& w) {
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(w.rect(), Qt::white);
    p.setFont(label_font());
}

// A legend entry: the square marker in the colour (a line's with a dark edge, a slice's plain), then the text.
double legend_entry(QPainter& p, const QFontMetricsF& fm, QPointF at, const QColor& color, const QString& text,
                    bool edged) {
    const double side = std::round(fm.height() * 0.55);
    const QRectF marker(at.x(), at.y() + (fm.height() - side) / 2.0, side, side);
    p.setPen(edged ? QPen(color.darker(180), 1.0) : QPen(Qt::NoPen));
    p.setBrush(color);
    p.drawRect(marker);
    p.setPen(LABEL_COLOR);
    const QRectF text_rect(marker.right() + 5.0, at.y(), fm.horizontalAdvance(text) + 1.0, fm.height());
    p.drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter, text);
    return text_rect.right() - at.x();
}

double legend_width(const QFontMetricsF& fm, const QString& text) {
    return std::round(fm.height() * 0.55) + 5.0 + fm.horizontalAdvance(text) + 1.0;
}

class PaintedIncomeChart final : public IncomeChart {
public:
    explicit PaintedIncomeChart(QWidget* parent) : IncomeChart(parent) {
        setMinimumHeight(250);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    void show_months(const std::vector<pages::MonthAmounts>& series) override {
        data_ = income_chart_data(series);
        update();
    }
    IncomeChartData shown() const override { return data_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        begin(p, *this);
        if (data_.lines.empty()) return;
        const QFontMetricsF fm(p.font());
        const QRectF area = QRectF(rect()).adjusted(MARGIN, MARGIN, -MARGIN, -MARGIN);

        // The legend, centred at the top.
        const double gap = 12.0;
        double legend = -gap;
        for (const ChartLine& line : data_.lines) legend += legend_width(fm, line.name) + gap;
        QPointF at(area.center().x() - legend / 2.0, area.top());
        for (const ChartLine& line : data_.lines) {
            at.rx() += legend_entry(p, fm, at, line.color, line.name, true) + gap;
        }

        // The plot: amounts at the left, months below.
        const pages::ChartScale& scale = data_.scale;
        const double top_value = scale.axis_max > 0 ? scale.axis_max : 1.0;
        QStringList amounts;
        double amounts_width = 0;
        for (int i = 0; i < Y_TICKS; ++i) {
            amounts << pages::axis_label(top_value * i / (Y_TICKS - 1), scale);
            amounts_width = std::max(amounts_width, fm.horizontalAdvance(amounts.back()));
        }
        const double plot_top = area.top() + fm.height() * 2.0;
        const QRectF plot(QPointF(area.left() + amounts_width + 6.0, plot_top),
                          QPointF(area.right() - 2.0, area.bottom() - fm.height() - 6.0));
        if (plot.width() < 10 || plot.height() < 10) return;
        const auto x_of = [&](double x) { return plot.left() + plot.width() * x / 12.0; };
        const auto y_of = [&](double y) { return plot.bottom() - plot.height() * y / top_value; };

        // Grid: a line at each amount and at each month's label; the axes themselves a little darker.
        p.setPen(QPen(GRID_COLOR, 1.0));
        for (int i = 1; i < Y_TICKS; ++i) {
            const double y = y_of(top_value * i / (Y_TICKS - 1));
            p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        }
        for (int i = 0; i < data_.months.size(); ++i) {
            const double x = x_of(i + 0.5);
            p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        }
        p.setPen(QPen(AXIS_COLOR, 1.0));
        p.drawLine(plot.bottomLeft(), plot.bottomRight());
        p.drawLine(plot.bottomLeft(), plot.topLeft());

        p.setPen(LABEL_COLOR);
        for (int i = 0; i < Y_TICKS; ++i) {
            const double y = y_of(top_value * i / (Y_TICKS - 1));
            p.drawText(QRectF(area.left(), y - fm.height() / 2.0, amounts_width, fm.height()),
                       Qt::AlignRight | Qt::AlignVCenter, amounts[i]);
        }
        // Month labels are drawn whole: where they do not fit side by side, every second (third...) one.
        double month_width = 0;
        for (const QString& m : data_.months) month_width = std::max(month_width, fm.horizontalAdvance(m));
        const int step = std::max(1, static_cast<int>(std::ceil((month_width + 6.0) / (plot.width() / 12.0))));
        for (int i = 0; i < data_.months.size(); i += step) {
            const double x = x_of(i + 0.5);
            p.drawText(QRectF(x - month_width, plot.bottom() + 4.0, month_width * 2.0, fm.height()),
                       Qt::AlignHCenter | Qt::AlignTop, data_.months[i]);
        }

        // The lines, kept inside the plot.
        p.save();
        p.setClipRect(plot.adjusted(-2.0, -2.0, 2.0, 2.0));
        p.setBrush(Qt::NoBrush);
        for (const ChartLine& line : data_.lines) {
            QPen pen(line.color, 3.0);
            pen.setJoinStyle(Qt::RoundJoin);
            pen.setCapStyle(Qt::RoundCap);
            p.setPen(pen);
            QPainterPath path;
            for (std::size_t i = 0; i < line.values.size(); ++i) {
                const QPointF point(x_of(static_cast<double>(i)), y_of(line.values[i]));
                if (i == 0) {
                    path.moveTo(point);
                } else {
                    path.lineTo(point);
                }
            }
            p.drawPath(path);
        }
        p.restore();
    }

private:
    IncomeChartData data_;
};

// Slice i of n: from a light tint of the blue (first) through the blue itself to a dark shade (last).
QColor slice_color(std::size_t i, std::size_t n) {
    const QColor light(Qt::white);
    const QColor blue(0x20, 0x9f, 0xdf);
    const QColor dark(0x09, 0x2d, 0x40);
    const double t = static_cast<double>(i + 1) / static_cast<double>(n);
    const auto mix = [](const QColor& a, const QColor& b, double f) {
        return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * f),
                                static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * f),
                                static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * f));
    };
    return t <= 0.5 ? mix(light, blue, t / 0.5) : mix(blue, dark, (t - 0.5) / 0.5);
}

class PaintedTypeChart final : public TypeChart {
public:
    explicit PaintedTypeChart(QWidget* parent) : TypeChart(parent) {
        setMinimumHeight(250);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    void show_slices(const std::vector<pages::TypeSlice>& slices) override {
        slices_ = slices;
        update();
    }
    std::vector<pages::TypeSlice> shown() const override { return slices_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        begin(p, *this);
        if (slices_.empty()) return;
        double total = 0;
        for (const pages::TypeSlice& s : slices_) total += static_cast<double>(std::max<std::int64_t>(s.count, 0));
        const QFontMetricsF fm(p.font());
        const QRectF area = QRectF(rect()).adjusted(MARGIN, MARGIN, -MARGIN, -MARGIN);

        // The legend at the right, one entry a row, centred in the height.
        double legend = 0;
        for (const pages::TypeSlice& s : slices_) legend = std::max(legend, legend_width(fm, s.label));
        const double row = fm.height() + 4.0;
        QPointF at(area.right() - legend, area.center().y() - row * static_cast<double>(slices_.size()) / 2.0);
        for (std::size_t i = 0; i < slices_.size(); ++i) {
            legend_entry(p, fm, at, slice_color(i, slices_.size()), slices_[i].label, false);
            at.ry() += row;
        }

        // The pie in the space left of the legend, 70% of its smaller side, clockwise from the top.
        const QRectF space(area.topLeft(), QPointF(area.right() - legend - 12.0, area.bottom()));
        const double diameter = 0.7 * std::min(space.width(), space.height());
        if (diameter < 4 || total <= 0) return;
        const QRectF pie(space.center().x() - diameter / 2.0, space.center().y() - diameter / 2.0, diameter, diameter);
        p.setPen(QPen(Qt::white, 1.0));
        // QPainter's angles are in 1/16 degree, counter-clockwise from three o'clock; each slice ends where
        // the next starts, rounded once, so that they close the circle.
        const auto angle = [&](double before) { return 90 * 16 - qRound(before / total * 360.0 * 16.0); };
        double before = 0;
        for (std::size_t i = 0; i < slices_.size(); ++i) {
            const double count = static_cast<double>(std::max<std::int64_t>(slices_[i].count, 0));
            if (count <= 0) continue;
            p.setBrush(slice_color(i, slices_.size()));
            if (count >= total) {
                p.drawEllipse(pie);
                break;
            }
            const int start = angle(before);
            before += count;
            p.drawPie(pie, start, angle(before) - start);
        }
    }

private:
    std::vector<pages::TypeSlice> slices_;
};

}  // namespace

IncomeChart* new_income_chart(QWidget* parent) { return new PaintedIncomeChart(parent); }

TypeChart* new_type_chart(QWidget* parent) { return new PaintedTypeChart(parent); }

}  // namespace quillan
