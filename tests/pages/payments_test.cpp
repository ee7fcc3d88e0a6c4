// The PPD reconciliation and the payroll listing over a real database: one table of invoices and the
// payment documents that refer to them, the status filter against the cards, the payroll search.
#include "pages/payments.h"

#include "archive_fixture.h"
#include "core/display.h"

namespace quillan::pages {
namespace {

using namespace test_archive;

class PaymentsTest : public ArchiveTest {};

// One invoice, the payment documents that refer to it and the line expected from them. Amounts are
// compared as text with two decimals, so a difference of one cent shows.
struct InvoiceCase {
    const char* name;
    const char* total;
    // In these cases a uuid_relacionado is just a mark: blank makes the loop fill in the invoice's
    // UUID, anything else its lower-case form.
    std::vector<Payment> docs;
    const char* paid;
    const char* balance;
    QString status;
    int instalments;
    // Blank when nothing was paid. Documents that give no fecha_pago of their own come out as
    // 2025-06-01T10:00:00.
    const char* last_payment;
};

// All the invoices are stored together and read with one call, so a payment credited to the wrong
// invoice would upset two cases.
TEST_F(PaymentsTest, EachInvoiceIsReconciledWithTheDocumentsThatReferToIt) {
    // The fraction of a second is there to be dropped: the line shows 2025-03-05T10:00:00. Being
    // later than the February payment, it is the one reported as the last.
    const QString march = QStringLiteral("2025-03-05T10:00:00.123");
    const QString february = QStringLiteral("2025-02-28T09:00:00");
    // The balance does not go below zero: 100.00 with 150.00 paid leaves 0.00. One cent of
    // difference still counts as paid, so 400.00 + 599.99 against 1000.00 is PAGADA with 0.01
    // left. An invoice of total 0 is PARCIAL once something is paid and SIN_REP otherwise. When
    // imp_pagado is zero or blank the monto takes its place, here 200.00 + 300.00, and a blank
    // payment date does not displace the other one.
    const std::vector<InvoiceCase> cases = {
        {"two halves",
         "1160.00",
         {{.imp_pagado = QStringLiteral("580.00"), .fecha_pago = february},
          {.imp_pagado = QStringLiteral("580.00"), .fecha_pago = march}},
         "1160.00",
         "0.00",
         PAGADA,
         2,
         "2025-03-05T10:00:00"},
        {"one half",
         "1160.00",
         {{.imp_pagado = QStringLiteral("580.00")}},
         "580.00",
         "580.00",
         PARCIAL,
         1,
         "2025-06-01T10:00:00"},
        {"none", "1160.00", {}, "0.00", "1160.00", SIN_REP, 0, ""},
        {"overpaid",
         "100.00",
         {{.imp_pagado = QStringLiteral("150.00")}},
         "150.00",
         "0.00",
         PAGADA,
         1,
         "2025-06-01T10:00:00"},
        {"within a cent",
         "1000.00",
         {{.imp_pagado = QStringLiteral("400.00")}, {.imp_pagado = QStringLiteral("599.99")}},
         "999.99",
         "0.01",
         PAGADA,
         2,
         "2025-06-01T10:00:00"},
        {"total 0 with a payment",
         "0",
         {{.imp_pagado = QStringLiteral("10.00")}},
         "10.00",
         "0.00",
         PARCIAL,
         1,
         "2025-06-01T10:00:00"},
        {"total 0 without", "0", {}, "0.00", "0.00", SIN_REP, 0, ""},
        {"imp_pagado 0 takes the monto",
         "500.00",
         {{.imp_pagado = QStringLiteral("0"), .monto = QStringLiteral("200.00")},
          {.imp_pagado = QString(), .monto = QStringLiteral("300.00"), .fecha_pago = QString()}},
         "500.00",
         "0.00",
         PAGADA,
         2,
         "2025-06-01T10:00:00"},
        {"lower-case reference",
         "100.00",
         {{.uuid_relacionado = QStringLiteral("lower"), .imp_pagado = QStringLiteral("100.00")}},
         "100.00",
         "0.00",
         PAGADA,
         1,
         "2025-06-01T10:00:00"},
    };
    int n = 0;
    for (const InvoiceCase& c : cases) {
        const QString uuid = QStringLiteral("AAAA-%1").arg(n);
        // Each invoice is dated a day after the one before, from 10 January on, which gives the
        // listing a definite order.
        add({.uuid = uuid,
             .metodo_pago = QStringLiteral("PPD"),
             .fecha = QStringLiteral("2025-01-%1T10:00:00").arg(10 + n),
             .total = QString::fromLatin1(c.total)});
        std::vector<Payment> docs = c.docs;
        // The last case refers to AAAA-8 as aaaa-8 and must still find its invoice.
        for (Payment& d : docs) d.uuid_relacionado = d.uuid_relacionado.isEmpty() ? uuid : uuid.toLower();
        add_receipt(QStringLiteral("REP-%1").arg(n), docs);
        ++n;
    }
    const std::vector<PaymentLine> lines = payment_lines(*db_, OWNER);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const InvoiceCase& c = cases[i];
        // The lines come in the reverse order of the cases: with nine of them, case 0 is lines[8].
        const PaymentLine& l = lines[cases.size() - 1 - i];  // newest first
        SCOPED_TRACE(c.name);
        EXPECT_EQ(l.uuid, QStringLiteral("AAAA-%1").arg(i));
        EXPECT_EQ(l.paid.to_text(2), QString::fromLatin1(c.paid));
        EXPECT_EQ(l.balance.to_text(2), QString::fromLatin1(c.balance));
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(l.instalments, c.instalments);
        EXPECT_EQ(l.last_payment, QString::fromLatin1(c.last_payment));
        EXPECT_EQ(l.counterparty, QStringLiteral("Cliente Receptor"));  // the owner issued it
    }
}

// One invoice received by the owner is the expected line; the other three each miss a single
// condition for being listed.
TEST_F(PaymentsTest, ACancelledReceiptPaysNothingAndOnlyPpdInvoicesOfTheOwnerAreListed) {
    add({.uuid = QStringLiteral("PPD-1"),
         .metodo_pago = QStringLiteral("PPD"),
         .total = QStringLiteral("300.00"),
         .rfc_emisor = OTHER,
         .nombre_emisor = QStringLiteral("Proveedor"),
         .rfc_receptor = OWNER});
    add_receipt(QStringLiteral("REP-OK"),
                {{.uuid_relacionado = QStringLiteral("PPD-1"), .imp_pagado = QStringLiteral("100.00")}});
    // Had this receipt counted, 100.00 + 200.00 would settle the 300.00 and the status would be
    // PAGADA. Its status is written in mixed case and must be recognised all the same.
    add_receipt(QStringLiteral("REP-CANCELLED"),
                {{.uuid_relacionado = QStringLiteral("PPD-1"), .imp_pagado = QStringLiteral("200.00")}},
                QStringLiteral("Cancelado"));
    // Left out in turn for not being PPD, for being of type E and for belonging to another owner.
    add({.uuid = QStringLiteral("PUE-1"), .total = QStringLiteral("50.00")});
    add({.uuid = QStringLiteral("PPD-E"), .tipo = QStringLiteral("E"), .metodo_pago = QStringLiteral("PPD")});
    add({.uuid = QStringLiteral("PPD-OTHER"), .metodo_pago = QStringLiteral("PPD"), .rfc_owner = OTHER});

    const std::vector<PaymentLine> lines = payment_lines(*db_, OWNER);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].uuid, QStringLiteral("PPD-1"));
    EXPECT_EQ(money(lines[0].paid), QStringLiteral("$100.00"));
    EXPECT_EQ(money(lines[0].balance), QStringLiteral("$200.00"));
    EXPECT_EQ(lines[0].status, PARCIAL);
    EXPECT_EQ(lines[0].instalments, 1);
    EXPECT_EQ(lines[0].counterparty, QStringLiteral("Proveedor"));  // received: the emitter's name
    // A blank owner lists nothing, although the archive has PPD invoices.
    EXPECT_TRUE(payment_lines(*db_, QString()).empty());
}

TEST_F(PaymentsTest, TheFilterKeepsOneStatusWhileTheCardsCountEveryInvoice) {
    const char* totals[] = {"100.00", "100.00", "100.00", "100.00"};
    // Against totals of 100.00 these give one PAGADA, two PARCIAL and, where the pointer is null
    // and no receipt is added, one SIN_REP.
    const char* paid[] = {"100.00", "50.00", "20.00", nullptr};
    for (int i = 0; i < 4; ++i) {
        const QString uuid = QStringLiteral("F-%1").arg(i);
        add({.uuid = uuid,
             .metodo_pago = QStringLiteral("PPD"),
             .total = QString::fromLatin1(totals[i]),
             .serie = QStringLiteral("A"),
             .folio = QString::number(i)});
        if (paid[i])
            add_receipt(QStringLiteral("R-%1").arg(i),
                        {{.uuid_relacionado = uuid, .imp_pagado = QString::fromLatin1(paid[i])}});
    }
    const PaymentsView partial = payments_view(*db_, OWNER, PARCIAL);
    // The cards are counted before the filter is applied: 4 invoices, split into 1, 2 and 1, while
    // the rows hold just the two partial ones.
    EXPECT_EQ(partial.invoices, 4);
    EXPECT_EQ(partial.paid, 1);
    EXPECT_EQ(partial.partial, 2);
    EXPECT_EQ(partial.without_receipt, 1);
    ASSERT_EQ(partial.rows.size(), 2u);
    for (const PaymentLine& l : partial.rows) EXPECT_EQ(l.status, PARCIAL);
    // The invoices set no date of their own, so the check covers the serie and leaves open which
    // of the two partial ones comes first.
    EXPECT_EQ(partial.rows[0].serie_folio.left(2), QStringLiteral("A "));
    EXPECT_EQ(payments_view(*db_, OWNER, TODOS).rows.size(), 4u);
    EXPECT_EQ(payments_view(*db_, OWNER, SIN_REP).rows.size(), 1u);
}

// The letter case matters here because SQLite's own LIKE and lower() fold ASCII letters only, and
// would not match É with é or Ñ with ñ.
TEST_F(PaymentsTest, PayrollSearchIgnoresLetterCaseOfAccentedNamesAndLeavesCancelledOutOfTheTotal) {
    add({.uuid = QStringLiteral("N-1"),
         .tipo = QStringLiteral("N"),
         .fecha = QStringLiteral("2025-01-15T10:00:00"),
         .total = QStringLiteral("1000.50"),
         .nombre_receptor = QStringLiteral("JOSÉ PÉREZ NÚÑEZ"),
         .tiene_nomina = 1});
    add({.uuid = QStringLiteral("N-2"),
         .tipo = QStringLiteral("N"),
         .fecha = QStringLiteral("2025-01-31T10:00:00"),
         .total = QStringLiteral("2000.00"),
         .estado = QStringLiteral("CANCELADO"),
         .nombre_receptor = QStringLiteral("María Ñandú"),
         .tiene_nomina = 1});
    add({.uuid = QStringLiteral("N-3"),
         .tipo = QStringLiteral("N"),
         .total = QStringLiteral("500.00"),
         .rfc_emisor = QStringLiteral("aaa010101aaa"),
         .nombre_receptor = QStringLiteral("Luis"),
         .tiene_nomina = 1});
    // An ordinary invoice whose receiver would match the search for José; it must stay out because
    // it is not payroll.
    add({.uuid = QStringLiteral("I-1"), .nombre_receptor = QStringLiteral("José sin nómina")});

    const PayrollView all = payroll_view(*db_, OWNER, QString());
    // The cancelled N-2 is counted and listed, but the total is 1000.50 + 500.00.
    EXPECT_EQ(all.count, 3);
    EXPECT_EQ(money(all.total), QStringLiteral("$1,500.50"));  // the cancelled receipt is left out
    // N-1 and N-2 share the emitter that add() gives them; N-3 brings the second one.
    EXPECT_EQ(all.emitters, 2);
    ASSERT_EQ(all.rows.size(), 3u);
    EXPECT_EQ(all.rows[0].uuid, QStringLiteral("N-3"));  // newest first

    struct Search {
        QString text;
        QStringList uuids;
    };
    // The text is trimmed and matched in any letter case against the receiver's name, the
    // emitter's RFC and the UUID. A part is enough: ñ finds both Ñandú and NÚÑEZ, newest first.
    const Search searches[] = {
        {QStringLiteral("  josé "), {QStringLiteral("N-1")}},
        {QStringLiteral("JOSÉ"), {QStringLiteral("N-1")}},
        {QStringLiteral("ñ"), {QStringLiteral("N-2"), QStringLiteral("N-1")}},
        {QStringLiteral("Ñandú"), {QStringLiteral("N-2")}},
        {QStringLiteral("AAA0101"), {QStringLiteral("N-3")}},
        {QStringLiteral("n-2"), {QStringLiteral("N-2")}},
        {QStringLiteral("nadie"), {}},
    };
    for (const Search& s : searches) {
        SCOPED_TRACE(s.text.toStdString());
        QStringList found;
        for (const PayrollRow& r : payroll_view(*db_, OWNER, s.text).rows) found << r.uuid;
        EXPECT_EQ(found, s.uuids);
    }
    // The total follows the search: ñ finds N-1 and N-2, and the cancelled 2000.00 is again left
    // out.
    EXPECT_EQ(payroll_view(*db_, OWNER, QStringLiteral("ñ")).total.to_text(2), QStringLiteral("1000.50"));
    EXPECT_EQ(payroll_view(*db_, QString(), QString()).count, 0);
}

}  // namespace
}  // namespace quillan::pages
