// Import of generated CFDI into an empty archive (the list import of the window and of `quillan import`),
// against the floor of the same work done the cheapest way: the files copied with `cp -r`, plus the same
// rows, parsed beforehand, inserted with prepared statements in one transaction. Prints files per second
// for both, their ratio and the peak memory after a quarter and after all of the import (it must not grow
// with the number of files).
//
//   bench_import [--files=N] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "core/config.h"
#include "core/crypto.h"
#include "core/db.h"
#include "ingest/cfdi_parser.h"
#include "ingest/import_workers.h"
#include "ingest/importer.h"
#include "ingest/xml_store.h"
#include "support/cfdi_generator.h"
#include "support/temp_env.h"

namespace {

using Clock = std::chrono::steady_clock;

const QString OWNER = QStringLiteral("EKU9003173C9");
constexpr double TARGET_FILES_PER_SECOND = 10000;
constexpr double TARGET_RATIO = 2.0;

struct Figures {
    double import_fps = 0;
    double floor_fps = 0;
    double parse_fps = 0;
    double copy_seconds = 0;
    double insert_seconds = 0;
    long rss_before_kb = 0;
    long rss_quarter_kb = 0;
    long rss_end_kb = 0;
    int stored = 0;
    long wal_kb = 0;
    double import_cpu_share = 0;
};

int g_files = 20000;
std::vector<QString> g_paths;
Figures g_figures;

// Peak resident set so far (Linux); 0 where /proc is not there.
long peak_rss_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return 0;
}

// CPU time of the calling thread, user and system (the import runs on it; the checkpoint thread is not
// counted).
double thread_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both measurements start with nothing of earlier work left to write back to the disk (the generated
// files, the other measurement's archive), so neither pays for the other's.
void settle_disk() { ::sync(); }

void BM_Import(benchmark::State& state) {
    for (auto _ : state) {
        settle_disk();
        quillan::UnitOfWork db;
        g_figures.rss_before_kb = peak_rss_kb();
        const QStringList paths(g_paths.begin(), g_paths.end());
        const double cpu_start = thread_cpu_seconds();
        const auto start = Clock::now();
        const quillan::ingest::FileRunCounts counts = quillan::ingest::import_file_list(
            db, paths, OWNER, true, [](const QString&) {},
            [&](int current, int total, const QString&) {
                if (current == total / 4) g_figures.rss_quarter_kb = peak_rss_kb();
                if (current == total) g_figures.wal_kb = QFileInfo(db.path() + QStringLiteral("-wal")).size() / 1024;
            });
        const double elapsed = seconds_since(start);
        g_figures.import_cpu_share = (thread_cpu_seconds() - cpu_start) / elapsed;
        g_figures.rss_end_kb = peak_rss_kb();
        g_figures.stored = counts.added;
        g_figures.import_fps = static_cast<double>(g_paths.size()) / elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["archivos/s"] = g_figures.import_fps;
}

void BM_Floor(benchmark::State& state) {
    for (auto _ : state) {
        // The rows are parsed beforehand: the floor is the copy and the inserts alone.
        std::vector<quillan::ingest::ParsedCfdi> rows;
        rows.reserve(g_paths.size());
        const auto parse_start = Clock::now();
        for (const QString& p : g_paths) rows.push_back(quillan::ingest::parse_cfdi(p));
        g_figures.parse_fps = static_cast<double>(g_paths.size()) / seconds_since(parse_start);

        const QString folder = QDir(quillan::config::data_dir()).filePath(QStringLiteral("piso"));
        QDir().mkpath(folder);
        quillan::UnitOfWork db(QDir(folder).filePath(QStringLiteral("piso.sqlite3")));
        quillan::init_db(db);
        const QString store = QDir(folder).filePath(QStringLiteral("xml"));
        const QString source = QFileInfo(g_paths.front()).absolutePath();

        settle_disk();
        const auto copy_start = Clock::now();
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), source, store}) != 0) {
            throw std::runtime_error("cp -r");
        }
        g_figures.copy_seconds = seconds_since(copy_start);
        const auto insert_start = Clock::now();
        db.begin();
        for (std::size_t i = 0; i < g_paths.size(); ++i) {
            const QString target = store + QLatin1Char('/') + QFileInfo(g_paths[i]).fileName();
            (void)quillan::ingest::insert_parsed_cfdi(db, rows[i], OWNER, target);
        }
        db.commit();
        g_figures.insert_seconds = seconds_since(insert_start);
        const double elapsed = g_figures.copy_seconds + g_figures.insert_seconds;
        g_figures.floor_fps = static_cast<double>(g_paths.size()) / elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["archivos/s"] = g_figures.floor_fps;
}

void print_summary() {
    const Figures& f = g_figures;
    const double ratio = f.import_fps > 0 ? f.floor_fps / f.import_fps : 0;
    std::printf("\nImportación de %d CFDI generados (%d guardados)\n", g_files, f.stored);
    std::printf("  importación:   %9.0f archivos/s  (meta > %.0f: %s)\n", f.import_fps, TARGET_FILES_PER_SECOND,
                f.import_fps > TARGET_FILES_PER_SECOND ? "cumple" : "NO cumple");
    std::printf("  piso:          %9.0f archivos/s  (cp -r %.2f s + inserción en una transacción %.2f s)\n",
                f.floor_fps, f.copy_seconds, f.insert_seconds);
    std::printf("  razón piso/importación: %.2f  (meta <= %.1f: %s)\n", ratio, TARGET_RATIO,
                ratio > 0 && ratio <= TARGET_RATIO ? "cumple" : "NO cumple");
    std::printf("  WAL al terminar: %ld KiB; el hilo que escribe ocupó la CPU el %.0f %% del tiempo\n", f.wal_kb,
                f.import_cpu_share * 100);
    std::printf("  sólo lectura XML (parse_cfdi): %9.0f archivos/s\n", f.parse_fps);
    std::printf(
        "  memoria pico: antes %ld KiB, tras 1/4 %ld KiB, al final %ld KiB (crecimiento del último 3/4: %ld KiB)\n",
        f.rss_before_kb, f.rss_quarter_kb, f.rss_end_kb, f.rss_end_kb - f.rss_quarter_kb);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0) {
            g_files = std::max(4, std::atoi(argv[i] + 8));
        } else {
            args.push_back(argv[i]);
        }
    }
    int bench_argc = static_cast<int>(args.size());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&bench_argc, args.data());

    quillan::test::TempEnv env;
    env.prepare_data_folder();
    quillan::test::CfdiGenerator generator(20240601, OWNER);
    g_paths = generator.write_files(env.path(QStringLiteral("origen")), g_files);

    benchmark::RegisterBenchmark("Importacion", BM_Import)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Piso", BM_Floor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
