/*
 * Turns the bytes of one CFDI into a ParsedCfdi. Input from disk and from memory meets in
 * parse_document, which walks the whole tree once for the stamp, payments and complement flags,
 * then reads fixed places under the root for the header, taxes, concepts and relations. Single
 * amounts go through amount() and tax totals through ExactSum; both pass over unreadable numbers
 * instead of raising, so one bad figure does not reject a document. Nothing is kept between calls.
 */
#include "ingest/cfdi_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/decimal.h"
#include "core/errors.h"
#include "platform/file_copy.h"
#include "xml/reader.h"

namespace quillan::ingest {

namespace {

using xml::Element;

// Returns a view into the caller's text, valid only as long as that text. Only ASCII blanks are
// cut: a no-break space stays and makes the number check fail.
std::string_view trim_blanks(std::string_view v) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
}

// A plain range test, unlike std::isdigit, does not depend on the locale and accepts negative char
// values, which UTF-8 bytes can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal number text: optional sign, digits with an optional fraction (or a bare fraction), optional
// exponent of up to four digits. The same grammar Decimal::parse accepts.
bool is_decimal_text(std::string_view v) {
    std::size_t i = 0;
    const std::size_t n = v.size();
    if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t int_digits = 0;
    while (i < n && is_digit(v[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < n && v[i] == '.') {
        ++i;
        while (i < n && is_digit(v[i])) ++i, ++frac_digits;
    }
    // One side of the point is enough: "5." and ".5" pass, while "." and "-" do not.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < n && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && is_digit(v[i])) ++i, ++exp_digits;
        if (exp_digits == 0 || exp_digits > 4) return false;
    }
    // Leftover characters refuse the whole text: "1,234.50" stops at the comma with i at 1, so it
    // is not read as 1.
    return i == n;
}

// A single amount: its exact decimal value converted once to the nearest double; unreadable text is 0.
double amount(std::string_view raw) {
    std::string_view v = trim_blanks(raw);
    if (!is_decimal_text(v)) return 0;
    // std::from_chars takes a leading minus but not a plus. The front exists because the grammar
    // check has already refused empty text.
    if (v.front() == '+') v.remove_prefix(1);
    double out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // The grammar lets through exponents a double cannot hold: "1e999" is reported as out of range
    // here and gives 0.
    if (ec != std::errc() || ptr != v.data() + v.size()) return 0;
    return out;
}

// An exact sum of amounts. Plain decimal texts with up to six decimals (the SAT's form) are added as
// 64-bit integers of millionths; anything else that is still a decimal number (exponents, more decimals,
// very large values) moves the sum to Decimal. The result is converted to double once, correctly rounded.
class ExactSum {
public:
    // Text that is not a number adds nothing. When add_plain refuses a term it has not yet changed
    // micros_, so the same term can go to Decimal without being counted twice. Once slow_ is set,
    // every later term goes there too.
    void add(std::string_view raw) {
        const std::string_view v = trim_blanks(raw);
        if (!is_decimal_text(v)) return;
        if (!slow_ && add_plain(v)) return;
        to_slow();
        *slow_ += Decimal::parse_or_zero(QString::fromLatin1(v.data(), static_cast<qsizetype>(v.size())));
    }
    [[nodiscard]] double value() const {
        // After the switch micros_ is stale, so slow_ must be looked at first.
        if (slow_) return slow_->to_double();
        if (micros_ == 0) return 0;
        // Reading the decimal text rounds once. Converting the integer to double and dividing by a
        // million could round twice for sums above 2^53 millionths.
        const std::string text = fixed_text();
        double out = 0;
        std::from_chars(text.data(), text.data() + text.size(), out);
        return out;
    }

private:
    static constexpr int SCALE = 6;
    static constexpr std::int64_t LIMIT = 4'000'000'000'000'000'000;  // below the 64-bit edge with room for one term

    // Expects text that passed is_decimal_text, hence not empty and with at most one point. For
    // "-12.5" the loop leaves term 125 and decimals 1, five more factors of ten make 12,500,000,
    // and micros_ drops by that amount.
    bool add_plain(std::string_view v) {
        bool negative = false;
        if (v.front() == '+' || v.front() == '-') {
            negative = v.front() == '-';
            v.remove_prefix(1);
        }
        std::int64_t term = 0;
        // -1 means no point seen yet; from the point on it counts the decimals.
        int decimals = -1;
        int digits = 0;
        for (char c : v) {
            if (c == '.') {
                decimals = 0;
                continue;
            }
            if (!is_digit(c)) return false;  // an exponent
            // Counted before the leading-zero skip below, so zeros after the point keep their
            // place: "0.05" ends with decimals 2 and term 5, which scales to 50,000. Trailing
            // zeros count as well, so "1.0000000" is refused and goes to Decimal.
            if (decimals >= 0 && ++decimals > SCALE) return false;
            if (term == 0 && c == '0') continue;  // leading zeros add no digits
            if (++digits > 12 + SCALE) return false;
            term = term * 10 + (c - '0');
        }
        for (int i = std::max(decimals, 0); i < SCALE; ++i) term *= 10;  // 18 digits at most: below 10^18
        if (micros_ > LIMIT || micros_ < -LIMIT) return false;
        micros_ += negative ? -term : term;
        return true;
    }

    // Writes micros_ as a decimal text with exactly six decimals, for both from_chars and Decimal.
    [[nodiscard]] std::string fixed_text() const {
        const bool negative = micros_ < 0;
        // Negated as unsigned, since the lowest signed 64-bit value has no positive counterpart.
        const std::uint64_t a =
            negative ? 0 - static_cast<std::uint64_t>(micros_) : static_cast<std::uint64_t>(micros_);
        std::string digits = std::to_string(a);
        // Pads to seven digits so that one stands before the point: 50 becomes "0000050" and then
        // "0.000050".
        if (digits.size() <= SCALE) digits.insert(0, SCALE + 1 - digits.size(), '0');
        digits.insert(digits.size() - SCALE, 1, '.');
        return negative ? "-" + digits : digits;
    }

    // Carries over what was added so far, once; a second call must not overwrite the Decimal sum
    // with the old micros_.
    void to_slow() {
        if (slow_) return;
        slow_ = micros_ == 0 ? Decimal() : Decimal::parse_or_zero(QString::fromLatin1(fixed_text()));
    }

    std::int64_t micros_ = 0;
    std::optional<Decimal> slow_;
};

// Each total is its own ExactSum, so an odd figure in one tax moves only that tax to Decimal.
struct TaxSums {
    ExactSum iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps;
};

void add_transfer(TaxSums& sums, const Element& t) {
    const std::string_view impuesto = t.attribute_view("Impuesto");
    if (impuesto == "002") {
        // Tested before the rate: an exempt transfer carries no rate or amount, so its base is
        // what gets summed.
        if (t.attribute_view("TipoFactor") == "Exento") {
            sums.iva_exento_base.add(t.attribute_view("Base"));
            return;
        }
        // The rate is compared as written: "0.1600" is not one of the SAT's spellings and counts nowhere.
        const std::string_view rate = t.attribute_view("TasaOCuota");
        if (rate == "0.160000" || rate == "0.16") {
            sums.iva_16.add(t.attribute_view("Importe"));
        } else if (rate == "0.080000" || rate == "0.08") {
            sums.iva_8.add(t.attribute_view("Importe"));
        } else if (rate == "0.000000" || rate == "0") {
            sums.iva_0.add(t.attribute_view("Importe"));
        }
    } else if (impuesto == "003") {
        // Code 003 is summed whatever its rate or factor type.
        sums.ieps.add(t.attribute_view("Importe"));
    }
}

// Codes other than 001 and 002 are left out of the header.
void add_withholding(TaxSums& sums, const Element& r) {
    const std::string_view impuesto = r.attribute_view("Impuesto");
    if (impuesto == "001") {
        sums.isr_retenido.add(r.attribute_view("Importe"));
    } else if (impuesto == "002") {
        sums.iva_retenido.add(r.attribute_view("Importe"));
    }
}

// Taxes are counted once: the concept-level transfers, and the withholdings of the document summary
// (the summary's transfers only repeat the concepts').
TaxSums sum_taxes(const Element& root, std::string_view ns) {
    TaxSums sums;
    // Each level looks only at direct children in the CFDI namespace, so the Impuestos of a
    // concept and the one of the document are never mixed, and those inside complements are not
    // reached.
    for (const Element& conceptos : root.children()) {
        if (!conceptos.is(ns, "Conceptos")) continue;
        for (const Element& concepto : conceptos.children()) {
            if (!concepto.is(ns, "Concepto")) continue;
            for (const Element& impuestos : concepto.children()) {
                if (!impuestos.is(ns, "Impuestos")) continue;
                for (const Element& traslados : impuestos.children()) {
                    if (!traslados.is(ns, "Traslados")) continue;
                    for (const Element& t : traslados.children()) {
                        if (t.is(ns, "Traslado")) add_transfer(sums, t);
                    }
                }
            }
        }
    }
    for (const Element& impuestos : root.children()) {
        if (!impuestos.is(ns, "Impuestos")) continue;
        for (const Element& retenciones : impuestos.children()) {
            if (!retenciones.is(ns, "Retenciones")) continue;
            for (const Element& r : retenciones.children()) {
                if (r.is(ns, "Retencion")) add_withholding(sums, r);
            }
        }
    }
    return sums;
}

CfdiConceptEntry concept_entry(const Element& c) {
    CfdiConceptEntry e;
    e.clave_prod_serv = c.attribute("ClaveProdServ");
    e.cantidad = amount(c.attribute_view("Cantidad"));
    e.clave_unidad = c.attribute("ClaveUnidad");
    e.descripcion = c.attribute("Descripcion");
    e.valor_unitario = amount(c.attribute_view("ValorUnitario"));
    e.importe = amount(c.attribute_view("Importe"));
    e.descuento = amount(c.attribute_view("Descuento"));
    return e;
}

// The payment's own data is repeated in each entry. A payment of 300 covering two documents with
// 100 and 200 gives two entries, both with monto 300 and with imp_pagado 100 and 200, so adding
// monto over entries counts the payment twice.
void add_payment_entries(std::vector<PaymentDetailEntry>& out, const Element& pago) {
    PaymentDetailEntry base;
    base.fecha_pago = pago.attribute("FechaPago");
    base.forma_pago = pago.attribute("FormaDePagoP");
    base.moneda = pago.attribute("MonedaP");
    base.monto = amount(pago.attribute_view("Monto"));
    bool any_document = false;
    for (const Element& d : pago.children()) {
        if (!d.is(NS_PAGOS20, "DoctoRelacionado")) continue;
        any_document = true;
        PaymentDetailEntry e = base;
        // Only upper-cased, not checked as canonical_uuid does, so it may hold text that is not a
        // UUID.
        e.uuid_relacionado = d.attribute("IdDocumento").toUpper();
        e.num_parcialidad = d.attribute("NumParcialidad");
        e.imp_saldo_ant = amount(d.attribute_view("ImpSaldoAnt"));
        e.imp_pagado = amount(d.attribute_view("ImpPagado"));
        e.imp_saldo_insoluto = amount(d.attribute_view("ImpSaldoInsoluto"));
        out.push_back(std::move(e));
    }
    // A payment without related documents is still a payment: one entry of its own.
    if (!any_document) out.push_back(std::move(base));
}

ParsedCfdi parse_document(const QByteArray& bytes) {
    const xml::Document doc = xml::Document::parse(bytes);
    const Element root = doc.root();
    // CFDI 3.3 and 4.0 differ only in namespace: every CFDI element is looked up in the root's own.
    const std::string_view ns = root.namespace_view();

    ParsedCfdi parsed;
    CfdiHeader& h = parsed.cfdi;

    // One walk over the whole document for what may stand anywhere in it.
    Element timbre;
    bool nomina = false;
    bool carta_porte = false;
    // The namespace is compared before the local name, so a Pago or Nomina element from another
    // namespace is ignored.
    auto visit = [&](const Element& e) {
        const std::string_view e_ns = e.namespace_view();
        if (e_ns == NS_TIMBRE) {
            // The first stamp in document order wins; later ones are skipped.
            if (!timbre && e.local_name() == "TimbreFiscalDigital") timbre = e;
        } else if (e_ns == NS_PAGOS20) {
            if (e.local_name() == "Pago") add_payment_entries(parsed.payments, e);
        } else if (e_ns == NS_NOMINA12) {
            if (e.local_name() == "Nomina") nomina = true;
        } else if (e_ns == NS_CARTA_PORTE31 || e_ns == NS_CARTA_PORTE30) {
            if (e.local_name() == "CartaPorte") carta_porte = true;
        }
    };
    // The walk that follows covers only descendants, so the root is visited separately.
    visit(root);
    root.for_each_descendant(visit);

    const Element emisor = root.first_child(ns, "Emisor");
    const Element receptor = root.first_child(ns, "Receptor");

    h.uuid = canonical_uuid(timbre.attribute("UUID"));
    h.serie = root.attribute("Serie");
    h.folio = root.attribute("Folio");
    h.fecha = root.attribute("Fecha");
    h.tipo = root.attribute("TipoDeComprobante");
    // CFDI up to 3.2 spells this attribute in lower case.
    h.version = root.has_attribute("Version") ? root.attribute("Version") : root.attribute("version");
    h.rfc_emisor = emisor.attribute("Rfc");
    h.nombre_emisor = emisor.attribute("Nombre");
    h.rfc_receptor = receptor.attribute("Rfc");
    h.nombre_receptor = receptor.attribute("Nombre");
    h.subtotal = amount(root.attribute_view("SubTotal"));
    h.descuento = amount(root.attribute_view("Descuento"));
    h.total = amount(root.attribute_view("Total"));
    h.moneda = root.attribute("Moneda");
    h.tipo_cambio = amount(root.attribute_view("TipoCambio"));
    // A missing, unreadable or zero rate becomes 1, so multiplying by it leaves the amounts as
    // they are.
    if (h.tipo_cambio == 0) h.tipo_cambio = 1;
    h.metodo_pago = root.attribute("MetodoPago");
    h.forma_pago = root.attribute("FormaPago");
    h.uso_cfdi = receptor.attribute("UsoCFDI");

    const TaxSums sums = sum_taxes(root, ns);
    h.iva_16 = sums.iva_16.value();
    h.iva_8 = sums.iva_8.value();
    h.iva_0 = sums.iva_0.value();
    h.iva_exento_base = sums.iva_exento_base.value();
    h.iva_retenido = sums.iva_retenido.value();
    h.isr_retenido = sums.isr_retenido.value();
    h.ieps = sums.ieps.value();

    if (const Element conceptos = root.first_child(ns, "Conceptos")) {
        for (const Element& c : conceptos.children()) {
            if (c.is(ns, "Concepto")) parsed.concepts.push_back(concept_entry(c));
        }
    }
    // CFDI 4.0 allows several groups, each with its own relation type, so the type is read per
    // group and copied into each of its entries.
    for (const Element& group : root.children()) {
        if (!group.is(ns, "CfdiRelacionados")) continue;
        const QString relation_type = group.attribute("TipoRelacion");
        for (const Element& r : group.children()) {
            if (r.is(ns, "CfdiRelacionado")) {
                parsed.relations.push_back(CfdiRelationEntry{relation_type, r.attribute("UUID").toUpper()});
            }
        }
    }

    // Each Pago yields at least one entry, so an empty list means that none was found.
    h.tiene_pago = parsed.payments.empty() ? 0 : 1;
    h.tiene_nomina = nomina ? 1 : 0;
    h.tiene_carta_porte = carta_porte ? 1 : 0;
    // Taken over the raw bytes, not the parsed content: the same CFDI saved with different spacing
    // has another hash.
    h.sha256 = QString::fromLatin1(crypto::sha256(bytes).toHex());
    return parsed;
}

}  // namespace

ParsedCfdi parse_cfdi(const QString& path, QByteArray* bytes_read) {
    std::optional<platform::ReadResult> read = platform::read_bounded(path, xml::MAX_XML_BYTES);
    if (!read) throw XmlError(xml::too_large_message());
    QByteArray bytes = std::move(read->bytes);
    ParsedCfdi parsed = parse_document(bytes);
    // Handed over only after parsing, which still needs the bytes; if parsing raises, the caller's
    // array is left untouched.
    if (bytes_read != nullptr) *bytes_read = std::move(bytes);
    return parsed;
}

QString canonical_uuid(QStringView text) {
    const QStringView t = text.trimmed();
    if (t.size() != 36) return {};
    // Left uninitialised because the loop writes all 36 positions before the text is returned.
    QString out(36, Qt::Uninitialized);
    for (qsizetype i = 0; i < 36; ++i) {
        const char16_t c = t[i].unicode();
        // The hyphens of 8-4-4-4-12 fall at these offsets: 8, then 8+1+4 = 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-') return {};
            out[i] = QLatin1Char('-');
        } else if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) {
            out[i] = QChar(c);
        } else if (c >= u'a' && c <= u'f') {
            // Shifts by the distance from a: c is 2 past a and becomes C. Comparing code ranges
            // keeps out digits and letters beyond ASCII.
            out[i] = QChar(static_cast<char16_t>(c - u'a' + u'A'));
        } else {
            return {};
        }
    }
    return out;
}

// Sharing parse_document gives a document the same record and sha256 from memory as from disk.
ParsedCfdi parse_cfdi_bytes(const QByteArray& bytes) { return parse_document(bytes); }

}  // namespace quillan::ingest
