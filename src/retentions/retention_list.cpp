/*
 * Reads the stored retention documents of one RFC into flat rows and turns a row into JSON. The
 * query runs in the caller's unit of work and writes nothing. The numbered column reads follow the
 * order of the SELECT list, so the two must change together.
 */
#include "retentions/retention_list.h"

#include "core/db.h"

namespace quillan::retentions {

std::vector<RetentionRow> list_retentions(UnitOfWork& db, const QString& rfc, int limit) {
    std::vector<RetentionRow> rows;
    // Dates are compared as stored text, and among equal dates the higher id comes first, which
    // keeps the order fixed when the limit cuts the list. SQLite takes a negative limit as no
    // limit.
    auto q = db.query(
        "SELECT id, uuid, fecha_exp, cve_retenc, desc_retenc, rfc_emisor, nombre_emisor, rfc_receptor, "
        "nombre_receptor, monto_tot_operacion, monto_tot_ret, xml_path FROM retention_documents "
        "WHERE rfc_owner = ? ORDER BY fecha_exp DESC, id DESC LIMIT ?",
        {rfc.trimmed().toUpper(), limit});
    while (q->executeStep()) {
        RetentionRow r;
        r.id = col_int(*q, 0);
        r.uuid = col_text(*q, 1);
        r.fecha_exp = col_text(*q, 2);
        r.cve_retenc = col_text(*q, 3);
        r.desc_retenc = col_text(*q, 4);
        r.rfc_emisor = col_text(*q, 5);
        r.nombre_emisor = col_text(*q, 6);
        r.rfc_receptor = col_text(*q, 7);
        r.nombre_receptor = col_text(*q, 8);
        r.monto_tot_operacion = col_decimal(*q, 9);
        r.monto_tot_ret = col_decimal(*q, 10);
        r.xml_path = col_text(*q, 11);
        rows.push_back(std::move(r));
    }
    return rows;
}

ordered_json to_json(const RetentionRow& r) {
    const auto t = [](const QString& v) { return v.toStdString(); };
    // Amounts leave as text with two decimals, so no binary floating-point rounding reaches the
    // consumer.
    return {{"id", r.id},
            {"uuid", t(r.uuid)},
            {"fecha_exp", t(r.fecha_exp)},
            {"cve_retenc", t(r.cve_retenc)},
            {"desc_retenc", t(r.desc_retenc)},
            {"rfc_emisor", t(r.rfc_emisor)},
            {"nombre_emisor", t(r.nombre_emisor)},
            {"rfc_receptor", t(r.rfc_receptor)},
            {"nombre_receptor", t(r.nombre_receptor)},
            {"monto_tot_operacion", t(r.monto_tot_operacion.to_text(2))},
            {"monto_tot_ret", t(r.monto_tot_ret.to_text(2))},
            {"xml_path", t(r.xml_path)}};
}

}  // namespace quillan::retentions
