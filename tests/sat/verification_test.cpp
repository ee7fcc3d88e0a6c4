/*
 * Drives download requests through verification against a simulated SAT and checks what each step
 * leaves behind. A test usually scripts the simulator first, submits a request, then calls
 * verify_request once for each answer it expects. Results are read from four places: the stored
 * row, the row object passed in, the journal file, and the simulator's counters of received calls
 * and downloads. The cases cover normal completion, retries, final SAT states, local failures,
 * concurrent verification, the selection of pending rows and recovery of a single package.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <thread>

#include "core/config.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "sat/client/sat_client.h"
#include "sat/verification.h"
#include "support/cfdi_generator.h"
#include "support/download_fixture.h"
#include "support/printers.h"

namespace quillan::sat {
namespace {

using namespace std::chrono_literals;

// Opening of the message stored with ERROR_LOCAL. The failure test expects "\nDetalle: ", the
// error kind and ": " right after it, so a change of wording has to be made on both sides.
const QString LOCAL = QStringLiteral(
    "No se completó la operación local o la comunicación con el SAT. Si existe ID SAT, verifique primero esa "
    "solicitud.");

// Reads the journal as one JSON object per line, oldest first. A journal that cannot be opened
// counts as empty, so callers can take a line count before anything has been written. A malformed
// line makes parse throw and fails the test.
std::vector<ordered_json> journal_lines() {
    std::vector<ordered_json> lines;
    QFile f(config::sat_journal_file());
    if (!f.open(QIODevice::ReadOnly)) return lines;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        if (!line.isEmpty()) lines.push_back(ordered_json::parse(line.toStdString()));
    }
    return lines;
}

// Keeps file order, so comparing the result with a full list checks the sequence and the absence
// of extra entries, not just that a stage occurred. Filtering by request id keeps interleaved
// requests apart.
std::vector<std::string> stages_of(std::int64_t request_id) {
    std::vector<std::string> stages;
    for (const ordered_json& line : journal_lines()) {
        if (line["request_id"] == request_id) stages.push_back(line["stage"].get<std::string>());
    }
    return stages;
}

class VerificationTest : public test::SatDownloadTest {
protected:
    // `issued` CFDI issued and `received` CFDI received by the test RFC, dated in 2024.
    std::vector<QString> add_cfdi(int issued, int received) {
        std::vector<QByteArray> xmls;
        std::vector<QString> uuids;
        // The generator decides which side the test RFC is on, so the loop keeps drawing until
        // both quotas reach zero.
        while (issued + received > 0) {
            test::GeneratedCfdi g = generator.make('I');
            const bool is_issued = g.rfc_emisor == account.rfc;
            // A reference, so the decrement below reduces the matching quota itself.
            int& left = is_issued ? issued : received;
            // A surplus document is dropped before it gets a date or a UUID entry. With
            // add_cfdi(3, 0), each received CFDI drawn is thrown away and the loop goes on until
            // three issued ones exist.
            if (left == 0) continue;
            --left;
            // The day is the position in the list, padded to two digits: the first document gets
            // 2024-05-01 and the twelfth 2024-05-12. They all fall in May, the default month of
            // submitted(), and the total must not pass 31 or the date stops being valid.
            const QString fecha =
                QStringLiteral("2024-05-%1T10:00:00").arg(int(xmls.size()) + 1, 2, 10, QLatin1Char('0'));
            xmls.push_back(redated(g.xml, g.fecha, fecha));
            uuids.push_back(g.uuid);
        }
        add_documents(xmls);
        return uuids;
    }
    // Requests one whole calendar month of 2024. The end is the first day of the next month minus
    // one, so month 5 gives May 1 to May 31 and month 2 ends on February 29. The returned row is
    // already SOLICITADA, ready for verify_request.
    DownloadRequest submitted(const QString& direction = DIRECTION_EMITIDOS, int month = 5) {
        DownloadRequest row = create_request_row(*db, account.id, direction, QDate(2024, month, 1),
                                                 QDate(2024, month, 1).addMonths(1).addDays(-1), user_id);
        (void)submit_request(*db, row);
        EXPECT_EQ(row.status, STATUS_SOLICITADA);
        return row;
    }
    void set(const QString& key, const QVariant& value) {
        auto s = config::settings();
        s->setValue(key, value);
        s->sync();
    }

    test::CfdiGenerator generator{31, test::TEST_RFC};
};

TEST_F(VerificationTest, QuickDownloadIsFollowedUntilEveryCfdiIsArchived) {
    const std::vector<QString> uuids = add_cfdi(6, 6);
    (*sim)->set_life({{1, 2, 3}, 3, {}});
    // The simulated life is states 1, 2 and 3 with three packages, so every request needs three
    // verifications. The period covers all twelve dated CFDI.
    const std::vector<QuickDownloadItem> items = quick_download(*db, account.id, {2024, 5, 1}, {2024, 5, 31}, user_id);
    ASSERT_EQ(items.size(), 2u);

    // Answers to the first two verifications. Neither state is final, so the row only changes
    // status and keeps the SAT's reply as its message.
    const struct {
        QString status;
        QString message;
    } steps[] = {
        {STATUS_ACEPTADA,
         QStringLiteral(
             "Código: 5000 | Mensaje: Solicitud Aceptada | EstadoSolicitud: 1 | CódigoEstadoSolicitud: 5000 | "
             "NúmeroCFDI: 0")},
        {STATUS_EN_PROCESO,
         QStringLiteral(
             "Código: 5000 | Mensaje: Solicitud Aceptada | EstadoSolicitud: 2 | CódigoEstadoSolicitud: 5000 | "
             "NúmeroCFDI: 0")},
    };
    // Each of the two requests brings six new XML and no duplicates, which together account for
    // the twelve CFDI without overlap.
    const int expected_new[] = {6, 6};
    for (int i = 0; i < 2; ++i) {
        DownloadRequest row = load_request(*db, items[i].snapshot.id);
        EXPECT_EQ(row.status, STATUS_SOLICITADA);
        for (const auto& step : steps) {
            (void)verify_request(*db, row);
            // The status is read back from the database while the message is checked on the object
            // passed in, so verify_request has to update both.
            EXPECT_EQ(load_request(*db, row.id).status, step.status);
            EXPECT_EQ(row.sat_message, step.message);
        }
        // The third answer is state 3. The same call that learns of it also downloads the packages
        // and imports their XML, so no further step is needed to reach DESCARGADA.
        const ordered_json result = verify_request(*db, row);
        EXPECT_EQ(load_request(*db, row.id).status, STATUS_DESCARGADA);
        EXPECT_EQ(row.sat_message,
                  QStringLiteral("Terminada. Paquetes: 3 | XML nuevos: %1 | Duplicados: 0 | No procesados: 0")
                      .arg(expected_new[i]));
        const QStringList packages = result_packages(result);
        ASSERT_EQ(packages.size(), 3);
        for (const QString& p : packages) {
            // One download per package matters because the SAT limits how often it serves the same
            // one.
            EXPECT_EQ((*sim)->download_count(p), 1) << p.toStdString();
            EXPECT_TRUE(QFileInfo::exists(package_path(account.rfc, p)));
        }
        // One submission, three verifications and one entry per package give seven journal lines,
        // with the packages in the order the result lists them.
        std::vector<std::string> expected_stages = {"SOLICITUD", "VERIFICACION", "VERIFICACION", "VERIFICACION"};
        for (const QString& p : packages) expected_stages.push_back("DESCARGA_PAQUETE:" + p.toStdString());
        EXPECT_EQ(stages_of(row.id), expected_stages);
        // The process log is separate from the journal; its newest entry must be the completion
        // notice of this request.
        const ordered_json last = recent(1).front();
        EXPECT_EQ(last["kind"], "SAT_DESCARGA");
        EXPECT_EQ(last["level"], "OK");
        EXPECT_EQ(last["message"], QStringLiteral("Solicitud %1 completada: %2 XML nuevos, 0 duplicados")
                                       .arg(row.id)
                                       .arg(expected_new[i])
                                       .toStdString());
    }
    // A UUID without a row falls back to an empty path, which does not exist, so a missing record
    // and a missing file both fail the same check.
    for (const QString& uuid : uuids) {
        const QString path =
            db->scalar_text("SELECT xml_path FROM cfdi WHERE rfc_owner = ? AND uuid = ?", {account.rfc, uuid})
                .value_or(QString());
        EXPECT_TRUE(QFileInfo::exists(path)) << uuid.toStdString();
    }
    EXPECT_EQ(archived_count(), 12);
    EXPECT_TRUE(pending(*db).empty());
}

TEST_F(VerificationTest, PackageThatCameEmptyIsTheOnlyOneFetchedAgain) {
    // Three CFDI spread over three packages, one in each, which is why a single empty package
    // leaves exactly one XML outstanding.
    add_cfdi(3, 0);
    (*sim)->set_life({{3}, 3, {}});
    DownloadRequest row = submitted();
    (*sim)->add_fault({QStringLiteral("descarga"), QStringLiteral("empty_package"), 0, {}, 1, {}});

    (void)verify_request(*db, row);
    // The fault applies to one download only. The other two packages are kept and imported, and
    // the request waits for a retry instead of failing as a whole.
    EXPECT_EQ(load_request(*db, row.id).status, STATUS_REINTENTANDO);
    EXPECT_EQ(row.sat_message,
              QStringLiteral("Paquetes: 3 | Pendientes de descargar: 1 | XML nuevos: 2 | Duplicados: 0. "
                             "Se reintentará automáticamente."));
    const ordered_json warning = recent(1).front();
    EXPECT_EQ(warning["level"], "WARNING");
    EXPECT_EQ(warning["message"],
              QStringLiteral("Solicitud %1: 1 paquete(s) sin contenido; se reintentará").arg(row.id).toStdString());
    // REINTENTANDO keeps the row in the pending list, which is how the cycle comes back to it.
    ASSERT_EQ(pending(*db).size(), 1u);
    EXPECT_EQ(pending(*db).front().id, row.id);

    // The second pass fetches only the outstanding package but imports all three again. The two
    // XML already archived are counted as duplicates, hence 1 new and 2 duplicates.
    const ordered_json result = verify_request(*db, row);
    EXPECT_EQ(load_request(*db, row.id).status, STATUS_DESCARGADA);
    EXPECT_EQ(row.sat_message,
              QStringLiteral("Terminada. Paquetes: 3 | XML nuevos: 1 | Duplicados: 2 | No procesados: 0"));
    // The simulator does not count the empty answer as a download, so even the package that was
    // asked for twice shows 1.
    for (const QString& p : result_packages(result)) EXPECT_EQ((*sim)->download_count(p), 1) << p.toStdString();
    // Three requests in the first pass plus one in the second. Fetching every package again would
    // give six.
    EXPECT_EQ(received_count(QStringLiteral("PeticionDescargaMasivaTercerosEntrada")), 4);
    EXPECT_EQ(archived_count(), 3);
}

// Each case gets a life of a single state, so one verification is enough to reach the final
// status. The SAT's original reply must survive in the message behind the local explanation.
TEST_F(VerificationTest, StatesOtherThanFinishedSetTheirStatus) {
    // The first arg() fills the state and the second the code: summary.arg(5).arg(5001) reads
    // "EstadoSolicitud: 5 | CódigoEstadoSolicitud: 5001". The leading "Código: 5000" belongs to
    // the call itself and stays the same in all cases.
    const QString summary = QStringLiteral(
        "Código: 5000 | Mensaje: Solicitud Aceptada | EstadoSolicitud: %1 | CódigoEstadoSolicitud: %2 | NúmeroCFDI: 0");
    const struct {
        int state;
        QString status;
        QString message;
    } cases[] = {
        {4, STATUS_ERROR,
         QStringLiteral(
             "El SAT reportó un error. Compruebe el detalle y recupere la solicitud existente antes de generar "
             "otra.\nRespuesta original: ") +
             summary.arg(4).arg(5000)},
        {5, STATUS_RECHAZADA,
         QStringLiteral(
             "Solicitud rechazada por el SAT. Revise el código y los criterios antes de crear otra.\nRespuesta "
             "original: ") +
             summary.arg(5).arg(5001)},
        {6, STATUS_VENCIDA,
         QStringLiteral(
             "Solicitud vencida. Intente recuperar paquetes anteriores; si no están disponibles, podrá solicitar "
             "de nuevo con confirmación.\nRespuesta original: ") +
             summary.arg(6).arg(5000)},
        {9, STATUS_ERROR, QStringLiteral("Respuesta SAT no reconocida. ") + summary.arg(9).arg(5000)},
    };
    // Each case asks for its own month, January to April, so no two requests cover the same
    // period.
    int month = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // 5004 with state 5 is an empty period and 5003 is split into halves, not a plain rejection: the
        // rejection here is a third party's.
        (*sim)->push_life({{c.state}, 0, c.state == 5 ? QStringLiteral("5001") : QString()});
        DownloadRequest row = submitted(DIRECTION_RECIBIDOS, month++);
        (void)verify_request(*db, row);
        const DownloadRequest stored = load_request(*db, row.id);
        EXPECT_EQ(stored.status, c.status);
        EXPECT_EQ(stored.sat_message, c.message);
    }
    // None of these outcomes is retried by the cycle, not even the state that is not recognised.
    EXPECT_TRUE(pending(*db).empty());
}

// State 3 normally leads to downloads. Here the simulator reports it without packages, and the
// request must close with a status of its own instead of passing for a completed download or
// staying pending.
TEST_F(VerificationTest, FinishedWithoutPackagesEndsTheRequest) {
    (*sim)->push_life({{3}, -1, {}});
    DownloadRequest row = submitted(DIRECTION_RECIBIDOS, 1);
    (void)verify_request(*db, row);
    const DownloadRequest stored = load_request(*db, row.id);
    EXPECT_EQ(stored.status, STATUS_TERMINADA_SIN_PAQUETES);
    EXPECT_TRUE(stored.sat_message.startsWith(QStringLiteral("SAT terminó la solicitud pero no devolvió paquetes. ")))
        << stored.sat_message.toStdString();
    UnitOfWork uow;
    EXPECT_EQ(uow.scalar_int("SELECT count(*) FROM cfdi"), 0);
    EXPECT_TRUE(pending(*db).empty());
}

// Errors in the call to the SAT are recorded on the row and in the journal, then thrown on to the
// caller. A dropped connection is retried first; an HTTP 500 is not.
TEST_F(VerificationTest, LocalFailureAfterTheEfirmaStepBecomesErrorLocal) {
    const struct {
        const char* fault;
        int times;
        QString kind;
        // Three waits mean four attempts in all: one at once, then others after 5, 15 and 30
        // seconds. The count of -1 keeps the fault active through all of them, while the HTTP
        // error needs just one occurrence because nothing is retried.
        std::vector<std::chrono::milliseconds> waits;
    } cases[] = {
        {"reset", -1, QStringLiteral("ConnectionFailed"), {5s, 15s, 30s}},
        {"http500", 1, QStringLiteral("HttpError"), {}},
    };
    int month = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        DownloadRequest row = submitted(DIRECTION_EMITIDOS, month++);
        // Drops waits noted during submission, so the comparison below sees those of the
        // verification alone.
        sleeps.clear();
        (*sim)->add_fault({QStringLiteral("verificacion"), QString::fromLatin1(c.fault), 0, {}, c.times, {}});
        try {
            (void)verify_request(*db, row);
            ADD_FAILURE() << "no failure";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
        (*sim)->clear_faults();
        EXPECT_EQ(sleeps, c.waits);
        const DownloadRequest stored = load_request(*db, row.id);
        EXPECT_EQ(stored.status, STATUS_ERROR_LOCAL);
        EXPECT_TRUE(
            stored.sat_message.startsWith(LOCAL + QStringLiteral("\nDetalle: ") + c.kind + QStringLiteral(": ")))
            << stored.sat_message.toStdString();
        // The failure must be the last journal entry, after anything the attempts themselves
        // wrote.
        const ordered_json line = journal_lines().back();
        EXPECT_EQ(line["stage"], "ERROR_LOCAL");
        EXPECT_EQ(line["request_id"], row.id);
        // The payload holds the error kind and the message and nothing else, so adding a field
        // breaks this check on purpose.
        ASSERT_EQ(line["payload"].size(), 2u);
        EXPECT_EQ(line["payload"]["tipo"], c.kind.toStdString());
        EXPECT_TRUE(line["payload"].contains("mensaje"));
        // Pending rows come newest first. In the second round the row of the first is still
        // waiting too, yet the one just submitted is at the front.
        EXPECT_EQ(pending(*db).front().id, row.id);  // verified again by the cycle
    }
}

// Counterpart of the previous test: when the failure comes before anything can be signed, nothing
// is recorded. The exception still reaches the caller, but the row does not turn into ERROR_LOCAL.
TEST_F(VerificationTest, EfirmaThatCannotSignLeavesTheRowUntouched) {
    DownloadRequest row = submitted();
    const DownloadRequest before = load_request(*db, row.id);
    const int calls = received_count(QString());
    const std::size_t lines = journal_lines().size();
    // Replaces the stored passphrase with text that cannot be decrypted, after the submission that
    // still needed the real one.
    db->exec("UPDATE rfc_accounts SET encrypted_passphrase = 'no-es-un-token' WHERE id = ?", {account.id});
    db->commit();
    EXPECT_ANY_THROW((void)verify_request(*db, row));
    const DownloadRequest after = load_request(*db, row.id);
    // Including updated_at shows that the row was not written at all, not merely rewritten with
    // the same status and message.
    EXPECT_EQ(std::tie(after.status, after.sat_message, after.updated_at),
              std::tie(before.status, before.sat_message, before.updated_at));
    EXPECT_EQ(received_count(QString()), calls);
    EXPECT_EQ(journal_lines().size(), lines);
}

// The row is created but not submitted, so it has no SAT id. The check must come before any
// communication, as the call count at the end confirms.
TEST_F(VerificationTest, RowWithoutSatIdIsNotVerified) {
    DownloadRequest row =
        create_request_row(*db, account.id, DIRECTION_EMITIDOS, QDate(2024, 5, 1), QDate(2024, 5, 31), user_id);
    try {
        (void)verify_request(*db, row);
        ADD_FAILURE() << "verified";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("No existe ID de solicitud SAT para verificar."));
    }
    EXPECT_EQ(received_count(QString()), 0);
}

TEST_F(VerificationTest, SecondVerificationOfTheSameRequestFailsAtOnce) {
    (*sim)->set_life({{1}, 0, {}});
    DownloadRequest row = submitted();
    (*sim)->add_fault({QStringLiteral("verificacion"), QStringLiteral("delay"), 1500, {}, 1, {}});

    // The thread works with its own unit of work and its own copy of the row, so the two
    // verifications share no database session and meet only at the lock on the request.
    std::thread first([&] {
        UnitOfWork own;
        DownloadRequest copy = row;
        (void)verify_request(own, copy);
    });
    // The first verification holds the lock while the SAT answers slowly.
    while (received_count(QStringLiteral("VerificaSolicitudDescarga")) == 0) std::this_thread::sleep_for(5ms);
    // The simulator has already counted the first call but holds its answer for 1500 ms, so this
    // attempt falls within that window. It must throw straight away instead of waiting its turn.
    try {
        DownloadRequest copy = row;
        (void)verify_request(*db, copy);
        ADD_FAILURE() << "not busy";
    } catch (const RequestBusy& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Esta solicitud ya se está verificando en segundo plano. Espere un momento."));
    }
    // The first verification has to end before its result is read. A count of 1 shows that the
    // rejected attempt sent nothing, and the first one still stores its state normally.
    first.join();
    EXPECT_EQ(received_count(QStringLiteral("VerificaSolicitudDescarga")), 1);
    EXPECT_EQ(load_request(*db, row.id).status, STATUS_ACEPTADA);
}

// Whether a row is kept depends on its status, its SAT id and, for ERROR_LOCAL, its age: 6 days is
// kept and 8 is not, while RECUPERANDO stays even at 400 days. Ids starting with "PAQUETE:" or
// "LOCAL:" and empty ids are left out whatever the status.
TEST_F(VerificationTest, PendingKeepsWhatTheCycleMustVerify) {
    const QDateTime now = Clock::now_utc();
    const struct {
        const char* status;
        const char* sat_id;
        int age_days;
        bool kept;
    } cases[] = {
        {"SOLICITADA", "A-1", 0, true},
        {"RECUPERANDO", "A-2", 400, true},
        {"RECUPERADA", "A-3", 30, true},
        {"REINTENTANDO", "A-4", 2, true},
        {"ERROR_LOCAL", "A-5", 6, true},
        {"ERROR_LOCAL", "A-6", 8, false},
        {"ERROR_LOCAL", "PAQUETE:P_01", 0, false},
        {"RECUPERANDO", "PAQUETE:P_02", 0, false},
        {"IMPORTANDO", "LOCAL:IMPORTADO_X", 0, false},
        {"ERROR_LOCAL", "LOCAL:IMPORTADO_Y", 0, false},
        {"SOLICITADA", "", 0, false},
        {"DESCARGADA", "A-7", 0, false},
        {"ERROR", "A-8", 0, false},
        {"NUEVA", "", 0, false},
        {"ACEPTADA", "A-9", 1, true},
        {"EN_PROCESO", "A-10", 1, true},
    };
    std::vector<std::int64_t> expected;
    for (const auto& c : cases) {
        const DownloadRequest row =
            insert_request_row(*db, account.id, user_id, DIRECTION_EMITIDOS, QString(), QString(),
                               QString::fromLatin1(c.sat_id), QString::fromLatin1(c.status), QString());
        // The insert takes no creation date, so the age is set afterwards by moving created_at
        // back.
        db->exec("UPDATE download_requests SET created_at = ? WHERE id = ?",
                 {db_timestamp(now.addDays(-c.age_days)), row.id});
        db->commit();
        // Prepending gives descending ids, so the expected order runs from A-10 down to A-1. A-2
        // is by far the oldest but still sits between A-3 and A-1, which shows that age does not
        // decide the order.
        if (c.kept) expected.insert(expected.begin(), row.id);
    }
    std::vector<std::int64_t> got;
    for (const DownloadRequest& row : pending(*db)) got.push_back(row.id);
    EXPECT_EQ(got, expected);
}

TEST_F(VerificationTest, PackageFetchedByIdGetsARowOfItsOwn) {
    add_cfdi(2, 0);
    (*sim)->set_life({{3}, 1, {}});
    DownloadRequest request = submitted();
    // State 3 comes with the first verification, so this call already downloads the package once
    // and archives both CFDI.
    const QString package_id = result_packages(verify_request(*db, request)).value(0);
    ASSERT_FALSE(package_id.isEmpty());

    // The leading blank must be trimmed; otherwise it would end up in the stored id checked below.
    const PackageFetch fetch = download_package_by_id(*db, account.id, QStringLiteral(" ") + package_id, user_id);
    const DownloadRequest row = load_request(*db, fetch.row.id);
    EXPECT_EQ(row.direction, QStringLiteral("PAQUETE_RECUPERADO"));
    // The prefix marks the row as a package and not a request, which keeps the cycle from trying
    // to verify it.
    EXPECT_EQ(row.sat_request_id, QStringLiteral("PAQUETE:") + package_id);
    EXPECT_EQ(row.status, STATUS_DESCARGADA);
    // The content was archived by the original request, so both XML count as duplicates and the
    // recovery still succeeds.
    EXPECT_EQ(row.sat_message, QStringLiteral("Paquete recuperado. XML nuevos: 0 | Duplicados: 2 | No procesados: 0"));
    EXPECT_EQ(std::tie(fetch.stats.imported, fetch.stats.duplicates), std::make_tuple(0, 2));
    EXPECT_EQ(stages_of(row.id), std::vector<std::string>{"RECUPERAR_PAQUETE:" + package_id.toStdString()});
    EXPECT_EQ((*sim)->download_count(package_id), 2);
    EXPECT_EQ(recent(1).front()["level"], "OK");

    // The SAT serves a package twice at most; the third time comes back empty.
    try {
        (void)download_package_by_id(*db, account.id, package_id, user_id);
        ADD_FAILURE() << "downloaded";
    } catch (const ValidationError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("SAT no devolvió contenido para el paquete. Código: 5008")));
    }
    // The failed attempt also leaves a row, the newest of the account, with the error kind and the
    // SAT's code in its message.
    const DownloadRequest failed = account_requests(*db, account.id).front();
    EXPECT_EQ(failed.status, STATUS_ERROR_LOCAL);
    EXPECT_EQ(failed.sat_message,
              QStringLiteral("No fue posible recuperar el paquete: ValidationError: SAT no devolvió contenido para el "
                             "paquete. Código: 5008 | Mensaje: Máximo de descargas permitidas"));
    EXPECT_EQ(recent(1).front()["level"], "ERROR");
    EXPECT_TRUE(pending(*db).empty());

    // An id of the wrong form is refused before a row is inserted, unlike the failure above, which
    // was only known after asking the SAT.
    const std::size_t rows = account_requests(*db, account.id).size();
    EXPECT_THROW((void)download_package_by_id(*db, account.id, QStringLiteral("../x"), user_id), ValidationError);
    EXPECT_EQ(account_requests(*db, account.id).size(), rows);
}

}  // namespace
}  // namespace quillan::sat
