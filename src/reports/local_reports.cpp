/*
 * Builds the fixed reports over CFDI rows that the caller has already selected. General reports
 * read just those rows, through a table that maps a field name to a function returning its cell.
 * Concept and payment reports run one query over the detail tables and join each detail back to
 * its CFDI in memory. standard_report is the entry by key: it picks a detail report, or filters
 * the rows and hands them to the general one. The tables of getters, columns and filters are built
 * on first use and only read afterwards.
 */
#include "reports/local_reports.h"

#include <functional>
#include <map>
#include <unordered_map>

#include "core/errors.h"

namespace quillan::reports {

namespace {

using Getter = std::function<Cell(const CfdiRow&)>;

// Captures which member to read, not a row, so one getter serves any number of rows.
Getter text_of(QString CfdiRow::*member) {
    return [member](const CfdiRow& r) { return text_cell(r.*member); };
}

// The scale travels with the amount in the cell. The default of 2 suits money; the exchange rate
// asks for 6.
Getter amount_of(Decimal CfdiRow::*member, int scale = 2) {
    return [member, scale](const CfdiRow& r) { return Cell(StoredAmount{r.*member, scale}); };
}

// The keys are views of string literals, which live as long as the program, so storing views is
// sound here. The table knows more names than FIELDS shows as columns: version, rfc_owner,
// xml_path, sha256 and imported_at can be had through cfdi_field only.
const std::unordered_map<std::string_view, Getter>& getters() {
    static const std::unordered_map<std::string_view, Getter> table = {
        {"uuid", text_of(&CfdiRow::uuid)},
        {"serie", text_of(&CfdiRow::serie)},
        {"folio", text_of(&CfdiRow::folio)},
        {"fecha", text_of(&CfdiRow::fecha)},
        {"tipo", text_of(&CfdiRow::tipo)},
        {"version", text_of(&CfdiRow::version)},
        {"rfc_owner", text_of(&CfdiRow::rfc_owner)},
        {"rfc_emisor", text_of(&CfdiRow::rfc_emisor)},
        {"nombre_emisor", text_of(&CfdiRow::nombre_emisor)},
        {"rfc_receptor", text_of(&CfdiRow::rfc_receptor)},
        {"nombre_receptor", text_of(&CfdiRow::nombre_receptor)},
        {"subtotal", amount_of(&CfdiRow::subtotal)},
        {"descuento", amount_of(&CfdiRow::descuento)},
        {"total", amount_of(&CfdiRow::total)},
        {"moneda", text_of(&CfdiRow::moneda)},
        {"tipo_cambio", amount_of(&CfdiRow::tipo_cambio, 6)},
        {"metodo_pago", text_of(&CfdiRow::metodo_pago)},
        {"forma_pago", text_of(&CfdiRow::forma_pago)},
        {"uso_cfdi", text_of(&CfdiRow::uso_cfdi)},
        {"iva_16", amount_of(&CfdiRow::iva_16)},
        {"iva_8", amount_of(&CfdiRow::iva_8)},
        {"iva_0", amount_of(&CfdiRow::iva_0)},
        {"iva_exento_base", amount_of(&CfdiRow::iva_exento_base)},
        {"iva_retenido", amount_of(&CfdiRow::iva_retenido)},
        {"isr_retenido", amount_of(&CfdiRow::isr_retenido)},
        {"ieps", amount_of(&CfdiRow::ieps)},
        {"estado", text_of(&CfdiRow::estado)},
        {"xml_path", text_of(&CfdiRow::xml_path)},
        {"sha256", text_of(&CfdiRow::sha256)},
        {"imported_at", text_of(&CfdiRow::imported_at)},
    };
    return table;
}

// The ids of the rows as one JSON array, so a single bound parameter carries any number of them
// (an IN list of placeholders would run into SQLite's limit on bound variables).
QString id_list(const std::vector<CfdiRow>& rows) {
    QString text = QStringLiteral("[");
    for (size_t i = 0; i < rows.size(); ++i) {
        // The comma goes before every id but the first: ids 3 and 8 give "[3,8]", and no rows give
        // "[]". The ids are plain numbers, so nothing needs escaping.
        if (i) text += QLatin1Char(',');
        text += QString::number(rows[i].id);
    }
    return text + QLatin1Char(']');
}

// The map points into `rows`, which must therefore outlive it and not be resized meanwhile. If an
// id occurs twice, emplace keeps the first row, so its details are not listed twice.
std::unordered_map<std::int64_t, const CfdiRow*> by_id(const std::vector<CfdiRow>& rows) {
    std::unordered_map<std::int64_t, const CfdiRow*> map;
    map.reserve(rows.size());
    for (const CfdiRow& r : rows) map.emplace(r.id, &r);
    return map;
}

// Runs `sql` (whose only parameter is the id list and whose first column is cfdi_id) and hands each
// detail row with its owning CFDI to `add`, in storage order.
void for_each_detail(UnitOfWork& db, const std::vector<CfdiRow>& rows, const std::string& sql,
                     const std::function<void(const CfdiRow&, const SQLite::Statement&)>& add) {
    // With no CFDI there is nothing to ask the database, and the report keeps its headers with no
    // data.
    if (rows.empty()) return;
    const auto owners = by_id(rows);
    auto stmt = db.query(sql, {id_list(rows)});
    // Covers the callback too, so an SQLite error raised while it reads a column takes the same
    // path as one raised by stepping.
    try {
        while (stmt->executeStep()) {
            // Column 0 has to be cfdi_id in every statement passed in; a query that selected
            // something else first would attach details to the wrong CFDI or drop them.
            auto it = owners.find(col_int(*stmt, 0));
            if (it != owners.end()) add(*it->second, *stmt);
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
}

// The index counts the columns of the SELECT from 0, which is cfdi_id, so detail values start at
// 1.
Cell floating(const SQLite::Statement& stmt, int index, int scale) { return read_amount_double(stmt, index, scale); }

}  // namespace

// The order here is the order of the report's columns. Each name must also exist in getters(),
// because general() looks it up with at(), which throws for a missing one.
const std::vector<FieldColumn>& FIELDS() {
    static const std::vector<FieldColumn> fields = {
        {"uuid", QStringLiteral("UUID")},
        {"serie", QStringLiteral("Serie")},
        {"folio", QStringLiteral("Folio")},
        {"fecha", QStringLiteral("Fecha")},
        {"tipo", QStringLiteral("Tipo")},
        {"rfc_emisor", QStringLiteral("RFC Emisor")},
        {"nombre_emisor", QStringLiteral("Nombre Emisor")},
        {"rfc_receptor", QStringLiteral("RFC Receptor")},
        {"nombre_receptor", QStringLiteral("Nombre Receptor")},
        {"subtotal", QStringLiteral("Subtotal")},
        {"descuento", QStringLiteral("Descuento")},
        {"total", QStringLiteral("Total")},
        {"moneda", QStringLiteral("Moneda")},
        {"tipo_cambio", QStringLiteral("Tipo Cambio")},
        {"metodo_pago", QStringLiteral("Método Pago")},
        {"forma_pago", QStringLiteral("Forma Pago")},
        {"uso_cfdi", QStringLiteral("Uso CFDI")},
        {"iva_16", QStringLiteral("IVA 16")},
        {"iva_8", QStringLiteral("IVA 8")},
        {"iva_0", QStringLiteral("IVA 0")},
        {"iva_exento_base", QStringLiteral("Base Exenta")},
        {"iva_retenido", QStringLiteral("IVA Retenido")},
        {"isr_retenido", QStringLiteral("ISR Retenido")},
        {"ieps", QStringLiteral("IEPS")},
        {"estado", QStringLiteral("Estado")},
    };
    return fields;
}

Cell cfdi_field(const CfdiRow& row, std::string_view field) {
    const auto& table = getters();
    auto it = table.find(field);
    // An unknown name gives an empty cell rather than an error, unlike the lookup in general().
    if (it == table.end()) return std::monostate{};
    return it->second(row);
}

ReportTable general(const std::vector<CfdiRow>& rows) {
    ReportTable t;
    // Getters are resolved once per report, so the rows need no lookup by name. The pointers stay
    // valid because the table is static and does not change. Header and getter are added in the
    // same step, which keeps column n of the data under header n.
    std::vector<const Getter*> columns;
    for (const FieldColumn& f : FIELDS()) {
        t.headers << f.header;
        columns.push_back(&getters().at(f.field));
    }
    t.data.reserve(rows.size());
    for (const CfdiRow& r : rows) {
        ReportRow out;
        out.reserve(columns.size());
        for (const Getter* g : columns) out.push_back((*g)(r));
        t.data.push_back(std::move(out));
    }
    return t;
}

// Gives one row per concept with the data of its CFDI repeated, so a CFDI with three concepts
// fills three rows and one with none does not appear. Rows follow the id of the detail table, not
// the order of `rows`.
ReportTable concepts(UnitOfWork& db, const std::vector<CfdiRow>& rows) {
    ReportTable t;
    t.headers = {QStringLiteral("UUID"),         QStringLiteral("Fecha"),         QStringLiteral("RFC Emisor"),
                 QStringLiteral("RFC Receptor"), QStringLiteral("ClaveProdServ"), QStringLiteral("Cantidad"),
                 QStringLiteral("ClaveUnidad"),  QStringLiteral("Descripción"),   QStringLiteral("Valor Unitario"),
                 QStringLiteral("Importe"),      QStringLiteral("Descuento")};
    for_each_detail(
        db, rows,
        "SELECT cfdi_id, clave_prod_serv, cantidad, clave_unidad, descripcion, valor_unitario, importe, "
        "descuento FROM cfdi_concepts WHERE cfdi_id IN (SELECT value FROM json_each(?)) ORDER BY id",
        [&](const CfdiRow& c, const SQLite::Statement& s) {
            // The cells must follow the headers, and the numbers the SELECT list: changing either
            // means changing this line. Quantity and unit value carry six decimals, while importe
            // and descuento carry two.
            t.data.push_back({text_cell(c.uuid), text_cell(c.fecha), text_cell(c.rfc_emisor), text_cell(c.rfc_receptor),
                              text_cell(col_text(s, 1)), floating(s, 2, 6), text_cell(col_text(s, 3)),
                              text_cell(col_text(s, 4)), floating(s, 5, 6), floating(s, 6, 2), floating(s, 7, 2)});
        });
    return t;
}

// Works as concepts() does, with one row per record of payment_details. A payment stored as
// several records repeats its date, currency and amount on each, so adding up the Monto column
// would count it more than once.
ReportTable payments(UnitOfWork& db, const std::vector<CfdiRow>& rows) {
    ReportTable t;
    t.headers = {QStringLiteral("UUID Pago"),     QStringLiteral("Fecha CFDI"),     QStringLiteral("Fecha Pago"),
                 QStringLiteral("RFC Emisor"),    QStringLiteral("RFC Receptor"),   QStringLiteral("Forma Pago"),
                 QStringLiteral("Moneda"),        QStringLiteral("Monto"),          QStringLiteral("UUID Relacionado"),
                 QStringLiteral("Parcialidad"),   QStringLiteral("Saldo Anterior"), QStringLiteral("Pagado"),
                 QStringLiteral("Saldo Insoluto")};
    for_each_detail(
        db, rows,
        "SELECT cfdi_id, fecha_pago, forma_pago, moneda, monto, uuid_relacionado, num_parcialidad, "
        "imp_saldo_ant, imp_pagado, imp_saldo_insoluto FROM payment_details "
        "WHERE cfdi_id IN (SELECT value FROM json_each(?)) ORDER BY id",
        [&](const CfdiRow& c, const SQLite::Statement& s) {
            // Cells from the CFDI and from the query alternate here: the payment date, column 1,
            // stands before both RFC cells and the payment form, column 2, after them. Match each
            // index with the SELECT, not with its place in the row.
            t.data.push_back({text_cell(c.uuid), text_cell(c.fecha), text_cell(col_text(s, 1)), text_cell(c.rfc_emisor),
                              text_cell(c.rfc_receptor), text_cell(col_text(s, 2)), text_cell(col_text(s, 3)),
                              floating(s, 4, 2), text_cell(col_text(s, 5)), text_cell(col_text(s, 6)),
                              floating(s, 7, 2), floating(s, 8, 2), floating(s, 9, 2)});
        });
    return t;
}

namespace {

using RowFilter = std::function<bool(const CfdiRow&)>;

// Reports that are the general table over some of the rows. A new entry is picked up by both
// is_standard_report and standard_report, with no other change.
const std::map<QString, RowFilter>& general_filters() {
    static const std::map<QString, RowFilter> filters = {
        {QStringLiteral("ppd"), [](const CfdiRow& r) { return r.metodo_pago == QStringLiteral("PPD"); }},
        {QStringLiteral("nomina"), [](const CfdiRow& r) { return r.tiene_nomina != 0; }},
        {QStringLiteral("cartaporte"), [](const CfdiRow& r) { return r.tiene_carta_porte != 0; }},
        {QStringLiteral("notas"), [](const CfdiRow& r) { return r.tipo == QStringLiteral("E"); }},
    };
    return filters;
}

}  // namespace

// Must accept the same keys as standard_report; a detail report added there has to be named here
// as well. Keys are compared with case.
bool is_standard_report(const QString& key) {
    return key == QStringLiteral("conceptos") || key == QStringLiteral("pagos") || general_filters().count(key) > 0;
}

ReportTable standard_report(UnitOfWork& db, const QString& key, const std::vector<CfdiRow>& rows) {
    // The two detail reports come first because they take all the rows and need the database; the
    // filtered ones never touch `db`.
    if (key == QStringLiteral("conceptos")) return concepts(db, rows);
    if (key == QStringLiteral("pagos")) return payments(db, rows);
    auto it = general_filters().find(key);
    if (it == general_filters().end()) throw ValidationError(QStringLiteral("Reporte desconocido: ") + key);
    // general() takes a vector, so the matching rows are copied, in their original order. For
    // "ppd", rows with metodo_pago PPD, PUE, PPD leave the first and third. When none match, the
    // result is the headers alone.
    std::vector<CfdiRow> selected;
    for (const CfdiRow& r : rows) {
        if (it->second(r)) selected.push_back(r);
    }
    return general(selected);
}

}  // namespace quillan::reports
