// The home page's chart widgets on their own, whichever way the build draws them: the scaled values and
// months they show, and what they paint (the lines' and the single "Sin CFDI" slice's colours on screen),
// before any data and at sizes too small for a plot. With QUILLAN_SHOTS set to a folder, the grabs are
// written there to be looked at.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <memory>

#include "gui/pages/home_charts.h"

namespace quillan::test {
namespace {

int pixels_near(const QImage& image, const QColor& color) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) < 12 && std::abs(c.green() - color.green()) < 12 &&
                std::abs(c.blue() - color.blue()) < 12)
                ++n;
        }
    }
    return n;
}

void keep(const QImage& image, const QString& name) {
    const QString shots = qEnvironmentVariable("QUILLAN_SHOTS");
    if (shots.isEmpty()) return;
    QDir().mkpath(shots);
    EXPECT_TRUE(image.save(QDir(shots).filePath(name + QStringLiteral(".png"))));
}

std::vector<pages::MonthAmounts> twelve_months(double peak) {
    std::vector<pages::MonthAmounts> months;
    for (int i = 0; i < 12; ++i) {
        const int month = (6 + i) % 12 + 1;  // Jul 2024 .. Jun 2025
        const double income = peak * (i + 1) / 12.0;
        months.push_back({month >= 7 ? 2024 : 2025, month, Decimal::parse_or_zero(QString::number(income, 'f', 2)),
                          Decimal::parse_or_zero(QString::number(income / 4.0, 'f', 2))});
    }
    return months;
}

TEST(HomeCharts, TheLineChartShowsScaledMonthsAndPaintsBothLines) {
    std::unique_ptr<IncomeChart> chart(new_income_chart(nullptr));
    chart->resize(700, 320);
    (void)chart->grab();  // nothing shown yet
    chart->show_months(twelve_months(2'500'000.0));
    const IncomeChartData data = chart->shown();
    ASSERT_EQ(data.lines.size(), 2U);
    EXPECT_DOUBLE_EQ(data.lines[0].values.back(), 2.5);  // millions
    EXPECT_DOUBLE_EQ(data.lines[1].values.back(), 0.625);
    EXPECT_DOUBLE_EQ(data.scale.axis_max, 2.5 * 1.15);
    EXPECT_EQ(data.scale.unit, QStringLiteral("M"));
    EXPECT_EQ(data.months.front(), QStringLiteral("Jul 24"));

    const QImage image = chart->grab().toImage();
    keep(image, QStringLiteral("home_line_millions"));
    EXPECT_GT(pixels_near(image, QColor(QStringLiteral("#16a34a"))), 200);
    EXPECT_GT(pixels_near(image, QColor(QStringLiteral("#ef4444"))), 200);
    EXPECT_GT(pixels_near(image, Qt::white), image.width() * image.height() / 2);

    // A narrow window's chart (month labels thinned out where drawn by the widget), then too small for a plot.
    chart->setMinimumHeight(0);
    chart->resize(330, 250);
    keep(chart->grab().toImage(), QStringLiteral("home_line_narrow"));
    for (const QSize size : {QSize(40, 30), QSize(1, 1)}) {
        chart->resize(size);
        EXPECT_FALSE(chart->grab().isNull());
    }
}

TEST(HomeCharts, AnArchiveWithoutCfdiIsOneWholeSlice) {
    std::unique_ptr<TypeChart> chart(new_type_chart(nullptr));
    chart->resize(380, 300);
    (void)chart->grab();
    chart->show_slices({{QStringLiteral("Sin CFDI"), 1}});
    ASSERT_EQ(chart->shown().size(), 1U);
    EXPECT_EQ(chart->shown()[0].label, QStringLiteral("Sin CFDI"));
    // A disc 70% of the height across in the darkest blue, whole: no gap where it starts and ends.
    const QImage image = chart->grab().toImage();
    keep(image, QStringLiteral("home_pie_sin_cfdi"));
    const int disc = pixels_near(image, QColor(QStringLiteral("#092d40")));
    EXPECT_GT(disc, 0.8 * 3.14159 * 90 * 90);

    chart->show_slices({{QStringLiteral("Ingreso · 3"), 3}, {QStringLiteral("Egreso · 1"), 1}});
    const QImage two = chart->grab().toImage();
    keep(two, QStringLiteral("home_pie_two"));
    EXPECT_GT(pixels_near(two, QColor(QStringLiteral("#209fdf"))), 0.5 * 3.14159 * 90 * 90);  // three quarters
    EXPECT_GT(pixels_near(two, QColor(QStringLiteral("#092d40"))), 0.15 * 3.14159 * 90 * 90);
}

}  // namespace
}  // namespace quillan::test
