// `quillan diagnostics export [--out FILE]` and `quillan error-report --text TEXT [--with-diagnostics]`: the
// support packages from the command line, each printed as JSON with the file made and its entries.
#include <QFileInfo>

#include "cli/commands.h"
#include "security/bootstrap.h"
#include "support/diagnostics.h"
#include "support/error_report.h"

namespace quillan::cli {

namespace {

const QString WITH_DIAGNOSTICS = QStringLiteral("--with-diagnostics");

ordered_json names_json(const QStringList& names) {
    ordered_json out = ordered_json::array();
    for (const QString& name : names) out.push_back(name.toStdString());
    return out;
}

// The size is read from disk here, so the package must already have been written; QFileInfo
// reports 0 for a file that does not exist.
ordered_json file_json(const QString& path, const QStringList& entries) {
    return {{"path", path.toStdString()}, {"size", QFileInfo(path).size()}, {"entries", names_json(entries)}};
}

int diagnostics_export(const QStringList& args) {
    const Options opts(args, {QStringLiteral("out")});
    if (!opts.positional().isEmpty())
        throw UsageError(QStringLiteral("uso: quillan diagnostics export [--out ARCHIVO]"));
    // Without --out an empty path is passed on and export_diagnostics settles the location. That
    // is why the JSON below takes the path from the returned package and not from this variable.
    const QString out =
        opts.has(QStringLiteral("out")) ? QFileInfo(opts.value(QStringLiteral("out"))).absoluteFilePath() : QString();
    load_configuration();
    const support::DiagnosticPackage package = support::export_diagnostics(QString(), out);
    print_json(file_json(package.path, package.entries));
    return EXIT_OK;
}

int cmd_diagnostics(const QStringList& args) {
    // Only "export" is accepted as the first word. It is dropped before the rest is parsed, so it
    // does not count as a positional there.
    if (args.isEmpty() || args.front() != QStringLiteral("export")) {
        throw UsageError(QStringLiteral("uso: quillan diagnostics export [--out ARCHIVO]"));
    }
    return diagnostics_export(args.mid(1));
}

// The report's title is the text's first line, cut short: the command line has one text only.
QString title_of(const QString& text) {
    const QString first = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    // Up to 80 characters stay whole; a longer line keeps 79 plus the ellipsis, so the title never
    // exceeds 80. A line of 100 characters loses its last 21.
    return first.size() > 80 ? first.left(79) + QStringLiteral("…") : first;
}

int cmd_error_report(QStringList args) {
    // The flag takes no value, while Options expects one after every "--name", so it is taken out
    // first. removeAll also drops repeats, and its count tells whether the flag was there. The
    // list is received by value to allow this.
    const bool with_diagnostics = args.removeAll(WITH_DIAGNOSTICS) > 0;
    const Options opts(args, {QStringLiteral("text")});
    if (!opts.positional().isEmpty()) {
        throw UsageError(QStringLiteral("uso: quillan error-report --text TEXTO [--with-diagnostics]"));
    }
    const QString text = opts.required(QStringLiteral("text")).trimmed();
    // The text was trimmed above, so one made only of spaces or line breaks is refused too, and
    // title_of gets a first line that is not blank.
    if (text.isEmpty()) throw UsageError(QStringLiteral("--text no puede estar vacío"));
    load_configuration();
    const support::ErrorReport report = support::create_error_report(QStringLiteral("Otro"), title_of(text), text,
                                                                     QString(), QString(), with_diagnostics);
    ordered_json out = file_json(report.path, report.entries);
    // The key is present in both cases: null when the report names no diagnostics package, its
    // path otherwise. Both branches are wrapped in ordered_json to give the conditional a single
    // type.
    out["diagnostics"] =
        report.diagnostic_zip.isEmpty() ? ordered_json(nullptr) : ordered_json(report.diagnostic_zip.toStdString());
    print_json(out);
    return EXIT_OK;
}

const Registrar diagnostics_reg(QStringLiteral("diagnostics"), cmd_diagnostics,
                                QStringLiteral("diagnostics export [--out ARCHIVO] (ZIP de diagnóstico para soporte)"));
const Registrar error_report_reg(QStringLiteral("error-report"), cmd_error_report,
                                 QStringLiteral("error-report --text TEXTO [--with-diagnostics] (ZIP de reporte de "
                                                "error para soporte)"));

}  // namespace

}  // namespace quillan::cli
