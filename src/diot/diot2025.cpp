/*
 * Reads VAT figures out of CFDI XML as exact decimals and holds the layout and code lists of the
 * DIOT record. The path readers load a file and pass its bytes to the two parsing functions, which
 * sort each VAT transfer into buckets by rate through add_transfer. Numbers enter through D, which
 * reads bad text as 0, and sat_int is the step that rounds to whole pesos and may refuse a value.
 * Amounts stay in the document's currency, with a rate or factor beside them for the caller to
 * apply.
 */
#include "diot/diot2025.h"

#include <QHash>
#include <array>

#include "core/errors.h"
#include "platform/files.h"
#include "xml/reader.h"

namespace quillan::diot {

namespace {

// Parsed from text, not from a double, so the value is exactly 0.16; add_transfer compares with
// ==, which a binary approximation would miss.
const Decimal& rate16() {
    static const Decimal r = *Decimal::parse(QStringLiteral("0.16"));
    return r;
}

const Decimal& rate8() {
    static const Decimal r = *Decimal::parse(QStringLiteral("0.08"));
    return r;
}

// A rate or factor that must not be zero: absent or unreadable counts as 1.
Decimal one_if_zero(std::string_view text) {
    const Decimal v = D(text);
    return v.is_zero() ? Decimal(1) : v;
}

// Adds one VAT transfer to the five rate buckets; other taxes and other rates add nothing.
struct Buckets {
    Decimal *base16, *iva16, *base8, *iva8, *base0, *exento;
};

void add_transfer(const Buckets& b, std::string_view factor, std::string_view rate, std::string_view base,
                  std::string_view amount) {
    // Exempt transfers are settled by factor before the rate is looked at; otherwise a missing
    // rate would read as 0 and put the base in base0.
    if (factor == "Exento") {
        *b.exento += D(base);
        return;
    }
    const Decimal r = D(rate);
    if (r == rate16()) {
        *b.base16 += D(base);
        *b.iva16 += D(amount);
    } else if (r == rate8()) {
        *b.base8 += D(base);
        *b.iva8 += D(amount);
    } else if (r.is_zero()) {
        *b.base0 += D(base);
    }
}

QByteArray read_xml_file(const QString& xml_path) { return platform::read_file(xml_path); }

}  // namespace

// The order is the layout: index 0 is position 1 and index 53 is position 54. Moving, inserting or
// removing a name shifts the positions after it, and with them the bounds in is_amount_position
// and the slots the aggregator sums into.
const QStringList& DIOT_2025_FIELDS() {
    static const QStringList fields = {
        QStringLiteral("tipo_tercero"),
        QStringLiteral("tipo_operacion"),
        QStringLiteral("rfc"),
        QStringLiteral("id_fiscal_extranjero"),
        QStringLiteral("nombre_extranjero"),
        QStringLiteral("pais_residencia"),
        QStringLiteral("jurisdiccion_otro"),
        QStringLiteral("actos_rfn"),
        QStringLiteral("devol_rfn"),
        QStringLiteral("actos_rfs"),
        QStringLiteral("devol_rfs"),
        QStringLiteral("actos_16"),
        QStringLiteral("devol_16"),
        QStringLiteral("import_tangible_16"),
        QStringLiteral("devol_import_tangible_16"),
        QStringLiteral("import_intangible_16"),
        QStringLiteral("devol_import_intangible_16"),
        QStringLiteral("iva_acred_grav_rfn"),
        QStringLiteral("iva_acred_prop_rfn"),
        QStringLiteral("iva_acred_grav_rfs"),
        QStringLiteral("iva_acred_prop_rfs"),
        QStringLiteral("iva_acred_grav_16"),
        QStringLiteral("iva_acred_prop_16"),
        QStringLiteral("iva_acred_grav_import_tangible"),
        QStringLiteral("iva_acred_prop_import_tangible"),
        QStringLiteral("iva_acred_grav_import_intangible"),
        QStringLiteral("iva_acred_prop_import_intangible"),
        QStringLiteral("iva_no_acred_prop_rfn"),
        QStringLiteral("iva_no_acred_no_requisitos_rfn"),
        QStringLiteral("iva_no_acred_exentas_rfn"),
        QStringLiteral("iva_no_acred_no_objeto_rfn"),
        QStringLiteral("iva_no_acred_prop_rfs"),
        QStringLiteral("iva_no_acred_no_requisitos_rfs"),
        QStringLiteral("iva_no_acred_exentas_rfs"),
        QStringLiteral("iva_no_acred_no_objeto_rfs"),
        QStringLiteral("iva_no_acred_prop_16"),
        QStringLiteral("iva_no_acred_no_requisitos_16"),
        QStringLiteral("iva_no_acred_exentas_16"),
        QStringLiteral("iva_no_acred_no_objeto_16"),
        QStringLiteral("iva_no_acred_prop_import_tangible"),
        QStringLiteral("iva_no_acred_no_requisitos_import_tangible"),
        QStringLiteral("iva_no_acred_exentas_import_tangible"),
        QStringLiteral("iva_no_acred_no_objeto_import_tangible"),
        QStringLiteral("iva_no_acred_prop_import_intangible"),
        QStringLiteral("iva_no_acred_no_requisitos_import_intangible"),
        QStringLiteral("iva_no_acred_exentas_import_intangible"),
        QStringLiteral("iva_no_acred_no_objeto_import_intangible"),
        QStringLiteral("iva_retenido"),
        QStringLiteral("import_exento"),
        QStringLiteral("nacional_exento"),
        QStringLiteral("tasa_0"),
        QStringLiteral("no_objeto_nacional"),
        QStringLiteral("no_objeto_sin_establecimiento"),
        QStringLiteral("efectos_fiscales"),
    };
    return fields;
}

// Looks the name up in a hash built once from the field list, each index plus one, so actos_rfn at
// index 7 gives 8. A caller that indexes with the result must subtract 1, and 0 then has no slot.
int field_position(const QString& name) {
    static const QHash<QString, int> positions = [] {
        QHash<QString, int> h;
        const QStringList& f = DIOT_2025_FIELDS();
        for (int i = 0; i < f.size(); ++i) h.insert(f.at(i), i + 1);
        return h;
    }();
    return positions.value(name, 0);
}

bool is_amount_position(int position) { return position >= 8 && position <= 53; }

const QStringList& THIRD_PARTY_TYPES() {
    static const QStringList v = {QStringLiteral("04"), QStringLiteral("05"), QStringLiteral("15")};
    return v;
}

QStringList operation_codes(const QString& tipo_tercero) {
    if (tipo_tercero == QStringLiteral("04")) {
        return {QStringLiteral("02"), QStringLiteral("03"), QStringLiteral("06"), QStringLiteral("08"),
                QStringLiteral("85")};
    }
    if (tipo_tercero == QStringLiteral("05")) return {QStringLiteral("02"), QStringLiteral("03"), QStringLiteral("07")};
    if (tipo_tercero == QStringLiteral("15")) return {QStringLiteral("87")};
    return {};
}

// region_fields maps these names to record fields and sends a name it doesn't list to the 16%
// ones, so a region added here needs its own branch there.
const QStringList& REGIONS() {
    static const QStringList v = {QStringLiteral("RFN"), QStringLiteral("RFS"), QStringLiteral("GENERAL"),
                                  QStringLiteral("IMPORT_TANGIBLE"), QStringLiteral("IMPORT_INTANGIBLE")};
    return v;
}

const QStringList& NON_CREDITABLE_REASONS() {
    static const QStringList v = {QStringLiteral("EXENTAS"), QStringLiteral("NINGUNO"), QStringLiteral("NO_OBJETO"),
                                  QStringLiteral("PROPORCION"), QStringLiteral("NO_REQUISITOS")};
    return v;
}

const QStringList& TAX_EFFECTS() {
    static const QStringList v = {QStringLiteral("01"), QStringLiteral("02")};
    return v;
}

bool is_clean_text(const QString& text) {
    for (const QChar c : text) {
        if (c == u'|' || c.category() == QChar::Other_Control) return false;
    }
    return true;
}

bool is_ascii_digits(const QString& text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

Decimal D(const QString& value) { return Decimal::parse_or_zero(value); }

// Builds the value from one integer and a power of ten: "-12.50" gives mantissa 1250 and decimals
// 2, then -1250 × 0.01 = -12.5. When a character doesn't fit, the whole text goes to the general
// parser from its start and the partial count is dropped.
Decimal D(std::string_view v) {
    // Digits with an optional sign and fraction, at most 18 digits in all: an exact integer scaled by an
    // exact power of ten. Anything else (blanks, exponents, long texts, garbage) takes the general path.
    static const std::array<Decimal, 19> scales = [] {
        std::array<Decimal, 19> p{};
        p[0] = Decimal(1);
        for (size_t i = 1; i < p.size(); ++i) p[i] = *Decimal::parse(QStringLiteral("1e-%1").arg(i));
        return p;
    }();
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    // Eighteen digits reach at most 10^18 - 1, which fits a long long, so neither the
    // multiply-and-add nor the negation below can overflow.
    long long mantissa = 0;
    int digits = 0, decimals = 0;
    bool point = false;
    for (; i < v.size(); ++i) {
        const char c = v[i];
        // A second point fails this test and the digit test, so "1.2.3" takes the general path, as
        // does a nineteenth digit. Leading zeros count toward the limit.
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9' && digits < 18) {
            mantissa = mantissa * 10 + (c - '0');
            ++digits;
            decimals += point ? 1 : 0;
        } else {
            return Decimal::parse_or_zero(QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())));
        }
    }
    // Empty text, a lone sign or a lone point ends the loop without a digit.
    if (digits == 0) return Decimal::parse_or_zero(QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())));
    Decimal out(negative ? -mantissa : mantissa);
    if (decimals > 0) out *= scales[static_cast<size_t>(decimals)];
    return out;
}

Decimal quotient(const Decimal& a, const Decimal& b) { return (a / b).rounded(24); }

QString sat_int(const Decimal& value) {
    // Rounding comes before both tests, so they judge the figure that would be printed: fourteen
    // nines and a half round up to fifteen digits and are refused, and -0.5 becomes -1 and is
    // refused as negative.
    const Decimal whole = value.rounded(0, Decimal::Rounding::HalfUp);
    if (whole.is_negative())
        throw ValidationError(QStringLiteral("Los campos de importe DIOT no admiten valores negativos."));
    const QString digits = whole.to_text(0);
    if (digits.size() > 14) throw ValidationError(QStringLiteral("Importe excede 14 posiciones: ") + digits);
    return digits;
}

// iva_ret doesn't count: a document that carries just a retention has no bases to report, and the
// aggregator then prorates the invoice's figures. A zero-rate or exempt base is enough for true.
bool PaymentApplication::has_tax_detail() const {
    return !base16.is_zero() || !iva16.is_zero() || !base8.is_zero() || !iva8.is_zero() || !base0.is_zero() ||
           !exento.is_zero();
}

// VAT transfers are taken from the concepts and retentions from the document's own tax summary, so
// neither is added twice. An amount missing from the XML counts as 0.
InvoiceSummary invoice_diot_from_bytes(const QByteArray& xml) {
    const xml::Document doc = xml::Document::parse(xml);
    const xml::Element root = doc.root();
    // The root's own namespace, so CFDI 3.3 and 4.0 read alike.
    const std::string ns(root.namespace_view());
    InvoiceSummary s;
    if (root.attribute_view("Moneda") != "MXN") s.tipo_cambio = one_if_zero(root.attribute_view("TipoCambio"));
    const Buckets b{&s.base16, &s.iva16, &s.base8, &s.iva8, &s.base0, &s.exento};
    for (const xml::Element& concepto : root.first_child(ns, "Conceptos").children(ns, "Concepto")) {
        const std::string_view objeto = concepto.attribute_view("ObjetoImp");
        if (objeto == "01" || objeto == "03" || objeto == "04") {
            // Importe is before discount, so 1000 with a Descuento of 100 adds 900; an absent
            // Descuento reads as 0. A net below zero is skipped, not subtracted from the other
            // concepts.
            const Decimal net = D(concepto.attribute_view("Importe")) - D(concepto.attribute_view("Descuento"));
            if (!net.is_negative()) s.no_objeto += net;
        }
        const xml::Element traslados = concepto.first_child(ns, "Impuestos").first_child(ns, "Traslados");
        for (const xml::Element& t : traslados.children(ns, "Traslado")) {
            if (t.attribute_view("Impuesto") != "002") continue;
            add_transfer(b, t.attribute_view("TipoFactor"), t.attribute_view("TasaOCuota"), t.attribute_view("Base"),
                         t.attribute_view("Importe"));
        }
    }
    // Read from the Impuestos element directly under the root, which holds the document's totals;
    // retentions inside the concepts are the same money in detail.
    const xml::Element retenciones = root.first_child(ns, "Impuestos").first_child(ns, "Retenciones");
    for (const xml::Element& r : retenciones.children(ns, "Retencion")) {
        if (r.attribute_view("Impuesto") == "002") s.iva_ret += D(r.attribute_view("Importe"));
    }
    return s;
}

// Returns one entry per related document per payment, so an invoice paid in two parts gives two
// entries with the same uuid. A document with no matching Pago gives an empty vector.
std::vector<PaymentApplication> payment_applications_from_bytes(const QByteArray& xml) {
    const xml::Document doc = xml::Document::parse(xml);
    std::vector<PaymentApplication> out;
    doc.root().for_each_descendant([&out](const xml::Element& pago) {
        // Matched by local name and namespace ending, so the prefix used in the XML doesn't matter
        // and another Pagos version gives nothing. The return leaves this element only; the walk
        // goes on.
        if (pago.local_name() != "Pago" || !pago.namespace_view().ends_with("/Pagos20")) return;
        const std::string ns(pago.namespace_view());
        const QString fecha = pago.attribute("FechaPago");
        const Decimal tipo_cambio =
            pago.attribute_view("MonedaP") == "MXN" ? Decimal(1) : one_if_zero(pago.attribute_view("TipoCambioP"));
        for (const xml::Element& dr : pago.children(ns, "DoctoRelacionado")) {
            PaymentApplication a;
            // Trimmed and upper-cased because the aggregator finds payments by this key after
            // treating the invoice's UUID the same way.
            a.uuid = dr.attribute("IdDocumento").trimmed().toUpper();
            a.fecha_pago = fecha;
            a.imp_pagado = D(dr.attribute_view("ImpPagado"));
            a.saldo_ant = D(dr.attribute_view("ImpSaldoAnt"));
            a.saldo_insoluto = D(dr.attribute_view("ImpSaldoInsoluto"));
            // EquivalenciaDR is units of the document's currency per unit of the payment's. A
            // dollar invoice paid in pesos with 0.05 gives 1 ÷ 0.05 = 20 pesos per dollar; paid in
            // dollars at 18, it gives 18 ÷ 1 = 18. one_if_zero keeps the divisor from being zero.
            a.factor = quotient(tipo_cambio, one_if_zero(dr.attribute_view("EquivalenciaDR")));
            const xml::Element impuestos = dr.first_child(ns, "ImpuestosDR");
            // The buckets point into a, so the transfers must be added before a is moved into out.
            const Buckets b{&a.base16, &a.iva16, &a.base8, &a.iva8, &a.base0, &a.exento};
            for (const xml::Element& t : impuestos.first_child(ns, "TrasladosDR").children(ns, "TrasladoDR")) {
                if (t.attribute_view("ImpuestoDR") != "002") continue;
                add_transfer(b, t.attribute_view("TipoFactorDR"), t.attribute_view("TasaOCuotaDR"),
                             t.attribute_view("BaseDR"), t.attribute_view("ImporteDR"));
            }
            for (const xml::Element& r : impuestos.first_child(ns, "RetencionesDR").children(ns, "RetencionDR")) {
                if (r.attribute_view("ImpuestoDR") == "002") a.iva_ret += D(r.attribute_view("ImporteDR"));
            }
            out.push_back(std::move(a));
        }
    });
    return out;
}

InvoiceSummary extract_invoice_diot(const QString& xml_path) {
    return invoice_diot_from_bytes(read_xml_file(xml_path));
}

std::vector<PaymentApplication> extract_payment_applications(const QString& xml_path) {
    return payment_applications_from_bytes(read_xml_file(xml_path));
}

}  // namespace quillan::diot
