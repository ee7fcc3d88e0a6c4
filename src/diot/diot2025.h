#pragma once
// The 2025 DIOT: the 54-field record, its code lists, the amount rules, and the two readers that take VAT
// figures out of received CFDI (the concepts of an invoice or credit note, the related documents of a
// Pagos 2.0 receipt). Pure computation over the stored XML: no database, no widgets.
#include <QString>
#include <QStringList>
#include <map>
#include <string_view>
#include <vector>

#include "core/decimal.h"

namespace quillan::diot {

// The record: field name -> text. Positions 1-7 and 54 are texts, 8-53 amounts (digits or empty).
using DiotRecord = std::map<QString, QString>;

inline constexpr int DIOT_FIELD_COUNT = 54;
// The 54 field names in layout order.
[[nodiscard]] const QStringList& DIOT_2025_FIELDS();
// 1-based layout position of a field name; 0 when it is not a field.
[[nodiscard]] int field_position(const QString& name);
[[nodiscard]] bool is_amount_position(int position);  // 8..53

[[nodiscard]] const QStringList& THIRD_PARTY_TYPES();
// Allowed operation codes of a counterparty type (none for an unknown type).
[[nodiscard]] QStringList operation_codes(const QString& tipo_tercero);
[[nodiscard]] const QStringList& REGIONS();
[[nodiscard]] const QStringList& NON_CREDITABLE_REASONS();
[[nodiscard]] const QStringList& TAX_EFFECTS();
inline const QString GLOBAL_RFC = QStringLiteral("XAXX010101000");

// A text that may go into a pipe-separated line: no "|" and no control characters (CR and LF included).
[[nodiscard]] bool is_clean_text(const QString& text);
// Only ASCII digits 0-9 (and at least one).
[[nodiscard]] bool is_ascii_digits(const QString& text);

// Lenient decimal reading: empty, missing or unreadable text gives 0; never fails.
[[nodiscard]] Decimal D(const QString& value);
// The same over UTF-8 text as an XML attribute holds it; plain amounts ("1160.00") skip the general parser.
[[nodiscard]] Decimal D(std::string_view value);
// a ÷ b kept at 24 decimals: the binary-free quotient of the decimal type can end in ...999 where the exact
// value is short (2.25 ÷ 3), and a sum of such quotients must not lose a peso when rounded once.
[[nodiscard]] Decimal quotient(const Decimal& a, const Decimal& b);

// An amount field's text: rounded once to whole pesos, half away from zero. ValidationError when the
// result is negative or longer than 14 digits.
[[nodiscard]] QString sat_int(const Decimal& value);
[[nodiscard]] inline QString sat_int(const QString& value) { return sat_int(D(value)); }

// VAT figures of one invoice or credit note, in the document's currency, with the document's exchange rate
// (1 for pesos or when absent) so the caller can convert.
struct InvoiceSummary {
    Decimal base16, iva16, base8, iva8, base0, exento, no_objeto, iva_ret;
    Decimal tipo_cambio{1};
};

// One related document of one payment of a Pagos 2.0 receipt. Amounts are in the related document's
// currency; `factor` converts them to pesos (÷ EquivalenciaDR × TipoCambioP, each 1 when absent).
struct PaymentApplication {
    QString uuid;        // IdDocumento, upper case
    QString fecha_pago;  // as written
    Decimal imp_pagado, saldo_ant, saldo_insoluto;
    Decimal base16, iva16, base8, iva8, base0, exento;
    Decimal iva_ret;  // RetencionDR of VAT (002)
    Decimal factor{1};

    [[nodiscard]] bool has_tax_detail() const;
};

// Read the file whole through the hardened reader; the reader's (or the file's) error propagates.
[[nodiscard]] InvoiceSummary extract_invoice_diot(const QString& xml_path);
[[nodiscard]] std::vector<PaymentApplication> extract_payment_applications(const QString& xml_path);
// The same over bytes already read.
[[nodiscard]] InvoiceSummary invoice_diot_from_bytes(const QByteArray& xml);
[[nodiscard]] std::vector<PaymentApplication> payment_applications_from_bytes(const QByteArray& xml);

}  // namespace quillan::diot
