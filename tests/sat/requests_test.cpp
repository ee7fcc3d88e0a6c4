/*
 * Follows download requests from creation to the answer of a simulated SAT, and checks the status,
 * identifier and message stored in each row. The first tests call the text, summary and lock
 * functions directly, without a database. The others set up rows or simulator faults, call
 * quick_download or create_request_row and submit_request, then reload the row and count the
 * messages the simulator received. An identifier that the SAT has granted must not be lost,
 * because a request that has one can still be verified, while a new one may meet the SAT's limits.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/config.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "sat/requests.h"
#include "sat/verification.h"
#include "support/cfdi_generator.h"
#include "support/download_fixture.h"
#include "support/printers.h"

namespace quillan::sat {
namespace {

// The explanations are written out in full here, so a change to the wording in the program must be
// repeated in these constants. This one belongs to the limit rule, which depends on the message
// and not on the status.
const QString LIMIT = QStringLiteral(
    "Límite de solicitudes SAT: el servicio no permite otra petición con estos criterios. Recupere primero el ID SAT "
    "de una solicitud anterior y sus paquetes; revise RFC, fechas y tipo. Cambiar de equipo no elimina los límites "
    "del SAT. No genere una nueva solicitud idéntica sin comprobar la anterior.");
const QString RECHAZADA =
    QStringLiteral("Solicitud rechazada por el SAT. Revise el código y los criterios antes de crear otra.");
const QString VENCIDA = QStringLiteral(
    "Solicitud vencida. Intente recuperar paquetes anteriores; si no están disponibles, podrá solicitar de nuevo con "
    "confirmación.");
// The only explanation followed by "Detalle:", since what comes after it is an error of this
// program or of the connection and not an answer of the SAT.
const QString LOCAL = QStringLiteral(
    "No se completó la operación local o la comunicación con el SAT. Si existe ID SAT, verifique primero esa "
    "solicitud.");
const QString SAT_ERROR = QStringLiteral(
    "El SAT reportó un error. Compruebe el detalle y recupere la solicitud existente antes de generar otra.");

// The message is looked at before the status: "solicitud: maximo alcanzado" gets the limit text
// even as ERROR_LOCAL. Capitals and missing accents make no difference, but the word for request
// has to be there along with the word for limit, unless the code is 5002.
TEST(ExplainSatError, RulesApplyInOrderAndAnExplainedTextComesBackUnchanged) {
    // Explained texts come back unchanged, except the last three: an empty original leaves a trailing blank
    // that is trimmed, and the others are not explanations.
    const struct {
        QString message;
        QString status;
        QString expected;
    } cases[] = {
        {QStringLiteral("Código: 5002 | Mensaje: agotadas"), QStringLiteral("RECHAZADA"),
         LIMIT + QStringLiteral("\nRespuesta original: Código: 5002 | Mensaje: agotadas")},
        {QStringLiteral("  La SOLICITUD llegó al LÍMITE  "), QString(),
         LIMIT + QStringLiteral("\nRespuesta original: La SOLICITUD llegó al LÍMITE")},
        {QStringLiteral("solicitud: maximo alcanzado"), QStringLiteral("ERROR_LOCAL"),
         LIMIT + QStringLiteral("\nRespuesta original: solicitud: maximo alcanzado")},
        {QStringLiteral("límite de descargas"), QStringLiteral("ERROR"),  // no "solicitud": not the limit rule
         SAT_ERROR + QStringLiteral("\nRespuesta original: límite de descargas")},
        {QStringLiteral("Código: 5004"), QStringLiteral("RECHAZADA"),
         RECHAZADA + QStringLiteral("\nRespuesta original: Código: 5004")},
        {QStringLiteral("Código: 5000"), QStringLiteral("VENCIDA"),
         VENCIDA + QStringLiteral("\nRespuesta original: Código: 5000")},
        {QStringLiteral("ReadTimeout: sin respuesta"), QStringLiteral("ERROR_LOCAL"),
         LOCAL + QStringLiteral("\nDetalle: ReadTimeout: sin respuesta")},
        {QStringLiteral("Código: 301"), QStringLiteral("ERROR"),
         SAT_ERROR + QStringLiteral("\nRespuesta original: Código: 301")},
        {QString(), QStringLiteral("ERROR"), SAT_ERROR + QStringLiteral("\nRespuesta original: ")},
        {QStringLiteral(" sin novedad "), QStringLiteral("DESCARGADA"), QStringLiteral("sin novedad")},
        {QString(), QString(), QStringLiteral("El SAT no proporcionó detalles adicionales.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString() + " / " + c.status.toStdString());
        const QString explained = explain_sat_error(c.message, c.status);
        EXPECT_EQ(explained, c.expected);
        // Skips the last three of the eleven cases by their address, which works because c refers
        // to the array element itself. A case added at the end would change which ones are
        // skipped.
        if (&c >= &cases[std::size(cases) - 3]) continue;
        // Explained texts may pass through the function again with another status. The limit text
        // itself contains the words its own rule looks for, so without this property it would be
        // wrapped a second time.
        for (const QString& status : {QStringLiteral("ERROR"), QStringLiteral("ERROR_LOCAL"), QString()}) {
            EXPECT_EQ(explain_sat_error(explained, status), explained);
        }
    }
}

TEST(SatResultSummary, ReadsLowerCaseKeysFirstAndSkipsEmptyValues) {
    // A null counts as absent and the next name is tried, while the number 0 is a value and is
    // shown. A result with none of the known keys is printed whole as JSON, and a bare string is
    // printed without quotes. The list of packages has no place in the summary.
    const struct {
        ordered_json result;
        QString expected;
    } cases[] = {
        // An empty lower-case value is still the value found, so the SAT name's is not read.
        {{{"cod_estatus", "5000"}, {"CodEstatus", "301"}, {"mensaje", ""}, {"Mensaje", "Solicitud Aceptada"}},
         QStringLiteral("Código: 5000")},
        {{{"cod_estatus", nullptr}, {"CodEstatus", "301"}}, QStringLiteral("Código: 301")},
        {{{"cod_estatus", "5000"},
          {"mensaje", "Ok"},
          {"estado_solicitud", "3"},
          {"codigo_estado_solicitud", "5000"},
          {"numero_cfdis", "12"},
          {"paquetes", {"A_01"}}},
         QStringLiteral(
             "Código: 5000 | Mensaje: Ok | EstadoSolicitud: 3 | CódigoEstadoSolicitud: 5000 | NúmeroCFDI: 12")},
        {{{"EstadoSolicitud", 2}, {"NumeroCFDIs", 0}}, QStringLiteral("EstadoSolicitud: 2 | NúmeroCFDI: 0")},
        {{{"otro", "x"}}, QStringLiteral("{\"otro\": \"x\"}")},
        {"texto suelto", QStringLiteral("texto suelto")},
        {42, QStringLiteral("42")},
    };
    for (const auto& c : cases) EXPECT_EQ(_sat_message(c.result), c.expected) << c.result.dump();

    const ordered_json r = {{"a", nullptr}, {"b", 7}, {"c", "x"}};
    // The keys are tried in the order given: "a" is null and is passed over, "b" holds 7, and "c"
    // is never reached.
    EXPECT_EQ(_sat_value(r, {"a", "b", "c"}), ordered_json(7));
    EXPECT_EQ(_sat_value(r, {"z"}), std::nullopt);
    EXPECT_EQ(_sat_value(r, {"z"}, ordered_json("def")), ordered_json("def"));
    // A result that is not an object has no keys to look up, so the default is returned instead of
    // an error.
    EXPECT_EQ(_sat_value(ordered_json::array({1}), {"a"}, ordered_json(0)), ordered_json(0));
}

TEST(RequestLock, OneMutexPerRequestForTheLifeOfTheProcess) {
    // Addresses are compared because the identity of the mutex is what matters: two threads
    // working on one request must meet at the same object, or neither would wait for the other.
    EXPECT_EQ(&_request_lock(41), &_request_lock(41));
    EXPECT_NE(&_request_lock(41), &_request_lock(42));
}

// CFDI of the test RFC issued or received on the given days.
class RequestsTest : public test::SatDownloadTest {
protected:
    // The generator decides by itself who issues a document, so documents are drawn until one is
    // on the wanted side. Only then is its date replaced inside the XML. The loop ends only
    // because the generator produces both sides.
    QByteArray cfdi(bool issued, const QString& fecha) {
        for (;;) {
            test::GeneratedCfdi g = generator.make('I');
            if ((g.rfc_emisor == account.rfc) != issued) continue;
            return redated(g.xml, g.fecha, fecha);
        }
    }
    // Puts a row in place without contacting the SAT. The counter gives each row its own
    // identifier, X-1, X-2 and so on, so rows of the same period stay distinct.
    DownloadRequest insert(const QString& direction, const QString& from, const QString& to, const QString& status,
                           const QString& created_at = QString()) {
        DownloadRequest row = insert_request_row(*db, account.id, user_id, direction, from, to,
                                                 QStringLiteral("X-%1").arg(++inserted), status, QString());
        if (!created_at.isEmpty()) {
            // The creation time is set afterwards, since insert_request_row takes no such
            // argument.
            db->exec("UPDATE download_requests SET created_at = ? WHERE id = ?", {created_at, row.id});
            db->commit();
        }
        return row;
    }
    void set(const QString& key, const QVariant& value) {
        auto s = config::settings();
        s->setValue(key, value);
        // Writes the value out at once, so that it is in place before the code under test reads
        // the setting.
        s->sync();
    }

    test::CfdiGenerator generator{21, test::TEST_RFC};
    int inserted = 0;
};

// A direction is sent only if no row with exactly the same dates has a status that covers it.
// Errors of the SAT, refusals, expired requests, new rows and acceptances without an identifier do
// not cover; a local error does.
TEST_F(RequestsTest, QuickDownloadSendsOnlyWhatNoRequestCovers) {
    const QString E = DIRECTION_EMITIDOS, R = DIRECTION_RECIBIDOS;
    struct Existing {
        QString direction;
        const char* from;
        const char* to;
        const char* status;
        // Marks a row to be dated 400 days back, to show that a covering row does not lose its
        // effect with age.
        bool old = false;
    };
    // Each case has a month of its own, because rows stay in the database from one case to the
    // next. In the last one a request for the whole of July does not cover its first half: the
    // dates must be equal, not merely contain the period.
    const struct {
        const char* what;
        QDate from, to;
        std::vector<Existing> existing;
        bool emitidos_created, recibidos_created;
    } cases[] = {
        {"both downloaded",
         {2024, 1, 1},
         {2024, 1, 31},
         {{E, "2024-01-01", "2024-01-31", "DESCARGADA"}, {R, "2024-01-01", "2024-01-31", "DESCARGADA"}},
         false,
         false},
        {"one covered",
         {2024, 2, 1},
         {2024, 2, 29},
         {{E, "2024-02-01", "2024-02-29", "TERMINADA_SIN_PAQUETES"}},
         false,
         true},
        {"error",
         {2024, 3, 1},
         {2024, 3, 31},
         {{E, "2024-03-01", "2024-03-31", "ERROR"}, {R, "2024-03-01", "2024-03-31", "RECHAZADA"}},
         true,
         true},
        {"expired, accepted without id",
         {2024, 4, 1},
         {2024, 4, 30},
         {{E, "2024-04-01", "2024-04-30", "VENCIDA"}, {R, "2024-04-01", "2024-04-30", "ACEPTADA_SIN_ID"}},
         true,
         true},
        {"new", {2024, 5, 1}, {2024, 5, 31}, {{E, "2024-05-01", "2024-05-31", "NUEVA"}}, true, true},
        {"old local error",
         {2024, 6, 1},
         {2024, 6, 30},
         {{E, "2024-06-01", "2024-06-30", "ERROR_LOCAL", true}, {R, "2024-06-01", "2024-06-30", "EN_PROCESO"}},
         false,
         false},
        {"other days",
         {2024, 7, 1},
         {2024, 7, 15},
         {{E, "2024-07-01", "2024-07-31", "DESCARGADA"}, {R, "2024-07-02", "2024-07-15", "DESCARGADA"}},
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Remembers which row should be returned for each direction. It is read only where no new
        // request is expected, so entries for rows with other dates do no harm.
        std::map<QString, std::int64_t> covering_ids;
        for (const Existing& e : c.existing) {
            const QString status = QString::fromLatin1(e.status);
            const DownloadRequest row =
                insert(e.direction, QString::fromLatin1(e.from), QString::fromLatin1(e.to), status,
                       e.old ? db_timestamp(Clock::now_utc().addDays(-400)) : QString());
            if (COVERING.contains(status)) covering_ids[e.direction] = row.id;
        }
        // The simulator's count keeps growing over the cases, so only the difference is compared.
        // This name counts both directions, as the sum expected below shows.
        const int sent_before = received_count(QStringLiteral("SolicitaDescarga"));
        const std::vector<QuickDownloadItem> items = quick_download(*db, account.id, c.from, c.to, user_id);
        // There is one item for each direction, issued first, whether it was sent now or was
        // already covered.
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].direction, E);
        EXPECT_EQ(items[1].direction, R);
        const bool created[] = {c.emitidos_created, c.recibidos_created};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(items[i].created, created[i]) << items[i].direction.toStdString();
            if (created[i]) {
                EXPECT_EQ(items[i].snapshot.status, STATUS_SOLICITADA);
                EXPECT_EQ(load_request(*db, items[i].snapshot.id).date_from, c.from.toString(Qt::ISODate));
            } else {
                // at() throws if the case has no covering row, so a mistake in the table cannot
                // pass as a match.
                EXPECT_EQ(items[i].snapshot.id, covering_ids.at(items[i].direction));
            }
        }
        EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")) - sent_before, int(created[0]) + int(created[1]));
    }
}

// The newest row of the three is an error and covers nothing, so the answer must be the middle
// one: the newest among those that do cover.
TEST_F(RequestsTest, NewestCoveringRequestIsTheOneReturned) {
    insert(DIRECTION_EMITIDOS, QStringLiteral("2024-08-01"), QStringLiteral("2024-08-31"), STATUS_DESCARGADA);
    const DownloadRequest newer =
        insert(DIRECTION_EMITIDOS, QStringLiteral("2024-08-01"), QStringLiteral("2024-08-31"), STATUS_REINTENTANDO);
    insert(DIRECTION_EMITIDOS, QStringLiteral("2024-08-01"), QStringLiteral("2024-08-31"), STATUS_ERROR);
    // The last argument limits the call to one direction, which is why one item comes back instead
    // of two.
    const auto items = quick_download(*db, account.id, {2024, 8, 1}, {2024, 8, 31}, user_id, {DIRECTION_EMITIDOS});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].created);
    EXPECT_EQ(items[0].snapshot.id, newer.id);
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), 0);
}

TEST_F(RequestsTest, PeriodChecksComeBeforeAnything) {
    const struct {
        QDate from, to;
        QString message;
    } cases[] = {
        {QDate(), {2024, 1, 31}, QStringLiteral("Periodo inválido: seleccione de nuevo el periodo a descargar.")},
        {{2024, 1, 1}, QDate(), QStringLiteral("Periodo inválido: seleccione de nuevo el periodo a descargar.")},
        {{2024, 1, 31}, {2024, 1, 30}, QStringLiteral("La fecha final no puede ser anterior a la inicial.")},
    };
    // Covers a missing start, a missing end and an end one day before the start. The first two
    // share a message.
    for (const auto& c : cases) {
        try {
            (void)quick_download(*db, account.id, c.from, c.to, user_id);
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // No rows at all: a period is refused before anything is stored, so a bad choice leaves no
    // trace in the list of requests.
    EXPECT_TRUE(account_requests(*db, account.id).empty());
}

TEST_F(RequestsTest, SubmissionStoresTheSatIdJournalsAndLogs) {
    // Creating the row does not contact the SAT, so it starts as new, without identifier or
    // message. The two dates may be given as a date or as text, and a time of day in the text is
    // dropped.
    DownloadRequest row = create_request_row(*db, account.id, DIRECTION_RECIBIDOS, QDate(2024, 9, 1),
                                             QStringLiteral("2024-09-30T12:00:00"), user_id);
    EXPECT_EQ(std::tie(row.status, row.sat_request_id, row.sat_message),
              std::make_tuple(STATUS_NUEVA, QString(), QString()));
    EXPECT_EQ(row.date_to, QStringLiteral("2024-09-30"));
    EXPECT_EQ(matching_requests(*db, account.id, DIRECTION_RECIBIDOS, QStringLiteral("2024-09-01"), QDate(2024, 9, 30))
                  .size(),
              1u);

    const ordered_json result = submit_request(*db, row);
    const DownloadRequest stored = load_request(*db, row.id);
    EXPECT_EQ(stored.status, STATUS_SOLICITADA);
    // The identifier in the row must be the one in the answer that submit_request returned.
    EXPECT_EQ(stored.sat_request_id, QString::fromStdString(result["id_solicitud"].get<std::string>()));
    EXPECT_FALSE(stored.sat_request_id.isEmpty());
    EXPECT_EQ(stored.sat_message, QStringLiteral("Solicitud Aceptada"));
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescargaRecibidos")), 1);

    const std::vector<ordered_json> events = recent(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "SAT_SOLICITUD");
    EXPECT_EQ(events[0]["message"], QStringLiteral("Solicitud %1 enviada al SAT").arg(row.id).toStdString());
    EXPECT_EQ(events[0]["request_id"], row.id);

    // The journal holds one JSON object per line and keeps the complete answer, so the identifier
    // can be found there even without the database.
    QFile journal(config::sat_journal_file());
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    const ordered_json line = ordered_json::parse(journal.readLine().toStdString());
    EXPECT_EQ(line["request_id"], row.id);
    EXPECT_EQ(line["stage"], "SOLICITUD");
    EXPECT_EQ(line["payload"], result);
}

TEST_F(RequestsTest, SatAnswersOtherThanAnIdAreStoredAsTheirStatus) {
    // 5000 without an id.
    (*sim)->add_fault({QStringLiteral("solicitud"), QStringLiteral("code"), 0, QStringLiteral("5000"), 1, {}});
    // The fault queued just before applies to the one submission that follows, so the three parts
    // of this test do not disturb each other.
    DownloadRequest no_id =
        create_request_row(*db, account.id, DIRECTION_EMITIDOS, QDate(2024, 10, 1), QDate(2024, 10, 31), user_id);
    (void)submit_request(*db, no_id);
    // Code 5000 is an acceptance, but without an identifier there is nothing to verify later.
    // Hence a status of its own, and a note added to the SAT's message.
    EXPECT_EQ(load_request(*db, no_id.id).status, STATUS_ACEPTADA_SIN_ID);
    EXPECT_EQ(load_request(*db, no_id.id).sat_message,
              QStringLiteral("Código simulado | SAT aceptó la petición pero no devolvió IdSolicitud."));

    // The SAT's limit of identical requests.
    (*sim)->add_fault({QStringLiteral("solicitud"), QStringLiteral("code"), 0, QStringLiteral("5002"), 1, {}});
    DownloadRequest limited =
        create_request_row(*db, account.id, DIRECTION_EMITIDOS, QDate(2024, 11, 1), QDate(2024, 11, 30), user_id);
    (void)submit_request(*db, limited);
    const DownloadRequest refused = load_request(*db, limited.id);
    // A refusal leaves no identifier, so the status is the plain error and not the local one.
    EXPECT_EQ(refused.status, STATUS_ERROR);
    EXPECT_EQ(refused.sat_request_id, QString());
    EXPECT_EQ(refused.sat_message,
              LIMIT + QStringLiteral("\nRespuesta original: Código: 5002 | Mensaje: Código simulado"));

    // Any other refusal is the SAT's error, explained.
    (*sim)->add_fault({QStringLiteral("solicitud"), QStringLiteral("code"), 0, QStringLiteral("305"), 1, {}});
    // The same direction and period as the refused row: create_request_row accepts repeats, and it
    // is quick_download that looks for covering rows.
    DownloadRequest other =
        create_request_row(*db, account.id, DIRECTION_EMITIDOS, QDate(2024, 11, 1), QDate(2024, 11, 30), user_id);
    (void)submit_request(*db, other);
    EXPECT_EQ(load_request(*db, other.id).sat_message,
              SAT_ERROR + QStringLiteral("\nRespuesta original: Código: 305 | Mensaje: Código simulado"));
}

TEST_F(RequestsTest, SubmissionThatTimesOutIsSentOnceAndTheRowFails) {
    set(config::key_sat_read_timeout(), 1);
    (*sim)->add_fault({QStringLiteral("solicitud"), QStringLiteral("delay"), 2500, {}, 1, {}});
    // The simulated answer is delayed past the read timeout set above, so the request reaches the
    // SAT but its answer comes too late.
    const auto items = quick_download(*db, account.id, {2024, 12, 1}, {2024, 12, 31}, user_id, {DIRECTION_EMITIDOS});
    ASSERT_EQ(items.size(), 1u);
    // Created tells that a new row was made, not that the SAT accepted it, so it is true here too.
    EXPECT_TRUE(items[0].created);
    const DownloadRequest row = load_request(*db, items[0].snapshot.id);
    EXPECT_EQ(row.status, STATUS_ERROR);
    EXPECT_TRUE(row.sat_message.startsWith(LOCAL + QStringLiteral("\nDetalle: ReadTimeout: ")))
        << row.sat_message.toStdString();
    EXPECT_EQ(items[0].snapshot.sat_message, row.sat_message);
    // No second try: the SAT may have registered a request whose answer was lost, and sending it
    // again could create a duplicate.
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), 1);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(RequestsTest, SubmissionThatCannotSignFailsTheRowWithoutSendingAnything) {
    // The stored passphrase is no longer a valid token, so the private key cannot be unlocked and
    // nothing can be signed.
    db->exec("UPDATE rfc_accounts SET encrypted_passphrase = 'no-es-un-token' WHERE id = ?", {account.id});
    db->commit();
    const auto items = quick_download(*db, account.id, {2025, 1, 1}, {2025, 1, 31}, user_id);
    ASSERT_EQ(items.size(), 2u);
    // Both directions get a failed row of their own: the failure of the first does not stop the
    // second from being tried.
    for (const QuickDownloadItem& item : items) {
        EXPECT_TRUE(item.created);
        EXPECT_EQ(item.snapshot.status, STATUS_ERROR);
        EXPECT_TRUE(item.snapshot.sat_message.startsWith(LOCAL + QStringLiteral("\nDetalle: ")))
            << item.snapshot.sat_message.toStdString();
    }
    EXPECT_EQ(received_count(QString()), 0);
}

TEST_F(RequestsTest, SatIdIsKeptWhenTheJournalCannotBeWritten) {
    ASSERT_TRUE(QDir().mkpath(config::sat_journal_file()));  // a folder where the journal file should be
    const auto items = quick_download(*db, account.id, {2025, 5, 1}, {2025, 5, 31}, user_id, {DIRECTION_RECIBIDOS});
    const DownloadRequest row = load_request(*db, items.at(0).snapshot.id);
    // The identifier is saved before the journal is written. In the other order, a journal that
    // cannot be written would lose a request the SAT has already accepted.
    EXPECT_FALSE(row.sat_request_id.isEmpty());
    // With an identifier in the row the failure is a local one, which keeps the request open to
    // verification.
    EXPECT_EQ(row.status, STATUS_ERROR_LOCAL);
    EXPECT_TRUE(row.sat_message.startsWith(LOCAL + QStringLiteral("\nDetalle: FileError: ")))
        << row.sat_message.toStdString();
    // The row still counts as pending despite its error, so the next verification round can pick
    // it up.
    ASSERT_EQ(pending(*db).size(), 1u);
    EXPECT_EQ(pending(*db).front().id, row.id);
}

TEST_F(RequestsTest, FailedSubmissionOfARowWithASatIdIsALocalError) {
    const ValidationError failure(QStringLiteral("sin conexión"));
    // The same failure is recorded for a row without an identifier and for one with it; only the
    // resulting status differs.
    for (const QString& sat_id : {QString(), QStringLiteral("4E3F1A2B-0000-0000-0000-000000000001")}) {
        DownloadRequest row =
            insert_request_row(*db, account.id, user_id, DIRECTION_EMITIDOS, QStringLiteral("2025-02-01"),
                               QStringLiteral("2025-02-28"), sat_id, STATUS_NUEVA, QString());
        // Left uncommitted to stand for work that was under way when the submission failed.
        db->exec("UPDATE download_requests SET status = 'SIN_CONFIRMAR' WHERE id = ?", {row.id});  // rolled back
        const DownloadRequest failed = record_submission_failure(*db, row.id, failure);
        EXPECT_EQ(failed.status, sat_id.isEmpty() ? STATUS_ERROR : STATUS_ERROR_LOCAL);
        EXPECT_EQ(failed.sat_message, LOCAL + QStringLiteral("\nDetalle: ValidationError: sin conexión"));
        // Reading the row again confirms that the status was stored and not merely set in the
        // returned copy.
        EXPECT_EQ(load_request(*db, row.id).status, failed.status);
    }
}

TEST_F(RequestsTest, RangeEndingOnTheLastDayIncludesItsLastSecond) {
    // One document on the last second of the range, one on the first second after it and one on
    // the first second of the range. Two of the three are inside.
    add_documents({cfdi(true, QStringLiteral("2025-03-31T23:59:59")), cfdi(true, QStringLiteral("2025-04-01T00:00:00")),
                   cfdi(true, QStringLiteral("2025-03-01T00:00:00"))});
    DownloadRequest row =
        create_request_row(*db, account.id, DIRECTION_EMITIDOS, QDate(2025, 3, 1), QDate(2025, 3, 31), user_id);
    (void)submit_request(*db, row);
    (void)verify_request(*db, row);
    // The row passed to verify_request is updated in place, so no reload is needed here.
    EXPECT_EQ(row.status, STATUS_DESCARGADA);
    EXPECT_EQ(row.sat_message,
              QStringLiteral("Terminada. Paquetes: 1 | XML nuevos: 2 | Duplicados: 0 | No procesados: 0"));
    EXPECT_EQ(archived_count(), 2);
}

}  // namespace
}  // namespace quillan::sat
