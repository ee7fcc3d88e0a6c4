// The "Comprobantes" page in a real window over a real database: filters, summary, cells, sorting, export
// read back from the workbook, the PDF of the selected CFDI and the actions menu.
#include <algorithm>

#include <QAbstractItemModel>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "core/clock.h"
#include "core/config.h"
#include "core/display.h"
#include "gui/column_chooser.h"
#include "gui/pages/comprobantes_page.h"
#include "gui/toast.h"
#include "ingest/importer.h"
#include "reports/xlsx_reader.h"
#include "support/cfdi_generator.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

// The account under test and its counterpart. The side on which OWNER stands decides the
// direction: as issuer the row counts as "Emitidos", as receiver as "Recibidos".
const QString OWNER = QStringLiteral("EKU9003173C9");
const QString OTHER = QStringLiteral("XAXX010101000");

QStringList items_of(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

// Tests add their rows first, then call open_page, then drive the widgets. Listings arrive from
// another thread, so settle must run between a change that starts a refresh and a read of the
// table or the summary.
class ComprobantesPageTest : public ShellTest {
protected:
    // The clock is pinned before the window exists because the page builds its year list and its
    // preselected year from the current date; with the real date the expected 2025 would change.
    void SetUp() override {
        ShellTest::SetUp();
        // 15 June 2025, 10:00 local time.
        Clock::set_fixed(QDateTime(QDate(2025, 6, 15), QTime(10, 0), Qt::LocalTime).toUTC());
        rfc_id = add_account(OWNER, QStringLiteral("Escuela Kemper Urgate"));
    }
    // The window goes first, while the fixture underneath it is still set up. The null QDateTime
    // takes the place of the pinned instant, so that June 2025 does not reach the next test.
    void TearDown() override {
        window.reset();
        Clock::set_fixed(QDateTime());
        ShellTest::TearDown();
    }

    // Builds a window with this single page. Rows that a test wants to see on opening must be
    // committed before the call. A failed assertion here returns from this helper only, not from
    // the calling test.
    void open_page() {
        window = make_main(rfc_id, {PageEntry{PageId::Comprobantes, build_cfdi, refresh_cfdi}});
        page = qobject_cast<ComprobantesPage*>(window->page(PageId::Comprobantes));
        ASSERT_NE(page, nullptr);
        window->resize(1280, 800);
        window->show();
        page->refresh_cfdi();
        settle();
    }
    // Lets the newest refresh arrive from the listing thread.
    void settle() {
        ASSERT_TRUE(wait_until([&] { return !page->refresh_pending(); }));
    }

    // One cfdi row of the owner; `fields` overrides the defaults.
    static void add(UnitOfWork& uow, const QString& uuid, const QString& fecha,
                    std::map<QString, SqlValue> fields = {}) {
        // emplace leaves an existing key alone, so whatever the caller passed wins over these
        // defaults. A row given tipo "E" keeps it, and the "I" below is ignored.
        fields.emplace(QStringLiteral("rfc_owner"), OWNER);
        fields.emplace(QStringLiteral("uuid"), uuid);
        fields.emplace(QStringLiteral("fecha"), fecha);
        fields.emplace(QStringLiteral("tipo"), QStringLiteral("I"));
        fields.emplace(QStringLiteral("rfc_emisor"), OWNER);
        fields.emplace(QStringLiteral("rfc_receptor"), OTHER);
        fields.emplace(QStringLiteral("total"), QStringLiteral("100.00"));
        fields.emplace(QStringLiteral("moneda"), QStringLiteral("MXN"));
        fields.emplace(QStringLiteral("tipo_cambio"), QStringLiteral("1.000000"));
        fields.emplace(QStringLiteral("estado"), QStringLiteral("LOCAL"));
        add_cfdi(uow, fields);
    }
    // Commits one row in its own transaction, so it is visible to the page and to id_of at once.
    // For many rows use the static overload with one shared UnitOfWork.
    void add(const QString& uuid, const QString& fecha, std::map<QString, SqlValue> fields = {}) {
        UnitOfWork uow;
        add(uow, uuid, fecha, std::move(fields));
        uow.commit();
    }
    std::int64_t id_of(const QString& uuid) {
        UnitOfWork uow;
        // The row must already be committed: the result is dereferenced directly, so the uuid has
        // to exist.
        return *uow.scalar_int("SELECT id FROM cfdi WHERE uuid = ?", {uuid});
    }

    // Reads the cells from top to bottom as displayed, so comparing the result checks the order as
    // well as the set of rows.
    QStringList column(int c) const {
        QStringList out;
        for (int r = 0; r < page->table->rowCount(); ++r) out << page->table->item(r, c)->text();
        return out;
    }
    // Column 2 holds the UUID. An unknown one gives -1, so tests that index the table with the
    // result must use a uuid that is listed.
    int row_of(const QString& uuid) const { return static_cast<int>(column(2).indexOf(uuid)); }
    // The menu entries work on the current row, so setting the current cell is enough to choose a
    // CFDI, whichever column it is in.
    void select(const QString& uuid) { page->table->setCurrentCell(row_of(uuid), 0); }
    QString toast_text() const { return window->toast_frame->message_label->text(); }
    // Runs a menu entry as the user would pick it.
    void trigger(const QString& entry) {
        // Entries are matched by their exact text. trigger() runs the connected code before it
        // returns, which lets the tests look at prompts and toasts straight afterwards.
        for (QAction* a : page->actions_menu->actions()) {
            if (a->text() == entry) return a->trigger();
        }
        ADD_FAILURE() << "no entry " << entry.toStdString();
    }

    std::int64_t rfc_id = 0;
    std::unique_ptr<Main> window;
    // Borrowed from the window and dead once the window is reset.
    ComprobantesPage* page = nullptr;
};

TEST_F(ComprobantesPageTest, LayoutFiltersTableAndMenu) {
    open_page();
    EXPECT_EQ(items_of(page->direction_combo),
              (QStringList{QStringLiteral("Emitidos y recibidos"), QStringLiteral("Emitidos (ventas)"),
                           QStringLiteral("Recibidos (compras)")}));
    EXPECT_EQ(items_of(page->type_combo),
              (QStringList{QStringLiteral("Todos los tipos"), QStringLiteral("Ingreso"),
                           QStringLiteral("Egreso (nota de crédito)"), QStringLiteral("Pago"), QStringLiteral("Nómina"),
                           QStringLiteral("Traslado")}));
    const QStringList years = items_of(page->year_combo);
    EXPECT_EQ(years.front(), QStringLiteral("Todos los años"));
    EXPECT_EQ(years.mid(1, 2), (QStringList{QStringLiteral("2026"), QStringLiteral("2025")}));
    EXPECT_EQ(years.back(), QStringLiteral("2018"));
    EXPECT_EQ(years.size(), 10);
    EXPECT_EQ(page->year_combo->currentText(), QStringLiteral("2025"));
    EXPECT_EQ(page->month_combo->currentText(), QStringLiteral("Todos los meses"));
    EXPECT_EQ(items_of(page->month_combo).mid(1), MONTHS);
    // isVisibleTo asks whether the combo would show if the page did, so the answer does not depend
    // on the state of the window around it.
    EXPECT_FALSE(page->rfc_combo->isVisibleTo(page));
    EXPECT_EQ(page->search_edit->placeholderText(), QStringLiteral("Buscar UUID, RFC, nombre, serie o folio"));
    EXPECT_TRUE(page->search_button->property("primary").toBool());
    EXPECT_EQ(page->actions_button->text(), QStringLiteral("Más acciones ▾"));

    QStringList headers;
    for (int c = 0; c < page->table->columnCount(); ++c) headers << page->table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{QStringLiteral("Fecha"), QStringLiteral("Tipo"), QStringLiteral("UUID"),
                                    QStringLiteral("RFC emisor"), QStringLiteral("Emisor"),
                                    QStringLiteral("RFC receptor"), QStringLiteral("Receptor"), QStringLiteral("Total"),
                                    QStringLiteral("Estado local"), QStringLiteral("Estado SAT"),
                                    QStringLiteral("Cancelable"), QStringLiteral("Última validación")}));
    // Columns 8 and 10 are "Estado local" and "Cancelable", the defaults of the cfdi_table key.
    // Being hidden does not remove their cells, so other tests still read them.
    for (int c = 0; c < 12; ++c) EXPECT_EQ(page->table->isColumnHidden(c), c == 8 || c == 10) << c;
    EXPECT_EQ(page->table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(page->table->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_TRUE(page->table->horizontalHeader()->stretchLastSection());

    QStringList entries;
    for (QAction* a : page->actions_menu->actions()) entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(entries, (QStringList{QStringLiteral("Generar PDF del seleccionado"),
                                    QStringLiteral("Abrir XML del seleccionado"), QStringLiteral("Copiar UUID"),
                                    QStringLiteral("-"), QStringLiteral("Validar estado en el SAT (100 CFDI)"),
                                    QStringLiteral("Abrir carpeta de XML")}));
    // The database has no CFDI here, yet the summary still names the preselected year and prints a
    // zero total instead of staying blank.
    EXPECT_EQ(page->summary_label->text(), QStringLiteral("2025   ·   0 CFDI   ·   Total vigente en MXN: $0.00"));
}

TEST_F(ComprobantesPageTest, FifteenHundredMatchesShowAThousandAndExportAll) {
    {
        // One unit of work for all the rows: 1,500 inserts share a single commit, which must come
        // before open_page.
        UnitOfWork uow;
        // Spreads the rows over the twelve months of 2025, so the default year filter matches them
        // all. For i = 13 the row is U00013, dated 2025-02-10T08:00:13.
        for (int i = 0; i < 1500; ++i) {
            add(uow, QStringLiteral("U%1").arg(i, 5, 10, QLatin1Char('0')),
                QStringLiteral("2025-%1-10T08:00:%2")
                    .arg(i % 12 + 1, 2, 10, QLatin1Char('0'))
                    .arg(i % 60, 2, 10, QLatin1Char('0')));
        }
        uow.commit();
    }
    open_page();
    // The table stops at 1,000 rows, but the count and the total do not: 1,500 rows of 100.00 make
    // the 150,000.00 in the summary.
    EXPECT_EQ(page->table->rowCount(), 1000);
    EXPECT_EQ(page->summary_label->text(),
              QStringLiteral("2025   ·   1,500 CFDI (se muestran los primeros 1,000 de 1,500; Exportar incluye todos)"
                             "   ·   Total vigente en MXN: $150,000.00"));

    const QString out = env.path(QStringLiteral("salida/cfdi.xlsx"));
    // Queues the answer of the save dialog. It has to be there before the click, because the
    // export asks for the target while it runs.
    prompts->files.push_back(out);
    page->export_button->click();
    // Both conditions are needed: no running task alone could also be true before the export has
    // started, and the file alone could exist while it is still being written.
    ASSERT_TRUE(wait_until([&] { return window->tasks_running() == 0 && QFileInfo::exists(out); }));
    ASSERT_EQ(prompts->find(QStringLiteral("save_file")).size(), 1u);
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const XlsxSheet sheet = read_xlsx(file.readAll());
    EXPECT_EQ(sheet.name, QStringLiteral("CFDI"));
    EXPECT_EQ(sheet.cells.at(QStringLiteral("A1")).value, QStringLiteral("UUID"));
    // Row 1 holds the headings, so 1,500 CFDI end at row 1501. The missing A1502 shows that
    // nothing was written twice.
    EXPECT_TRUE(sheet.cells.count(QStringLiteral("A1501")));
    EXPECT_FALSE(sheet.cells.count(QStringLiteral("A1502")));
}

TEST_F(ComprobantesPageTest, FiltersDirectionTypePeriodAndText) {
    // The dates sit on the edges of the filters: the last second of March 2025 against the first
    // of April, and a March of another year for the case that gives a month without a year.
    add(QStringLiteral("MAR23"), QStringLiteral("2023-03-05T10:00:00"));
    add(QStringLiteral("MAR25"), QStringLiteral("2025-03-31T23:59:59"),
        {{QStringLiteral("tipo"), QStringLiteral("E")}});
    add(QStringLiteral("APR25"), QStringLiteral("2025-04-01T00:00:00"),
        {{QStringLiteral("rfc_emisor"), OTHER},
         {QStringLiteral("rfc_receptor"), OWNER},
         {QStringLiteral("nombre_emisor"), QStringLiteral("Peña Comercial")}});
    add(QStringLiteral("DEC24"), QStringLiteral("2024-12-03T12:00:00"),
        {{QStringLiteral("folio"), QStringLiteral("A_77")}});
    open_page();

    // direction and type are positions in their combos, while year and month are looked up as item
    // data, where 0 stands for all years or all months.
    struct Case {
        int direction, type, year, month;
        QString text;
        QStringList uuids;  // newest first
        QString period;
    };
    // The text cases show that the search trims spaces and ignores case: "  peña " finds the
    // issuer "Peña Comercial", and "a_7" finds the folio "A_77".
    const Case cases[] = {
        {0, 0, 2025, 0, {}, {QStringLiteral("APR25"), QStringLiteral("MAR25")}, QStringLiteral("2025")},
        {0, 0, 0, 3, {}, {QStringLiteral("MAR25"), QStringLiteral("MAR23")}, QStringLiteral("Marzo")},
        {0, 0, 2025, 3, {}, {QStringLiteral("MAR25")}, QStringLiteral("Marzo 2025")},
        {0,
         0,
         0,
         0,
         {},
         {QStringLiteral("APR25"), QStringLiteral("MAR25"), QStringLiteral("DEC24"), QStringLiteral("MAR23")},
         QStringLiteral("Todos los periodos")},
        {1,
         0,
         0,
         0,
         {},
         {QStringLiteral("MAR25"), QStringLiteral("DEC24"), QStringLiteral("MAR23")},
         QStringLiteral("Todos los periodos")},
        {2, 0, 0, 0, {}, {QStringLiteral("APR25")}, QStringLiteral("Todos los periodos")},
        {0, 2, 0, 0, {}, {QStringLiteral("MAR25")}, QStringLiteral("Todos los periodos")},
        {0, 0, 0, 0, QStringLiteral("  peña "), {QStringLiteral("APR25")}, QStringLiteral("Todos los periodos")},
        {0, 0, 0, 0, QStringLiteral("a_7"), {QStringLiteral("DEC24")}, QStringLiteral("Todos los periodos")},
    };
    // Every control is set in each round, so no filter is left over from the case before. The
    // combos may start refreshes of their own on the way; Return starts the last one, and settle
    // waits for that.
    for (const Case& c : cases) {
        page->direction_combo->setCurrentIndex(c.direction);
        page->type_combo->setCurrentIndex(c.type);
        page->year_combo->setCurrentIndex(page->year_combo->findData(c.year));
        page->month_combo->setCurrentIndex(page->month_combo->findData(c.month));
        page->search_edit->setText(c.text);
        QTest::keyClick(page->search_edit, Qt::Key_Return);
        settle();
        EXPECT_EQ(column(2), c.uuids) << c.period.toStdString() << " " << c.text.toStdString();
        // The summary opens with the period and the number of matches. The rest of the line is the
        // total, which these cases leave unchecked.
        EXPECT_TRUE(page->summary_label->text().startsWith(
            c.period + QStringLiteral("   ·   ") + QString::number(c.uuids.size()) + QStringLiteral(" CFDI   ·   ")))
            << page->summary_label->text().toStdString();
    }
}

TEST_F(ComprobantesPageTest, CellsTotalsInPesosAndSatStatus) {
    // The lower-case currency is shown as "USD" and the amount stays in dollars in its cell, but
    // the summary adds 100.00 × 17.50 = 1,750.00 pesos.
    add(QStringLiteral("USD"), QStringLiteral("2025-05-01T10:00:00"),
        {{QStringLiteral("moneda"), QStringLiteral("usd")},
         {QStringLiteral("tipo_cambio"), QStringLiteral("17.500000")}});
    // For the code XXX the rate is not applied: the row adds 10.00 to the total and not 10.00 × 20
    // = 200.00, and its cell shows no currency code.
    add(QStringLiteral("XXX"), QStringLiteral("2025-05-02T10:00:00"),
        {{QStringLiteral("moneda"), QStringLiteral("XXX")},
         {QStringLiteral("tipo_cambio"), QStringLiteral("20.000000")},
         {QStringLiteral("total"), QStringLiteral("10.00")}});
    add(QStringLiteral("CANC"), QStringLiteral("2025-05-03T10:00:00"),
        {{QStringLiteral("estado"), QStringLiteral("CANCELADO")},
         {QStringLiteral("total"), QStringLiteral("5000.00")}});
    add(QStringLiteral("NEVER"), QStringLiteral("2025-05-04T10:00:00"),
        {{QStringLiteral("total"), QStringLiteral("0.50")}});
    {
        // The status row refers to the CFDI by its id, so CANC must have been committed before. It
        // is the one row here with a status; the others stand for CFDI that were never checked.
        UnitOfWork uow;
        uow.exec(
            "INSERT INTO cfdi_sat_status (cfdi_id, rfc_owner, uuid, codigo_estatus, estado, previous_estado, "
            "es_cancelable, estatus_cancelacion, validacion_efos, checked_at, status_changed_at, last_error, "
            "consecutive_failures) VALUES (?, ?, 'CANC', '', 'Cancelado', '', 'No cancelable', '', '', "
            "'2025-06-01 18:30:00.000000', NULL, '', 0)",
            {id_of(QStringLiteral("CANC")), OWNER});
        uow.commit();
    }
    open_page();

    // The newest row comes first, and the T of the stored date is shown as a space.
    EXPECT_EQ(column(0).front(), QStringLiteral("2025-05-04 10:00:00"));
    EXPECT_EQ(page->table->item(row_of(QStringLiteral("USD")), 7)->text(), QStringLiteral("$100.00 USD"));
    EXPECT_EQ(page->table->item(row_of(QStringLiteral("XXX")), 7)->text(), QStringLiteral("$10.00"));
    EXPECT_EQ(page->table->item(row_of(QStringLiteral("CANC")), 8)->text(), QStringLiteral("CANCELADO"));
    // 1,750.00 + 10.00 + 0.50; the cancelled 5,000.00 is listed and counted but not added.
    EXPECT_EQ(page->summary_label->text(), QStringLiteral("2025   ·   4 CFDI   ·   Total vigente en MXN: $1,760.50"));

    // A CFDI without a status row gets a wording of its own in columns 9 and 11, while
    // "Cancelable" stays empty because nothing is known about it.
    const int never = row_of(QStringLiteral("NEVER"));
    EXPECT_EQ(page->table->item(never, 9)->text(), QStringLiteral("Sin validar"));
    EXPECT_EQ(page->table->item(never, 10)->text(), QString());
    EXPECT_EQ(page->table->item(never, 11)->text(), QStringLiteral("Pendiente"));
    const QTableWidgetItem* cancelled = page->table->item(row_of(QStringLiteral("CANC")), 9);
    EXPECT_EQ(cancelled->text(), QStringLiteral("Cancelado"));
    EXPECT_EQ(cancelled->foreground().color(), QColor(QStringLiteral("#dc2626")));
    EXPECT_EQ(cancelled->font().weight(), QFont::Bold);
    EXPECT_EQ(page->table->item(row_of(QStringLiteral("CANC")), 10)->text(), QStringLiteral("No cancelable"));
    // Mexico City has no daylight saving time: UTC-6 all year.
    EXPECT_EQ(page->table->item(row_of(QStringLiteral("CANC")), 11)->text(), QStringLiteral("01/06/2025 12:30"));
    // The picture is saved only when the variable is set, and under a relative name, so it lands
    // in the working directory of the test run.
    if (qEnvironmentVariableIsSet("QUILLAN_SCREENSHOTS")) window->grab().save(QStringLiteral("comprobantes_page.png"));
}

TEST_F(ComprobantesPageTest, TotalSortsByNumber) {
    // Sorted as text the totals would read $10.00, $100.00, $9.00. The dates make the default
    // order HUNDRED, NINE, TEN, so neither text order nor the unsorted table can pass for the
    // expected one.
    add(QStringLiteral("TEN"), QStringLiteral("2025-01-01T00:00:00"),
        {{QStringLiteral("total"), QStringLiteral("10.00")}});
    add(QStringLiteral("NINE"), QStringLiteral("2025-01-02T00:00:00"),
        {{QStringLiteral("total"), QStringLiteral("9.00")}});
    add(QStringLiteral("HUNDRED"), QStringLiteral("2025-01-03T00:00:00"),
        {{QStringLiteral("total"), QStringLiteral("100.00")}});
    open_page();
    page->table->sortByColumn(7, Qt::AscendingOrder);
    EXPECT_EQ(column(7), (QStringList{QStringLiteral("$9.00"), QStringLiteral("$10.00"), QStringLiteral("$100.00")}));
    // A refresh keeps the user's sort.
    page->refresh_now();
    // The refresh fills the table again from a listing that is newest first, so this order holds
    // only if the sort on column 7 is applied once more.
    EXPECT_EQ(column(2), (QStringList{QStringLiteral("NINE"), QStringLiteral("TEN"), QStringLiteral("HUNDRED")}));
}

TEST_F(ComprobantesPageTest, ANewerRefreshSupersedesOneStillRunning) {
    // Each year has its own number of rows, two in 2023, one in 2024 and three in 2025, so a row
    // count alone tells whose listing reached the table.
    add(QStringLiteral("A23"), QStringLiteral("2023-01-01T00:00:00"));
    add(QStringLiteral("B23"), QStringLiteral("2023-02-01T00:00:00"));
    add(QStringLiteral("A24"), QStringLiteral("2024-01-01T00:00:00"));
    for (const char* uuid : {"A25", "B25", "C25"}) add(QLatin1String(uuid), QStringLiteral("2025-03-01T00:00:00"));
    open_page();
    ASSERT_EQ(page->table->rowCount(), 3);

    // Every row count the table passes through; 2024's single row must never be one of them.
    std::vector<int> counts;
    const auto record = [&] { counts.push_back(page->table->rowCount()); };
    QObject::connect(page->table->model(), &QAbstractItemModel::rowsInserted, page, record);
    QObject::connect(page->table->model(), &QAbstractItemModel::rowsRemoved, page, record);
    // Changing the combo starts a refresh at once. The next change follows without the event loop
    // running in between, so the 2024 listing is already outdated when it can first be delivered.
    page->year_combo->setCurrentIndex(page->year_combo->findData(2024));
    EXPECT_TRUE(page->refresh_pending());
    page->year_combo->setCurrentIndex(page->year_combo->findData(2023));
    settle();
    EXPECT_EQ(column(2), (QStringList{QStringLiteral("B23"), QStringLiteral("A23")}));
    EXPECT_EQ(page->summary_label->text(), QStringLiteral("2023   ·   2 CFDI   ·   Total vigente en MXN: $200.00"));
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 1), 0);

    // The synchronous refresh fills the table before returning; the listing it superseded is dropped
    // when it arrives, ahead of the next one.
    page->year_combo->blockSignals(true);
    // With the combo's signals blocked, choosing a year starts nothing. That leaves exactly one
    // listing for 2024 on its way, started by hand, when refresh_now reads 2025.
    page->year_combo->setCurrentIndex(page->year_combo->findData(2024));
    page->refresh_cfdi();
    page->year_combo->setCurrentIndex(page->year_combo->findData(2025));
    page->year_combo->blockSignals(false);
    page->refresh_now();
    EXPECT_EQ(page->table->rowCount(), 3);
    // Nothing counts as pending any more, even if the 2024 listing has yet to arrive: what matters
    // is the newest refresh, not whether the thread is idle.
    EXPECT_FALSE(page->refresh_pending());
    // This further refresh makes settle run the event loop, which gives the outdated 2024 listing
    // its chance to arrive. The table must stay at three rows throughout.
    page->refresh_cfdi();
    settle();
    EXPECT_EQ(page->table->rowCount(), 3);
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 1), 0);
}

TEST_F(ComprobantesPageTest, ExportWithNoMatchSaysSoAndAsksNothing) {
    open_page();
    page->export_button->click();
    // The wait also asks for a shown prompt, since the absence of tasks could be seen before the
    // export has begun.
    ASSERT_TRUE(wait_until([&] { return window->tasks_running() == 0 && !prompts->shown.empty(); }));
    const auto boxes = prompts->find(QStringLiteral("information"), QStringLiteral("Exportar"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes.front().text, QStringLiteral("No hay CFDI con los filtros actuales."));
    EXPECT_TRUE(prompts->find(QStringLiteral("save_file")).empty());
}

TEST_F(ComprobantesPageTest, DoubleClickRendersThePdfOfTheSelectedCfdi) {
    CfdiGenerator generator(11, OWNER);
    const GeneratedCfdi g = generator.make('I');
    {
        UnitOfWork uow;
        // A real import, unlike the rows made by add, leaves an XML file on disk for the CFDI. The
        // PDF is made from that file.
        ASSERT_TRUE(ingest::import_xml_file(uow, env.write(QStringLiteral("in/a.xml"), g.xml), OWNER).ok);
    }
    open_page();
    page->year_combo->setCurrentIndex(0);
    settle();
    ASSERT_EQ(page->table->rowCount(), 1);

    // The chosen name has no extension; the file expected below is Factura.pdf, so the page has to
    // add it.
    prompts->files.push_back(env.path(QStringLiteral("salida/Factura")));
    QDir().mkpath(env.path(QStringLiteral("salida")));
    page->table->scrollToTop();
    // Mouse events for a table go to its viewport, and visualItemRect is in the viewport's
    // coordinates. The single click makes the row current before the double click asks for the
    // PDF.
    const QRect cell = page->table->visualItemRect(page->table->item(0, 2));
    QTest::mouseClick(page->table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(page->table->viewport(), Qt::LeftButton, {}, cell.center());

    const auto dialogs = prompts->find(QStringLiteral("save_file"));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs.front().title, QStringLiteral("Guardar representación impresa tipo SAT"));
    const QString pdf = env.path(QStringLiteral("salida/Factura.pdf"));
    // A size limit rather than mere existence, so that an empty file does not pass.
    EXPECT_GE(QFileInfo(pdf).size(), 500);
    EXPECT_EQ(toast_text(), QStringLiteral("PDF generado correctamente."));
    EXPECT_EQ(window->toast_frame->action_button->text(), QStringLiteral("Abrir PDF"));
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());
    EXPECT_TRUE(prompts->find(QStringLiteral("critical")).empty());

    // Cancelling the dialog writes nothing more.
    trigger(QStringLiteral("Generar PDF del seleccionado"));
    // The double click used up the queued file name, so this second dialog comes back as
    // cancelled. It still counts as shown, but the folder keeps its one PDF.
    EXPECT_EQ(prompts->find(QStringLiteral("save_file")).size(), 2u);
    EXPECT_EQ(QDir(env.path(QStringLiteral("salida"))).entryList(QDir::Files).size(), 1);
}

TEST_F(ComprobantesPageTest, SelectionAndFileWarnings) {
    // Three ways for a listed CFDI to fail: its file is missing, its row is deleted later, or its
    // file is there but its tags do not match.
    add(QStringLiteral("NOFILE"), QStringLiteral("2025-02-01T00:00:00"),
        {{QStringLiteral("xml_path"), QStringLiteral("/nonexistent/NOFILE.xml")}});
    add(QStringLiteral("GONE"), QStringLiteral("2025-02-02T00:00:00"));
    add(QStringLiteral("BAD"), QStringLiteral("2025-02-03T00:00:00"),
        {{QStringLiteral("xml_path"), env.write(QStringLiteral("bad.xml"), QByteArrayLiteral("<a><b></a>"))}});
    open_page();
    {
        // The row is deleted only after the page has loaded, so the table still offers a CFDI that
        // the database no longer has.
        UnitOfWork uow;
        uow.exec("DELETE FROM cfdi WHERE uuid = 'GONE'");
        uow.commit();
    }

    struct Case {
        QString select;  // empty: no current row
        QString entry;
        QString title, text;
    };
    // With no current row, the XML entry is expected to give the same box as the PDF entry, title
    // included. For BAD only the start of the text is given, because the parser's own message
    // follows it.
    const Case cases[] = {
        {QString(), QStringLiteral("Generar PDF del seleccionado"), QStringLiteral("Generar PDF"),
         QStringLiteral("Seleccione un CFDI en la tabla de Comprobantes.")},
        {QStringLiteral("GONE"), QStringLiteral("Generar PDF del seleccionado"), QStringLiteral("Generar PDF"),
         QStringLiteral("El CFDI seleccionado ya no se encuentra en la base local.")},
        {QStringLiteral("NOFILE"), QStringLiteral("Generar PDF del seleccionado"), QStringLiteral("Generar PDF"),
         QStringLiteral("No se localizó el XML físico de este CFDI.")},
        {QStringLiteral("BAD"), QStringLiteral("Generar PDF del seleccionado"), QStringLiteral("Generar PDF"),
         QStringLiteral("No se pudo leer el XML.\n\nXmlError: ")},
        {QStringLiteral("NOFILE"), QStringLiteral("Abrir XML del seleccionado"), QStringLiteral("XML"),
         QStringLiteral("No se localizó el archivo XML de este CFDI.")},
        {QString(), QStringLiteral("Abrir XML del seleccionado"), QStringLiteral("Generar PDF"),
         QStringLiteral("Seleccione un CFDI en la tabla de Comprobantes.")},
    };
    for (const Case& c : cases) {
        if (c.select.isEmpty()) {
            // Clears the current cell, which would otherwise stay on the row of the case before.
            page->table->setCurrentCell(-1, -1);
        } else {
            select(c.select);
        }
        // Emptied in each round so that the count of one below covers this entry alone.
        prompts->shown.clear();
        trigger(c.entry);
        ASSERT_EQ(prompts->shown.size(), 1u) << c.text.toStdString();
        EXPECT_EQ(prompts->shown.front().kind, QStringLiteral("warning"));
        EXPECT_EQ(prompts->shown.front().title, c.title);
        EXPECT_TRUE(prompts->shown.front().text.startsWith(c.text)) << prompts->shown.front().text.toStdString();
    }

    // An empty UUID cell cannot be looked up.
    select(QStringLiteral("NOFILE"));
    // Only the cell is emptied; the database row is intact. The warning therefore shows that the
    // page takes the UUID from the table's text.
    page->table->item(page->table->currentRow(), 2)->setText(QString());
    prompts->shown.clear();
    trigger(QStringLiteral("Generar PDF del seleccionado"));
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown.front().text, QStringLiteral("No se pudo identificar el UUID del CFDI seleccionado."));
}

TEST_F(ComprobantesPageTest, CopyUuidOpenTheFolderOfThePeriodAndStartTheStatusCheck) {
    add(QStringLiteral("COPY-ME"), QStringLiteral("2025-02-01T00:00:00"));
    open_page();

    trigger(QStringLiteral("Copiar UUID"));  // no current row: nothing happens
    EXPECT_NE(toast_text(), QStringLiteral("UUID copiado al portapapeles."));
    select(QStringLiteral("COPY-ME"));
    trigger(QStringLiteral("Copiar UUID"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("COPY-ME"));
    EXPECT_EQ(toast_text(), QStringLiteral("UUID copiado al portapapeles."));
    EXPECT_EQ(window->toast_frame->hide_timer.interval(), 2500);

    // Index 3 is March, because index 0 means all months. With the year still at 2025 the folder
    // becomes 2025/03-Marzo below the owner's RFC.
    page->month_combo->setCurrentIndex(3);
    trigger(QStringLiteral("Abrir carpeta de XML"));
    EXPECT_TRUE(QFileInfo(QDir(config::xml_dir()).filePath(OWNER + QStringLiteral("/2025/03-Marzo"))).isDir());
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());

    // The status check is the window's: forced, at most 100 CFDI.
    std::vector<std::pair<bool, int>> started;
    // Replaces the window's hook with a recorder, so the entry is tested up to its arguments and
    // no status check is started.
    window->hooks().start_cfdi_status_monitor = [&](bool force, int limit) { started.emplace_back(force, limit); };
    trigger(QStringLiteral("Validar estado en el SAT (100 CFDI)"));
    EXPECT_EQ(started, (std::vector<std::pair<bool, int>>{{true, 100}}));
}

}  // namespace
}  // namespace quillan::test
