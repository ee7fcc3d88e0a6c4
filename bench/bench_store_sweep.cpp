// The start-up sweep of the XML store's temporary files over a store of 200,000 CFDI, against the floor
// of merely listing the same tree (the least any sweep must do). Prints both times and their ratio.
//
//   bench_store_sweep [--files=N] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/store_files.h"
#include "support/temp_env.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_files = 200000;
QString g_root;

// RFC / year / month / direction folders with `files` small files spread over them, and a few
// leftovers of a writer that no longer runs (a pid beyond any the system hands out).
void build_store(const QString& root, int files) {
    const int folders = 10 * 12 * 2;
    int made = 0;
    for (int f = 0; f < folders && made < files; ++f) {
        const QString folder = QStringLiteral("%1/EKU9003173C9/%2/%3/%4")
                                   .arg(root)
                                   .arg(2015 + f / 24)
                                   .arg(f / 2 % 12 + 1, 2, 10, QLatin1Char('0'))
                                   .arg(f % 2 ? QStringLiteral("Recibidas") : QStringLiteral("Emitidas"));
        QDir().mkpath(folder);
        const int here = (files - made) / (folders - f);
        for (int i = 0; i < here; ++i, ++made) {
            const std::string path =
                QString(folder + QStringLiteral("/%1.xml").arg(made, 36, 10, QLatin1Char('0'))).toStdString();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                (void)::write(fd, "<x/>", 4);
                ::close(fd);
            }
        }
        if (f % 40 == 0) {
            QFile leftover(folder + QStringLiteral("/.X.xml.999999999-%1.part").arg(f));
            (void)leftover.open(QIODevice::WriteOnly);
        }
    }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double g_list_s = 0;
double g_sweep_s = 0;
int g_removed = 0;

void BM_StoreSweep(benchmark::State& state) {
    for (auto _ : state) {
        auto start = Clock::now();
        std::size_t entries = 0;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(g_root.toStdString(), ec), end; !ec && it != end;
             it.increment(ec)) {
            ++entries;
        }
        benchmark::DoNotOptimize(entries);
        g_list_s = seconds_since(start);
        start = Clock::now();
        g_removed = quillan::platform::remove_store_leftovers(g_root);
        g_sweep_s = seconds_since(start);
    }
}
BENCHMARK(BM_StoreSweep)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0) g_files = std::atoi(argv[i] + 8);
    }
    quillan::test::TempEnv env;
    g_root = env.path(QStringLiteral("xml"));
    build_store(g_root, g_files);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf(
        "Barrido de temporales en %d archivos: %.0f ms (piso, sólo listar: %.0f ms; razón %.2f); "
        "temporales eliminados: %d\n",
        g_files, g_sweep_s * 1000, g_list_s * 1000, g_list_s > 0 ? g_sweep_s / g_list_s : 0.0, g_removed);
    return 0;
}
