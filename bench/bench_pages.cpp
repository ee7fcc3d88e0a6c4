// The home, PPD payments, payroll and fiscal alerts pages over a large archive (200,000 CFDI, 50,000
// payment documents, every CFDI with its XML file on disk). For each page:
//   bg     what its refresh computes on the page's listing thread (queries, rules, file checks, the
//          table's cells), against
//   floor  the same SQL statements stepped through alone, reading nothing;
//   gui    what the GUI thread does with the result on the real page of the real window (cards, rows
//          swapped in, charts built) including one paint, and what posting a refresh costs it.
//
//   bench_pages [--cfdi=N] [--payments=N] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "gui/main_window.h"
#include "gui/page_registry.h"
#include "gui/pages/alerts_page.h"
#include "gui/pages/home_page.h"
#include "gui/pages/payments_page.h"
#include "gui/pages/payroll_page.h"
#include "pages/fiscal_alerts.h"
#include "pages/home.h"
#include "pages/payments.h"
#include "security/accounts.h"
#include "support/temp_env.h"

namespace {

using namespace quillan;

// The RFC written as rfc_owner on every generated CFDI and on account 1. The page functions and
// the floor's statements filter by this same value, so both sides of a ratio cover the same rows.
const QString OWNER = QStringLiteral("EKU9003173C9");
// Both sizes are read when archive() is first called, so main has to parse the options before
// that; changing them later has no effect on the tables already filled.
int g_cfdi = 200000;
int g_payments = 50000;
// Fastest run in milliseconds, keyed by benchmark name ("bg/home", "floor/home", "gui/home",
// "post"). Zero or a missing key means not measured.
std::map<std::string, double> g_best_ms;
// Size of the last background result, keyed by the bare page name without the "bg/" prefix.
std::map<std::string, std::size_t> g_rows;

// Eight years up to this one. Of every ten CFDI: a credit note, a payment receipt, a payroll receipt and
// seven invoices, two of them PPD; a fifth received, 5 % in dollars, 2 % cancelled. The payment documents
// belong to the receipts and refer to PPD invoices (2 % to invoices the archive lacks).
void fill_archive(UnitOfWork& db, const QString& store, int count, int payments, int last_year) {
    // The id is fixed at 1 because the download requests below and find_rfc_account() in Archive
    // refer to the account by that number.
    db.exec(
        "INSERT INTO rfc_accounts (id, rfc, name, cer_path, key_path, encrypted_passphrase, active, created_at) "
        "VALUES (1, ?, 'EMPRESA DE PRUEBAS', '', '', '', 1, '2025-01-01 00:00:00.000000')",
        {OWNER});
    // Each column is arithmetic on the row number i, so every run builds the same rows for a given
    // year. For i = 27: type I (27 % 10 = 7), USD (27 % 20 = 7), issued by OWNER to CLI000027BB7,
    // month 4, day 28, 03:27, three years before last_year, total 143.27, UUID
    // 0000001B-0000-4000-8000-000000000027. Days stop at 28 so that each date exists in every
    // month. The recursion emits its first row unconditionally, so a count of 0 still gives one
    // CFDI.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
        "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
        "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
        "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
        "SELECT ?, printf('%08X-0000-4000-8000-%012d', i, i), 'A', CAST(i AS TEXT), "
        "printf('%04d-%02d-%02dT%02d:%02d:00', ? - i % 8, 1 + i % 12, 1 + i % 28, i % 24, i % 60), "
        "CASE i % 10 WHEN 0 THEN 'E' WHEN 1 THEN 'P' WHEN 2 THEN 'N' ELSE 'I' END, '4.0', "
        "CASE WHEN i % 5 = 0 THEN printf('PRO%06dAA%d', i % 5000, i % 10) ELSE ? END, "
        "printf('Proveedor %d, S.A. de C.V.', i % 5000), "
        "CASE WHEN i % 5 = 0 THEN ? ELSE printf('CLI%06dBB%d', i % 5000, i % 10) END, "
        "printf('Cliente %d', i % 5000), printf('%d.%02d', 100 + i % 9000, i % 100), 0, "
        "printf('%d.%02d', 116 + i % 9000, i % 100), CASE WHEN i % 20 = 7 THEN 'USD' ELSE 'MXN' END, "
        "CASE WHEN i % 20 = 7 THEN '17.500000' ELSE '1.000000' END, "
        "CASE WHEN i % 10 IN (3, 4) THEN 'PPD' ELSE 'PUE' END, '03', 'G03', "
        "printf('%d.%02d', 16 + i % 1000, i % 100), 0, 0, 0, 0, 0, 0, "
        "CASE WHEN i % 10 = 1 THEN 1 ELSE 0 END, CASE WHEN i % 10 = 2 THEN 1 ELSE 0 END, 0, "
        "CASE WHEN i % 50 = 5 THEN 'CANCELADO' ELSE 'VIGENTE' END, "
        "? || printf('/%03d/%08X.xml', i / 1000, i), '', '2025-02-01 10:00:00.000000' FROM n",
        {count, OWNER, last_year, OWNER, OWNER, store});
    // One CFDI in ten is a payment receipt. The minimum of 1 keeps the modulus below from being
    // zero, which SQLite would evaluate to NULL.
    const int receipts = std::max(1, count / 10);
    // This relies on the CFDI ids being equal to i, which holds because they were inserted in
    // order into an empty table. Receipts are the ids ending in 1, hence 10 * (j % receipts) + 1;
    // PPD invoices end in 3 or 4, hence the + 3 + j % 2. For j = 1 with 20,000 receipts, the
    // document belongs to CFDI 11 and pays CFDI 74, whose UUID starts with 0000004A. Changing the
    // type or PPD rule above means changing these offsets too.
    db.exec(
        "WITH RECURSIVE n(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM n WHERE j < ?) "
        "INSERT INTO payment_details (cfdi_id, fecha_pago, forma_pago, moneda, monto, uuid_relacionado, "
        "num_parcialidad, imp_saldo_ant, imp_pagado, imp_saldo_insoluto) "
        "SELECT 10 * (j % ?) + 1, printf('%04d-%02d-%02dT10:00:00', ? - j % 8, 1 + j % 12, 1 + j % 28), '03', "
        "'MXN', printf('%d.00', 200 + j % 900), "
        "CASE WHEN j % 50 = 0 THEN printf('FFFFFFFF-0000-4000-8000-%012d', j) "
        "ELSE printf('%08X-0000-4000-8000-%012d', 10 * ((j * 7) % ?) + 3 + j % 2, "
        "10 * ((j * 7) % ?) + 3 + j % 2) END, "
        "CAST(1 + j % 3 AS TEXT), 0, CASE WHEN j % 4 = 0 THEN 0 ELSE printf('%d.00', 50 + j % 500) END, 0 FROM n",
        {payments, receipts, last_year, receipts, receipts});
    // Two hundred requests, fifty in each of the four states, so that the home page's count by
    // status has rows to group.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO download_requests (rfc_id, requested_by, direction, date_from, date_to, sat_request_id, "
        "status, sat_message, created_at, updated_at) SELECT 1, 1, 'RECIBIDOS', '2025-01-01', '2025-01-31', "
        "printf('%08x-aaaa-bbbb-cccc-%012d', i, i), "
        "CASE i % 4 WHEN 0 THEN 'DESCARGADA' WHEN 1 THEN 'EN_PROCESO' WHEN 2 THEN 'ERROR' ELSE "
        "'TERMINADA_SIN_PAQUETES' END, 'Solicitud Aceptada', '2025-01-01 00:00:00.000000', "
        "'2025-01-02 00:00:00.000000' FROM n");
    db.commit();
    // ANALYZE stores statistics about the filled tables for SQLite's planner, so it has to come
    // after the inserts. The pages and the floor then run with plans chosen from the same
    // statistics.
    db.exec("ANALYZE");
    db.commit();

    // Every archived XML exists, as the alerts' file check expects of a sound store.
    auto paths = db.query("SELECT xml_path FROM cfdi");
    // Remembers the last folder made, so mkpath runs about once per thousand files instead of once
    // per file: the path puts i / 1000 in the folder name. Another row order would only cost extra
    // mkpath calls.
    QString folder;
    while (paths->executeStep()) {
        const QString path = col_text(*paths, 0);
        const QString dir = path.left(path.lastIndexOf(QLatin1Char('/')));
        if (dir != folder) {
            QDir().mkpath(dir);
            folder = dir;
        }
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) file.write("<cfdi/>");
    }
    // Nothing was written to the database since the last commit; this only ends the read.
    db.rollback();
}

// The member order matters: members are destroyed in reverse, so the connection closes before the
// temporary environment that holds its database goes away. In the constructor the data folder
// likewise has to be prepared before the connection is opened.
struct Archive {
    test::TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    std::optional<RfcAccount> account;
    Archive() {
        env.prepare_data_folder();
        db = std::make_unique<UnitOfWork>();
        fill_archive(*db, env.path(QStringLiteral("store")), g_cfdi, g_payments, Clock::today().year());
        account = find_rfc_account(*db, 1);
        // Ends the read of the account, so that the first measurement does not start inside an
        // open transaction.
        db->rollback();
    }
};

// A function-local static is built at the first call, after the options are parsed, and is shared
// by all the benchmarks. It is destroyed after main returns.
Archive& archive() {
    static Archive a;
    return a;
}

// Runs work once per iteration and keeps the fastest time under name for the final table. The
// minimum is used because other activity on the machine can only add time: runs of 12, 9 and 10 ms
// leave 9. The rollback is inside the measured span for each caller, the floor included, so it
// weighs on both sides of a ratio.
template <class F>
void timed(benchmark::State& state, const std::string& name, F&& work) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Keeps the compiler from discarding work whose result nobody uses.
        benchmark::DoNotOptimize(work());
        archive().db->rollback();  // as the listing thread does after each request
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        double& best = g_best_ms[name];
        // Zero is what the map gives for a new key, so it stands for "no time yet" and the first
        // run always replaces it.
        if (best == 0 || ms < best) best = ms;
    }
}

// SQLite produces rows as they are stepped, so the loop makes it do the whole query, sorting
// included, while no column is converted or copied. The row count is returned only to give the
// caller a result to hold on to.
std::int64_t step_all(UnitOfWork& db, const std::string& sql, const std::vector<SqlValue>& values) {
    auto stmt = db.query(sql, values);
    std::int64_t n = 0;
    while (stmt->executeStep()) ++n;
    return n;
}

int year() { return Clock::today().year(); }
int month() { return Clock::today().month(); }

// ---- the listing thread's part and its floor ----

void background(benchmark::State& state, const std::string& page) {
    UnitOfWork& db = *archive().db;
    // Exactly one of these conditions matches, given the names main registers; a name without a
    // line here would measure nothing and report 0 rows.
    timed(state, "bg/" + page, [&]() -> std::size_t {
        std::size_t n = 0;
        // Home has no single table to count, so its "rows" figure is the number of entries in its
        // pie.
        if (page == "home") n = home_shown(db, *archive().account, year(), month(), Clock::today()).summary.pie.size();
        if (page == "payments") n = payments_shown(db, OWNER, pages::TODOS).cells.size();
        if (page == "payroll") n = payroll_shown(db, OWNER, QString()).cells.size();
        if (page == "payroll_search") n = payroll_shown(db, OWNER, QStringLiteral("cli000123")).cells.size();
        if (page == "alerts") n = alerts_shown(db, OWNER).cells.size();
        g_rows[page] = n;
        return n;
    });
}

void floor(benchmark::State& state, const std::string& page) {
    UnitOfWork& db = *archive().db;
    const std::vector<SqlValue> owner = {OWNER};
    const std::string payroll =
        "SELECT fecha, uuid, nombre_emisor, rfc_emisor, nombre_receptor, rfc_receptor, total, estado FROM cfdi "
        "WHERE rfc_owner = ? AND tiene_nomina = 1 ORDER BY fecha DESC, id DESC";
    timed(state, "floor/" + page, [&]() -> std::int64_t {
        // These statements have to be kept equal to the ones the pages run. If a page's query
        // changes and its copy here does not, the ratio compares different work. The ones taken
        // from pages:: functions follow by themselves.
        if (page == "home") {
            return step_all(db, pages::home_totals_sql(), owner) +
                   step_all(db,
                            "SELECT fecha, tipo, serie, folio, rfc_emisor, nombre_emisor, rfc_receptor, "
                            "nombre_receptor, total FROM cfdi WHERE rfc_owner = ? ORDER BY fecha DESC, id DESC "
                            "LIMIT 8",
                            owner) +
                   step_all(db,
                            "SELECT EXISTS (SELECT 1 FROM cfdi WHERE rfc_owner = ?1), (SELECT COUNT(*) FROM cfdi "
                            "WHERE rfc_owner = ?1 AND estado = 'CANCELADO')",
                            owner) +
                   step_all(db,
                            "SELECT dr.status, h.id IS NOT NULL AS hidden, COUNT(*) FROM download_requests dr "
                            "LEFT JOIN sat_hidden_requests h ON h.request_id = dr.id WHERE dr.rfc_id IN "
                            "(SELECT id FROM rfc_accounts WHERE rfc = ?) GROUP BY dr.status, hidden",
                            owner);
        }
        if (page == "payments") {
            return step_all(db, pages::payment_sums_sql(), owner) +
                   step_all(db,
                            "SELECT fecha, uuid, serie, folio, rfc_emisor, nombre_emisor, nombre_receptor, total "
                            "FROM cfdi WHERE rfc_owner = ? AND metodo_pago = 'PPD' AND tipo = 'I' ORDER BY fecha "
                            "DESC, id DESC",
                            owner);
        }
        // The search is held against the unfiltered payroll statement, so its ratio tells what
        // searching costs on top of stepping through every payroll row.
        if (page == "payroll" || page == "payroll_search") return step_all(db, payroll, owner);
        // Reached by "alerts", and by any other name not handled above.
        return step_all(db, pages::payment_sums_sql(), owner) + step_all(db, pages::audit_sql(), owner);
    });
}

// ---- the GUI thread's part, on the real pages of the real window ----

std::unique_ptr<Main> window;  // closed before the application object goes

// Opens a page of the shared window, which is built at the first call. Callers do this before
// their measured loop, so building it is not timed. P has to be the class registered under id:
// qobject_cast gives null on a mismatch and the callers use the pointer unchecked.
template <class P>
P* page_of(PageId id) {
    if (!window) {
        UnitOfWork uow;
        const User admin = ensure_admin(uow);
        uow.commit();
        Main::Options options;
        // Timers and tray are off so that the window's own periodic work does not land in a
        // measurement.
        options.timers = false;
        options.tray = false;
        // Assigning an empty list gives the optional a value, which the loop below needs before it
        // can append through it. Only the four measured pages are put in.
        options.pages = std::vector<PageEntry>{};
        for (const PageEntry& entry : registered_pages()) {
            if (entry.id == PageId::Inicio || entry.id == PageId::Pagos || entry.id == PageId::Nomina ||
                entry.id == PageId::Alertas)
                options.pages->push_back(entry);
        }
        window = std::make_unique<Main>(admin, 1, std::move(options));
        window->resize(1400, 900);
        window->show();
    }
    window->open_page(id);
    return qobject_cast<P*>(window->page(id));
}

// Handles the pending events, the repaint that apply() asked for among them. Setting
// BENCH_NO_PAINT leaves it out, which shows the cost of apply() alone.
void paint() {
    if (!qEnvironmentVariableIsSet("BENCH_NO_PAINT")) QCoreApplication::processEvents();
}

void gui(benchmark::State& state, const std::string& page) {
    UnitOfWork& db = *archive().db;
    // The result is computed once, outside the measurement; each iteration applies a copy of it.
    if (page == "home") {
        auto* p = page_of<HomePage>(PageId::Inicio);
        const HomeShown shown = home_shown(db, *archive().account, year(), month(), Clock::today());
        db.rollback();
        // Home's result is passed without being moved from, so one object serves all the
        // iterations and timed() can be used as it is.
        timed(state, "gui/home", [&] {
            p->apply(shown);
            paint();
            return 0;
        });
    } else if (page == "payments") {
        auto* p = page_of<PaymentsPage>(PageId::Pagos);
        const PaymentsShown shown = payments_shown(db, OWNER, pages::TODOS);
        db.rollback();
        for (auto _ : state) {
            // apply() is handed the result by move, so each iteration needs a fresh copy. It is
            // made before the clock starts, which is why timed() is not used here. Google
            // Benchmark's own column times the whole loop body, copy included; the table printed
            // at the end does not count it.
            PaymentsShown copy = shown;
            auto start = std::chrono::steady_clock::now();
            p->apply(std::move(copy));
            paint();
            auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            double& best = g_best_ms["gui/payments"];
            if (best == 0 || ms < best) best = ms;
        }
    } else if (page == "payroll") {
        auto* p = page_of<PayrollPage>(PageId::Nomina);
        const PayrollShown shown = payroll_shown(db, OWNER, QString());
        db.rollback();
        for (auto _ : state) {
            PayrollShown copy = shown;
            auto start = std::chrono::steady_clock::now();
            p->apply(std::move(copy));
            paint();
            auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            double& best = g_best_ms["gui/payroll"];
            if (best == 0 || ms < best) best = ms;
        }
    } else {
        auto* p = page_of<AlertsPage>(PageId::Alertas);
        const AlertsShown shown = alerts_shown(db, OWNER);
        db.rollback();
        for (auto _ : state) {
            AlertsShown copy = shown;
            auto start = std::chrono::steady_clock::now();
            p->apply(std::move(copy));
            paint();
            auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            double& best = g_best_ms["gui/alerts"];
            if (best == 0 || ms < best) best = ms;
        }
    }
}

// What starting a refresh costs the GUI thread (reading the account, posting the request); the result of
// each is superseded by the next and the last one is waited for outside the measurement.
void post(benchmark::State& state) {
    // Opening the page, and building the window if no gui benchmark ran before, happens ahead of
    // the timed loop.
    auto* p = page_of<AlertsPage>(PageId::Alertas);
    timed(state, "post", [&] {
        p->refresh_audit();
        return 0;
    });
    while (p->refresh_pending()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

}  // namespace

// The order of the steps matters: options first, then the platform variable, the application
// object, the archive and the runs. The window is closed last, while the application still exists.
int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cfdi=", 7) == 0) {
            // atoi gives 0 for text that is not a number.
            g_cfdi = std::atoi(argv[i] + 7);
        } else if (std::strncmp(argv[i], "--payments=", 11) == 0) {
            g_payments = std::atoi(argv[i] + 11);
        } else {
            args.push_back(argv[i]);
        }
    }
    int bench_argc = static_cast<int>(args.size());
    // Has to be set before QApplication is constructed, which picks the platform plugin. A value
    // already in the environment is respected, so the run can also be watched on a real display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication removes the options it knows from args and Benchmark then takes its own from
    // what is left. Qt keeps a reference to bench_argc and uses the array, so both have to outlive
    // app.
    QApplication app(bench_argc, args.data());
    benchmark::Initialize(&bench_argc, args.data());

    const std::vector<std::string> pages = {"home", "payments", "payroll", "payroll_search", "alerts"};
    for (const std::string& name : pages) {
        // Each page's floor is registered right after its bg, and benchmarks run in this order by
        // default, so the two are measured close together. The gui group comes later, so the
        // window does not yet exist while these run.
        benchmark::RegisterBenchmark(("bg/" + name).c_str(), [name](benchmark::State& s) { background(s, name); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
        benchmark::RegisterBenchmark(("floor/" + name).c_str(), [name](benchmark::State& s) { floor(s, name); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    }
    const std::vector<std::string> gui_pages = {"home", "payments", "payroll", "alerts"};
    for (const std::string& name : gui_pages) {
        benchmark::RegisterBenchmark(("gui/" + name).c_str(), [name](benchmark::State& s) { gui(s, name); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    }
    benchmark::RegisterBenchmark("post", post)->Unit(benchmark::kMillisecond)->Iterations(20);
    archive();  // built once, outside every measurement
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\n%d CFDI, %d payment documents\n", g_cfdi, g_payments);
    std::printf("%-15s %8s %10s %10s %6s %10s\n", "page", "rows", "bg ms", "floor ms", "ratio", "gui ms");
    for (const std::string& name : pages) {
        // With a --benchmark_filter some names never ran: operator[] then gives 0, and the ratio
        // below avoids dividing by it. The gui time is looked up with find instead, so that a page
        // without one, such as payroll_search, prints "-".
        const double bg = g_best_ms["bg/" + name];
        const double fl = g_best_ms["floor/" + name];
        const auto gui_ms = g_best_ms.find("gui/" + name);
        // The temporary QByteArray behind constData() lives until the printf call ends, so the
        // pointer stays valid for it.
        std::printf("%-15s %8zu %10.2f %10.2f %6.2f %10s\n", name.c_str(), g_rows[name], bg, fl, fl > 0 ? bg / fl : 0.0,
                    gui_ms == g_best_ms.end() ? "-" : QByteArray::number(gui_ms->second, 'f', 2).constData());
    }
    std::printf("posting a refresh (GUI) %8.3f ms\n", g_best_ms["post"]);
    std::printf("targets: bg under 1000 ms, gui under 100 ms\n");
    // window is a namespace-scope object and would otherwise be destroyed after main returns, when
    // app is already gone; widgets must not outlive the QApplication.
    window.reset();
    benchmark::Shutdown();
    return 0;
}
