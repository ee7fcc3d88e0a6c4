/*
 * Fills one of two fixed XML templates, chosen by version_1, with the values of a RetentionDoc.
 * The receiver element is built first, in its national or foreign form, and then goes into the
 * template as one piece together with the optional padding comment. Values are inserted as they
 * are, without XML escaping, so callers pass text that already fits an attribute.
 */
#include "support/retention_generator.h"

#include <QUuid>

namespace quillan::test {

// Stores the generated UUID in the caller's struct, so a test can look the document up afterwards
// and a second call with the same struct repeats it. The cast selects the const overload; without
// it the function would call itself forever.
QByteArray retention_xml(RetentionDoc& doc) {
    if (doc.uuid.isEmpty()) doc.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return retention_xml(static_cast<const RetentionDoc&>(doc));
}

// Cannot write back to the struct: with an empty uuid, each call draws a new one that appears only
// in the returned bytes.
QByteArray retention_xml(const RetentionDoc& d) {
    const QString uuid = d.uuid.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() : d.uuid;
    // Adds the text plus 7 bytes of comment marks, or nothing when empty. XML does not allow two
    // hyphens in a row inside a comment, so the padding must not contain them.
    const QString pad = d.padding.isEmpty() ? QString() : QStringLiteral("<!--") + d.padding + QStringLiteral("-->");
    QString xml;
    if (d.version_1) {
        const QString receptor =
            d.foreign ? QStringLiteral(
                            "<retenciones:Receptor Nacionalidad=\"Extranjero\"><retenciones:Extranjero "
                            "NumRegIdTrib=\"998877\" NomDenRazSocR=\"FOREIGN BUYER INC\"/></retenciones:Receptor>")
                      : QStringLiteral(
                            "<retenciones:Receptor Nacionalidad=\"Nacional\"><retenciones:Nacional "
                            "RFCRecep=\"%1\" NomDenRazSocR=\"JUANA PEREZ LOPEZ\"/></retenciones:Receptor>")
                            .arg(d.rfc_receptor);
        // One call with all seven arguments fills the markers in a single pass, so a percent sign
        // inside a value is not taken for another marker. The total goes into both the operation
        // and the taxed amount, which leaves the exempt amount at 0. The period is fixed at 2015
        // and does not follow fecha_exp.
        xml = QStringLiteral(
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<retenciones:Retenciones "
                  "xmlns:retenciones=\"http://www.sat.gob.mx/esquemas/retencionpago/1\" "
                  "Version=\"1.0\" NumCert=\"30001000000300023708\" FechaExp=\"%1\" CveRetenc=\"14\" "
                  "DescRetenc=\"Dividendos\">%7<retenciones:Emisor RFCEmisor=\"%2\" NomDenRazSocE=\"EMPRESA "
                  "UNO\"/>%3"
                  "<retenciones:Periodo MesIni=\"1\" MesFin=\"12\" Ejerc=\"2015\"/>"
                  "<retenciones:Totales montoTotOperacion=\"%4\" montoTotGrav=\"%4\" montoTotExent=\"0\" "
                  "montoTotRet=\"%5\"/><retenciones:Complemento><tfd:TimbreFiscalDigital "
                  "xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" version=\"1.0\" UUID=\"%6\" "
                  "FechaTimbrado=\"%1\"/></retenciones:Complemento></retenciones:Retenciones>\n")
                  .arg(d.fecha_exp, d.rfc_emisor, receptor, d.total, d.retenido, uuid, pad);
    } else {
        // The 2.0 names carry an R suffix, and the national receiver also needs a postal code. The
        // foreign branch has no marker, so rfc_receptor is not used there.
        const QString receptor =
            d.foreign ? QStringLiteral(
                            "<retenciones:Receptor NacionalidadR=\"Extranjero\"><retenciones:Extranjero "
                            "NumRegIdTribR=\"998877\" NomDenRazSocR=\"FOREIGN BUYER INC\"/></retenciones:Receptor>")
                      : QStringLiteral(
                            "<retenciones:Receptor NacionalidadR=\"Nacional\"><retenciones:Nacional "
                            "RfcR=\"%1\" NomDenRazSocR=\"JUANA PEREZ LOPEZ\" DomicilioFiscalR=\"03100\"/>"
                            "</retenciones:Receptor>")
                            .arg(d.rfc_receptor);
        // The single tax row repeats the totals: with the defaults, BaseRet is 5000.00 and
        // MontoRet 50.00, equal to MontoTotOperacion and MontoTotRet. A change to one must keep
        // the other in step.
        xml = QStringLiteral(
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<retenciones:Retenciones "
                  "xmlns:retenciones=\"http://www.sat.gob.mx/esquemas/retencionpago/2\" "
                  "Version=\"2.0\" NoCertificado=\"30001000000500000003\" FechaExp=\"%1\" "
                  "LugarExpRetenc=\"06600\" "
                  "CveRetenc=\"16\" DescRetenc=\"Intereses\">%7<retenciones:Emisor RfcE=\"%2\" "
                  "NomDenRazSocE=\"EMPRESA EJEMPLO\" RegimenFiscalE=\"601\"/>%3"
                  "<retenciones:Periodo MesIni=\"01\" MesFin=\"12\" Ejercicio=\"2024\"/>"
                  "<retenciones:Totales MontoTotOperacion=\"%4\" MontoTotGrav=\"%4\" MontoTotExent=\"0.00\" "
                  "MontoTotRet=\"%5\"><retenciones:ImpRetenidos BaseRet=\"%4\" ImpuestoRet=\"001\" "
                  "MontoRet=\"%5\" "
                  "TipoPagoRet=\"01\"/></retenciones:Totales><retenciones:Complemento><tfd:TimbreFiscalDigital "
                  "xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" Version=\"1.1\" UUID=\"%6\" "
                  "FechaTimbrado=\"%1\" RfcProvCertif=\"AAA010101AAA\"/></retenciones:Complemento>"
                  "</retenciones:Retenciones>\n")
                  .arg(d.fecha_exp, d.rfc_emisor, receptor, d.total, d.retenido, uuid, pad);
    }
    return xml.toUtf8();
}

}  // namespace quillan::test
