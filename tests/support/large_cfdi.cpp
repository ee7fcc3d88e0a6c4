/*
 * Builds an invoice whose byte length is exact: it measures the fixed parts, works out how many
 * equal-length concepts fit, and pads the addenda's attribute value with the bytes left over.
 * Lengths are measured after conversion to UTF-8, since accented letters take two bytes there. A
 * size too small for the fixed parts plus long_value throws, as does a final length that differs
 * from the one asked for.
 */
#include "support/large_cfdi.h"

#include <stdexcept>

namespace quillan::test {

LargeCfdi large_cfdi(qsizetype size, qsizetype long_value, const QString& emisor, const QString& receptor,
                     const QString& uuid) {
    // The number is zero-padded to seven digits, so concepts 1 and 43210 have the same length and
    // one measurement serves for them all.
    const auto concept_text = [](int n) {
        return QStringLiteral(
                   "<cfdi:Concepto ClaveProdServ=\"01010101\" NoIdentificacion=\"ART-%1\" Cantidad=\"1\" "
                   "ClaveUnidad=\"H87\" Unidad=\"Pieza\" Descripcion=\"Artículo de catálogo número %1, "
                   "pieza de repuesto para mantenimiento\" ValorUnitario=\"1.00\" Importe=\"1.00\" "
                   "ObjetoImp=\"01\"/>")
            .arg(n, 7, 10, QLatin1Char('0'))
            .toUtf8();
    };
    const qsizetype concept_bytes = concept_text(0).size();
    const auto head = [&](int count) {
        return QStringLiteral(
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" Version=\"4.0\" "
                   "Fecha=\"2024-05-02T09:15:00\" SubTotal=\"%1.00\" Moneda=\"MXN\" Total=\"%1.00\" "
                   "TipoDeComprobante=\"I\" Exportacion=\"01\" LugarExpedicion=\"06000\">"
                   "<cfdi:Emisor Rfc=\"%2\" Nombre=\"Refacciones del Bajío\" RegimenFiscal=\"601\"/>"
                   "<cfdi:Receptor Rfc=\"%3\" Nombre=\"Mantenimiento Peñasco\" UsoCFDI=\"G03\"/>"
                   "<cfdi:Conceptos>")
            .arg(count)
            .arg(emisor, receptor)
            .toUtf8();
    };
    const QByteArray middle = QStringLiteral(
                                  "</cfdi:Conceptos><cfdi:Complemento><tfd:TimbreFiscalDigital "
                                  "xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" Version=\"1.1\" UUID=\"%1\" "
                                  "FechaTimbrado=\"2024-05-02T09:16:00\"/></cfdi:Complemento><cfdi:Addenda>"
                                  "<ad:Nota xmlns:ad=\"urn:ejemplo:addenda\" Texto=\"")
                                  .arg(uuid)
                                  .toUtf8();
    const QByteArray tail = "\"/></cfdi:Addenda></cfdi:Comprobante>\n";

    // This estimate takes the head with a one-digit count. A count of 12345 has four more digits,
    // written in both SubTotal and Total, so the real head is 8 bytes longer; the loop then drops
    // a concept if those bytes would push the filler below long_value.
    int count = static_cast<int>((size - head(0).size() - middle.size() - tail.size() - long_value) / concept_bytes);
    qsizetype rest = -1;
    for (; count >= 0; --count) {
        rest = size - head(count).size() - middle.size() - tail.size() - count * concept_bytes;
        if (rest >= long_value) break;
    }
    if (count < 0 || rest < 0) throw std::invalid_argument("large_cfdi: size too small");

    LargeCfdi out;
    out.xml.reserve(size);
    out.xml += head(count);
    for (int n = 1; n <= count; ++n) out.xml += concept_text(n);
    out.xml += middle;
    QByteArray filler;
    filler.reserve(rest);
    static const char words[] = "Entrega en almacén central, horario de 8 a 17 h. ";
    while (filler.size() < rest) filler += words;
    // From here on bytes are overwritten, not removed, so the filler keeps its length of rest.
    filler.truncate(rest);
    // A cut in the middle of "é" would leave a broken UTF-8 sequence at the end.
    while (!filler.isEmpty() && (static_cast<unsigned char>(filler.back()) & 0x80) != 0) filler.back() = '.';
    out.xml += filler;
    out.xml += tail;
    if (out.xml.size() != size) throw std::logic_error("large_cfdi: size mismatch");
    // The XML carries the UUID as the caller wrote it; only this copy is upper-cased.
    out.uuid = uuid.toUpper();
    out.concepts = count;
    out.total = QStringLiteral("%1.00").arg(count);
    return out;
}

}  // namespace quillan::test
