#pragma once
// The ready-made reports: their cards, the selection of rows, the dispatch to each builder and the
// naming of the files they produce.
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTime>
#include <vector>

#include "core/db.h"
#include "reports/cfdi_query.h"
#include "reports/report_table.h"

namespace quillan::reports {

struct ReportCard {
    QString title;
    QString description;
    QString key;
};
// The twelve cards of the ready-made tab, in order.
[[nodiscard]] const std::vector<ReportCard>& REPORT_CARDS();

// The "Incluir" choices.
enum class Include { Ambos, Recibidos, Emitidos };
// The selector's texts in order: "Emitidos y recibidos", "RECIBIDOS", "EMITIDOS".
[[nodiscard]] const QStringList& INCLUDE_OPTIONS();
// "RECIBIDOS"/"EMITIDOS" (any case, and the command line's "recibidos"/"emitidos"); anything else is both.
[[nodiscard]] Include include_from_text(const QString& text);

// The CFDI of `rfc` from `date_from` to `date_to` (both days included), newest first, kept by direction
// (the RFC compared upper-cased on both sides). ValidationError when the range ends before it starts.
[[nodiscard]] std::vector<CfdiRow> select_report_rows(UnitOfWork& db, const QString& rfc, const QDate& date_from,
                                                      const QDate& date_to, Include include);

// True for the keys build_report knows: the five xmlsat_ summaries and the standard catalogue.
[[nodiscard]] bool is_table_report(const QString& key);
// The report table of one key over the selected rows; ValidationError for any other key.
[[nodiscard]] ReportTable build_report(UnitOfWork& db, const QString& key, const std::vector<CfdiRow>& rows);

// A file ready for the save step.
struct GeneratedFile {
    QByteArray content;
    QString suggested_name;
    QString file_filter;
    QString title;
};

// The local date and time as yyyyMMdd_HHmmss, the stamp in generated file names.
[[nodiscard]] QString file_stamp(const QDateTime& local);
// A plain report table as "xlsx" (sheet named by the key) or "csv", named "{key}_{stamp}.{fmt}" with the
// title "Reporte {key}". ValidationError for another format.
[[nodiscard]] GeneratedFile simple_output(const ReportTable& table, const QString& key, const QString& fmt,
                                          const QString& stamp);

// Where the save dialog proposes a file: the exports folder.
[[nodiscard]] QString suggested_path(const QString& suggested_name);
// Writes the bytes to `path`, creating its folder and replacing a file of that name; never leaves a
// half-written file. Raises FileError.
void write_output_file(const QString& path, const QByteArray& content);

// The output-log line of a saved report: "[HH:mm:ss] {KEY} generado: {path}".
[[nodiscard]] QString generated_log_line(const QTime& time, const QString& key, const QString& path);

}  // namespace quillan::reports
