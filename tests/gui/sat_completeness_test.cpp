#include <QCheckBox>
#include <QTabWidget>

#include "gui/pages/sat_page_completeness.h"
#include "sat/completeness.h"
#include "sat_page_fixture.h"
#include "support/printers.h"

namespace quillan::test {
namespace {

using namespace std::chrono_literals;

class SatCompletenessTest : public SatPageTest {
protected:
    // Verifies every open request of the account until none is open, as the automatic cycle would.
    void finish_requests() {
        UnitOfWork uow;
        (void)follow_requests(uow, account.id, 1, 10, 1ms);
    }
    CompletenessPanel& panel() { return *page->completeness; }
    // Waits until the panel's listing threads have delivered what it asked for last.
    void settle() {
        ASSERT_TRUE(wait_until([this] { return !page->completeness->busy(); }));
    }
};

TEST_F(SatCompletenessTest, TabShowsTheMissingMonthAndFillsIt) {
    const int year = Clock::today().year() - 1;
    (*sim)->set_life({{3}, 0, {}});
    (void)add_documents(1, 2, QDate(year, 3, 14));
    open_window();
    page->tabs->setCurrentWidget(page->completeness);
    panel().year_combo->setCurrentIndex(panel().year_combo->findData(year));
    settle();
    EXPECT_TRUE(panel().summary_label->text().startsWith(QStringLiteral("No hay metadatos del SAT")));

    QTest::mouseClick(panel().metadata_button, Qt::LeftButton);
    wait_idle();
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), 2);
    finish_requests();
    panel().refresh();
    settle();
    ASSERT_EQ(panel().months_table->rowCount(), 2);  // March, issued and received
    EXPECT_EQ(panel().months_table->item(0, 0)->text(), QStringLiteral("Marzo %1").arg(year));
    EXPECT_EQ(panel().months_table->item(0, 1)->text(), QStringLiteral("Emitidas"));
    EXPECT_EQ(panel().months_table->item(1, 4)->text(), QStringLiteral("2"));
    panel().months_table->selectRow(1);
    settle();
    ASSERT_EQ(panel().missing_table->rowCount(), 2);
    EXPECT_EQ(panel().missing_table->item(0, 3)->text().left(10), QStringLiteral("14/03/%1").arg(year));
    EXPECT_TRUE(panel().fill_button->isEnabled());
    EXPECT_TRUE(panel().grab().save(env.path(QStringLiteral("completeness.png"))));

    QTest::mouseClick(panel().fill_button, Qt::LeftButton);
    wait_idle();
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), 4);  // March, in each direction
    finish_requests();
    panel().refresh();
    settle();
    EXPECT_EQ(panel().months_table->rowCount(), 0);
    EXPECT_TRUE(panel().summary_label->text().startsWith(QStringLiteral("%1 completo").arg(year)))
        << panel().summary_label->text().toStdString();
    EXPECT_FALSE(panel().fill_button->isEnabled());
    // Every month of the year on demand, complete ones too.
    panel().gaps_only_check->setChecked(false);
    settle();
    ASSERT_EQ(panel().months_table->rowCount(), 2);
    EXPECT_EQ(panel().months_table->item(1, 3)->text(), QStringLiteral("2"));
    EXPECT_EQ(panel().months_table->item(1, 4)->text(), QStringLiteral("0"));
}

TEST_F(SatCompletenessTest, CriteriaServedTwiceOfferTheirPackagesInsteadOfAThirdRequest) {
    const int year = Clock::today().year() - 1;
    (*sim)->set_life({{3}, 0, {}});
    (void)add_documents(0, 2, QDate(year, 4, 8));
    open_window();
    page->type_combo->setCurrentText(DIRECTION_RECIBIDOS);
    page->from_edit->setDate(QDate(year, 4, 1));
    page->to_edit->setDate(QDate(year, 4, 30));
    for (int i = 0; i < 2; ++i) {
        if (i == 1) prompts->choices.push_back({1, false});  // "Crear una nueva de todos modos"
        page->create_button->click();
        wait_idle();
        finish_requests();
    }
    ASSERT_EQ(requests().size(), 2u);
    const int sent = received_count(QStringLiteral("SolicitaDescarga"));
    EXPECT_EQ(sent, 2);

    // A third identical request would get 5002: it is not sent, and the packages already kept are offered.
    prompts->choices.push_back({1, false});
    prompts->choices.push_back({0, false});  // "Importar de nuevo esos paquetes"
    page->create_button->click();
    wait_idle();
    wait_idle();  // the import of the offered packages, started from the first task's answer
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), sent);
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(box_buttons().back(),
              (QStringList{QStringLiteral("Importar de nuevo esos paquetes"), QStringLiteral("Cerrar")}));
    const std::vector<PromptRecord> offers = prompts->find(QStringLiteral("choose"), QStringLiteral("Descarga SAT"));
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(offers[0].text.contains(QStringLiteral("5002"))) << offers[0].text.toStdString();
    EXPECT_EQ(prompts->shown.back().text,
              QStringLiteral("Paquetes importados de nuevo: 2 | Nuevos: 0 | Ya existían: 4"));
    for (const satsim::Received& r : (*sim)->received()) {
        EXPECT_NE(r.outcome, QStringLiteral("5002"));
        EXPECT_NE(r.outcome, QStringLiteral("5005"));
    }
}

}  // namespace
}  // namespace quillan::test
