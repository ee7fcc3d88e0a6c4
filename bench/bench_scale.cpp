// One RFC with an archive of a million CFDI, built the way a user builds it: the XML files are generated
// into a folder and brought in with `quillan import-folder`. Then, against that archive:
//   - start-up to the window's first paint (a child process per start, best of three), beside the same
//     start-up over an empty archive;
//   - the Comprobantes refresh for the default filters (this year), a year with data, a month of every
//     year, a text search that finds a few CFDI and one that finds many; the global search;
//   - the home dashboard of one month;
//   - the general report of one year, beside the writer alone over the same table.
// It prints every figure with its limit, the archive's size on disk and the peak memory of the import and
// of this process.
//
//   bench_scale [--cfdi=N] [--threads=N]
//
// Not a Google Benchmark: each figure needs the whole archive, which takes minutes to build.
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "gui/main_window.h"
#include "gui/start_rfc.h"
#include "pages/cfdi_list.h"
#include "pages/global_search.h"
#include "pages/home.h"
#include "reports/report_catalog.h"
#include "reports/writers.h"
#include "security/accounts.h"
#include "security/bootstrap.h"
#include "support/accounts_fixture.h"
#include "support/cfdi_generator.h"
#include "support/temp_env.h"

extern char** environ;

namespace {

using namespace quillan;
using SteadyClock = std::chrono::steady_clock;

const QString OWNER = QStringLiteral("EKU9003173C9");
constexpr double PAGE_LIMIT_MS = 1000;  // a page's whole refresh (its part on the GUI thread: 100 ms)
constexpr double STARTUP_EXTRA_LIMIT_MS = 1000;
constexpr double REPORT_RATIO_LIMIT = 1.5;

double ms_since(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

struct ChildRun {
    int status = -1;
    double ms = 0;
    long max_rss_kb = 0;
};

// Runs a program to its end with its output in `output` (or nowhere), timing it and reading its own peak
// memory (wait4 reports the child's alone).
ChildRun run_child(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildRun run;
    const auto start = SteadyClock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw std::runtime_error("no se pudo iniciar " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    rusage usage{};
    wait4(pid, &run.status, 0, &usage);
    run.ms = ms_since(start);
    run.max_rss_kb = usage.ru_maxrss;
    return run;
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Bytes the folder's files take on disk (allocated blocks, as du counts them).
std::uintmax_t disk_usage(const QString& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder.toStdString(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (ec || ::lstat(it->path().c_str(), &st) != 0) continue;
        total += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    }
    return total;
}

// The files of `count` CFDI written by `threads` generators side by side, each in a folder of its own.
void generate(const QString& folder, int count, int threads) {
    std::vector<std::thread> workers;
    std::atomic<bool> failed{false};
    for (int t = 0; t < threads; ++t) {
        const int share = count / threads + (t < count % threads ? 1 : 0);
        workers.emplace_back([&, t, share] {
            try {
                test::CfdiGenerator generator(20260101 + static_cast<std::uint64_t>(t), OWNER);
                (void)generator.write_files(QDir(folder).filePath(QStringLiteral("lote%1").arg(t)), share);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                failed = true;
            }
        });
    }
    for (std::thread& w : workers) w.join();
    if (failed) throw std::runtime_error("la generación falló");
}

// The program's own start-up, steps 7 to 11, ending at the window's first paint. Prints the milliseconds
// since the parent started this process (both read the same monotonic clock), then ends at once: the
// window's teardown is not start-up.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(std::int64_t spawned_ns) : spawned_ns_(spawned_ns) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            const double ms = static_cast<double>(monotonic_ns() - spawned_ns_) / 1e6;
            std::printf("%.3f\n", ms);
            std::fflush(stdout);
            std::_Exit(0);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::int64_t spawned_ns_;
    bool done_ = false;
};

int startup_child(int argc, char** argv, std::int64_t spawned_ns) {
    load_configuration();
    QApplication app(argc, argv);
    initialize_database();
    UnitOfWork uow;
    (void)ensure_admin(uow);
    const std::optional<User> admin = find_user(uow, QStringLiteral("admin"));
    const std::optional<StartRfc> start = admin ? choose_start_rfc(uow, *admin) : std::nullopt;
    if (!start) return 3;
    Main::Options options;
    options.tray = false;
    Main window(*admin, start->rfc_id, std::move(options));
    FirstPaint watcher(spawned_ns);
    window.installEventFilter(&watcher);
    window.show();
    QTimer::singleShot(60000, &app, [] { std::_Exit(4); });
    return QApplication::exec();
}

// Best of three starts of the window over the current data folder.
double startup_ms(const std::string& self) {
    double best = 0;
    const QString out = QDir(config::data_dir()).filePath(QStringLiteral("inicio.txt"));
    for (int i = 0; i < 3; ++i) {
        const ChildRun run = run_child({self, "--startup-child=" + std::to_string(monotonic_ns())}, out.toStdString());
        QFile f(out);
        if (run.status != 0 || !f.open(QIODevice::ReadOnly)) throw std::runtime_error("el inicio falló");
        const double ms = f.readAll().trimmed().toDouble();
        if (best == 0 || ms < best) best = ms;
    }
    return best;
}

void prepare_account() {
    UnitOfWork db;
    (void)test::insert_account(db, OWNER, QStringLiteral("Empresa de Prueba"));
    db.commit();
}

struct Timing {
    std::string name;
    double ms = 0;
    std::int64_t found = 0;
};

template <class F>
Timing best_of(const std::string& name, F&& work, int runs = 3) {
    Timing t{name};
    for (int i = 0; i < runs; ++i) {
        const auto start = SteadyClock::now();
        t.found = work();
        const double ms = ms_since(start);
        if (i == 0 || ms < t.ms) t.ms = ms;
    }
    return t;
}

// A counterparty RFC of the archive, read from one of the rows near its middle: a search that finds few.
QString some_counterparty(UnitOfWork& db) {
    auto q = db.query(
        "SELECT CASE WHEN rfc_emisor = ? THEN rfc_receptor ELSE rfc_emisor END FROM cfdi WHERE id = "
        "(SELECT MAX(id) / 2 FROM cfdi)",
        {OWNER});
    return q->executeStep() ? col_text(*q, 0) : QString();
}

}  // namespace

int main(int argc, char** argv) {
    int count = 1000000;
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--startup-child=", 16) == 0) {
            return startup_child(argc, argv, std::atoll(argv[i] + 16));
        }
        if (std::strncmp(argv[i], "--cfdi=", 7) == 0) count = std::max(1, std::atoi(argv[i] + 7));
        if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = std::max(1, std::atoi(argv[i] + 10));
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();
    const std::string quillan = test::built_program(QStringLiteral("quillan")).toStdString();

    double empty_startup = 0;
    {
        test::TempEnv empty;
        empty.prepare_data_folder();
        prepare_account();
        empty_startup = startup_ms(self);
    }

    test::TempEnv env;
    env.prepare_data_folder();
    prepare_account();
    const QString source = env.path(QStringLiteral("origen"));
    auto start = SteadyClock::now();
    generate(source, count, threads);
    const double generate_s = ms_since(start) / 1000;
    std::printf("%d CFDI generados en %.1f s (%d hilos)\n", count, generate_s, threads);
    std::fflush(stdout);

    const ChildRun import = run_child({quillan, "import-folder", "--rfc", OWNER.toStdString(), source.toStdString()});
    if (!WIFEXITED(import.status) || WEXITSTATUS(import.status) != 0) {
        std::fprintf(stderr, "la importación terminó con estado %d\n", import.status);
        return 1;
    }
    std::printf("importación: %.1f s, %.0f archivos/s, memoria pico %ld KiB\n", import.ms / 1000,
                count / (import.ms / 1000), import.max_rss_kb);
    std::fflush(stdout);
    // The generated files are no part of the archive: only the data folder counts from here.
    std::filesystem::remove_all(source.toStdString());

    const double full_startup = startup_ms(self);

    QApplication app(argc, argv);
    UnitOfWork db;
    std::int64_t archived = 0;
    {
        auto q = db.query("SELECT COUNT(*) FROM cfdi");
        if (q->executeStep()) archived = q->getColumn(0).getInt64();
    }
    const int this_year = Clock::today().year();
    const int data_year = [&] {
        auto q = db.query("SELECT MAX(substr(fecha, 1, 4)) FROM cfdi");
        return q->executeStep() ? col_text(*q, 0).toInt() : this_year;
    }();
    const QString counterparty = some_counterparty(db);

    std::vector<Timing> pages;
    auto listing = [&](const std::string& name, auto&& set) {
        pages::CfdiFilter f;
        f.rfc_owner = OWNER;
        set(f);
        pages.push_back(best_of(name, [&] { return pages::list_cfdi(db, f).count; }));
    };
    listing("Comprobantes, filtros por omisión (este año)", [&](pages::CfdiFilter& f) { f.year = this_year; });
    listing("Comprobantes, un año con datos", [&](pages::CfdiFilter& f) { f.year = data_year; });
    listing("Comprobantes, marzo de cada año", [&](pages::CfdiFilter& f) { f.month = 3; });
    listing("Comprobantes, texto (un RFC)", [&](pages::CfdiFilter& f) { f.text = counterparty; });
    listing("Comprobantes, texto (un nombre frecuente)",
            [&](pages::CfdiFilter& f) { f.text = QStringLiteral("Asociados"); });
    pages.push_back(best_of("Búsqueda global (un RFC)", [&] {
        return static_cast<std::int64_t>(pages::search_cfdi(db, OWNER, counterparty).size());
    }));
    pages.push_back(
        best_of("Inicio, un mes", [&] { return pages::home_summary(db, OWNER, data_year, 12).month_count; }));

    // The general report of one year: the rows, the table and the workbook, against the writer alone.
    const QDate from(data_year, 1, 1);
    const QDate to(data_year, 12, 31);
    reports::ReportTable table;
    const Timing report = best_of("Reporte general de un año", [&] {
        const std::vector<reports::CfdiRow> rows =
            reports::select_report_rows(db, OWNER, from, to, reports::Include::Ambos);
        table = reports::build_report(db, QStringLiteral("xmlsat_general"), rows);
        return static_cast<std::int64_t>(reports::xlsx(table, QStringLiteral("xmlsat_general")).size());
    });
    const Timing writer = best_of("  el escritor solo", [&] {
        return static_cast<std::int64_t>(reports::xlsx(table, QStringLiteral("xmlsat_general")).size());
    });

    const std::uintmax_t db_bytes = disk_usage(config::data_dir()) - disk_usage(config::xml_dir());
    const std::uintmax_t store_bytes = disk_usage(config::xml_dir());

    std::printf("\nArchivo de %lld CFDI de un RFC\n", static_cast<long long>(archived));
    std::printf("  inicio hasta la ventana: %8.1f ms  archivo vacío %8.1f ms  diferencia %8.1f ms  (límite %.0f)\n",
                full_startup, empty_startup, full_startup - empty_startup, STARTUP_EXTRA_LIMIT_MS);
    for (const Timing& t : pages) {
        std::printf("  %-44s %8.1f ms  %8lld encontrados  (límite %.0f ms: %s)\n", t.name.c_str(), t.ms,
                    static_cast<long long>(t.found), PAGE_LIMIT_MS, t.ms <= PAGE_LIMIT_MS ? "cumple" : "NO cumple");
    }
    const double ratio = writer.ms > 0 ? report.ms / writer.ms : 0;
    std::printf("  %-44s %8.1f ms  %8lld bytes\n", report.name.c_str(), report.ms,
                static_cast<long long>(report.found));
    std::printf("  %-44s %8.1f ms  razón %.2f  (límite %.1f: %s)\n", writer.name.c_str(), writer.ms, ratio,
                REPORT_RATIO_LIMIT, ratio <= REPORT_RATIO_LIMIT ? "cumple" : "NO cumple");
    std::printf("  en disco: base de datos %.1f MiB, almacén XML %.1f MiB\n", static_cast<double>(db_bytes) / 1048576,
                static_cast<double>(store_bytes) / 1048576);
    std::printf("  memoria pico: importación %ld KiB, este proceso %ld KiB\n", import.max_rss_kb, peak_rss_kb());
    return 0;
}
