/*
 * Adds the VAT of a period's received CFDI into one DIOT record per provider classification. A
 * first pass over the rows indexes the payments made in the period by invoice UUID; a second takes
 * invoices and credit notes, using those payments for PPD invoices and the document's own date for
 * the rest. Accepted rows add pesos to a WorkRecord, and finish rounds the sums once the rows are
 * all in. Trouble with one document or provider becomes a finding and the run goes on.
 */
#include "diot/diot_aggregate.h"

#include <QRegularExpression>
#include <QSet>
#include <array>
#include <optional>
#include <unordered_map>

#include "core/errors.h"

namespace quillan::diot {

namespace {

const QString CANCELADO = QStringLiteral("CANCELADO");

// The fields one region's amounts go to.
struct RegionFields {
    bool uses_8;  // the 8% amounts (border regions) instead of the 16% ones
    const char* value;
    const char* returns;
    const char* creditable;
    const char* suffix;
};

// The suffix completes the names from reason_prefix: "iva_no_acred_prop_" with "rfn" gives
// iva_no_acred_prop_rfn. Names built this way, and those listed below, must exist in
// DIOT_2025_FIELDS, because WorkRecord::add indexes by their position.
RegionFields region_fields(const QString& region) {
    if (region == QStringLiteral("RFN")) return {true, "actos_rfn", "devol_rfn", "iva_acred_grav_rfn", "rfn"};
    if (region == QStringLiteral("RFS")) return {true, "actos_rfs", "devol_rfs", "iva_acred_grav_rfs", "rfs"};
    if (region == QStringLiteral("IMPORT_TANGIBLE")) {
        return {false, "import_tangible_16", "devol_import_tangible_16", "iva_acred_grav_import_tangible",
                "import_tangible"};
    }
    if (region == QStringLiteral("IMPORT_INTANGIBLE")) {
        return {false, "import_intangible_16", "devol_import_intangible_16", "iva_acred_grav_import_intangible",
                "import_intangible"};
    }
    return {false, "actos_16", "devol_16", "iva_acred_grav_16", "16"};
}

const char* reason_prefix(const QString& reason) {
    if (reason == QStringLiteral("PROPORCION")) return "iva_no_acred_prop_";
    if (reason == QStringLiteral("NO_REQUISITOS")) return "iva_no_acred_no_requisitos_";
    if (reason == QStringLiteral("EXENTAS")) return "iva_no_acred_exentas_";
    if (reason == QStringLiteral("NO_OBJETO")) return "iva_no_acred_no_objeto_";
    return nullptr;  // NINGUNO or anything else: the share is reported nowhere
}

// A record while it is being summed: an amount field is untouched (empty) or holds an exact sum.
struct WorkRecord {
    ProviderConfig cfg;
    // Slot i is layout position i + 1. Optional rather than zero, because a slot that was added
    // to, even with 0, is printed as a figure while an untouched one stays empty in the record.
    std::array<std::optional<Decimal>, DIOT_FIELD_COUNT> amounts;

    // The field must be a name from the layout: actos_16 at position 12 goes to slot 11, but an
    // unknown name has position 0 and no slot.
    void add(const QString& field, const Decimal& value) {
        auto& slot = amounts[static_cast<size_t>(field_position(field) - 1)];
        if (slot)
            *slot += value;
        else
            slot = value;
    }
    void add(const char* field, const Decimal& value) { add(QString::fromLatin1(field), value); }
};

// a × k, without the multiplication in the usual case of a factor of one (pesos, 100% creditable).
Decimal times(const Decimal& a, const Decimal& k) {
    static const Decimal one(1);
    return k == one ? a : a * k;
}

// Already in pesos: the callers of allocate apply the exchange rate or the payment factor first.
struct Amounts {
    Decimal base16, iva16, base8, iva8;
};

// Holds the state of one run and serves for one only: records, payments and findings pile up in
// the members, and run moves the result out. The configs map is kept by reference and must outlive
// the object.
class Aggregator {
public:
    Aggregator(const QString& owner, const std::map<QString, ProviderConfig>& configs, QString from, QString to)
        : owner_(owner.trimmed().toUpper()), configs_(configs), from_(std::move(from)), to_(std::move(to)) {}

    DiotResult run(const std::vector<DiotCfdi>& cfdis, const QString& pue_policy);

private:
    // Compares the first ten characters as text, both ends included. That gives calendar order as
    // long as dates are written year, month, day with fixed widths.
    [[nodiscard]] bool in_period(const QString& date) const {
        const QString d = date.left(10);
        return d >= from_ && d <= to_;
    }
    void index_payments(const std::vector<DiotCfdi>& cfdis);
    void process(const DiotCfdi& row, const QString& pue_policy);
    void allocate(WorkRecord& rec, const Amounts& a, bool credit_note, const QString& uuid);
    DiotRecord finish(const WorkRecord& rec);

    QString owner_;
    const std::map<QString, ProviderConfig>& configs_;
    QString from_, to_;
    std::unordered_map<QString, std::vector<PaymentApplication>> payments_;
    std::vector<WorkRecord> records_;
    // Holds indexes into records_, not pointers, since the vector may reallocate as records are
    // opened.
    std::unordered_map<QString, size_t> by_key_;
    DiotResult out_;
};

// Runs over the full list first because a receipt may come after the invoice it pays. An
// unreadable receipt becomes a warning and the others are still read; its payments are then
// absent, and a PPD invoice with no other payment in the period is left out.
void Aggregator::index_payments(const std::vector<DiotCfdi>& cfdis) {
    for (const DiotCfdi& row : cfdis) {
        if (row.tipo != QStringLiteral("P") || row.xml_path.isEmpty() || row.estado.trimmed().toUpper() == CANCELADO)
            continue;
        try {
            for (PaymentApplication& a : extract_payment_applications(row.xml_path)) {
                // The payment's own date decides, not the receipt's: one receipt may hold payments
                // of different periods, and just those inside are kept.
                if (in_period(a.fecha_pago)) payments_[a.uuid].push_back(std::move(a));
            }
        } catch (const std::exception& e) {
            out_.warnings.push_back({{}, row.uuid, QStringLiteral("REP_NO_LEIDO"), error_message(e)});
        }
    }
}

// Splits one document's VAT into creditable and non-creditable parts. In region GENERAL with 80%
// and PROPORCION, a base of 1000 and VAT of 160 add 1000 to actos_16, 128 to iva_acred_grav_16 and
// 32 to iva_no_acred_prop_16. As a credit note, the 1000 goes to devol_16 and the VAT parts are
// added as -128 and -32.
void Aggregator::allocate(WorkRecord& rec, const Amounts& a, bool credit_note, const QString& uuid) {
    const QString& region = rec.cfg.region;
    const RegionFields f = region_fields(region);
    const Decimal base = f.uses_8 ? a.base8 : a.base16;
    const Decimal vat = f.uses_8 ? a.iva8 : a.iva16;
    const bool dropped =
        f.uses_8 ? (!a.base16.is_zero() || !a.iva16.is_zero()) : (!a.base8.is_zero() || !a.iva8.is_zero());
    if (dropped) {
        out_.warnings.push_back({{},
                                 uuid,
                                 QStringLiteral("TASA_NO_REPORTADA"),
                                 QStringLiteral("Importes al ") +
                                     (f.uses_8 ? QStringLiteral("16%") : QStringLiteral("8%")) +
                                     QStringLiteral(" no reportados: la región ") + region +
                                     QStringLiteral(" del proveedor no los admite; revise su clasificación.")});
    }
    rec.add(credit_note ? f.returns : f.value, base);
    const Decimal fraction = quotient(D(rec.cfg.porcentaje_acreditable), Decimal(100));
    const Decimal creditable = times(vat, fraction);
    // Taken as the remainder rather than by a second multiplication, so both parts add up to vat
    // exactly.
    Decimal non_creditable = vat - creditable;
    if (non_creditable.is_negative()) non_creditable = Decimal();
    // A credit note gives back VAT that an invoice had credited: it nets the fields down.
    rec.add(f.creditable, credit_note ? -creditable : creditable);
    // With full credit the share is 0 and the reason's field is left untouched, hence empty and
    // not 0.
    if (non_creditable > Decimal()) {
        if (const char* prefix = reason_prefix(rec.cfg.razon_no_acreditable))
            rec.add(QString::fromLatin1(prefix) + QString::fromLatin1(f.suffix),
                    credit_note ? -non_creditable : non_creditable);
    }
}

// Filters first, then classification, then the XML, and only then the record: a row refused on the
// way leaves findings at most, never a half-filled record.
void Aggregator::process(const DiotCfdi& row, const QString& pue_policy) {
    if (row.rfc_receptor.trimmed().toUpper() != owner_) return;
    if (row.tipo != QStringLiteral("I") && row.tipo != QStringLiteral("E")) return;
    if (row.estado.trimmed().toUpper() == CANCELADO) return;
    const bool credit_note = row.tipo == QStringLiteral("E");
    const bool ppd = !credit_note && row.metodo_pago.trimmed().toUpper() == QStringLiteral("PPD");
    // Relevance first: only what the period touched opens a record or needs the file.
    const std::vector<PaymentApplication>* applications = nullptr;
    if (ppd) {
        // The invoice's own date isn't checked: one issued months ago enters when a payment falls
        // in the period. The pointer taken below stays valid since payments_ no longer changes in
        // this pass.
        auto it = payments_.find(row.uuid.trimmed().toUpper());
        if (it == payments_.end() || it->second.empty()) return;
        applications = &it->second;
    } else if (!in_period(row.fecha)) {
        return;
    }

    const QString provider = row.rfc_emisor.trimmed().toUpper();
    ProviderConfig cfg;
    if (auto it = configs_.find(provider); it != configs_.end()) {
        cfg = it->second;
    } else {
        cfg.rfc = provider;
        out_.warnings.push_back(
            {row.rfc_emisor,
             {},
             QStringLiteral("CONFIG_PROVEEDOR"),
             QStringLiteral("Proveedor sin clasificación DIOT; se asignó Nacional/Otros provisionalmente.")});
    }
    // Must come before the key is built: it normalizes cfg.rfc, and its checks keep the separator
    // character out of the key's parts.
    const QStringList problems = cfg.validate();
    if (!problems.isEmpty()) {
        for (const QString& p : problems) out_.errors.push_back({cfg.rfc, {}, QStringLiteral("CONFIG_INVALIDA"), p});
        return;
    }

    InvoiceSummary s;
    try {
        s = extract_invoice_diot(row.xml_path);
    } catch (const std::exception& e) {
        out_.errors.push_back({{}, row.uuid, QStringLiteral("XML_INVALIDO"), error_message(e)});
        return;
    }

    // One provider RFC gives separate records when type, operation, foreign ID or region differ.
    // The separator stops neighbouring parts from running together into the key of another
    // combination.
    const QString key = cfg.tipo_tercero + QChar(0x1f) + cfg.tipo_operacion + QChar(0x1f) + cfg.rfc + QChar(0x1f) +
                        cfg.id_fiscal_extranjero + QChar(0x1f) + cfg.region;
    // size() is the index the new record will get, so the push_back must follow before anything
    // else is added. For a known key nothing is inserted and the stored index is used.
    auto [slot, opened] = by_key_.try_emplace(key, records_.size());
    if (opened) records_.push_back(WorkRecord{cfg, {}});
    WorkRecord& rec = records_[slot->second];
    const Decimal fx = s.tipo_cambio;

    if (credit_note) {
        allocate(rec, {times(s.base16, fx), times(s.iva16, fx), times(s.base8, fx), times(s.iva8, fx)}, true, row.uuid);
        rec.add("nacional_exento", times(s.exento, fx));
        rec.add("tasa_0", times(s.base0, fx));
        rec.add("no_objeto_nacional", times(s.no_objeto, fx));
        return;
    }
    if (ppd) {
        // Each payment adds on its own with its own factor; the invoice's exchange rate isn't used
        // for PPD.
        for (const PaymentApplication& a : *applications) {
            const Decimal& k = a.factor;
            if (a.has_tax_detail()) {
                allocate(rec, {times(a.base16, k), times(a.iva16, k), times(a.base8, k), times(a.iva8, k)}, false,
                         row.uuid);
                rec.add("nacional_exento", times(a.exento, k));
                rec.add("tasa_0", times(a.base0, k));
            } else {
                // The share paid (ImpPagado / Total, both in the document's own currency, at most all of
                // it), converted to pesos by the payment. Multiplying before dividing keeps a third of 2.25
                // exactly 0.75, so two such payments still round to 2.
                const Decimal paid = a.imp_pagado.is_negative() ? Decimal() : a.imp_pagado;
                // With a total of 1160 and 580 paid, a base of 1000 gives 1000 × 580 ÷ 1160 = 500
                // and VAT of 160 gives 80, each then multiplied by k. A total that is not positive
                // gives 0, which also keeps the divisor from being zero.
                auto share = [&](const Decimal& amount) {
                    if (row.total.is_zero() || !(row.total > Decimal())) return Decimal();
                    return times(paid > row.total ? amount : quotient(amount * paid, row.total), k);
                };
                allocate(rec, {share(s.base16), share(s.iva16), share(s.base8), share(s.iva8)}, false, row.uuid);
                rec.add("nacional_exento", share(s.exento));
                rec.add("tasa_0", share(s.base0));
                rec.add("no_objeto_nacional", share(s.no_objeto));
                out_.warnings.push_back({{},
                                         row.uuid,
                                         QStringLiteral("REP_SIN_IMPUESTOS_DR"),
                                         QStringLiteral("Se prorrateó por ImpPagado/Total; revisar antes de "
                                                        "presentar.")});
            }
            // Taken from the receipt on both paths, as has_tax_detail doesn't look at retentions;
            // the test leaves the field untouched when there is none.
            if (!a.iva_ret.is_zero()) rec.add("iva_retenido", times(a.iva_ret, k));
        }
        return;
    }
    allocate(rec, {times(s.base16, fx), times(s.iva16, fx), times(s.base8, fx), times(s.iva8, fx)}, false, row.uuid);
    if (cfg.region.startsWith(QStringLiteral("IMPORT"))) {
        rec.add("import_exento", times(s.exento, fx));
    } else {
        rec.add("nacional_exento", times(s.exento, fx));
        rec.add("tasa_0", times(s.base0, fx));
        rec.add("no_objeto_nacional", times(s.no_objeto, fx));
    }
    rec.add("iva_retenido", times(s.iva_ret, fx));
    // The policy decides just about this warning; the amounts are already in the record whatever
    // it says.
    if (pue_policy == QStringLiteral("FECHA_CFDI")) {
        out_.warnings.push_back({{},
                                 row.uuid,
                                 QStringLiteral("PUE_FECHA_CFDI"),
                                 QStringLiteral("PUE incluido usando fecha del CFDI como fecha efectiva; "
                                                "confirme pago real.")});
    }
}

DiotRecord Aggregator::finish(const WorkRecord& rec) {
    DiotRecord out = empty_record(rec.cfg);
    const QStringList& fields = DIOT_2025_FIELDS();
    for (size_t i = 0; i < rec.amounts.size(); ++i) {
        if (!rec.amounts[i]) continue;
        const QString& name = fields.at(static_cast<qsizetype>(i));
        try {
            // The single rounding of the sum: 10.40 twice makes 20.80 and prints 21, where
            // rounding each part would give 20.
            out[name] = sat_int(*rec.amounts[i]);
        } catch (const ValidationError& e) {
            throw ValidationError(QStringLiteral("Campo %1 %2: %3")
                                      .arg(static_cast<int>(i) + 1, 2, 10, QChar(u'0'))
                                      .arg(name, e.message()));
        }
    }
    return out;
}

// The two passes must keep this order, and finish waits for the last row because a credit note may
// come before or after the invoices whose VAT it lowers.
DiotResult Aggregator::run(const std::vector<DiotCfdi>& cfdis, const QString& pue_policy) {
    index_payments(cfdis);
    for (const DiotCfdi& row : cfdis) process(row, pue_policy);
    for (const WorkRecord& rec : records_) {
        try {
            out_.records.push_back(finish(rec));
        } catch (const ValidationError& e) {
            // One provider's impossible total (more credit notes than invoices) keeps its line out of the
            // file, not every other provider's.
            out_.errors.push_back({rec.cfg.rfc, {}, QStringLiteral("IMPORTE_INVALIDO"), e.message()});
        }
    }
    return std::move(out_);
}

}  // namespace

const QStringList& PROVIDER_CONFIG_FIELDS() {
    static const QStringList v = {QStringLiteral("rfc"),
                                  QStringLiteral("tipo_tercero"),
                                  QStringLiteral("tipo_operacion"),
                                  QStringLiteral("id_fiscal_extranjero"),
                                  QStringLiteral("nombre_extranjero"),
                                  QStringLiteral("pais_residencia"),
                                  QStringLiteral("jurisdiccion_otro"),
                                  QStringLiteral("region"),
                                  QStringLiteral("porcentaje_acreditable"),
                                  QStringLiteral("razon_no_acreditable"),
                                  QStringLiteral("efectos_fiscales")};
    return v;
}

// Gathers the problems instead of stopping at the first; an empty list means valid. It also
// rewrites rfc trimmed and in upper case, which the checks below and the record rely on.
QStringList ProviderConfig::validate() {
    rfc = rfc.trimmed().toUpper();
    QStringList m;
    if (!THIRD_PARTY_TYPES().contains(tipo_tercero)) m << QStringLiteral("Tipo de tercero inválido");
    if (!operation_codes(tipo_tercero).contains(tipo_operacion))
        m << QStringLiteral("Tipo de operación inválido para el tercero");
    if (!REGIONS().contains(region)) m << QStringLiteral("Región/tipo de acto inválido");
    if (!TAX_EFFECTS().contains(efectos_fiscales)) m << QStringLiteral("Efectos fiscales debe ser 01 o 02");
    // Three or four letters, six digits and three letters or digits: 12 or 13 characters in all.
    // Tested for type 04 only.
    static const QRegularExpression rfc_form(QStringLiteral("^[A-Z&Ñ]{3,4}[0-9]{6}[A-Z0-9]{3}$"));
    if (tipo_tercero == QStringLiteral("04") && !rfc_form.match(rfc).hasMatch())
        m << QStringLiteral("RFC nacional con formato no válido");
    if (tipo_tercero == QStringLiteral("15") && rfc != GLOBAL_RFC)
        m << QStringLiteral("Proveedor global debe usar XAXX010101000");
    if (tipo_tercero == QStringLiteral("05")) {
        if (id_fiscal_extranjero.isEmpty()) m << QStringLiteral("ID fiscal extranjero obligatorio");
        if (nombre_extranjero.isEmpty()) m << QStringLiteral("Nombre extranjero obligatorio");
        if (pais_residencia.isEmpty()) m << QStringLiteral("País de residencia obligatorio");
        if (pais_residencia == QStringLiteral("ZZZ") && jurisdiccion_otro.isEmpty())
            m << QStringLiteral("Jurisdicción obligatoria cuando país=ZZZ");
    }
    // Above 100 the creditable part in allocate would exceed the VAT itself.
    const Decimal pct = D(porcentaje_acreditable);
    if (pct.is_negative() || pct > Decimal(100)) m << QStringLiteral("Porcentaje acreditable debe estar entre 0 y 100");
    // These texts end up in a pipe-separated line of the SAT file.
    const std::pair<const char*, const QString*> texts[] = {{"rfc", &rfc},
                                                            {"id_fiscal_extranjero", &id_fiscal_extranjero},
                                                            {"nombre_extranjero", &nombre_extranjero},
                                                            {"pais_residencia", &pais_residencia},
                                                            {"jurisdiccion_otro", &jurisdiccion_otro}};
    for (const auto& [name, value] : texts) {
        if (!is_clean_text(*value)) {
            m << QStringLiteral("El campo ") + QString::fromLatin1(name) +
                     QStringLiteral(" contiene \"|\", saltos de línea u otros caracteres de control");
        }
    }
    return m;
}

QString render_finding(const Finding& f) {
    return f.subject() + QStringLiteral(" | ") + f.tipo + QStringLiteral(" | ") + f.detalle;
}

QString render_findings(const std::vector<Finding>& findings) {
    QStringList lines;
    for (const Finding& f : findings) lines << render_finding(f);
    return lines.join(QChar(u'\n'));
}

// Gives each layout name a key, so readers of the record find all 54; the amounts stay empty texts
// until finish writes the ones with a sum.
DiotRecord empty_record(const ProviderConfig& cfg) {
    DiotRecord r;
    for (const QString& name : DIOT_2025_FIELDS()) r[name] = QString();
    r[QStringLiteral("tipo_tercero")] = cfg.tipo_tercero;
    r[QStringLiteral("tipo_operacion")] = cfg.tipo_operacion;
    r[QStringLiteral("rfc")] = cfg.rfc;
    r[QStringLiteral("id_fiscal_extranjero")] = cfg.id_fiscal_extranjero;
    r[QStringLiteral("nombre_extranjero")] = cfg.nombre_extranjero;
    r[QStringLiteral("pais_residencia")] = cfg.pais_residencia;
    r[QStringLiteral("jurisdiccion_otro")] = cfg.jurisdiccion_otro;
    r[QStringLiteral("efectos_fiscales")] = cfg.efectos_fiscales;
    return r;
}

DiotResult aggregate_diot(const std::vector<DiotCfdi>& cfdis, const QString& owner_rfc,
                          const std::map<QString, ProviderConfig>& configs, const QString& date_from,
                          const QString& date_to, const QString& pue_policy) {
    // Both bounds are cut to ten characters like the dates they meet. With a time part left on, a
    // start bound would sort after the bare date and shut out its first day.
    Aggregator a(owner_rfc, configs, date_from.left(10), date_to.left(10));
    return a.run(cfdis, pue_policy);
}

}  // namespace quillan::diot
