/*
 * Checks that create_error_report writes a ZIP with the user's report as JSON and a fixed
 * instructions text, and with a diagnostics package between the two when one is asked for. The
 * tests work in a temporary data folder, call the function and read the archive back from disk
 * through zip_entries. The report keeps the user's words unmasked, while the note inside the
 * diagnostics package has the RFC masked.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "core/clock.h"
#include "core/config.h"
#include "core/json.h"
#include "core/process_log.h"
#include "diagnostics/zip_entries.h"
#include "support/error_report.h"
#include "support/temp_env.h"

namespace quillan::support {
namespace {

class ErrorReportTest : public ::testing::Test {
protected:
    void SetUp() override { env.prepare_data_folder(); }
    // The clock is shared by the whole process, so a null QDateTime is set after the test to end
    // the fixed time; otherwise later tests would go on running at that moment.
    void TearDown() override { Clock::set_fixed(QDateTime()); }
    test::TempEnv env;
};

TEST_F(ErrorReportTest, WithoutDiagnosticsTheReportAndTheInstructionsOnly) {
    // With the clock held still, both reports get the same second in their names, which forces the
    // second one to take the suffix _2 instead of replacing the first.
    Clock::set_fixed(QDateTime(QDate(2026, 11, 4), QTime(18, 0, 0), Qt::UTC));
    const ErrorReport first =
        create_error_report(QStringLiteral("Descarga SAT"), QStringLiteral("No descarga"),
                            QStringLiteral("El RFC EKU9003173C9 no descarga «nada»."),
                            QStringLiteral("1. Abrí\n2. Ocurrió"), QStringLiteral("yo@ejemplo.mx"), false);
    const ErrorReport second = create_error_report(QStringLiteral("Otro"), QStringLiteral("t"), QStringLiteral("d"),
                                                   QString(), QString(), false);
    // Taken from the same local clock as the file names, so the check holds in whatever time zone
    // the machine is set to.
    const QString stamp = Clock::now_local().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    EXPECT_EQ(QFileInfo(first.path).fileName(), QStringLiteral("CFDI_PRO_REPORTE_ERROR_2.9.0_%1.zip").arg(stamp));
    EXPECT_EQ(QFileInfo(second.path).fileName(), QStringLiteral("CFDI_PRO_REPORTE_ERROR_2.9.0_%1_2.zip").arg(stamp));
    EXPECT_TRUE(first.diagnostic_zip.isEmpty());

    const auto entries = test::zip_entries(first.path);
    // Stops the test on a different count, because the lines below index entries 0 and 1.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, QStringLiteral("reporte_error.json"));
    EXPECT_EQ(entries[1].first, QStringLiteral("INSTRUCCIONES.txt"));
    EXPECT_EQ(QString::fromUtf8(entries[1].second),
              QStringLiteral("Adjunte este archivo ZIP al canal de soporte definido para la prueba.\n"
                             "Revise el contenido antes de enviarlo si la incidencia contiene información "
                             "confidencial.\n"));
    // The user's texts as typed, not masked; non-ASCII written as itself.
    EXPECT_TRUE(entries[0].second.contains("«nada»"));
    const ordered_json report = parse_json(entries[0].second);
    EXPECT_EQ(report["description"], "El RFC EKU9003173C9 no descarga «nada».");
    EXPECT_EQ(report["category"], "Descarga SAT");
    EXPECT_EQ(report["steps_to_reproduce"], "1. Abrí\n2. Ocurrió");
    EXPECT_EQ(report["tester_email"], "yo@ejemplo.mx");
    EXPECT_EQ(report["application"], "CFDI Quillan PRO");
    EXPECT_EQ(report["created_at"], Clock::now_local().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString());
    // Nothing but the two reports in the folder: no working folder, no temporary file.
    EXPECT_EQ(QDir(config::diagnostics_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
              2);
}

TEST_F(ErrorReportTest, WithDiagnosticsThePackageGoesInsideAndStaysInTheFolder) {
    log_event(QStringLiteral("PRUEBA"), QStringLiteral("evento"));
    const ErrorReport made = create_error_report(QStringLiteral("Interfaz"), QStringLiteral("Falla EKU9003173C9"),
                                                 QStringLiteral("descripción"), QString(), QString(), true);
    ASSERT_TRUE(QFileInfo::exists(made.diagnostic_zip));
    const QString package_name = QFileInfo(made.diagnostic_zip).fileName();
    EXPECT_EQ(test::zip_names(made.path),
              QStringList({QStringLiteral("reporte_error.json"), package_name, QStringLiteral("INSTRUCCIONES.txt")}));
    // The package inside is the one in the folder, and its note names the report (masked).
    for (const auto& [name, bytes] : test::zip_entries(made.path)) {
        if (name != package_name) continue;
        // zip_entries opens an archive by path, so the nested package has to be written to disk
        // before it can be read.
        const QString copy = env.write(QStringLiteral("copia.zip"), bytes);
        for (const auto& [inner, content] : test::zip_entries(copy)) {
            if (inner != QStringLiteral("diagnostico.json")) continue;
            // The note is built from the title: in "Falla EKU9003173C9" the RFC is replaced and
            // the rest stays.
            EXPECT_EQ(parse_json(content)["tester_note"], "Reporte: Falla [RFC_OCULTO]");
        }
        // Compares the entry names and their order, not the bytes of the entries.
        EXPECT_EQ(test::zip_names(copy), test::zip_names(made.diagnostic_zip));
    }
}

}  // namespace
}  // namespace quillan::support
