// The "Pagos (PPD)", "Nómina" and "Alertas fiscales" pages in a real window over a small real archive:
// cards and rows as the user sees them, the status filter, the payroll search, the analysis that notices a
// deleted XML; and the whole window opening on "Inicio".
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <set>

#include "core/clock.h"
#include "gui/pages/alerts_page.h"
#include "gui/pages/home_page.h"
#include "gui/pages/payments_page.h"
#include "gui/pages/payroll_page.h"
#include "gui/widgets.h"
#include "pages/archive_fixture.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

using pages::test_archive::Cfdi;
using pages::test_archive::insert_cfdi;
using pages::test_archive::insert_receipt;
using pages::test_archive::OTHER;
using pages::test_archive::OWNER;
using pages::test_archive::Payment;

// The first three are named for the payment state the tests expect of each PPD invoice; STORED is
// the one with an XML file on disk. They are upper case, which matters where a payment refers to
// PAID in lower case.
const QString PAID = QStringLiteral("AAAAAAAA-0000-4000-8000-000000000001");
const QString HALF = QStringLiteral("AAAAAAAA-0000-4000-8000-000000000002");
const QString NONE = QStringLiteral("AAAAAAAA-0000-4000-8000-000000000003");
const QString STORED = QStringLiteral("AAAAAAAA-0000-4000-8000-000000000004");

// Every cell of a model's rows, as shown.
std::vector<QStringList> rows_of(const QTableView* table) {
    std::vector<QStringList> rows;
    // Reads the model attached to the view, so rows come in the order and with the filtering that
    // the table shows, as display text and not as raw values.
    const QAbstractItemModel* m = table->model();
    for (int r = 0; r < m->rowCount(); ++r) {
        QStringList row;
        for (int c = 0; c < m->columnCount(); ++c) row << m->index(r, c).data().toString();
        rows.push_back(row);
    }
    return rows;
}

// An empty table gives an empty list, which a search without results is compared with. The column
// index must exist in the model, as QList::at does not accept one out of range.
QStringList column(const QTableView* table, int c) {
    QStringList out;
    for (const QStringList& row : rows_of(table)) out << row.at(c);
    return out;
}

// Keeps the order of registered_pages, not that of the set. An id that is not registered is left
// out without an error, and would show up later as a missing page in show().
std::vector<PageEntry> pages_of(const std::set<PageId>& ids) {
    std::vector<PageEntry> out;
    for (const PageEntry& entry : registered_pages()) {
        if (ids.contains(entry.id)) out.push_back(entry);
    }
    return out;
}

// Each test gets the same small archive: three PPD invoices, one invoice with a stored XML, two
// payment receipts and three payroll CFDIs. The card counts and amounts expected in the tests are
// sums over these rows, so a row added in SetUp changes several tests at once.
class BrowsingPagesTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A fixed time keeps results that depend on the current date the same on every run. It is
        // given as 10:00 local time and converted to UTC.
        Clock::set_fixed(QDateTime(QDate(2025, 6, 15), QTime(10, 0), Qt::LocalTime).toUTC());
        rfc_id = add_account(OWNER, QStringLiteral("Escuela Kemper Urgate"));
        // A real file, so the alerts analysis finds it at first; one test deletes it later to
        // provoke the missing-XML alert.
        stored_xml = env.write(QStringLiteral("store/stored.xml"), "<cfdi/>");

        UnitOfWork uow;
        const auto ppd = [](const QString& uuid, const QString& fecha) {
            return Cfdi{
                .uuid = uuid, .metodo_pago = QStringLiteral("PPD"), .fecha = fecha, .total = QStringLiteral("1160.00")};
        };
        insert_cfdi(uow, ppd(PAID, QStringLiteral("2025-03-01T10:00:00")));
        insert_cfdi(uow, ppd(HALF, QStringLiteral("2025-04-01T10:00:00")));
        insert_cfdi(uow, ppd(NONE, QStringLiteral("2025-05-01T10:00:00")));
        // Has no PPD method set, and the payments page does not count it. Its date and total come
        // from the defaults of Cfdi, which the alerts test sees as 2025-05-01T10:00:00 and
        // $100.00.
        insert_cfdi(uow, {.uuid = STORED, .xml_path = stored_xml});
        // PAID gets 580 + 580 = 1160, its full total, but only if the lower-case UUID of the
        // second payment is matched regardless of case. HALF has an imp_pagado of 0 and a monto of
        // 580, and the page must then count the monto, leaving a balance of 580.
        insert_receipt(
            uow, QStringLiteral("BBBBBBBB-0000-4000-8000-000000000001"),
            {{.uuid_relacionado = PAID, .imp_pagado = QStringLiteral("580.00")},
             {.uuid_relacionado = PAID.toLower(),
              .imp_pagado = QStringLiteral("580.00"),
              .fecha_pago = QStringLiteral("2025-07-01T09:00:00")},
             {.uuid_relacionado = HALF, .imp_pagado = QStringLiteral("0"), .monto = QStringLiteral("580.00")}});
        // A cancelled receipt pays nothing.
        insert_receipt(uow, QStringLiteral("BBBBBBBB-0000-4000-8000-000000000002"),
                       {{.uuid_relacionado = NONE, .imp_pagado = QStringLiteral("1160.00")}},
                       QStringLiteral("CANCELADO"));
        // The type N and tiene_nomina = 1 mark these as payroll. Only receiver, total and status
        // vary, as the search and the totals depend on them.
        const auto payroll = [](const QString& uuid, const QString& name, const QString& rfc, const QString& total,
                                const QString& estado) {
            return Cfdi{.uuid = uuid,
                        .tipo = QStringLiteral("N"),
                        .total = total,
                        .estado = estado,
                        .rfc_receptor = rfc,
                        .nombre_receptor = name,
                        .tiene_nomina = 1};
        };
        // Accented capitals here and a mixed-case Ñ in the next row make the search prove that it
        // folds case beyond ASCII.
        insert_cfdi(uow,
                    payroll(QStringLiteral("CCCCCCCC-0000-4000-8000-000000000001"), QStringLiteral("JOSÉ PÉREZ LÓPEZ"),
                            QStringLiteral("PELJ800101AB1"), QStringLiteral("8000.00"), QStringLiteral("VIGENTE")));
        insert_cfdi(uow,
                    payroll(QStringLiteral("CCCCCCCC-0000-4000-8000-000000000002"), QStringLiteral("Ñandú Ortiz"),
                            QStringLiteral("OIÑA800101AB2"), QStringLiteral("5000.00"), QStringLiteral("VIGENTE")));
        // Cancelled, so it counts as a row but adds nothing to the total: 8000 + 5000 = 13000,
        // without these 900.
        insert_cfdi(uow,
                    payroll(QStringLiteral("CCCCCCCC-0000-4000-8000-000000000003"), QStringLiteral("Ana Ruiz"),
                            QStringLiteral("RUAA800101AB3"), QStringLiteral("900.00"), QStringLiteral("CANCELADO")));
        // The rows must be committed before a window opens, because the pages load their data
        // outside this unit of work.
        uow.commit();
    }
    // Undoes SetUp in reverse. The window goes first, while the clock and the test environment it
    // uses are still in place; the null date-time then ends the fixed time so that later tests do
    // not inherit it.
    void TearDown() override {
        window.reset();
        Clock::set_fixed(QDateTime());
        ShellTest::TearDown();
    }

    void open_window() {
        window = make_main(rfc_id, pages_of({PageId::Inicio, PageId::Pagos, PageId::Nomina, PageId::Alertas}));
        window->resize(1400, 900);
        window->show();
    }
    // Opens a page and waits until its first load is done, so callers can read cards and rows at
    // once. It uses EXPECT because ASSERT cannot return from a function with a result; on a wrong
    // type it returns null, and callers check that with ASSERT_NE.
    template <class P>
    P* show(PageId id) {
        window->open_page(id);
        auto* page = qobject_cast<P*>(window->page(id));
        EXPECT_NE(page, nullptr);
        if (page) settle(page);
        return page;
    }
    // Waits until the page has no refresh outstanding. It must follow each action that reloads a
    // page, or the old rows would be read. A timeout fails the test but returns only from this
    // helper, so the caller goes on.
    template <class P>
    void settle(P* page) {
        ASSERT_TRUE(wait_until([&] { return !page->refresh_pending(); }));
    }

    std::int64_t rfc_id = 0;
    QString stored_xml;
    std::unique_ptr<Main> window;
};

TEST_F(BrowsingPagesTest, PaymentsPageReconcilesAndFiltersWhileTheCardsCountAll) {
    open_window();
    auto* page = show<PaymentsPage>(PageId::Pagos);
    ASSERT_NE(page, nullptr);
    // The three PPD invoices, one in each payment state. The cards add up: 1 paid + 1 partial + 1
    // without receipt = 3.
    EXPECT_EQ(page->invoices_card->value_label->text(), QStringLiteral("3"));
    EXPECT_EQ(page->paid_card->value_label->text(), QStringLiteral("1"));
    EXPECT_EQ(page->partial_card->value_label->text(), QStringLiteral("1"));
    EXPECT_EQ(page->without_card->value_label->text(), QStringLiteral("1"));

    const auto rows = rows_of(page->table);
    ASSERT_EQ(rows.size(), 3U);  // newest invoice first
    // The only receipt for NONE is cancelled, so nothing is paid, the balance is the full total,
    // the last payment date is empty and the payment count is 0.
    EXPECT_EQ(rows[0],
              (QStringList{QStringLiteral("2025-05-01T10:00:00"), NONE, QString(), QStringLiteral("Cliente Receptor"),
                           QStringLiteral("$1,160.00"), QStringLiteral("$0.00"), QStringLiteral("$1,160.00"),
                           QStringLiteral("SIN REP"), QString(), QStringLiteral("0")}));
    // mid(4, 6) takes columns 4 to 9: total, paid, balance, status, last payment date and number
    // of payments. Here 1160 - 580 = 580 remains.
    EXPECT_EQ(rows[1].mid(4, 6),
              (QStringList{QStringLiteral("$1,160.00"), QStringLiteral("$580.00"), QStringLiteral("$580.00"),
                           QStringLiteral("PARCIAL"), QStringLiteral("2025-06-01T10:00:00"), QStringLiteral("1")}));
    // Two payments bring the balance to zero. The date shown is the later one, 2025-07-01, not
    // that of the first payment in the receipt.
    EXPECT_EQ(rows[2].mid(4, 6),
              (QStringList{QStringLiteral("$1,160.00"), QStringLiteral("$1,160.00"), QStringLiteral("$0.00"),
                           QStringLiteral("PAGADA"), QStringLiteral("2025-07-01T09:00:00"), QStringLiteral("2")}));
    // Tested with a bit mask because the role may combine the right alignment with a vertical one.
    EXPECT_TRUE(page->table->model()->index(0, 4).data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight);

    // Changing the combo box starts the refresh by itself; no button is pressed. The table narrows
    // to one row while the cards below still describe the whole set.
    page->status_combo->setCurrentText(QStringLiteral("PARCIAL"));
    settle(page);
    EXPECT_EQ(column(page->table, 1), QStringList{HALF});
    EXPECT_EQ(page->invoices_card->value_label->text(), QStringLiteral("3"));
    EXPECT_EQ(page->without_card->value_label->text(), QStringLiteral("1"));
}

TEST_F(BrowsingPagesTest, PayrollSearchFindsAccentedNamesInAnyCaseAndTotalsLeaveCancelledOut) {
    open_window();
    auto* page = show<PayrollPage>(PageId::Nomina);
    ASSERT_NE(page, nullptr);
    // The count includes the cancelled CFDI while the total beside it does not. All three share
    // one emitter, the account's own.
    EXPECT_EQ(page->count_card->value_label->text(), QStringLiteral("3"));
    EXPECT_EQ(page->total_card->value_label->text(), QStringLiteral("$13,000.00"));
    EXPECT_EQ(page->emitters_card->value_label->text(), QStringLiteral("1"));
    EXPECT_EQ(rows_of(page->table).size(), 3U);

    struct Case {
        QString text;
        QStringList names;
    };
    // The cases cover lower case against accented capitals, surrounding spaces that must be
    // trimmed, and a search with no result. The single "ñ" must not match a plain n, or Ana Ruiz
    // would be found too.
    for (const Case& c :
         {Case{QStringLiteral("josé"), {QStringLiteral("JOSÉ PÉREZ LÓPEZ")}},
          Case{QStringLiteral("  ÑANDÚ "), {QStringLiteral("Ñandú Ortiz")}},
          Case{QStringLiteral("ñ"), {QStringLiteral("Ñandú Ortiz")}}, Case{QStringLiteral("nadie"), {}}}) {
        SCOPED_TRACE(c.text.toStdString());
        page->search_edit->setText(c.text);
        QTest::mouseClick(page->search_button, Qt::LeftButton);
        settle(page);
        EXPECT_EQ(column(page->table, 4), c.names);
        // Unlike the payments page, the cards here follow the search, so the count equals the rows
        // found, down to 0 for "nadie".
        EXPECT_EQ(page->count_card->value_label->text(), QString::number(c.names.size()));
    }
    // Enter in the field searches as well.
    page->search_edit->setText(QStringLiteral("ruiz"));
    QTest::keyClick(page->search_edit, Qt::Key_Return);
    settle(page);
    EXPECT_EQ(column(page->table, 4), QStringList{QStringLiteral("Ana Ruiz")});
    EXPECT_EQ(page->total_card->value_label->text(), QStringLiteral("$0.00"));  // cancelled: not in the total
}

TEST_F(BrowsingPagesTest, AlertsPageAnalysesWhenShownAndFindsADeletedXmlOnAnalizarAhora) {
    open_window();
    auto* page = show<AlertsPage>(PageId::Alertas);
    ASSERT_NE(page, nullptr);
    // NONE: no payment (the cancelled receipt pays nothing); HALF: a balance; the cancelled receipt.
    EXPECT_EQ(column(page->table, 1),
              (QStringList{QStringLiteral("PPD con saldo"), QStringLiteral("PPD sin REP localizado"),
                           QStringLiteral("CFDI cancelado"), QStringLiteral("CFDI cancelado")}));
    // The four rows split into 3 high + 1 to review + 0 informative. The two cancelled CFDIs are
    // the payment receipt and the payroll of Ana Ruiz.
    EXPECT_EQ(page->high_card->value_label->text(), QStringLiteral("3"));
    EXPECT_EQ(page->review_card->value_label->text(), QStringLiteral("1"));
    EXPECT_EQ(page->info_card->value_label->text(), QStringLiteral("0"));
    // The stored file still exists. This check makes sure that the alert found later is caused by
    // the deletion and was not there from the start.
    EXPECT_FALSE(column(page->table, 1).contains(QStringLiteral("XML físico no localizado")));
    // Columns 3 to 5 hold UUID, amount and detail. For HALF, balance and paid amount are both 580,
    // so the same figure appears twice with different meanings.
    EXPECT_EQ(rows_of(page->table)[0].mid(3, 3),
              (QStringList{HALF, QStringLiteral("$580.00"), QStringLiteral("Pagado localizado: $580.00.")}));

    // Deleting the file does not change the rows already shown; the click below runs the analysis
    // again, and settle waits for its result.
    ASSERT_TRUE(QFile::remove(stored_xml));
    QTest::mouseClick(page->analyze_button, Qt::LeftButton);
    settle(page);
    bool found = false;
    // Looks for the alert by its title, so the test does not depend on where the new row is
    // sorted. The flag is needed because a loop without a match would check nothing.
    for (const QStringList& row : rows_of(page->table)) {
        if (row.at(1) != QStringLiteral("XML físico no localizado")) continue;
        found = true;
        EXPECT_EQ(row,
                  (QStringList{QStringLiteral("ALTA"), QStringLiteral("XML físico no localizado"),
                               QStringLiteral("2025-05-01T10:00:00"), STORED, QStringLiteral("$100.00"), stored_xml}));
    }
    EXPECT_TRUE(found);
    // The missing XML is of high severity, so 3 becomes 4.
    EXPECT_EQ(page->high_card->value_label->text(), QStringLiteral("4"));
}

TEST_F(BrowsingPagesTest, ANewerRefreshSupersedesAnOlderOne) {
    open_window();
    auto* page = show<PaymentsPage>(PageId::Pagos);
    ASSERT_NE(page, nullptr);
    // Attached after show() has settled, so the reset from the first load is not counted.
    QSignalSpy resets(page->model, &QAbstractItemModel::modelReset);
    page->status_combo->setCurrentText(QStringLiteral("PAGADA"));
    // The reconciliation runs on the page's thread: the call returns with the rows not yet swapped in.
    EXPECT_TRUE(page->refresh_pending());
    // No event loop runs between the two combo changes, so the first result cannot reach the table
    // before the second request replaces it. The three rows are still those of the unfiltered
    // load.
    EXPECT_EQ(rows_of(page->table).size(), 3U);
    page->status_combo->setCurrentText(QStringLiteral("SIN REP"));
    settle(page);
    EXPECT_EQ(column(page->table, 1), QStringList{NONE});
    // The first request's result, superseded, was never shown.
    EXPECT_EQ(resets.count(), 1);
}

TEST_F(BrowsingPagesTest, TheWindowWithEveryPageOpensOnInicio) {
    Main::Options options;
    // Leaves out the tray icon and the timers, so nothing but the start itself acts on the window.
    // No page selection is passed, unlike in open_window.
    options.tray = false;
    options.timers = false;
    Main w(admin, rfc_id, std::move(options));
    EXPECT_EQ(w.page_title(), QStringLiteral("Inicio"));
    auto* home = qobject_cast<HomePage*>(w.page(PageId::Inicio));
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(w.tabs->currentWidget(), home);
    ASSERT_TRUE(wait_until([&] { return !home->refresh_pending(); }));
    EXPECT_EQ(home->subtitle_label->text(), OWNER + QStringLiteral(" · Escuela Kemper Urgate"));
    for (PageId id : {PageId::Pagos, PageId::Nomina, PageId::Alertas}) EXPECT_NE(w.page(id), nullptr);
}

}  // namespace
}  // namespace quillan::test
