// The four browsing pages at 1400×900 over a demo-like archive (a year of sales and purchases, PPD
// invoices with instalments, payroll, a cancelled CFDI, a missing XML): each page grabbed to PNG, with the
// charts actually drawn (their series' colours on screen) and no label cut short. With QUILLAN_SHOTS set
// to a folder, the PNGs are also written there to be looked at.
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QTableView>

#include "core/clock.h"
#include "gui/pages/alerts_page.h"
#include "gui/pages/home_charts.h"
#include "gui/pages/home_page.h"
#include "gui/pages/payments_page.h"
#include "gui/pages/payroll_page.h"
#include "pages/archive_fixture.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

using pages::test_archive::Cfdi;
using pages::test_archive::insert_cfdi;
using pages::test_archive::insert_receipt;
using pages::test_archive::OWNER;
using pages::test_archive::Payment;

// Seeds twelve months of documents under a fixed clock, opens the window on four registered pages
// and judges them by what is painted: pixels of the series' colours, texts wider than their
// widgets, and the size of the grabbed window. Identifiers are computed from small numbers, so one
// loop can create an invoice and a later one can refer to it by arithmetic alone. Pages load
// asynchronously, so each must settle before it is grabbed or measured. Exactly two defects are
// planted, a cancelled invoice and a lost XML, and the home page has to report both.
QString uuid_of(int n) {
    return QStringLiteral("%1-4A5B-4C6D-8E9F-%2")
        .arg(n, 8, 16, QLatin1Char('0'))
        .arg(n, 12, 10, QLatin1Char('0'))
        .toUpper();
}

// Pixels of about this colour in the image.
int pixels_like(const QImage& image, const QColor& color) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel may differ by at most 11, so for #16a34a (22, 163, 74) red may lie
            // between 11 and 33. That absorbs slight blending, while pixels mixed strongly with
            // the background at a line's edge are left out.
            if (std::abs(c.red() - color.red()) < 12 && std::abs(c.green() - color.green()) < 12 &&
                std::abs(c.blue() - color.blue()) < 12)
                ++n;
        }
    }
    return n;
}

// Labels whose text does not fit their width (an elided or clipped label), by text, joined by " | ".
std::string clipped_labels(QWidget* root) {
    QStringList out;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        // Hidden labels may have no final layout, and a wrapping label may rightly be narrower
        // than its one-line hint, so neither is judged.
        if (!label->isVisible() || label->wordWrap() || label->text().isEmpty()) continue;
        // One pixel of slack allows for rounding in the layout; a hint of 101 in a width of 100
        // still passes, and 102 does not.
        if (label->sizeHint().width() > label->width() + 1) out << label->text();
    }
    // A button's hint includes its padding and frame, so a button can be reported slightly before
    // its text is really cut.
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (!button->isVisible() || button->text().isEmpty()) continue;
        if (button->sizeHint().width() > button->width() + 1) out << button->text();
    }
    // An empty result means that everything fits; otherwise the failed comparison prints the
    // offending texts.
    return out.join(QStringLiteral(" | ")).toStdString();
}

// The archive is built once per test in a single transaction, before any window exists, so the
// pages meet complete data on their first load.
class PagesScreenshots : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // Fixed in the middle of the newest seeded month, so results do not depend on the day of
        // the run. It is set as local time and then converted, which keeps the local date at 15
        // June in whatever zone the test runs.
        Clock::set_fixed(QDateTime(QDate(2025, 6, 15), QTime(10, 0), Qt::LocalTime).toUTC());
        rfc_id = add_account(OWNER, QStringLiteral("ESCUELA KEMPER URGATE SA DE CV"));
        const QString store = env.path(QStringLiteral("store"));
        QDir().mkpath(store);
        UnitOfWork uow;
        const QStringList clients = {QStringLiteral("COMERCIALIZADORA DEL BAJÍO SA DE CV"),
                                     QStringLiteral("Servicios Integrales Ñandú SC"),
                                     QStringLiteral("Papelería La Estrella"), QStringLiteral("Grupo Industrial Norte")};
        // Numbers the invoices 1 to 60: month m and position k give n = 5m + k + 1, a relation the
        // instalments below depend on.
        int n = 0;
        for (int m = 0; m < 12; ++m) {
            // Counts backwards, from June 2025 at m = 0 to July 2024 at m = 11.
            const QDate month = QDate(2025, 6, 1).addMonths(-m);
            // The position decides the kind: 1 is a PPD invoice, 3 a purchase and 4 a sale in USD.
            // Each month therefore has the same mix.
            for (int k = 0; k < 5; ++k) {
                ++n;
                const bool received = k == 3;
                const QString path = QDir(store).filePath(uuid_of(n) + QStringLiteral(".xml"));
                // A file is written for every invoice, number 9 included, but that row points to
                // perdido.xml, which does not exist. It is the one missing backup.
                env.write(QStringLiteral("store/") + uuid_of(n) + QStringLiteral(".xml"), "<cfdi/>");
                // Days fall on 2, 5, 8, 11 and 14 of the month. Totals vary so that the chart is
                // not flat: m = 1, k = 1 gives 18000 + 4100 + 950 * 2, that is 24000.50. Number 7,
                // the cancelled one, is that same invoice.
                insert_cfdi(uow,
                            {.uuid = uuid_of(n),
                             .metodo_pago = k == 1 ? QStringLiteral("PPD") : QStringLiteral("PUE"),
                             .fecha = month.addDays(3 * k + 1).toString(Qt::ISODate) + QStringLiteral("T11:20:00"),
                             .total = QString::number(18000 + 4100 * k + 950 * ((m * 7) % 5)) + QStringLiteral(".50"),
                             .moneda = k == 4 ? QStringLiteral("USD") : QStringLiteral("MXN"),
                             .tipo_cambio = k == 4 ? QStringLiteral("17.2500") : QStringLiteral("1"),
                             .estado = n == 7 ? QStringLiteral("CANCELADO") : QStringLiteral("VIGENTE"),
                             .rfc_emisor = received ? QStringLiteral("PRO840101AB1") : OWNER,
                             .nombre_emisor = received ? QStringLiteral("PROVEEDORA DE OCCIDENTE SA DE CV")
                                                       : QStringLiteral("ESCUELA KEMPER URGATE SA DE CV"),
                             .rfc_receptor = received ? OWNER : QStringLiteral("CBA910101XY%1").arg(k),
                             .nombre_receptor = received ? QStringLiteral("ESCUELA KEMPER URGATE SA DE CV")
                                                         : clients.at(k % clients.size()),
                             .serie = QStringLiteral("F"),
                             .folio = QString::number(1000 + n),
                             .xml_path = n == 9 ? QDir(store).filePath(QStringLiteral("perdido.xml")) : path});
            }
            // Numbers from 500, 600 and 700 keep these documents clear of the invoices' 1 to 60,
            // so no uuid is used twice.
            insert_cfdi(uow, {.uuid = uuid_of(500 + m),
                              .tipo = QStringLiteral("E"),
                              .fecha = month.addDays(20).toString(Qt::ISODate) + QStringLiteral("T09:00:00"),
                              .total = QStringLiteral("1200.00")});
            // One payroll CFDI a month, marked with tiene_nomina, gives the payroll page rows to
            // show.
            insert_cfdi(uow, {.uuid = uuid_of(600 + m),
                              .tipo = QStringLiteral("N"),
                              .fecha = month.addDays(14).toString(Qt::ISODate) + QStringLiteral("T18:00:00"),
                              .total = QStringLiteral("12500.00"),
                              .rfc_receptor = QStringLiteral("PELJ800101AB1"),
                              .nombre_receptor = QStringLiteral("JOSÉ PÉREZ LÓPEZ"),
                              .tiene_nomina = 1});
        }
        // Instalments on the PPD invoices (k == 1): all paid, half paid or none.
        std::vector<Payment> docs;
        // The PPD invoice of month m has k = 1, so its number is 5m + 2: 2, 7, 12 and so on.
        for (int m = 0; m < 12; ++m) {
            const QString invoice = uuid_of(m * 5 + 2);
            if (m % 3 == 2) continue;
            docs.push_back({.uuid_relacionado = invoice, .imp_pagado = QStringLiteral("11000.00")});
            // 11000 + 50000 is more than the largest PPD total, 25900.50, so these invoices count
            // as paid whatever their month. With 11000 alone roughly half remains open.
            if (m % 3 == 0) docs.push_back({.uuid_relacionado = invoice, .imp_pagado = QStringLiteral("50000.00")});
        }
        // No invoice has number 9999, so this payment refers to a document that is absent from the
        // archive.
        docs.push_back({.uuid_relacionado = uuid_of(9999), .imp_pagado = QStringLiteral("3400.00")});
        // One receipt carries the instalments of all the invoices.
        insert_receipt(uow, uuid_of(700), docs);
        uow.commit();
    }
    void TearDown() override {
        // The window goes first, so the pages are gone before the clock is released.
        window.reset();
        Clock::set_fixed(QDateTime());
        ShellTest::TearDown();
    }

    std::int64_t rfc_id = 0;
    std::unique_ptr<Main> window;
};

TEST_F(PagesScreenshots, EachPageDrawsItsContentAt1400x900) {
    std::vector<PageEntry> entries;
    // Filtering the registry keeps the real builders and refresh functions for the four pages and
    // leaves the others out.
    for (const PageEntry& entry : registered_pages()) {
        if (entry.id == PageId::Inicio || entry.id == PageId::Pagos || entry.id == PageId::Nomina ||
            entry.id == PageId::Alertas)
            entries.push_back(entry);
    }
    window = make_main(rfc_id, std::move(entries));
    window->resize(1400, 900);
    // Must be shown before measuring: isVisible() is false for the children of a hidden window,
    // and the clipping check would then skip everything.
    window->show();
    const QString shots = qEnvironmentVariable("QUILLAN_SHOTS");
    // The result applied, the rows it added are shown (and laid out) by the events that follow.
    const auto settle = [](auto* page) {
        ASSERT_TRUE(wait_until([&] { return !page->refresh_pending(); }));
        // Several rounds, because handling one event can post another, such as a layout request
        // for rows just added.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    };

    auto* home = qobject_cast<HomePage*>(window->page(PageId::Inicio));
    ASSERT_NE(home, nullptr);
    settle(home);
    const QImage line = home->line_view->grab().toImage();
    // The two series are looked for separately; a line that was not drawn would leave its colour
    // almost absent and stay below 200 pixels.
    EXPECT_GT(pixels_like(line, QColor(QStringLiteral("#16a34a"))), 200);
    EXPECT_GT(pixels_like(line, QColor(QStringLiteral("#ef4444"))), 200);
    // Four types, the largest (Ingreso) first, in the lightest of the pie's blues.
    const QImage pie = home->pie_view->grab().toImage();
    // The 60 invoices outweigh 12 credit notes, 12 payrolls and one receipt, so the lightest slice
    // must cover a large area. The dark blue below belongs to a smaller slice and needs only 200
    // pixels.
    EXPECT_GT(pixels_like(pie, QColor(QStringLiteral("#90cfef"))), 2000);
    EXPECT_GT(pixels_like(pie, QColor(QStringLiteral("#092d40"))), 200);
    EXPECT_EQ(clipped_labels(home), "");
    // The cancelled CFDI and the missing backup: two attention rows on show.
    ASSERT_EQ(home->attention_list->count(), 2);
    // The count alone would also accept rows that were created but never shown.
    for (int i = 0; i < home->attention_list->count(); ++i) {
        EXPECT_TRUE(home->attention_list->itemAt(i)->widget()->isVisible());
    }

    // Pairs each page with the name used both for its PNG and in failure messages.
    const std::vector<std::pair<PageId, QString>> pages = {{PageId::Inicio, QStringLiteral("inicio")},
                                                           {PageId::Pagos, QStringLiteral("pagos")},
                                                           {PageId::Nomina, QStringLiteral("nomina")},
                                                           {PageId::Alertas, QStringLiteral("alertas")}};
    for (const auto& [id, name] : pages) {
        SCOPED_TRACE(name.toStdString());
        window->open_page(id);
        QWidget* page = window->page(id);
        // A cast to the wrong type gives null, so at most one of these three waits applies. The
        // home page matches none of them, having settled above.
        if (auto* p = qobject_cast<PaymentsPage*>(page)) settle(p);
        if (auto* p = qobject_cast<PayrollPage*>(page)) settle(p);
        if (auto* p = qobject_cast<AlertsPage*>(page)) settle(p);
        // Pages without a table skip this; elsewhere it catches a page that opened correctly but
        // loaded nothing.
        if (auto* table = page->findChild<QTableView*>()) {
            EXPECT_GT(table->model()->rowCount(), 0);
        }
        EXPECT_EQ(clipped_labels(page), "");
        const QImage image = window->grab().toImage();
        // A page whose minimum size forced the window to grow would fail here.
        EXPECT_EQ(image.size(), QSize(1400, 900));
        if (!shots.isEmpty()) {
            // mkpath also succeeds when the folder is already there, so repeating it for each page
            // does no harm.
            QDir().mkpath(shots);
            EXPECT_TRUE(image.save(QDir(shots).filePath(name + QStringLiteral(".png"))));
        }
    }
}

}  // namespace
}  // namespace quillan::test
