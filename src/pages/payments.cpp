/*
 * Matches PPD invoices with the payment documents that refer to them, and lists payroll receipts
 * with their totals. payment_sums groups the payments by referenced UUID in the database;
 * payment_lines joins those sums to the invoices in memory and gives each a balance and a status;
 * payments_view counts the statuses and filters the rows. payroll_view stands apart, with its own
 * query and a text search done in memory. Each reader returns an empty result without an RFC, and
 * errors while stepping through rows go to raise_database_error.
 */
#include "pages/payments.h"

#include <QHash>
#include <QSet>

#include "core/errors.h"

namespace quillan::pages {

namespace {

// A document pays its imp_pagado; older receipts leave it empty or 0 and only carry the payment's monto.
// Summed in whole cents so the database adds integers, exactly.
const char* const PAID_CENTS =
    "CAST(ROUND(CASE WHEN COALESCE(CAST(pd.imp_pagado AS REAL), 0) <> 0 THEN CAST(pd.imp_pagado AS REAL) "
    "ELSE COALESCE(CAST(pd.monto AS REAL), 0) END * 100) AS INTEGER)";

Decimal amount(const SQLite::Statement& stmt, int index) { return Decimal::parse_or_zero(col_text(stmt, index)); }

}  // namespace

// Divided as decimals so that one cent is not first rounded to a binary fraction. It is built once
// and shared by later calls.
Decimal payment_tolerance() {
    static const Decimal cent = Decimal(1) / Decimal(100);
    return cent;
}

// payment_sums_sql repeats these three spellings, trimmed and uppercased in the same way; a new
// one must be added in both places.
bool is_cancelled(const QString& estado) {
    const QString e = estado.trimmed().toUpper();
    return e == QStringLiteral("CANCELADO") || e == QStringLiteral("CANCELADA") || e == QStringLiteral("CANCELED");
}

// The join to cfdi supplies the payment receipt's owner and estado, so cancelled receipts pay
// nothing. References are trimmed and uppercased before grouping, which merges spellings of one
// UUID and puts blank references together under an empty one. The lowest detail id of each group
// sets the order.
std::string payment_sums_sql() {
    return std::string("SELECT UPPER(TRIM(COALESCE(pd.uuid_relacionado, ''))) AS ref, SUM(") + PAID_CENTS +
           "), COUNT(*), MAX(CASE WHEN COALESCE(pd.fecha_pago, '') <> '' THEN pd.fecha_pago END), "
           "MIN(pd.id) AS first_seen "
           "FROM payment_details pd JOIN cfdi p ON p.id = pd.cfdi_id "
           "WHERE p.rfc_owner = ? AND UPPER(TRIM(COALESCE(p.estado, ''))) NOT IN "
           "('CANCELADO', 'CANCELADA', 'CANCELED') "
           "GROUP BY ref ORDER BY first_seen";
}

std::vector<PaidSum> payment_sums(UnitOfWork& db, const QString& rfc_owner) {
    std::vector<PaidSum> out;
    if (rfc_owner.isEmpty()) return out;
    auto stmt = db.query(payment_sums_sql(), {rfc_owner});
    try {
        while (stmt->executeStep()) {
            PaidSum s;
            s.uuid = col_text(*stmt, 0);
            // The database sums whole cents, so 123456 becomes 1234.56 here without rounding
            // drift.
            s.paid = Decimal(static_cast<long long>(col_int(*stmt, 1))) / Decimal(100);
            s.documents = static_cast<int>(col_int(*stmt, 2));
            s.last_payment = col_text(*stmt, 3).left(19);
            out.push_back(std::move(s));
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
    return out;
}

std::vector<PaymentLine> payment_lines(UnitOfWork& db, const QString& rfc_owner) {
    std::vector<PaymentLine> lines;
    if (rfc_owner.isEmpty()) return lines;
    // Keyed by the reference as the query normalised it, one entry per UUID. The lookup below must
    // trim and uppercase the invoice's UUID likewise, or its payments would not be found.
    QHash<QString, PaidSum> sums;
    for (PaidSum& s : payment_sums(db, rfc_owner)) sums.insert(s.uuid, s);

    const QString owner = rfc_owner.trimmed().toUpper();
    auto stmt = db.query(
        "SELECT fecha, uuid, serie, folio, rfc_emisor, nombre_emisor, nombre_receptor, total FROM cfdi "
        "WHERE rfc_owner = ? AND metodo_pago = 'PPD' AND tipo = 'I' ORDER BY fecha DESC, id DESC",
        {rfc_owner});
    try {
        while (stmt->executeStep()) {
            PaymentLine l;
            l.fecha = col_text(*stmt, 0).left(19);
            l.uuid = col_text(*stmt, 1);
            l.serie_folio = QString(col_text(*stmt, 2) + QLatin1Char(' ') + col_text(*stmt, 3)).trimmed();
            const bool issued = col_text(*stmt, 4).trimmed().toUpper() == owner;
            l.counterparty = issued ? col_text(*stmt, 6) : col_text(*stmt, 5);
            l.total = amount(*stmt, 7);
            const auto found = sums.find(l.uuid.trimmed().toUpper());
            if (found != sums.end()) {
                l.paid = found->paid;
                l.instalments = found->documents;
                l.last_payment = found->last_payment;
            }
            // An overpaid invoice shows a zero balance, not a negative one: 1000.00 with 1000.50
            // paid gives 0.
            l.balance = l.total - l.paid;
            if (l.balance.is_negative()) l.balance = Decimal();
            // One cent of rounding still counts as settled: 1160.00 with 1159.99 paid is PAGADA,
            // with 1159.98 PARCIAL. The total must be above zero, because a zero invoice with no
            // payments would otherwise pass as paid; it ends as SIN_REP.
            if (Decimal() < l.total && l.balance <= payment_tolerance())
                l.status = PAGADA;
            else if (Decimal() < l.paid)
                l.status = PARCIAL;
            else
                l.status = SIN_REP;
            lines.push_back(std::move(l));
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
    return lines;
}

// The counters cover all the invoices, whatever status is asked for; the filter only decides which
// rows are kept. The line is moved into the rows last, after its status has been read.
PaymentsView payments_view(UnitOfWork& db, const QString& rfc_owner, const QString& status) {
    PaymentsView view;
    const bool all = status.isEmpty() || status == TODOS;
    for (PaymentLine& l : payment_lines(db, rfc_owner)) {
        ++view.invoices;
        if (l.status == PAGADA)
            ++view.paid;
        else if (l.status == PARCIAL)
            ++view.partial;
        else
            ++view.without_receipt;
        if (all || l.status == status) view.rows.push_back(std::move(l));
    }
    return view;
}

PayrollView payroll_view(UnitOfWork& db, const QString& rfc_owner, const QString& text) {
    PayrollView view;
    if (rfc_owner.isEmpty()) return view;
    // SQLite lowers ASCII letters only, so the search ("josé", "ÑÚÑEZ") is matched here over the payroll
    // receipts, which the tiene_nomina condition has already narrowed down.
    const QString needle = text.trimmed().toLower();
    QSet<QString> emitters;
    auto stmt = db.query(
        "SELECT fecha, uuid, nombre_emisor, rfc_emisor, nombre_receptor, rfc_receptor, total, estado FROM "
        "cfdi "
        "WHERE rfc_owner = ? AND tiene_nomina = 1 ORDER BY fecha DESC, id DESC",
        {rfc_owner});
    try {
        while (stmt->executeStep()) {
            PayrollRow r{col_text(*stmt, 0).left(19), col_text(*stmt, 1), col_text(*stmt, 2), col_text(*stmt, 3),
                         col_text(*stmt, 4),          col_text(*stmt, 5), amount(*stmt, 6),   col_text(*stmt, 7)};
            // The fields are joined with spaces, so a search can run from one into the next, such
            // as an RFC followed by its name. Receipts that do not match are left out of the
            // count, total and emitters as well.
            if (!needle.isEmpty()) {
                const QString haystack =
                    QStringList{r.uuid, r.rfc_emisor, r.nombre_emisor, r.rfc_receptor, r.nombre_receptor}
                        .join(QLatin1Char(' '))
                        .toLower();
                if (!haystack.contains(needle)) continue;
            }
            ++view.count;
            // A cancelled receipt stays in the rows and the count, but its amount is left out of
            // the total.
            if (!is_cancelled(r.estado)) view.total += r.total;
            // Normalised so that one emitter written in different case counts once; blank RFCs are
            // not counted.
            const QString emitter = r.rfc_emisor.trimmed().toUpper();
            if (!emitter.isEmpty()) emitters.insert(emitter);
            view.rows.push_back(std::move(r));
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
    view.emitters = emitters.size();
    return view;
}

}  // namespace quillan::pages
