#pragma once
// The error report: the user's description of a problem, optionally with a diagnostic package, in one ZIP
// to send to support. The user's texts are kept as typed (the user writes them for support to read).
//
// Threads: any thread (the window runs it as a background task).
#include <QString>
#include <QStringList>

namespace quillan::support {

// The report dialog's categories, in their order.
[[nodiscard]] const QStringList& error_report_categories();

struct ErrorReport {
    QString path;
    QStringList entries;     // entry names in the ZIP, in order
    QString diagnostic_zip;  // the diagnostic package made for it (also kept in the folder), or empty
};

// Writes "CFDI_PRO_REPORTE_ERROR_{version}_{stamp}.zip" in the diagnostics folder with
// "reporte_error.json", the diagnostic package when `include_diagnostics` (made with the note
// "Reporte: {title}") and "INSTRUCCIONES.txt". A second report in the same second gets "_2", "_3"...
ErrorReport create_error_report(const QString& category, const QString& title, const QString& description,
                                const QString& steps, const QString& email, bool include_diagnostics);

}  // namespace quillan::support
