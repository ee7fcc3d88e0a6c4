// The folder import of the "Importar XML" page (`quillan import-folder`) over a tree of generated CFDI in
// nested folders mixed with 1,000 other files: logs of another program (a few naming SAT request ids),
// XML that is not a CFDI, a text file over the 10 MiB ceiling and a database over the 300 MiB one (sparse).
// Against the floor of the same work done the cheapest way, as bench_import measures it: the walk (listing
// the tree alone), the CFDI copied with `cp -r`, and their rows, parsed beforehand, inserted with prepared
// statements in one transaction. Prints files per second for both, their ratio, and the peak memory after a
// quarter and after all of the run (it must not grow with the number of files).
//
//   bench_folder_import [--files=N] [--others=N] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/db.h"
#include "ingest/cfdi_parser.h"
#include "ingest/folder_scan.h"
#include "ingest/import_workers.h"
#include "ingest/importer.h"
#include "sat/adopt.h"
#include "security/accounts.h"
#include "support/cfdi_generator.h"
#include "support/temp_env.h"

namespace {

using Clock = std::chrono::steady_clock;

const QString OWNER = QStringLiteral("EKU9003173C9");

constexpr double TARGET_RATIO = 2.5;

struct Figures {
    double walk_seconds = 0;
    double copy_seconds = 0;
    double insert_seconds = 0;
    double folder_seconds = 0;
    long rss_start_kb = 0;
    long rss_quarter_kb = 0;
    long rss_end_kb = 0;
    int added = 0;
    int errors = 0;
    int ids_added = 0;
    std::size_t walked = 0;
};

int g_files = 50000;
int g_others = 1000;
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

int total_files() { return g_files + g_others; }

QString xml_folder() { return QDir(g_folder).filePath(QStringLiteral("xml")); }

void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) throw std::runtime_error("escritura");
}

// The CFDI in folders of year and month below four exports; the other files: logs in nested folders (one
// in a hundred names a request id), XML of other programs, one log over the text ceiling and one database
// over the database ceiling.
void write_tree(const QString& folder) {
    quillan::test::CfdiGenerator generator(20240601, OWNER);
    int left = g_files;
    for (int part = 0; left > 0; ++part) {
        const int n = std::min(left, 2500);
        generator.write_files(
            QDir(folder).filePath(
                QStringLiteral("xml/exportacion%1/%2/%3").arg(part % 4).arg(2021 + part % 4).arg(part / 4 % 12 + 1)),
            n);
        left -= n;
    }
    const int texts = std::max(0, g_others - 2) * 7 / 10;
    const int xmls = std::max(0, g_others - 2) - texts;
    for (int i = 0; i < texts; ++i) {
        QByteArray text;
        for (int line = 0; line < 40; ++line)
            text += "2024-06-01 10:00:00 INFO proceso " + QByteArray::number(line) + " terminado\n";
        if (i % 100 == 0) {
            text += "IdSolicitud: " +
                    QStringLiteral("%1-0000-4000-8000-000000000000").arg(i, 8, 10, QLatin1Char('0')).toLatin1() + "\n";
        }
        write_file(QDir(folder).filePath(QStringLiteral("logs/%1/%2/registro_%3.log").arg(i % 3).arg(i % 7).arg(i)),
                   text);
    }
    for (int i = 0; i < xmls; ++i) {
        const QByteArray xml = "<?xml version=\"1.0\"?>\n<configuracion version=\"2\"><ruta>C:/Programa/" +
                               QByteArray::number(i) + "</ruta><usuario>contabilidad</usuario></configuracion>\n";
        write_file(QDir(folder).filePath(QStringLiteral("programa/ajustes/%1/ajuste_%2.xml").arg(i % 5).arg(i)), xml);
    }
    write_file(QDir(folder).filePath(QStringLiteral("logs/enorme.log")), QByteArray(12 * 1024 * 1024, 'x'));
    const QString huge = QDir(folder).filePath(QStringLiteral("programa/estado.sqlite"));
    write_file(huge, QByteArray());
    if (::truncate(QFile::encodeName(huge).constData(), quillan::ingest::MAX_DATABASE_FILE_BYTES + 1) != 0) {
        throw std::runtime_error("truncate");
    }
}

// The walk alone: every file of the tree listed, nothing read.
void BM_Walk(benchmark::State& state) {
    for (auto _ : state) {
        ::sync();  // the files just written must not be flushed on this stage's time
        std::size_t files = 0;
        const auto start = Clock::now();
        quillan::ingest::walk_files(g_folder, [&](const QString&) { ++files; });
        g_figures.walk_seconds = seconds_since(start);
        g_figures.walked = files;
        state.SetIterationTime(g_figures.walk_seconds);
    }
}

// The CFDI copied with `cp -r` and their rows inserted in one transaction, into an archive of its own.
void BM_Floor(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<QString> paths;
        quillan::ingest::walk_files(xml_folder(), [&](const QString& p) { paths.push_back(p); });
        std::vector<quillan::ingest::ParsedCfdi> rows;
        rows.reserve(paths.size());
        for (const QString& p : paths) rows.push_back(quillan::ingest::parse_cfdi(p));

        const QString folder = QDir(quillan::config::data_dir()).filePath(QStringLiteral("piso"));
        QDir().mkpath(folder);
        quillan::UnitOfWork db(QDir(folder).filePath(QStringLiteral("piso.sqlite3")));
        quillan::init_db(db);
        const QString store = QDir(folder).filePath(QStringLiteral("xml"));
        ::sync();
        const auto copy_start = Clock::now();
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), xml_folder(), store}) != 0) {
            throw std::runtime_error("cp -r");
        }
        g_figures.copy_seconds = seconds_since(copy_start);
        const auto insert_start = Clock::now();
        db.begin();
        const qsizetype prefix = xml_folder().size();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            (void)quillan::ingest::insert_parsed_cfdi(db, rows[i], OWNER, store + paths[i].mid(prefix));
        }
        db.commit();
        g_figures.insert_seconds = seconds_since(insert_start);
        state.SetIterationTime(g_figures.copy_seconds + g_figures.insert_seconds);
    }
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
        g_figures.folder_seconds = seconds_since(start);
        g_figures.rss_end_kb = peak_rss_kb();
        g_figures.added = result.added;
        g_figures.errors = result.errors;
        g_figures.ids_added = result.ids_added;
        state.SetIterationTime(g_figures.folder_seconds);
    }
    state.counters["archivos/s"] = total_files() / g_figures.folder_seconds;
}

void print_summary() {
    const Figures& f = g_figures;
    const double floor = f.walk_seconds + f.copy_seconds + f.insert_seconds;
    const double ratio = floor > 0 ? f.folder_seconds / floor : 0;
    std::printf("\nImportación de carpeta: %d CFDI + %d archivos más (%zu en el recorrido)\n", g_files, g_others,
                f.walked);
    std::printf("  carpeta completa: %6.2f s  %9.0f archivos/s  (%d nuevos, %d errores, %d IDs SAT agregados)\n",
                f.folder_seconds, total_files() / f.folder_seconds, f.added, f.errors, f.ids_added);
    std::printf(
        "  piso:             %6.2f s  %9.0f archivos/s  (recorrido %.2f s + cp -r %.2f s + inserción en una "
        "transacción %.2f s)\n",
        floor, total_files() / floor, f.walk_seconds, f.copy_seconds, f.insert_seconds);
    std::printf("  razón carpeta/piso: %.2f  (meta <= %.1f: %s)\n", ratio, TARGET_RATIO,
                ratio > 0 && ratio <= TARGET_RATIO ? "cumple" : "NO cumple");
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
        } else if (std::strncmp(argv[i], "--others=", 9) == 0) {
            g_others = std::max(2, std::atoi(argv[i] + 9));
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

    benchmark::RegisterBenchmark("Recorrido", BM_Walk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    // The floor last: its rows parsed beforehand would count in the run's peak memory.
    benchmark::RegisterBenchmark("Carpeta", BM_FolderImport)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Piso", BM_Floor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
