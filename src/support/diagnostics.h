#pragma once
// The diagnostic package: a ZIP for support with the program's version, the system, the database's shape
// (table names, row counts and columns, never their content) and the ends of the program's own logs with
// package contents dropped and RFCs and UUIDs hidden. Nothing is sent anywhere; the user attaches the file.
//
// Threads: any thread; each call opens its own database connection. Slow on a large database (a count per
// table): the window runs it as a background task.
#include <QString>
#include <QStringList>

#include "core/json.h"

namespace quillan::support {

// The diagnostic document without its tester note: application, system, paths, dependencies, database.
[[nodiscard]] ordered_json collect_diagnostics();

// The database part of the document: {"tables": {name: {"rows", "columns"}}, "error": null or text}.
[[nodiscard]] ordered_json inspect_database(const QString& db_path);

struct DiagnosticPackage {
    QString path;
    QStringList entries;  // entry names in the ZIP, in order
};

// Writes "CFDI_PRO_DIAGNOSTICO_{version}_{stamp}.zip" in the diagnostics folder (a second package in the
// same second gets "_2", "_3"... before ".zip") and returns it. `extra_note` is masked into the document's
// `tester_note`. With `target`, the ZIP goes there instead; an existing file there is refused.
DiagnosticPackage export_diagnostics(const QString& extra_note, const QString& target = QString());

// The three logs a package carries: (file in the data folder, entry name under "logs/").
struct LogSource {
    QString path;
    QString entry;
};
[[nodiscard]] std::vector<LogSource> diagnostic_logs();

}  // namespace quillan::support
