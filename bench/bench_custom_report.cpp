// The custom report of N generated CFDI files with 10 fields in one-row-per-concept mode, against the
// floor of reading and parsing the same files alone (the bounded read and the hardened parser that the
// report uses too). The ratio is what walking the elements and building the rows cost on top. The time
// of turning the rows into the CSV and the workbook the user saves is printed apart.
//
//   bench_custom_report [--cfdi=N]
#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_copy.h"
#include "reports/custom_reports.h"
#include "support/cfdi_generator.h"
#include "xml/reader.h"

namespace {

using namespace quillan;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int count = 50000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cfdi=", 7) == 0) count = std::stoi(argv[i] + 7);
    }
    QTemporaryDir dir;
    test::CfdiGenerator generator(22);
    QStringList paths;
    for (const QString& p : generator.write_files(dir.filePath(QStringLiteral("xml")), count)) paths << p;

    double floor_ms = 1e300;
    double report_ms = 1e300;
    std::size_t rows = 0;
    reports::ReportTable table;
    const reports::CustomFields fields = {
        {QStringLiteral("Comprobante.Fecha"), {}},    {QStringLiteral("Comprobante.Folio"), {}},
        {QStringLiteral("Comprobante.Total"), {}},    {QStringLiteral("Emisor.Rfc"), {}},
        {QStringLiteral("Receptor.Rfc"), {}},         {QStringLiteral("Concepto.ClaveProdServ"), {}},
        {QStringLiteral("Concepto.Descripcion"), {}}, {QStringLiteral("Concepto.Importe"), {}},
        {QStringLiteral("Traslado.Importe"), {}},     {QStringLiteral("TimbreFiscalDigital.UUID"), {}},
    };
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        std::size_t elements = 0;
        for (const QString& path : paths) {
            auto read = platform::read_bounded(path, xml::MAX_XML_BYTES);
            if (!read) continue;
            const xml::Document doc = xml::Document::parse(read->bytes);
            elements += doc.root() ? 1 : 0;
        }
        floor_ms = std::min(floor_ms, ms_since(start));
        start = Clock::now();
        const reports::CustomReportData data = reports::build_custom_report(paths, fields, QStringLiteral("Concepto"));
        report_ms = std::min(report_ms, ms_since(start));
        rows = data.table.data.size();
        table = data.table;
        if (elements == 0) std::printf("no document parsed\n");
    }
    std::printf("custom report, %d CFDI, 10 fields, one row per concept (%zu rows): %.0f ms\n", count, rows, report_ms);
    std::printf("floor (read and parse only): %.0f ms; ratio %.2f\n", floor_ms, report_ms / floor_ms);
    for (const char* fmt : {"csv", "xlsx"}) {
        const auto start = Clock::now();
        const reports::GeneratedFile file =
            reports::custom_report_output(table, QString::fromUtf8(fmt), QStringLiteral("bench"));
        std::printf("writing the %s of those rows: %.0f ms (%lld bytes)\n", fmt, ms_since(start),
                    static_cast<long long>(file.content.size()));
    }
    return 0;
}
