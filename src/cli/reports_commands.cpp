// quillan report: the ready-made reports of the reports page, written to a file.
#include <QDate>
#include <QFileInfo>

#include "cli/commands.h"
#include "core/clock.h"
#include "core/db.h"
#include "reports/report_catalog.h"
#include "security/accounts.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

// Writes one table report, chosen by its key, for an account and a range of dates. cmd_report
// first checks the key and the options, with date_option and include_option turning text into
// typed values or throwing UsageError, as for 2025-02-30. Only then does it open the database,
// select the rows, build the table, render it in memory and write the file. The JSON at the end
// tells the caller where the file is.
QDate date_option(const Options& opts, const QString& name) {
    const QString text = opts.required(name);
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid()) throw UsageError(QStringLiteral("fecha inválida en --") + name + QStringLiteral(": ") + text);
    return date;
}

reports::Include include_option(const Options& opts) {
    // Leaving the option out means both directions. The comparison is exact, so \"Emitidos\" is
    // refused.
    const QString text = opts.value(QStringLiteral("include"), QStringLiteral("ambos"));
    if (text == QStringLiteral("ambos")) return reports::Include::Ambos;
    if (text == QStringLiteral("emitidos")) return reports::Include::Emitidos;
    if (text == QStringLiteral("recibidos")) return reports::Include::Recibidos;
    throw UsageError(QStringLiteral("--include acepta ambos, emitidos o recibidos"));
}

int cmd_report(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("include"),
                        QStringLiteral("format"), QStringLiteral("out")});
    if (opts.positional().size() != 1) throw UsageError(QStringLiteral("uso: quillan report CLAVE --rfc RFC ..."));
    const QString key = opts.positional().front();
    // An unknown key stops here, before the other options are read or the database is opened.
    if (!reports::is_table_report(key)) throw UsageError(QStringLiteral("reporte desconocido: ") + key);
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    const QDate from = date_option(opts, QStringLiteral("from"));
    const QDate to = date_option(opts, QStringLiteral("to"));
    const reports::Include include = include_option(opts);
    const QString fmt = opts.required(QStringLiteral("format"));
    if (fmt != QStringLiteral("xlsx") && fmt != QStringLiteral("csv")) {
        throw UsageError(QStringLiteral("--format acepta xlsx o csv"));
    }
    // Resolved against the current directory, so the JSON shows a full path: run in /tmp,
    // \"r.csv\" is reported as \"/tmp/r.csv\".
    const QString out = QFileInfo(opts.required(QStringLiteral("out"))).absoluteFilePath();

    load_configuration();
    initialize_database();
    UnitOfWork uow;
    const auto account = find_rfc_account_by_rfc(uow, rfc);
    if (!account) throw ValidationError(QStringLiteral("El RFC ") + rfc + QStringLiteral(" no está registrado."));
    const auto rows = reports::select_report_rows(uow, account->rfc, from, to, include);
    const reports::ReportTable table = reports::build_report(uow, key, rows);
    // Only the content of this result is used; the file goes to the path given in --out.
    const auto file = reports::simple_output(table, key, fmt, reports::file_stamp(Clock::now_local()));
    uow.rollback();
    // Rendering is complete and the unit of work closed by now, so a failure in the steps before
    // leaves the target path untouched.
    reports::write_output_file(out, file.content);
    // Counts the rows of the finished table, which need not equal the number of rows selected for
    // it.
    print_json({{"path", out.toStdString()},
                {"rows", table.data.size()},
                {"key", key.toStdString()},
                {"format", fmt.toStdString()}});
    return 0;
}

const Registrar report_command(QStringLiteral("report"), cmd_report,
                               QStringLiteral("report CLAVE --rfc RFC --from AAAA-MM-DD --to AAAA-MM-DD "
                                              "[--include ambos|emitidos|recibidos] --format xlsx|csv --out ARCHIVO"));

}  // namespace

}  // namespace quillan::cli
