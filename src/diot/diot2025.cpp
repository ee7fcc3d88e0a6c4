#include "diot/diot2025.h"

#include <QHash>

#include "core/errors.h"
#include "platform/files.h"
#include "xml/reader.h"

namespace quillan::diot {

namespace {

const Decimal& rate16() {
    static const Decimal r = *Decimal::parse(QStringLiteral("0.16"));
    return r;
}

const Decimal& rate8() {
    static const Decimal r = *Decimal::parse(QStringLiteral("0.08"));
    return r;
}

// A rate or factor that must not be zero: absent or unreadable counts as 1.
Decimal one_if_zero(const QString& text) {
    const Decimal v = D(text);
    return v.is_zero() ? Decimal(1) : v;
}

// Adds one VAT transfer to the five rate buckets; other taxes and other rates add nothing.
struct Buckets {
    Decimal *base16, *iva16, *base8, *iva8, *base0, *exento;
};

void add_transfer(const Buckets& b, const QString& factor, const QString& rate, const QString& base,
                  const QString& amount) {
    if (factor == QStringLiteral("Exento")) {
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

QByteArray read_xml_file(const QString& xml_path) {
    return platform::read_file(xml_path);
}

}  // namespace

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

int field_position(const QString& name) {
    static const QHash<QString, int> positions = [] {
        QHash<QString, int> h;
        const QStringList& f = DIOT_2025_FIELDS();
        for (int i = 0; i < f.size(); ++i)
            h.insert(f.at(i), i + 1);
        return h;
    }();
    return positions.value(name, 0);
}

bool is_amount_position(int position) {
    return position >= 8 && position <= 53;
}

const QStringList& THIRD_PARTY_TYPES() {
    static const QStringList v = {QStringLiteral("04"), QStringLiteral("05"), QStringLiteral("15")};
    return v;
}

QStringList operation_codes(const QString& tipo_tercero) {
    if (tipo_tercero == QStringLiteral("04")) {
        return {QStringLiteral("02"), QStringLiteral("03"), QStringLiteral("06"), QStringLiteral("08"),
                QStringLiteral("85")};
    }
    if (tipo_tercero == QStringLiteral("05"))
        return {QStringLiteral("02"), QStringLiteral("03"), QStringLiteral("07")};
    if (tipo_tercero == QStringLiteral("15"))
        return {QStringLiteral("87")};
    return {};
}

const QStringList& REGIONS() {
    static const QStringList v = {QStringLiteral("RFN"), QStringLiteral("RFS"), QStringLiteral("GENERAL"),
                                  QStringLiteral("IMPORT_TANGIBLE"), QStringLiteral("IMPORT_INTANGIBLE")};
    return v;
}

const QStringList& NON_CREDITABLE_REASONS() {
    static const QStringList v = {QStringLiteral("EXENTAS"), QStringLiteral("NINGUNO"),
                                  QStringLiteral("NO_OBJETO"), QStringLiteral("PROPORCION"),
                                  QStringLiteral("NO_REQUISITOS")};
    return v;
}

const QStringList& TAX_EFFECTS() {
    static const QStringList v = {QStringLiteral("01"), QStringLiteral("02")};
    return v;
}

bool is_clean_text(const QString& text) {
    for (const QChar c : text) {
        if (c == u'|' || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

bool is_ascii_digits(const QString& text) {
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

Decimal D(const QString& value) {
    return Decimal::parse_or_zero(value);
}

Decimal quotient(const Decimal& a, const Decimal& b) {
    return (a / b).rounded(24);
}

QString sat_int(const Decimal& value) {
    const Decimal whole = value.rounded(0, Decimal::Rounding::HalfUp);
    if (whole.is_negative())
        throw ValidationError(QStringLiteral("Los campos de importe DIOT no admiten valores negativos."));
    const QString digits = whole.to_text(0);
    if (digits.size() > 14)
        throw ValidationError(QStringLiteral("Importe excede 14 posiciones: ") + digits);
    return digits;
}

bool PaymentApplication::has_tax_detail() const {
    return !base16.is_zero() || !iva16.is_zero() || !base8.is_zero() || !iva8.is_zero() || !base0.is_zero() ||
           !exento.is_zero();
}

InvoiceSummary invoice_diot_from_bytes(const QByteArray& xml) {
    const xml::Document doc = xml::Document::parse(xml);
    const xml::Element root = doc.root();
    // The root's own namespace, so CFDI 3.3 and 4.0 read alike.
    const std::string ns(root.namespace_view());
    InvoiceSummary s;
    if (root.attribute("Moneda") != QStringLiteral("MXN"))
        s.tipo_cambio = one_if_zero(root.attribute("TipoCambio"));
    const Buckets b{&s.base16, &s.iva16, &s.base8, &s.iva8, &s.base0, &s.exento};
    for (const xml::Element& concepto : root.first_child(ns, "Conceptos").children(ns, "Concepto")) {
        const QString objeto = concepto.attribute("ObjetoImp");
        if (objeto == QStringLiteral("01") || objeto == QStringLiteral("03") ||
            objeto == QStringLiteral("04")) {
            const Decimal net = D(concepto.attribute("Importe")) - D(concepto.attribute("Descuento"));
            if (!net.is_negative())
                s.no_objeto += net;
        }
        const xml::Element traslados = concepto.first_child(ns, "Impuestos").first_child(ns, "Traslados");
        for (const xml::Element& t : traslados.children(ns, "Traslado")) {
            if (t.attribute("Impuesto") != QStringLiteral("002"))
                continue;
            add_transfer(b, t.attribute("TipoFactor"), t.attribute("TasaOCuota"), t.attribute("Base"),
                         t.attribute("Importe"));
        }
    }
    const xml::Element retenciones = root.first_child(ns, "Impuestos").first_child(ns, "Retenciones");
    for (const xml::Element& r : retenciones.children(ns, "Retencion")) {
        if (r.attribute("Impuesto") == QStringLiteral("002"))
            s.iva_ret += D(r.attribute("Importe"));
    }
    return s;
}

std::vector<PaymentApplication> payment_applications_from_bytes(const QByteArray& xml) {
    const xml::Document doc = xml::Document::parse(xml);
    std::vector<PaymentApplication> out;
    doc.root().for_each_descendant([&out](const xml::Element& pago) {
        if (pago.local_name() != "Pago" || !pago.namespace_view().ends_with("/Pagos20"))
            return;
        const std::string ns(pago.namespace_view());
        const QString fecha = pago.attribute("FechaPago");
        const QString moneda = pago.attribute("MonedaP");
        const Decimal tipo_cambio =
            moneda == QStringLiteral("MXN") ? Decimal(1) : one_if_zero(pago.attribute("TipoCambioP"));
        for (const xml::Element& dr : pago.children(ns, "DoctoRelacionado")) {
            PaymentApplication a;
            a.uuid = dr.attribute("IdDocumento").trimmed().toUpper();
            a.fecha_pago = fecha;
            a.imp_pagado = D(dr.attribute("ImpPagado"));
            a.saldo_ant = D(dr.attribute("ImpSaldoAnt"));
            a.saldo_insoluto = D(dr.attribute("ImpSaldoInsoluto"));
            a.factor = quotient(tipo_cambio, one_if_zero(dr.attribute("EquivalenciaDR")));
            const xml::Element impuestos = dr.first_child(ns, "ImpuestosDR");
            const Buckets b{&a.base16, &a.iva16, &a.base8, &a.iva8, &a.base0, &a.exento};
            for (const xml::Element& t :
                 impuestos.first_child(ns, "TrasladosDR").children(ns, "TrasladoDR")) {
                if (t.attribute("ImpuestoDR") != QStringLiteral("002"))
                    continue;
                add_transfer(b, t.attribute("TipoFactorDR"), t.attribute("TasaOCuotaDR"),
                             t.attribute("BaseDR"), t.attribute("ImporteDR"));
            }
            for (const xml::Element& r :
                 impuestos.first_child(ns, "RetencionesDR").children(ns, "RetencionDR")) {
                if (r.attribute("ImpuestoDR") == QStringLiteral("002"))
                    a.iva_ret += D(r.attribute("ImporteDR"));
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
