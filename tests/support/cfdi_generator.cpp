/*
 * Builds synthetic CFDI documents from a seeded pseudo-random sequence and records, beside the
 * XML, the figures a reader of it should find. Every choice comes from the one stream in state_,
 * so adding, removing or moving a draw changes whatever is generated after it. make() builds the
 * concepts first, because their taxes feed the summary and the totals that the root element
 * carries, and joins the fragments in document order at the end. next() chooses type and version
 * by weight for make(), and write_files() saves a series of such documents to disk.
 */
#include "support/cfdi_generator.h"
#include "support/cfdi_text.h"

#include <QDir>
#include <QFile>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace quillan::test {

namespace {

using namespace cfdi_text;

// Both versions are written with the cfdi prefix, so the namespace bound to it and the Version
// attribute are what tell them apart.
const char* const NS_CFDI40 = "http://www.sat.gob.mx/cfd/4";
const char* const NS_CFDI33 = "http://www.sat.gob.mx/cfd/3";

// Amounts are built in integer cents (or millionths for per-unit quotas) so the expected sums are exact.
QString cents_text(std::int64_t cents) {
    // The sign is taken off first because the remainder of a negative number is negative too and
    // would put a second minus after the point. -1205 is written as -12.05, and 7 becomes 0.07
    // because the cents are padded to two digits.
    const bool negative = cents < 0;
    const std::int64_t a = negative ? -cents : cents;
    return QStringLiteral("%1%2.%3")
        .arg(negative ? QStringLiteral("-") : QString())
        .arg(a / 100)
        .arg(a % 100, 2, 10, QLatin1Char('0'));
}

// Expects a value of zero or more, as there is no sign handling. 17250000 gives 17.250000, with
// the fraction padded to six digits.
QString micro_text(std::int64_t micros) {
    return QStringLiteral("%1.%2").arg(micros / 1000000).arg(micros % 1000000, 6, 10, QLatin1Char('0'));
}

// Dividing an integer keeps amounts out of binary floating point: 1205 becomes 12.05. The cast
// gives Decimal the same argument type on platforms where std::int64_t is long and where it is
// long long.
Decimal cents_dec(std::int64_t cents) { return Decimal(static_cast<long long>(cents)) / Decimal(100); }
Decimal micros_dec(std::int64_t micros) { return Decimal(static_cast<long long>(micros)) / Decimal(1000000); }

// Rounds value * rate_micros / 10^6 to cents, half up (the SAT's rounding of tax amounts).
std::int64_t tax_cents(std::int64_t base_cents, std::int64_t rate_micros) {
    // Adding half the divisor before the truncating division rounds halves up, which holds for
    // amounts of zero or more. 1022 cents at 160000 give 163520000, plus 500000 is 164020000, so
    // 164 cents. The largest concept, 20 units of 500000 cents, stays far below the 64-bit limit.
    return (base_cents * rate_micros + 500000) / 1000000;
}

// What one concept contributes to the summary: (impuesto, factor, rate) -> (base, amount).
using TaxKey = std::tuple<QString, QString, QString>;
// Running sums over all concepts of one document. The maps are sorted, so the summary lists its
// groups by tax code, factor and rate and not in the order the concepts were drawn. An exempt
// group has an empty rate in its key.
struct TaxTotals {
    std::map<TaxKey, std::pair<Decimal, Decimal>> transfers;
    std::map<QString, Decimal> withholdings;
    Decimal transferred;
    Decimal withheld;
};

}  // namespace

// XOR with a constant maps different seeds to different starting states. The owner's RFC stays the
// same for every document of this generator and appears in each as issuer or receiver.
CfdiGenerator::CfdiGenerator(std::uint64_t seed, QString owner_rfc)
    : state_(seed ^ 0x9E3779B97F4A7C15ULL), owner_(std::move(owner_rfc)) {}

// splitmix64: small, fast and the same on every platform (unlike the standard distributions).
std::uint64_t CfdiGenerator::bits() {
    // The state only moves by a fixed step, and the mixing below works on a copy. Unsigned
    // arithmetic wraps by definition, and because the step is odd the state runs through all 2^64
    // values before it repeats.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Both ends are included: between(50, 99) takes a remainder of 0 to 49 and adds 50. hi must not be
// below lo, since hi = lo - 1 would make the divisor zero. One draw is used even when lo equals
// hi.
int CfdiGenerator::between(int lo, int hi) {
    return lo + static_cast<int>(bits() % static_cast<std::uint64_t>(hi - lo + 1));
}

// The roll is 1 to 100, so 0 percent is never true and 100 always is; a draw is used in either
// case.
bool CfdiGenerator::chance(int percent) { return between(1, 100) <= percent; }

// The list must not be empty: between(0, -1) would divide by zero before at() could throw.
QString CfdiGenerator::pick(const std::vector<QString>& options) {
    return options.at(static_cast<std::size_t>(between(0, static_cast<int>(options.size()) - 1)));
}

// Hyphens go in before digits 8, 12, 16 and 20, which gives the 8-4-4-4-12 layout in upper case.
// All 32 digits are random, including those that mark version and variant in a standard UUID.
QString CfdiGenerator::uuid() {
    static const char* hex = "0123456789ABCDEF";
    QString out;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += QLatin1Char('-');
        out += QLatin1Char(hex[bits() % 16]);
    }
    return out;
}

// A company gets three letters and a person four, followed by a six-digit date and three more
// characters, so 12 or 13 in all. Ñ or & can only replace the second letter. The last three
// characters are plain random picks, with no check digit worked out.
QString CfdiGenerator::rfc(bool company) {
    static const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    static const QString alnum = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ0123456789");
    QString out;
    for (int i = 0; i < (company ? 3 : 4); ++i) {
        // Ñ and & stand in real RFCs now and then.
        if (i == 1 && chance(4)) {
            out += chance(50) ? QStringLiteral("Ñ") : QStringLiteral("&");
        } else {
            out += letters.at(between(0, 25));
        }
    }
    // Days stop at 28 so that the date exists in every month, February included.
    out += QStringLiteral("%1%2%3")
               .arg(between(50, 99), 2, 10, QLatin1Char('0'))
               .arg(between(1, 12), 2, 10, QLatin1Char('0'))
               .arg(between(1, 28), 2, 10, QLatin1Char('0'));
    for (int i = 0; i < 3; ++i) out += alnum.at(between(0, static_cast<int>(alnum.size()) - 1));
    return out;
}

QString CfdiGenerator::person_name() {
    return pick(FIRST_NAMES) + QLatin1Char(' ') + pick(SURNAMES) + QLatin1Char(' ') + pick(SURNAMES);
}

// The & in every company name has to be escaped once the name becomes an XML attribute, so these
// documents also exercise that path.
QString CfdiGenerator::company_name() {
    return pick(COMPANY_WORDS) + QLatin1Char(' ') + pick(COMPANY_PLACES) + QStringLiteral(" & Asociados");
}

// Filler with the look of base64: it encodes no real seal or certificate. A length of 344 gives
// 343 random characters and one = at the end, and uses 343 draws.
QString CfdiGenerator::base64(int length) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray out(length, '=');
    for (int i = 0; i < length - 1; ++i) out[i] = alphabet[bits() % 64];
    return QString::fromLatin1(out);
}

// Local date and time without a zone offset, as the Fecha attribute has it. The day is capped at
// 28, so no combination of year and month gives an invalid date.
QString CfdiGenerator::date_time() {
    return QStringLiteral("%1-%2-%3T%4:%5:%6")
        .arg(between(2022, 2025))
        .arg(between(1, 12), 2, 10, QLatin1Char('0'))
        .arg(between(1, 28), 2, 10, QLatin1Char('0'))
        .arg(between(0, 23), 2, 10, QLatin1Char('0'))
        .arg(between(0, 59), 2, 10, QLatin1Char('0'))
        .arg(between(0, 59), 2, 10, QLatin1Char('0'));
}

// The thresholds are cumulative: out of 100 rolls 62 are I, 10 are E, 12 are P, 11 are N and 5 are
// T. A roll of 72 is still E and 73 is already P. Four documents in five are version 4.0.
GeneratedCfdi CfdiGenerator::next() {
    const int roll = between(1, 100);
    const char tipo = roll <= 62 ? 'I' : roll <= 72 ? 'E' : roll <= 84 ? 'P' : roll <= 95 ? 'N' : 'T';
    return make(tipo, chance(80) ? QStringLiteral("4.0") : QStringLiteral("3.3"));
}

GeneratedCfdi CfdiGenerator::make(char tipo, const QString& version) {
    // An unknown type is refused before the first draw, so the sequence is left untouched. The
    // version is not checked: anything but 4.0 takes the 3.3 branches and is written to the
    // Version attribute as given.
    if (QStringLiteral("IEPNT").indexOf(QLatin1Char(tipo)) < 0) throw std::invalid_argument("tipo");
    const bool v40 = version == QStringLiteral("4.0");
    const QString p = QStringLiteral("cfdi:");
    GeneratedCfdi g;
    g.version = version;
    g.tipo = QString(QLatin1Char(tipo));
    g.fecha = date_time();
    g.uuid = uuid();

    // Parties: payroll is issued by the employer to a person; otherwise the owner issues or receives.
    const bool owner_issues = tipo == 'N' ? chance(80) : chance(50);
    // In payroll the other party follows from who issues: a person when the owner is the employer,
    // a company when the owner is the one being paid. In that second case the owner also gets a
    // person's name below. For the other types the two choices are independent.
    const bool other_company = tipo == 'N' ? !owner_issues : chance(60);
    const QString other_rfc = rfc(other_company);
    const QString other_name = other_company ? company_name() : person_name();
    const QString owner_name = tipo == 'N' && !owner_issues ? person_name() : company_name();
    g.rfc_emisor = owner_issues ? owner_ : other_rfc;
    g.rfc_receptor = owner_issues ? other_rfc : owner_;
    g.nombre_emisor = owner_issues ? owner_name : other_name;
    g.nombre_receptor = owner_issues ? other_name : owner_name;
    // The names are changed in g itself, before they are written, so the expected names and those
    // in the XML have the same case.
    if (v40) {
        g.nombre_emisor = g.nombre_emisor.toUpper();
        g.nombre_receptor = g.nombre_receptor.toUpper();
    }

    const bool priced = tipo == 'I' || tipo == 'E' || tipo == 'N';
    const bool foreign = priced && tipo != 'N' && chance(15);
    g.moneda = !priced ? QStringLiteral("XXX") : foreign ? QStringLiteral("USD") : QStringLiteral("MXN");
    const std::int64_t rate_micros = foreign ? between(16500000, 20500000) : 1000000;
    const bool write_rate = foreign || (priced && chance(30));
    // tipo_cambio is set only if the attribute will be written. A dollar document always has it,
    // at 16.5 to 20.5 pesos; a peso document has it in about 30 of 100 cases, with the value 1.
    if (write_rate) g.tipo_cambio = micros_dec(rate_micros);

    // ---- Concepts and their taxes ----
    Xml concepts;
    // Filled by the transfer lambda and the withholding block, then read by the summary and the
    // total. It stays empty for P, N and T.
    TaxTotals taxes;
    std::int64_t subtotal = 0;
    std::int64_t discount = 0;
    concepts.open(p + QStringLiteral("Conceptos"), {});
    if (tipo == 'I' || tipo == 'E') {
        const int n = tipo == 'E' ? between(1, 2) : between(1, 6);
        // Decided once for the document, so either every concept carries withholdings or none
        // does.
        const bool withholds = tipo == 'I' && other_company != owner_issues && chance(35);
        for (int i = 0; i < n; ++i) {
            const std::int64_t qty = between(1, 20);
            const std::int64_t unit = between(50, 250000) * 2;
            const std::int64_t amount = qty * unit;
            // The discount is a tenth cut to whole cents, and taxes are worked out on what is
            // left. 3 units at 1234 cents make 3702, the discount is 370 and the base 3332. The
            // subtotal takes the full 3702, because the discount is subtracted separately in the
            // total.
            const std::int64_t off = chance(15) ? amount / 10 : 0;
            const std::int64_t base = amount - off;
            subtotal += amount;
            discount += off;
            // One roll picks the tax treatment: up to 50 is VAT at 16 percent, to 60 at 8, to 75
            // at 0, to 85 exempt, to 95 IEPS at a rate plus VAT, and above that IEPS by quota. It
            // is drawn before the attributes because the quota case also needs litres as its unit.
            const int kind = between(1, 100);
            // A braced list is evaluated from left to right, so the draws inside it have a fixed
            // order.
            Attrs attrs = {{QStringLiteral("ClaveProdServ"), QString::number(between(10101500, 95141904))},
                           {QStringLiteral("Cantidad"), QString::number(qty)},
                           {QStringLiteral("ClaveUnidad"), kind > 95 ? QStringLiteral("LTR") : QStringLiteral("H87")},
                           {QStringLiteral("Descripcion"), pick(PRODUCTS)},
                           {QStringLiteral("ValorUnitario"), cents_text(unit)},
                           {QStringLiteral("Importe"), cents_text(amount)}};
            if (off > 0) attrs.emplace_back(QStringLiteral("Descuento"), cents_text(off));
            if (v40) attrs.emplace_back(QStringLiteral("ObjetoImp"), QStringLiteral("02"));
            g.concepts++;
            concepts.open(p + QStringLiteral("Concepto"), attrs);
            concepts.open(p + QStringLiteral("Impuestos"), {});
            concepts.open(p + QStringLiteral("Traslados"), {});
            // Writes one Traslado and adds it to the totals in the same step, which keeps the
            // summary in line with the concepts. No importe means exempt: the rate and amount
            // attributes are left out and only the base is summed. per_unit_amount affects just
            // the number of decimals written; the sums take the full Decimal.
            auto transfer = [&](const QString& impuesto, const QString& factor, const QString& rate_text,
                                std::int64_t tax_base, std::optional<Decimal> importe, bool per_unit_amount) {
                Attrs t = {{QStringLiteral("Base"), cents_text(tax_base)},
                           {QStringLiteral("Impuesto"), impuesto},
                           {QStringLiteral("TipoFactor"), factor}};
                if (importe) {
                    t.emplace_back(QStringLiteral("TasaOCuota"), rate_text);
                    t.emplace_back(QStringLiteral("Importe"),
                                   per_unit_amount ? importe->to_text(6) : importe->to_text(2));
                    taxes.transferred += *importe;
                }
                concepts.leaf(p + QStringLiteral("Traslado"), t);
                // The first concept with this tax, factor and rate creates the group and later
                // ones add to it.
                auto& slot = taxes.transfers[{impuesto, factor, rate_text}];
                slot.first += cents_dec(tax_base);
                if (importe) slot.second += *importe;
            };
            if (kind <= 50) {
                const std::int64_t iva = tax_cents(base, 160000);
                transfer(QStringLiteral("002"), QStringLiteral("Tasa"), QStringLiteral("0.160000"), base,
                         cents_dec(iva), false);
                g.iva_16 += cents_dec(iva);
            } else if (kind <= 60) {
                const std::int64_t iva = tax_cents(base, 80000);
                transfer(QStringLiteral("002"), QStringLiteral("Tasa"), QStringLiteral("0.080000"), base,
                         cents_dec(iva), false);
                g.iva_8 += cents_dec(iva);
            } else if (kind <= 75) {
                // A zero rate is not the same as exempt. Passing Decimal(0) counts as an amount
                // that is present, so TasaOCuota and Importe are written with zeros, while
                // std::nullopt in the exempt case leaves both out.
                transfer(QStringLiteral("002"), QStringLiteral("Tasa"), QStringLiteral("0.000000"), base, Decimal(0),
                         false);
            } else if (kind <= 85) {
                transfer(QStringLiteral("002"), QStringLiteral("Exento"), QString(), base, std::nullopt, false);
                g.iva_exento_base += cents_dec(base);
            } else if (kind <= 95) {
                // IEPS at a rate, then VAT over the price plus the IEPS.
                const std::int64_t ieps = tax_cents(base, 80000);
                transfer(QStringLiteral("003"), QStringLiteral("Tasa"), QStringLiteral("0.080000"), base,
                         cents_dec(ieps), false);
                const std::int64_t iva = tax_cents(base + ieps, 160000);
                transfer(QStringLiteral("002"), QStringLiteral("Tasa"), QStringLiteral("0.160000"), base + ieps,
                         cents_dec(iva), false);
                g.ieps += cents_dec(ieps);
                g.iva_16 += cents_dec(iva);
            } else {
                // IEPS by quota per litre: the amount keeps the quota's six decimals.
                const Decimal ieps = Decimal(static_cast<long long>(qty)) * micros_dec(298800);
                transfer(QStringLiteral("003"), QStringLiteral("Cuota"), QStringLiteral("0.298800"), base, ieps, true);
                const std::int64_t iva = tax_cents(base, 160000);
                transfer(QStringLiteral("002"), QStringLiteral("Tasa"), QStringLiteral("0.160000"), base,
                         cents_dec(iva), false);
                g.ieps += ieps;
                g.iva_16 += cents_dec(iva);
            }
            concepts.close(p + QStringLiteral("Traslados"));
            if (withholds) {
                concepts.open(p + QStringLiteral("Retenciones"), {});
                // Both withholdings use the discounted base. For 10000 cents ISR is 1000, and the
                // VAT part is 1066.67, rounded to 1067. They are added to the expected figures and
                // to the totals in the same block, so a change to one needs the other.
                const std::int64_t isr = tax_cents(base, 100000);
                const std::int64_t iva_ret = tax_cents(base, 106667);
                concepts.leaf(p + QStringLiteral("Retencion"),
                              {{QStringLiteral("Base"), cents_text(base)},
                               {QStringLiteral("Impuesto"), QStringLiteral("001")},
                               {QStringLiteral("TipoFactor"), QStringLiteral("Tasa")},
                               {QStringLiteral("TasaOCuota"), QStringLiteral("0.100000")},
                               {QStringLiteral("Importe"), cents_text(isr)}});
                concepts.leaf(p + QStringLiteral("Retencion"),
                              {{QStringLiteral("Base"), cents_text(base)},
                               {QStringLiteral("Impuesto"), QStringLiteral("002")},
                               {QStringLiteral("TipoFactor"), QStringLiteral("Tasa")},
                               {QStringLiteral("TasaOCuota"), QStringLiteral("0.106667")},
                               {QStringLiteral("Importe"), cents_text(iva_ret)}});
                concepts.close(p + QStringLiteral("Retenciones"));
                taxes.withholdings[QStringLiteral("001")] += cents_dec(isr);
                taxes.withholdings[QStringLiteral("002")] += cents_dec(iva_ret);
                taxes.withheld += cents_dec(isr) + cents_dec(iva_ret);
                g.isr_retenido += cents_dec(isr);
                g.iva_retenido += cents_dec(iva_ret);
            }
            concepts.close(p + QStringLiteral("Impuestos"));
            concepts.close(p + QStringLiteral("Concepto"));
        }
    } else if (tipo == 'N') {
        // Gross pay is 3000 to 60000 pesos in cents, and the deductions are a sixth to a twelfth
        // of it, so the net stays positive. Both figures are used again in the payroll complement.
        // No transfer is recorded, which leaves the tax summary out.
        subtotal = between(300000, 6000000);
        discount = subtotal / between(6, 12);
        Attrs attrs = {{QStringLiteral("ClaveProdServ"), QStringLiteral("84111505")},
                       {QStringLiteral("Cantidad"), QStringLiteral("1")},
                       {QStringLiteral("ClaveUnidad"), QStringLiteral("ACT")},
                       {QStringLiteral("Descripcion"), QStringLiteral("Pago de nómina")},
                       {QStringLiteral("ValorUnitario"), cents_text(subtotal)},
                       {QStringLiteral("Importe"), cents_text(subtotal)},
                       {QStringLiteral("Descuento"), cents_text(discount)}};
        if (v40) attrs.emplace_back(QStringLiteral("ObjetoImp"), QStringLiteral("01"));
        concepts.leaf(p + QStringLiteral("Concepto"), attrs);
        g.concepts = 1;
    } else {
        // P has one concept and T one to three. Their amounts are zero, so subtotal, discount and
        // taxes keep their initial zeros.
        const int n = tipo == 'T' ? between(1, 3) : 1;
        for (int i = 0; i < n; ++i) {
            Attrs attrs = {{QStringLiteral("ClaveProdServ"),
                            tipo == 'P' ? QStringLiteral("84111506") : QStringLiteral("31181701")},
                           {QStringLiteral("Cantidad"), QStringLiteral("1")},
                           {QStringLiteral("ClaveUnidad"), tipo == 'P' ? QStringLiteral("ACT") : QStringLiteral("H87")},
                           {QStringLiteral("Descripcion"), tipo == 'P' ? QStringLiteral("Pago") : pick(PRODUCTS)},
                           {QStringLiteral("ValorUnitario"), QStringLiteral("0")},
                           {QStringLiteral("Importe"), QStringLiteral("0")}};
            if (v40) attrs.emplace_back(QStringLiteral("ObjetoImp"), QStringLiteral("01"));
            concepts.leaf(p + QStringLiteral("Concepto"), attrs);
            g.concepts++;
        }
    }
    concepts.close(p + QStringLiteral("Conceptos"));

    // The document summary repeats the concept taxes, grouped.
    Xml summary;
    if (!taxes.transfers.empty()) {
        Attrs totals;
        if (!taxes.withholdings.empty())
            totals.emplace_back(QStringLiteral("TotalImpuestosRetenidos"), taxes.withheld.to_text(2));
        totals.emplace_back(QStringLiteral("TotalImpuestosTrasladados"), taxes.transferred.to_text(2));
        summary.open(p + QStringLiteral("Impuestos"), totals);
        // In the summary the withholdings come before the transfers, the reverse of the order
        // inside a concept; the CFDI schema fixes both sequences.
        if (!taxes.withholdings.empty()) {
            summary.open(p + QStringLiteral("Retenciones"), {});
            for (const auto& [code, amount] : taxes.withholdings) {
                summary.leaf(p + QStringLiteral("Retencion"),
                             {{QStringLiteral("Impuesto"), code}, {QStringLiteral("Importe"), amount.to_text(2)}});
            }
            summary.close(p + QStringLiteral("Retenciones"));
        }
        summary.open(p + QStringLiteral("Traslados"), {});
        for (const auto& [key, sums] : taxes.transfers) {
            const auto& [impuesto, factor, rate] = key;
            Attrs t = {{QStringLiteral("Base"), sums.first.to_text(2)},
                       {QStringLiteral("Impuesto"), impuesto},
                       {QStringLiteral("TipoFactor"), factor}};
            if (factor != QStringLiteral("Exento")) {
                t.emplace_back(QStringLiteral("TasaOCuota"), rate);
                // Six decimals keep a quota sum exact: 2.0916 is written 2.091600, where two
                // decimals would lose part of it.
                t.emplace_back(QStringLiteral("Importe"), sums.second.to_text(6));
            }
            summary.leaf(p + QStringLiteral("Traslado"), t);
        }
        summary.close(p + QStringLiteral("Traslados"));
        summary.close(p + QStringLiteral("Impuestos"));
    }

    g.subtotal = cents_dec(subtotal);
    // For a subtotal of 100.00, a discount of 10.00, VAT of 14.40 and withholdings of 9.00 and
    // 9.60 the total is 85.80.
    g.total = cents_dec(subtotal) - cents_dec(discount) + taxes.transferred - taxes.withheld;
    // The total is written at two decimals; the quota IEPS may carry more.
    g.total = g.total.rounded(2, Decimal::Rounding::HalfUp);

    // ---- Related CFDI ----
    Xml related;
    // Each call writes one group with a single relation type. g.relations counts the UUIDs and not
    // the groups. Some UUIDs are written in lower case, so a reader that compares them has to
    // ignore case.
    auto related_group = [&](const QString& type, int count) {
        related.open(p + QStringLiteral("CfdiRelacionados"), {{QStringLiteral("TipoRelacion"), type}});
        for (int i = 0; i < count; ++i) {
            const QString u = uuid();
            related.leaf(p + QStringLiteral("CfdiRelacionado"),
                         {{QStringLiteral("UUID"), chance(40) ? u.toLower() : u}});
            g.relations++;
        }
        related.close(p + QStringLiteral("CfdiRelacionados"));
    };
    if (tipo == 'E') {
        related_group(QStringLiteral("01"), between(1, 2));
        // A second group is kept to 4.0, since the 3.3 schema allows a single CfdiRelacionados
        // element.
        if (v40 && chance(30)) related_group(QStringLiteral("03"), 1);
    } else if (tipo == 'I' && chance(10)) {
        related_group(QStringLiteral("04"), 1);
    }

    // ---- Complements ----
    Xml complement;
    // Opened for every type, because the stamp goes in here even when there is no other
    // complement.
    complement.open(p + QStringLiteral("Complemento"), {});
    if (tipo == 'P' && v40) {
        const int pagos = between(1, 2);
        std::int64_t total_paid = 0;
        // The payments are collected apart because Totales stands before them and needs
        // total_paid, which is known only after the loop.
        Xml body;
        for (int i = 0; i < pagos; ++i) {
            const int docs = between(0, 3);
            std::int64_t monto = 0;
            Xml docs_xml;
            for (int d = 0; d < docs; ++d) {
                const std::int64_t before = between(10000, 5000000);
                // About 60 of 100 documents are paid in full and the rest by half, cut to whole
                // cents. From 10001 cents 5000 are paid and 5001 stay open, so paid and remaining
                // balance add up to the balance before.
                const std::int64_t paid = chance(60) ? before : before / 2;
                monto += paid;
                const QString u = uuid();
                docs_xml.leaf(QStringLiteral("pago20:DoctoRelacionado"),
                              {{QStringLiteral("IdDocumento"), chance(40) ? u.toLower() : u},
                               {QStringLiteral("MonedaDR"), QStringLiteral("MXN")},
                               {QStringLiteral("EquivalenciaDR"), QStringLiteral("1")},
                               {QStringLiteral("NumParcialidad"), QString::number(between(1, 6))},
                               {QStringLiteral("ImpSaldoAnt"), cents_text(before)},
                               {QStringLiteral("ImpPagado"), cents_text(paid)},
                               {QStringLiteral("ImpSaldoInsoluto"), cents_text(before - paid)},
                               {QStringLiteral("ObjetoImpDR"), QStringLiteral("01")}});
            }
            // With documents the payment is the sum of what was paid on them; without any it needs
            // an amount of its own, or it would be zero.
            if (docs == 0) monto = between(10000, 900000);
            total_paid += monto;
            // The expected count has one entry for each paid document and one for a payment that
            // names none. Two payments with 0 and 3 documents count as 4.
            g.payments += docs == 0 ? 1 : docs;
            body.open(QStringLiteral("pago20:Pago"), {{QStringLiteral("FechaPago"), date_time()},
                                                      {QStringLiteral("FormaDePagoP"), pick(FORMAS)},
                                                      {QStringLiteral("MonedaP"), QStringLiteral("MXN")},
                                                      {QStringLiteral("TipoCambioP"), QStringLiteral("1")},
                                                      {QStringLiteral("Monto"), cents_text(monto)}});
            // The documents are serialized already, so they go in raw. They had to be built before
            // the Pago element was opened because its Monto attribute is their sum.
            body.raw(docs_xml.text());
            body.close(QStringLiteral("pago20:Pago"));
        }
        complement.open(QStringLiteral("pago20:Pagos"),
                        {{QStringLiteral("xmlns:pago20"), QStringLiteral("http://www.sat.gob.mx/Pagos20")},
                         {QStringLiteral("Version"), QStringLiteral("2.0")}});
        complement.leaf(QStringLiteral("pago20:Totales"),
                        {{QStringLiteral("MontoTotalPagos"), cents_text(total_paid)}});
        complement.raw(body.text());
        complement.close(QStringLiteral("pago20:Pagos"));
    } else if (tipo == 'P') {
        // The older complement gets one payment with one document. g.payments is not raised in
        // this branch, so the expected count covers version 2.0 payments only.
        complement.open(QStringLiteral("pago10:Pagos"),
                        {{QStringLiteral("xmlns:pago10"), QStringLiteral("http://www.sat.gob.mx/Pagos")},
                         {QStringLiteral("Version"), QStringLiteral("1.0")}});
        complement.open(QStringLiteral("pago10:Pago"), {{QStringLiteral("FechaPago"), date_time()},
                                                        {QStringLiteral("FormaDePagoP"), QStringLiteral("03")},
                                                        {QStringLiteral("MonedaP"), QStringLiteral("MXN")},
                                                        {QStringLiteral("Monto"), cents_text(between(10000, 900000))}});
        complement.leaf(QStringLiteral("pago10:DoctoRelacionado"),
                        {{QStringLiteral("IdDocumento"), uuid()},
                         {QStringLiteral("MonedaDR"), QStringLiteral("MXN")},
                         {QStringLiteral("MetodoDePagoDR"), QStringLiteral("PPD")},
                         {QStringLiteral("NumParcialidad"), QStringLiteral("1")}});
        complement.close(QStringLiteral("pago10:Pago"));
        complement.close(QStringLiteral("pago10:Pagos"));
    } else if (tipo == 'N') {
        g.nomina = true;
        // Earnings and deductions repeat the concept's amount and discount, so the complement
        // agrees with the document's SubTotal, Descuento and Total.
        const QString perc = cents_text(subtotal);
        const QString ded = cents_text(discount);
        complement.open(QStringLiteral("nomina12:Nomina"),
                        {{QStringLiteral("xmlns:nomina12"), QStringLiteral("http://www.sat.gob.mx/nomina12")},
                         {QStringLiteral("Version"), QStringLiteral("1.2")},
                         {QStringLiteral("TipoNomina"), QStringLiteral("O")},
                         {QStringLiteral("FechaPago"), g.fecha.left(10)},
                         {QStringLiteral("FechaInicialPago"), g.fecha.left(10)},
                         {QStringLiteral("FechaFinalPago"), g.fecha.left(10)},
                         {QStringLiteral("NumDiasPagados"), QStringLiteral("15")},
                         {QStringLiteral("TotalPercepciones"), perc},
                         {QStringLiteral("TotalDeducciones"), ded}});
        complement.leaf(QStringLiteral("nomina12:Emisor"),
                        {{QStringLiteral("RegistroPatronal"), QStringLiteral("Y5412345107")}});
        complement.leaf(QStringLiteral("nomina12:Receptor"),
                        {{QStringLiteral("Curp"), QStringLiteral("MUPJ800101HDFXXX09")},
                         {QStringLiteral("NumSeguridadSocial"), QStringLiteral("12345678901")},
                         {QStringLiteral("TipoContrato"), QStringLiteral("01")},
                         {QStringLiteral("TipoRegimen"), QStringLiteral("02")},
                         {QStringLiteral("NumEmpleado"), QString::number(between(1, 999))},
                         {QStringLiteral("PeriodicidadPago"), QStringLiteral("04")},
                         {QStringLiteral("ClaveEntFed"), QStringLiteral("JAL")}});
        complement.open(QStringLiteral("nomina12:Percepciones"),
                        {{QStringLiteral("TotalSueldos"), perc},
                         {QStringLiteral("TotalGravado"), perc},
                         {QStringLiteral("TotalExento"), QStringLiteral("0.00")}});
        complement.leaf(QStringLiteral("nomina12:Percepcion"),
                        {{QStringLiteral("TipoPercepcion"), QStringLiteral("001")},
                         {QStringLiteral("Clave"), QStringLiteral("001")},
                         {QStringLiteral("Concepto"), QStringLiteral("Sueldos, salarios, rayas y jornales")},
                         {QStringLiteral("ImporteGravado"), perc},
                         {QStringLiteral("ImporteExento"), QStringLiteral("0.00")}});
        complement.close(QStringLiteral("nomina12:Percepciones"));
        complement.open(QStringLiteral("nomina12:Deducciones"), {{QStringLiteral("TotalImpuestosRetenidos"), ded}});
        complement.leaf(QStringLiteral("nomina12:Deduccion"), {{QStringLiteral("TipoDeduccion"), QStringLiteral("002")},
                                                               {QStringLiteral("Clave"), QStringLiteral("002")},
                                                               {QStringLiteral("Concepto"), QStringLiteral("ISR")},
                                                               {QStringLiteral("Importe"), ded}});
        complement.close(QStringLiteral("nomina12:Deducciones"));
        complement.close(QStringLiteral("nomina12:Nomina"));
    } else if (tipo == 'T') {
        // Carta Porte 3.1 and 3.0 set the flag; the 2.0 of CFDI 3.3 days does not.
        const QString cp = v40 ? (chance(50) ? QStringLiteral("31") : QStringLiteral("30")) : QStringLiteral("20");
        g.carta_porte = cp != QStringLiteral("20");
        // The two digits in cp supply the prefix, the end of the namespace and the version: 31
        // gives cartaporte31:, CartaPorte31 and 3.1. All three have to change together.
        const QString pre = QStringLiteral("cartaporte") + cp + QLatin1Char(':');
        complement.open(
            pre + QStringLiteral("CartaPorte"),
            {{QStringLiteral("xmlns:cartaporte") + cp, QStringLiteral("http://www.sat.gob.mx/CartaPorte") + cp},
             {QStringLiteral("Version"), cp.left(1) + QLatin1Char('.') + cp.right(1)},
             {QStringLiteral("TranspInternac"), QStringLiteral("No")},
             {QStringLiteral("TotalDistRec"), QString::number(between(5, 1500))}});
        complement.open(pre + QStringLiteral("Ubicaciones"), {});
        complement.leaf(pre + QStringLiteral("Ubicacion"), {{QStringLiteral("TipoUbicacion"), QStringLiteral("Origen")},
                                                            {QStringLiteral("RFCRemitenteDestinatario"), g.rfc_emisor},
                                                            {QStringLiteral("FechaHoraSalidaLlegada"), g.fecha}});
        complement.leaf(pre + QStringLiteral("Ubicacion"),
                        {{QStringLiteral("TipoUbicacion"), QStringLiteral("Destino")},
                         {QStringLiteral("RFCRemitenteDestinatario"), g.rfc_receptor},
                         {QStringLiteral("FechaHoraSalidaLlegada"), g.fecha},
                         {QStringLiteral("DistanciaRecorrida"), QStringLiteral("120")}});
        complement.close(pre + QStringLiteral("Ubicaciones"));
        complement.open(pre + QStringLiteral("Mercancias"),
                        {{QStringLiteral("PesoBrutoTotal"), QStringLiteral("1520.000")},
                         {QStringLiteral("UnidadPeso"), QStringLiteral("KGM")},
                         {QStringLiteral("NumTotalMercancias"), QString::number(g.concepts)}});
        complement.leaf(pre + QStringLiteral("Mercancia"),
                        {{QStringLiteral("BienesTransp"), QStringLiteral("31181701")},
                         {QStringLiteral("Descripcion"), QStringLiteral("Cajas de cartón")},
                         {QStringLiteral("Cantidad"), QStringLiteral("40")},
                         {QStringLiteral("ClaveUnidad"), QStringLiteral("H87")},
                         {QStringLiteral("PesoEnKg"), QStringLiteral("1520.000")}});
        complement.close(pre + QStringLiteral("Mercancias"));
        complement.close(pre + QStringLiteral("CartaPorte"));
    }
    // The stamp, with the UUID now and then in lower case as some providers write it.
    complement.leaf(QStringLiteral("tfd:TimbreFiscalDigital"),
                    {{QStringLiteral("xmlns:tfd"), QStringLiteral("http://www.sat.gob.mx/TimbreFiscalDigital")},
                     {QStringLiteral("Version"), QStringLiteral("1.1")},
                     {QStringLiteral("UUID"), chance(10) ? g.uuid.toLower() : g.uuid},
                     {QStringLiteral("FechaTimbrado"), g.fecha},
                     {QStringLiteral("RfcProvCertif"), QStringLiteral("SAT970701NN3")},
                     {QStringLiteral("SelloCFD"), base64(344)},
                     {QStringLiteral("NoCertificadoSAT"), QStringLiteral("00001000000509846663")},
                     {QStringLiteral("SelloSAT"), base64(344)}});
    // The stamp is the last child of Complemento for every type. g.uuid stays in upper case even
    // if the stamp has it in lower case, so tests expect the upper-case form.
    complement.close(p + QStringLiteral("Complemento"));

    // ---- The document ----
    Attrs root = {
        {QStringLiteral("xmlns:cfdi"), QString::fromLatin1(v40 ? NS_CFDI40 : NS_CFDI33)},
        {QStringLiteral("xmlns:xsi"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance")},
        {QStringLiteral("xsi:schemaLocation"),
         v40 ? QStringLiteral("http://www.sat.gob.mx/cfd/4 http://www.sat.gob.mx/sitio_internet/cfd/4/cfdv40.xsd")
             : QStringLiteral("http://www.sat.gob.mx/cfd/3 http://www.sat.gob.mx/sitio_internet/cfd/3/cfdv33.xsd")},
        {QStringLiteral("Version"), version},
        {QStringLiteral("Serie"),
         pick({QStringLiteral("A"), QStringLiteral("F"), QStringLiteral("NC"), QStringLiteral("PAG")})},
        {QStringLiteral("Folio"), QString::number(between(1, 99999))},
        {QStringLiteral("Fecha"), g.fecha},
        {QStringLiteral("Sello"), base64(344)}};
    if (priced)
        root.emplace_back(QStringLiteral("FormaPago"), tipo == 'N' ? QStringLiteral("99") : QStringLiteral("03"));
    root.emplace_back(QStringLiteral("NoCertificado"), QStringLiteral("30001000000500003416"));
    root.emplace_back(QStringLiteral("Certificado"), base64(1680));
    // P and T write a bare 0 here and in Total, where the priced types write two decimals.
    root.emplace_back(QStringLiteral("SubTotal"), priced ? g.subtotal.to_text(2) : QStringLiteral("0"));
    if (discount > 0) root.emplace_back(QStringLiteral("Descuento"), cents_text(discount));
    root.emplace_back(QStringLiteral("Moneda"), g.moneda);
    // A dollar rate is written with six decimals, such as 17.250000. The text comes from the same
    // rate_micros as g.tipo_cambio, so the two agree.
    if (write_rate)
        root.emplace_back(QStringLiteral("TipoCambio"), foreign ? micro_text(rate_micros) : QStringLiteral("1"));
    root.emplace_back(QStringLiteral("Total"), priced ? g.total.to_text(2) : QStringLiteral("0"));
    root.emplace_back(QStringLiteral("TipoDeComprobante"), g.tipo);
    if (v40) root.emplace_back(QStringLiteral("Exportacion"), QStringLiteral("01"));
    if (priced)
        root.emplace_back(QStringLiteral("MetodoPago"),
                          tipo == 'I' && chance(30) ? QStringLiteral("PPD") : QStringLiteral("PUE"));
    // Padding keeps five digits for low numbers: 1000 becomes 01000.
    root.emplace_back(QStringLiteral("LugarExpedicion"),
                      QString::number(between(1000, 99999)).rightJustified(5, QLatin1Char('0')));
    // The expected amounts are set to a plain zero to match the 0 written in the XML.
    if (!priced) {
        g.subtotal = Decimal(0);
        g.total = Decimal(0);
    }

    Xml doc;
    // Only the start tag comes from Xml. The children are separate fragments joined as text, so
    // the end tag is added by hand below and must be kept in step with this name.
    doc.open(p + QStringLiteral("Comprobante"), root);
    QString body = doc.text();
    body += related.text();
    Xml parties;
    parties.leaf(p + QStringLiteral("Emisor"), {{QStringLiteral("Rfc"), g.rfc_emisor},
                                                {QStringLiteral("Nombre"), g.nombre_emisor},
                                                {QStringLiteral("RegimenFiscal"), QStringLiteral("601")}});
    Attrs receptor = {{QStringLiteral("Rfc"), g.rfc_receptor}, {QStringLiteral("Nombre"), g.nombre_receptor}};
    if (v40) {
        receptor.emplace_back(QStringLiteral("DomicilioFiscalReceptor"), QStringLiteral("44100"));
        receptor.emplace_back(QStringLiteral("RegimenFiscalReceptor"),
                              other_company ? QStringLiteral("601") : QStringLiteral("612"));
    }
    // Payroll has a code for each version, CN01 in 4.0 and P01 in 3.3. Payments use CP01 in both,
    // and the other types G03.
    receptor.emplace_back(QStringLiteral("UsoCFDI"), tipo == 'N'
                                                         ? (v40 ? QStringLiteral("CN01") : QStringLiteral("P01"))
                                                     : tipo == 'P' ? QStringLiteral("CP01")
                                                                   : QStringLiteral("G03"));
    parties.leaf(p + QStringLiteral("Receptor"), receptor);
    // The schema fixes this sequence: related CFDI, issuer, receiver, concepts, tax summary,
    // complement. The fragments were built in another order, so it is the joining here that
    // decides it.
    body += parties.text() + concepts.text() + summary.text();
    body += complement.text();
    body += QStringLiteral("</cfdi:Comprobante>");
    // The bytes have to be UTF-8 as the declaration says, since letters such as Ñ and ó occur in
    // the text.
    g.xml = QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + body.toUtf8();
    return g;
}

// Files are named after the upper-case UUID, and the paths come back in the order of generation.
// count must not be negative, because reserve() would get a huge size and throw; with 0 the folder
// is still created and the list is empty.
std::vector<QString> CfdiGenerator::write_files(const QString& folder, int count) {
    QDir().mkpath(folder);
    std::vector<QString> paths;
    paths.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const GeneratedCfdi g = next();
        const QString path = QDir(folder).filePath(g.uuid + QStringLiteral(".xml"));
        QFile f(path);
        // A short write counts as a failure too, so a truncated document cannot pass as a good
        // one. If mkpath() failed, it shows here when the file does not open. Files written before
        // the exception stay on disk.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(g.xml) != g.xml.size()) {
            throw std::runtime_error("could not write " + path.toStdString());
        }
        paths.push_back(path);
    }
    return paths;
}

}  // namespace quillan::test
