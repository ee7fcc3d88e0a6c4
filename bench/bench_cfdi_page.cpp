// The invoice page over a large archive: the query work of one refresh (rows shown, count, peso total, SAT
// statuses) for the default filters (this year), a single year, one month of every year, a text search
// that finds few and one that finds every CFDI; beside each, the plain statements stepped through alone
// (no rows built): the rows, then COUNT and the total over every match (what the refresh ran before it read
// the kept totals and chose its way for a text); and one PDF rendering of a CFDI.
//
//   bench_cfdi_page [--cfdi=N] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <QDir>
#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "pages/cfdi_list.h"
#include "reports/cfdi_pdf.h"
#include "support/cfdi_generator.h"
#include "support/temp_env.h"

namespace {

using namespace quillan;

const QString OWNER = QStringLiteral("EKU9003173C9");
int g_cfdi = 200000;
std::map<std::string, double> g_best_ms;  // benchmark name -> fastest iteration
std::map<std::string, std::int64_t> g_counts;

// Eight years up to this one; a fifth of the CFDI received, 5 % in dollars, 2 % cancelled, half of them
// with a SAT status row.
void fill_archive(UnitOfWork& db, int count, int last_year) {
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
        "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
        "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
        "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
        "SELECT ?, printf('%08X-0000-4000-8000-%012d', i, i), 'A', CAST(i AS TEXT), "
        "printf('%04d-%02d-%02dT%02d:%02d:00', ? - i % 8, 1 + i % 12, 1 + i % 28, i % 24, i % 60), "
        "CASE i % 10 WHEN 0 THEN 'E' WHEN 1 THEN 'P' ELSE 'I' END, '4.0', "
        "CASE WHEN i % 5 = 0 THEN printf('PRO%06dAA%d', i % 5000, i % 10) ELSE ? END, "
        "printf('Proveedor %d, S.A. de C.V.', i % 5000), "
        "CASE WHEN i % 5 = 0 THEN ? ELSE printf('CLI%06dBB%d', i % 5000, i % 10) END, "
        "printf('Cliente %d', i % 5000), printf('%d.%02d', 100 + i % 9000, i % 100), 0, "
        "printf('%d.%02d', 116 + i % 9000, i % 100), CASE WHEN i % 20 = 0 THEN 'USD' ELSE 'MXN' END, "
        "CASE WHEN i % 20 = 0 THEN '17.500000' ELSE '1.000000' END, 'PUE', '03', 'G03', "
        "printf('%d.%02d', 16 + i % 1000, i % 100), 0, 0, 0, 0, 0, 0, 0, 0, 0, "
        "CASE WHEN i % 50 = 0 THEN 'CANCELADO' ELSE 'LOCAL' END, '', '', '2025-02-01 10:00:00.000000' FROM n",
        {count, OWNER, last_year, OWNER, OWNER});
    db.exec(
        "INSERT INTO cfdi_sat_status (cfdi_id, rfc_owner, uuid, codigo_estatus, estado, previous_estado, "
        "es_cancelable, estatus_cancelacion, validacion_efos, checked_at, status_changed_at, last_error, "
        "consecutive_failures) SELECT id, rfc_owner, uuid, 'S - Comprobante obtenido satisfactoriamente.', "
        "CASE WHEN estado = 'CANCELADO' THEN 'Cancelado' ELSE 'Vigente' END, '', 'Cancelable sin "
        "aceptación', "
        "'', '200', '2025-06-01 10:00:00.000000', NULL, '', 0 FROM cfdi WHERE id % 2 = 0");
    db.commit();
}

struct Archive {
    test::TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    int year = 0;
    reports::CfdiRow pdf_row;

    Archive() {
        env.prepare_data_folder();
        db = std::make_unique<UnitOfWork>();
        year = Clock::today().year();
        fill_archive(*db, g_cfdi, year);
        test::CfdiGenerator generator(3, OWNER);
        const test::GeneratedCfdi g = generator.make('I');
        pdf_row.uuid = g.uuid;
        pdf_row.xml_path = env.write(QStringLiteral("xml/bench.xml"), g.xml);
        pdf_row.iva_16 = g.iva_16;
        pdf_row.isr_retenido = g.isr_retenido;
    }
};

Archive& archive() {
    static Archive a;
    return a;
}

pages::CfdiFilter filter_for(const std::string& name) {
    pages::CfdiFilter f;
    f.rfc_owner = OWNER;
    if (name == "default") f.year = archive().year;
    if (name == "year") f.year = archive().year - 3;
    if (name == "month") f.month = 3;
    if (name == "text") f.text = QStringLiteral("Proveedor 4321");
    if (name == "text_all") f.text = QStringLiteral("S.A. de C.V.");  // in every row's emitter name
    return f;
}

template <class F>
void timed(benchmark::State& state, const std::string& name, F&& work) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(work());
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        double& best = g_best_ms[name];
        if (best == 0 || ms < best) best = ms;
    }
}

// The refresh's query work as the page runs it.
void refresh(benchmark::State& state, const std::string& name) {
    const pages::CfdiFilter f = filter_for(name);
    timed(state, name, [&] {
        const pages::CfdiListing listing = pages::list_cfdi(*archive().db, f);
        g_counts[name] = listing.count;
        return listing.rows.size() + listing.statuses.size();
    });
}

std::int64_t step_all(SQLite::Statement& stmt) {
    std::int64_t n = 0;
    while (stmt.executeStep()) ++n;
    return n;
}

// The plain statements, prepared and stepped through, reading nothing but the ids the status query needs
// (count and total run only when more rows matched than are shown, as in the refresh).
void floor(benchmark::State& state, const std::string& name) {
    const pages::CfdiFilter f = filter_for(name);
    UnitOfWork& db = *archive().db;
    timed(state, name + "_floor", [&] {
        const reports::CfdiQuery q = pages::cfdi_list_query(db, f);
        std::vector<SqlValue> values = q.values();
        values.emplace_back(std::int64_t{pages::MAX_SHOWN + 1});
        auto rows = db.query("SELECT " + reports::cfdi_columns() + " FROM cfdi" + q.where_clause() +
                                 reports::CfdiQuery::order_clause() + " LIMIT ?",
                             values);
        std::vector<SqlValue> ids;
        std::int64_t n = 0;
        while (rows->executeStep()) {
            if (++n <= pages::MAX_SHOWN) ids.emplace_back(rows->getColumn(0).getInt64());
        }
        if (n > pages::MAX_SHOWN) {
            auto count = db.query("SELECT COUNT(*) FROM cfdi" + q.where_clause(), q.values());
            n += step_all(*count);
            auto total = db.query(pages::total_mxn_sql(q), q.values());
            n += step_all(*total);
        }
        if (!ids.empty()) {
            auto statuses = db.query(pages::sat_statuses_sql(ids.size()), ids);
            n += step_all(*statuses);
        }
        return n;
    });
}

void pdf(benchmark::State& state) {
    const QString out = archive().env.path(QStringLiteral("bench.pdf"));
    timed(state, "pdf", [&] { return reports::render_cfdi_pdf(archive().pdf_row, out).path.size(); });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cfdi=", 7) == 0) {
            g_cfdi = std::atoi(argv[i] + 7);
        } else {
            args.push_back(argv[i]);
        }
    }
    int bench_argc = static_cast<int>(args.size());
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(bench_argc, args.data());
    benchmark::Initialize(&bench_argc, args.data());

    const std::vector<std::string> cases = {"default", "year", "month", "text", "text_all"};
    for (const std::string& name : cases) {
        benchmark::RegisterBenchmark(("refresh/" + name).c_str(), [name](benchmark::State& s) { refresh(s, name); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10);
        benchmark::RegisterBenchmark(("floor/" + name).c_str(), [name](benchmark::State& s) { floor(s, name); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10);
    }
    benchmark::RegisterBenchmark("pdf", pdf)->Unit(benchmark::kMillisecond)->Iterations(5);
    archive();  // built once, outside every measurement
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\n%d CFDI\n", g_cfdi);
    for (const std::string& name : cases) {
        const double a = g_best_ms[name];
        const double b = g_best_ms[name + "_floor"];
        std::printf("refresh %-8s %7lld matches  %8.2f ms  floor %8.2f ms  ratio %.2f\n", name.c_str(),
                    static_cast<long long>(g_counts[name]), a, b, b > 0 ? a / b : 0.0);
    }
    std::printf("one PDF rendering  %8.2f ms\n", g_best_ms["pdf"]);
    benchmark::Shutdown();
    return 0;
}
