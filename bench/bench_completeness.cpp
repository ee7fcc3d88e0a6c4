// The completeness view and the metadata reader at full size.
//   - The view (per month and direction: the SAT's count, the archived count, the missing and the cancelled)
//     over 5 years of 200,000 archived CFDI and 206,000 metadata rows (3 % of them not archived, 2 %
//     cancelled), every year at once as `quillan sat ledger` reads it and one year with one month's missing list
//     as the tab reads it on the GUI thread; target 100 ms. Floor: counting the owner's metadata rows through its
//     index.
//   - Reading a metadata text of 1,000,000 records fed in 1 MiB pieces, against reading the same file alone,
//     and the same text as one entry of a package (a ZIP in memory, as downloaded), against inflating that
//     entry alone; target within 2x. The resident memory grown while reading is printed: the reader keeps
//     one record.
//
//   bench_completeness [--cfdi=N] [--lines=N]
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/db.h"
#include "sat/completeness.h"
#include "sat/metadata_reader.h"
#include "sat/metadata_store.h"
#include "sat/zip_reader.h"
#include "support/temp_env.h"
#include "support/zip_builder.h"

namespace {

using namespace quillan;
using Clock = std::chrono::steady_clock;

const QString OWNER = QStringLiteral("EKU9003173C9");

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class F>
double best_of(int runs, F&& work) {
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        const double ms = ms_since(start);
        if (best == 0 || ms < best) best = ms;
    }
    return best;
}

// The resident set now (the high-water mark above cannot fall back after the fixtures were built).
long resident_kib() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 5 years (2021-2025): the CFDI spread over the days, a third issued; their metadata, plus 3 % more that the
// archive lacks; 2 % cancelled.
void fill(UnitOfWork& db, int count) {
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
        "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
        "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
        "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
        "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
        "SELECT ?1, printf('%08X-0000-4000-8000-%012d', i, i), 'A', CAST(i AS TEXT), "
        "strftime('%Y-%m-%dT10:00:00', '2021-01-01', '+' || (i % 1825) || ' days'), 'I', '4.0', "
        "CASE WHEN i % 3 = 0 THEN ?1 ELSE printf('PRO%06dAA%d', i % 5000, i % 10) END, 'Emisor', "
        "CASE WHEN i % 3 = 0 THEN printf('CLI%06dBB%d', i % 5000, i % 10) ELSE ?1 END, 'Cliente', '100.00', 0, "
        "'116.00', 'MXN', '1.000000', 'PUE', '03', 'G03', '16.00', 0, 0, 0, 0, 0, 0, 0, 0, 0, 'LOCAL', '', '', "
        "'2025-04-01 10:00:00.000000' FROM n",
        {OWNER, count});
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
        "INSERT INTO sat_metadata (rfc_owner, uuid, direction, rfc_emisor, nombre_emisor, rfc_receptor, "
        "nombre_receptor, rfc_pac, fecha_emision, fecha_certificacion, monto, efecto, estatus, fecha_cancelacion, "
        "rfc_a_cuenta_terceros, nombre_a_cuenta_terceros, request_id, first_seen, last_seen) "
        "SELECT ?1, printf('%08X-0000-4000-8000-%012d', i, i), "
        "CASE WHEN i % 3 = 0 THEN 'EMITIDOS' ELSE 'RECIBIDOS' END, 'AAA010101AAA', 'Emisor', 'BBB010101BBB', "
        "'Cliente', 'PAC010101AAA', strftime('%Y-%m-%d 10:00:00', '2021-01-01', '+' || (i % 1825) || ' days'), "
        "'', '116.00', 'I', CASE WHEN i % 50 = 0 THEN 'CANCELADO' ELSE 'VIGENTE' END, '', '', '', NULL, '', '' "
        "FROM n",
        {OWNER, static_cast<std::int64_t>(count) * 103 / 100});
    db.commit();
    // As a metadata import leaves them: each row linked to its archived CFDI.
    (void)sat::link_archived_metadata(db, OWNER);
    db.exec("ANALYZE");
    db.commit();
}

void bench_view(int count) {
    test::TempEnv env;
    env.prepare_data_folder();
    UnitOfWork db;
    fill(db, count);
    std::size_t months = 0;
    std::int64_t missing = 0;
    const double view = best_of(10, [&] {
        const std::vector<sat::MonthCompleteness> rows = sat::completeness(db, OWNER, 0);
        months = rows.size();
        missing = 0;
        for (const auto& m : rows) missing += m.missing;
        db.rollback();
    });
    const double floor = best_of(10, [&] {
        (void)db.scalar_int("SELECT COUNT(*) FROM sat_metadata WHERE rfc_owner = ?", {OWNER});
        db.rollback();
    });
    // What the tab computes on a refresh: one year's months and the missing list of one month.
    std::size_t listed = 0;
    const double tab = best_of(10, [&] {
        (void)sat::completeness(db, OWNER, 2024);
        listed = sat::missing_cfdi(db, OWNER, QStringLiteral("2024-06"), QStringLiteral("RECIBIDOS")).size();
        db.rollback();
    });
    std::printf(
        "completeness view, %d CFDI over 5 years: %.1f ms (target 100 ms; floor, counting the metadata "
        "rows: %.1f ms, ratio %.1f) — %zu month rows, %lld missing\n"
        "completeness tab refresh, one year and one month's missing list: %.1f ms (target 100 ms) — %zu listed\n",
        count, view, floor, view / floor, months, static_cast<long long>(missing), tab, listed);
}

void bench_reader(int lines) {
    test::TempEnv env;
    const QString path = QDir(env.path(QStringLiteral("bench"))).filePath(QStringLiteral("metadata.txt"));
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
        QByteArray chunk =
            "Uuid~RfcEmisor~NombreEmisor~RfcReceptor~NombreReceptor~RfcPac~FechaEmision~FechaCertificacionSat~"
            "Monto~EfectoComprobante~Estatus~FechaCancelacion\r\n";
        char line[400];
        for (int i = 1; i <= lines; ++i) {
            const int n = std::snprintf(line, sizeof line,
                                        "%08x-0000-4000-8000-%012d~AAA010101AAA~EMPRESA DE PRUEBA SA DE CV~"
                                        "EKU9003173C9~CONTRIBUYENTE DE\nPRUEBAS~PAC010101AAA~2025-03-%02d 10:00:00~"
                                        "2025-03-%02d 10:01:00~%d.50~I~%d~\r\n",
                                        i, i, 1 + i % 28, 1 + i % 28, i % 100000, i % 50 == 0 ? 0 : 1);
            chunk.append(line, n);
            if (chunk.size() > (1 << 20)) {
                out.write(chunk);
                chunk.clear();
            }
        }
        out.write(chunk);
    }
    const qint64 size = QFileInfo(path).size();
    std::vector<char> buffer(1 << 20);
    auto each_piece = [&](const std::function<void(const char*, std::size_t)>& f) {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly)) return;
        for (;;) {
            const qint64 n = in.read(buffer.data(), static_cast<qint64>(buffer.size()));
            if (n <= 0) break;
            f(buffer.data(), static_cast<std::size_t>(n));
        }
    };
    std::uint64_t sum = 0;
    const double alone = best_of(3, [&] {
        each_piece([&](const char* data, std::size_t n) { sum += static_cast<unsigned char>(data[n - 1]); });
    });
    const long rss_before = max_rss_kib();
    std::int64_t records = 0;
    std::uint64_t cancelled = 0;
    const double reading = best_of(3, [&] {
        sat::MetadataReader reader([&](const sat::MetadataRecord& r) {
            cancelled += r.estatus == "0";
            sum += r.uuid.size();
        });
        each_piece([&](const char* data, std::size_t n) { reader.feed(data, n); });
        reader.finish();
        records = reader.records();
    });
    const long rss_after = max_rss_kib();
    std::printf(
        "metadata reader, %lld records (%.0f MiB): %.0f ms; the text file read alone %.0f ms, ratio %.2f "
        "(target 2.0); peak resident memory grew %ld KiB while reading (%llu cancelled, check %llu)\n",
        static_cast<long long>(records), size / 1048576.0, reading, alone, reading / alone, rss_after - rss_before,
        static_cast<unsigned long long>(cancelled / 3), static_cast<unsigned long long>(sum % 1000));

    // The same text as the SAT hands it out: one entry of a metadata package, kept in memory as the download
    // keeps it. Reading the package's entry alone (inflating it) against reading its records.
    QByteArray zip;
    {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly)) return;
        zip = test::build_zip({{QStringLiteral("ABC_01.txt"), in.readAll()}});
    }
    const sat::ZipReader package(zip);
    const double inflate = best_of(3, [&] {
        package.read(package.entries().front(),
                     [&](const char* data, qsizetype n) { sum += static_cast<unsigned char>(data[n - 1]); });
    });
    const long resident_before = resident_kib();
    long resident_peak = resident_before;
    const double from_package = best_of(3, [&] {
        records = sat::read_metadata_package(package, [&](const sat::MetadataRecord& r) {
            cancelled += r.estatus == "0";
            if (++sum % 100000 == 0) resident_peak = std::max(resident_peak, resident_kib());
        });
    });
    std::printf(
        "metadata package, %lld records (%.0f MiB compressed): %.0f ms; its entry inflated alone %.0f ms, ratio "
        "%.2f (target 2.0); resident memory while reading: +%ld KiB\n",
        static_cast<long long>(records), zip.size() / 1048576.0, from_package, inflate, from_package / inflate,
        resident_peak - resident_before);
}

int int_option(int argc, char** argv, const char* name, int fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoi(argv[i] + prefix.size());
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    bench_reader(int_option(argc, argv, "lines", 1000000));
    bench_view(int_option(argc, argv, "cfdi", 200000));
    return 0;
}
