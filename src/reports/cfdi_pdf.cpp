// Reading a CFDI for its printed rendering: catalogues, number formats and the document's content.
#include "reports/cfdi_pdf.h"

#include <QDir>
#include <QHash>
#include <string_view>

#include "core/config.h"
#include "xml/reader.h"

namespace quillan::reports {

namespace {

using Catalogue = QHash<QString, QString>;

// A code the catalogue doesn't list comes back unchanged, so the printout shows the raw code
// instead of a blank. The match is exact, including case: "g03" is not "G03".
QString lookup(const Catalogue& catalogue, const QString& code) {
    auto it = catalogue.constFind(code);
    return it == catalogue.constEnd() ? code : it.value();
}

// "1234567.5" with scale 2 → "1,234,567.50".
QString grouped(const Decimal& value, int decimals) {
    // Rounding comes before grouping, because it can add a digit: with scale 2, 999.995 becomes
    // "1000.00" and only then "1,000.00".
    QString fixed = value.to_text(decimals, Decimal::Rounding::HalfUp);
    QString sign;
    // The sign must come off first, or the loop below would count it as a digit and turn "-123.00"
    // into "-,123.00".
    if (fixed.startsWith(QLatin1Char('-'))) {
        sign = QStringLiteral("-");
        fixed.remove(0, 1);
    }
    // Without a point the whole text is the integer part. Otherwise the fraction keeps its point,
    // so the parts can simply be joined at the end.
    const qsizetype dot = fixed.indexOf(QLatin1Char('.'));
    QString whole = dot < 0 ? fixed : fixed.left(dot);
    const QString fraction = dot < 0 ? QString() : fixed.mid(dot);
    // Going from right to left, an inserted comma doesn't shift the positions still to come:
    // "1234567" takes one at 4, then one at 1. Stopping above 0 keeps "123" from becoming ",123".
    // Only the copy gets commas; the zero test below still parses plain digits.
    for (qsizetype i = whole.size() - 3; i > 0; i -= 3) whole.insert(i, QLatin1Char(','));
    // A value that rounds to zero prints without a sign.
    if (!sign.isEmpty() && Decimal::parse(fixed).value_or(Decimal()).is_zero()) sign.clear();
    return sign + whole + fraction;
}

bool named(const xml::Element& e, std::string_view local) { return e.local_name() == local; }

// The first element below `top` with this local name, whatever its namespace.
xml::Element first_named(const xml::Element& top, std::string_view local) {
    // Stays empty when nothing matches. read_cfdi_pdf_data reads attributes from the result
    // without testing it, so an empty element has to remain readable.
    xml::Element found;
    // The visit isn't cut short at a match; the test on `found` is what keeps later matches from
    // replacing the first.
    top.for_each_descendant([&](const xml::Element& e) {
        if (!found && named(e, local)) found = e;
    });
    return found;
}

PdfTaxLine tax_line(const xml::Element& e, const QString& kind) {
    PdfTaxLine line;
    line.impuesto = impuesto_text(e.attribute("Impuesto"));
    line.kind = kind;
    line.base = pdf_quantity(e.attribute("Base"), 6);
    // Must be set before the rate, which falls back to it when the element has no TasaOCuota.
    line.tipo_factor = e.attribute("TipoFactor");
    line.rate = rate_text(e.attribute("TasaOCuota"), line.tipo_factor);
    line.importe = pdf_quantity(e.attribute("Importe"), 6);
    return line;
}

PdfConcept read_concept(const xml::Element& c) {
    PdfConcept item;
    item.clave_prod_serv = c.attribute("ClaveProdServ");
    item.no_identificacion = c.attribute("NoIdentificacion");
    // Quantity and unit price print with two decimals, the amounts with six: "10.5" here gives
    // "10.50", as an importe "10.500000".
    item.cantidad = pdf_quantity(c.attribute("Cantidad"), 2);
    item.clave_unidad = c.attribute("ClaveUnidad");
    item.unidad = c.attribute("Unidad");
    item.valor_unitario = pdf_quantity(c.attribute("ValorUnitario"), 2);
    item.importe = pdf_quantity(c.attribute("Importe"), 6);
    // Set only when the attribute is present, so a concept without a discount stays distinct from
    // one that states "0", which prints as "0.000000".
    if (c.has_attribute("Descuento")) item.descuento = pdf_quantity(c.attribute("Descuento"), 6);
    item.objeto_imp = c.attribute("ObjetoImp");
    item.descripcion = c.attribute("Descripcion");
    // The search starts at the concept, so taxes declared elsewhere in the document don't get in.
    // Both kinds share one list, in the order they are visited.
    c.for_each_descendant([&](const xml::Element& e) {
        if (named(e, "Traslado")) item.taxes.push_back(tax_line(e, QStringLiteral("Traslado")));
        if (named(e, "Retencion")) item.taxes.push_back(tax_line(e, QStringLiteral("Retención")));
    });
    return item;
}

}  // namespace

QString regimen_fiscal_text(const QString& code) {
    // Built on the first call and kept for the later ones; this holds for each catalogue below.
    static const Catalogue catalogue = {
        {QStringLiteral("601"), QStringLiteral("General de Ley Personas Morales")},
        {QStringLiteral("603"), QStringLiteral("Personas Morales con Fines no Lucrativos")},
        {QStringLiteral("605"), QStringLiteral("Sueldos y Salarios e Ingresos Asimilados a Salarios")},
        {QStringLiteral("606"), QStringLiteral("Arrendamiento")},
        {QStringLiteral("612"), QStringLiteral("Personas Físicas con Actividades Empresariales y Profesionales")},
        {QStringLiteral("621"), QStringLiteral("Incorporación Fiscal")},
        {QStringLiteral("625"), QStringLiteral("Régimen de las Actividades Empresariales con ingresos a través de "
                                               "Plataformas Tecnológicas")},
        {QStringLiteral("626"), QStringLiteral("Régimen Simplificado de Confianza")},
    };
    return lookup(catalogue, code);
}

QString uso_cfdi_text(const QString& code) {
    static const Catalogue catalogue = {
        {QStringLiteral("G01"), QStringLiteral("Adquisición de mercancías.")},
        {QStringLiteral("G02"), QStringLiteral("Devoluciones, descuentos o bonificaciones.")},
        {QStringLiteral("G03"), QStringLiteral("Gastos en general.")},
        {QStringLiteral("S01"), QStringLiteral("Sin efectos fiscales.")},
        {QStringLiteral("CP01"), QStringLiteral("Pagos")},
        {QStringLiteral("CN01"), QStringLiteral("Nómina")},
    };
    return lookup(catalogue, code);
}

// Codes are compared as text, so the leading zero counts: "1" is not found and prints as "1".
QString forma_pago_text(const QString& code) {
    static const Catalogue catalogue = {
        {QStringLiteral("01"), QStringLiteral("Efectivo")},
        {QStringLiteral("02"), QStringLiteral("Cheque nominativo")},
        {QStringLiteral("03"), QStringLiteral("Transferencia electrónica de fondos (incluye SPEI)")},
        {QStringLiteral("04"), QStringLiteral("Tarjeta de crédito")},
        {QStringLiteral("28"), QStringLiteral("Tarjeta de débito")},
        {QStringLiteral("99"), QStringLiteral("Por definir")},
    };
    return lookup(catalogue, code);
}

QString metodo_pago_text(const QString& code) {
    static const Catalogue catalogue = {
        {QStringLiteral("PUE"), QStringLiteral("Pago en una sola exhibición")},
        {QStringLiteral("PPD"), QStringLiteral("Pago en parcialidades o diferido")},
    };
    return lookup(catalogue, code);
}

QString tipo_comprobante_text(const QString& code) {
    static const Catalogue catalogue = {
        {QStringLiteral("I"), QStringLiteral("Ingreso")},  {QStringLiteral("E"), QStringLiteral("Egreso")},
        {QStringLiteral("T"), QStringLiteral("Traslado")}, {QStringLiteral("P"), QStringLiteral("Pago")},
        {QStringLiteral("N"), QStringLiteral("Nómina")},
    };
    return lookup(catalogue, code);
}

QString moneda_text(const QString& code) {
    static const Catalogue catalogue = {
        {QStringLiteral("MXN"), QStringLiteral("Peso Mexicano")},
        {QStringLiteral("USD"), QStringLiteral("Dólar estadounidense")},
        {QStringLiteral("XXX"),
         QStringLiteral("Los códigos asignados para transacciones en que intervenga ninguna moneda")},
    };
    return lookup(catalogue, code);
}

// Names the tax of a concept's tax line. tax_summary writes "IVA", "IEPS" and "ISR" itself, so a
// changed name has to be changed there too.
QString impuesto_text(const QString& code) {
    static const Catalogue catalogue = {
        {QStringLiteral("001"), QStringLiteral("ISR")},
        {QStringLiteral("002"), QStringLiteral("IVA")},
        {QStringLiteral("003"), QStringLiteral("IEPS")},
    };
    return lookup(catalogue, code);
}

// The currency sign goes before the minus: -5 prints as "$ -5.00".
QString pdf_money(const Decimal& value) { return QStringLiteral("$ ") + grouped(value, 2); }

// Text that isn't a number is replaced by a default Decimal, whereas pdf_quantity would print the
// text itself.
QString pdf_money(const QString& value) { return pdf_money(Decimal::parse(value).value_or(Decimal())); }

QString pdf_quantity(const QString& value, int decimals) {
    const auto number = Decimal::parse(value);
    // Unreadable or missing values pass through as they are, so the printout shows what the XML
    // says.
    return number ? grouped(*number, decimals) : value;
}

QString rate_text(const QString& tasa_o_cuota, const QString& tipo_factor) {
    // Without a rate, as for an exempt tax, the factor type takes its place, for example "Exento".
    if (tasa_o_cuota.trimmed().isEmpty()) return tipo_factor;
    const auto rate = Decimal::parse(tasa_o_cuota);
    if (!rate) return tasa_o_cuota;
    // The XML states the rate as a fraction: "0.160000" times 100 prints as "16.0000%".
    return (*rate * Decimal(100)).to_text(4, Decimal::Rounding::HalfUp) + QLatin1Char('%');
}

std::vector<PdfSummaryLine> tax_summary(const CfdiRow& row) {
    const QString transferred = QStringLiteral("Impuestos trasladados");
    const QString withheld = QStringLiteral("Impuestos retenidos");
    // This order is the order of the result. The amounts come from the row, not from the XML, and
    // the entries with an empty rate have no single rate to show.
    const std::vector<PdfSummaryLine> candidates = {
        {transferred, QStringLiteral("IVA"), QStringLiteral("16.00%"), row.iva_16},
        {transferred, QStringLiteral("IVA"), QStringLiteral("8.00%"), row.iva_8},
        {transferred, QStringLiteral("IVA"), QStringLiteral("0.00%"), row.iva_0},
        {transferred, QStringLiteral("IEPS"), QString(), row.ieps},
        {withheld, QStringLiteral("IVA"), QString(), row.iva_retenido},
        {withheld, QStringLiteral("ISR"), QString(), row.isr_retenido},
    };
    std::vector<PdfSummaryLine> lines;
    for (const auto& line : candidates) {
        // Only zero is left out; a negative amount keeps its line. With just iva_16 and
        // isr_retenido set, the result is two lines, the transferred one first.
        if (!line.amount.is_zero()) lines.push_back(line);
    }
    return lines;
}

CfdiPdfData read_cfdi_pdf_data(const QByteArray& xml_bytes, const CfdiRow& row) {
    const xml::Document doc = xml::Document::parse(xml_bytes);
    const xml::Element root = doc.root();
    // The first match in visiting order wins, so an element of the same name that comes later,
    // such as one inside a complement, is not taken.
    const xml::Element emisor = first_named(root, "Emisor");
    const xml::Element receptor = first_named(root, "Receptor");
    const xml::Element timbre = first_named(root, "TimbreFiscalDigital");

    CfdiPdfData d;
    d.rfc_emisor = emisor.attribute("Rfc");
    d.nombre_emisor = emisor.attribute("Nombre");
    d.regimen_emisor = emisor.attribute("RegimenFiscal");
    d.rfc_receptor = receptor.attribute("Rfc");
    d.nombre_receptor = receptor.attribute("Nombre");
    d.domicilio_receptor = receptor.attribute("DomicilioFiscalReceptor");
    d.regimen_receptor = receptor.attribute("RegimenFiscalReceptor");
    d.uso_cfdi = receptor.attribute("UsoCFDI");

    d.no_certificado = root.attribute("NoCertificado");
    d.lugar_expedicion = root.attribute("LugarExpedicion");
    d.fecha = root.attribute("Fecha");
    d.tipo_comprobante = root.attribute("TipoDeComprobante");
    d.exportacion = root.attribute("Exportacion");
    d.moneda = root.attribute("Moneda");
    d.forma_pago = root.attribute("FormaPago");
    d.metodo_pago = root.attribute("MetodoPago");
    // Amounts stay as the XML's own text here; parsing is left to whoever uses them, as qr_text
    // does with the total.
    d.subtotal = root.attribute("SubTotal");
    d.total = root.attribute("Total");
    d.sello = root.attribute("Sello");

    // Matches at any depth and in any namespace, as first_named does, but takes each match instead
    // of the first.
    root.for_each_descendant([&](const xml::Element& e) {
        if (named(e, "Concepto")) d.concepts.push_back(read_concept(e));
    });
    d.summary = tax_summary(row);

    // This flag, not the fields below, tells whether the document is stamped: the uuid and the
    // version get a value even without a stamp.
    d.has_stamp = static_cast<bool>(timbre);
    d.sello_sat = timbre.attribute("SelloSAT");
    d.no_certificado_sat = timbre.attribute("NoCertificadoSAT");
    d.fecha_timbrado = timbre.attribute("FechaTimbrado");
    d.rfc_prov_certif = timbre.attribute("RfcProvCertif");
    d.uuid = timbre.attribute("UUID");
    // The row's uuid stands in when the stamp is missing or has none, so the file names and the QR
    // text can still identify the document.
    if (d.uuid.isEmpty()) d.uuid = row.uuid;
    d.version_timbre = timbre.has_attribute("Version") ? timbre.attribute("Version") : QStringLiteral("1.1");
    return d;
}

QString original_chain(const CfdiPdfData& d) {
    // An unstamped document gives an empty string rather than a row of bars around missing values.
    if (!d.has_stamp) return QString();
    const QChar bar = QLatin1Char('|');
    // The order of the fields is part of the format: "||1.1|uuid|date|RFC|seal|certificate||". An
    // empty field still keeps its place between two bars.
    return QStringLiteral("||") + d.version_timbre + bar + d.uuid + bar + d.fecha_timbrado + bar + d.rfc_prov_certif +
           bar + d.sello + bar + d.no_certificado_sat + QStringLiteral("||");
}

QString qr_text(const CfdiPdfData& d) {
    // An "&" inside an RFC would cut the query short; the verification page expects it as "&amp;".
    const auto rfc = [](const QString& value) {
        return QString(value).replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    };
    // Not taken from pdf_money: the query needs plain digits with six decimals and no commas, so
    // "1234.5" becomes "1234.500000".
    const Decimal total = Decimal::parse(d.total).value_or(Decimal());
    // The last parameter takes the final eight characters of the issuer's seal, or all of it when
    // it is shorter.
    return QStringLiteral("https://verificacfdi.facturaelectronica.sat.gob.mx/default.aspx") + QStringLiteral("?id=") +
           d.uuid + QStringLiteral("&re=") + rfc(d.rfc_emisor) + QStringLiteral("&rr=") + rfc(d.rfc_receptor) +
           QStringLiteral("&tt=") + total.to_text(6, Decimal::Rounding::HalfUp) + QStringLiteral("&fe=") +
           d.sello.right(8);
}

QString safe_uuid(const QString& uuid) {
    // Documents without a uuid share this name, and so the same paths: "QR_CFDI.png" and
    // "CFDI_CFDI.pdf".
    if (uuid.isEmpty()) return QStringLiteral("CFDI");
    QString out;
    out.reserve(uuid.size());
    // One "_" per character, also for characters written as two UTF-16 units.
    for (const char32_t u : uuid.toUcs4()) {
        // Only ASCII letters, digits, "_" and "-" stay, so no path separator or dot gets into a
        // file name: "../a" becomes "___a". Two different inputs can therefore give the same name.
        const bool keep =
            (u >= U'A' && u <= U'Z') || (u >= U'a' && u <= U'z') || (u >= U'0' && u <= U'9') || u == U'_' || u == U'-';
        // The narrowing cast loses nothing, since the characters kept are all ASCII.
        out += keep ? QChar(static_cast<char16_t>(u)) : QLatin1Char('_');
    }
    return out;
}

// Builds the path only; nothing is created. The same uuid gives the same path as long as the
// configured folder stays the same.
QString qr_png_path(const QString& uuid) {
    return QDir(config::qr_temp_dir()).filePath(QStringLiteral("QR_") + safe_uuid(uuid) + QStringLiteral(".png"));
}

// Doesn't look whether a file of that name exists already; that is left to the caller.
QString proposed_pdf_path(const QString& uuid) {
    return QDir(config::export_dir()).filePath(QStringLiteral("CFDI_") + safe_uuid(uuid) + QStringLiteral(".pdf"));
}

// Accepts the extension in any case, so "a.PDF" stays as it is. Another extension is kept and
// added to: "a.txt" becomes "a.txt.pdf".
QString with_pdf_extension(const QString& path) {
    return path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive) ? path : path + QStringLiteral(".pdf");
}

}  // namespace quillan::reports
