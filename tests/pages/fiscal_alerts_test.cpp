// The fiscal alert rules as one table: each case is its own RFC's archive (CFDI and payment receipts) and
// the findings it must give, in rule order. Then a stored XML deleted behind the program's back.
#include "pages/fiscal_alerts.h"

#include <QDir>
#include <QFile>
#include <set>

#include "archive_fixture.h"

namespace quillan::pages {
namespace {

using namespace test_archive;

// A receipt as a case states it. Its UUID and owner are missing here because the test loop assigns
// them.
struct Receipt {
    QString estado;
    std::vector<Payment> docs;
};

// What one finding must look like. The amount is text with two decimals, compared after rounding
// the finding's amount to that form.
struct Expected {
    QString priority;
    QString rule;
    QString reference;
    QString amount;
    QString detail;  // checked when not empty
    // False for orphan payments: they refer to an invoice the archive does not have, so the
    // finding carries no fecha.
    bool dated = true;
};

// The receipts are stored as CFDI after the invoices and are audited like them, so a cancelled
// receipt yields a finding of its own.
struct AlertCase {
    const char* name;
    std::vector<Cfdi> cfdis;
    std::vector<Receipt> receipts;
    std::vector<Expected> findings;
};

const QString VIGENTE = QStringLiteral("VIGENTE");
const QString PPD = QStringLiteral("PPD");

// Takes the amounts as text, so they reach the database exactly as written. monto matters when
// imp_pagado is zero: the audit then counts monto as the amount paid.
Payment pays(const QString& uuid, const char* imp_pagado, const char* monto = "0") {
    return {
        .uuid_relacionado = uuid, .imp_pagado = QString::fromLatin1(imp_pagado), .monto = QString::fromLatin1(monto)};
}

class FiscalAlertsTest : public ArchiveTest {};

// All cases share one database and nothing is removed between them; they stay apart because each
// is stored and audited under its own RFC. That is why UUIDs such as P1 can return from case to
// case.
TEST_F(FiscalAlertsTest, EachRuleGivesItsFindingsInRuleOrder) {
    const QString T = QStringLiteral("1000.00");
    // Inside the temporary environment but never created, so the file is certain to be absent.
    const QString missing = env_.path(QStringLiteral("no-such.xml"));
    // Findings come CFDI by CFDI, in rule order within each, with orphan payments at the end.
    // Payments are matched without regard to case: 400.00 to P1 and 599.99 to p1 leave 0.01 of
    // 1,000.00, which counts as paid, while 400.00 alone leaves 600.00. Orphans are summed per
    // UUID in upper case, so zz-9 with 10.00 and ZZ-9 with a monto of 2.50 give 12.50; a payment
    // without a UUID is ignored. Amounts stay in the invoice's own currency.
    const std::vector<AlertCase> cases = {
        {"a cancelled invoice",
         {{.uuid = QStringLiteral("C1"), .estado = QStringLiteral("Cancelada")}},
         {},
         {{ALTA, QStringLiteral("CFDI cancelado"), QStringLiteral("C1"), QStringLiteral("100.00"),
           QStringLiteral("El registro local indica estado cancelado; revisar tratamiento contable/fiscal.")}}},
        {"a PPD invoice without payments",
         {{.uuid = QStringLiteral("P1"), .metodo_pago = PPD, .total = T}},
         {},
         {{ALTA, QStringLiteral("PPD sin REP localizado"), QStringLiteral("P1"), QStringLiteral("1000.00"),
           QStringLiteral("No se localizó complemento de pago relacionado en los XML importados.")}}},
        {"paid within the cent",
         {{.uuid = QStringLiteral("P1"), .metodo_pago = PPD, .total = T}},
         {{VIGENTE, {pays(QStringLiteral("P1"), "400.00"), pays(QStringLiteral("p1"), "599.99")}}},
         {}},
        {"paid in part",
         {{.uuid = QStringLiteral("P1"), .metodo_pago = PPD, .total = T}},
         {{VIGENTE, {pays(QStringLiteral("P1"), "400.00")}}},
         {{MEDIA, QStringLiteral("PPD con saldo"), QStringLiteral("P1"), QStringLiteral("600.00"),
           QStringLiteral("Pagado localizado: $400.00.")}}},
        {"imp_pagado 0 counts the monto",
         {{.uuid = QStringLiteral("P1"), .metodo_pago = PPD, .total = T}},
         {{VIGENTE, {pays(QStringLiteral("P1"), "0", "1000.00")}}},
         {}},
        {"a cancelled receipt pays nothing",
         {{.uuid = QStringLiteral("P1"), .metodo_pago = PPD, .total = T}},
         {{QStringLiteral("CANCELADO"), {pays(QStringLiteral("P1"), "1000.00")}}},
         {{ALTA, QStringLiteral("PPD sin REP localizado"), QStringLiteral("P1"), QStringLiteral("1000.00"), {}},
          {ALTA, QStringLiteral("CFDI cancelado"), QStringLiteral("REP-0"), QStringLiteral("0.00"), {}}}},
        {"a PUE invoice is never compared with payments", {{.uuid = QStringLiteral("U1"), .total = T}}, {}, {}},
        {"a cancelled PPD invoice gets both",
         {{.uuid = QStringLiteral("P1"), .metodo_pago = PPD, .estado = QStringLiteral("canceled")}},
         {},
         {{ALTA, QStringLiteral("CFDI cancelado"), QStringLiteral("P1"), QStringLiteral("100.00"), {}},
          {ALTA, QStringLiteral("PPD sin REP localizado"), QStringLiteral("P1"), QStringLiteral("100.00"), {}}}},
        {"foreign currency rates",
         {{.uuid = QStringLiteral("D0"), .moneda = QStringLiteral("usd"), .tipo_cambio = QStringLiteral("0")},
          {.uuid = QStringLiteral("D1"), .moneda = QStringLiteral("USD"), .tipo_cambio = QStringLiteral("-1")},
          {.uuid = QStringLiteral("D2"), .moneda = QStringLiteral("EUR"), .tipo_cambio = QString()},
          {.uuid = QStringLiteral("D3"), .moneda = QStringLiteral("USD"), .tipo_cambio = QStringLiteral("17")},
          {.uuid = QStringLiteral("X0"), .moneda = QStringLiteral("XXX"), .tipo_cambio = QStringLiteral("0")},
          {.uuid = QStringLiteral("M0"), .moneda = QString(), .tipo_cambio = QStringLiteral("0")}},
         {},
         {{MEDIA, QStringLiteral("Moneda extranjera sin TC"), QStringLiteral("D0"), QStringLiteral("100.00"),
           QStringLiteral("Moneda: usd")},
          {MEDIA, QStringLiteral("Moneda extranjera sin TC"), QStringLiteral("D1"), QStringLiteral("100.00"),
           QStringLiteral("Moneda: USD")},
          {MEDIA, QStringLiteral("Moneda extranjera sin TC"), QStringLiteral("D2"), QStringLiteral("100.00"),
           QStringLiteral("Moneda: EUR")}}},
        {"a missing XML file",
         {{.uuid = QStringLiteral("F1"), .xml_path = missing}},
         {},
         {{ALTA, QStringLiteral("XML físico no localizado"), QStringLiteral("F1"), QStringLiteral("100.00"), missing}}},
        {"payments to invoices the archive lacks, in the order first met",
         {{.uuid = QStringLiteral("P1"), .metodo_pago = PPD, .total = T}},
         {{VIGENTE,
           {pays(QStringLiteral("zz-9"), "10.00"), pays(QStringLiteral("P1"), "1000.00"),
            pays(QStringLiteral("AA-1"), "5.00"), pays(QStringLiteral("ZZ-9"), "0", "2.50"), pays(QString(), "1.00")}}},
         {{MEDIA, QStringLiteral("REP huérfano"), QStringLiteral("ZZ-9"), QStringLiteral("12.50"),
           QStringLiteral("El complemento referencia un UUID que no existe en la base local del RFC."), false},
          {MEDIA, QStringLiteral("REP huérfano"), QStringLiteral("AA-1"), QStringLiteral("5.00"), {}, false}}},
        {"one CFDI breaking four rules, then an orphan",
         {{.uuid = QStringLiteral("ALL"),
           .metodo_pago = PPD,
           .total = T,
           .moneda = QStringLiteral("USD"),
           .tipo_cambio = QStringLiteral("0"),
           .estado = QStringLiteral("CANCELADO"),
           .xml_path = missing}},
         {{VIGENTE, {pays(QStringLiteral("ELSEWHERE"), "3.00"), pays(QStringLiteral("ALL"), "100.00")}}},
         {{ALTA, QStringLiteral("CFDI cancelado"), QStringLiteral("ALL"), QStringLiteral("1000.00"), {}},
          {MEDIA, QStringLiteral("PPD con saldo"), QStringLiteral("ALL"), QStringLiteral("900.00"), {}},
          {ALTA, QStringLiteral("XML físico no localizado"), QStringLiteral("ALL"), QStringLiteral("1000.00"), {}},
          {MEDIA, QStringLiteral("Moneda extranjera sin TC"), QStringLiteral("ALL"), QStringLiteral("1000.00"), {}},
          {MEDIA, QStringLiteral("REP huérfano"), QStringLiteral("ELSEWHERE"), QStringLiteral("3.00"), {}, false}}},
    };

    int n = 0;
    for (const AlertCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives CASE00, CASE01 and so on, one archive per case.
        const QString owner = QStringLiteral("CASE%1").arg(n++, 2, 10, QLatin1Char('0'));
        // Copied on purpose: the table is const, and the owner has to be replaced before the row
        // is stored.
        for (Cfdi cfdi : c.cfdis) {
            cfdi.rfc_owner = owner;
            add(cfdi);
        }
        // Restarts for each case, so the first receipt is always REP-0, the reference the table
        // expects for a cancelled one.
        int r = 0;
        for (const Receipt& receipt : c.receipts)
            add_receipt(QStringLiteral("REP-%1").arg(r++), receipt.docs, receipt.estado, owner);

        // Nothing has been committed; the audit sees the rows because it reads through the same
        // UnitOfWork that wrote them.
        const std::vector<Finding> found = audit_findings(*db_, owner);
        // Stops the test on a different size, since the loop indexes both vectors with the same i.
        ASSERT_EQ(found.size(), c.findings.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            const Expected& e = c.findings[i];
            EXPECT_EQ(found[i].priority, e.priority);
            EXPECT_EQ(found[i].rule, e.rule);
            EXPECT_EQ(found[i].reference, e.reference);
            EXPECT_EQ(found[i].amount.to_text(2), e.amount);
            if (!e.detail.isEmpty()) {
                EXPECT_EQ(found[i].detail, e.detail);
            }
            // Checks only whether a date is present, not which one.
            EXPECT_EQ(found[i].fecha.isEmpty(), !e.dated);
        }
    }
    // By now the database holds the rows of all the cases, so an empty RFC must match none of them
    // rather than drop the condition.
    EXPECT_TRUE(audit_findings(*db_, QString()).empty());
}

// Shows that the audit looks at the disk on each run: the same rows give one finding, then two,
// with nothing changed but a deleted file.
TEST_F(FiscalAlertsTest, DeletingAStoredXmlRaisesItsFindingAtTheNextAnalysis) {
    const QString path = env_.path(QStringLiteral("stored.xml"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<cfdi/>");
    // Closed before the audit and the removal, as some platforms refuse to delete a file that is
    // still open.
    file.close();
    add({.uuid = QStringLiteral("S1"), .xml_path = path});
    // The path is stored as text, so it does not matter that the folder is created only on the
    // next line.
    add({.uuid = QStringLiteral("S2"), .xml_path = env_.path(QStringLiteral("a-folder"))});
    ASSERT_TRUE(QDir().mkpath(env_.path(QStringLiteral("a-folder"))));

    std::vector<Finding> found = audit_findings(*db_, OWNER);
    // S1 is absent from the findings because its file exists, which makes its appearance after the
    // deletion meaningful.
    ASSERT_EQ(found.size(), 1u);  // a folder is no XML file
    EXPECT_EQ(found[0].reference, QStringLiteral("S2"));

    ASSERT_TRUE(QFile::remove(path));
    found = audit_findings(*db_, OWNER);
    ASSERT_EQ(found.size(), 2u);
    // S1 now comes before S2, in the order they were stored.
    EXPECT_EQ(found[0].rule, QStringLiteral("XML físico no localizado"));
    EXPECT_EQ(found[0].reference, QStringLiteral("S1"));
    EXPECT_EQ(found[0].detail, path);
    // Both findings are missing files, a rule of priority ALTA, so the other counters stay at
    // zero.
    const FindingCounts counts = count_findings(found);
    EXPECT_EQ(counts.alta, 2);
    EXPECT_EQ(counts.media, 0);
    EXPECT_EQ(counts.info, 0);
}

// A large archive is read in batches whose files are checked by several threads: the findings keep the
// archive's order across batch boundaries, and a file missing from a CFDI no other rule names still gets
// its date, UUID and total.
TEST_F(FiscalAlertsTest, FindingsKeepTheArchiveOrderAcrossTheBatchesOfALargeArchive) {
    const QString store = env_.path(QStringLiteral("store"));
    ASSERT_TRUE(QDir().mkpath(store));
    const int count = 9000;
    // Picks the first row, three neighbours around 4096 and the last two, where a batched reader
    // is most likely to lose or swap rows. The set iterates in ascending order, which is also the
    // expected order of the findings.
    const std::set<int> missing = {1, 4095, 4096, 4097, 8999, 9000};
    const auto uuid = [](int i) { return QStringLiteral("U%1").arg(i, 5, 10, QLatin1Char('0')); };
    for (int i = 1; i <= count; ++i) {
        const QString path = QDir(store).filePath(uuid(i) + QStringLiteral(".xml"));
        // An empty file is enough, as only its presence counts. The QFile closes at the end of
        // this block, so thousands of handles do not pile up.
        if (!missing.contains(i)) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // The seconds wrap every 60 rows, so fecha does not follow the insertion order: row 9000
        // has second 00 and would come first if the findings were sorted by date.
        add({.uuid = uuid(i),
             .fecha = QStringLiteral("2025-01-01T00:00:%1").arg(i % 60, 2, 10, QLatin1Char('0')),
             .total = QStringLiteral("%1.50").arg(i),
             .estado = i == 4096 ? QStringLiteral("CANCELADO") : VIGENTE,
             .xml_path = path});
    }
    std::vector<QString> got;
    for (const Finding& f : audit_findings(*db_, OWNER)) got.push_back(f.rule + QLatin1Char(' ') + f.reference);
    std::vector<QString> want;
    for (int i : missing) {
        // Row 4096 breaks two rules, and its cancellation has to come directly before its missing
        // file. With six files missing, seven findings are expected.
        if (i == 4096) want.push_back(QStringLiteral("CFDI cancelado ") + uuid(i));
        want.push_back(QStringLiteral("XML físico no localizado ") + uuid(i));
    }
    EXPECT_EQ(got, want);

    // Row 9000 breaks no other rule, so its details must be filled in for the file check alone.
    // The values follow from the loop: 9000 % 60 is 0, hence second 00, and the total is
    // "9000.50".
    const std::vector<Finding> found = audit_findings(*db_, OWNER);
    ASSERT_FALSE(found.empty());
    const Finding& last = found.back();
    EXPECT_EQ(last.fecha, QStringLiteral("2025-01-01T00:00:00"));
    EXPECT_EQ(last.amount, Decimal::parse_or_zero(QStringLiteral("9000.50")));
    EXPECT_EQ(last.detail, QDir(store).filePath(uuid(9000) + QStringLiteral(".xml")));
}

}  // namespace
}  // namespace quillan::pages
