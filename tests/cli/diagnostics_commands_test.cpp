// `quillan diagnostics export` and `quillan error-report`, run as support would ask a user to.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "core/config.h"
#include "diagnostics/zip_entries.h"
#include "support/cli_run.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

// Exports a diagnostics package from a log holding an RFC and a UUID, then creates an error report
// that carries such a package, and ends with misuse cases.
TEST(DiagnosticsCommands, ExportAndReportPrintTheirZipsWithMaskedLogs) {
    test::TempEnv env;
    env.prepare_data_folder();
    {
        // The enclosing block closes the log before the program starts, so the line is on disk by
        // then. Append keeps lines already in the file.
        QFile log(config::process_log_file());
        ASSERT_TRUE(log.open(QIODevice::Append));
        log.write(
            "{\"kind\": \"SAT_SOLICITUD\", \"message\": \"RFC eku9003173c9 uuid "
            "5a1e7f3c-1b2d-4c3e-8f90-0a1b2c3d4e5f\"}\n");
    }
    const QString out = env.path(QStringLiteral("envio/diag.zip"));
    test::CliRun r =
        test::run_quillan({QStringLiteral("diagnostics"), QStringLiteral("export"), QStringLiteral("--out"), out});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.json()["path"], out.toStdString());
    EXPECT_EQ(r.json()["entries"],
              nlohmann::ordered_json::array({"diagnostico.json", "LEEME.txt", "logs/process_log.jsonl"}));
    // Looks just at the log entry; that the package has one rests on the printed entry list
    // checked above.
    for (const auto& [name, bytes] : test::zip_entries(out)) {
        if (name != QStringLiteral("logs/process_log.jsonl")) continue;
        // The RFC was logged in small letters and still has to be masked, and the words around
        // both values stay readable.
        EXPECT_TRUE(bytes.contains("RFC [RFC_OCULTO] uuid [UUID_OCULTO]")) << bytes.toStdString();
    }
    // Never over an existing file.
    r = test::run_quillan({QStringLiteral("diagnostics"), QStringLiteral("export"), QStringLiteral("--out"), out});
    // The same command succeeded before; the difference is that its output file now exists.
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err_text().contains(QStringLiteral("ya existe"))) << r.err.toStdString();

    r = test::run_quillan({QStringLiteral("error-report"), QStringLiteral("--text"),
                           QStringLiteral("No descarga\nEl botón no responde"), QStringLiteral("--with-diagnostics")});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QString report = QString::fromStdString(r.json()["path"].get<std::string>());
    const QString package = QString::fromStdString(r.json()["diagnostics"].get<std::string>());
    // No output path was given, so the report goes to the diagnostics folder. Both sides are made
    // absolute for the comparison.
    EXPECT_EQ(QFileInfo(report).absolutePath(), QFileInfo(config::diagnostics_dir()).absoluteFilePath());
    // The names are compared as an ordered list, and the attached package appears under its file
    // name without folders.
    EXPECT_EQ(test::zip_names(report), QStringList({QStringLiteral("reporte_error.json"), QFileInfo(package).fileName(),
                                                    QStringLiteral("INSTRUCCIONES.txt")}));
    const auto entries = test::zip_entries(report);
    // Takes the first entry as the report, which relies on the order checked just above.
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(entries.front().second.toStdString());
    // The first line of the text becomes the title, while the description keeps both lines.
    EXPECT_EQ(doc["title"], "No descarga");
    EXPECT_EQ(doc["description"], "No descarga\nEl botón no responde");

    // Three kinds of misuse: no text at all, no subcommand, and a text of blanks, which counts as
    // missing.
    for (const QStringList& usage :
         {QStringList{QStringLiteral("error-report")}, QStringList{QStringLiteral("diagnostics")},
          QStringList{QStringLiteral("error-report"), QStringLiteral("--text"), QStringLiteral("  ")}}) {
        SCOPED_TRACE(usage.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(test::run_quillan(usage).code, 2);
    }
}

}  // namespace
}  // namespace quillan
