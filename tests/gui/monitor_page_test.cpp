// The "Estado ante el SAT" page on the real window: counters, tables, the batch against the loopback SAT on
// its own thread, the cancellation alert, the Comprobantes entry, and quitting during a batch (as a process).
#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTimer>
#include <QUuid>
#include <cstdio>
#include <optional>

#include "core/clock.h"
#include "core/db.h"
#include "gui/cell_table_model.h"
#include "gui/pages/comprobantes_page.h"
#include "gui/pages/monitor_page.h"
#include "gui/toast.h"
#include "gui/widgets.h"
#include "support/sat_simulator.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

// Each test writes its CFDI and request rows, scripts the simulator's answers, and only then opens
// the window and drives the page through its button, its timer entry or a menu action. Starting a
// batch returns at once while a worker goes on, so tests wait for the page's running flag to drop
// before reading labels, table cells, tray messages and recorded prompts. Rows come before open()
// because its refresh is what first brings them into the counters. The quit case cannot be judged
// from inside, so it starts this same executable again with a filter that selects one disabled
// test.
const QString OWNER = QStringLiteral("EKU9003173C9");
const QString OTHER = QStringLiteral("XAXX010101000");

// The same string goes into the CFDI row, its status row and the simulator's table, and comes back
// in alerts, so it is spelled one way throughout.
QString new_uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// The fixture owns the simulator and the window, while the page belongs to the window and is only
// borrowed. A test that destroys the window early must clear page as well.
class MonitorPageTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // The account has the same RFC that add() writes as rfc_owner, which ties the seeded rows
        // to the account the window opens with.
        rfc_id = add_account(OWNER, QStringLiteral("EMPRESA DE PRUEBA"));
        // Running before any window exists, so a test can script answers and faults ahead of
        // open().
        sim = std::make_unique<SatSimulator>();
    }
    void TearDown() override {
        // A test that stopped at a failed assertion may leave a batch running; it is waited for
        // while the page still exists. The page is null when open() never ran or the test
        // destroyed the window itself.
        if (page) wait_idle();
        window.reset();
        // The simulator goes after the window, so it is still there to answer for as long as the
        // page lives.
        sim.reset();
        ShellTest::TearDown();
    }
    void open(bool tray = false, bool with_cfdi_page = false) {
        std::vector<PageEntry> pages = stand_in_pages({QStringLiteral("Inicio")});
        // The entry is taken from the application's own registry, so the page is built as it is in
        // the program; Comprobantes joins only for the test that needs its menu.
        for (const PageEntry& entry : registered_pages()) {
            if (entry.id == PageId::Estado || (with_cfdi_page && entry.id == PageId::Comprobantes))
                pages.push_back(entry);
        }
        window = make_main(rfc_id, std::move(pages), tray);
        window->resize(1280, 860);
        window->show();
        page = qobject_cast<MonitorPage*>(window->page(PageId::Estado));
        ASSERT_NE(page, nullptr);
        // The pause is set to zero to keep batches quick. A test's own adjust runs after that and
        // so has the last word.
        page->adjust_batch = [this](status::BatchOptions& o) {
            o.pause = std::chrono::milliseconds(0);
            if (adjust) adjust(o);
        };
        window->go_module(MONITOR_PAGE_TITLE);
        // An explicit refresh, so that the counters and tables show the rows seeded so far before
        // the test reads them.
        page->refresh_monitor();
    }
    // Needs a page, so open() must have run. The limit is two minutes, far above the 1.5 second
    // delays used below, and reaching it is a test failure.
    void wait_idle() {
        ASSERT_TRUE(wait_until([this] { return !page->cfdi_status_worker_running; }, 120000));
    }
    // A CFDI of the owner; with `estado`, a status row as if checked `hours_ago`.
    QString add(std::optional<QString> estado = std::nullopt, int hours_ago = 1,
                const QString& last_error = QString()) {
        const QString uuid = new_uuid();
        UnitOfWork uow;
        add_cfdi(uow, {{QStringLiteral("rfc_owner"), OWNER},
                       {QStringLiteral("uuid"), uuid},
                       {QStringLiteral("rfc_emisor"), OWNER},
                       {QStringLiteral("rfc_receptor"), OTHER},
                       {QStringLiteral("total"), QStringLiteral("116.00")},
                       {QStringLiteral("estado"), QStringLiteral("LOCAL")}});
        // Read before the status insert below, which would replace it with its own row id.
        const std::int64_t id = uow.last_insert_id();
        // No value and an empty string differ: without a value there is no status row and the CFDI
        // counts as never checked, while an empty string makes a row with a blank estado, as a
        // failed first query leaves.
        if (estado) {
            // The check time is counted back from now, so hours_ago = 20 gives a row checked 72000
            // seconds ago. A non-empty last_error also sets consecutive_failures to 1, which keeps
            // the two columns consistent.
            uow.exec(
                "INSERT INTO cfdi_sat_status (cfdi_id, rfc_owner, uuid, codigo_estatus, estado, "
                "previous_estado, "
                "es_cancelable, estatus_cancelacion, validacion_efos, checked_at, status_changed_at, "
                "last_error, "
                "consecutive_failures) VALUES (?, ?, ?, 'S - Comprobante obtenido satisfactoriamente.', ?, "
                "'', "
                "'Cancelable sin aceptación', '', '200', ?, NULL, ?, ?)",
                {id, OWNER, uuid, *estado, db_timestamp(QDateTime::currentDateTimeUtc().addSecs(-3600LL * hours_ago)),
                 last_error, last_error.isEmpty() ? 0 : 1});
        }
        // Committed before returning, so that the page and the batch's thread can see the row on
        // their own connections.
        uow.commit();
        return uuid;
    }
    // Requests differ only in status; all of them share one period, which is the one the table
    // test expects to see formatted.
    void add_request(const QString& status) {
        UnitOfWork uow;
        uow.exec(
            "INSERT INTO download_requests (rfc_id, requested_by, direction, date_from, date_to, "
            "sat_request_id, "
            "status, sat_message, created_at, updated_at) VALUES (?, ?, 'RECIBIDOS', '2026-05-01', "
            "'2026-05-31', "
            "'A1B2C3D4-0000-4000-8000-000000000001', ?, '', '2026-06-01 10:00:00.000000', "
            "'2026-06-01 10:00:00.000000')",
            {rfc_id, admin.id, status});
        uow.commit();
    }
    // The answer is stored under the uuid, and the fields other than estado keep the defaults of
    // StatusEntry.
    void sat_says(const QString& uuid, const QString& estado) {
        satsim::StatusEntry e;
        e.estado = estado;
        (*sim)->set_status(uuid, e);
    }
    // Reads the display role, that is, the text the user sees and not the value stored behind it.
    static QString cell(QTableView* t, int r, int c) { return t->model()->index(r, c).data().toString(); }
    static int rows(QTableView* t) { return t->model()->rowCount(); }
    QString toast_text() const { return window->toast_frame->message_label->text(); }

    std::int64_t rfc_id = 0;
    std::unique_ptr<SatSimulator> sim;
    std::unique_ptr<Main> window;
    // Owned by the window; null before open().
    MonitorPage* page = nullptr;
    // Optional per-test change to a batch's options, applied when the batch asks for them.
    std::function<void(status::BatchOptions&)> adjust;
};

// Six CFDI are seeded: four have a status row and two have none. That gives 6 local and 2 pending,
// and the four rows split into 2 vigentes, 1 cancelled and 1 failure.
TEST_F(MonitorPageTest, CountersAndTables) {
    add(QStringLiteral("Vigente"), 3);
    add(QStringLiteral("Vigente"), 20);  // due again, but not pending: it has been checked
    // Lower case on purpose: the counter and the red cell must recognise the state whatever its
    // case.
    const QString cancelled = add(QStringLiteral("cancelado"), 2);
    add(QString(), 0, QStringLiteral("ReadTimeout: sin respuesta"));  // failed first query: empty estado
    add();
    add();
    // The first two count as in process, DESCARGADA as done and ERROR as an error, so the classes
    // add up to 4 of the 5 requests.
    for (const char* s : {"SOLICITADA", "EN_PROCESO", "DESCARGADA", "TERMINADA_SIN_PAQUETES", "ERROR"}) {
        add_request(QString::fromLatin1(s));
    }
    open();
    const auto value = [](Card* c) { return c->value_label->text(); };
    EXPECT_EQ(value(page->requests_card), QStringLiteral("5"));
    EXPECT_EQ(value(page->in_process_card), QStringLiteral("2"));
    EXPECT_EQ(value(page->done_card), QStringLiteral("1"));  // "TERMINADA_SIN_PAQUETES" is in no class
    EXPECT_EQ(value(page->errors_card), QStringLiteral("1"));
    EXPECT_EQ(value(page->local_card), QStringLiteral("6"));
    EXPECT_EQ(value(page->vigentes_card), QStringLiteral("2"));
    EXPECT_EQ(value(page->cancelados_card), QStringLiteral("1"));
    EXPECT_EQ(value(page->pending_card), QStringLiteral("2"));
    EXPECT_EQ(value(page->failures_card), QStringLiteral("1"));

    // Only CFDI with a status row are listed. Their ages are 0, 2, 3 and 20 hours, so the failed
    // one comes first and the cancelled one second.
    ASSERT_EQ(rows(page->status_table), 4);
    EXPECT_EQ(cell(page->status_table, 0, 1), QStringLiteral("SIN ESTADO"));  // latest check first
    EXPECT_EQ(cell(page->status_table, 0, 7), QStringLiteral("ReadTimeout: sin respuesta"));
    EXPECT_EQ(cell(page->status_table, 1, 0), cancelled);
    EXPECT_EQ(page->status_model->cell(1, 1).color, QColor(QStringLiteral("#dc2626")));
    EXPECT_TRUE(page->status_model->cell(1, 1).bold);

    ASSERT_EQ(rows(page->requests_table), 5);
    EXPECT_EQ(cell(page->requests_table, 0, 1), OWNER);
    EXPECT_EQ(cell(page->requests_table, 0, 3), QStringLiteral("01/05/2026 → 31/05/2026"));
    // The filter leaves the SOLICITADA and EN_PROCESO requests in the table, but the counter above
    // keeps describing all five.
    page->only_pending_check->setChecked(true);
    EXPECT_EQ(rows(page->requests_table), 2);
    EXPECT_EQ(value(page->requests_card), QStringLiteral("5"));

    page->grab().save(env.path(QStringLiteral("monitor_page.png")));
    // The picture in the test's own folder is always written; the variable adds a copy somewhere
    // it can be looked at.
    if (qEnvironmentVariableIsSet("QUILLAN_SCREENSHOT_DIR")) {
        page->grab().save(qEnvironmentVariable("QUILLAN_SCREENSHOT_DIR") + QStringLiteral("/monitor_page.png"));
    }
}

// The single delayed answer of 1.5 seconds holds the batch open long enough for the second press
// and the timer tick to meet it running.
TEST_F(MonitorPageTest, TheButtonRunsABatchAndASecondPressIsRefusedMeanwhile) {
    const QString a = add();
    const QString b = add(QStringLiteral("Vigente"), 1);
    sat_says(a, QStringLiteral("Vigente"));
    sat_says(b, QStringLiteral("Vigente"));
    (*sim)->add_fault({QStringLiteral("consulta"), QStringLiteral("delay"), 1500, {}, 1, {}});
    open();
    page->validate_button->click();
    EXPECT_TRUE(page->cfdi_status_worker_running);
    EXPECT_FALSE(page->validate_button->isEnabled());
    // The 100 is the size limit of the batch, not a count of what was found; there are only two
    // CFDI here.
    EXPECT_EQ(toast_text(), QStringLiteral("Validando 100 CFDI contra el SAT en segundo plano…"));
    // A parentless thread is not deleted along with the page. Qt aborts the process when a QThread
    // object is destroyed while it still runs, which the quit test relies on not happening.
    EXPECT_EQ(page->cfdi_status_thread->parent(), nullptr);
    // click() does nothing on a disabled button, so without this line the refusal would not be
    // reached.
    page->validate_button->setEnabled(true);  // a press in the middle, as the Comprobantes entry would
    page->validate_button->click();
    EXPECT_EQ(toast_text(), QStringLiteral("La validación contra el SAT ya está en curso."));
    page->maybe_cfdi_status_monitor();  // a timer tick meanwhile: silently skipped
    wait_idle();
    // Both are consulted, though one was checked an hour ago: the button forces a batch where the
    // timer would pass over it. The refused press and the tick have left no trace in the totals.
    EXPECT_EQ(page->progress_label->text(),
              QStringLiteral("Último lote: 2 consultados · 2 vigentes · 0 cancelados · 0 fallos"));
    EXPECT_TRUE(page->validate_button->isEnabled());
    EXPECT_EQ(rows(page->status_table), 2);
    // The CFDI that had never been checked now has a status row and so is no longer pending.
    EXPECT_EQ(page->pending_card->value_label->text(), QStringLiteral("0"));
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());
}

TEST_F(MonitorPageTest, TwelveCancellationsAreAnnouncedWithTenUuidsAndTheRestCounted) {
    std::vector<QString> uuids;
    for (int i = 0; i < 12; ++i) {
        // Ages run from 13 to 24 hours, enough for a timer batch to take them all, and the last
        // one added has the oldest check.
        uuids.push_back(add(QStringLiteral("Vigente"), 13 + i));
        sat_says(uuids.back(), QStringLiteral("Cancelado"));
    }
    open(true);
    std::vector<std::pair<QString, QString>> tray;
    // Connected before the batch starts, so an alert sent at its end is certain to be caught.
    QObject::connect(window.get(), &Main::tray_message_shown,
                     [&](const QString& title, const QString& text) { tray.emplace_back(title, text); });
    page->maybe_cfdi_status_monitor();
    wait_idle();
    ASSERT_EQ(tray.size(), 1u);
    EXPECT_EQ(tray[0].first, QStringLiteral("Alerta CFDI cancelado"));
    const QStringList lines = tray[0].second.split(QLatin1Char('\n'));
    // One heading, ten uuids and one closing line: 1 + 10 + 1 = 12, which only happens to equal
    // the number of CFDI. The closing line counts the remaining 12 - 10 = 2.
    ASSERT_EQ(lines.size(), 12);
    EXPECT_EQ(lines.front(), QStringLiteral("El SAT reportó 12 CFDI que cambiaron a CANCELADO:"));
    EXPECT_EQ(lines.back(), QStringLiteral("… y 2 más"));
    // Least recently checked first: the oldest checks are the ones listed.
    EXPECT_EQ(lines[1], uuids[11]);
    // One box for the whole batch and not one for each CFDI, with the tray's text followed by a
    // pointer to the alerts module.
    const auto boxes = prompts->find(QStringLiteral("warning"), QStringLiteral("Alerta · CFDI cancelado"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, tray[0].second + QStringLiteral("\n\nRevise el módulo Alertas fiscales."));
    // The counter has moved without the test asking for a refresh, so the end of a batch updates
    // the page.
    EXPECT_EQ(page->cancelados_card->value_label->text(), QStringLiteral("12"));
}

// An empty selection has to go through the same ending as a full one, or the running flag would
// stay up and block later batches.
TEST_F(MonitorPageTest, ABatchWithNothingDueStillEnds) {
    add(QStringLiteral("Vigente"), 1);  // checked an hour ago: a timer batch has nothing to do
    open();
    page->maybe_cfdi_status_monitor();
    wait_idle();
    EXPECT_EQ(page->progress_label->text(),
              QStringLiteral("Último lote: 0 consultados · 0 vigentes · 0 cancelados · 0 fallos"));
    // The simulator records what reaches it, so an empty list proves that no query was sent.
    EXPECT_TRUE((*sim)->received().empty());
}

status::StatusChange change(const QString& uuid, const QString& from, const QString& to) {
    status::StatusChange c;
    c.uuid = uuid;
    c.from = from;
    c.to = to;
    return c;
}

// Covers the text alone, without a page. A change away from Cancelado yields no alert, and the
// spaces and lower case in " cancelado " do not hide a real one; in the mixed list only A is
// named.
TEST(CancellationAlert, OnlyChangesToCancelledCount) {
    EXPECT_FALSE(
        cancellation_alert({change(QStringLiteral("A"), QStringLiteral("Cancelado"), QStringLiteral("Vigente"))}));
    const auto text =
        cancellation_alert({change(QStringLiteral("A"), QStringLiteral("Vigente"), QStringLiteral(" cancelado ")),
                            change(QStringLiteral("B"), QStringLiteral("Cancelado"), QStringLiteral("Vigente"))});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, QStringLiteral("El SAT reportó 1 CFDI que cambiaron a CANCELADO:\nA"));
}

TEST_F(MonitorPageTest, TheComprobantesEntryForcesABatchAndAFailureIsShown) {
    const QString a = add(QStringLiteral("Vigente"), 1);  // checked an hour ago: only a forced batch takes it
    sat_says(a, QStringLiteral("Vigente"));
    (*sim)->add_fault({QStringLiteral("consulta"), QStringLiteral("soap_fault"), 0, {}, 1, {}});
    open(false, true);
    auto* cfdi_page = qobject_cast<ComprobantesPage*>(window->page(PageId::Comprobantes));
    ASSERT_NE(cfdi_page, nullptr);
    // The entry is found by its visible text. If the text changed nothing would be triggered, and
    // the running check below would fail.
    for (QAction* action : cfdi_page->actions_menu->actions()) {
        if (action->text() == QStringLiteral("Validar estado en el SAT (100 CFDI)")) action->trigger();
    }
    EXPECT_TRUE(page->cfdi_status_worker_running);
    wait_idle();
    // A query that ends in a fault counts as a failure and not as consulted, hence 0 and 1.
    EXPECT_EQ(page->progress_label->text(),
              QStringLiteral("Último lote: 0 consultados · 0 vigentes · 0 cancelados · 1 fallos"));
    window->go_module(MONITOR_PAGE_TITLE);
    page->refresh_monitor();
    EXPECT_EQ(page->failures_card->value_label->text(), QStringLiteral("1"));
    EXPECT_TRUE(cell(page->status_table, 0, 7).startsWith(QStringLiteral("HttpError: El SAT no devolvió un Acuse")));

    // A batch that cannot even record a failure ends there, says so and lets the user try again.
    {
        // The CFDI already has a status row, so recording another failure means an update, which
        // the trigger aborts. The block ends the transaction before the batch needs the database.
        UnitOfWork uow;
        uow.exec(
            "CREATE TRIGGER refuse_status BEFORE UPDATE ON cfdi_sat_status "
            "BEGIN SELECT RAISE(ABORT, 'base de datos no disponible'); END");
        uow.commit();
    }
    (*sim)->add_fault({QStringLiteral("consulta"), QStringLiteral("soap_fault"), 0, {}, 1, {}});
    page->validate_button->click();
    wait_idle();
    EXPECT_TRUE(page->progress_label->text().startsWith(QStringLiteral("No se pudo consultar al SAT: ")));
    EXPECT_TRUE(page->progress_label->text().contains(QStringLiteral("base de datos no disponible")))
        << page->progress_label->text().toStdString();
    // The error path must release the button too, since a batch that died would otherwise leave it
    // disabled.
    EXPECT_TRUE(page->validate_button->isEnabled());
}

// Run by QuittingDuringABatchEndsTheProcessCleanly in a process of its own: the real event loop, a batch of
// five slow answers, and "Salir" as soon as the first CFDI is done.
TEST_F(MonitorPageTest, DISABLED_QuitDuringBatchChild) {
    // None of the five has been checked before. The delay below has a repeat count of -1 and so
    // applies to each answer, leaving the batch about 1.5 seconds per CFDI.
    for (int i = 0; i < 5; ++i) sat_says(add(), QStringLiteral("Vigente"));
    (*sim)->add_fault({QStringLiteral("consulta"), QStringLiteral("delay"), 1500, {}, -1, {}});
    open(true);
    QObject::connect(page, &QObject::destroyed, [] { std::printf("page destroyed\n"); });
    bool quit_asked = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The label is polled every 20 ms, and the flag makes sure that quitting is asked for once
        // even if the text is still there at the next tick.
        if (!quit_asked && page->progress_label->text().startsWith(QStringLiteral("Validando 1/5"))) {
            quit_asked = true;
            window->quit_completely();
        }
    });
    poll.start(20);
    page->start_cfdi_status_monitor(true, 100);
    QCoreApplication::exec();
    ASSERT_TRUE(quit_asked);
    EXPECT_TRUE(page->cfdi_status_worker_running);  // the loop ended while the batch was still going
    // Cleared before the window goes, because TearDown would otherwise wait on a page that has
    // been freed.
    page = nullptr;
    window.reset();
    // The parent process reads this line to learn how far the batch got.
    std::printf("queries %d\n", static_cast<int>((*sim)->received().size()));
}

TEST(MonitorQuit, QuittingDuringABatchEndsTheProcessCleanly) {
    QProcess child;
    // Qt writes its warnings to stderr and the test results go to stdout; merged, one text holds
    // both for the checks below.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=MonitorPageTest.DISABLED_QuitDuringBatchChild"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // A filter that matches nothing also exits with 0, so the count of passed tests proves that
    // the child test really ran.
    EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("Destroyed while thread"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("page destroyed"))) << out.toStdString();
    // The batch stopped between CFDI instead of running to its end.
    static const QRegularExpression queries(QStringLiteral("queries (\\d+)"));
    const QRegularExpressionMatch m = queries.match(out);
    ASSERT_TRUE(m.hasMatch()) << out.toStdString();
    EXPECT_LT(m.captured(1).toInt(), 5);
}

}  // namespace
}  // namespace quillan::test
