/*
 * Builds the CFDI documents that the DIOT tests read, by joining strings from small value structs.
 * The tax helpers make ready transfers, a shared writer turns them into nodes for both invoices
 * and payments, and the two document builders wrap the result in the right namespace and return
 * UTF-8 bytes. A last helper stores such bytes in the test environment and returns a record that
 * points to them. Values are inserted without XML escaping, so callers must pass text that needs
 * none.
 */
#include "diot_fixtures.h"

#include <QUuid>

#include "core/decimal.h"

namespace quillan::test {

namespace {

QString attr(const char* name, const QString& value) {
    // Null and empty differ here: a null value leaves the attribute out, while an empty one is
    // written as an attribute with no text. Tests use null to model a missing attribute.
    if (value.isNull()) return {};
    return QStringLiteral(" ") + QString::fromLatin1(name) + QStringLiteral("=\"") + value + QStringLiteral("\"");
}

// Multiplies in decimal, so the tax is exact: 500 at 0.16 gives 80. Both texts must be valid
// numbers, because the parse results are dereferenced unchecked.
QString vat_of(const QString& base, const char* rate) {
    return (*Decimal::parse(base) * *Decimal::parse(QString::fromLatin1(rate))).to_text();
}

// The suffix goes on the element and on its attributes alike. With pago20 and DR the node is
// pago20:TrasladoDR with BaseDR; with cfdi and no suffix it is cfdi:Traslado with Base.
QString transfers(const std::vector<Tax>& taxes, const QString& prefix, const QString& suffix) {
    QString out;
    for (const Tax& t : taxes) {
        // The pointers passed to attr belong to temporary byte arrays, which live until the end of
        // this whole statement, so attr can still read them.
        out += QStringLiteral("<") + prefix + QStringLiteral(":Traslado") + suffix +
               attr(QStringLiteral("Base%1").arg(suffix).toLatin1().constData(), t.base) +
               attr(QStringLiteral("Impuesto%1").arg(suffix).toLatin1().constData(), t.impuesto) +
               attr(QStringLiteral("TipoFactor%1").arg(suffix).toLatin1().constData(), t.factor) +
               attr(QStringLiteral("TasaOCuota%1").arg(suffix).toLatin1().constData(), t.tasa) +
               attr(QStringLiteral("Importe%1").arg(suffix).toLatin1().constData(), t.importe) + QStringLiteral("/>");
    }
    return out;
}

}  // namespace

Tax iva16(const QString& base) { return {base, QStringLiteral("0.160000"), vat_of(base, "0.16")}; }
Tax iva8(const QString& base) { return {base, QStringLiteral("0.080000"), vat_of(base, "0.08")}; }
Tax iva0(const QString& base) { return {base, QStringLiteral("0.000000"), QStringLiteral("0")}; }
// The null rate and amount make attr drop both attributes, leaving an exempt transfer with its
// base, tax code and factor type.
Tax exento(const QString& base) { return {base, QString(), QString(), QStringLiteral("Exento")}; }

QByteArray invoice_xml(const InvoiceXml& doc) {
    // Any version other than 3.3 gets the version 4 namespace, while the Version attribute carries
    // the text as given.
    const bool v33 = doc.version == QStringLiteral("3.3");
    const QString ns =
        v33 ? QStringLiteral("http://www.sat.gob.mx/cfd/3") : QStringLiteral("http://www.sat.gob.mx/cfd/4");
    QString x = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cfdi:Comprobante xmlns:cfdi=\"") + ns +
                QStringLiteral("\" Version=\"") + doc.version + QStringLiteral("\"") + attr("Moneda", doc.moneda) +
                attr("TipoCambio", doc.tipo_cambio) + QStringLiteral("><cfdi:Conceptos>");
    for (const Concept& c : doc.concepts) {
        // Unlike the amount and the discount, ObjetoImp is also left out when its value is empty,
        // not just when it is null.
        x += QStringLiteral("<cfdi:Concepto") + attr("Importe", c.importe) + attr("Descuento", c.descuento) +
             (c.objeto.isEmpty() ? QString() : attr("ObjetoImp", c.objeto)) + QStringLiteral(">");
        if (!c.traslados.empty()) {
            x += QStringLiteral("<cfdi:Impuestos><cfdi:Traslados>") +
                 transfers(c.traslados, QStringLiteral("cfdi"), QString()) +
                 QStringLiteral("</cfdi:Traslados></cfdi:Impuestos>");
        }
        x += QStringLiteral("</cfdi:Concepto>");
    }
    x += QStringLiteral("</cfdi:Conceptos>");
    // The withheld VAT goes in a tax node of the document itself, after the concepts, and not
    // inside a concept.
    if (!doc.iva_retenido.isEmpty()) {
        x += QStringLiteral("<cfdi:Impuestos><cfdi:Retenciones><cfdi:Retencion Impuesto=\"002\" Importe=\"") +
             doc.iva_retenido + QStringLiteral("\"/></cfdi:Retenciones></cfdi:Impuestos>");
    }
    x += QStringLiteral("</cfdi:Comprobante>\n");
    return x.toUtf8();
}

QByteArray payment_xml(const std::vector<Payment>& payments, bool pagos10) {
    // Only the namespace address changes with the flag; the prefix and the Version of the Pagos
    // node stay the same.
    const QString pns =
        pagos10 ? QStringLiteral("http://www.sat.gob.mx/Pagos") : QStringLiteral("http://www.sat.gob.mx/Pagos20");
    QString x = QStringLiteral(
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" xmlns:pago20=\"") +
                pns +
                QStringLiteral(
                    "\" Version=\"4.0\" TipoDeComprobante=\"P\" Moneda=\"XXX\" Total=\"0\">"
                    "<cfdi:Complemento><pago20:Pagos Version=\"2.0\">");
    for (const Payment& p : payments) {
        x += QStringLiteral("<pago20:Pago") + attr("FechaPago", p.fecha) + attr("MonedaP", p.moneda) +
             attr("TipoCambioP", p.tipo_cambio) + QStringLiteral(">");
        for (const RelatedDoc& d : p.docs) {
            // The previous balance equals the amount paid and the remaining balance is 0, so a
            // related document is always settled in full: 580 owed, 580 paid, 0 left.
            x += QStringLiteral("<pago20:DoctoRelacionado") + attr("IdDocumento", d.uuid) +
                 attr("EquivalenciaDR", d.equivalencia) + attr("ImpSaldoAnt", d.imp_pagado) +
                 attr("ImpPagado", d.imp_pagado) + attr("ImpSaldoInsoluto", QStringLiteral("0")) + QStringLiteral(">");
            // Without this flag the whole tax node is missing, and a withheld amount set on the
            // document is not written either. With the flag and no transfers, an empty TrasladosDR
            // is still written.
            if (d.with_taxes) {
                x += QStringLiteral("<pago20:ImpuestosDR>");
                // Base and rate are fixed text here and the amount is taken as given, so it does
                // not follow from them.
                if (!d.iva_retenido.isEmpty()) {
                    x += QStringLiteral(
                             "<pago20:RetencionesDR><pago20:RetencionDR BaseDR=\"0\" ImpuestoDR=\"002\" "
                             "TipoFactorDR=\"Tasa\" TasaOCuotaDR=\"0.106667\" ImporteDR=\"") +
                         d.iva_retenido + QStringLiteral("\"/></pago20:RetencionesDR>");
                }
                x += QStringLiteral("<pago20:TrasladosDR>") +
                     transfers(d.traslados, QStringLiteral("pago20"), QStringLiteral("DR")) +
                     QStringLiteral("</pago20:TrasladosDR></pago20:ImpuestosDR>");
            }
            x += QStringLiteral("</pago20:DoctoRelacionado>");
        }
        x += QStringLiteral("</pago20:Pago>");
    }
    x += QStringLiteral("</pago20:Pagos></cfdi:Complemento></cfdi:Comprobante>\n");
    return x.toUtf8();
}

// Saves the XML and returns a matching record. The record's fields come from the arguments and are
// not read from the XML, so the caller must keep the two consistent.
diot::DiotCfdi received(const TempEnv& env, const QByteArray& xml, const QString& tipo, const QString& fecha,
                        const QString& emisor, const QString& metodo, const QString& total, const QString& receptor) {
    diot::DiotCfdi r;
    // A new identifier per call keeps file names from colliding. It is upper case without braces,
    // and it does not appear inside the XML.
    r.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    r.tipo = tipo;
    r.xml_path = env.write(QStringLiteral("xml/") + r.uuid + QStringLiteral(".xml"), xml);
    r.rfc_emisor = emisor;
    r.rfc_receptor = receptor;
    r.fecha = fecha;
    r.metodo_pago = metodo;
    r.total = *Decimal::parse(total);
    r.estado = QStringLiteral("VIGENTE");
    return r;
}

}  // namespace quillan::test
