#pragma once
// What the PPD payments page and the payroll page show: the reconciliation of the working RFC's PPD
// invoices with its payment receipts, and its payroll receipts with a text search. No widgets: the pages
// and `quillan payments` / `quillan payroll` share it.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "core/db.h"
#include "core/decimal.h"

namespace quillan::pages {

// Balances within a cent of zero count as settled.
[[nodiscard]] Decimal payment_tolerance();

// A local estado that marks the CFDI as cancelled ("CANCELADO", "CANCELADA", "CANCELED", any case).
[[nodiscard]] bool is_cancelled(const QString& estado);

// What the payment documents that refer to one UUID add up to.
struct PaidSum {
    QString uuid;          // the referenced UUID, upper-cased
    Decimal paid;          // imp_pagado of each document, or its payment's monto when that is empty or 0
    int documents = 0;     // how many documents refer to it
    QString last_payment;  // greatest non-empty fecha_pago, cut to 19 characters
};

// The payment documents of every payment receipt of the RFC, grouped by referenced UUID in the database,
// in the order each UUID was first met. A cancelled receipt pays nothing: its documents are left out.
[[nodiscard]] std::vector<PaidSum> payment_sums(UnitOfWork& db, const QString& rfc_owner);
[[nodiscard]] std::string payment_sums_sql();

inline const QString PAGADA = QStringLiteral("PAGADA");
inline const QString PARCIAL = QStringLiteral("PARCIAL");
inline const QString SIN_REP = QStringLiteral("SIN REP");
inline const QString TODOS = QStringLiteral("Todos");

struct PaymentLine {
    QString fecha;  // cut to 19 characters
    QString uuid;
    QString serie_folio;
    QString counterparty;
    Decimal total;
    Decimal paid;
    Decimal balance;
    QString status;  // PAGADA, PARCIAL or SIN REP
    QString last_payment;
    int instalments = 0;
};

struct PaymentsView {
    std::int64_t invoices = 0;  // the cards count every line, whatever the status filter keeps
    std::int64_t paid = 0;
    std::int64_t partial = 0;
    std::int64_t without_receipt = 0;
    std::vector<PaymentLine> rows;  // the lines the filter keeps, newest invoice first
};

// Every PPD invoice (tipo I) of the RFC with what its payment receipts paid, newest first.
[[nodiscard]] std::vector<PaymentLine> payment_lines(UnitOfWork& db, const QString& rfc_owner);
// status: "Todos" (or empty) keeps every line, otherwise only the lines with that status.
[[nodiscard]] PaymentsView payments_view(UnitOfWork& db, const QString& rfc_owner, const QString& status);

struct PayrollRow {
    QString fecha;  // cut to 19 characters
    QString uuid;
    QString nombre_emisor;
    QString rfc_emisor;
    QString nombre_receptor;
    QString rfc_receptor;
    Decimal total;
    QString estado;
};

struct PayrollView {
    std::int64_t count = 0;        // receipts kept by the search
    Decimal total;                 // their totals as stored, cancelled receipts left out
    std::int64_t emitters = 0;     // distinct non-empty emitter RFCs, upper-cased
    std::vector<PayrollRow> rows;  // newest first
};

// The RFC's CFDI with the payroll complement whose UUID, RFCs or names contain `text` (trimmed, any letter
// case, accents as typed); an empty text keeps them all.
[[nodiscard]] PayrollView payroll_view(UnitOfWork& db, const QString& rfc_owner, const QString& text);

}  // namespace quillan::pages
