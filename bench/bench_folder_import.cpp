// The folder import of the "Importar XML" page over a tree of generated CFDI mixed with unrelated text
// files of another program (a few of them naming SAT request ids), a text file over the 10 MiB ceiling and
// a database over the 300 MiB one (sparse). Prints the scan alone and the whole run (scan, import, ids) in
// files per second, the list import of the same files into a fresh archive beside it, and the peak memory
// after a quarter and after all of the run's import loop (it must not grow with the number of files).
//
//   bench_folder_import [--files=N] [--texts=N] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/db.h"
#include "ingest/folder_scan.h"
#include "ingest/import_workers.h"
#include "sat/adopt.h"
#include "security/accounts.h"
#include "support/cfdi_generator.h"
#include "support/temp_env.h"

namespace {

using Clock = std::chrono::steady_clock;

const QString OWNER = QStringLiteral("EKU9003173C9");

struct Figures {
    double scan_fps = 0;
    double folder_fps = 0;
    double list_fps = 0;
    long rss_start_kb = 0;
    long rss_quarter_kb = 0;
    long rss_end_kb = 0;
    int added = 0;
    int ids_added = 0;
    std::size_t scanned_xml = 0;
    std::size_t found_ids = 0;
};

int g_files = 50000;
int g_texts = 1000;
QString g_folder;
std::int64_t g_rfc_id = 0;
std::int64_t g_user_id = 0;
Figures g_figures;

long peak_rss_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int total_files() { return g_files + g_texts + 2; }

void write_tree(const QString& folder) {
    quillan::test::CfdiGenerator generator(20240601, OWNER);
    // A few sub-folders, as a download folder of another program would have.
    for (int part = 0; part < 4; ++part) {
        generator.write_files(QDir(folder).filePath(QStringLiteral("xml/%1").arg(part)),
                              g_files / 4 + (part < g_files % 4));
    }
    QDir().mkpath(QDir(folder).filePath(QStringLiteral("logs")));
    for (int i = 0; i < g_texts; ++i) {
        QFile f(QDir(folder).filePath(QStringLiteral("logs/registro_%1.log").arg(i)));
        if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("escritura");
        QByteArray text;
        for (int line = 0; line < 40; ++line)
            text += "2024-06-01 10:00:00 INFO proceso " + QByteArray::number(line) + " terminado\n";
        if (i % 100 == 0) {
            text += "IdSolicitud: " +
                    QStringLiteral("%1-0000-4000-8000-000000000000").arg(i, 8, 10, QLatin1Char('0')).toLatin1() + "\n";
        }
        f.write(text);
    }
    QFile big(QDir(folder).filePath(QStringLiteral("logs/enorme.log")));
    if (!big.open(QIODevice::WriteOnly)) throw std::runtime_error("escritura");
    big.write(QByteArray(12 * 1024 * 1024, 'x'));
    big.close();
    const QString huge = QDir(folder).filePath(QStringLiteral("estado.sqlite"));
    QFile db(huge);
    if (!db.open(QIODevice::WriteOnly)) throw std::runtime_error("escritura");
    db.close();
    if (::truncate(QFile::encodeName(huge).constData(), quillan::ingest::MAX_DATABASE_FILE_BYTES + 1) != 0) {
        throw std::runtime_error("truncate");
    }
}

void BM_Scan(benchmark::State& state) {
    for (auto _ : state) {
        ::sync();  // the files just written must not be flushed on this stage's time
        const auto start = Clock::now();
        const quillan::ingest::FolderScan scan = quillan::ingest::scan_folder(g_folder, OWNER);
        const double elapsed = seconds_since(start);
        g_figures.scanned_xml = scan.xml_files.size();
        g_figures.found_ids = scan.request_ids.size();
        g_figures.scan_fps = total_files() / elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["archivos/s"] = g_figures.scan_fps;
}

void BM_FolderImport(benchmark::State& state) {
    for (auto _ : state) {
        quillan::UnitOfWork db;
        ::sync();
        g_figures.rss_start_kb = peak_rss_kb();
        const auto start = Clock::now();
        const quillan::ingest::FolderImportResult result = quillan::ingest::run_folder_import(
            db, g_folder, g_rfc_id, OWNER, g_user_id, quillan::sat::folder_import_adopter(),
            [](int current, int total, const QString&) {
                if (current == total / 4) g_figures.rss_quarter_kb = peak_rss_kb();
            });
        const double elapsed = seconds_since(start);
        g_figures.rss_end_kb = peak_rss_kb();
        g_figures.added = result.added;
        g_figures.ids_added = result.ids_added;
        g_figures.folder_fps = total_files() / elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["archivos/s"] = g_figures.folder_fps;
}

void BM_ListImport(benchmark::State& state) {
    for (auto _ : state) {
        // The same files into another archive, listed beforehand: the import without the scan.
        const QStringList paths = [] {
            QStringList out;
            quillan::ingest::walk_files(g_folder, [&](const QString& p) {
                if (p.endsWith(QStringLiteral(".xml"))) out << p;
            });
            return out;
        }();
        quillan::test::TempEnv other;
        other.prepare_data_folder();
        quillan::UnitOfWork db;
        ::sync();
        const auto start = Clock::now();
        const quillan::ingest::ListImportResult result = quillan::ingest::run_list_import(db, paths, OWNER);
        const double elapsed = seconds_since(start);
        benchmark::DoNotOptimize(result.added);
        g_figures.list_fps = static_cast<double>(paths.size()) / elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["archivos/s"] = g_figures.list_fps;
}

void print_summary() {
    const Figures& f = g_figures;
    std::printf("\nImportación de carpeta: %d CFDI + %d archivos de texto + 2 fuera de límite\n", g_files, g_texts);
    std::printf("  sólo análisis (dos recorridos):  %9.0f archivos/s  (%zu XML del RFC, %zu IDs SAT)\n", f.scan_fps,
                f.scanned_xml, f.found_ids);
    std::printf("  carpeta completa:                %9.0f archivos/s  (%d nuevos, %d IDs SAT agregados)\n",
                f.folder_fps, f.added, f.ids_added);
    std::printf("  lista de los mismos XML:         %9.0f XML/s\n", f.list_fps);
    std::printf("  razón lista/carpeta (por XML):   %.2f\n",
                f.folder_fps > 0 ? f.list_fps / (f.folder_fps * g_files / total_files()) : 0);
    std::printf(
        "  memoria pico: al inicio %ld KiB, tras 1/4 %ld KiB, al final %ld KiB (crecimiento del último 3/4: %ld KiB)\n",
        f.rss_start_kb, f.rss_quarter_kb, f.rss_end_kb, f.rss_end_kb - f.rss_quarter_kb);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0) {
            g_files = std::max(4, std::atoi(argv[i] + 8));
        } else if (std::strncmp(argv[i], "--texts=", 8) == 0) {
            g_texts = std::max(0, std::atoi(argv[i] + 8));
        } else {
            args.push_back(argv[i]);
        }
    }
    int bench_argc = static_cast<int>(args.size());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&bench_argc, args.data());

    quillan::test::TempEnv env;
    env.prepare_data_folder();
    {
        quillan::UnitOfWork db;
        g_user_id = quillan::ensure_admin(db).id;
        db.exec(
            "INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, created_at) "
            "VALUES (?, 'Banco de pruebas', '', '', '', 1, '2026-01-01 00:00:00.000000')",
            {OWNER});
        g_rfc_id = db.last_insert_id();
        db.commit();
    }
    g_folder = env.path(QStringLiteral("carpeta"));
    write_tree(g_folder);

    benchmark::RegisterBenchmark("Analisis", BM_Scan)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Lista", BM_ListImport)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Carpeta", BM_FolderImport)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
