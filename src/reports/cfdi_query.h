#pragma once
// The archive query behind the reports and the invoice page.
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/decimal.h"

namespace quillan::reports {

// One row of table `cfdi`, one member per column named as the column (core/cfdi_columns.h), amounts
// rounded to their column's scale.
struct CfdiRow {
    std::int64_t id = 0;
    QString rfc_owner;
    QString uuid;
    QString serie;
    QString folio;
    QString fecha;
    QString tipo;
    QString version;
    QString rfc_emisor;
    QString nombre_emisor;
    QString rfc_receptor;
    QString nombre_receptor;
    Decimal subtotal;
    Decimal descuento;
    Decimal total;
    QString moneda;
    Decimal tipo_cambio;
    QString metodo_pago;
    QString forma_pago;
    QString uso_cfdi;
    Decimal iva_16;
    Decimal iva_8;
    Decimal iva_0;
    Decimal iva_exento_base;
    Decimal iva_retenido;
    Decimal isr_retenido;
    Decimal ieps;
    int tiene_pago = 0;
    int tiene_nomina = 0;
    int tiene_carta_porte = 0;
    QString estado;
    QString xml_path;
    QString sha256;
    QString imported_at;
};

// The column list of CfdiRow ("cfdi.id, cfdi.rfc_owner, …"), for SELECTs that read_cfdi_row understands.
[[nodiscard]] const std::string& cfdi_columns();
// Reads the current row of a statement that selected cfdi_columns() (optionally prefixed) from `first`.
[[nodiscard]] CfdiRow read_cfdi_row(const SQLite::Statement& stmt, int first = 0);

// An amount column read back at its scale (empty or unreadable: 0), as a decimal or as the nearest double.
[[nodiscard]] Decimal read_amount(const SQLite::Statement& stmt, int index, int scale = 2);
[[nodiscard]] double read_amount_double(const SQLite::Statement& stmt, int index, int scale = 2);

// A query of `cfdi` rows, ordered newest first, not yet run. Callers may narrow it further, count it, or
// fetch all or a slice of it. It reads through the unit of work it was made with, which must outlive it.
class CfdiQuery {
public:
    explicit CfdiQuery(UnitOfWork& db) : db_(&db) {}

    // Adds "AND (condition)"; the condition's "?" placeholders take `values` in order.
    CfdiQuery& where(const std::string& condition, const std::vector<SqlValue>& values = {});

    [[nodiscard]] std::int64_t count() const;
    [[nodiscard]] std::vector<CfdiRow> all() const;
    // `limit` rows from `offset`, in the query's order.
    [[nodiscard]] std::vector<CfdiRow> fetch(std::int64_t limit, std::int64_t offset = 0) const;

    // The WHERE clause (empty when unfiltered) and its values, for callers that select other columns.
    [[nodiscard]] std::string where_clause() const;
    [[nodiscard]] const std::vector<SqlValue>& values() const { return values_; }
    // The ORDER BY clause of the query.
    [[nodiscard]] static std::string order_clause();

private:
    [[nodiscard]] std::vector<CfdiRow> run(const std::string& suffix, const std::vector<SqlValue>& extra) const;

    UnitOfWork* db_;
    std::vector<std::string> conditions_;
    std::vector<SqlValue> values_;
};

// Every filter is optional: an empty value skips it. Dates are yyyy-MM-dd and both ends are inclusive;
// `text` is looked for in uuid, RFCs, names, serie and folio with LIKE ("%" and "_" act as wildcards).
[[nodiscard]] CfdiQuery query_cfdi(UnitOfWork& db, const QString& rfc_owner = QString(),
                                   const QString& date_from = QString(), const QString& date_to = QString(),
                                   const QString& tipo = QString(), const QString& text = QString());

[[nodiscard]] std::vector<CfdiRow> filtered_cfdi(UnitOfWork& db, const QString& rfc_owner = QString(),
                                                 const QString& date_from = QString(),
                                                 const QString& date_to = QString(), const QString& tipo = QString(),
                                                 const QString& text = QString());

}  // namespace quillan::reports
