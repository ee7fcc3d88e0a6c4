/*
 * Runs the aggregation of a period over a table of small provider scenarios and compares the
 * records, warnings and errors it returns, then checks the text of findings and the validation of
 * provider settings. A case builds its rows and settings through the helpers into an Input, and
 * one loop passes them to aggregate_diot with the same owner and month. PUE invoices count on
 * their own date, while PPD invoices count through the payments that name their UUID. Amounts are
 * summed with their decimals and rounded to whole pesos afterwards.
 */
#include "diot/diot_aggregate.h"

#include <gtest/gtest.h>

#include <functional>

#include "diot_fixtures.h"

namespace quillan::diot {
namespace {

using test::Payment;
using test::RelatedDoc;

const QString OWNER = QStringLiteral("EKU9003173C9");
const QString A = QStringLiteral("AAA010101AAA");
const QString FROM = QStringLiteral("2025-06-01");
const QString TO = QStringLiteral("2025-06-30");
// IN falls inside FROM to TO and BEFORE some seven weeks ahead of it, so a case chooses by these
// two on which side of the period a document lies.
const QString IN = QStringLiteral("2025-06-15T10:00:00");
const QString BEFORE = QStringLiteral("2025-04-10T10:00:00");

// Builds an invoice with one concept whose amount is the base itself; the VAT comes from the tax
// lines, so a base16 of 1000 carries 160. An empty base adds no line for its rate, and when both
// are given the concept amount is the 16% one.
QByteArray inv(const QString& base16, const QString& base8 = QString(), const QString& moneda = QStringLiteral("MXN"),
               const QString& tc = QString()) {
    test::InvoiceXml doc;
    test::Concept c{base16.isEmpty() ? base8 : base16, {}, QStringLiteral("02"), {}};
    if (!base16.isEmpty()) c.traslados.push_back(test::iva16(base16));
    if (!base8.isEmpty()) c.traslados.push_back(test::iva8(base8));
    doc.concepts = {c};
    doc.moneda = moneda;
    doc.tipo_cambio = tc;
    return test::invoice_xml(doc);
}

// The types of third party and operation stay at the defaults of ProviderConfig. Without further
// arguments the provider is general and fully creditable, so a case states just what differs from
// that.
ProviderConfig cfg(const QString& rfc, const QString& region = QStringLiteral("GENERAL"),
                   const QString& pct = QStringLiteral("100"), const QString& reason = QStringLiteral("NINGUNO")) {
    ProviderConfig c;
    c.rfc = rfc;
    c.region = region;
    c.porcentaje_acreditable = pct;
    c.razon_no_acreditable = reason;
    return c;
}

// What one case feeds to the aggregation. The map is keyed by the provider's RFC; a provider
// without an entry is classified provisionally and brings a CONFIG_PROVEEDOR warning.
struct Input {
    std::vector<DiotCfdi> rows;
    std::map<QString, ProviderConfig> configs;
};

using Fields = std::map<std::string, std::string>;

// One scenario of the table. build fills an empty Input using that case's own environment, so
// cases share no rows or settings. The lists of warnings and errors are compared whole and in
// order: an extra finding fails the case just as a missing one does.
struct Case {
    const char* name;
    std::function<void(const test::TempEnv&, Input&)> build;
    std::vector<Fields> records;        // per record: every non-empty amount, plus identity fields to check
    std::vector<std::string> warnings;  // tipo of each warning, in order
    std::vector<std::string> errors;
};

// An invoice to be paid later. The UUID is set by hand so that a RelatedDoc can name it, and the
// total matters because a payment without tax detail is prorated against it: with a total of 1000,
// a payment of 500 is exactly half.
DiotCfdi ppd(const test::TempEnv& env, const QByteArray& xml, const QString& fecha, const QString& total,
             const QString& uuid) {
    DiotCfdi r = test::received(env, xml, QStringLiteral("I"), fecha, A, QStringLiteral("PPD"), total);
    r.uuid = uuid;
    return r;
}

// The receipt itself is dated inside the period whatever the dates of its payments, so a case can
// tell the two apart: a payment dated in July is left out although its receipt is from June.
DiotCfdi pay(const test::TempEnv& env, const std::vector<Payment>& p) {
    DiotCfdi r = test::received(env, test::payment_xml(p), QStringLiteral("P"), IN, A);
    return r;
}

const QString U1 = QStringLiteral("11111111-2222-4333-8444-555555555555");

// Zero and blank are different results here. The loop below demands an empty string in amount
// fields that a case doesn't list, so the zeros have to be written out and can't be dropped as
// noise.
const Fields GENERAL_1000 = {{"actos_16", "1000"}, {"iva_acred_grav_16", "160"}, {"nacional_exento", "0"},
                             {"tasa_0", "0"},      {"no_objeto_nacional", "0"},  {"iva_retenido", "0"}};

std::vector<Case> cases() {
    // A PUE invoice is taken as paid on its own date, and that assumption is reported once per
    // invoice. Credit notes and payments bring no such warning.
    const std::vector<std::string> PUE1 = {"PUE_FECHA_CFDI"};
    return {
        {"provider without configuration, three invoices",
         [](const test::TempEnv& env, Input& in) {
             // The three invoices add up in one record, 3 × 100 = 300 and 3 × 16 = 48, but the
             // missing configuration is reported for each invoice, not once for the provider.
             for (int i = 0; i < 3; ++i)
                 in.rows.push_back(test::received(env, inv(QStringLiteral("100")), QStringLiteral("I"), IN, A));
         },
         {{{"tipo_tercero", "04"},
           {"tipo_operacion", "85"},
           {"rfc", "AAA010101AAA"},
           {"efectos_fiscales", "01"},
           {"actos_16", "300"},
           {"iva_acred_grav_16", "48"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"},
           {"iva_retenido", "0"}}},
         {"CONFIG_PROVEEDOR", "PUE_FECHA_CFDI", "CONFIG_PROVEEDOR", "PUE_FECHA_CFDI", "CONFIG_PROVEEDOR",
          "PUE_FECHA_CFDI"},
         {}},
        {"general 100%: PUE invoice in the period",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             in.rows.push_back(test::received(env, inv(QStringLiteral("1000")), QStringLiteral("I"), IN, A));
         },
         {GENERAL_1000},
         PUE1,
         {}},
        {"60% by proportion",
         [](const test::TempEnv& env, Input& in) {
             // The VAT of 160 is split by the percentage: 96 is creditable and the other 64 goes
             // to the column that matches the reason PROPORCION. The base stays whole at 1000.
             in.configs[A] = cfg(A, QStringLiteral("GENERAL"), QStringLiteral("60"), QStringLiteral("PROPORCION"));
             in.rows.push_back(test::received(env, inv(QStringLiteral("1000")), QStringLiteral("I"), IN, A));
         },
         {{{"actos_16", "1000"},
           {"iva_acred_grav_16", "96"},
           {"iva_no_acred_prop_16", "64"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"},
           {"iva_retenido", "0"}}},
         PUE1,
         {}},
        {"60% with reason NINGUNO reports the rest nowhere",
         [](const test::TempEnv& env, Input& in) {
             // The same split as above, but without a reason there is no column for the remaining
             // 64, which must not be added to another one.
             in.configs[A] = cfg(A, QStringLiteral("GENERAL"), QStringLiteral("60"));
             in.rows.push_back(test::received(env, inv(QStringLiteral("1000")), QStringLiteral("I"), IN, A));
         },
         {{{"actos_16", "1000"},
           {"iva_acred_grav_16", "96"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"},
           {"iva_retenido", "0"}}},
         PUE1,
         {}},
        {"northern border provider with 16% amounts only: dropped with a warning",
         [](const test::TempEnv& env, Input& in) {
             // A base at 16% isn't moved into the border columns. They stay at zero, and
             // TASA_NO_REPORTADA comes ahead of the date warning.
             in.configs[A] = cfg(A, QStringLiteral("RFN"));
             in.rows.push_back(test::received(env, inv(QStringLiteral("1000")), QStringLiteral("I"), IN, A));
         },
         {{{"actos_rfn", "0"},
           {"iva_acred_grav_rfn", "0"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"},
           {"iva_retenido", "0"}}},
         {"TASA_NO_REPORTADA", "PUE_FECHA_CFDI"},
         {}},
        {"credit note nets the credited VAT; its base goes to returns",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             in.rows.push_back(test::received(env, inv(QStringLiteral("1000")), QStringLiteral("I"), IN, A));
             // The credit note's base doesn't reduce actos_16; it is reported apart in devol_16.
             // Its VAT is subtracted: 160 - 16 = 144.
             in.rows.push_back(test::received(env, inv(QStringLiteral("100")), QStringLiteral("E"), IN, A));
         },
         {{{"actos_16", "1000"},
           {"devol_16", "100"},
           {"iva_acred_grav_16", "144"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"},
           {"iva_retenido", "0"}}},
         PUE1,
         {}},
        {"credit note alone: the negative total is that provider's error, not the end of the run",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // With no invoice to offset it, this note leaves the provider below zero, which gives
             // an error and no record. The second provider must still be reported; its VAT of 1.60
             // rounds to 2.
             in.rows.push_back(test::received(env, inv(QStringLiteral("100")), QStringLiteral("E"), IN, A));
             in.rows.push_back(test::received(env, inv(QStringLiteral("10")), QStringLiteral("I"), IN,
                                              QStringLiteral("BBB010101BB1")));
         },
         {{{"rfc", "BBB010101BB1"},
           {"actos_16", "10"},
           {"iva_acred_grav_16", "2"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"},
           {"iva_retenido", "0"}}},
         {"CONFIG_PROVEEDOR", "PUE_FECHA_CFDI"},
         {"IMPORTE_INVALIDO"}},
        {"credit note outside the period contributes nothing",
         [](const test::TempEnv& env, Input& in) {
             // The date rules out the note before its amount is looked at, so there isn't even the
             // negative total of the case above.
             in.configs[A] = cfg(A);
             in.rows.push_back(test::received(env, inv(QStringLiteral("100")), QStringLiteral("E"), BEFORE, A));
         },
         {},
         {},
         {}},
        {"PPD before the period paid in it with tax detail",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // The invoice lies outside the period and still counts, because the payment's date
             // decides. The amounts come from the tax lines of the related document, base 500 and
             // VAT 80, not from the invoice's 1000. Fields without a tax line, such as
             // no_objeto_nacional, stay blank.
             in.rows.push_back(ppd(env, inv(QStringLiteral("1000")), BEFORE, QStringLiteral("1160"), U1));
             in.rows.push_back(pay(env, {{IN,
                                          {RelatedDoc{U1.toLower(),
                                                      QStringLiteral("580"),
                                                      QStringLiteral("1"),
                                                      {test::iva16(QStringLiteral("500"))}}}}}));
         },
         {{{"actos_16", "500"}, {"iva_acred_grav_16", "80"}, {"nacional_exento", "0"}, {"tasa_0", "0"}}},
         {},
         {}},
        {"PPD paid without tax detail is prorated by ImpPagado/Total",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // The share is 500 / 1000 = 0.5, applied to the invoice's own taxes: base 1000 gives
             // 500 and VAT 160 gives 80. The warning marks the amounts as estimated from the
             // invoice.
             in.rows.push_back(ppd(env, inv(QStringLiteral("1000")), BEFORE, QStringLiteral("1000"), U1));
             in.rows.push_back(
                 pay(env, {{IN, {RelatedDoc{U1, QStringLiteral("500"), QStringLiteral("1"), {}, {}, false}}}}));
         },
         {{{"actos_16", "500"},
           {"iva_acred_grav_16", "80"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"}}},
         {"REP_SIN_IMPUESTOS_DR"},
         {}},
        {"a payment above the total counts as the whole invoice",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // 5000 / 1000 would be a share of 5 and report a base of 5000; the share is held at
             // 1.
             in.rows.push_back(ppd(env, inv(QStringLiteral("1000")), BEFORE, QStringLiteral("1000"), U1));
             in.rows.push_back(
                 pay(env, {{IN, {RelatedDoc{U1, QStringLiteral("5000"), QStringLiteral("1"), {}, {}, false}}}}));
         },
         {{{"actos_16", "1000"},
           {"iva_acred_grav_16", "160"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"}}},
         {"REP_SIN_IMPUESTOS_DR"},
         {}},
        {"two payments of a third of base 2.25 round once to 2",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // Each payment takes a third of 2.25, which is 0.75, and together they make 1.5,
             // rounded up to 2. A third cut to a few decimals before multiplying would end just
             // below 1.5 and give 1. The VAT is 0.36 × 2/3 = 0.24, so 0.
             in.rows.push_back(ppd(env, inv(QStringLiteral("2.25")), BEFORE, QStringLiteral("3"), U1));
             in.rows.push_back(
                 pay(env, {{IN, {RelatedDoc{U1, QStringLiteral("1"), QStringLiteral("1"), {}, {}, false}}},
                           {IN, {RelatedDoc{U1, QStringLiteral("1"), QStringLiteral("1"), {}, {}, false}}}}));
         },
         {{{"actos_16", "2"},
           {"iva_acred_grav_16", "0"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"}}},
         {"REP_SIN_IMPUESTOS_DR", "REP_SIN_IMPUESTOS_DR"},
         {}},
        {"PPD whose only payment is outside the period gives no line",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // The invoice's own date is inside the period, yet that must not bring it in: a PPD
             // invoice counts through payments alone.
             in.rows.push_back(ppd(env, inv(QStringLiteral("1000")), IN, QStringLiteral("1160"), U1));
             in.rows.push_back(
                 pay(env,
                     {{QStringLiteral("2025-07-02T10:00:00"),
                       {RelatedDoc{
                           U1, QStringLiteral("1160"), QStringLiteral("1"), {test::iva16(QStringLiteral("1000"))}}}}}));
         },
         {},
         {},
         {}},
        {"VAT withheld in a related document reaches field 48",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // The amount paid is the total less the VAT withheld, 1160 - 106.67 = 1053.33. The
             // withheld part is rounded to 107 and isn't taken off the creditable 160.
             in.rows.push_back(ppd(env, inv(QStringLiteral("1000")), BEFORE, QStringLiteral("1160"), U1));
             in.rows.push_back(pay(env, {{IN,
                                          {RelatedDoc{U1,
                                                      QStringLiteral("1053.33"),
                                                      QStringLiteral("1"),
                                                      {test::iva16(QStringLiteral("1000"))},
                                                      QStringLiteral("106.67")}}}}));
         },
         {{{"actos_16", "1000"},
           {"iva_acred_grav_16", "160"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"iva_retenido", "107"}}},
         {},
         {}},
        {"sums of 0.4 and 0.4 give 1",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // Rounding row by row would give 0 + 0; the sum 0.8 is what gets rounded, to 1. The
             // VAT adds up to 0.128 and gives 0.
             in.rows.push_back(test::received(env, inv(QStringLiteral("0.4")), QStringLiteral("I"), IN, A));
             in.rows.push_back(test::received(env, inv(QStringLiteral("0.4")), QStringLiteral("I"), IN, A));
         },
         {{{"actos_16", "1"},
           {"iva_acred_grav_16", "0"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"},
           {"iva_retenido", "0"}}},
         {"PUE_FECHA_CFDI", "PUE_FECHA_CFDI"},
         {}},
        {"global provider with another RFC: one error per CFDI and no record",
         [](const test::TempEnv& env, Input& in) {
             // Types 15 and 87 don't go with an ordinary RFC. The faulty configuration is reported
             // against the invoice and again against the credit note, and it stops both before the
             // PUE date warning.
             ProviderConfig c = cfg(A);
             c.tipo_tercero = QStringLiteral("15");
             c.tipo_operacion = QStringLiteral("87");
             in.configs[A] = c;
             in.rows.push_back(test::received(env, inv(QStringLiteral("1")), QStringLiteral("I"), IN, A));
             in.rows.push_back(test::received(env, inv(QStringLiteral("1")), QStringLiteral("E"), IN, A));
         },
         {},
         {},
         {"CONFIG_INVALIDA", "CONFIG_INVALIDA"}},
        {"cancelled invoice, credit note and payment receipt contribute nothing",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             DiotCfdi i = test::received(env, inv(QStringLiteral("1000")), QStringLiteral("I"), IN, A);
             DiotCfdi e = test::received(env, inv(QStringLiteral("10")), QStringLiteral("E"), IN, A);
             DiotCfdi p = pay(
                 env, {{IN,
                        {RelatedDoc{
                            U1, QStringLiteral("116"), QStringLiteral("1"), {test::iva16(QStringLiteral("100"))}}}}});
             // The PPD invoice added below stays valid; its payment is the cancelled part. If that
             // payment counted, it would bring a base of 100 into the period.
             i.estado = e.estado = p.estado = QStringLiteral("CANCELADO");
             in.rows = {i, e, ppd(env, inv(QStringLiteral("100")), BEFORE, QStringLiteral("116"), U1), p};
         },
         {},
         {},
         {}},
        {"USD invoice at 17.50 in pesos",
         [](const test::TempEnv& env, Input& in) {
             // Base and VAT are both converted at the invoice's rate: 100 × 17.50 = 1750 and 16 ×
             // 17.50 = 280.
             in.configs[A] = cfg(A);
             in.rows.push_back(
                 test::received(env, inv(QStringLiteral("100"), {}, QStringLiteral("USD"), QStringLiteral("17.50")),
                                QStringLiteral("I"), IN, A));
         },
         {{{"actos_16", "1750"},
           {"iva_acred_grav_16", "280"},
           {"nacional_exento", "0"},
           {"tasa_0", "0"},
           {"no_objeto_nacional", "0"},
           {"iva_retenido", "0"}}},
         PUE1,
         {}},
        {"USD payment of a USD invoice: related amounts ÷ EquivalenciaDR × TipoCambioP",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // The invoice's rate of 17 differs from the payment's 18 on purpose. The result must
             // follow the payment, 100 / 1 × 18 = 1800 and 16 × 18 = 288; the invoice's rate would
             // give 1700.
             in.rows.push_back(ppd(env, inv(QStringLiteral("100"), {}, QStringLiteral("USD"), QStringLiteral("17")),
                                   BEFORE, QStringLiteral("116"), U1));
             in.rows.push_back(pay(
                 env,
                 {{IN,
                   {RelatedDoc{U1, QStringLiteral("116"), QStringLiteral("1"), {test::iva16(QStringLiteral("100"))}}},
                   QStringLiteral("USD"),
                   QStringLiteral("18")}}));
         },
         {{{"actos_16", "1800"}, {"iva_acred_grav_16", "288"}, {"nacional_exento", "0"}, {"tasa_0", "0"}}},
         {},
         {}},
        {"a provider with no operation in the period gets no line; an old unreadable file blocks nothing",
         [](const test::TempEnv& env, Input& in) {
             // Rows dated outside the period are silent altogether: no warning about the missing
             // configuration and no error about the broken file.
             in.rows.push_back(test::received(env, inv(QStringLiteral("1000")), QStringLiteral("I"), BEFORE, A));
             in.rows.push_back(test::received(env, QByteArray("<broken"), QStringLiteral("I"), BEFORE, A));
         },
         {},
         {},
         {}},
        {"an unreadable file of the period is an error; an unreadable receipt a warning",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // The same broken content is an error for an invoice and a warning for a payment
             // receipt. Neither row yields amounts, so the provider has no record in spite of its
             // configuration.
             in.rows.push_back(test::received(env, QByteArray("<broken"), QStringLiteral("I"), IN, A));
             in.rows.push_back(test::received(env, QByteArray("<broken"), QStringLiteral("P"), IN, A));
         },
         {},
         {"REP_NO_LEIDO"},
         {"XML_INVALIDO"}},
        {"receiver RFC in lower case with blanks still belongs to the owner",
         [](const test::TempEnv& env, Input& in) {
             in.configs[A] = cfg(A);
             // The receiver is compared with the owner after trimming and changing case. The
             // second row belongs to another receiver and is skipped without a finding, so the
             // base is 1000, not 2000.
             in.rows.push_back(test::received(env, inv(QStringLiteral("1000")), QStringLiteral("I"), IN, A,
                                              QStringLiteral("PUE"), QStringLiteral("0"),
                                              QStringLiteral(" eku9003173c9 ")));
             in.rows.push_back(test::received(env, inv(QStringLiteral("1000")), QStringLiteral("I"), IN, A,
                                              QStringLiteral("PUE"), QStringLiteral("0"),
                                              QStringLiteral("OTRO010101AAA")));
         },
         {GENERAL_1000},
         PUE1,
         {}},
        {"imports: exempt goes to imports, 0% and not subject are not reported",
         [](const test::TempEnv& env, Input& in) {
             // One concept carries three taxes. The 40 exempt goes to import_exento instead of the
             // national column, and the base of 5 at 0% is left out without a warning. The
             // national fields must be blank, not zero.
             in.configs[A] = cfg(A, QStringLiteral("IMPORT_TANGIBLE"));
             test::InvoiceXml doc;
             doc.concepts = {{QStringLiteral("100"),
                              {},
                              QStringLiteral("02"),
                              {test::iva16(QStringLiteral("100")), test::exento(QStringLiteral("40")),
                               test::iva0(QStringLiteral("5"))}}};
             in.rows.push_back(test::received(env, test::invoice_xml(doc), QStringLiteral("I"), IN, A));
         },
         {{{"import_tangible_16", "100"},
           {"iva_acred_grav_import_tangible", "16"},
           {"import_exento", "40"},
           {"iva_retenido", "0"}}},
         PUE1,
         {}},
    };
}

TEST(DiotAggregate, CasesOfThePeriod) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A fresh environment for each case, alive until the end of the iteration, so what the
        // rows were built on is still there when aggregate_diot runs.
        test::TempEnv env;
        Input in;
        c.build(env, in);
        const DiotResult r = aggregate_diot(in.rows, OWNER, in.configs, FROM, TO);
        std::vector<std::string> warnings, errors;
        for (const Finding& f : r.warnings) warnings.push_back(f.tipo.toStdString());
        for (const Finding& f : r.errors) errors.push_back(f.tipo.toStdString());
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(errors, c.errors);
        // A wrong number of records ends the whole test, including the cases after this one; the
        // findings are compared first so that they still appear in the output.
        ASSERT_EQ(r.records.size(), c.records.size());
        for (size_t i = 0; i < c.records.size(); ++i) {
            const DiotRecord& got = r.records[i];
            EXPECT_EQ(got.size(), 54u);
            for (const auto& [name, value] : c.records[i])
                EXPECT_EQ(got.at(QString::fromStdString(name)).toStdString(), value) << name;
            // Positions count from 1 and the list from 0, so position 8 is index 7. Fields 1 to 7
            // and 54 are outside this check and are compared just where a case lists them.
            for (int pos = 8; pos <= 53; ++pos) {
                const QString& name = DIOT_2025_FIELDS().at(pos - 1);
                if (!c.records[i].count(name.toStdString())) {
                    EXPECT_EQ(got.at(name), QString()) << name.toStdString();
                }
            }
        }
    }
}

TEST(DiotAggregate, FindingsCarryTheirSubjectAndText) {
    test::TempEnv env;
    DiotCfdi row =
        test::received(env, inv(QStringLiteral("10")), QStringLiteral("I"), IN, QStringLiteral("aaa010101aaa"));
    // The empty map leaves the provider unclassified, which gives the first warning; the second is
    // the one about the PUE date.
    const DiotResult r = aggregate_diot({row}, OWNER, {}, FROM, TO);
    ASSERT_EQ(r.warnings.size(), 2u);
    EXPECT_EQ(r.warnings[0].rfc, QStringLiteral("aaa010101aaa"));  // as stored in the row
    EXPECT_EQ(r.warnings[0].detalle,
              QString::fromUtf8("Proveedor sin clasificación DIOT; se asignó Nacional/Otros provisionalmente."));
    EXPECT_EQ(r.warnings[1].uuid, row.uuid);
    ASSERT_EQ(r.records.size(), 1u);
    // The record carries the RFC in upper case although the row has it in lower case, unlike the
    // warning, which repeats the row's text.
    EXPECT_EQ(r.records[0].at(QStringLiteral("rfc")), A);
    // A finding is rendered as subject, type and detail joined by " | "; here the subject is the
    // invoice's UUID.
    EXPECT_EQ(render_finding(r.warnings[1]),
              row.uuid + QString::fromUtf8(" | PUE_FECHA_CFDI | PUE incluido usando fecha del CFDI como fecha "
                                           "efectiva; confirme pago real."));
}

TEST(DiotProviderConfig, ValidationMessagesInOrder) {
    ProviderConfig c;
    c.rfc = QStringLiteral("  aaa010101aaa ");
    // validate does more than check: it trims the RFC and turns it to upper case in the object
    // itself, as the next line shows.
    EXPECT_TRUE(c.validate().isEmpty());
    EXPECT_EQ(c.rfc, A);

    ProviderConfig bad;
    bad.rfc = QStringLiteral("AAA01010AAA");
    bad.tipo_tercero = QStringLiteral("99");
    bad.region = QStringLiteral("NORTE");
    bad.efectos_fiscales = QStringLiteral("03");
    bad.porcentaje_acreditable = QStringLiteral("101");
    // Problems are gathered instead of stopping at the first, and their order is part of the
    // result. The RFC is one digit short, yet with the unknown type 99 the list has no message
    // about it. The percentage of 101 is just past the upper bound.
    EXPECT_EQ(bad.validate(), QStringList({QString::fromUtf8("Tipo de tercero inválido"),
                                           QString::fromUtf8("Tipo de operación inválido para el tercero"),
                                           QString::fromUtf8("Región/tipo de acto inválido"),
                                           QStringLiteral("Efectos fiscales debe ser 01 o 02"),
                                           QStringLiteral("Porcentaje acreditable debe estar entre 0 y 100")}));

    ProviderConfig foreign;
    foreign.rfc = QStringLiteral("XEXX010101000");
    foreign.tipo_tercero = QStringLiteral("05");
    foreign.tipo_operacion = QStringLiteral("07");
    foreign.pais_residencia = QStringLiteral("ZZZ");
    foreign.nombre_extranjero = QStringLiteral("ACME|INC");
    // A foreign provider brings its own demands: a tax ID, and a jurisdiction as well when the
    // country is ZZZ. The pipe in the name is reported last.
    EXPECT_EQ(foreign.validate(),
              QStringList({QStringLiteral("ID fiscal extranjero obligatorio"),
                           QString::fromUtf8("Jurisdicción obligatoria cuando país=ZZZ"),
                           QString::fromUtf8("El campo nombre_extranjero contiene \"|\", saltos de línea u otros "
                                             "caracteres de control")}));

    ProviderConfig digits;
    // QChar::isDigit would accept these characters, so the format check has to look for 0 to 9
    // itself.
    digits.rfc = QString::fromUtf8("AAA٠١٠١٠١AAA");  // non-ASCII digits are not digits here
    EXPECT_EQ(digits.validate(), QStringList({QStringLiteral("RFC nacional con formato no válido")}));
    ProviderConfig ampersand;
    // Both & and Ñ count as letters of an RFC. The Ñ takes two bytes in UTF-8, so the length of 12
    // holds for the decoded characters, not for the bytes.
    ampersand.rfc = QString::fromUtf8("&ÑA010101A1B");
    EXPECT_TRUE(ampersand.validate().isEmpty());
}

}  // namespace
}  // namespace quillan::diot
