/*
 * Takes a period from the database to the finished files. gather_diot_cfdi selects the candidate
 * rows, compute_diot joins them with the stored provider settings and hands both to the
 * aggregation, and the DiotResult then feeds two outputs. diot_txt refuses a result that has
 * errors, while diot_workbook writes records and findings regardless, so the user can see what to
 * correct. The workbook is built in a temporary folder and returned as bytes, which makes the
 * order of closing, reading and removing matter.
 */
#include "diot/diot_reports.h"

#include <xlsxwriter.h>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "diot/diot_config_store.h"
#include "diot/diot_sat_file.h"

namespace quillan::diot {

namespace {

// `fecha` is kept as written ("2025-06-05T12:00:00"): a text range on the whole column lets the
// (rfc_owner, fecha) index find the period; "~" sorts after every character a date-time holds. Three
// indexed selections joined by UNION (which also drops a row chosen twice) instead of one OR, which would
// scan every row of the owner. Invoices count only when the owner received them: the receiver is compared
// trimmed and in capitals ("ñ" too, which SQLite's upper leaves alone), as the aggregation compares it.
// The unary "+" keeps the planner off the owner indexes where the payments' few ids and UUIDs are the
// better way in.
constexpr const char* GATHER_SQL = R"SQL(
SELECT id, uuid, tipo, xml_path, rfc_emisor, rfc_receptor, fecha, metodo_pago, total, estado FROM cfdi
WHERE rfc_owner = ?1 AND fecha >= ?2 AND fecha < ?3 AND tipo IN ('I', 'E') AND upper(trim(replace(rfc_receptor, 'ñ', 'Ñ'))) = ?4
UNION
SELECT c.id, c.uuid, c.tipo, c.xml_path, c.rfc_emisor, c.rfc_receptor, c.fecha, c.metodo_pago, c.total, c.estado
FROM cfdi c WHERE +c.rfc_owner = ?1 AND c.id IN (
  SELECT p.id FROM cfdi p JOIN payment_details pd ON pd.cfdi_id = p.id
  WHERE p.rfc_owner = ?1 AND p.tipo = 'P' AND pd.fecha_pago >= ?2 AND pd.fecha_pago < ?3)
UNION
SELECT c.id, c.uuid, c.tipo, c.xml_path, c.rfc_emisor, c.rfc_receptor, c.fecha, c.metodo_pago, c.total, c.estado
FROM cfdi c WHERE +c.rfc_owner = ?1 AND +c.tipo = 'I' AND upper(trim(replace(c.rfc_receptor, 'ñ', 'Ñ'))) = ?4
AND c.uuid IN (
  SELECT pd.uuid_relacionado FROM cfdi p JOIN payment_details pd ON pd.cfdi_id = p.id
  WHERE p.rfc_owner = ?1 AND p.tipo = 'P' AND pd.fecha_pago >= ?2 AND pd.fecha_pago < ?3)
ORDER BY 7, 1
)SQL";

// Year first and zero-padded, so comparing the texts compares the dates; both the SQL bounds and
// the aggregation's period rely on this.
QString iso(const QDate& d) { return d.toString(QStringLiteral("yyyy-MM-dd")); }

// Covers the path where an exception leaves diot_workbook halfway: closing is what frees the
// workbook. The result is ignored because a throw during unwinding would end the program; the
// normal path releases the pointer and checks the close itself.
struct WorkbookCloser {
    void operator()(lxw_workbook* wb) const {
        if (wb) workbook_close(wb);
    }
};

// Turns the library's return codes into exceptions, so a failed cell or column stops the workbook
// instead of leaving a gap in it.
void check(lxw_error err) {
    if (err != LXW_NO_ERROR) {
        throw FileError(QStringLiteral("No se pudo crear el libro de Excel: ") + QString::fromUtf8(lxw_strerror(err)));
    }
}

// The library returns null for a name it rejects, such as a repeated one or one over 31
// characters. The sheet belongs to the workbook and is not freed separately.
lxw_worksheet* add_sheet(lxw_workbook* wb, const char* name) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, name);
    if (!ws) throw FileError(QStringLiteral("No se pudo crear la hoja ") + QString::fromUtf8(name));
    return ws;
}

// An empty text without a format writes no cell. A text over Excel's limit of 32,767 characters is
// refused by the library and ends in a FileError.
void write_text(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const QString& text, lxw_format* fmt = nullptr) {
    if (text.isEmpty() && !fmt) return;
    check(worksheet_write_string(ws, r, c, text.toUtf8().constData(), fmt));
}

// Headers take row 0 and findings follow from row 1, in rising order as constant memory mode
// requires. An empty list still gives a sheet with its headers.
void findings_sheet(lxw_workbook* wb, const char* name, const std::vector<Finding>& list, lxw_format* bold) {
    lxw_worksheet* ws = add_sheet(wb, name);
    const char* headers[] = {"RFC/UUID", "Tipo", "Detalle"};
    for (lxw_col_t c = 0; c < 3; ++c) check(worksheet_write_string(ws, 0, c, headers[c], bold));
    check(worksheet_set_column(ws, 0, 0, 40, nullptr));
    check(worksheet_set_column(ws, 1, 1, 24, nullptr));
    check(worksheet_set_column(ws, 2, 2, 90, nullptr));
    lxw_row_t r = 1;
    for (const Finding& f : list) {
        write_text(ws, r, 0, f.subject());
        write_text(ws, r, 1, f.tipo);
        write_text(ws, r, 2, f.detalle);
        ++r;
    }
}

}  // namespace

std::vector<DiotCfdi> gather_diot_cfdi(UnitOfWork& db, const QString& owner_rfc, const QDate& date_from,
                                       const QDate& date_to) {
    std::vector<DiotCfdi> out;
    // For June 2025 the bounds are "2025-06-01" and "2025-06-30~": "2025-06-30T23:59:59" sorts
    // below the upper one because "T" comes before "~", and "2025-07-01" sorts above it. The owner
    // goes in twice, as stored to match rfc_owner and normalised to match the receiver.
    auto stmt = db.query(
        GATHER_SQL, {owner_rfc, iso(date_from), iso(date_to) + QStringLiteral("~"), owner_rfc.trimmed().toUpper()});
    // Columns are read by position and must follow the select lists in GATHER_SQL. Position 0 is
    // the id, which serves the ordering and is not kept.
    while (stmt->executeStep()) {
        DiotCfdi r;
        r.uuid = col_text(*stmt, 1);
        r.tipo = col_text(*stmt, 2);
        r.xml_path = col_text(*stmt, 3);
        r.rfc_emisor = col_text(*stmt, 4);
        r.rfc_receptor = col_text(*stmt, 5);
        r.fecha = col_text(*stmt, 6);
        r.metodo_pago = col_text(*stmt, 7);
        // The stored amount's text: a plain number that D reads without the general parser.
        const SQLite::Column total = stmt->getColumn(8);
        // The view points at SQLite's own buffer, valid until the next step, so the number has to
        // be read while this row is current.
        r.total = D(std::string_view(total.getText(), static_cast<size_t>(total.getBytes())));
        r.estado = col_text(*stmt, 9);
        out.push_back(std::move(r));
    }
    return out;
}

DiotResult compute_diot(UnitOfWork& db, const QString& owner_rfc, const QDate& date_from, const QDate& date_to) {
    std::vector<DiotCfdi> rows = gather_diot_cfdi(db, owner_rfc, date_from, date_to);
    db.rollback();  // no read left open while the files are read
    // One load supplies both the settings and the state, so the warning below describes the same
    // read the aggregation used. An unreadable file gives an empty map, and the computation goes
    // on without classifications.
    const StoreLoad store = load_checked();
    DiotResult result =
        aggregate_diot(rows, owner_rfc, configs_in(store.data, owner_rfc), iso(date_from), iso(date_to));
    if (store.state == StoreState::Unreadable) {
        // Put first so it is read before the findings it may explain. As a warning it does not
        // make diot_txt refuse the file.
        result.warnings.insert(
            result.warnings.begin(),
            Finding{owner_rfc,
                    {},
                    QStringLiteral("CONFIG_ILEGIBLE"),
                    QStringLiteral("No se pudo leer diot_provider_config.json; todos los proveedores se "
                                   "trataron sin clasificación.")});
    }
    return result;
}

QByteArray diot_txt(const DiotResult& result) {
    // A provider whose total cannot be written is absent from the records, so a file made despite
    // errors would silently lack it.
    if (!result.errors.empty()) throw ValidationError(render_findings(result.errors));
    return make_sat_txt(result.records);
}

QByteArray diot_workbook(const std::vector<DiotRecord>& records, const std::vector<Finding>& warnings,
                         const std::vector<Finding>& errors) {
    // Declared before the workbook, hence destroyed after it: if an exception closes the workbook,
    // the folder it writes to still exists.
    QTemporaryDir dir;
    if (!dir.isValid())
        throw FileError(QStringLiteral("No se pudo crear una carpeta temporal para el libro de Excel."));
    const QString path = dir.filePath(QStringLiteral("diot.xlsx"));
    const QByteArray path_bytes = QFile::encodeName(path);
    QByteArray tmp_bytes = QFile::encodeName(dir.path());
    // Every sheet is written row by row, so cells go straight to disk, and texts are written inline.
    lxw_workbook_options options{};
    // In this mode the library flushes a row once a later one begins, so code added here must not
    // go back to an earlier row of the same sheet.
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmp_bytes.data();
    std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(path_bytes.constData(), &options));
    if (!wb) check(LXW_ERROR_CREATING_XLSX_FILE);
    lxw_format* bold = workbook_add_format(wb.get());
    format_set_bold(bold);
    lxw_format* header = workbook_add_format(wb.get());
    format_set_bold(header);
    format_set_text_wrap(header);

    const QStringList& fields = DIOT_2025_FIELDS();
    lxw_worksheet* main = add_sheet(wb.get(), "DIOT 54 campos");
    for (lxw_col_t c = 0; c < DIOT_FIELD_COUNT; ++c) {
        // The position is padded to two digits: column 0 is headed "01 " and the field name,
        // column 9 "10 " and its name.
        const QString title = QStringLiteral("%1 ").arg(c + 1, 2, 10, QChar(u'0')) + fields.at(c);
        write_text(main, 0, c, title, header);
    }
    check(worksheet_set_column(main, 0, DIOT_FIELD_COUNT - 1, 20, nullptr));
    worksheet_freeze_panes(main, 1, 0);
    // Row 0 holds the titles, so the record count is also the last row: three records fill rows 1
    // to 3. With no records the filter covers the titles alone.
    check(worksheet_autofilter(main, 0, 0, static_cast<lxw_row_t>(records.size()), DIOT_FIELD_COUNT - 1));
    lxw_row_t r = 1;
    for (const DiotRecord& rec : records) {
        for (lxw_col_t c = 0; c < DIOT_FIELD_COUNT; ++c) {
            // A field missing from the record leaves its cell blank, and the later fields stay in
            // their own columns.
            auto it = rec.find(fields.at(c));
            if (it != rec.end())
                write_text(main, r, c, it->second);  // amounts stay text: the SAT file's digits as they are
        }
        ++r;
    }
    findings_sheet(wb.get(), "Advertencias", warnings, bold);
    findings_sheet(wb.get(), "Errores", errors, bold);

    lxw_worksheet* layout = add_sheet(wb.get(), "Estructura SAT");
    check(worksheet_write_string(layout, 0, 0, "Posición", bold));
    check(worksheet_write_string(layout, 0, 1, "Campo", bold));
    check(worksheet_set_column(layout, 1, 1, 45, nullptr));
    // Lists the positions and names that head the first sheet's columns, from the same field list,
    // so the two sheets agree.
    for (int i = 0; i < DIOT_FIELD_COUNT; ++i) {
        const auto row = static_cast<lxw_row_t>(i + 1);
        check(worksheet_write_number(layout, row, 0, i + 1, nullptr));
        write_text(layout, row, 1, fields.at(i));
    }

    // Closing writes the file, so it comes before the read. It also frees the workbook even when
    // it fails, which is why ownership is released first; otherwise the deleter would close it a
    // second time.
    check(workbook_close(wb.release()));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(QStringLiteral("No se pudo leer el libro de Excel generado: ") + file.errorString());
    // The bytes are in memory before `dir` goes out of scope and removes the folder with the file.
    return file.readAll();
}

// "2025" is fixed text and the month comes from the start date: a period starting in January 2026
// gives "DIOT_2025_", the RFC and "_202601.txt".
QString txt_file_name(const QString& rfc, const QDate& date_from) {
    return QStringLiteral("DIOT_2025_") + rfc + QStringLiteral("_") + date_from.toString(QStringLiteral("yyyyMM")) +
           QStringLiteral(".txt");
}

// A period of several months is named after its first one, as in the text file's name.
QString workbook_file_name(const QString& rfc, const QDate& date_from) {
    return QStringLiteral("Papel_Trabajo_DIOT_") + rfc + QStringLiteral("_") +
           date_from.toString(QStringLiteral("yyyyMM")) + QStringLiteral(".xlsx");
}

}  // namespace quillan::diot
