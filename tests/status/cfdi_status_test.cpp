// The status query against the loopback SAT over HTTPS and what each answer leaves in the database.
#include <QRegularExpression>

#include "core/errors.h"
#include "core/process_log.h"
#include "status/status_fixture.h"

namespace quillan::status {
namespace {

using test::STATUS_OWNER;

class CfdiStatusTest : public test::StatusTest {};

// Two characters that need care on the way: Ñ takes two bytes in UTF-8, and & has to be escaped in
// XML.
const QString RFC_WITH_SIGNS = QStringLiteral("ÑA&010101AB1");

// The seal's last 8 characters as the XML writes them.
QString seal_tail(const QByteArray& xml) {
    // The quote straight after the equals sign keeps SelloCFD and SelloSAT from matching. If there
    // is no match the result is empty, which the size check in the test catches.
    static const QRegularExpression re(QStringLiteral(" Sello=\"([^\"]*)\""));
    return re.match(QString::fromUtf8(xml)).captured(1).right(8);
}

TEST_F(CfdiStatusTest, SendsTheFullVerificationUrlWithSignsInTheRfcAndAWholeTotal) {
    QString tail;
    // The callback edits the XML before it is imported and takes the seal from the edited text, so
    // the expected value comes from what the database receives.
    const StatusCfdi cfdi = import_invoice([&](test::GeneratedCfdi& g) {
        // Only the other party's RFC is replaced, so the invoice still belongs to STATUS_OWNER,
        // whether as issuer or as receiver.
        const QString other = g.rfc_emisor == STATUS_OWNER ? g.rfc_receptor : g.rfc_emisor;
        g.xml.replace(QByteArray(QByteArray("Rfc=\"") + other.toUtf8() + '"'), QByteArray("Rfc=\"ÑA&amp;010101AB1\""));
        // The space before Total keeps SubTotal from being changed too.
        g.xml = QString::fromUtf8(g.xml)
                    .replace(QRegularExpression(QStringLiteral(" Total=\"[^\"]*\"")), QStringLiteral(" Total=\"1000\""))
                    .toUtf8();
        tail = seal_tail(g.xml);
    });
    // The import must have decoded the entity, so the stored RFC has a plain ampersand again.
    ASSERT_TRUE(cfdi.rfc_emisor == RFC_WITH_SIGNS || cfdi.rfc_receptor == RFC_WITH_SIGNS);
    ASSERT_EQ(tail.size(), 8);
    set_sim_status(cfdi.uuid, QStringLiteral("Vigente"));

    const BatchStats stats = forced_batch();
    EXPECT_EQ(stats.checked, 1);
    EXPECT_EQ(stats.errors, 0);
    const std::vector<satsim::Received> received = (*sim)->received();
    ASSERT_EQ(received.size(), 1u);
    // Inside the expression only the ampersand is escaped; Ñ stays as it is.
    const auto in_url = [](const QString& rfc) {
        return QString(rfc).replace(QStringLiteral("&"), QStringLiteral("&amp;"));
    };
    // The total 1000 from the XML appears as 1000.0, since the expression keeps at least one
    // decimal.
    const QString expected = QStringLiteral("https://verificacfdi.facturaelectronica.sat.gob.mx/default.aspx?id=") +
                             cfdi.uuid + QStringLiteral("&re=") + in_url(cfdi.rfc_emisor) + QStringLiteral("&rr=") +
                             in_url(cfdi.rfc_receptor) + QStringLiteral("&tt=1000.0&fe=") + tail;
    EXPECT_EQ(received[0].expression, expected);
    // On the wire the whole text is escaped once more, so the RFC's "&amp;" travels as "&amp;amp;".
    EXPECT_TRUE(received[0].body.contains("A&amp;amp;010101AB1")) << received[0].body.toStdString();
    EXPECT_TRUE(received[0].body.contains(QStringLiteral("ÑA").toUtf8()));
    // The double quotes are part of the header's value.
    EXPECT_EQ(received[0].soap_action, QByteArray("\"http://tempuri.org/IConsultaCFDIService/Consulta\""));
    EXPECT_EQ(stored(cfdi.id).estado, QStringLiteral("Vigente"));
}

// The seventh decimal is rounded, not cut: 12.3456789 becomes 12.345679. Trailing zeros go but one
// decimal stays, so 1000.00 becomes 1000.0, and text that is not a number counts as 0.0.
TEST(ExpressionTotal, KeepsAtMostSixDecimalsAndAtLeastOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"1000", "1000.0"},          {"1000.00", "1000.0"},    {"459.36", "459.36"}, {"0", "0.0"},
        {"12.3456789", "12.345679"}, {"0.000001", "0.000001"}, {"abc", "0.0"},       {"", "0.0"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(expression_total(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    }
}

TEST_F(CfdiStatusTest, ACfdiWithoutReceiverRfcIsRecordedAsFailedWithoutAQuery) {
    StatusCfdi cfdi = import_invoice();
    // The RFC is blanked after a normal import, so the batch meets a stored row that lacks it.
    db->exec("UPDATE cfdi SET rfc_receptor = '' WHERE id = ?", {cfdi.id});
    db->commit();
    const BatchStats stats = forced_batch();
    EXPECT_EQ(stats.errors, 1);
    // The check comes before any network traffic, yet the CFDI still counts as an error and its
    // row keeps the reason, written as the error type followed by the message.
    EXPECT_TRUE((*sim)->received().empty());
    EXPECT_EQ(stored(cfdi.id).last_error,
              QStringLiteral("ValidationError: El CFDI no contiene UUID/RFC emisor/RFC receptor suficientes para "
                             "consultar al SAT."));
}

// One step of a CFDI's life at the SAT: what the simulator answers to the next batch.
struct Step {
    const char* estado = nullptr;  // a status answer …
    const char* codigo = nullptr;
    const char* fault = nullptr;  // … or "soap_fault" / "timeout"
};

// Expected results for one sequence. The first group describes the stored rows after all steps;
// the last three fields count the final batch alone.
struct Sequence {
    const char* name;
    std::vector<Step> steps;
    const char* estado;    // stored at the end
    const char* previous;  // previous_estado at the end
    int history;           // history rows
    const char* cfdi_estado;
    const char* last_error;  // prefix; "" for none
    int failures;
    // the last batch
    int errors;
    // Counted apart from errors: an N - 602 answer adds one here, records no failure and keeps the
    // known status.
    int not_found;
    // Either 0 or 1, because one CFDI is followed. At 1 the test also checks the change and its
    // history row in detail.
    int changes;
};

// A first answer is not a change and writes no history; a different later answer writes one row.
// Failures, not found and an empty Estado leave the known status alone, and a good answer sets the
// failure count back to 0. The CFDI's own estado goes from LOCAL to CANCELADO and stays there in
// the sequence where the SAT later answers Vigente.
TEST_F(CfdiStatusTest, StatusSequences) {
    const char* fault_text =
        "HttpError: El SAT no devolvió un Acuse de consulta válido: The server was unable to process the "
        "request due "
        "to an internal error.";
    const Sequence sequences[] = {
        {"first Vigente", {{"Vigente"}}, "Vigente", "", 0, "LOCAL", "", 0, 0, 0, 0},
        {"Vigente then Cancelado",
         {{"Vigente"}, {"Cancelado"}},
         "Cancelado",
         "Vigente",
         1,
         "CANCELADO",
         "",
         0,
         0,
         0,
         1},
        {"Cancelado then Vigente",
         {{"Cancelado"}, {"Vigente"}},
         "Vigente",
         "Cancelado",
         1,
         "CANCELADO",
         "",
         0,
         0,
         0,
         1},
        {"N - 601 after Vigente",
         {{"Vigente"}, {"", "N - 601: La expresión impresa proporcionada no es válida."}},
         "Vigente",
         "",
         0,
         "LOCAL",
         "StatusRefused: El SAT no aceptó la consulta: N - 601",
         1,
         1,
         0,
         0},
        {"N - 602 after Vigente",
         {{"Vigente"}, {"No Encontrado", "N - 602: Comprobante no encontrado."}},
         "Vigente",
         "",
         0,
         "LOCAL",
         "",
         0,
         0,
         1,
         0},
        {"SOAP fault with status 500",
         {{"Vigente"}, {nullptr, nullptr, "soap_fault"}},
         "Vigente",
         "",
         0,
         "LOCAL",
         fault_text,
         1,
         1,
         0,
         0},
        {"two timeouts",
         {{"Vigente"}, {nullptr, nullptr, "timeout"}, {nullptr, nullptr, "timeout"}},
         "Vigente",
         "",
         0,
         "LOCAL",
         "ReadTimeout: ",
         2,
         1,
         0,
         0},
        {"an answer after a failure",
         {{"Vigente"}, {nullptr, nullptr, "soap_fault"}, {"Vigente"}},
         "Vigente",
         "",
         0,
         "LOCAL",
         "",
         0,
         0,
         0,
         0},
        {"an empty Estado keeps the known one", {{"Vigente"}, {""}}, "Vigente", "", 0, "LOCAL", "", 0, 0, 0, 0},
    };
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.name);
        const StatusCfdi cfdi = import_invoice();
        // Overwritten at each step, so the counts compared below are those of the last batch only.
        BatchStats last;
        for (const Step& step : s.steps) {
            (*sim)->clear_faults();
            std::chrono::milliseconds timeout = QUERY_TIMEOUT;
            if (step.fault && QByteArray(step.fault) == "timeout") {
                (*sim)->add_fault({QStringLiteral("consulta"), QStringLiteral("delay"), 2500, {}, 1, {}});
                // The simulator waits 2500 ms, so with a limit of 800 ms the query gives up first
                // and the test does not sit through the normal timeout.
                timeout = std::chrono::milliseconds(800);
            } else if (step.fault) {
                (*sim)->add_fault({QStringLiteral("consulta"), QString::fromUtf8(step.fault), 0, {}, 1, {}});
            } else {
                set_sim_status(cfdi.uuid, QString::fromUtf8(step.estado), QString::fromUtf8(step.codigo));
            }
            last = forced_batch(timeout);
            // Sequences leave earlier CFDI behind; only this one is of interest.
            db->exec("UPDATE cfdi_sat_status SET checked_at = '2999-01-01 00:00:00.000000' WHERE cfdi_id <> ?",
                     {cfdi.id});
            db->commit();
        }
        const StatusRow row = stored(cfdi.id);
        EXPECT_EQ(row.estado, QString::fromUtf8(s.estado));
        EXPECT_EQ(row.previous_estado, QString::fromUtf8(s.previous));
        EXPECT_EQ(events(cfdi.id), s.history);
        EXPECT_EQ(cfdi_estado(cfdi.id), QString::fromUtf8(s.cfdi_estado));
        // Handled apart because startsWith with an empty prefix accepts any text, and a leftover
        // error would go unnoticed.
        if (QByteArray(s.last_error).isEmpty()) {
            EXPECT_EQ(row.last_error, QString());
        } else {
            EXPECT_TRUE(row.last_error.startsWith(QString::fromUtf8(s.last_error))) << row.last_error.toStdString();
        }
        EXPECT_EQ(row.consecutive_failures, s.failures);
        EXPECT_EQ(last.errors, s.errors);
        EXPECT_EQ(last.not_found, s.not_found);
        // An ASSERT, because the checks below index into the list.
        ASSERT_EQ(static_cast<int>(last.changes.size()), s.changes);
        // The change time is set exactly when a history row exists; a first answer leaves it
        // empty.
        EXPECT_EQ(row.status_changed_at.isEmpty(), s.history == 0);
        if (s.changes == 1) {
            EXPECT_EQ(last.changes[0].uuid, cfdi.uuid);
            EXPECT_EQ(last.changes[0].from, QString::fromUtf8(s.previous));
            EXPECT_EQ(last.changes[0].to, QString::fromUtf8(s.estado));
            const std::vector<StatusEvent> history = status_history(*db, cfdi.id);
            ASSERT_EQ(history.size(), 1u);
            EXPECT_EQ(history[0].previous_estado, QString::fromUtf8(s.previous));
            EXPECT_EQ(history[0].new_estado, QString::fromUtf8(s.estado));
            // The history row and the status row must carry the same time for one change.
            EXPECT_EQ(history[0].created_at, row.status_changed_at);
            EXPECT_TRUE(history[0].detail.startsWith(QStringLiteral("Cancelable=Cancelable sin aceptación; ")));
        }
    }
}

TEST_F(CfdiStatusTest, AFailureInsideSaveStatusCommitsNothing) {
    const StatusCfdi cfdi = import_invoice();
    set_sim_status(cfdi.uuid, QStringLiteral("Vigente"));
    // Stores a first Vigente, so that the Cancelado that follows is a real change and reaches all
    // three writes.
    ASSERT_EQ(forced_batch().checked, 1);
    const StatusRow before = stored(cfdi.id);

    // The CFDI's own estado is the last of the three writes; refusing it must take the other two back.
    db->exec(
        "CREATE TRIGGER refuse_cancel BEFORE UPDATE OF estado ON cfdi "
        "BEGIN SELECT RAISE(ABORT, 'disco lleno simulado'); END");
    // Committed before the batch, so a rollback during the batch cannot take the trigger away with
    // it.
    db->commit();
    set_sim_status(cfdi.uuid, QStringLiteral("Cancelado"));
    const BatchStats stats = forced_batch();
    // A CFDI whose answer could not be saved counts as an error and not as checked, and no change
    // is reported for it.
    EXPECT_EQ(stats.checked, 0);
    EXPECT_EQ(stats.errors, 1);
    EXPECT_TRUE(stats.changes.empty());

    const StatusRow after = stored(cfdi.id);
    EXPECT_EQ(after.estado, QStringLiteral("Vigente"));
    EXPECT_EQ(after.previous_estado, QString());
    EXPECT_EQ(after.status_changed_at, QString());
    // Taken from the same write as the refused status, so it must still hold what the first batch
    // stored.
    EXPECT_EQ(after.codigo_estatus, before.codigo_estatus);
    EXPECT_EQ(after.estatus_cancelacion, QString());
    // The failure is recorded after the rollback, as a write of its own; inside the undone
    // transaction it would have been lost too.
    EXPECT_TRUE(after.last_error.contains(QStringLiteral("disco lleno simulado"))) << after.last_error.toStdString();
    EXPECT_EQ(after.consecutive_failures, 1);
    EXPECT_EQ(events(cfdi.id), 0);
    EXPECT_EQ(cfdi_estado(cfdi.id), QStringLiteral("LOCAL"));
    const auto log = recent(5);
    ASSERT_FALSE(log.empty());
    // The empty default makes an absent field fail the comparison instead of throwing.
    EXPECT_EQ(log.front().value("level", ""), "ERROR");
    EXPECT_EQ(log.front().value("kind", ""), "CFDI_ESTADO_SAT");
}

}  // namespace
}  // namespace quillan::status
