// Report building over a large archive, against the floor of writing the same cells with the writer
// alone: the general workbook and CSV of N CFDI, and the concepts workbook of N CFDI with 3 concepts each.
// The floors get the cells already as UTF-8 texts and doubles, so the ratio is what the query, the report
// tables, the width pass and the type dispatch cost on top of the writer.
//
//   bench_reports [--cfdi=N] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <xlsxwriter.h>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/db.h"
#include "reports/cfdi_query.h"
#include "reports/local_reports.h"
#include "reports/writers.h"
#include "support/temp_env.h"

namespace {

using namespace quillan;
using namespace quillan::reports;

// Read once, when archive() is first called, so main must set it before that call; a later change
// has no effect on the data.
int g_cfdi = 100000;
// Filled by timed() and read by main under the same names. Reading with [] a name that never ran
// adds it with 0, which both sides take as "no measurement".
std::map<std::string, double> g_best_ms;  // benchmark name -> fastest iteration

using RawCell = std::variant<std::monostate, std::string, double>;
using RawTable = std::vector<std::vector<RawCell>>;

// Each row's values derive from its number i, so every run builds the same data. For i = 1 the
// UUID starts with 00000001, the issuer is PRO000001AA1, the date 2025-02-02T01:01:00 and the
// subtotal 101.01. Days stop at 28 so that they exist in every month. The recursion emits 1 before
// it tests the limit, so a count of 0 still gives one CFDI.
void fill_archive(UnitOfWork& db, int count) {
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
        "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
        "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
        "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
        "SELECT 'EKU9003173C9', printf('%08X-0000-4000-8000-%012d', i, i), 'A', CAST(i AS TEXT), "
        "printf('2025-%02d-%02dT%02d:%02d:00', 1 + i % 12, 1 + i % 28, i % 24, i % 60), 'I', '4.0', "
        "printf('PRO%06dAA%d', i % 5000, i % 10), printf('Proveedor %d, S.A. de C.V.', i % 5000), "
        "'EKU9003173C9', 'ESCUELA KEMPER URGATE', printf('%d.%02d', 100 + i % 9000, i % 100), 0, "
        "printf('%d.%02d', 116 + i % 9000, i % 100), 'MXN', 1, 'PUE', '03', 'G03', "
        "printf('%d.%02d', 16 + i % 1000, i % 100), 0, 0, 0, 0, 0, 0, 0, 0, 0, 'LOCAL', '', '', "
        "'2025-02-01 10:00:00.000000' FROM n",
        {count});
    // The join without a condition pairs each CFDI with k = 1, 2 and 3, giving amounts of 100.5,
    // 201 and 301.5. It reads the ids from cfdi, so the insert above has to come first.
    db.exec(
        "INSERT INTO cfdi_concepts (cfdi_id, clave_prod_serv, cantidad, clave_unidad, descripcion, "
        "valor_unitario, importe, descuento) "
        "SELECT c.id, '01010101', k.k, 'E48', 'Servicio profesional número ' || k.k, 100.5, 100.5 * k.k, 0 "
        "FROM cfdi c, (SELECT 1 AS k UNION ALL SELECT 2 UNION ALL SELECT 3) k ORDER BY c.id, k.k");
    db.commit();
}

// Does the conversions ahead of time, so that the floors spend no measured time on them. Rows and
// columns keep their positions.
RawTable raw_cells(const ReportTable& table) {
    RawTable out;
    out.reserve(table.data.size());
    for (const ReportRow& row : table.data) {
        std::vector<RawCell> cells;
        for (const Cell& c : row) {
            if (auto t = std::get_if<QString>(&c)) {
                cells.emplace_back(t->toStdString());
            } else if (std::holds_alternative<std::monostate>(c)) {
                // An empty cell keeps its place; dropping it would shift the rest of the row to
                // the left.
                cells.emplace_back(std::monostate{});
            } else {
                cells.emplace_back(cell_text(c).toDouble());
            }
        }
        out.push_back(std::move(cells));
    }
    return out;
}

// The writer alone: the same cells, constant-memory mode, bold header, no width pass.
size_t floor_xlsx(const QStringList& headers, const RawTable& rows) {
    // Holds both the workbook and the writer's temporary files, and is deleted with them on
    // return. Creating and removing it is part of the measured time.
    QTemporaryDir dir;
    const std::string path = QString(dir.path() + QStringLiteral("/floor.xlsx")).toStdString();
    std::string tmp = dir.path().toStdString();
    lxw_workbook_options options{};
    // In this mode the writer keeps only the current row in memory, so rows must be written in
    // ascending order: the header at row 0, then the data from row 1.
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmp.data();
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "floor");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    for (lxw_col_t c = 0; c < headers.size(); ++c) {
        worksheet_write_string(ws, 0, c, headers.at(c).toStdString().c_str(), bold);
    }
    lxw_row_t r = 1;
    for (const auto& row : rows) {
        for (lxw_col_t c = 0; c < row.size(); ++c) {
            // An empty cell matches neither branch: nothing is written, but the column still
            // advances.
            if (auto s = std::get_if<std::string>(&row[c])) {
                worksheet_write_string(ws, r, c, s->c_str(), nullptr);
            } else if (auto d = std::get_if<double>(&row[c])) {
                worksheet_write_number(ws, r, c, *d, nullptr);
            }
        }
        ++r;
    }
    // Closing assembles the file and frees the workbook, so the size can only be read afterwards
    // and wb must not be used again.
    workbook_close(wb);
    return static_cast<size_t>(QFile(QString::fromStdString(path)).size());
}

// Builds the whole text in memory, starting with the UTF-8 byte order mark. Texts are appended as
// they are, with no check for characters that need quotes, so the cost is just joining and number
// formatting.
size_t floor_csv(const QStringList& headers, const RawTable& rows) {
    std::string out = "\xEF\xBB\xBF" + headers.join(QLatin1Char(',')).toStdString() + "\r\n";
    char buf[32];
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) {
            if (c) out += ',';
            if (auto s = std::get_if<std::string>(&row[c])) {
                out += *s;
            } else if (auto d = std::get_if<double>(&row[c])) {
                // Two decimals always: 100.5 becomes "100.50", and n is 6.
                int n = std::snprintf(buf, sizeof buf, "%.2f", *d);
                out.append(buf, static_cast<size_t>(n));
            }
        }
        out += "\r\n";
    }
    return out.size();
}

// Everything the benchmarks share. Members are destroyed in reverse order, so db goes before env.
struct Archive {
    test::TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    std::vector<CfdiRow> rows;
    RawTable general_raw;
    QStringList general_headers;
    RawTable concepts_raw;
    QStringList concepts_headers;

    // The data folder is prepared before the database is opened, which is why db is a pointer
    // filled in here. The report tables g and c end with the constructor; only their headers and
    // converted cells stay.
    Archive() {
        env.prepare_data_folder();
        db = std::make_unique<UnitOfWork>();
        fill_archive(*db, g_cfdi);
        rows = filtered_cfdi(*db);
        ReportTable g = general(rows);
        general_headers = g.headers;
        general_raw = raw_cells(g);
        ReportTable c = concepts(*db, rows);
        concepts_headers = c.headers;
        concepts_raw = raw_cells(c);
    }
};

// Built on the first call and reused afterwards.
Archive& archive() {
    static Archive a;
    return a;
}

// Takes its own times beside the library's, because main needs the fastest iteration to work out
// the ratios. DoNotOptimize keeps the compiler from discarding the work. Iterations of 120, 100
// and 110 ms leave 100.
template <class F>
void timed(benchmark::State& state, const char* name, F&& work) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(work());
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        double& best = g_best_ms[name];
        if (best == 0 || ms < best) best = ms;
    }
}

void BM_QueryAll(benchmark::State& s) {
    timed(s, "QueryAll", [] { return filtered_cfdi(*archive().db).size(); });
}
void BM_GeneralXlsx(benchmark::State& s) {
    // Building the table is inside the measurement, but the query is not: the rows come from the
    // archive, and QueryAll times the query by itself.
    timed(s, "GeneralXlsx", [] { return xlsx(general(archive().rows), QStringLiteral("CFDI")).size(); });
}
void BM_GeneralXlsxFloor(benchmark::State& s) {
    timed(s, "GeneralXlsxFloor", [] { return floor_xlsx(archive().general_headers, archive().general_raw); });
}
void BM_GeneralCsv(benchmark::State& s) {
    timed(s, "GeneralCsv", [] { return csv_bytes(general(archive().rows)).size(); });
}
void BM_GeneralCsvFloor(benchmark::State& s) {
    timed(s, "GeneralCsvFloor", [] { return floor_csv(archive().general_headers, archive().general_raw); });
}
void BM_ConceptsXlsx(benchmark::State& s) {
    // Unlike the general report, this one also receives the database, so whatever concepts() reads
    // from it counts in the time.
    timed(s, "ConceptsXlsx",
          [] { return xlsx(concepts(*archive().db, archive().rows), QStringLiteral("conceptos")).size(); });
}
void BM_ConceptsXlsxFloor(benchmark::State& s) {
    timed(s, "ConceptsXlsxFloor", [] { return floor_xlsx(archive().concepts_headers, archive().concepts_raw); });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cfdi=", 7) == 0) {
            g_cfdi = std::atoi(argv[i] + 7);
        } else {
            // The program name goes through here too, so args[0] is what Qt and the library
            // expect.
            args.push_back(argv[i]);
        }
    }
    // QCoreApplication keeps a reference to this count and uses the array too, so both must
    // outlive app and args must not grow from here on. Initialize then takes out the options it
    // recognises and lowers the count.
    int bench_argc = static_cast<int>(args.size());
    QCoreApplication app(bench_argc, args.data());
    benchmark::Initialize(&bench_argc, args.data());

    // These names are for the library's output and filter; the same text must appear in the
    // timed() calls and in the summary below.
    for (auto [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
             {"QueryAll", BM_QueryAll},
             {"GeneralXlsx", BM_GeneralXlsx},
             {"GeneralXlsxFloor", BM_GeneralXlsxFloor},
             {"GeneralCsv", BM_GeneralCsv},
             {"GeneralCsvFloor", BM_GeneralCsvFloor},
             {"ConceptsXlsx", BM_ConceptsXlsx},
             {"ConceptsXlsxFloor", BM_ConceptsXlsxFloor}}) {
        // A fixed count stops the library from choosing its own number of iterations, which would
        // be costly with a large archive.
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(3);
    }
    archive();  // the archive is built once, outside every measurement
    benchmark::RunSpecifiedBenchmarks();

    // Time of a over time of b: 300 ms against a floor of 200 ms gives 1.50. If a filter left the
    // floor out, its time is 0 and the ratio prints as 0.00 instead of dividing by zero.
    auto ratio = [](const char* a, const char* b) {
        double x = g_best_ms[a], y = g_best_ms[b];
        return y > 0 ? x / y : 0.0;
    };
    std::printf("\n%d CFDI (%zu concept rows)\n", g_cfdi, archive().concepts_raw.size());
    std::printf("general workbook  %8.0f ms  floor %8.0f ms  ratio %.2f\n", g_best_ms["GeneralXlsx"],
                g_best_ms["GeneralXlsxFloor"], ratio("GeneralXlsx", "GeneralXlsxFloor"));
    std::printf("general CSV       %8.0f ms  floor %8.0f ms  ratio %.2f\n", g_best_ms["GeneralCsv"],
                g_best_ms["GeneralCsvFloor"], ratio("GeneralCsv", "GeneralCsvFloor"));
    std::printf("concepts workbook %8.0f ms  floor %8.0f ms  ratio %.2f\n", g_best_ms["ConceptsXlsx"],
                g_best_ms["ConceptsXlsxFloor"], ratio("ConceptsXlsx", "ConceptsXlsxFloor"));
    std::printf("query of every row %7.0f ms\n", g_best_ms["QueryAll"]);
    benchmark::Shutdown();
    return 0;
}
