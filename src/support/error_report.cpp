/*
 * Puts the user's account of a problem into a JSON entry, adds a diagnostic package when asked,
 * and saves both with short instructions as one ZIP. The package is first saved as a file of its
 * own by export_diagnostics, then read back and nested whole inside the report's ZIP.
 */
#include "support/error_report.h"

#include <QFileInfo>

#include "core/build_info.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/json.h"
#include "platform/files.h"
#include "support/diagnostics.h"
#include "support/diagnostics_zip.h"

namespace quillan::support {

const QStringList& error_report_categories() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QStringList categories = {
        QStringLiteral("Error de inicio"), QStringLiteral("RFC / e.firma"),   QStringLiteral("Descarga SAT"),
        QStringLiteral("Monitor SAT"),     QStringLiteral("Importación XML"), QStringLiteral("Comprobantes"),
        QStringLiteral("Reportes"),        QStringLiteral("DIOT BETA"),       QStringLiteral("Respaldo"),
        QStringLiteral("Instalador"),      QStringLiteral("Interfaz"),        QStringLiteral("Otro"),
    };
    return categories;
}

ErrorReport create_error_report(const QString& category, const QString& title, const QString& description,
                                const QString& steps, const QString& email, bool include_diagnostics) {
    // Taken before the diagnostics run, which may be slow, so the report's name tells when it was
    // begun. The package takes its own stamp and can bear a later time.
    const QString stamp = file_stamp();
    const ordered_json report = {
        {"application", build_info::APP_NAME.toStdString()},
        {"version", build_info::APP_VERSION.toStdString()},
        {"channel", build_info::RELEASE_CHANNEL.toStdString()},
        {"build_number", build_info::BUILD_NUMBER.toStdString()},
        {"created_at", Clock::now_local().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString()},
        {"category", category.toStdString()},
        {"title", title.toStdString()},
        {"description", description.toStdString()},
        {"steps_to_reproduce", steps.toStdString()},
        {"tester_email", email.toStdString()},
    };

    // The archive is put together in memory rather than in a working folder: nothing is left behind
    // when the program stops half-way, and the result holds the same entries.
    std::vector<ZipEntry> entries;
    entries.push_back({QStringLiteral("reporte_error.json"), QByteArray::fromStdString(report.dump(2)) + '\n'});
    ErrorReport result;
    if (include_diagnostics) {
        // The title is masked in the package's note, while reporte_error.json keeps it as typed.
        // Only the read-back below is guarded: an exception from export_diagnostics leaves this
        // function before a report is saved.
        const DiagnosticPackage package = export_diagnostics(QStringLiteral("Reporte: ") + title);
        // Set before the read-back, so the caller learns where the package is even when it could
        // not be nested.
        result.diagnostic_zip = package.path;
        try {
            entries.push_back({QFileInfo(package.path).fileName(), platform::read_file(package.path)});
        } catch (const std::exception&) {
            // As with a copy that fails: the report still goes out, without the package.
        }
    }
    entries.push_back({QStringLiteral("INSTRUCCIONES.txt"),
                       QStringLiteral("Adjunte este archivo ZIP al canal de soporte definido para la prueba.\n"
                                      "Revise el contenido antes de enviarlo si la incidencia contiene información "
                                      "confidencial.\n")
                           .toUtf8()});
    result.path = save_unique(config::diagnostics_dir(),
                              QStringLiteral("CFDI_PRO_REPORTE_ERROR_%1_%2").arg(build_info::APP_VERSION, stamp),
                              make_zip(entries));
    for (const ZipEntry& entry : entries) result.entries << entry.name;
    return result;
}

}  // namespace quillan::support
