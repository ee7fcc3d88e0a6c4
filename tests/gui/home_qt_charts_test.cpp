// With Qt Charts, each refresh sets new QChart objects on the home page's chart views: the ones they
// replace are deleted, so repeated refreshes do not pile charts up.
#include <gtest/gtest.h>

#include <QChart>
#include <QChartView>
#include <QPointer>
#include <memory>
#include <vector>

#include "gui/pages/home_charts.h"

namespace quillan::test {
namespace {

TEST(HomeQtCharts, ReplacedChartsAreDeleted) {
    std::unique_ptr<IncomeChart> line(new_income_chart(nullptr));
    std::unique_ptr<TypeChart> pie(new_type_chart(nullptr));
    auto* line_view = line->findChild<QChartView*>();
    auto* pie_view = pie->findChild<QChartView*>();
    ASSERT_NE(line_view, nullptr);
    ASSERT_NE(pie_view, nullptr);
    std::vector<QPointer<QChart>> charts = {line_view->chart(), pie_view->chart()};

    const std::vector<pages::MonthAmounts> months(12, pages::MonthAmounts{2025, 1, 100, 50});
    for (int i = 0; i < 5; ++i) {
        line->show_months(months);
        pie->show_slices({{QStringLiteral("Ingreso · 1"), 1}});
        charts.insert(charts.end(), {line_view->chart(), pie_view->chart()});
    }
    // Every chart but the two on show is gone.
    for (std::size_t i = 0; i + 2 < charts.size(); ++i) EXPECT_TRUE(charts[i].isNull()) << i;
    ASSERT_FALSE(charts[charts.size() - 2].isNull());
    EXPECT_EQ(line_view->chart()->series().size(), 2);
    EXPECT_EQ(pie_view->chart()->series().size(), 1);
}

}  // namespace
}  // namespace quillan::test
