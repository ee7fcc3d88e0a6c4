// The printed rendering of a CFDI: formats, catalogues, what is read from real XML, the HTML, and a real
// PDF read back with poppler's pdftotext and its QR image decoded with zbarimg.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>

#include "core/config.h"
#include "core/errors.h"
#include "reports/cfdi_pdf.h"
#include "support/cfdi_generator.h"
#include "support/temp_env.h"

namespace quillan::reports {
namespace {

using test::TempEnv;

// A CFDI 4.0 whose parts the cases swap: {CONCEPTS}, {STAMP}, {SELLO}, {REGIMEN}, {TIPO}.
const char* const TEMPLATE = R"(<?xml version="1.0" encoding="UTF-8"?>
<cfdi:Comprobante xmlns:cfdi="http://www.sat.gob.mx/cfd/4" Version="4.0" Serie="A" Folio="17"
  Fecha="2025-03-14T10:20:30" {SELLO} NoCertificado="30001000000500003416" SubTotal="1000.00"
  Total="1060.50" Moneda="MXN" FormaPago="03" MetodoPago="PUE" TipoDeComprobante="{TIPO}" Exportacion="01"
  LugarExpedicion="45079">
  <cfdi:Emisor Rfc="EKU9003173C9" Nombre="Escuela Kemper Urgate" RegimenFiscal="{REGIMEN}"/>
  <cfdi:Receptor Rfc="XAXX010101000" Nombre="P&#250;blico &lt;b&gt;en&lt;/b&gt; general &amp; c&#237;a"
    DomicilioFiscalReceptor="06600" RegimenFiscalReceptor="616" UsoCFDI="S01"/>
  <cfdi:Conceptos>{CONCEPTS}</cfdi:Conceptos>
  <cfdi:Complemento>{STAMP}</cfdi:Complemento>
</cfdi:Comprobante>)";

// The first concept covers the tax shapes the reader has to handle: a plain transfer, an exempt
// one without rate or amount, a normal withholding, and one with an unknown tax code and texts
// where numbers belong. The second has neither taxes nor a discount.
const char* const CONCEPT = R"(
    <cfdi:Concepto ClaveProdServ="81111500" NoIdentificacion="SKU-9" Cantidad="1234.5" ClaveUnidad="E48"
      Unidad="Servicio" Descripcion="Consultoría &amp; soporte" ValorUnitario="0.81" Importe="1000.00"
      Descuento="12.5" ObjetoImp="02">
      <cfdi:Impuestos>
        <cfdi:Traslados>
          <cfdi:Traslado Base="1000" Impuesto="002" TipoFactor="Tasa" TasaOCuota="0.160000" Importe="160.00"/>
          <cfdi:Traslado Base="250" Impuesto="002" TipoFactor="Exento"/>
        </cfdi:Traslados>
        <cfdi:Retenciones>
          <cfdi:Retencion Base="1000" Impuesto="001" TipoFactor="Tasa" TasaOCuota="0.100000" Importe="100.00"/>
          <cfdi:Retencion Base="1000" Impuesto="009" TipoFactor="Cuota" TasaOCuota="n/d" Importe="x"/>
        </cfdi:Retenciones>
      </cfdi:Impuestos>
    </cfdi:Concepto>
    <cfdi:Concepto ClaveProdServ="01010101" Cantidad="2" ClaveUnidad="H87" Descripcion="Sin impuestos"
      ValorUnitario="5" Importe="10" ObjetoImp="01"/>)";

// SelloCFD is deliberately unlike the document's own Sello, so the expected chain below shows that
// the seal in it comes from the Comprobante attribute.
const char* const STAMP = R"(<tfd:TimbreFiscalDigital xmlns:tfd="http://www.sat.gob.mx/TimbreFiscalDigital"
      UUID="6F1E2D3C-4B5A-4978-8877-665544332211" FechaTimbrado="2025-03-14T10:21:00"
      RfcProvCertif="SAT970701NN3" SelloCFD="abc" NoCertificadoSAT="00001000000509846663" SelloSAT="SATSEAL=="/>)";

// The last eight characters are easy to recognise because the QR address ends with them, as
// fe=12345678.
const QString SELLO = QStringLiteral("QUJDREVGR0hJSktMTU5PUA+/12345678");

// The defaults give a complete, stamped CFDI, and a test changes just the parts it is about. The
// field sello holds the whole attribute, name and quotes included, so clearing it removes the
// attribute instead of leaving an empty one.
struct XmlParts {
    QString concepts = QString::fromUtf8(CONCEPT);
    QString stamp = QString::fromUtf8(STAMP);
    QString sello = QStringLiteral("Sello=\"") + SELLO + QLatin1Char('"');
    QString regimen = QStringLiteral("601");
    QString tipo = QStringLiteral("I");
};

// The parts go in as raw XML, so a text with markup characters must be escaped by the caller
// beforehand. The result is encoded as UTF-8 to agree with the XML declaration.
QByteArray cfdi_xml(const XmlParts& parts = {}) {
    QString text = QString::fromUtf8(TEMPLATE);
    text.replace(QStringLiteral("{CONCEPTS}"), parts.concepts)
        .replace(QStringLiteral("{STAMP}"), parts.stamp)
        .replace(QStringLiteral("{SELLO}"), parts.sello)
        .replace(QStringLiteral("{REGIMEN}"), parts.regimen)
        .replace(QStringLiteral("{TIPO}"), parts.tipo);
    return text.toUtf8();
}

// The uuid differs from the one in STAMP, which lets a test tell whether a value came from the XML
// or from the archived row. The two tax amounts are what the summary between subtotal and total
// prints.
CfdiRow archived_row() {
    CfdiRow row;
    row.uuid = QStringLiteral("ARCHIVED-0000-4000-8000-000000000001");
    row.rfc_owner = QStringLiteral("EKU9003173C9");
    row.iva_16 = Decimal::parse(QStringLiteral("160.00")).value();
    row.isr_retenido = Decimal::parse(QStringLiteral("100.00")).value();
    return row;
}

// Returns what the program wrote to standard output. If the program cannot be started, the test is
// marked as failed and gets an empty text, so the caller's own checks go on and fail too.
QString run_tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted()) {
        ADD_FAILURE() << program.toStdString() << " is missing (./dev deps installs it)";
        return QString();
    }
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// ---- pure formats and catalogues ----

TEST(CfdiPdfFormats, MoneyQuantitiesAndRates) {
    struct Case {
        QString got, expected;
    };
    // Money falls back to zero for an empty or unreadable amount, while a quantity gives such a
    // text back unchanged. The amount 1234567.005 must round up to .01; as a binary double it
    // would lie just below the half cent and round down, so this case needs decimal arithmetic. A
    // rate is multiplied by 100 and shown with four decimals, 0.0053 giving 0.5300%, and an exempt
    // line without a rate shows its factor instead.
    const Case cases[] = {
        {pdf_money(QStringLiteral("1234.5")), QStringLiteral("$ 1,234.50")},
        {pdf_money(QStringLiteral("1234567.005")), QStringLiteral("$ 1,234,567.01")},
        {pdf_money(QStringLiteral("-5")), QStringLiteral("$ -5.00")},
        {pdf_money(QStringLiteral("")), QStringLiteral("$ 0.00")},
        {pdf_money(QStringLiteral("abc")), QStringLiteral("$ 0.00")},
        {pdf_quantity(QStringLiteral("1234.5"), 2), QStringLiteral("1,234.50")},
        {pdf_quantity(QStringLiteral("1000"), 6), QStringLiteral("1,000.000000")},
        {pdf_quantity(QStringLiteral("0.5"), 6), QStringLiteral("0.500000")},
        {pdf_quantity(QStringLiteral("n/d"), 2), QStringLiteral("n/d")},
        {pdf_quantity(QStringLiteral(""), 6), QStringLiteral("")},
        {rate_text(QStringLiteral("0.160000"), QStringLiteral("Tasa")), QStringLiteral("16.0000%")},
        {rate_text(QStringLiteral("0.0053"), QStringLiteral("Tasa")), QStringLiteral("0.5300%")},
        {rate_text(QStringLiteral(""), QStringLiteral("Exento")), QStringLiteral("Exento")},
        {rate_text(QStringLiteral("n/d"), QStringLiteral("Cuota")), QStringLiteral("n/d")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(CfdiPdfFormats, CataloguesGiveTextsAndUnknownCodesAsThemselves) {
    struct Case {
        QString got, expected;
    };
    // The codes 616, D01, Z and EUR are expected back as themselves because the tables have no
    // text for them. Adding one of them to its table means changing the expectation here, and for
    // 616 also the receiver's line in the HTML test.
    const Case cases[] = {
        {regimen_fiscal_text(QStringLiteral("626")), QStringLiteral("Régimen Simplificado de Confianza")},
        {regimen_fiscal_text(QStringLiteral("616")), QStringLiteral("616")},
        {uso_cfdi_text(QStringLiteral("G03")), QStringLiteral("Gastos en general.")},
        {uso_cfdi_text(QStringLiteral("D01")), QStringLiteral("D01")},
        {forma_pago_text(QStringLiteral("28")), QStringLiteral("Tarjeta de débito")},
        {metodo_pago_text(QStringLiteral("PPD")), QStringLiteral("Pago en parcialidades o diferido")},
        {tipo_comprobante_text(QStringLiteral("N")), QStringLiteral("Nómina")},
        {tipo_comprobante_text(QStringLiteral("Z")), QStringLiteral("Z")},
        {moneda_text(QStringLiteral("USD")), QStringLiteral("Dólar estadounidense")},
        {moneda_text(QStringLiteral("EUR")), QStringLiteral("EUR")},
        {impuesto_text(QStringLiteral("003")), QStringLiteral("IEPS")},
        {impuesto_text(QStringLiteral("")), QStringLiteral("")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(CfdiPdfFormats, SafeNamesAndThePdfExtension) {
    EXPECT_EQ(safe_uuid(QStringLiteral("6F1E2D3C-4b5a_99")), QStringLiteral("6F1E2D3C-4b5a_99"));
    // Replacement works by code point: the two dots and the slash give the first three
    // underscores, and the colon, the ñ and the emoji give the last three, although the emoji
    // takes two UTF-16 units. The ñ shows that letters outside ASCII are replaced as well.
    EXPECT_EQ(safe_uuid(QStringLiteral("../a b\\c:ñ😀")), QStringLiteral("___a_b_c___"));
    // An empty uuid still has to give a usable file name, which is why the proposed path below
    // becomes CFDI_CFDI.pdf.
    EXPECT_EQ(safe_uuid(QString()), QStringLiteral("CFDI"));

    TempEnv env;
    // The slash becomes an underscore, so a uuid cannot lead the image into another folder.
    EXPECT_EQ(qr_png_path(QStringLiteral("x/y")), QDir(config::qr_temp_dir()).filePath(QStringLiteral("QR_x_y.png")));
    EXPECT_EQ(proposed_pdf_path(QString()), QDir(config::export_dir()).filePath(QStringLiteral("CFDI_CFDI.pdf")));

    // An ending in any mix of cases counts and is kept as typed. It must be the last one, so a
    // .pdf in the middle of the name does not stop another from being added.
    const std::pair<QString, QString> names[] = {
        {QStringLiteral("/tmp/factura"), QStringLiteral("/tmp/factura.pdf")},
        {QStringLiteral("/tmp/factura.PDF"), QStringLiteral("/tmp/factura.PDF")},
        {QStringLiteral("/tmp/factura.Pdf"), QStringLiteral("/tmp/factura.Pdf")},
        {QStringLiteral("/tmp/factura.pdf.txt"), QStringLiteral("/tmp/factura.pdf.txt.pdf")},
    };
    for (const auto& [chosen, expected] : names) EXPECT_EQ(with_pdf_extension(chosen), expected);
}

// ---- what is read from the XML ----

TEST(CfdiPdfData, ConceptsTaxLinesStampAndQrText) {
    const CfdiPdfData d = read_cfdi_pdf_data(cfdi_xml(), archived_row());
    // With a stamp present, its UUID wins over the one in the archived row.
    EXPECT_EQ(d.uuid, QStringLiteral("6F1E2D3C-4B5A-4978-8877-665544332211"));
    // The reader decodes the XML entities and keeps the markup characters as plain text; escaping
    // them again is the job of the HTML step.
    EXPECT_EQ(d.nombre_receptor, QStringLiteral("Público <b>en</b> general & cía"));
    ASSERT_EQ(d.concepts.size(), 2u);

    const PdfConcept& c = d.concepts[0];
    // Quantity and unit price are shown with two decimals, amount and discount with six.
    EXPECT_EQ(c.cantidad, QStringLiteral("1,234.50"));
    EXPECT_EQ(c.valor_unitario, QStringLiteral("0.81"));
    EXPECT_EQ(c.importe, QStringLiteral("1,000.000000"));
    EXPECT_EQ(c.descuento, QStringLiteral("12.500000"));
    ASSERT_EQ(c.taxes.size(), 4u);
    // Joins the six fields of a tax line so that one comparison covers them all and a failure
    // prints the whole line.
    const auto line = [](const PdfTaxLine& t) {
        return QStringList{t.impuesto, t.kind, t.base, t.tipo_factor, t.rate, t.importe}.join(QLatin1Char('|'));
    };
    EXPECT_EQ(line(c.taxes[0]), QStringLiteral("IVA|Traslado|1,000.000000|Tasa|16.0000%|160.000000"));
    // The exempt transfer has neither rate nor amount in the XML: the rate column repeats the
    // factor and the amount stays empty.
    EXPECT_EQ(line(c.taxes[1]), QStringLiteral("IVA|Traslado|250.000000|Exento|Exento|"));
    EXPECT_EQ(line(c.taxes[2]), QStringLiteral("ISR|Retención|1,000.000000|Tasa|10.0000%|100.000000"));
    // An unknown tax code and values that are not numbers pass through as written, while the valid
    // base is still formatted.
    EXPECT_EQ(line(c.taxes[3]), QStringLiteral("009|Retención|1,000.000000|Cuota|n/d|x"));
    // A missing discount stays empty and does not turn into 0.000000.
    EXPECT_TRUE(d.concepts[1].descuento.isEmpty());
    EXPECT_TRUE(d.concepts[1].taxes.empty());

    EXPECT_EQ(original_chain(d), QStringLiteral("||1.1|6F1E2D3C-4B5A-4978-8877-665544332211|2025-03-14T10:21:00|"
                                                "SAT970701NN3|") +
                                     SELLO + QStringLiteral("|00001000000509846663||"));
    // The total goes in with six decimals and no thousands separator, 1060.50 becoming
    // 1060.500000, unlike the printed amounts. The last parameter is the final eight characters of
    // the seal.
    EXPECT_EQ(qr_text(d), QStringLiteral("https://verificacfdi.facturaelectronica.sat.gob.mx/default.aspx"
                                         "?id=6F1E2D3C-4B5A-4978-8877-665544332211&re=EKU9003173C9"
                                         "&rr=XAXX010101000&tt=1060.500000&fe=12345678"));
}

TEST(CfdiPdfData, WithoutStampTheArchivedUuidAndAnEmptyChain) {
    // Both the stamp and the seal are removed, since the chain needs the first and the end of the
    // QR address the second.
    XmlParts parts;
    parts.stamp.clear();
    parts.sello.clear();
    const CfdiPdfData d = read_cfdi_pdf_data(cfdi_xml(parts), archived_row());
    EXPECT_FALSE(d.has_stamp);
    EXPECT_EQ(d.uuid, archived_row().uuid);
    EXPECT_TRUE(original_chain(d).isEmpty());
    EXPECT_TRUE(qr_text(d).contains(QStringLiteral("?id=") + archived_row().uuid + QStringLiteral("&re=")));
    // The parameter stays in the address with an empty value when there is no seal.
    EXPECT_TRUE(qr_text(d).endsWith(QStringLiteral("&fe=")));
    EXPECT_TRUE(cfdi_pdf_html(d, QString()).contains(QStringLiteral("Folio fiscal:</b> ") + archived_row().uuid));
}

TEST(CfdiPdfData, AnAmpersandInAnRfcIsWrittenAsTheVerificationPageReadsIt) {
    CfdiPdfData d;
    d.uuid = QStringLiteral("U");
    d.rfc_emisor = QStringLiteral("A&C010101AB1");
    d.rfc_receptor = QStringLiteral("XAXX010101000");
    // The ampersand inside the RFC is written as an entity while the one before rr stays bare, so
    // the RFC is escaped by itself and not the finished address.
    EXPECT_TRUE(qr_text(d).contains(QStringLiteral("&re=A&amp;C010101AB1&rr=XAXX010101000&")));
}

TEST(CfdiPdfData, SummaryLinesAreTheNonZeroTaxColumnsInOrder) {
    // The columns are set in another order than the expected one, so the result cannot simply
    // follow the assignments. The columns left at zero must give no line.
    CfdiRow row;
    row.ieps = Decimal(3);
    row.iva_retenido = Decimal(2);
    row.iva_8 = Decimal(1);
    const auto lines = tax_summary(row);
    ASSERT_EQ(lines.size(), 3u);
    // Name and rate are compared as one text: IVA at 8 percent carries its rate, whereas IEPS has
    // none. The withheld IVA comes last, under its own label.
    EXPECT_EQ(lines[0].name + lines[0].rate, QStringLiteral("IVA8.00%"));
    EXPECT_EQ(lines[1].name + lines[1].rate, QStringLiteral("IEPS"));
    EXPECT_EQ(lines[2].label + lines[2].name, QStringLiteral("Impuestos retenidosIVA"));
}

// ---- the HTML ----

TEST(CfdiPdfHtml, EscapesEveryXmlTextAndPrintsUnknownCodes) {
    XmlParts parts;
    parts.regimen = QStringLiteral("<i>777</i>");
    // The markup has to be valid inside an XML attribute, so it is escaped once here. The reader
    // undoes that, and the HTML must escape it a second time.
    parts.regimen.replace(QLatin1Char('<'), QStringLiteral("&lt;")).replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    parts.tipo = QStringLiteral("Z");
    const QString html = cfdi_pdf_html(read_cfdi_pdf_data(cfdi_xml(parts), archived_row()), QString());
    EXPECT_TRUE(html.contains(QStringLiteral("Público &lt;b&gt;en&lt;/b&gt; general &amp; cía")));
    EXPECT_FALSE(html.contains(QStringLiteral("<b>en</b>")));
    EXPECT_TRUE(html.contains(QStringLiteral("Consultoría &amp; soporte")));
    EXPECT_TRUE(html.contains(QStringLiteral("Régimen fiscal:</b> &lt;i&gt;777&lt;/i&gt;<br>")));
    // The <br> directly after the code proves that nothing else is printed for a code without a
    // text.
    EXPECT_TRUE(html.contains(QStringLiteral("Régimen fiscal receptor:</b> 616<br>")));
    EXPECT_TRUE(html.contains(QStringLiteral("Efecto de comprobante:</b> Z<br>")));
    EXPECT_TRUE(html.contains(QStringLiteral("Exportación:</b> No aplica<br>")));
    // Exento appears twice because the factor and the rate are separate columns of the tax line
    // and both hold that word here.
    EXPECT_TRUE(
        html.contains(QStringLiteral("IVA &nbsp; Traslado &nbsp; Base 250.000000 &nbsp; Exento &nbsp; Exento")));
    EXPECT_TRUE(html.contains(QStringLiteral("Sí objeto de impuesto.")));
    // The empty second argument means that there is no QR image, and a text takes its place.
    EXPECT_TRUE(html.contains(QStringLiteral("QR no disponible")));
}

TEST(CfdiPdfHtml, IvaAndIsrGiveExactlyTwoRowsBetweenSubtotalAndTotal) {
    const QString html = cfdi_pdf_html(read_cfdi_pdf_data(cfdi_xml(), archived_row()), QString());
    const qsizetype subtotal = html.indexOf(QStringLiteral("<b>Subtotal</b>"));
    const qsizetype total = html.indexOf(QStringLiteral("<b>Total</b>"));
    // Both positions must be found and in this order, or the slice taken below would have no
    // meaning.
    ASSERT_GE(subtotal, 0);
    ASSERT_GT(total, subtotal);
    const QString between = html.mid(subtotal, total - subtotal);
    // Counted over the whole page and again between subtotal and total: two both times means that
    // no tax row is printed elsewhere.
    EXPECT_EQ(html.count(QStringLiteral("<b>Impuestos ")), 2);
    EXPECT_EQ(between.count(QStringLiteral("<b>Impuestos ")), 2);
    // The amounts come from the archived row's columns, not from adding up the tax lines of the
    // concepts. ISR is printed with its rate cell empty.
    EXPECT_TRUE(
        between.contains(QStringLiteral("<b>Impuestos trasladados</b></td><td>IVA</td><td>16.00%</td>"
                                        "<td align=\"right\">$ 160.00</td>")));
    EXPECT_TRUE(
        between.contains(QStringLiteral("<b>Impuestos retenidos</b></td><td>ISR</td><td></td>"
                                        "<td align=\"right\">$ 100.00</td>")));
    EXPECT_TRUE(html.contains(QStringLiteral("<b>$ 1,060.50</b>")));
}

TEST(CfdiPdfHtml, WithoutConceptsOneCentredRow) {
    XmlParts parts;
    parts.concepts.clear();
    const QString html = cfdi_pdf_html(read_cfdi_pdf_data(cfdi_xml(parts), archived_row()), QString());
    EXPECT_TRUE(html.contains(QStringLiteral("<td colspan=\"9\" align=\"center\">Sin conceptos.</td>")));
}

// ---- files and printing ----

class CfdiPdfFiles : public ::testing::Test {
protected:
    // Qt allows one application object per process, so one is made just when none exists yet.
    // Everything is static because QGuiApplication keeps referring to argc and argv for as long as
    // it lives.
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "reports_tests";
            static char* argv[] = {name, nullptr};
            static QGuiApplication app(argc, argv);
        }
    }
    void SetUp() override {
        // An application made elsewhere may be a plain QCoreApplication, which is not enough to
        // lay out and print a document. The test is then skipped, not failed.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) GTEST_SKIP() << "needs a QGuiApplication";
        env_.prepare_data_folder();
    }
    // Saves the XML inside the temporary environment and returns the archived row pointing at it.
    // The row keeps its archived uuid unless the test sets another.
    CfdiRow stored_row(const QByteArray& xml, const QString& name = QStringLiteral("store/cfdi.xml")) {
        CfdiRow row = archived_row();
        row.xml_path = env_.write(name, xml);
        return row;
    }
    TempEnv env_;
};

TEST_F(CfdiPdfFiles, ARenderedPdfHoldsTheFolioRfcsAndTotalsAndItsQrDecodes) {
    test::CfdiGenerator generator(7);
    const test::GeneratedCfdi g = generator.make('I');
    CfdiRow row = stored_row(g.xml);
    row.uuid = g.uuid;
    // Given without an extension, so the returned path also proves that .pdf was added.
    const QString out = env_.path(QStringLiteral("salida/factura"));
    // The folder is made here because printing into a missing one is an error, as the last test
    // shows.
    QDir().mkpath(QFileInfo(out).absolutePath());

    const RenderedPdf pdf = render_cfdi_pdf(row, out);
    EXPECT_EQ(pdf.path, out + QStringLiteral(".pdf"));
    // A low floor that catches an empty or cut-off file; the contents are checked through the
    // extracted text.
    EXPECT_GE(QFileInfo(pdf.path).size(), 500);
    ASSERT_EQ(pdf.qr_image, qr_png_path(pdf.uuid));
    EXPECT_TRUE(pdf.qr_image.startsWith(config::qr_temp_dir()));

    // The text layer, with the table layout's line breaks folded away.
    const QString text = run_tool(QStringLiteral("pdftotext"), {pdf.path, QStringLiteral("-")}).simplified();
    EXPECT_TRUE(text.contains(g.uuid, Qt::CaseInsensitive)) << text.toStdString();
    EXPECT_TRUE(text.contains(g.rfc_emisor));
    EXPECT_TRUE(text.contains(g.rfc_receptor));
    // The expected text goes through the same formatter as the page, because the XML amount has
    // neither the currency sign nor the thousands separators.
    EXPECT_TRUE(text.contains(pdf_money(g.total)));
    EXPECT_TRUE(text.contains(pdf_money(g.subtotal)));
    EXPECT_TRUE(text.contains(QStringLiteral("Este documento es una representación impresa de un CFDI")));
    EXPECT_TRUE(text.contains(QStringLiteral("Página 1 de 1")));
    // Laid out without ligatures, so that "fiscal" can be searched and copied from a viewer.
    EXPECT_TRUE(text.contains(QStringLiteral("Folio fiscal"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Régimen fiscal"))) << text.toStdString();
    // These are the Unicode ligatures ff, fi, fl, ffi and ffl. With the second one, "fiscal" would
    // be extracted as a single character followed by "scal" and a search for the word would miss
    // it.
    for (const char16_t ligature : {u'\uFB00', u'\uFB01', u'\uFB02', u'\uFB03', u'\uFB04'}) {
        EXPECT_FALSE(text.contains(QChar(ligature))) << text.toStdString();
    }

    // Read again from the same bytes and row that were rendered, so the expected address is worked
    // out independently of the image.
    const CfdiPdfData data = read_cfdi_pdf_data(g.xml, row);
    const QString decoded =
        run_tool(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), pdf.qr_image});
    // zbarimg ends its output with a line break, which is trimmed before comparing.
    EXPECT_EQ(decoded.trimmed(), qr_text(data));
    EXPECT_TRUE(
        decoded.startsWith(QStringLiteral("https://verificacfdi.facturaelectronica.sat.gob.mx/default.aspx?id=")));
}

TEST_F(CfdiPdfFiles, TheQrImageOfTheDocumentIsThePrintedOne) {
    // The image inside the PDF (extracted by poppler) decodes to the same address as the PNG it came from.
    const CfdiRow row = stored_row(cfdi_xml());
    const RenderedPdf pdf = render_cfdi_pdf(row, env_.path(QStringLiteral("f.pdf")));
    const QString prefix = env_.path(QStringLiteral("img"));
    // pdfimages numbers its files from 000, so the QR has to be the first image in the document
    // for the path below to be right.
    run_tool(QStringLiteral("pdfimages"), {QStringLiteral("-png"), pdf.path, prefix});
    const QString extracted = prefix + QStringLiteral("-000.png");
    // Stops here if the tool is missing or found no image, since there would be nothing to decode.
    ASSERT_TRUE(QFileInfo::exists(extracted));
    const QString decoded =
        run_tool(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), extracted});
    EXPECT_EQ(decoded.trimmed(), qr_text(read_cfdi_pdf_data(cfdi_xml(), row)));
}

TEST_F(CfdiPdfFiles, PreparationRefusesMissingAndUnreadableXml) {
    struct Case {
        QByteArray xml;  // empty: no file at all
        QString message_start;
    };
    // The second document is well-formed but declares a DTD with an entity, and it is refused all
    // the same; the third breaks off inside its first tag. Both messages name XmlError after the
    // general sentence, and just that start is compared because the detail depends on the parser.
    const Case cases[] = {
        {QByteArray(), QStringLiteral("No se localizó el XML físico de este CFDI.")},
        {QByteArrayLiteral("<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY e \"x\">]><c>&e;</c>"),
         QStringLiteral("No se pudo leer el XML.\n\nXmlError: ")},
        {QByteArrayLiteral("<cfdi:Comprobante"), QStringLiteral("No se pudo leer el XML.\n\nXmlError: ")},
    };
    for (const Case& c : cases) {
        CfdiRow row = archived_row();
        row.xml_path =
            c.xml.isEmpty() ? env_.path(QStringLiteral("missing.xml")) : env_.write(QStringLiteral("bad.xml"), c.xml);
        try {
            (void)prepare_cfdi_pdf(row);
            ADD_FAILURE() << "accepted " << c.xml.toStdString();
        } catch (const ValidationError& e) {
            EXPECT_TRUE(e.message().startsWith(c.message_start)) << e.message().toStdString();
        }
    }
    // None of these inputs carries a stamp, so an image would have been named after the archived
    // uuid. Its absence shows that a refused XML leaves no QR file behind.
    EXPECT_FALSE(QFileInfo::exists(qr_png_path(archived_row().uuid)));
}

TEST_F(CfdiPdfFiles, APdfThatCannotBeWrittenIsAFailure) {
    try {
        // Unlike write_output_file, print_pdf does not create missing folders, so the file cannot
        // be opened and the failure has to come back as an exception.
        print_pdf(QStringLiteral("<p>x</p>"), env_.path(QStringLiteral("no/such/folder/x.pdf")));
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("El PDF no se generó correctamente."));
    }
}

}  // namespace
}  // namespace quillan::reports
