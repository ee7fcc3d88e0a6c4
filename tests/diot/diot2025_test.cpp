/*
 * Checks the DIOT 2025 rules from the smallest piece up: the field layout, the conversion of
 * amounts to whole digits, the lenient reading of numbers and text, and then the summaries taken
 * from invoice and payment XML. The XML comes from the fixture builders, so a test describes
 * concepts, taxes or payments as plain values and compares the parsed totals with hand-worked
 * figures. Amounts are compared as Decimal, which makes 17.50 and 17.5 equal.
 */
#include "diot/diot2025.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "diot_fixtures.h"

namespace quillan::diot {
namespace {

using test::Concept;
using test::Tax;

// The parse result is dereferenced unchecked, so the text must be a valid number.
Decimal dec(const char* text) { return *Decimal::parse(QString::fromLatin1(text)); }

TEST(Diot2025Fields, FiftyFourNamesInLayoutOrder) {
    const QStringList& f = DIOT_2025_FIELDS();
    // This has to stop the test on a mismatch, since the at() calls below reach index 53.
    ASSERT_EQ(f.size(), 54);
    EXPECT_EQ(f.at(0), QStringLiteral("tipo_tercero"));
    EXPECT_EQ(f.at(11), QStringLiteral("actos_16"));
    EXPECT_EQ(f.at(21), QStringLiteral("iva_acred_grav_16"));
    EXPECT_EQ(f.at(47), QStringLiteral("iva_retenido"));
    EXPECT_EQ(f.at(53), QStringLiteral("efectos_fiscales"));
    // field_position counts from 1 while the list counts from 0: position 53 is index 52, just
    // before efectos_fiscales at index 53.
    EXPECT_EQ(field_position(QStringLiteral("no_objeto_sin_establecimiento")), 53);
    // A repeated name would collapse in the set and bring its size below 54.
    EXPECT_EQ(QSet<QString>(f.begin(), f.end()).size(), 54);
}

TEST(Diot2025SatInt, RoundsOnceHalfAwayFromZeroAndRefusesWhatTheFileCannotHold) {
    // The limits apply to the rounded value. -0.4 rounds to 0 and passes, while -0.5 rounds away
    // from zero to -1 and is refused; 99999999999999.4 rounds down to 14 digits and still fits.
    // 2.5 giving 3 tells this rounding from half-to-even, which would give 2. Empty or unreadable
    // text counts as 0.
    const struct {
        const char* value;
        const char* digits;  // nullptr: fails
        const char* message;
    } cases[] = {
        {"12.5", "13", nullptr},
        {"2.5", "3", nullptr},
        {"2.49", "2", nullptr},
        {"0", "0", nullptr},
        {"", "0", nullptr},
        {"abc", "0", nullptr},
        {"-0.4", "0", nullptr},
        {"99999999999999.4", "99999999999999", nullptr},
        {"100000000000000", nullptr, "Importe excede 14 posiciones: 100000000000000"},
        {"-1", nullptr, "Los campos de importe DIOT no admiten valores negativos."},
        {"-0.5", nullptr, "Los campos de importe DIOT no admiten valores negativos."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.digits) {
            EXPECT_EQ(sat_int(QString::fromLatin1(c.value)), QString::fromLatin1(c.digits));
        } else {
            // The exception is caught by hand because its message is compared too; ADD_FAILURE
            // covers the case where nothing is thrown.
            try {
                (void)sat_int(QString::fromLatin1(c.value));
                ADD_FAILURE() << "no error";
            } catch (const ValidationError& e) {
                EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
            }
        }
    }
}

TEST(Diot2025D, LenientReadingOfAttributeTextsAgreesWithTheGeneralParser) {
    // One bad character makes the whole text 0 instead of keeping the digits before it, so 12a is
    // not 12. The two long values would lose digits or precision on a detour through double, so
    // they show that the reading stays exact.
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"1160.00", "1160"},
        {"-5.5", "-5.5"},
        {"+3", "3"},
        {"0.160000", "0.16"},
        {"1e3", "1000"},
        {" 12 ", "12"},
        {"12a", "0"},
        {".", "0"},
        {"", "0"},
        {".5", "0.5"},
        {"123456789012345678.25", "123456789012345678.25"},
        {"0.000000000000000001", "0.000000000000000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The two overloads must agree, whether the text arrives as bytes or as a QString.
        EXPECT_EQ(D(std::string_view(c.text)), dec(c.value));
        EXPECT_EQ(D(QString::fromLatin1(c.text)), dec(c.value));
    }
}

TEST(Diot2025Text, CleanTextAndAsciiDigits) {
    EXPECT_TRUE(is_clean_text(QStringLiteral("Compañía Ñandú")));
    EXPECT_FALSE(is_clean_text(QStringLiteral("A|B")));
    EXPECT_FALSE(is_clean_text(QStringLiteral("A\rB")));
    EXPECT_FALSE(is_clean_text(QStringLiteral("A\nB")));
    EXPECT_FALSE(is_clean_text(QStringLiteral("A\tB")));
    EXPECT_TRUE(is_ascii_digits(QStringLiteral("0123")));
    EXPECT_FALSE(is_ascii_digits(QString::fromUtf8("١٢")));  // Arabic-Indic digits are not 0-9
    EXPECT_FALSE(is_ascii_digits(QStringLiteral("1.0")));
    // Empty text is refused although it contains no wrong character.
    EXPECT_FALSE(is_ascii_digits(QString()));
}

// One document and its expected totals. The totals are positional in the table, in the order
// declared here, so a swapped pair would compile and test the wrong thing.
struct ConceptCase {
    const char* name;
    std::vector<Concept> concepts;
    const char* base16;
    const char* iva16;
    const char* base8;
    const char* base0;
    const char* exento;
    const char* no_objeto;
};

TEST(Diot2025Invoice, ConceptsGiveTheSummary) {
    // Some rows need their arithmetic. For codes 03 and 04 the discount comes off first: 500 - 100
    // + 50 = 450. With code 01 and a discount of 600 on 500 the result is 0, not -100. A 16% rate
    // counts only under the VAT code, so the same rate under 003 adds nothing, and VAT at 11% has
    // no total to go to. Rates match by value, so 0.16 works like 0.160000 and 10.5 gives 1.68.
    const std::vector<ConceptCase> cases = {
        {"16% on 1000",
         {{QStringLiteral("1000"), {}, QStringLiteral("02"), {test::iva16(QStringLiteral("1000"))}}},
         "1000",
         "160",
         "0",
         "0",
         "0",
         "0"},
        {"not subject with discount over amount",
         {{QStringLiteral("500"), QStringLiteral("600"), QStringLiteral("01"), {}}},
         "0",
         "0",
         "0",
         "0",
         "0",
         "0"},
        {"not subject 03 and 04 net of discount",
         {{QStringLiteral("500"), QStringLiteral("100"), QStringLiteral("03"), {}},
          {QStringLiteral("50"), {}, QStringLiteral("04"), {}}},
         "0",
         "0",
         "0",
         "0",
         "0",
         "450"},
        {"exempt without rate",
         {{QStringLiteral("300"), {}, QStringLiteral("02"), {test::exento(QStringLiteral("300"))}}},
         "0",
         "0",
         "0",
         "0",
         "300",
         "0"},
        {"Tasa without TasaOCuota counts as 0%",
         {{QStringLiteral("70"), {}, QStringLiteral("02"), {Tax{QStringLiteral("70"), QString(), QString()}}}},
         "0",
         "0",
         "0",
         "70",
         "0",
         "0"},
        {"other VAT rate and IEPS ignored",
         {{QStringLiteral("100"),
           {},
           QStringLiteral("02"),
           {Tax{QStringLiteral("100"), QStringLiteral("0.110000"), QStringLiteral("11")},
            Tax{QStringLiteral("100"), QStringLiteral("0.160000"), QStringLiteral("16"), QStringLiteral("Tasa"),
                QStringLiteral("003")}}}},
         "0",
         "0",
         "0",
         "0",
         "0",
         "0"},
        {"8% and 16% in one document; rate written short",
         {{QStringLiteral("100"),
           {},
           QStringLiteral("02"),
           {test::iva8(QStringLiteral("100")),
            Tax{QStringLiteral("10.5"), QStringLiteral("0.16"), QStringLiteral("1.68")}}}},
         "10.5",
         "1.68",
         "100",
         "0",
         "0",
         "0"},
        {"CFDI 3.3 concept has no ObjetoImp",
         {{QStringLiteral("500"), {}, QString(), {}}},
         "0",
         "0",
         "0",
         "0",
         "0",
         "0"},
    };
    for (const ConceptCase& c : cases) {
        // Names the table row in a failure message, since the rows share the same assertions.
        SCOPED_TRACE(c.name);
        test::InvoiceXml doc;
        doc.concepts = c.concepts;
        const InvoiceSummary s = invoice_diot_from_bytes(test::invoice_xml(doc));
        EXPECT_EQ(s.base16, dec(c.base16));
        EXPECT_EQ(s.iva16, dec(c.iva16));
        EXPECT_EQ(s.base8, dec(c.base8));
        EXPECT_EQ(s.base0, dec(c.base0));
        EXPECT_EQ(s.exento, dec(c.exento));
        EXPECT_EQ(s.no_objeto, dec(c.no_objeto));
    }
}

TEST(Diot2025Invoice, ReadsThreePointThreeWithholdingAndExchangeRate) {
    test::InvoiceXml doc;
    // Moves the document to the 3.3 namespace. The null third member of the concept leaves
    // ObjetoImp out, yet its 16% transfer must still be counted as base.
    doc.version = QStringLiteral("3.3");
    doc.concepts = {{QStringLiteral("100"), {}, QString(), {test::iva16(QStringLiteral("100"))}}};
    doc.iva_retenido = QStringLiteral("10.67");
    doc.moneda = QStringLiteral("USD");
    doc.tipo_cambio = QStringLiteral("17.50");
    const InvoiceSummary s = invoice_diot_from_bytes(test::invoice_xml(doc));
    EXPECT_EQ(s.base16, Decimal(100));
    EXPECT_EQ(s.iva_ret, dec("10.67"));
    EXPECT_EQ(s.tipo_cambio, dec("17.5"));
    doc.moneda = QStringLiteral("MXN");
    doc.tipo_cambio = QStringLiteral("3");  // a rate on a peso invoice is ignored
    EXPECT_EQ(invoice_diot_from_bytes(test::invoice_xml(doc)).tipo_cambio, Decimal(1));
}

TEST(Diot2025Invoice, RefusesEntitiesAndReportsUnreadableFiles) {
    // The document declares an entity and uses it in its content. Reading must fail with XmlError
    // instead of expanding it to its text.
    const QByteArray evil =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]>"
        "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\">&e;</cfdi:Comprobante>";
    EXPECT_THROW((void)invoice_diot_from_bytes(evil), XmlError);
    EXPECT_THROW((void)extract_invoice_diot(QStringLiteral("/nonexistent/file.xml")), Error);
}

TEST(Diot2025Payments, ApplicationsInDocumentOrderWithTheirOwnTaxes) {
    using test::Payment;
    using test::RelatedDoc;
    // The two payments cover different paths. The first document's UUID is in lower case to show
    // that it comes back in upper case, and its 580 is 500 plus 80 of VAT. The final false of the
    // second document drops its tax node entirely. The last one pays 108, which is 100 plus 8, in
    // a payment that has its own currency and exchange rate.
    const std::vector<Payment> pays = {
        {QStringLiteral("2025-06-04T09:30:00"),
         {RelatedDoc{QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001"),
                     QStringLiteral("580"),
                     QStringLiteral("1"),
                     {test::iva16(QStringLiteral("500"))},
                     QStringLiteral("53.33")},
          RelatedDoc{QStringLiteral("AAAAAAAA-0000-4000-8000-000000000002"),
                     QStringLiteral("100"),
                     QStringLiteral("1"),
                     {},
                     {},
                     false}}},
        {QStringLiteral("2025-07-01T10:00:00"),
         {RelatedDoc{QStringLiteral("AAAAAAAA-0000-4000-8000-000000000003"),
                     QStringLiteral("50"),
                     QStringLiteral("1"),
                     {test::exento(QStringLiteral("50"))}},
          RelatedDoc{QStringLiteral("AAAAAAAA-0000-4000-8000-000000000004"),
                     QStringLiteral("108"),
                     QStringLiteral("0.5"),
                     {test::iva8(QStringLiteral("100"))}}},
         QStringLiteral("USD"),
         QStringLiteral("18")},
    };
    const auto apps = payment_applications_from_bytes(test::payment_xml(pays));
    // Two payments with two documents each are flattened into four entries, each carrying the date
    // of its own payment.
    ASSERT_EQ(apps.size(), 4u);
    EXPECT_EQ(apps[0].uuid, QStringLiteral("AAAAAAAA-0000-4000-8000-000000000001"));
    EXPECT_EQ(apps[0].fecha_pago, QStringLiteral("2025-06-04T09:30:00"));
    EXPECT_EQ(apps[0].base16, Decimal(500));
    EXPECT_EQ(apps[0].iva16, Decimal(80));
    EXPECT_EQ(apps[0].iva_ret, dec("53.33"));
    EXPECT_EQ(apps[0].imp_pagado, Decimal(580));
    EXPECT_FALSE(apps[1].has_tax_detail());
    EXPECT_EQ(apps[2].exento, Decimal(50));
    // An exempt transfer counts as tax detail even though it has neither rate nor amount; what
    // matters for apps[1] is that it has no tax node.
    EXPECT_TRUE(apps[2].has_tax_detail());
    EXPECT_EQ(apps[3].fecha_pago, QStringLiteral("2025-07-01T10:00:00"));
    EXPECT_EQ(apps[3].base8, Decimal(100));
    EXPECT_EQ(apps[3].factor, Decimal(36));  // ÷ 0.5 × 18
    EXPECT_EQ(apps[0].factor, Decimal(1));
}

TEST(Diot2025Payments, PagosOneIsNotRead) {
    const std::vector<test::Payment> pays = {
        {QStringLiteral("2025-06-04"), {test::RelatedDoc{QStringLiteral("X"), QStringLiteral("1")}}}};
    // The flag binds the same pago20 prefix to the older namespace and leaves the elements
    // unchanged, so the reader must decide by namespace. The outcome is an empty list, not an
    // exception.
    EXPECT_TRUE(payment_applications_from_bytes(test::payment_xml(pays, true)).empty());
}

}  // namespace
}  // namespace quillan::diot
