// The "Inicio" page in a real window over a small real archive: cards, attention list (certificate,
// cancelled CFDI, backups), both charts (as their widgets show them, whichever way the build draws them)
// and the newest CFDI; the month selector; the attention links.
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <set>

#include "core/clock.h"
#include "gui/pages/alerts_page.h"
#include "gui/pages/home_charts.h"
#include "gui/pages/home_page.h"
#include "gui/pages/sat_page.h"
#include "gui/widgets.h"
#include "pages/archive_fixture.h"
#include "support/accounts_fixture.h"
#include "support/shell_fixture_gui.h"
#include "support/test_efirma.h"

namespace quillan::test {
namespace {

using pages::test_archive::Cfdi;
using pages::test_archive::insert_cfdi;
using pages::test_archive::OTHER;
using pages::test_archive::OWNER;

// The attention rows as shown: label text and button text.
std::vector<std::pair<QString, QString>> attention_of(HomePage* page) {
    std::vector<std::pair<QString, QString>> out;
    for (int i = 0; i < page->attention_list->count(); ++i) {
        // A row comes in two forms: a bare label for a message without an action, or a container
        // with a label and a button. The bare label gets an empty button text. Each layout item
        // must hold a widget, because widget() returns null for a spacer or a nested layout.
        QWidget* w = page->attention_list->itemAt(i)->widget();
        if (auto* label = qobject_cast<QLabel*>(w)) {
            out.emplace_back(label->text(), QString());
            continue;
        }
        auto* label = w->findChild<QLabel*>();
        auto* button = w->findChild<QPushButton*>();
        out.emplace_back(label ? label->text() : QString(), button ? button->text() : QString());
    }
    return out;
}

// Finds a row's button by its exact text and returns null when no row has it. findChildren looks
// at descendants, so a bare label row adds nothing.
QPushButton* attention_button(HomePage* page, const QString& text) {
    for (int i = 0; i < page->attention_list->count(); ++i) {
        for (auto* b : page->attention_list->itemAt(i)->widget()->findChildren<QPushButton*>()) {
            if (b->text() == text) return b;
        }
    }
    return nullptr;
}

// Sets up six CFDI whose dates, types and states differ, so that each card and chart has something
// to count and something to leave out. A test calls open_window() itself, which lets it choose the
// pages and keeps the archive ready before the home page first reads it.
class HomePageTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // Fixes "today" at 15 June 2025, 10:00 local time, so the current month and the twelve
        // months of the chart are known. It has to come before the window is made, because the
        // page starts on the current month.
        Clock::set_fixed(QDateTime(QDate(2025, 6, 15), QTime(10, 0), Qt::LocalTime).toUTC());
        efirma = make_test_efirma(env.path(QStringLiteral("efirma")));
        UnitOfWork uow;
        rfc_id = insert_account(uow, OWNER, QStringLiteral("Escuela Kemper Urgate"), efirma.cer_expiring_10);
        // In a foreign currency: 100.00 at a rate of 17.00 makes the 1,700.00 of June's income.
        insert_cfdi(uow, {.uuid = QStringLiteral("U1"),
                          .fecha = QStringLiteral("2025-06-03T09:00:00"),
                          .total = QStringLiteral("100.00"),
                          .moneda = QStringLiteral("USD"),
                          .tipo_cambio = QStringLiteral("17.00"),
                          .serie = QStringLiteral("A"),
                          .folio = QStringLiteral("7")});
        // Received rather than issued, so its 500.00 is June's expense.
        insert_cfdi(uow, {.uuid = QStringLiteral("U2"),
                          .fecha = QStringLiteral("2025-06-10T09:00:00"),
                          .total = QStringLiteral("500.00"),
                          .rfc_emisor = OTHER,
                          .nombre_emisor = QStringLiteral("Proveedor Uno"),
                          .rfc_receptor = OWNER});
        // An issued CFDI of type E. Its 300.00 changes neither the income nor the expense card,
        // but it counts in the month and has its own slice in the pie.
        insert_cfdi(uow, {.uuid = QStringLiteral("U3"),
                          .tipo = QStringLiteral("E"),
                          .fecha = QStringLiteral("2025-06-11T09:00:00"),
                          .total = QStringLiteral("300.00")});
        // Cancelled: left out of the income, yet counted in the month, listed as the newest row
        // and reported in the attention list.
        insert_cfdi(uow, {.uuid = QStringLiteral("U4"),
                          .fecha = QStringLiteral("2025-06-12T18:30:00"),
                          .total = QStringLiteral("999.00"),
                          .estado = QStringLiteral("CANCELADO")});
        // Outside June, so it appears in the line chart and the total but not in the month's
        // cards.
        insert_cfdi(uow, {.uuid = QStringLiteral("U5"),
                          .fecha = QStringLiteral("2025-01-20T09:00:00"),
                          .total = QStringLiteral("2000.00")});
        // Without a date it belongs to no month, but it still counts in the total, the pie and the
        // recent table.
        insert_cfdi(uow, {.uuid = QStringLiteral("U6"), .fecha = QString(), .total = QStringLiteral("50.00")});
        uow.commit();
    }
    void TearDown() override {
        // The window is destroyed while the clock is still fixed and the environment still exists.
        // The clock setting is static, so a null QDateTime replaces the June date instead of
        // leaving it for later tests.
        window.reset();
        Clock::set_fixed(QDateTime());
        ShellTest::TearDown();
    }

    void open_window(const std::set<PageId>& ids = {PageId::Inicio, PageId::Alertas}) {
        std::vector<PageEntry> pages;
        // Goes through the registered pages and picks the wanted ones, so they keep the order of
        // registration rather than that of the set.
        for (const PageEntry& entry : registered_pages()) {
            if (ids.contains(entry.id)) pages.push_back(entry);
        }
        window = make_main(rfc_id, std::move(pages));
        window->resize(1400, 900);
        window->show();
        page = qobject_cast<HomePage*>(window->page(PageId::Inicio));
        ASSERT_NE(page, nullptr);
        // The page fills itself in the background, so its labels and charts mean nothing until
        // this wait is over.
        settle();
    }
    // Waits for the page's pending refresh. Call it after anything that changes the month, or the
    // checks may read the values of the month before.
    void settle() {
        ASSERT_TRUE(wait_until([&] { return !page->refresh_pending(); }));
    }
    TestEfirma efirma;
    std::int64_t rfc_id = 0;
    std::unique_ptr<Main> window;
    HomePage* page = nullptr;
};

TEST_F(HomePageTest, ShowsTheMonthsCardsAttentionChartsAndNewestCfdi) {
    open_window();
    EXPECT_EQ(window->page_title(), QStringLiteral("Inicio"));
    EXPECT_EQ(page->subtitle_label->text(), OWNER + QStringLiteral(" · Escuela Kemper Urgate"));
    EXPECT_EQ(page->income_card->title_label->text(), QStringLiteral("Ingresos · Junio 2025"));
    EXPECT_EQ(page->income_card->value_label->text(), QStringLiteral("$1,700.00"));
    EXPECT_EQ(page->expense_card->title_label->text(), QStringLiteral("Egresos · Junio 2025"));
    EXPECT_EQ(page->expense_card->value_label->text(), QStringLiteral("$500.00"));
    EXPECT_EQ(page->month_card->title_label->text(), QStringLiteral("CFDI · Junio 2025"));
    // U1 to U4 are dated in June; the cancelled one is included.
    EXPECT_EQ(page->month_card->value_label->text(), QStringLiteral("4"));
    EXPECT_EQ(page->total_card->title_label->text(), QStringLiteral("CFDI guardados en total"));
    EXPECT_EQ(page->total_card->value_label->text(), QStringLiteral("6"));

    // The certificate read off the GUI thread, the cancelled CFDI, and no local backup yet.
    const auto items = attention_of(page);
    // The order is fixed: certificate, cancelled CFDI, backup. The checks below go by index.
    ASSERT_EQ(items.size(), 3U);
    // Only the start is compared, as more text follows the opening bracket.
    EXPECT_TRUE(items[0].first.startsWith(QStringLiteral("●  La e.firma vence en 10 día(s) (")));
    EXPECT_EQ(items[0].second, QStringLiteral("Renovar e.firma"));
    EXPECT_EQ(items[1], std::make_pair(QStringLiteral("●  1 CFDI aparecen como CANCELADOS en el SAT."),
                                       QStringLiteral("Ver alertas")));
    EXPECT_EQ(items[2], std::make_pair(QStringLiteral("●  No hay un respaldo reciente de sus datos."),
                                       QStringLiteral("Respaldar ahora")));

    EXPECT_EQ(page->line_group->title(), QStringLiteral("Ingresos vs Egresos · Jul 2024 a Jun 2025"));
    const IncomeChartData line = page->line_view->shown();
    const auto& series = line.lines;
    ASSERT_EQ(series.size(), 2U);
    EXPECT_EQ(series[0].name, QStringLiteral("Ingresos"));
    EXPECT_EQ(series[1].name, QStringLiteral("Egresos"));
    ASSERT_EQ(series[0].values.size(), 12U);
    // The series ends with the selected month, so index 11 is June 2025 and index 0 is July 2024.
    EXPECT_DOUBLE_EQ(series[0].values[11], 1700.0);
    EXPECT_DOUBLE_EQ(series[0].values[6], 2000.0);  // January 2025
    EXPECT_DOUBLE_EQ(series[1].values[11], 500.0);
    EXPECT_EQ(series[0].color, QColor(QStringLiteral("#16a34a")));
    EXPECT_EQ(series[1].color, QColor(QStringLiteral("#ef4444")));
    // The axis leaves 15% above the largest value: 2000 from January gives 2300. Values of this
    // size are not scaled down to a larger unit.
    EXPECT_DOUBLE_EQ(line.scale.axis_max, 2000.0 * 1.15);
    ASSERT_EQ(line.months.size(), 12);
    EXPECT_EQ(line.months.front(), QStringLiteral("Jul 24"));
    EXPECT_EQ(line.months.back(), QStringLiteral("Jun 25"));

    QStringList slices;
    for (const pages::TypeSlice& s : page->pie_view->shown()) slices << s.label;
    // The slices count CFDI by type across the whole archive: U1, U2, U4, U5 and U6 are of type I,
    // and U3 is of type E.
    EXPECT_EQ(slices, (QStringList{QStringLiteral("Ingreso · 5"), QStringLiteral("Egreso · 1")}));

    ASSERT_EQ(page->recent_table->rowCount(), 6);
    QStringList first;
    for (int c = 0; c < 7; ++c) first << page->recent_table->item(0, c)->text();
    // The table shows the date with a space for the "T" and without seconds. For an issued CFDI
    // the counterparty is the receiver.
    EXPECT_EQ(first, (QStringList{QStringLiteral("2025-06-12 18:30"), QStringLiteral("I"), QString(), QString(), OTHER,
                                  QStringLiteral("Cliente Receptor"), QStringLiteral("$999.00")}));
    // Row 2 is U2, after U4 of 12 June and U3 of 11 June.
    EXPECT_EQ(page->recent_table->item(2, 4)->text(), OTHER);  // received: the emitter is the counterparty
    EXPECT_EQ(page->recent_table->item(2, 5)->text(), QStringLiteral("Proveedor Uno"));
}

TEST_F(HomePageTest, TheMonthSelectorRefreshesTheCardsAndCharts) {
    open_window();
    QTest::mouseClick(page->previous_button, Qt::LeftButton);
    settle();
    EXPECT_EQ(page->income_card->title_label->text(), QStringLiteral("Ingresos · Mayo 2025"));
    // No CFDI is dated in May, so the cards must show zero rather than keep June's figures.
    EXPECT_EQ(page->income_card->value_label->text(), QStringLiteral("$0.00"));
    EXPECT_EQ(page->month_card->value_label->text(), QStringLiteral("0"));
    EXPECT_EQ(page->line_group->title(), QStringLiteral("Ingresos vs Egresos · Jun 2024 a May 2025"));
    const IncomeChartData line = page->line_view->shown();
    ASSERT_EQ(line.lines.size(), 2U);
    EXPECT_EQ(line.months.back(), QStringLiteral("May 25"));
    // The window of months moved back by one and now starts in June 2024, which puts January at
    // index 7 instead of 6.
    EXPECT_DOUBLE_EQ(line.lines[0].values[7], 2000.0);  // January 2025, one month further right

    // Two clicks follow each other without a wait, from May to July. After settling, the page must
    // show the last month asked for, not the one the first click passed through.
    QTest::mouseClick(page->next_button, Qt::LeftButton);
    QTest::mouseClick(page->next_button, Qt::LeftButton);
    settle();
    EXPECT_EQ(page->month_card->title_label->text(), QStringLiteral("CFDI · Julio 2025"));
    QTest::mouseClick(page->today_button, Qt::LeftButton);
    settle();
    EXPECT_EQ(page->month_card->title_label->text(), QStringLiteral("CFDI · Junio 2025"));
    // The button brings back the day as well as the month, both taken from the fixed clock.
    EXPECT_EQ(page->month_edit->date(), QDate(2025, 6, 15));
    EXPECT_EQ(page->line_view->shown().months.back(), QStringLiteral("Jun 25"));
}

TEST_F(HomePageTest, AttentionShowsAtMostFiveItemsOrAllIsWellAndItsLinksOpenTheirPage) {
    open_window();
    QPushButton* alerts = attention_button(page, QStringLiteral("Ver alertas"));
    ASSERT_NE(alerts, nullptr);
    QTest::mouseClick(alerts, Qt::LeftButton);
    EXPECT_EQ(window->page_id(), PageId::Alertas);

    // Seven items are passed straight to the renderer, which needs no archive able to produce that
    // many. The first five are kept in their order, so "Aviso 5" is the last one shown.
    std::vector<pages::AttentionItem> seven;
    for (int i = 1; i <= 7; ++i) {
        seven.push_back({QStringLiteral("Aviso %1").arg(i), QStringLiteral("#b45309"), QStringLiteral("Ver"),
                         pages::AttentionAction::ShowDownloads});
    }
    page->render_attention(seven);
    const auto shown = attention_of(page);
    ASSERT_EQ(shown.size(), 5U);
    EXPECT_EQ(shown.back().first, QStringLiteral("●  Aviso 5"));

    // An empty list gives one bare label, which attention_of reads as a row with an empty button
    // text.
    page->render_attention({});
    EXPECT_EQ(attention_of(page),
              (std::vector<std::pair<QString, QString>>{{QStringLiteral("✓ Todo en orden. No hay pendientes."), {}}}));
}

TEST_F(HomePageTest, AttentionActionsOpenTheDownloadsInErrorOrStartABackup) {
    open_window({PageId::Inicio, PageId::Sat, PageId::Alertas});
    int backups = 0;
    // The hook takes the place of the real backup and counts the calls, so the test can see that a
    // backup was asked for without making one.
    window->hooks().backup_now = [&] { ++backups; };
    auto* sat = qobject_cast<SatPage*>(window->page(PageId::Sat));
    ASSERT_NE(sat, nullptr);

    page->run_attention(pages::AttentionAction::ShowDownloadErrors);
    EXPECT_EQ(window->page_id(), PageId::Sat);
    // The action opens the page and also sets its filter, so the user lands on the downloads that
    // failed.
    EXPECT_EQ(sat->view_combo->currentText(), QStringLiteral("Con error"));

    // Goes back to the home page first, so that the next page change can only come from the action
    // under test.
    window->open_page(PageId::Inicio);
    page->run_attention(pages::AttentionAction::ShowAlerts);
    EXPECT_EQ(window->page_id(), PageId::Alertas);
    page->run_attention(pages::AttentionAction::ShowDownloads);
    EXPECT_EQ(window->page_id(), PageId::Sat);

    window->open_page(PageId::Inicio);
    // This row is there because the test archive has no recent backup. The button is clicked
    // instead of calling run_attention, which covers the link between the two.
    QPushButton* backup = attention_button(page, QStringLiteral("Respaldar ahora"));
    ASSERT_NE(backup, nullptr);
    QTest::mouseClick(backup, Qt::LeftButton);
    EXPECT_EQ(backups, 1);
    // Starting a backup must not change the page, unlike the actions above.
    EXPECT_EQ(window->page_id(), PageId::Inicio);
}

}  // namespace
}  // namespace quillan::test
