// The HTML of the printed rendering: six blocks, every text from the XML escaped.
#include <QUrl>

#include "reports/cfdi_pdf.h"

namespace quillan::reports {

namespace {

// Turns &, <, > and double quotes into entities, so a name such as "A & B <C>" prints as written
// instead of being read as markup. Single quotes are left alone, so an attribute that takes an
// escaped value must be written in double quotes, as src is in stamp_block. Escape each value
// once: a second pass would print the entities themselves.
QString esc(const QString& text) { return text.toHtmlEscaped(); }

// The label goes in as HTML, unescaped. Callers pass fixed text or something already escaped, as
// summary_block does with the total.
QString b(const QString& label) { return QStringLiteral("<b>") + label + QStringLiteral("</b>"); }

// "<b>Label</b> value<br>"; labels are our own texts, values come from the XML.
QString line(const QString& label, const QString& value) {
    // An empty value still prints its label, so the number of lines in a block doesn't depend on
    // the data.
    return b(label) + QLatin1Char(' ') + esc(value) + QStringLiteral("<br>");
}

// The class names here are matched by the class attributes written in the blocks below, so a class
// must be renamed in both places or its text falls back to the body style.
const QString STYLE = QStringLiteral(
    "@page { size: A4; margin: 10mm; }\n"
    "body { font-family: Arial; font-size: 7.6pt; color: #111; }\n"
    "table { width: 100%; border-collapse: collapse; }\n"
    "td, th { vertical-align: top; padding: 2px 3px; }\n"
    "b { font-weight: bold; }\n"
    ".section { font-size: 11pt; font-weight: bold; margin-top: 7px; margin-bottom: 4px; }\n"
    "table.concepts th { background-color: #c9c9c9; }\n"
    "table.concepts th, table.concepts td { border: 1px solid #222; padding: 3px; font-size: 6.6pt; }\n"
    ".seal { font-size: 5.5pt; word-break: break-all; }\n"
    ".small td { font-size: 6.6pt; }\n"
    ".footer { font-size: 7pt; font-weight: bold; text-align: center; margin-top: 20px; }\n"
    ".page { font-size: 6.5pt; text-align: right; }\n");

// Two columns of half the width. Catalogue functions return an unlisted code unchanged, so their
// result can be raw XML text; it goes through line() and is escaped like the rest.
QString header_block(const CfdiPdfData& d) {
    QString left = line(QStringLiteral("RFC emisor:"), d.rfc_emisor) +
                   line(QStringLiteral("Nombre emisor:"), d.nombre_emisor) +
                   line(QStringLiteral("RFC receptor:"), d.rfc_receptor) +
                   line(QStringLiteral("Nombre receptor:"), d.nombre_receptor) +
                   line(QStringLiteral("Código postal del receptor:"), d.domicilio_receptor) +
                   line(QStringLiteral("Régimen fiscal receptor:"), regimen_fiscal_text(d.regimen_receptor)) +
                   line(QStringLiteral("Uso CFDI:"), uso_cfdi_text(d.uso_cfdi));
    // Only "01" is put into words; another code, say "02", prints as the code, and a missing one
    // leaves the label alone.
    const QString exportacion = d.exportacion == QStringLiteral("01") ? QStringLiteral("No aplica") : d.exportacion;
    // The date line is put together by hand because line() would escape the "&nbsp;" between
    // postal code and date and print it literally.
    QString right = line(QStringLiteral("Folio fiscal:"), d.uuid) +
                    line(QStringLiteral("No. de serie del CSD:"), d.no_certificado) +
                    b(QStringLiteral("Código postal, fecha y hora de emisión:")) + QLatin1Char(' ') +
                    esc(d.lugar_expedicion) + QStringLiteral("&nbsp;") + esc(d.fecha) + QStringLiteral("<br>") +
                    line(QStringLiteral("Efecto de comprobante:"), tipo_comprobante_text(d.tipo_comprobante)) +
                    line(QStringLiteral("Régimen fiscal:"), regimen_fiscal_text(d.regimen_emisor)) +
                    line(QStringLiteral("Exportación:"), exportacion);
    return QStringLiteral(
               "<table width=\"100%\" cellspacing=\"0\"><tr>"
               "<td width=\"50%\" valign=\"top\">") +
           left + QStringLiteral("</td><td width=\"50%\" valign=\"top\">") + right +
           QStringLiteral("</td></tr></table>\n");
}

// One line per tax, its fields in the order of the heading that concept_rows prints above them.
// For example, a 16% transfer reads: IVA, Traslado, Base 100.000000, Tasa, 16.0000%, 16.000000.
// Without taxes the result is empty and the heading stands alone.
QString tax_lines(const std::vector<PdfTaxLine>& taxes) {
    // HTML collapses ordinary blanks, so the non-breaking one keeps the gap visible. Since this is
    // markup, the fields are escaped one by one and never the joined line.
    const QString sep = QStringLiteral(" &nbsp; ");
    QStringList lines;
    for (const PdfTaxLine& t : taxes) {
        lines << esc(t.impuesto) + sep + esc(t.kind) + sep + QStringLiteral("Base ") + esc(t.base) + sep +
                     esc(t.tipo_factor) + sep + esc(t.rate) + sep + esc(t.importe);
    }
    return lines.join(QStringLiteral("<br>"));
}

// Each concept takes two table rows: nine cells of data, then description and taxes side by side.
// The amounts are escaped but not formatted here, so they show the decimals they already have in
// PdfConcept.
QString concept_rows(const PdfConcept& c) {
    // "02" and "03" share one text; other codes are printed as they came.
    const bool objeto = c.objeto_imp == QStringLiteral("02") || c.objeto_imp == QStringLiteral("03");
    const QString td = QStringLiteral("<td valign=\"top\">");
    const QString td_center = QStringLiteral("<td valign=\"top\" align=\"center\">");
    const QString td_right = QStringLiteral("<td valign=\"top\" align=\"right\">");
    const QString end = QStringLiteral("</td>");
    // The cells follow the order of the headers in concepts_block; moving one means moving the
    // other.
    QString rows =
        QStringLiteral("<tr>") + td + esc(c.clave_prod_serv) + end + td + esc(c.no_identificacion) + end + td_center +
        esc(c.cantidad) + end + td + esc(c.clave_unidad) + end + td + esc(c.unidad) + end + td_right +
        esc(c.valor_unitario) + end + td_right + esc(c.importe) + end + td_right + esc(c.descuento) + end + td +
        (objeto ? QStringLiteral("Sí objeto de impuesto.") : esc(c.objeto_imp)) + end + QStringLiteral("</tr>\n");
    // The spans, 5 + 4, must add up to the nine columns of the row above.
    rows += QStringLiteral("<tr><td colspan=\"5\" valign=\"top\">") + b(QStringLiteral("Descripción")) +
            QStringLiteral("<br>") + esc(c.descripcion) + QStringLiteral("</td><td colspan=\"4\" valign=\"top\">") +
            b(QStringLiteral("Impuesto / Tipo / Base / Factor / Tasa o Cuota / Importe")) + QStringLiteral("<br>") +
            tax_lines(c.taxes) + QStringLiteral("</td></tr>\n");
    return rows;
}

QString concepts_block(const CfdiPdfData& d) {
    // Nine headers set the column count on which the spans of 9, 5 + 4 and 4 + 5 in this table
    // rest. Adding a column means changing them all, along with the cells of concept_rows.
    static const QStringList headers = {QStringLiteral("Clave del producto y/o servicio"),
                                        QStringLiteral("No. identificación"),
                                        QStringLiteral("Cantidad"),
                                        QStringLiteral("Clave de unidad"),
                                        QStringLiteral("Unidad"),
                                        QStringLiteral("Valor unitario"),
                                        QStringLiteral("Importe"),
                                        QStringLiteral("Descuento"),
                                        QStringLiteral("Objeto impuesto")};
    QString html = QStringLiteral(
        "<p class=\"section\">Conceptos</p>\n"
        "<table class=\"concepts\" width=\"100%\" cellspacing=\"0\" cellpadding=\"3\">"
        "<tr>");
    for (const QString& h : headers) html += QStringLiteral("<th bgcolor=\"#c9c9c9\">") + h + QStringLiteral("</th>");
    html += QStringLiteral("</tr>\n");
    // A single row across the table stands in for the missing concepts; the loop below then adds
    // nothing.
    if (d.concepts.empty()) {
        html += QStringLiteral("<tr><td colspan=\"9\" align=\"center\">Sin conceptos.</td></tr>\n");
    }
    for (const PdfConcept& c : d.concepts) html += concept_rows(c);
    html += QStringLiteral("<tr><td colspan=\"4\">") + b(QStringLiteral("Número de pedimento")) +
            QStringLiteral("</td><td colspan=\"5\">") + b(QStringLiteral("Número de cuenta predial")) +
            QStringLiteral("</td></tr>\n</table>\n");
    return html;
}

// All four arguments are inserted as HTML, so the caller escapes them. An empty name or rate still
// gets its cell, which keeps the amounts aligned in the fourth column.
QString amount_row(const QString& label, const QString& name, const QString& rate, const QString& amount) {
    return QStringLiteral("<tr><td>") + label + QStringLiteral("</td><td>") + name + QStringLiteral("</td><td>") +
           rate + QStringLiteral("</td><td align=\"right\">") + amount + QStringLiteral("</td></tr>\n");
}

// Nothing is added up here: subtotal and total are formatted as read from the XML, and the tax
// lines between them come from data.summary. The printed figures are therefore not checked against
// each other.
QString summary_block(const CfdiPdfData& d) {
    QString left = line(QStringLiteral("Moneda:"), moneda_text(d.moneda)) +
                   line(QStringLiteral("Forma de pago:"), forma_pago_text(d.forma_pago)) +
                   line(QStringLiteral("Método de pago:"), metodo_pago_text(d.metodo_pago));
    QString right = QStringLiteral("<table width=\"100%\" cellspacing=\"0\">\n") +
                    amount_row(b(QStringLiteral("Subtotal")), QString(), QString(), esc(pdf_money(d.subtotal)));
    for (const PdfSummaryLine& s : d.summary) {
        right += amount_row(b(s.label), esc(s.name), esc(s.rate), esc(pdf_money(s.amount)));
    }
    // The amount is escaped before b() wraps it; the other way round the bold tags would be
    // printed as text.
    right += amount_row(b(QStringLiteral("Total")), QString(), QString(), b(esc(pdf_money(d.total)))) +
             QStringLiteral("</table>");
    return QStringLiteral(
               "<table width=\"100%\" cellspacing=\"0\" style=\"margin-top: 8px;\"><tr>"
               "<td width=\"50%\" valign=\"top\">") +
           left + QStringLiteral("</td><td width=\"50%\" valign=\"top\">") + right +
           QStringLiteral("</td></tr></table>\n");
}

// A seal is one long run without blanks, so it takes the "seal" class for its small type and its
// breaks inside a word. The zero margins keep each heading next to its seal.
QString seals_block(const CfdiPdfData& d) {
    return QStringLiteral(
               "<p style=\"margin-top: 9px; margin-bottom: 0px;\"><b>Sello digital del CFDI:</b></p>\n"
               "<p class=\"seal\" style=\"margin-top: 0px;\">") +
           esc(d.sello) +
           QStringLiteral(
               "</p>\n<p style=\"margin-top: 6px; margin-bottom: 0px;\"><b>Sello digital del SAT:</b></p>\n"
               "<p class=\"seal\" style=\"margin-top: 0px;\">") +
           esc(d.sello_sat) + QStringLiteral("</p>\n");
}

// An empty path means prepare_cfdi_pdf could not write the image, and a text takes its place.
// Otherwise only the path is put in the HTML, so the PNG must still exist when print_pdf lays the
// document out.
QString stamp_block(const CfdiPdfData& d, const QString& qr_image) {
    // The path becomes a file URL, then is escaped for the attribute. The fixed size scales the
    // picture down: a symbol of 29 modules is saved as (29 + 8) * 8 = 296 pixels a side and shown
    // at 125.
    const QString qr = qr_image.isEmpty()
                           ? QStringLiteral("QR no disponible")
                           : QStringLiteral("<img src=\"") + esc(QUrl::fromLocalFile(qr_image).toString()) +
                                 QStringLiteral("\" width=\"125\" height=\"125\">");
    const QString info = QStringLiteral(
                             "<table class=\"small\" width=\"100%\" cellspacing=\"0\" "
                             "style=\"margin-top: 4px;\">\n") +
                         QStringLiteral("<tr><td>") + b(QStringLiteral("RFC del proveedor de certificación:")) +
                         QStringLiteral("</td><td>") + esc(d.rfc_prov_certif) + QStringLiteral("</td></tr>\n") +
                         QStringLiteral("<tr><td>") + b(QStringLiteral("Fecha y hora de certificación:")) +
                         QStringLiteral("</td><td>") + esc(d.fecha_timbrado) + QStringLiteral("</td></tr>\n") +
                         QStringLiteral("<tr><td>") + b(QStringLiteral("No. de serie del certificado SAT")) +
                         QStringLiteral("</td><td>") + esc(d.no_certificado_sat) + QStringLiteral("</td></tr>\n") +
                         QStringLiteral("</table>");
    // The chain is escaped as a whole after it is joined, which leaves its "|" separators
    // untouched. Without a stamp it is empty and its heading stays.
    return QStringLiteral(
               "<table width=\"100%\" cellspacing=\"0\" style=\"margin-top: 7px;\"><tr>"
               "<td width=\"20%\" valign=\"top\">") +
           qr + QStringLiteral("</td><td width=\"80%\" valign=\"top\">") +
           b(QStringLiteral("Cadena Original del complemento de certificación digital del SAT:")) +
           QStringLiteral("<br><span class=\"seal\">") + esc(original_chain(d)) + QStringLiteral("</span>\n") + info +
           QStringLiteral("</td></tr></table>\n");
}

}  // namespace

// Joins the blocks in reading order, with no escaping of its own because each returns finished
// HTML. QTextDocument reads the result in print_pdf and supports only a subset of HTML and CSS, so
// columns are made with tables and width attributes; check new markup against that subset, not in
// a browser.
QString cfdi_pdf_html(const CfdiPdfData& d, const QString& qr_image) {
    return QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<style>\n") + STYLE +
           QStringLiteral("</style></head>\n<body>\n") + header_block(d) + concepts_block(d) + summary_block(d) +
           seals_block(d) + stamp_block(d, qr_image) +
           QStringLiteral(
               "<p class=\"footer\">Este documento es una representación impresa de un CFDI</p>\n"
               "<p class=\"page\">Página 1 de 1</p>\n</body></html>\n");
}

}  // namespace quillan::reports
