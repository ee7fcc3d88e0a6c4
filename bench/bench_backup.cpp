// A local backup and its check over a data folder of N CFDI (100,000 by default, about 1 GiB of XML),
// against the floor of `zip -6 -r` of the same folder piped through `openssl enc -aes-256-ctr` (the same
// deflate level and a stream cipher of the same family; openssl's command line has no GCM). Peak memory is
// printed before and after so that a backup that grows with the data shows.
//
//   bench_backup [--cfdi=N]
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <cstdio>
#include <cstring>
#include <string>

#include "backup/local_backup.h"
#include "core/config.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace {

using namespace quillan;

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// About 10 KiB of CFDI-like XML, different in every file.
QByteArray cfdi_text(int i) {
    QByteArray xml =
        QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cfdi:Comprobante Version=\"4.0\" ");
    xml += QStringLiteral("Folio=\"%1\" Fecha=\"2025-06-%2T10:00:00\" Total=\"%3.%4\">\n")
               .arg(i)
               .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
               .arg(1000 + (i * 37) % 90000)
               .arg(i % 100, 2, 10, QLatin1Char('0'))
               .toUtf8();
    for (int c = 0; xml.size() < 10000; ++c) {
        xml += QStringLiteral(
                   "  <cfdi:Concepto ClaveProdServ=\"%1\" Cantidad=\"%2\" Descripcion=\"Servicio %3 de %4\" "
                   "ValorUnitario=\"%5.00\" Importe=\"%6.00\"/>\n")
                   .arg(10000000 + (i * 7 + c) % 89999999)
                   .arg(1 + c % 9)
                   .arg(c)
                   .arg(i)
                   .arg((i + c) % 5000)
                   .arg((i * c) % 50000)
                   .toUtf8();
    }
    return xml + "</cfdi:Comprobante>\n";
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int count = 100000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cfdi=", 7) == 0) count = std::atoi(argv[i] + 7);
    }
    test::TempEnv env;
    env.prepare_data_folder();
    const QDir xml(config::xml_dir());
    qint64 bytes = 0;
    for (int i = 0; i < count; ++i) {
        const QString folder =
            xml.filePath(QStringLiteral("EKU9003173C9/2025/%1/Recibidas").arg(1 + i % 12, 2, 10, QLatin1Char('0')));
        if (i < 12) QDir().mkpath(folder);
        const QByteArray text = cfdi_text(i);
        bytes += text.size();
        QFile f(folder + QStringLiteral("/%1.xml").arg(i, 8, 10, QLatin1Char('0')));
        if (!f.open(QIODevice::WriteOnly)) return 1;
        f.write(text);
    }
    std::printf("data folder: %d CFDI, %.1f MiB; peak memory after generating: %ld MiB\n", count,
                double(bytes) / 1048576.0, peak_rss_mib());

    QElapsedTimer t;
    const long rss_before = peak_rss_mib();
    double cpu = cpu_seconds();
    t.start();
    const QString made = backup::create_backup();
    const double backup_s = double(t.elapsed()) / 1000.0;
    const double backup_cpu = cpu_seconds() - cpu;
    const qint64 size = QFileInfo(made).size();

    cpu = cpu_seconds();
    t.restart();
    const int entries = backup::check_backup(made);
    const double check_s = double(t.elapsed()) / 1000.0;
    const double check_cpu = cpu_seconds() - cpu;
    const long rss_after = peak_rss_mib();

    // Floor: zip -6 of the same folder, encrypted by openssl as a stream, written to a file.
    const QString out = env.path(QStringLiteral("floor.bin"));
    t.restart();
    QProcess floor;
    floor.setWorkingDirectory(config::data_dir());
    floor.start(QStringLiteral("sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("zip -q -6 -r - xml | openssl enc -aes-256-ctr -K %1 -iv %2 > '%3' && sync '%3'")
                     .arg(QString(64, QLatin1Char('a')), QString(32, QLatin1Char('b')), out)});
    floor.waitForFinished(-1);
    const double floor_s = double(t.elapsed()) / 1000.0;

    std::printf("backup (snapshot + ZIP + GCM + fsync + its own check): %.2f s wall, %.2f s CPU, %.1f MiB\n", backup_s,
                backup_cpu, double(size) / 1048576.0);
    std::printf("check alone: %.2f s wall, %.2f s CPU, %d entries\n", check_s, check_cpu, entries);
    std::printf("floor zip -6 | openssl enc: %.2f s wall (exit %d); backup/floor = %.2f\n", floor_s, floor.exitCode(),
                backup_s / floor_s);
    std::printf("peak memory: %ld MiB before the backup, %ld MiB after backup and check\n", rss_before, rss_after);
    return 0;
}
