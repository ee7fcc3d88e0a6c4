// quillan custom-report: reports built from chosen attributes of the archived XML files.
#include <QDate>
#include <QFileInfo>

#include "cli/commands.h"
#include "core/clock.h"
#include "core/db.h"
#include "reports/custom_reports.h"
#include "reports/report_catalog.h"
#include "security/accounts.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

// Accepts only the yyyy-MM-dd pattern and does not trim the text. A day that does not exist, such
// as 2024-02-30, gives an invalid QDate and so a usage error.
QDate date_option(const Options& opts, const QString& name) {
    const QString text = opts.required(name);
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid()) throw UsageError(QStringLiteral("fecha inválida en --") + name + QStringLiteral(": ") + text);
    return date;
}

// "--field KEY=NOMBRE" may be repeated, which Options does not allow: those pairs are taken out first.
reports::CustomFields take_fields(QStringList& args) {
    reports::CustomFields fields;
    // The loop has no increment of its own: removing a pair moves the following arguments down to
    // i. From "--field A.B=C --rfc X", the pair at 0 is removed and index 0 then holds "--rfc",
    // which is skipped and left for Options.
    for (qsizetype i = 0; i < args.size();) {
        if (args.at(i) != QLatin1String("--field")) {
            ++i;
            continue;
        }
        if (i + 1 >= args.size()) throw UsageError(QStringLiteral("falta el valor de --field"));
        const QString given = args.at(i + 1);
        const qsizetype eq = given.indexOf(QLatin1Char('='));
        // Only the first '=' separates key and name, so "Concepto.Importe=Total=neto" gives the
        // key "Concepto.Importe" and the name "Total=neto". Without an '=' the whole text is the
        // key.
        const QString key = (eq < 0 ? given : given.left(eq)).trimmed();
        // An XML name may hold a dot itself, so a key needs one dot with text on both sides, not exactly one.
        if (!key.contains(QLatin1Char('.')) || key.startsWith(QLatin1Char('.')) || key.endsWith(QLatin1Char('.')))
            throw UsageError(QStringLiteral("--field espera Elemento.Atributo=Nombre: ") + given);
        const QString name = eq < 0 ? QString() : given.mid(eq + 1).trimmed();
        // Both "A.B" and "A.B=" leave the name empty and get the friendly name of the key. Fields
        // keep the order in which they were typed.
        fields.push_back({key, name.isEmpty() ? reports::friendly_name(key) : name});
        args.remove(i, 2);
    }
    return fields;
}

ordered_json unreadable_json(const std::vector<reports::UnreadableXml>& unreadable) {
    ordered_json list = ordered_json::array();
    for (const auto& u : unreadable)
        list.push_back({{"path", u.path.toStdString()}, {"reason", u.reason.toStdString()}});
    return list;
}

// Turns the options shared by both commands into the paths of the XML files to read. Everything
// typed is parsed before the configuration and database are touched, so a mistyped date fails
// early.
QStringList selection(const Options& opts) {
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    const QDate from = date_option(opts, QStringLiteral("from"));
    const QDate to = date_option(opts, QStringLiteral("to"));
    const reports::Include include =
        reports::include_from_text(opts.value(QStringLiteral("include"), QStringLiteral("ambos")));
    load_configuration();
    initialize_database();
    UnitOfWork uow;
    const auto account = find_rfc_account_by_rfc(uow, rfc);
    if (!account) throw ValidationError(QStringLiteral("El RFC ") + rfc + QStringLiteral(" no está registrado."));
    const auto rows = reports::select_report_rows(uow, account->rfc, from, to, include);
    // Nothing done in this unit of work is to be kept. The selected rows are a local value and are
    // still used after the rollback.
    uow.rollback();
    return reports::custom_report_paths(rows);
}

int cmd_fields(const QStringList& args) {
    Options opts(args,
                 {QStringLiteral("rfc"), QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("include")});
    // The word "fields" is still in args, since the caller passes the list whole, so it is the one
    // positional expected here. Any further loose word makes two and is refused.
    if (opts.positional().size() != 1)
        throw UsageError(QStringLiteral("uso: quillan custom-report fields --rfc RFC --from ... --to ..."));
    const reports::DetectedFields detected = reports::detect_fields(selection(opts));
    ordered_json fields = ordered_json::array();
    for (const auto& field : detected.fields)
        fields.push_back({{"key", field.key.toStdString()}, {"label", field.label.toStdString()}});
    print_json({{"files", detected.files},
                {"fields", fields},
                {"unreadable", unreadable_json(detected.unreadable)},
                {"message", reports::detected_message(detected).toStdString()}});
    // One unreadable file is enough for exit code 1, although the fields found in the other files
    // have been printed.
    return exit_code(detected.unreadable.empty());
}

int cmd_custom_report(const QStringList& raw) {
    // A copy, because take_fields removes the pairs it reads. It has to run before Options, whose
    // known names do not include "field" and which would reject the option.
    QStringList args = raw;
    if (!args.isEmpty() && args.front() == QLatin1String("fields")) return cmd_fields(args);
    reports::CustomFields fields = take_fields(args);
    Options opts(args,
                 {QStringLiteral("rfc"), QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("include"),
                  QStringLiteral("mode"), QStringLiteral("format"), QStringLiteral("out"), QStringLiteral("template")});
    if (!opts.positional().isEmpty())
        throw UsageError(QStringLiteral("argumento inesperado: ") + opts.positional().front());
    const QString fmt = opts.required(QStringLiteral("format"));
    if (fmt != QStringLiteral("xlsx") && fmt != QStringLiteral("csv"))
        throw UsageError(QStringLiteral("--format acepta xlsx o csv"));
    // Made absolute so that the JSON and the log name the full path, whatever folder the command
    // was started from.
    const QString out = QFileInfo(opts.required(QStringLiteral("out"))).absoluteFilePath();

    // Format and output path are checked above this call because it opens the database and selects
    // the rows.
    const QStringList paths = selection(opts);
    QString repeat;
    ordered_json warnings = ordered_json::array();
    if (opts.has(QStringLiteral("template"))) {
        if (!fields.empty()) throw UsageError(QStringLiteral("--template y --field no se combinan"));
        const reports::TemplatesLoad loaded = reports::load_templates();
        // A warning does not stop the command when the template is still found: it goes out in the
        // JSON under "warnings".
        if (!loaded.warning.isEmpty()) warnings.push_back(loaded.warning.toStdString());
        const QString name = opts.value(QStringLiteral("template")).trimmed();
        const auto found = loaded.templates.find(name);
        if (found == loaded.templates.end()) {
            // A templates file set aside just now is why the name is unknown: the user hears of both.
            QString message = QStringLiteral("No existe la plantilla '") + name + QStringLiteral("'.");
            if (!loaded.warning.isEmpty()) message += QLatin1Char(' ') + loaded.warning;
            throw ValidationError(message);
        }
        fields = found->second.fields;
        repeat = found->second.repeat_element;
    }
    // Comes after the template so that --mode overrides the template's repeat element. For a
    // template that repeats by Concepto, "--mode Pago" wins; without --mode the template's choice
    // stays, and with neither, repeat is an empty string.
    if (opts.has(QStringLiteral("mode"))) {
        const auto mode = reports::repeat_element_from(opts.value(QStringLiteral("mode")));
        if (!mode)
            throw UsageError(
                QStringLiteral("--mode acepta cfdi, Concepto, Pago, DoctoRelacionado o "
                               "CfdiRelacionado"));
        repeat = *mode;
    }
    const reports::CustomReportData data = reports::build_custom_report(paths, fields, repeat);
    const auto file = reports::custom_report_output(data.table, fmt, reports::file_stamp(Clock::now_local()));
    // The file is written before the log is put together, so a failed write that throws leaves no
    // JSON claiming that the report was generated.
    reports::write_output_file(out, file.content);
    ordered_json log = ordered_json::array();
    for (const QString& line : reports::unreadable_log_lines(data.unreadable)) log.push_back(line.toStdString());
    log.push_back(reports::custom_generated_message(out).toStdString());
    print_json({{"path", out.toStdString()},
                {"rows", data.table.data.size()},
                {"files", data.files_read},
                {"format", fmt.toStdString()},
                {"unreadable", unreadable_json(data.unreadable)},
                {"warnings", warnings},
                {"log", log}});
    // Unreadable XML files do not prevent the report: with 10 paths and 1 unreadable, the file is
    // written and its path printed, but the exit code is 1 so that scripts notice.
    return exit_code(data.unreadable.empty());
}

// Leaves gui at its default of false, so the command is not marked as one that draws. The help
// text has to be kept in step by hand with the names given to Options above.
const Registrar custom_report_command(
    QStringLiteral("custom-report"), cmd_custom_report,
    QStringLiteral("custom-report [fields] --rfc RFC --from AAAA-MM-DD --to AAAA-MM-DD "
                   "[--include ambos|emitidos|recibidos] [--field Elemento.Atributo=Nombre ...] "
                   "[--template NOMBRE] [--mode cfdi|Concepto|Pago|DoctoRelacionado|CfdiRelacionado] "
                   "--format xlsx|csv --out ARCHIVO"));

}  // namespace

}  // namespace quillan::cli
