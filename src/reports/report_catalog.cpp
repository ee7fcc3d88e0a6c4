/*
 * Carries a report from its key to a file on disk in steps that the caller chains.
 * select_report_rows picks the CFDI, build_report sends the key to a builder and returns a table,
 * simple_output renders that table to bytes with a proposed name, and write_output_file stores
 * them. The card list supplies the keys that travel along this path. No step keeps state for the
 * next, so each result has to be passed on by the caller.
 */
#include "reports/report_catalog.h"

#include <QDir>
#include <QFileInfo>

#include "core/config.h"
#include "core/errors.h"
#include "platform/files.h"
#include "reports/local_reports.h"
#include "reports/writers.h"
#include "reports/xmlsat_reports.h"

namespace quillan::reports {

// The key of a card is the text build_report dispatches on, while title and description are for
// display. "diot" is the one key here that is_table_report does not accept, so keys need that test
// before they go to build_report.
const std::vector<ReportCard>& REPORT_CARDS() {
    static const std::vector<ReportCard> cards = {
        {QStringLiteral("Ingresos / Egresos"), QStringLiteral("Detalle fiscal completo con impuestos, moneda y pagos."),
         QStringLiteral("xmlsat_general")},
        {QStringLiteral("Impuestos por tasa"),
         QStringLiteral("IVA 16%, IVA 8%, IVA 0%, exentos, ISR, IVA retenido e IEPS."),
         QStringLiteral("xmlsat_impuestos")},
        {QStringLiteral("Acumulado de impuestos"),
         QStringLiteral("Totales de subtotal, IVA, retenciones, IEPS y total."), QStringLiteral("xmlsat_acumulado")},
        {QStringLiteral("Proveedores"),
         QStringLiteral("Concentrado por RFC proveedor con subtotal, IVA y retenciones."),
         QStringLiteral("xmlsat_proveedores")},
        {QStringLiteral("Clientes"), QStringLiteral("Concentrado por RFC cliente con subtotal, IVA y retenciones."),
         QStringLiteral("xmlsat_clientes")},
        {QStringLiteral("Conceptos"),
         QStringLiteral("Una fila por concepto: producto/servicio, cantidad, unidad, descripción e importes."),
         QStringLiteral("conceptos")},
        {QStringLiteral("Complementos de pago"),
         QStringLiteral("Pagos, parcialidad, saldo anterior, pagado y saldo insoluto."), QStringLiteral("pagos")},
        {QStringLiteral("PPD pendientes / relacionados"),
         QStringLiteral("CFDI PPD y presencia de complementos de pago."), QStringLiteral("ppd")},
        {QStringLiteral("Nómina"), QStringLiteral("CFDI con complemento Nómina."), QStringLiteral("nomina")},
        {QStringLiteral("Carta Porte"), QStringLiteral("CFDI con complemento Carta Porte."),
         QStringLiteral("cartaporte")},
        {QStringLiteral("Notas de crédito"), QStringLiteral("CFDI tipo Egreso."), QStringLiteral("notas")},
        {QStringLiteral("DIOT"), QStringLiteral("Papel de trabajo y archivo TXT SAT."), QStringLiteral("diot")},
    };
    return cards;
}

// The first text matches neither word that include_from_text looks for, so it ends up as Ambos
// through that function's fallback.
const QStringList& INCLUDE_OPTIONS() {
    static const QStringList options = {QStringLiteral("Emitidos y recibidos"), QStringLiteral("RECIBIDOS"),
                                        QStringLiteral("EMITIDOS")};
    return options;
}

// Spaces around the text and its case do not matter: " emitidos " gives Emitidos, and an empty
// text gives Ambos.
Include include_from_text(const QString& text) {
    const QString t = text.trimmed().toUpper();
    if (t == QStringLiteral("RECIBIDOS")) return Include::Recibidos;
    if (t == QStringLiteral("EMITIDOS")) return Include::Emitidos;
    return Include::Ambos;
}

std::vector<CfdiRow> select_report_rows(UnitOfWork& db, const QString& rfc, const QDate& date_from,
                                        const QDate& date_to, Include include) {
    // Equal dates pass this test and select a single day.
    if (date_to < date_from) {
        throw ValidationError(QStringLiteral("La fecha final no puede ser anterior a la inicial."));
    }
    const QString iso = QStringLiteral("yyyy-MM-dd");
    std::vector<CfdiRow> rows =
        filtered_cfdi(db, rfc, date_from.toString(iso), date_to.toString(iso), QString(), QString());
    if (include == Include::Ambos) return rows;
    // Upper-cased once here, since it stays the same for the whole loop.
    const QString own = rfc.toUpper();
    std::vector<CfdiRow> kept;
    for (CfdiRow& r : rows) {
        // Emitidos looks at the issuer and Recibidos at the receiver, so a CFDI that names the RFC
        // on both sides is kept under either choice.
        const QString& party = include == Include::Emitidos ? r.rfc_emisor : r.rfc_receptor;
        // The move empties the element in rows, which is not read again. Appending in loop order
        // keeps the order of the query.
        if (party.toUpper() == own) kept.push_back(std::move(r));
    }
    return kept;
}

// Repeats the five xmlsat_ keys of build_report, so a new one belongs in both places. Added only
// here, it would pass this test and then fall through to standard_report.
bool is_table_report(const QString& key) {
    return key == QStringLiteral("xmlsat_general") || key == QStringLiteral("xmlsat_impuestos") ||
           key == QStringLiteral("xmlsat_acumulado") || key == QStringLiteral("xmlsat_proveedores") ||
           key == QStringLiteral("xmlsat_clientes") || is_standard_report(key);
}

// The five summaries work from the given rows alone; db is needed only by the standard catalogue.
ReportTable build_report(UnitOfWork& db, const QString& key, const std::vector<CfdiRow>& rows) {
    if (key == QStringLiteral("xmlsat_general")) return ingresos_egresos(rows);
    if (key == QStringLiteral("xmlsat_impuestos")) return impuestos_por_tasa(rows);
    if (key == QStringLiteral("xmlsat_acumulado")) return acumulado_impuestos(rows);
    if (key == QStringLiteral("xmlsat_proveedores")) return resumen_terceros(rows, QStringLiteral("proveedores"));
    if (key == QStringLiteral("xmlsat_clientes")) return resumen_terceros(rows, QStringLiteral("clientes"));
    // Also the path of an unknown key, which standard_report answers with the ValidationError.
    return standard_report(db, key, rows);
}

// Fields of fixed width make the stamps sort by time as plain text: 5 March 2024 at 09:07:02 gives
// 20240305_090702.
QString file_stamp(const QDateTime& local) { return local.toString(QStringLiteral("yyyyMMdd_HHmmss")); }

// The format is compared exactly, so "XLSX" in capitals ends in the ValidationError.
GeneratedFile simple_output(const ReportTable& table, const QString& key, const QString& fmt, const QString& stamp) {
    GeneratedFile out;
    out.title = QStringLiteral("Reporte ") + key;
    if (fmt == QStringLiteral("xlsx")) {
        // Only the sheet name is cut to 31; the file name below keeps the whole key.
        out.content = xlsx(table, key.left(31));
        out.suggested_name = key + QLatin1Char('_') + stamp + QStringLiteral(".xlsx");
        out.file_filter = QStringLiteral("Excel (*.xlsx)");
    } else if (fmt == QStringLiteral("csv")) {
        out.content = csv_bytes(table);
        out.suggested_name = key + QLatin1Char('_') + stamp + QStringLiteral(".csv");
        out.file_filter = QStringLiteral("CSV (*.csv)");
    } else {
        throw ValidationError(QStringLiteral("Formato de reporte desconocido: ") + fmt);
    }
    return out;
}

// Builds the path without touching the disk; the folder is created later by write_output_file.
// QDir returns an absolute name unchanged instead of placing it in the folder.
QString suggested_path(const QString& suggested_name) { return QDir(config::export_dir()).filePath(suggested_name); }

void write_output_file(const QString& path, const QByteArray& content) {
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath creates missing parent folders too and succeeds when the folder already exists. It
    // runs before the write so that the file has a folder to go into.
    if (!QDir().mkpath(folder)) {
        throw FileError(QStringLiteral("No se pudo crear la carpeta ") + QDir::toNativeSeparators(folder));
    }
    platform::write_file_atomic(path, content);
}

// Only the key is upper-cased; the path keeps its case. The key conceptos at 09:07:02 starts the
// line with "[09:07:02] CONCEPTOS generado: ".
QString generated_log_line(const QTime& time, const QString& key, const QString& path) {
    return QLatin1Char('[') + time.toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ") + key.toUpper() +
           QStringLiteral(" generado: ") + path;
}

}  // namespace quillan::reports
