// The status page over a large archive: the query work of one refresh (request counters and newest rows,
// status counters as SQL aggregates, latest status rows) with 200,000 CFDI that all have a status row,
// against the floor of the cheapest statement a refresh must run (counting the owner's status rows through
// its index); and the choice of a batch's due CFDI, which runs on the worker thread.
//
//   bench_status_page [--cfdi=N] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QTableView>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/db.h"
#include "gui/main_window.h"
#include "gui/page_registry.h"
#include "gui/pages/monitor_page.h"
#include "security/accounts.h"
#include "status/cfdi_status.h"
#include "status/monitor_data.h"
#include "support/temp_env.h"

namespace {

using namespace quillan;

// Keys the account, the CFDI, their status rows and the queries below, so it has to be the same
// value in all of them.
const QString OWNER = QStringLiteral("EKU9003173C9");
int g_cfdi = 200000;
// Fastest run in milliseconds under the name given to `timed`; main reads it after the benchmarks
// have run. A name that was not run reads as 0.
std::map<std::string, double> g_best_ms;
// Kept from the last `refresh` iteration so that main can print the counts the queries really
// found.
status::MonitorSnapshot g_last;

// Every CFDI with a status row: 3 % cancelled, 1 % with a failed last query, checks spread over 30 days;
// 2,000 download requests in every status.
void fill_archive(UnitOfWork& db, int count) {
    // The account gets the fixed id 1, which the download requests, the snapshot and the window
    // all refer to.
    db.exec(
        "INSERT INTO rfc_accounts (id, rfc, name, cer_path, key_path, encrypted_passphrase, active, "
        "created_at) "
        "VALUES (1, ?, 'BENCH', '', '', '', 1, '2025-01-01 00:00:00.000000')",
        {OWNER});
    // The recursive query counts from 1 to `count`, and every varying column derives from i, so
    // each run builds the same archive. For i = 5007 the uuid starts with 0000138F and the
    // receptor is CLI000007BB7; i % 5000 limits the receptores to 5,000 different ones. The import
    // day is 1 + i % 28, which is a valid day in any month.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
        "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
        "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
        "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
        "SELECT ?, printf('%08X-0000-4000-8000-%012d', i, i), 'A', CAST(i AS TEXT), '2025-03-01T10:00:00', "
        "'I', "
        "'4.0', ?, 'Emisor', printf('CLI%06dBB%d', i % 5000, i % 10), 'Cliente', '100.00', 0, '116.00', "
        "'MXN', "
        "'1.000000', 'PUE', '03', 'G03', '16.00', 0, 0, 0, 0, 0, 0, 0, 0, 0, "
        "CASE WHEN i % 33 = 0 THEN 'CANCELADO' ELSE 'LOCAL' END, '', '', "
        "printf('2025-04-%02d 10:00:00.000000', 1 + i % 28) FROM n",
        {count, OWNER, OWNER});
    // Built from the cfdi rows, so it must run after them; owner, uuid and cancelled state then
    // agree between both tables. The check time comes from the id: 61 gives 2025-05-02 13:01.
    db.exec(
        "INSERT INTO cfdi_sat_status (cfdi_id, rfc_owner, uuid, codigo_estatus, estado, previous_estado, "
        "es_cancelable, estatus_cancelacion, validacion_efos, checked_at, status_changed_at, last_error, "
        "consecutive_failures) SELECT id, rfc_owner, uuid, 'S - Comprobante obtenido satisfactoriamente.', "
        "CASE WHEN estado = 'CANCELADO' THEN 'Cancelado' ELSE 'Vigente' END, '', 'Cancelable sin "
        "aceptación', '', "
        "'200', printf('2025-05-%02d %02d:%02d:00.000000', 1 + id % 30, id % 24, id % 60), NULL, "
        "CASE WHEN id % 100 = 0 THEN 'ReadTimeout: El SAT no respondió a tiempo.' ELSE '' END, "
        "CASE WHEN id % 100 = 0 THEN 1 ELSE 0 END FROM cfdi");
    // i % 5 deals the five statuses out evenly, 400 requests each.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO download_requests (rfc_id, requested_by, direction, date_from, date_to, sat_request_id, "
        "status, "
        "sat_message, created_at, updated_at) SELECT 1, 1, 'RECIBIDOS', '2025-01-01', '2025-01-31', "
        "printf('%08x-aaaa-bbbb-cccc-%012d', i, i), "
        "CASE i % 5 WHEN 0 THEN 'DESCARGADA' WHEN 1 THEN 'EN_PROCESO' WHEN 2 THEN 'ERROR' WHEN 3 THEN "
        "'SOLICITADA' "
        "ELSE 'TERMINADA_SIN_PAQUETES' END, 'Solicitud Aceptada', '2025-01-01 00:00:00.000000', "
        "'2025-01-02 00:00:00.000000' FROM n");
    db.commit();
}

// Owns the temporary environment and the connection to the database in it. Members are destroyed
// in reverse order, so `env` must stay declared before `db`: the connection closes before its
// folder goes. The constructor prepares the folder before opening the database, and runs ANALYZE
// after the rows are in, so that the query planner's statistics describe the full tables.
struct Archive {
    test::TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    Archive() {
        env.prepare_data_folder();
        db = std::make_unique<UnitOfWork>();
        fill_archive(*db, g_cfdi);
        db->exec("ANALYZE");
        db->commit();
    }
};

// Built on the first call, with the value `g_cfdi` has then, so main must parse its arguments
// before calling it.
Archive& archive() {
    static Archive a;
    return a;
}

// Runs `work` once per iteration and keeps the fastest time under `name`. The clock is read again
// after the rollback, so ending the read transaction counts as part of the work. A stored 0 means
// no time yet: runs of 12, 9 and 11 ms leave 9.
template <class F>
void timed(benchmark::State& state, const std::string& name, F&& work) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(work());
        archive().db->rollback();  // as the window does after reading
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        double& best = g_best_ms[name];
        if (best == 0 || ms < best) best = ms;
    }
}

void refresh(benchmark::State& state) {
    timed(state, "refresh", [] {
        g_last = status::monitor_snapshot(*archive().db, std::int64_t{1}, OWNER, false);
        return g_last.status_rows.size() + g_last.request_rows.size();
    });
}

// The whole refresh as the GUI thread runs it: queries, cards and both tables filled, on the real page of
// the real window.
std::unique_ptr<Main> window;  // closed before the application object goes
MonitorPage* page = nullptr;

// The window is built on the first call only and before `timed` starts, so its cost stays out of
// the figures. Its page list holds just the Estado entry, and timers and tray are off.
void page_refresh(benchmark::State& state) {
    if (!window) {
        UnitOfWork uow;
        const User admin = ensure_admin(uow);
        uow.commit();
        Main::Options options;
        options.timers = false;
        options.tray = false;
        options.pages = std::vector<PageEntry>{};
        for (const PageEntry& entry : registered_pages()) {
            if (entry.id == PageId::Estado) options.pages->push_back(entry);
        }
        window = std::make_unique<Main>(admin, 1, std::move(options));
        window->resize(1280, 860);
        window->show();
        page = qobject_cast<MonitorPage*>(window->page(PageId::Estado));
    }
    timed(state, "page", [] {
        page->refresh_monitor();
        // Handles the events the refresh left pending, painting among them, inside the measured
        // time. Setting BENCH_NO_PAINT leaves them out, to time the refresh call alone.
        if (!qEnvironmentVariableIsSet("BENCH_NO_PAINT")) QCoreApplication::processEvents();
        return page->status_table->model()->rowCount();
    });
}

void floor(benchmark::State& state) {
    timed(state, "floor", [] {
        return archive()
            .db->scalar_int("SELECT COUNT(*) FROM cfdi_sat_status WHERE rfc_owner = ?", {OWNER})
            .value_or(0);
    });
}

// The refresh's parts, to see where its time goes.
void part(benchmark::State& state, const std::string& name) {
    timed(state, name, [&]() -> std::size_t {
        UnitOfWork& db = *archive().db;
        if (name == "status_counters") return static_cast<std::size_t>(status::status_counters(db, OWNER).rows);
        if (name == "status_rows") return status::latest_status_rows(db, OWNER, status::MONITOR_ROWS).size();
        if (name == "request_counts") return static_cast<std::size_t>(status::request_counts(db, 1).total);
        return sat::query_requests(db, "WHERE rfc_id = ? ORDER BY id DESC LIMIT ?", {std::int64_t{1}, 500}).size();
    });
}

void due(benchmark::State& state) {
    timed(state, "due", [] { return status::due_cfdis(*archive().db, OWNER, 12, 100).size(); });
}

}  // namespace

int main(int argc, char** argv) {
    // Collects the arguments without --cfdi=N, which is this program's own and unknown to Google
    // Benchmark.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cfdi=", 7) == 0) {
            g_cfdi = std::atoi(argv[i] + 7);
        } else {
            args.push_back(argv[i]);
        }
    }
    // QApplication keeps a reference to this count, so it must outlive `app`. Qt takes out the
    // options it knows, then the benchmark library reads what remains.
    int bench_argc = static_cast<int>(args.size());
    // Set before QApplication is constructed, because that is when Qt chooses its platform plugin.
    // A value from the environment wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(bench_argc, args.data());
    benchmark::Initialize(&bench_argc, args.data());
    benchmark::RegisterBenchmark("refresh", refresh)->Unit(benchmark::kMillisecond)->Iterations(10);
    benchmark::RegisterBenchmark("page_refresh", page_refresh)->Unit(benchmark::kMillisecond)->Iterations(10);
    benchmark::RegisterBenchmark("floor", floor)->Unit(benchmark::kMillisecond)->Iterations(10);
    const std::vector<std::string> parts = {"status_counters", "status_rows", "request_counts", "request_rows"};
    for (const std::string& name : parts) {
        // The lambda copies `name`, since it runs long after this loop step. The benchmark is
        // listed as part/status_rows, but its time is stored under status_rows.
        benchmark::RegisterBenchmark(("part/" + name).c_str(), [name](benchmark::State& s) { part(s, name); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10);
    }
    benchmark::RegisterBenchmark("due_cfdis", due)->Unit(benchmark::kMillisecond)->Iterations(10);
    archive();  // built once, outside every measurement
    benchmark::RunSpecifiedBenchmarks();

    // A benchmark left out by a filter reads as 0 here, hence the `b > 0` tests before dividing.
    // With 30 ms against a floor of 5 ms the ratio is 6.00.
    const double a = g_best_ms["refresh"];
    const double b = g_best_ms["floor"];
    std::printf("\n%d CFDI, %lld status rows (%lld vigentes, %lld cancelados, %lld fallos), %lld requests\n", g_cfdi,
                static_cast<long long>(g_last.status.rows), static_cast<long long>(g_last.status.vigentes),
                static_cast<long long>(g_last.status.cancelados), static_cast<long long>(g_last.status.failures),
                static_cast<long long>(g_last.requests.total));
    std::printf("page refresh (GUI)      %8.2f ms  floor %8.2f ms  ratio %.2f  target 100 ms\n", g_best_ms["page"], b,
                b > 0 ? g_best_ms["page"] / b : 0.0);
    std::printf("page refresh (queries)  %8.2f ms  floor %8.2f ms  ratio %.2f  target 100 ms\n", a, b,
                b > 0 ? a / b : 0.0);
    for (const std::string& name : parts) std::printf("  %-20s %8.2f ms\n", name.c_str(), g_best_ms[name]);
    std::printf("due_cfdis (worker)      %8.2f ms\n", g_best_ms["due"]);
    // As a global, the window would otherwise be destroyed after main returns, when `app` no
    // longer exists. `page` must not be used from here on.
    window.reset();
    benchmark::Shutdown();
    return 0;
}
