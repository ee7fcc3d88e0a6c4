// sat-sim: the loopback SAT for the demo and for manual runs.
//   sat-sim --data FOLDER [--port N] [--host 127.0.0.1] [--config FILE]
// Prints the base URL on the first line, then "ca_bundle=PATH" and one "sat/endpoint/NAME=URL" line per
// service, and serves until interrupted. FOLDER/sat-sim.json, when present, is read as the configuration.
#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "sat_sim.h"

namespace {
// Serves only to give wait_for a lock to hold; no other code here takes it.
std::mutex g_mutex;
std::condition_variable g_done;
// volatile sig_atomic_t is a type that a signal handler may portably write.
volatile std::sig_atomic_t g_signalled = 0;

// Sets a flag and nothing more, since notifying a condition variable is not allowed in a signal
// handler. The wait loop in main sees the flag within about 200 ms.
void on_signal(int) { g_signalled = 1; }

// Flushes each line because stdout to a pipe is normally block-buffered, and a reader waiting for
// the URL would otherwise get nothing while the server runs.
void print_line(const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    satsim::Options options;
    QString config_file;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args.at(i);
        // An option given last gets an empty value, which for --port converts to 0.
        const QString value = i + 1 < args.size() ? args.at(i + 1) : QString();
        if (a == QLatin1String("--data")) {
            options.data_dir = value;
            ++i;
        } else if (a == QLatin1String("--port")) {
            options.port = value.toInt();
            ++i;
        } else if (a == QLatin1String("--host")) {
            options.host = value;
            ++i;
        } else if (a == QLatin1String("--config")) {
            config_file = value;
            ++i;
        } else {
            std::fprintf(stderr, "uso: sat-sim --data CARPETA [--port N] [--host 127.0.0.1] [--config ARCHIVO]\n");
            return 2;
        }
    }
    // An explicit --config wins over the file in the data folder.
    if (config_file.isEmpty() && !options.data_dir.isEmpty()) {
        const QString candidate = options.data_dir + QStringLiteral("/sat-sim.json");
        if (QFile::exists(candidate)) config_file = candidate;
    }
    try {
        satsim::Simulator sim(options);
        if (!config_file.isEmpty()) {
            QFile f(config_file);
            // This error and a JSON parse error both reach the catch below, so they end with exit
            // code 1; bad arguments give 2.
            if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + config_file.toStdString());
            sim.configure(nlohmann::json::parse(f.readAll().toStdString()));
        }
        sim.start();
        print_line(sim.base_url());
        print_line(QStringLiteral("ca_bundle=") + sim.ca_file());
        for (const auto& [name, url] : sim.endpoints())
            print_line(QStringLiteral("sat/endpoint/") + name + QLatin1Char('=') + url);
        // Handlers are installed after the startup lines are printed; until then a signal has its
        // default effect.
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        std::unique_lock lock(g_mutex);
        while (!g_signalled) g_done.wait_for(lock, std::chrono::milliseconds(200));
        sim.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sat-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
