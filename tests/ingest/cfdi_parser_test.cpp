/*
 * Feeds small CFDI invoices, built as strings, to the parser and compares the fields that come
 * back. transfer(), withholding(), pago() and docto() make XML fragments, cfdi() wraps them into
 * one document, and ParserTest::parse() writes that to a temporary file whose path goes to
 * parse_cfdi(). Tables of cases hold the tax, exchange-rate, complement and refusal rules and put
 * the case's name or input in the failure message. The last test works without files: it passes
 * 300 generated documents as bytes and compares the result with the values the generator recorded.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QStringEncoder>

#include "core/errors.h"
#include "ingest/cfdi_parser.h"
#include "support/cfdi_generator.h"
#include "support/temp_env.h"
#include "xml/reader.h"

namespace quillan::ingest {
namespace {

// STAMP spells out the same UUID again, so the two must change together. It is in lower case while
// the parser returns upper case, hence the comparisons with UUID.toUpper().
const QString UUID = QStringLiteral("5f3c2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6");
// The parser takes a document's UUID from this element. The payment and complement-flag tests
// append it to their own complement, because passing one replaces the default argument of cfdi().
const QString STAMP = QStringLiteral(
    "<tfd:TimbreFiscalDigital xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" Version=\"1.1\" "
    "UUID=\"5f3c2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6\" FechaTimbrado=\"2024-03-15T10:23:00\"/>");

// A null `rate` or `importe` leaves the attribute out, as the exempt case needs; an empty string
// would write an empty attribute instead. Rates are passed as text because the cases depend on
// their spelling, such as 0.16 against 0.1600.
QString transfer(const char* impuesto, const char* factor, const char* rate, const char* base, const char* importe) {
    QString t = QStringLiteral("<cfdi:Traslado Base=\"%1\" Impuesto=\"%2\" TipoFactor=\"%3\"")
                    .arg(QLatin1String(base), QLatin1String(impuesto), QLatin1String(factor));
    if (rate) t += QStringLiteral(" TasaOCuota=\"%1\"").arg(QLatin1String(rate));
    if (importe) t += QStringLiteral(" Importe=\"%1\"").arg(QLatin1String(importe));
    return t + QStringLiteral("/>");
}

// This is the summary's short form, without base, factor or rate. The withholding inside a concept
// carries those too and is written out by hand in SumsEachTaxOnceInExactDecimals.
QString withholding(const char* impuesto, const char* importe) {
    return QStringLiteral("<cfdi:Retencion Impuesto=\"%1\" Importe=\"%2\"/>")
        .arg(QLatin1String(impuesto), QLatin1String(importe));
}

// A CFDI 4.0 with one concept carrying `concept_taxes` (the inside of its cfdi:Impuestos), the document
// summary `summary` (the inside of the root's cfdi:Impuestos), extra root attributes and a complement.
QByteArray cfdi(const QString& concept_taxes, const QString& summary = {}, const QString& root_attrs = {},
                const QString& complement = STAMP, const QString& before_emisor = {}) {
    // The .arg() call binds tighter than the +, so %1 is filled in this first literal alone. Other
    // tests depend on the exact text: the XML declaration and its newline take 38 + 1 = 39 bytes,
    // which mid(39) cuts off, and the encoding, the Serie attribute and the issuer's name are
    // targets of replace().
    QString x = QStringLiteral(
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" Version=\"4.0\" Serie=\"A\" "
                    "Folio=\"77\" Fecha=\"2024-03-15T10:22:05\" SubTotal=\"100.00\" Moneda=\"MXN\" Total=\"116.00\" "
                    "TipoDeComprobante=\"I\" MetodoPago=\"PUE\" FormaPago=\"03\" %1>")
                    .arg(root_attrs) +
                before_emisor +
                QStringLiteral(
                    "<cfdi:Emisor Rfc=\"EKU9003173C9\" Nombre=\"ESCUELA KEMPER URGATE\" RegimenFiscal=\"601\"/>"
                    "<cfdi:Receptor Rfc=\"xaxx010101000\" Nombre=\"Público en general\" UsoCFDI=\"G03\"/>"
                    "<cfdi:Conceptos><cfdi:Concepto ClaveProdServ=\"01010101\" Cantidad=\"1.5\" ClaveUnidad=\"H87\" "
                    "Descripcion=\"Café\" ValorUnitario=\"66.666667\" Importe=\"100.00\">");
    // An empty argument leaves out the whole element instead of writing an empty one, so {} in a
    // case means absent. The summary and the complement below follow the same rule.
    if (!concept_taxes.isEmpty())
        x += QStringLiteral("<cfdi:Impuestos>") + concept_taxes + QStringLiteral("</cfdi:Impuestos>");
    x += QStringLiteral("</cfdi:Concepto></cfdi:Conceptos>");
    if (!summary.isEmpty()) x += QStringLiteral("<cfdi:Impuestos>") + summary + QStringLiteral("</cfdi:Impuestos>");
    if (!complement.isEmpty())
        x += QStringLiteral("<cfdi:Complemento>") + complement + QStringLiteral("</cfdi:Complemento>");
    x += QStringLiteral("</cfdi:Comprobante>");
    // The bytes must match the UTF-8 named in the declaration. ReadsNamesInTheDeclaredEncoding
    // changes both together to get other encodings.
    return x.toUtf8();
}

class ParserTest : public ::testing::Test {
protected:
    // Goes through a real file, so reading from disk is covered as well. ++n_ gives a new name per
    // call, in/1.xml and then in/2.xml, so one test can parse several documents without
    // overwriting an earlier one. gtest builds a new fixture for each test, which restarts the
    // count.
    ParsedCfdi parse(const QByteArray& bytes) {
        return parse_cfdi(env.write(QStringLiteral("in/%1.xml").arg(++n_), bytes));
    }
    test::TempEnv env;
    int n_ = 0;
};

// Transferred taxes come from the concepts and withheld ones from the document summary, since a
// CFDI states the same tax in both places. With 16.00 of IVA in each, adding both would give 32
// where 16 is expected. A withholding of 10.00 that stands in the concept alone gives 0.
TEST_F(ParserTest, SumsEachTaxOnceInExactDecimals) {
    const QString iva16 = transfer("002", "Tasa", "0.160000", "100.00", "16.00");
    const QString isr_concept = QStringLiteral(
        "<cfdi:Retenciones><cfdi:Retencion Base=\"100.00\" Impuesto=\"001\" "
        "TipoFactor=\"Tasa\" TasaOCuota=\"0.100000\" Importe=\"10.00\"/></cfdi:Retenciones>");
    // A rate is matched by its text, not by its value: 0.16 and 0.160000 add to iva_16, while
    // 0.1600 and a rate with a leading blank do not. The factor counts too: an Exento line adds
    // its base to iva_exento_base and nothing to iva_16, even when it carries a rate and an
    // amount.
    const struct {
        const char* name;
        QString concept_taxes;
        QString summary;
        // A pointer to member lets one loop check a different total in each row. The other totals
        // of that row's document are not looked at.
        double CfdiHeader::*field;
        // Compared with EXPECT_EQ, so the double must match to the last bit. Adding 0.1 and 0.2 as
        // doubles gives 0.30000000000000004, which is not 0.3; the parser has to add in decimals
        // and convert once at the end.
        double expected;
    } cases[] = {
        {"IVA 16 % in concept and summary counted once",
         QStringLiteral("<cfdi:Traslados>") + iva16 + QStringLiteral("</cfdi:Traslados>"),
         QStringLiteral("<cfdi:Traslados>") + iva16 + QStringLiteral("</cfdi:Traslados>"), &CfdiHeader::iva_16, 16.0},
        {"withheld ISR in concept and summary counted once",
         QStringLiteral("<cfdi:Traslados>") + iva16 + QStringLiteral("</cfdi:Traslados>") + isr_concept,
         QStringLiteral("<cfdi:Retenciones>") + withholding("001", "10.00") + QStringLiteral("</cfdi:Retenciones>"),
         &CfdiHeader::isr_retenido, 10.0},
        {"withheld IVA from the summary",
         {},
         QStringLiteral("<cfdi:Retenciones>") + withholding("002", "10.67") + QStringLiteral("</cfdi:Retenciones>"),
         &CfdiHeader::iva_retenido,
         10.67},
        {"concept withholdings alone are not counted", isr_concept, {}, &CfdiHeader::isr_retenido, 0.0},
        {"exempt base",
         QStringLiteral("<cfdi:Traslados>") + transfer("002", "Exento", nullptr, "500.00", nullptr) +
             QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_exento_base,
         500.0},
        {"exempt adds to no rate",
         QStringLiteral("<cfdi:Traslados>") + transfer("002", "Exento", "0.160000", "500.00", "80.00") +
             QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_16,
         0.0},
        {"0.16 is 16 %",
         QStringLiteral("<cfdi:Traslados>") + transfer("002", "Tasa", "0.16", "50.00", "8.00") +
             QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_16,
         8.0},
        {"0.1600 is in no bucket",
         QStringLiteral("<cfdi:Traslados>") + transfer("002", "Tasa", "0.1600", "50.00", "8.00") +
             QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_16,
         0.0},
        {"a rate with a blank is in no bucket",
         QStringLiteral("<cfdi:Traslados>") + transfer("002", "Tasa", " 0.16", "50.00", "8.00") +
             QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_16,
         0.0},
        {"8 % written short",
         QStringLiteral("<cfdi:Traslados>") + transfer("002", "Tasa", "0.08", "50.00", "4.00") +
             QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_8,
         4.0},
        {"8 % written long",
         QStringLiteral("<cfdi:Traslados>") + transfer("002", "Tasa", "0.080000", "50.00", "4.00") +
             QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_8,
         4.0},
        {"0 % adds its amount",
         QStringLiteral("<cfdi:Traslados>") + transfer("002", "Tasa", "0", "50.00", "1.25") +
             transfer("002", "Tasa", "0.000000", "50.00", "0.50") + QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_0,
         1.75},
        {"IEPS by quota",
         QStringLiteral("<cfdi:Traslados>") + transfer("003", "Cuota", "0.298800", "100.00", "2.988000") +
             QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::ieps,
         2.988},
        {"withheld IEPS counts nowhere",
         {},
         QStringLiteral("<cfdi:Retenciones>") + withholding("003", "5.00") + QStringLiteral("</cfdi:Retenciones>"),
         &CfdiHeader::ieps,
         0.0},
        {"other tax codes are ignored",
         QStringLiteral("<cfdi:Traslados>") + transfer("004", "Tasa", "0.160000", "100.00", "16.00") +
             QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_16,
         0.0},
        {"sums are exact: 0.1 + 0.2 is 0.3",
         QStringLiteral("<cfdi:Traslados>") + transfer("002", "Tasa", "0.16", "1", "0.1") +
             transfer("002", "Tasa", "0.16", "1", "0.2") + QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_16,
         0.3},
        {"an amount that is not a number reads as 0",
         QStringLiteral("<cfdi:Traslados>") + transfer("002", "Tasa", "0.16", "1", "16,00") +
             transfer("002", "Tasa", "0.16", "1", "2.5") + QStringLiteral("</cfdi:Traslados>"),
         {},
         &CfdiHeader::iva_16,
         2.5},
    };
    // Two rows show how lines add up. At 0 %, both spellings of the rate share a bucket, so 1.25 +
    // 0.50 gives 1.75. An amount of 16,00 with a comma is not a number and adds 0, and the 2.5
    // after it still counts.
    for (const auto& c : cases) {
        const ParsedCfdi p = parse(cfdi(c.concept_taxes, c.summary));
        EXPECT_EQ(p.cfdi.*c.field, c.expected) << c.name;
    }
}

TEST_F(ParserTest, ReadsTheHeaderAndKeepsTextsAsWritten) {
    // Descuento and TipoCambio come in through `root_attrs` because cfdi() does not write them
    // itself. Adding them to its literal would repeat the attributes here, and XML with a repeated
    // attribute is not well-formed.
    const ParsedCfdi p = parse(cfdi({}, {}, QStringLiteral("Descuento=\"5.50\" TipoCambio=\"17.5\"")));
    const CfdiHeader& h = p.cfdi;
    EXPECT_EQ(h.uuid, UUID.toUpper());
    EXPECT_EQ(h.serie, QStringLiteral("A"));
    EXPECT_EQ(h.folio, QStringLiteral("77"));
    EXPECT_EQ(h.fecha, QStringLiteral("2024-03-15T10:22:05"));
    EXPECT_EQ(h.tipo, QStringLiteral("I"));
    EXPECT_EQ(h.version, QStringLiteral("4.0"));
    EXPECT_EQ(h.rfc_emisor, QStringLiteral("EKU9003173C9"));
    EXPECT_EQ(h.rfc_receptor, QStringLiteral("xaxx010101000"));  // case kept
    EXPECT_EQ(h.nombre_receptor, QStringLiteral("Público en general"));
    EXPECT_EQ(h.uso_cfdi, QStringLiteral("G03"));
    EXPECT_EQ(h.subtotal, 100.0);
    EXPECT_EQ(h.descuento, 5.5);
    EXPECT_EQ(h.total, 116.0);
    EXPECT_EQ(h.tipo_cambio, 17.5);
    EXPECT_EQ(h.moneda, QStringLiteral("MXN"));
    EXPECT_EQ(h.metodo_pago, QStringLiteral("PUE"));
    EXPECT_EQ(h.forma_pago, QStringLiteral("03"));
    EXPECT_EQ(h.tiene_pago + h.tiene_nomina + h.tiene_carta_porte, 0);
    // ASSERT, not EXPECT, because the next line indexes the vector: with a wrong size the test
    // must stop before it reads past the end.
    ASSERT_EQ(p.concepts.size(), 1u);
    const CfdiConceptEntry& c = p.concepts[0];
    EXPECT_EQ(c.clave_prod_serv, QStringLiteral("01010101"));
    EXPECT_EQ(c.cantidad, 1.5);
    EXPECT_EQ(c.clave_unidad, QStringLiteral("H87"));
    EXPECT_EQ(c.descripcion, QStringLiteral("Café"));
    EXPECT_EQ(c.valor_unitario, 66.666667);
    EXPECT_EQ(c.importe, 100.0);
    // The concept has no Descuento attribute and a missing number reads as 0. The root's discount
    // of 5.50 does not spill over into its concepts.
    EXPECT_EQ(c.descuento, 0.0);
}

// An absent, empty, zero or non-numeric rate falls back to 1, so multiplying an amount by it
// leaves the amount unchanged instead of turning it into 0.
TEST_F(ParserTest, ExchangeRateIsOneWhenAbsentOrZero) {
    const struct {
        QString attrs;
        double expected;
    } cases[] = {{{}, 1.0},
                 {QStringLiteral("TipoCambio=\"\""), 1.0},
                 {QStringLiteral("TipoCambio=\"0\""), 1.0},
                 {QStringLiteral("TipoCambio=\"0.000000\""), 1.0},
                 {QStringLiteral("TipoCambio=\"diecisiete\""), 1.0},
                 {QStringLiteral("TipoCambio=\"17.5\""), 17.5},
                 {QStringLiteral("TipoCambio=\"19.853400\""), 19.8534}};
    for (const auto& c : cases) {
        EXPECT_EQ(parse(cfdi({}, {}, c.attrs)).cfdi.tipo_cambio, c.expected) << c.attrs.toStdString();
    }
}

TEST_F(ParserTest, StampVersionAndNamespaceRules) {
    // No stamp: an empty UUID, not an error.
    EXPECT_EQ(parse(cfdi({}, {}, {}, QString())).cfdi.uuid, QString());

    // An older document: lower-case version and RFC attributes; the RFCs are not read.
    const QByteArray v32 =
        "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/3\" version=\"3.2\" fecha=\"2016-01-01T00:00:00\">"
        "<cfdi:Emisor rfc=\"AAA010101AAA\"/><cfdi:Receptor rfc=\"BBB010101BBB\"/></cfdi:Comprobante>";
    // The version is found under its lower-case attribute name too, but `rfc` is not taken for
    // `Rfc`, so both RFC fields stay empty.
    const ParsedCfdi old = parse(v32);
    EXPECT_EQ(old.cfdi.version, QStringLiteral("3.2"));
    EXPECT_EQ(old.cfdi.rfc_emisor, QString());
    EXPECT_EQ(old.cfdi.rfc_receptor, QString());

    // A root without namespace makes the CFDI lookups namespace-less.
    const ParsedCfdi plain = parse(
        "<Comprobante Version=\"4.0\"><Emisor Rfc=\"AAA010101AAA\"/><Receptor Rfc=\"BBB010101BBB\"/>"
        "<Conceptos><Concepto Importe=\"3\"/></Conceptos></Comprobante>");
    EXPECT_EQ(plain.cfdi.rfc_emisor, QStringLiteral("AAA010101AAA"));
    EXPECT_EQ(plain.concepts.size(), 1u);

    // Elements in another namespace than the root's are not CFDI elements.
    const ParsedCfdi foreign = parse(
        "<c:Comprobante xmlns:c=\"http://www.sat.gob.mx/cfd/4\" xmlns:o=\"urn:otro\"><o:Emisor Rfc=\"AAA010101AAA\"/>"
        "</c:Comprobante>");
    EXPECT_EQ(foreign.cfdi.rfc_emisor, QString());

    // A well-formed document that is not a CFDI gives empty texts and zeros.
    const ParsedCfdi other = parse("<nota>hola</nota>");
    EXPECT_EQ(other.cfdi.uuid, QString());
    EXPECT_EQ(other.cfdi.total, 0.0);
    // The fallback for a missing exchange rate applies here as well, so this number is 1 while the
    // total is 0.
    EXPECT_EQ(other.cfdi.tipo_cambio, 1.0);
    EXPECT_TRUE(other.concepts.empty());
}

// `docs` may be empty: pago({}) is a payment without related documents, which still has to give an
// entry.
QString pago(const QString& docs) {
    return QStringLiteral(
               "<pago20:Pago FechaPago=\"2024-04-01T12:00:00\" FormaDePagoP=\"03\" MonedaP=\"MXN\" Monto=\"300.00\">") +
           docs + QStringLiteral("</pago20:Pago>");
}

// The balances are fixed and consistent: 200.00 before, 100.00 paid, 100.00 left. The instalment
// number is text, so that 02 can be seen to keep its leading zero.
QString docto(const char* id, const char* parcialidad) {
    return QStringLiteral(
               "<pago20:DoctoRelacionado IdDocumento=\"%1\" NumParcialidad=\"%2\" ImpSaldoAnt=\"200.00\" "
               "ImpPagado=\"100.00\" "
               "ImpSaldoInsoluto=\"100.00\"/>")
        .arg(QLatin1String(id), QLatin1String(parcialidad));
}

TEST_F(ParserTest, PaymentEntriesFollowThePagos20Rules) {
    // The stamp goes next to the payments inside the same cfdi:Complemento, so these documents
    // have a UUID as well. The explicit return type makes the result a QString even where Qt's
    // string builder is switched on, whose + gives an expression that refers to temporaries.
    auto pagos20 = [](const QString& inner) -> QString {
        return QStringLiteral("<pago20:Pagos xmlns:pago20=\"http://www.sat.gob.mx/Pagos20\" Version=\"2.0\">") + inner +
               QStringLiteral("</pago20:Pagos>") + STAMP;
    };
    // One payment with three related documents gives three entries, each repeating the payment's
    // own date, form, currency and amount. Adding `monto` over the entries would therefore count
    // this 300.00 payment as 900.00; `imp_pagado` is the part that belongs to the single document.
    const ParsedCfdi three =
        parse(cfdi({}, {}, {}, pagos20(pago(docto("aaaa-1", "1") + docto("BBBB-2", "02") + docto("cccc-3", "3")))));
    ASSERT_EQ(three.payments.size(), 3u);
    EXPECT_EQ(three.cfdi.tiene_pago, 1);
    for (const auto& e : three.payments) {
        EXPECT_EQ(e.monto, 300.0);
        EXPECT_EQ(e.fecha_pago, QStringLiteral("2024-04-01T12:00:00"));
        EXPECT_EQ(e.forma_pago, QStringLiteral("03"));
        EXPECT_EQ(e.moneda, QStringLiteral("MXN"));
        EXPECT_EQ(e.imp_pagado, 100.0);
    }
    EXPECT_EQ(three.payments[0].uuid_relacionado, QStringLiteral("AAAA-1"));
    EXPECT_EQ(three.payments[1].num_parcialidad, QStringLiteral("02"));
    EXPECT_EQ(three.payments[2].uuid_relacionado, QStringLiteral("CCCC-3"));

    // A payment without related documents still gives one entry, with its amount filled in and the
    // document fields empty or 0. Without it the 300.00 would vanish from the result.
    const ParsedCfdi none = parse(cfdi({}, {}, {}, pagos20(pago({}) + pago(docto("dddd-4", "1")))));
    ASSERT_EQ(none.payments.size(), 2u);
    EXPECT_EQ(none.payments[0].monto, 300.0);
    EXPECT_EQ(none.payments[0].uuid_relacionado, QString());
    EXPECT_EQ(none.payments[0].num_parcialidad, QString());
    EXPECT_EQ(none.payments[0].imp_saldo_ant + none.payments[0].imp_pagado + none.payments[0].imp_saldo_insoluto, 0.0);
    EXPECT_EQ(none.payments[1].uuid_relacionado, QStringLiteral("DDDD-4"));

    // Payments 1.0 live in another namespace, and the parser neither lists them nor raises the
    // flag. The local names Pagos, Pago and DoctoRelacionado are the same as in 2.0, so the
    // namespace is what tells the two apart.
    const QString pagos10 =
        QStringLiteral(
            "<pago10:Pagos xmlns:pago10=\"http://www.sat.gob.mx/Pagos\" Version=\"1.0\"><pago10:Pago "
            "FechaPago=\"2019-01-01T00:00:00\" "
            "Monto=\"10\"><pago10:DoctoRelacionado IdDocumento=\"eeee\"/></pago10:Pago></pago10:Pagos>") +
        STAMP;
    const ParsedCfdi old = parse(cfdi({}, {}, {}, pagos10));
    EXPECT_TRUE(old.payments.empty());
    EXPECT_EQ(old.cfdi.tiene_pago, 0);
}

// The local name alone must not raise a flag: Nomina counts in the nomina12 namespace but not in
// nomina, and CartaPorte counts in CartaPorte30 and CartaPorte31 but not in CartaPorte20. The
// prefixes here are arbitrary, so a match on the prefix would fail.
TEST_F(ParserTest, ComplementFlagsNeedTheirExactNamespaces) {
    const struct {
        const char* name;
        QString complement;
        int nomina;
        int carta_porte;
    } cases[] = {
        {"Nómina 1.2", QStringLiteral("<n:Nomina xmlns:n=\"http://www.sat.gob.mx/nomina12\" Version=\"1.2\"/>"), 1, 0},
        {"Nómina 1.1", QStringLiteral("<n:Nomina xmlns:n=\"http://www.sat.gob.mx/nomina\" Version=\"1.1\"/>"), 0, 0},
        {"Carta Porte 3.1",
         QStringLiteral("<c:CartaPorte xmlns:c=\"http://www.sat.gob.mx/CartaPorte31\" Version=\"3.1\"/>"), 0, 1},
        {"Carta Porte 3.0",
         QStringLiteral("<c:CartaPorte xmlns:c=\"http://www.sat.gob.mx/CartaPorte30\" Version=\"3.0\"/>"), 0, 1},
        {"Carta Porte 2.0",
         QStringLiteral("<c:CartaPorte xmlns:c=\"http://www.sat.gob.mx/CartaPorte20\" Version=\"2.0\"/>"), 0, 0},
    };
    for (const auto& c : cases) {
        const CfdiHeader h = parse(cfdi({}, {}, {}, c.complement + STAMP)).cfdi;
        EXPECT_EQ(h.tiene_nomina, c.nomina) << c.name;
        EXPECT_EQ(h.tiene_carta_porte, c.carta_porte) << c.name;
    }
}

TEST_F(ParserTest, RelationsComeFromEveryGroupUpperCased) {
    const QString groups = QStringLiteral(
        "<cfdi:CfdiRelacionados TipoRelacion=\"01\"><cfdi:CfdiRelacionado UUID=\"abc-1\"/><cfdi:CfdiRelacionado "
        "UUID=\"ABC-2\"/>"
        "</cfdi:CfdiRelacionados><cfdi:CfdiRelacionados TipoRelacion=\"04\"><cfdi:CfdiRelacionado "
        "UUID=\"def-3\"/></cfdi:CfdiRelacionados>");
    // The relation groups go in as `before_emisor`, which puts them ahead of the issuer as
    // children of the root. Two groups with two and one related documents give three entries in
    // document order, each with the type of its own group.
    const ParsedCfdi p = parse(cfdi({}, {}, {}, STAMP, groups));
    ASSERT_EQ(p.relations.size(), 3u);
    EXPECT_EQ(p.relations[0].relation_type, QStringLiteral("01"));
    EXPECT_EQ(p.relations[0].related_uuid, QStringLiteral("ABC-1"));
    EXPECT_EQ(p.relations[2].relation_type, QStringLiteral("04"));
    EXPECT_EQ(p.relations[2].related_uuid, QStringLiteral("DEF-3"));
}

TEST_F(ParserTest, HashCoversTheBytesAsRead) {
    const QByteArray a = cfdi({});
    QByteArray b = a;
    // One more blank between two attributes changes the bytes but not the meaning of the XML. The
    // hash must differ while `serie` still reads A, which rules out hashing the parsed content.
    b.replace("Serie=\"A\" ", "Serie=\"A\"  ");
    const ParsedCfdi pa = parse(a);
    EXPECT_EQ(pa.cfdi.sha256, QString::fromLatin1(QCryptographicHash::hash(a, QCryptographicHash::Sha256).toHex()));
    EXPECT_NE(parse(b).cfdi.sha256, pa.cfdi.sha256);
    EXPECT_EQ(parse(b).cfdi.serie, QStringLiteral("A"));
}

TEST_F(ParserTest, ReadsNamesInTheDeclaredEncoding) {
    const QString name = QStringLiteral("Peña Muñoz Ibáñez");
    QByteArray latin1 = cfdi({});
    // The declaration and the name are replaced while the buffer is still UTF-8, and the whole
    // text is re-encoded last. Converting first would leave the name's UTF-8 bytes inside a
    // Latin-1 document, where ñ would read as two characters.
    latin1.replace("encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\"");
    latin1.replace("ESCUELA KEMPER URGATE", name.toUtf8());
    latin1 = QString::fromUtf8(latin1).toLatin1();
    EXPECT_EQ(parse(latin1).cfdi.nombre_emisor, name);

    QByteArray utf16 = cfdi({});
    utf16.replace("encoding=\"UTF-8\"", "encoding=\"UTF-16\"");
    // The declaration says UTF-16 without a byte order, so the byte order mark has to tell the
    // reader that the low byte comes first.
    QStringEncoder enc(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    EXPECT_EQ(parse(enc(QString::fromUtf8(utf16))).cfdi.nombre_receptor, QStringLiteral("Público en general"));
}

TEST_F(ParserTest, RefusesWhatIsNotAcceptableXml) {
    QByteArray big = cfdi({});
    // Blanks are allowed between the declaration and the root element, so the padding keeps the
    // document well-formed and its size is the one thing wrong with it. Adding MAX_XML_BYTES + 1 -
    // size blanks lands exactly one byte over the limit.
    big.insert(big.indexOf("<cfdi:Comprobante"), QByteArray(xml::MAX_XML_BYTES + 1 - big.size(), ' '));
    ASSERT_EQ(big.size(), xml::MAX_XML_BYTES + 1);
    QByteArray exact = big;
    // Takes out one of the padding blanks just before the root, which leaves exactly
    // MAX_XML_BYTES.
    exact.remove(exact.indexOf("<cfdi:Comprobante") - 1, 1);

    // In the two DOCTYPE rows mid(39) drops the XML declaration and its newline, because a
    // declaration is allowed only at the very start of a document. The messages are compared as
    // fragments, so the text around them may change.
    const struct {
        const char* name;
        QByteArray xml;
        QString message;
    } cases[] = {
        {"16 MiB + 1", big, QStringLiteral("XML excede el máximo de 16 MiB")},
        {"entity declaration", "<!DOCTYPE c [<!ENTITY x \"y\">]>" + cfdi({}).mid(39),
         QStringLiteral("declara entidades")},
        {"external DTD", "<!DOCTYPE c SYSTEM \"c.dtd\">" + cfdi({}).mid(39), QStringLiteral("DTD externa")},
        {"truncated", cfdi({}).left(300), QStringLiteral("XML no válido")},
    };
    for (const auto& c : cases) {
        // A try block instead of EXPECT_THROW, because the message matters too: it shows that the
        // document was refused for the intended reason. An exception of another type is not caught
        // here and fails the test.
        try {
            (void)parse(c.xml);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const XmlError& e) {
            EXPECT_TRUE(e.message().contains(c.message)) << c.name << ": " << e.message().toStdString();
        }
    }
    EXPECT_EQ(parse(exact).cfdi.uuid, UUID.toUpper());  // exactly 16 MiB is accepted
    // A missing file is a FileError, so callers can tell it from a file whose content is refused.
    EXPECT_THROW((void)parse_cfdi(env.path(QStringLiteral("no-existe.xml"))), FileError);
}

// The generator knows what every document it writes must read as: a broad check over all types.
TEST_F(ParserTest, ReadsGeneratedDocumentsOfEveryTypeAsWritten) {
    EXPECT_EQ(test::CfdiGenerator(5).next().xml, test::CfdiGenerator(5).next().xml);  // a seed repeats its run
    test::CfdiGenerator gen(20240315);
    // The first ten documents cover the five types in both versions: 0 to 4 are I, E, P, N and T
    // in 4.0, and 5 to 9 the same in 3.3, so document 7 is a P in 3.3. The other 290 are the
    // generator's own choice, repeatable through the fixed seed.
    for (int i = 0; i < 300; ++i) {
        const test::GeneratedCfdi g =
            i < 10 ? gen.make("IEPNT"[i % 5], i < 5 ? QStringLiteral("4.0") : QStringLiteral("3.3")) : gen.next();
        const ParsedCfdi p = parse_cfdi_bytes(g.xml);
        const CfdiHeader& h = p.cfdi;
        const std::string at =
            "document " + std::to_string(i) + " (" + g.tipo.toStdString() + " " + g.version.toStdString() + ")";
        // A wrong UUID ends the test here, whereas the checks below carry on, so one run can show
        // several wrong fields of a document.
        ASSERT_EQ(h.uuid, g.uuid) << at;
        EXPECT_EQ(h.version, g.version) << at;
        EXPECT_EQ(h.tipo, g.tipo) << at;
        EXPECT_EQ(h.fecha, g.fecha) << at;
        EXPECT_EQ(h.rfc_emisor, g.rfc_emisor) << at;
        EXPECT_EQ(h.rfc_receptor, g.rfc_receptor) << at;
        EXPECT_EQ(h.nombre_emisor, g.nombre_emisor) << at;
        EXPECT_EQ(h.nombre_receptor, g.nombre_receptor) << at;
        EXPECT_EQ(h.moneda, g.moneda) << at;
        // The generator keeps its amounts in a type of its own and to_double() turns them into
        // doubles at this point. Equality without a tolerance holds only if the parser reaches the
        // same decimal value before it converts.
        EXPECT_EQ(h.subtotal, g.subtotal.to_double()) << at;
        EXPECT_EQ(h.total, g.total.to_double()) << at;
        EXPECT_EQ(h.tipo_cambio, g.tipo_cambio.to_double()) << at;
        EXPECT_EQ(h.iva_16, g.iva_16.to_double()) << at;
        EXPECT_EQ(h.iva_8, g.iva_8.to_double()) << at;
        EXPECT_EQ(h.iva_0, g.iva_0.to_double()) << at;
        EXPECT_EQ(h.iva_exento_base, g.iva_exento_base.to_double()) << at;
        EXPECT_EQ(h.iva_retenido, g.iva_retenido.to_double()) << at;
        EXPECT_EQ(h.isr_retenido, g.isr_retenido.to_double()) << at;
        EXPECT_EQ(h.ieps, g.ieps.to_double()) << at;
        EXPECT_EQ(static_cast<int>(p.concepts.size()), g.concepts) << at;
        EXPECT_EQ(static_cast<int>(p.payments.size()), g.payments) << at;
        EXPECT_EQ(static_cast<int>(p.relations.size()), g.relations) << at;
        EXPECT_EQ(h.tiene_pago, g.payments > 0 ? 1 : 0) << at;
        EXPECT_EQ(h.tiene_nomina, g.nomina ? 1 : 0) << at;
        EXPECT_EQ(h.tiene_carta_porte, g.carta_porte ? 1 : 0) << at;
        for (const auto& r : p.relations) EXPECT_EQ(r.related_uuid, r.related_uuid.toUpper()) << at;
    }
}

}  // namespace
}  // namespace quillan::ingest
