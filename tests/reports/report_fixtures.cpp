/*
 * Builds and runs INSERT statements that seed CFDI, concept and payment rows for the report tests.
 * Each public function fills a map of column defaults and passes it with the caller's overrides to
 * one shared helper, which merges them, writes the row and hands back its id. A CFDI row comes
 * first, because the other two functions need its id to link their rows to it.
 */
#include "report_fixtures.h"

#include <vector>

namespace quillan::test {

namespace {

std::int64_t insert(UnitOfWork& db, const std::string& table, Fields values, const Fields& overrides) {
    // Overrides win over defaults, and a key with no default simply becomes one more column, so a
    // misspelt name reaches the SQL text as written.
    for (const auto& [k, v] : overrides) values[k] = v;
    std::string columns, marks;
    std::vector<SqlValue> bound;
    // One pass over the sorted map builds names, marks and bound values together, which keeps them
    // in step. Keys a and b give "(a, b) VALUES (?, ?)" with the value of a bound first.
    for (const auto& [k, v] : values) {
        if (!columns.empty()) {
            columns += ", ";
            marks += ", ";
        }
        columns += k;
        marks += "?";
        bound.emplace_back(v);
    }
    db.exec("INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")", bound);
    return db.last_insert_id();
}

}  // namespace

std::int64_t insert_cfdi(UnitOfWork& db, const Fields& fields) {
    // The counter lives as long as the process and advances even when the caller supplies a uuid.
    // The first call yields a default ending in 000000000001, so a generated uuid depends on how
    // many inserts ran before it.
    static int serial = 0;
    const QString uuid = QStringLiteral("00000000-0000-4000-8000-%1").arg(++serial, 12, 10, QLatin1Char('0'));
    Fields defaults = {
        {"rfc_owner", QStringLiteral("AAA010101AAA")},
        {"uuid", uuid},
        {"serie", QString()},
        {"folio", QString()},
        {"fecha", QStringLiteral("2025-01-15T12:00:00")},
        {"tipo", QStringLiteral("I")},
        {"version", QStringLiteral("4.0")},
        {"rfc_emisor", QStringLiteral("AAA010101AAA")},
        {"nombre_emisor", QStringLiteral("EMISORA")},
        {"rfc_receptor", QStringLiteral("XAXX010101000")},
        {"nombre_receptor", QStringLiteral("PUBLICO")},
        {"subtotal", QStringLiteral("0")},
        {"descuento", QStringLiteral("0")},
        {"total", QStringLiteral("0")},
        {"moneda", QStringLiteral("MXN")},
        {"tipo_cambio", QStringLiteral("1")},
        {"metodo_pago", QStringLiteral("PUE")},
        {"forma_pago", QStringLiteral("03")},
        {"uso_cfdi", QStringLiteral("G03")},
        {"iva_16", QStringLiteral("0")},
        {"iva_8", QStringLiteral("0")},
        {"iva_0", QStringLiteral("0")},
        {"iva_exento_base", QStringLiteral("0")},
        {"iva_retenido", QStringLiteral("0")},
        {"isr_retenido", QStringLiteral("0")},
        {"ieps", QStringLiteral("0")},
        {"tiene_pago", QStringLiteral("0")},
        {"tiene_nomina", QStringLiteral("0")},
        {"tiene_carta_porte", QStringLiteral("0")},
        {"estado", QStringLiteral("LOCAL")},
        {"xml_path", QString()},
        {"sha256", QString()},
        {"imported_at", QStringLiteral("2025-02-01 10:00:00.000000")},
    };
    return insert(db, "cfdi", defaults, fields);
}

std::int64_t insert_concept(UnitOfWork& db, std::int64_t cfdi_id, const Fields& fields) {
    // A "cfdi_id" key in the overrides would replace the id passed as argument.
    Fields defaults = {
        {"cfdi_id", QString::number(cfdi_id)},
        {"clave_prod_serv", QStringLiteral("01010101")},
        {"cantidad", QStringLiteral("1")},
        {"clave_unidad", QStringLiteral("E48")},
        {"descripcion", QStringLiteral("Servicio")},
        {"valor_unitario", QStringLiteral("0")},
        {"importe", QStringLiteral("0")},
        {"descuento", QStringLiteral("0")},
    };
    return insert(db, "cfdi_concepts", defaults, fields);
}

std::int64_t insert_payment(UnitOfWork& db, std::int64_t cfdi_id, const Fields& fields) {
    Fields defaults = {
        {"cfdi_id", QString::number(cfdi_id)}, {"fecha_pago", QStringLiteral("2025-01-20T10:00:00")},
        {"forma_pago", QStringLiteral("03")},  {"moneda", QStringLiteral("MXN")},
        {"monto", QStringLiteral("0")},        {"uuid_relacionado", QString()},
        {"num_parcialidad", QString()},        {"imp_saldo_ant", QStringLiteral("0")},
        {"imp_pagado", QStringLiteral("0")},   {"imp_saldo_insoluto", QStringLiteral("0")},
    };
    return insert(db, "payment_details", defaults, fields);
}

}  // namespace quillan::test
