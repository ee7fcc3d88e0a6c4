// A month's DIOT over a large archive, against the floor of reading and parsing the same XML files alone.
// The archive holds N CFDI (100,000 by default): 20,000 received in June (PUE invoices, credit notes and
// PPD invoices), 5,000 payment receipts of June paying PPD invoices (3,000 of them dated before June), and
// the rest issued or of other months. The DIOT reads every candidate's file once, so the floor is the same
// files read and parsed with the hardened reader.
//
//   bench_diot [--cfdi=N] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/db.h"
#include "diot/diot_config_store.h"
#include "diot/diot_fixtures.h"
#include "diot/diot_reports.h"
#include "platform/files.h"
#include "support/cfdi_generator.h"
#include "support/temp_env.h"
#include "xml/reader.h"

namespace {

using namespace quillan;

// main sets this from --cfdi before the first call of archive(), whose constructor reads it once.
// It only decides how many rows without a file are added: 23,000 invoices and credit notes plus
// 5,000 receipts are written regardless, so the default of 100,000 adds 72,000 rows.
int g_cfdi = 100000;
constexpr int RECEIVED_IN_MONTH = 20000;
// PPD_IN_MONTH and CREDIT_NOTES are parts of RECEIVED_IN_MONTH, which leaves 20000 - 2000 - 1000 =
// 17000 PUE invoices. PPD_OLDER comes on top of it.
constexpr int PPD_IN_MONTH = 2000;
constexpr int CREDIT_NOTES = 1000;
constexpr int PPD_OLDER = 3000;
constexpr int PAYMENTS = 5000;
// The bulk INSERT in Archive repeats this number as the literal 2000, so the two have to change
// together.
constexpr int PROVIDERS = 2000;
const QString OWNER = QStringLiteral("EKU9003173C9");
// Fastest wall time of each benchmark in milliseconds, under the key given to timed(); main reads
// the same keys for its summary.
std::map<std::string, double> g_best_ms;
std::map<std::string, double> g_best_cpu_ms;  // process CPU time: steadier than wall time on a shared machine

// Wraps the index around, so provider(1) and provider(2001) are both PRV000001A1B. The padding to
// six digits gives a 12-character RFC and matches the printf in the bulk INSERT.
QString provider(int i) { return QStringLiteral("PRV%1A1B").arg(i % PROVIDERS, 6, 10, QLatin1Char('0')); }

// The fixture that every benchmark shares. Members are destroyed in reverse order, so the database
// goes before the environment that holds its folder; db is a pointer so that it can be created
// after prepare_data_folder() has run.
struct Archive {
    test::TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    std::vector<QString> files;  // every file the DIOT of June reads

    // Adds one received CFDI. The tax columns stay 0 in every row, so the tax amounts exist only
    // in the XML at path. The values are bound in column order, which puts fecha before tipo
    // although the parameters come the other way round.
    void insert(const QString& uuid, const QString& tipo, const QString& fecha, const QString& emisor,
                const QString& metodo, const QString& total, const QString& path) {
        db->exec(
            "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, "
            "nombre_emisor, "
            "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
            "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
            "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) VALUES "
            "(?, ?, '', '', ?, ?, '4.0', ?, 'PROVEEDOR', ?, 'ESCUELA KEMPER URGATE', 0, 0, ?, 'MXN', 1, ?, "
            "'03', "
            "'G03', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'VIGENTE', ?, '', '2025-07-01 10:00:00.000000')",
            {OWNER, uuid, fecha, tipo, emisor, OWNER, total, metodo, path});
    }

    Archive() {
        env.prepare_data_folder();
        db = std::make_unique<UnitOfWork>();
        const QString folder = env.path(QStringLiteral("xml"));
        QDir().mkpath(folder);
        test::CfdiGenerator gen(20250601, OWNER);
        // Writes the XML and records its path in files, the list that the floor reads and whose
        // length sets the number of filler rows. Any file the DIOT is meant to read has to be
        // written through here, or the two would no longer do the same reading.
        auto write = [&](const QString& uuid, const QByteArray& xml) {
            const QString path = folder + QLatin1Char('/') + uuid + QStringLiteral(".xml");
            platform::write_file_atomic(path, xml);
            files.push_back(path);
            return path;
        };
        std::vector<QString> ppd;
        const int pue = RECEIVED_IN_MONTH - PPD_IN_MONTH - CREDIT_NOTES;
        // The index picks the kind: 0 to 16999 are PUE invoices, 17000 to 17999 credit notes,
        // 18000 to 19999 PPD invoices of June, and 20000 to 22999 PPD invoices dated March to May.
        for (int i = 0; i < RECEIVED_IN_MONTH + PPD_OLDER; ++i) {
            const bool credit = i >= pue && i < pue + CREDIT_NOTES;
            const bool is_ppd = i >= pue + CREDIT_NOTES;
            const test::GeneratedCfdi c = gen.make(credit ? 'E' : 'I');
            const bool older = i >= RECEIVED_IN_MONTH;
            const QString fecha = older
                                      ? QStringLiteral("2025-%1-10T10:00:00").arg(3 + i % 3, 2, 10, QLatin1Char('0'))
                                      : QStringLiteral("2025-06-%1T10:00:00").arg(1 + i % 30, 2, 10, QLatin1Char('0'));
            // The date and the provider go into the row only; the generator is not told of them.
            // The write() argument is evaluated before the body of insert() runs, so the file
            // exists before its row.
            insert(c.uuid, credit ? QStringLiteral("E") : QStringLiteral("I"), fecha, provider(i),
                   is_ppd ? QStringLiteral("PPD") : QStringLiteral("PUE"), c.total.to_text(2), write(c.uuid, c.xml));
            if (is_ppd) ppd.push_back(c.uuid);
        }
        for (int i = 0; i < PAYMENTS; ++i) {
            // There are 5,000 PPD invoices and 5,000 receipts, so each invoice is paid once: the
            // first 2,000 receipts pay June invoices, the rest older ones. Receipt i and its
            // invoice, made at index 18000 + i, share a provider because 18000 is a multiple of
            // PROVIDERS.
            const QString& target = ppd[static_cast<size_t>(i) % ppd.size()];
            // 1160 is the base of 1000 plus 16 % IVA, the same amount that the payment_details row
            // below records as paid in full.
            test::RelatedDoc doc{
                target, QStringLiteral("1160"), QStringLiteral("1"), {test::iva16(QStringLiteral("1000"))}};
            doc.with_taxes = i % 5 != 0;  // one in five prorated
            const QString fecha = QStringLiteral("2025-06-%1T09:00:00").arg(1 + i % 30, 2, 10, QLatin1Char('0'));
            const QString uuid = QStringLiteral("BE000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
            insert(uuid, QStringLiteral("P"), fecha, provider(i), QString(), QStringLiteral("0"),
                   write(uuid, test::payment_xml({{fecha, {doc}}})));
            // Has to be read before the next INSERT, which would replace it; it ties the payment
            // detail to the receipt just added.
            const std::int64_t id = db->last_insert_id();
            db->exec(
                "INSERT INTO payment_details (cfdi_id, fecha_pago, forma_pago, moneda, monto, "
                "uuid_relacionado, "
                "num_parcialidad, imp_saldo_ant, imp_pagado, imp_saldo_insoluto) "
                "VALUES (?, ?, '03', 'MXN', 1160, ?, '1', 1160, 1160, 0)",
                {id, fecha, target});
        }
        // The rest of the archive: issued invoices of the year and received ones of other months, which the
        // DIOT of June must not touch (their files are never read).
        const int rest = std::max(0, g_cfdi - static_cast<int>(files.size()));
        // Even rows are June invoices issued by the owner, odd rows are received from January to
        // May, so neither kind is both received and of June. The first ? is parameter 1, the row
        // count, and ?2 is the owner wherever it appears.
        db->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, "
            "nombre_emisor, "
            "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
            "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
            "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
            "SELECT ?2, printf('%08X-0000-4000-8000-%012d', i, i), '', '', "
            "CASE WHEN i % 2 = 0 THEN printf('2025-06-%02dT10:00:00', 1 + i % 28) "
            "ELSE printf('2025-%02d-%02dT10:00:00', 1 + i % 5, 1 + i % 28) END, 'I', '4.0', "
            "CASE WHEN i % 2 = 0 THEN ?2 ELSE printf('PRV%06dA1B', i % 2000) END, 'X', "
            "CASE WHEN i % 2 = 0 THEN 'XAXX010101000' ELSE ?2 END, 'Y', 100, 0, 116, 'MXN', 1, 'PUE', '03', "
            "'G03', 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'VIGENTE', '/nonexistent/never-read.xml', '', "
            "'2025-07-01 10:00:00.000000' FROM n",
            {rest, OWNER});
        // BM_Gather rolls back on this same connection, which would discard the whole archive if
        // it were still uncommitted.
        db->commit();
        // Half of the providers are classified.
        ordered_json providers = ordered_json::object();
        // Stepping by two takes the even providers, 1,000 of the 2,000, each with 80 % creditable.
        for (int i = 0; i < PROVIDERS; i += 2) {
            providers[provider(i).toStdString()] = {{"rfc", provider(i).toStdString()},
                                                    {"porcentaje_acreditable", "80"},
                                                    {"razon_no_acreditable", "PROPORCION"}};
        }
        diot::save_all({{OWNER.toStdString(), providers}});
    }
};

// Built on the first call and kept until the program ends, so g_cfdi must have its final value by
// then.
Archive& archive() {
    static Archive a;
    return a;
}

// Runs work once per iteration and keeps the lowest wall and CPU times under name, where 0 means
// nothing measured yet. DoNotOptimize keeps the compiler from dropping a result nobody reads. Both
// clocks are read before the map lookups, which therefore stay out of the figures.
template <class F>
void timed(benchmark::State& state, const char* name, F&& work) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // std::clock counts the CPU time of the whole process, so work spread over several threads
        // could show more CPU than wall time.
        const std::clock_t cpu_start = std::clock();
        benchmark::DoNotOptimize(work());
        const double cpu = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        double& best = g_best_ms[name];
        if (best == 0 || ms < best) best = ms;
        double& best_cpu = g_best_cpu_ms[name];
        if (best_cpu == 0 || cpu < best_cpu) best_cpu = cpu;
    }
}

const QDate FROM(2025, 6, 1), TO(2025, 6, 30);
// Sizes of the latest run, overwritten in each iteration and printed by main; they stay 0 if a
// benchmark filter skips the run that sets them.
size_t g_records = 0, g_warnings = 0, g_errors = 0, g_candidates = 0;

// Times the candidate query alone. The rollback ends the transaction before the next iteration and
// is part of the measured time.
void BM_Gather(benchmark::State& s) {
    timed(s, "Gather", [] {
        g_candidates = diot::gather_diot_cfdi(*archive().db, OWNER, FROM, TO).size();
        archive().db->rollback();
        return g_candidates;
    });
}
void BM_Diot(benchmark::State& s) {
    timed(s, "Diot", [] {
        const diot::DiotResult r = diot::compute_diot(*archive().db, OWNER, FROM, TO);
        g_records = r.records.size();
        g_warnings = r.warnings.size();
        g_errors = r.errors.size();
        return r.records.size();
    });
}
// Parses one file at a time and frees each document before the next, so memory does not grow with
// the list. Counting the roots gives the loop a result to return.
void BM_ReadParseFloor(benchmark::State& s) {
    timed(s, "Floor", [] {
        size_t elements = 0;
        for (const QString& path : archive().files) {
            const xml::Document doc = xml::Document::parse(platform::read_file(path));
            elements += doc.root() ? 1 : 0;
        }
        return elements;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cfdi=", 7) == 0)
            g_cfdi = std::atoi(argv[i] + 7);
        else
            args.push_back(argv[i]);
    }
    // Qt keeps references to the argument count and array, so bench_argc and args have to outlive
    // app.
    int bench_argc = static_cast<int>(args.size());
    QCoreApplication app(bench_argc, args.data());
    benchmark::Initialize(&bench_argc, args.data());
    // The names here are what the library shows and filters by; the summary uses the keys passed
    // to timed(), so ReadParseFloor is found under "Floor".
    for (auto [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
             {"Gather", BM_Gather}, {"Diot", BM_Diot}, {"ReadParseFloor", BM_ReadParseFloor}}) {
        // A fixed count of three keeps the library from choosing its own number of iterations for
        // runs this long.
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(3);
    }
    archive();  // built once, outside every measurement
    benchmark::RunSpecifiedBenchmarks();

    // A benchmark left out by a filter has no entry, and operator[] then yields 0; the ratios
    // below test the floor for that before dividing.
    const double diot = g_best_ms["Diot"], floor = g_best_ms["Floor"];
    std::printf("\n%d CFDI in the archive, %zu files read by the DIOT of June (%zu candidates from SQL)\n", g_cfdi,
                archive().files.size(), g_candidates);
    std::printf("DIOT of the month %8.0f ms  floor (read + parse) %8.0f ms  ratio %.2f\n", diot, floor,
                floor > 0 ? diot / floor : 0.0);
    const double diot_cpu = g_best_cpu_ms["Diot"], floor_cpu = g_best_cpu_ms["Floor"];
    std::printf("  in CPU time     %8.0f ms  floor                   %8.0f ms  ratio %.2f\n", diot_cpu, floor_cpu,
                floor_cpu > 0 ? diot_cpu / floor_cpu : 0.0);
    std::printf("candidate query   %8.1f ms (CPU %.1f ms)\n", g_best_ms["Gather"], g_best_cpu_ms["Gather"]);
    std::printf("%zu records, %zu warnings, %zu errors\n", g_records, g_warnings, g_errors);
    benchmark::Shutdown();
    return 0;
}
