/*
 * Keeps the rows of download_requests and moves them through creation, submission to the SAT and
 * failure. quick_download first looks for a stored request that already covers the period and
 * hands the rest to the planner. create_request_row commits a row before anything is sent,
 * submit_request then sends it and commits the answer, and record_submission_failure is the step
 * to take when that throws. SAT answers pass through _sat_message and explain_sat_error to become
 * the stored text. The lock table is the only mutable state shared between threads here; the rest
 * lives in the caller's unit of work.
 */
#include "sat/requests.h"

#include <QTime>
#include <map>
#include <memory>

#include "core/clock.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "sat/client/sat_client.h"
#include "sat/journal.h"
#include "sat/planner.h"
#include "sat/resilience.h"
#include "security/efirma.h"

namespace quillan::sat {

// These three lists must stay in this order: the next two are built from ACTIVE when the program
// starts, and within one source file initialization follows the order of definition.
const QStringList ACTIVE = {STATUS_SOLICITADA,   STATUS_ACEPTADA,   STATUS_EN_PROCESO,
                            STATUS_REINTENTANDO, STATUS_RECUPERADA, STATUS_RECUPERANDO};
const QStringList RECOVERABLE = ACTIVE + QStringList{STATUS_ERROR_LOCAL};
// ERROR, RECHAZADA and VENCIDA stay out, so a period whose requests all ended that way goes to the
// planner again instead of being reported as covered.
const QStringList COVERING = ACTIVE + QStringList{STATUS_DESCARGADA, STATUS_TERMINADA_SIN_PAQUETES, STATUS_ERROR_LOCAL};

namespace {

// The column order is the contract with read_row, which reads by position; a column added in the
// middle shifts every later index. The trailing space lets a WHERE clause be appended directly.
const char* const SELECT_REQUEST =
    "SELECT id, rfc_id, requested_by, direction, date_from, date_to, sat_request_id, status, sat_message, "
    "created_at, updated_at FROM download_requests ";

DownloadRequest read_row(const SQLite::Statement& q) {
    DownloadRequest r;
    r.id = col_int(q, 0);
    r.rfc_id = col_int(q, 1);
    r.requested_by = col_int(q, 2);
    r.direction = col_text(q, 3);
    r.date_from = col_text(q, 4);
    r.date_to = col_text(q, 5);
    r.sat_request_id = col_text(q, 6);
    r.status = col_text(q, 7);
    r.sat_message = col_text(q, 8);
    r.created_at = col_text(q, 9);
    r.updated_at = col_text(q, 10);
    return r;
}

// Exists so that callers in this file can pass bound values as a braced list.
std::vector<DownloadRequest> read_rows(UnitOfWork& db, const std::string& tail,
                                       std::initializer_list<SqlValue> values) {
    return query_requests(db, tail, std::vector<SqlValue>(values));
}

// The explanations of rules 2 to 6, each as it begins a stored message.
const QString LIMIT_TEXT_VALUE = QStringLiteral(
    "Límite de solicitudes SAT: el servicio no permite otra petición con estos criterios. Recupere primero el "
    "ID SAT de una solicitud anterior y sus paquetes; revise RFC, fechas y tipo. Cambiar de equipo no elimina "
    "los límites del SAT. No genere una nueva solicitud idéntica sin comprobar la anterior.");
const QString& LIMIT_TEXT = LIMIT_TEXT_VALUE;
// explain_sat_error recognises its own earlier output by these openings. If one is reworded,
// messages already stored with the former wording no longer match and would be wrapped in a second
// explanation.
const QString RECHAZADA_TEXT =
    QStringLiteral("Solicitud rechazada por el SAT. Revise el código y los criterios antes de crear otra.");
const QString VENCIDA_TEXT = QStringLiteral(
    "Solicitud vencida. Intente recuperar paquetes anteriores; si no están disponibles, podrá solicitar de "
    "nuevo con confirmación.");
const QString ERROR_LOCAL_TEXT = QStringLiteral(
    "No se completó la operación local o la comunicación con el SAT. Si existe ID SAT, verifique primero esa "
    "solicitud.");
const QString ERROR_TEXT = QStringLiteral(
    "El SAT reportó un error. Compruebe el detalle y recupere la solicitud existente antes de generar otra.");
const QString ORIGINAL = QStringLiteral("Respuesta original: ");
const QString DETAIL = QStringLiteral("Detalle: ");

// Matches either the code 5002 anywhere in the text, or the word "solicitud" together with a word
// for a limit or exhaustion. Both accented and plain spellings are listed because lowercasing
// doesn't remove accents. "Máximo de solicitudes" matches; "Límite de tiempo" doesn't, as it lacks
// "solicitud".
bool mentions_limit(const QString& raw) {
    const QString lower = raw.toLower();
    if (lower.contains(QStringLiteral("5002"))) return true;
    if (!lower.contains(QStringLiteral("solicitud"))) return false;
    for (const char16_t* word : {u"límite", u"limite", u"agotad", u"máximo", u"maximo"}) {
        if (lower.contains(QString::fromUtf16(word))) return true;
    }
    return false;
}

// Throws on an unreadable day, so a bad stored date stops a submission before it is sent. The
// result carries no explicit time zone, which Qt treats as local time.
QDateTime plain_date_time(const QString& day, const QTime& time) {
    const QDate date = QDate::fromString(day.left(10), Qt::ISODate);
    if (!date.isValid()) throw ValidationError(QStringLiteral("Fecha inválida en la solicitud: %1").arg(day));
    return QDateTime(date, time);
}

}  // namespace

const QString SAME_CRITERIA_LIMIT_TEXT = LIMIT_TEXT_VALUE;

// A status missing from the map counts as Neutral, so a new status needs an entry here to be shown
// as waiting, done or failed.
StatusClass status_class(const QString& status) {
    static const std::map<QString, StatusClass> classes = {
        {STATUS_NUEVA, StatusClass::Neutral},
        {STATUS_SOLICITADA, StatusClass::Waiting},
        {STATUS_ACEPTADA_SIN_ID, StatusClass::Failure},
        {STATUS_ACEPTADA, StatusClass::Waiting},
        {STATUS_EN_PROCESO, StatusClass::Waiting},
        {STATUS_REINTENTANDO, StatusClass::Waiting},
        {STATUS_RECUPERANDO, StatusClass::Waiting},
        {STATUS_RECUPERADA, StatusClass::Waiting},
        {STATUS_IMPORTANDO, StatusClass::Waiting},
        {STATUS_DESCARGADA, StatusClass::Done},
        {STATUS_TERMINADA_SIN_PAQUETES, StatusClass::Neutral},
        {STATUS_ERROR, StatusClass::Failure},
        {STATUS_RECHAZADA, StatusClass::Failure},
        {STATUS_VENCIDA, StatusClass::Failure},
        {STATUS_ERROR_LOCAL, StatusClass::Failure},
    };
    auto it = classes.find(status);
    return it == classes.end() ? StatusClass::Neutral : it->second;
}

bool is_metadata_direction(const QString& direction) {
    return direction == DIRECTION_METADATA_EMITIDOS || direction == DIRECTION_METADATA_RECIBIDOS;
}

QString document_direction(const QString& direction) {
    if (direction == DIRECTION_METADATA_EMITIDOS) return DIRECTION_EMITIDOS;
    if (direction == DIRECTION_METADATA_RECIBIDOS) return DIRECTION_RECIBIDOS;
    return direction;
}

// Expects one of the two document directions. Whatever isn't EMITIDOS becomes METADATOS_RECIBIDOS,
// even METADATOS_EMITIDOS, so this must not be applied twice.
QString metadata_direction(const QString& direction) {
    return direction == DIRECTION_EMITIDOS ? DIRECTION_METADATA_EMITIDOS : DIRECTION_METADATA_RECIBIDOS;
}

// An invalid date gives empty text rather than an error; quick_download checks validity before its
// dates are converted.
Day::Day(const QDate& date) : text_(date.toString(Qt::ISODate).left(10)) {}
Day::Day(const QString& text) : text_(text.left(10)) {}

// The clause is joined to the SQL as it stands, and only `values` are bound. Data that varies
// belongs in `values`, with a ? in the clause.
std::vector<DownloadRequest> query_requests(UnitOfWork& db, const std::string& where_and_order,
                                            const std::vector<SqlValue>& values) {
    std::vector<DownloadRequest> rows;
    auto q = db.query(SELECT_REQUEST + where_and_order, values);
    while (q->executeStep()) rows.push_back(read_row(*q));
    return rows;
}

std::optional<DownloadRequest> find_request(UnitOfWork& db, std::int64_t id) {
    auto rows = read_rows(db, "WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

DownloadRequest load_request(UnitOfWork& db, std::int64_t id) {
    auto row = find_request(db, id);
    if (!row) throw ValidationError(QStringLiteral("No existe la solicitud %1.").arg(id));
    return *row;
}

std::vector<DownloadRequest> account_requests(UnitOfWork& db, std::int64_t rfc_id) {
    return read_rows(db, "WHERE rfc_id = ? ORDER BY id DESC", {rfc_id});
}

DownloadRequest insert_request_row(UnitOfWork& db, std::int64_t rfc_id, std::int64_t requested_by,
                                   const QString& direction, const QString& date_from, const QString& date_to,
                                   const QString& sat_request_id, const QString& status, const QString& sat_message) {
    // One timestamp serves both columns and the returned record, so a new row has created_at equal
    // to updated_at.
    const QString now = db_timestamp_now();
    db.exec(
        "INSERT INTO download_requests (rfc_id, requested_by, direction, date_from, date_to, sat_request_id, "
        "status, sat_message, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {rfc_id, requested_by, direction, date_from, date_to, sat_request_id, status, sat_message, now, now});
    // The id must be read before another insert on this connection replaces it.
    const std::int64_t id = db.last_insert_id();
    // The commit covers the caller's whole open transaction, so earlier uncommitted changes in the
    // same unit of work become permanent too.
    db.commit();
    return DownloadRequest{id,     rfc_id,      requested_by, direction, date_from, date_to, sat_request_id,
                           status, sat_message, now,          now};
}

// The record in memory changes only after the UPDATE succeeds. If the caller later rolls back,
// `row` keeps the new values and has to be reloaded.
void set_request_status(UnitOfWork& db, DownloadRequest& row, const QString& status, const QString& sat_message) {
    const QString now = db_timestamp_now();
    db.exec("UPDATE download_requests SET status = ?, sat_message = ?, updated_at = ? WHERE id = ?",
            {status, sat_message, now, row.id});
    row.status = status;
    row.sat_message = sat_message;
    row.updated_at = now;
}

RequestSnapshot request_snapshot(const DownloadRequest& row) {
    return RequestSnapshot{row.id, row.status, row.sat_request_id, row.sat_message, row.direction};
}

ordered_json to_json(const RequestSnapshot& s) {
    return {{"id", s.id},
            {"status", s.status.toStdString()},
            {"sat_request_id", s.sat_request_id.toStdString()},
            {"sat_message", s.sat_message.toStdString()},
            {"direction", s.direction.toStdString()}};
}

// Qt moves 29 February to the 28th when the target year has no leap day: 29/02/2028 gives
// 28/02/2022.
QDate earliest_request_day() { return Clock::today().addYears(-6); }

void check_first_day(const Day& date_from) {
    // The SAT refuses anything older; refusing it here keeps a request that could only fail from being sent.
    const QDate first = QDate::fromString(date_from.text(), Qt::ISODate);
    // The limit day itself is accepted. On 05/03/2026 a start of 05/03/2020 passes and 04/03/2020
    // throws. Text that isn't a date passes here and is caught by plain_date_time at submission.
    if (first.isValid() && first < earliest_request_day()) {
        throw ValidationError(
            QStringLiteral("El SAT solo entrega CFDI a partir del %1 (el ejercicio actual y los cinco "
                           "anteriores). Elija una fecha inicial desde ese día.")
                .arg(earliest_request_day().toString(QStringLiteral("dd/MM/yyyy"))));
    }
}

DownloadRequest create_request_row(UnitOfWork& db, std::int64_t rfc_id, const QString& direction, const Day& date_from,
                                   const Day& date_to, std::int64_t requested_by) {
    // Runs before the insert because insert_request_row commits at once, leaving nothing to roll
    // back.
    check_first_day(date_from);
    return insert_request_row(db, rfc_id, requested_by, direction, date_from.text(), date_to.text(), QString(),
                              STATUS_NUEVA, QString());
}

RfcAccount load_account(UnitOfWork& db, std::int64_t rfc_id) {
    auto account = find_rfc_account(db, rfc_id);
    if (!account) throw ValidationError(QStringLiteral("RFC no encontrado."));
    return *account;
}

SatClient client_for(const RfcAccount& account) {
    const FielCredential fiel = _fiel(account);
    return SatClient(Credential(fiel.certificate, fiel.private_key, fiel.passphrase));
}

QString kind_and_message(const std::exception& error) {
    return error_kind(error) + QStringLiteral(": ") + error_message(error);
}

// Everything that can fail without reaching the SAT comes first: the account, the e.firma, the
// token and both dates. An exception from any of them leaves the row as it was.
ordered_json submit_request(UnitOfWork& db, DownloadRequest& row) {
    const RfcAccount account = load_account(db, row.rfc_id);
    const SatClient client = client_for(account);
    // Authentication may be retried because it creates no request; the submission below is
    // deliberately left outside retry_safe.
    const QString token = retry_safe([&] { return client.Autenticacion(); });

    const QDateTime start = plain_date_time(row.date_from, QTime(0, 0, 0));
    // The last day is included up to its final second, so a request for a single day runs from
    // 00:00:00 to 23:59:59.
    const QDateTime end = plain_date_time(row.date_to, QTime(23, 59, 59));
    // Sent once: a submission that timed out may still have reached the SAT, and a repeat counts against
    // its limit of identical requests.
    const QString tipo = is_metadata_direction(row.direction) ? TIPO_METADATA : TIPO_CFDI;
    // The metadata directions use the same two calls as the document ones and differ only in
    // `tipo`. A direction that doesn't map to EMITIDOS is sent as received.
    const ordered_json result =
        document_direction(row.direction) == DIRECTION_EMITIDOS
            ? client.SolicitaDescargaEmitidos(token, account.rfc, start, end, account.rfc, tipo)
            : client.SolicitaDescargaRecibidos(token, account.rfc, start, end, account.rfc, tipo);

    // Trimmed so that an id made of blanks counts as none and the row becomes ACEPTADA_SIN_ID
    // instead of SOLICITADA.
    const QString id = result_field(result, "id_solicitud", "IdSolicitud").trimmed();
    const QString code = result_field(result, "cod_estatus", "CodEstatus");
    const QString message = result_field(result, "mensaje", "Mensaje");
    QString status;
    QString stored_message = message;
    if (code == QStringLiteral("5000") && !id.isEmpty()) {
        status = STATUS_SOLICITADA;
    } else if (code == QStringLiteral("5000")) {
        status = STATUS_ACEPTADA_SIN_ID;
        stored_message = (message.isEmpty() ? QString() : message + QStringLiteral(" | ")) +
                         QStringLiteral("SAT aceptó la petición pero no devolvió IdSolicitud.");
    } else {
        status = STATUS_ERROR;
        // The summary includes the code, which lets explain_sat_error spot the limit: "Código:
        // 5002 | Mensaje: …" gets the limit explanation although the status passed is ERROR.
        stored_message = explain_sat_error(_sat_message(result), STATUS_ERROR);
    }
    // The SAT's id is committed before anything else can fail: a request the SAT holds must never be lost
    // (a failed journal write then leaves the row in "ERROR_LOCAL", which the cycle still verifies).
    const QString now = db_timestamp_now();
    db.exec("UPDATE download_requests SET sat_request_id = ?, status = ?, sat_message = ?, updated_at = ? WHERE id = ?",
            {id, status, stored_message, now, row.id});
    db.commit();
    // The caller's record is updated only after the commit, so it never shows an id that the
    // database failed to keep.
    row.sat_request_id = id;
    row.status = status;
    row.sat_message = stored_message;
    row.updated_at = now;

    journal_sat_response(row.id, STAGE_SOLICITUD, result);
    log_event(QStringLiteral("SAT_SOLICITUD"), QStringLiteral("Solicitud %1 enviada al SAT").arg(row.id),
              QStringLiteral("INFO"), row.id, result);
    return result;
}

DownloadRequest record_submission_failure(UnitOfWork& db, std::int64_t request_id, const std::exception& error) {
    // The rollback drops whatever the failed step left open, and the reload then shows what was
    // really committed. A row that has its SAT id got past the commit in submit_request, so the
    // failure came later and the request can still be verified. Without an id the row becomes
    // ERROR, which is outside both RECOVERABLE and COVERING.
    db.rollback();
    DownloadRequest row = load_request(db, request_id);
    const QString status = row.sat_request_id.trimmed().isEmpty() ? STATUS_ERROR : STATUS_ERROR_LOCAL;
    set_request_status(db, row, status, explain_sat_error(kind_and_message(error), STATUS_ERROR_LOCAL));
    db.commit();
    return row;
}

// Days are compared as stored text, so only an identical period matches: a request for the whole
// of March isn't found when asking for its first week.
std::vector<DownloadRequest> matching_requests(UnitOfWork& db, std::int64_t rfc_id, const QString& direction,
                                               const Day& date_from, const Day& date_to) {
    return read_rows(db, "WHERE rfc_id = ? AND direction = ? AND date_from = ? AND date_to = ? ORDER BY id DESC",
                     {rfc_id, direction, date_from.text(), date_to.text()});
}

std::vector<QuickDownloadItem> quick_download(UnitOfWork& db, std::int64_t rfc_id, const QDate& date_from,
                                              const QDate& date_to, std::int64_t requested_by,
                                              const QStringList& directions) {
    if (!date_from.isValid() || !date_to.isValid()) {
        throw ValidationError(QStringLiteral("Periodo inválido: seleccione de nuevo el periodo a descargar."));
    }
    if (date_to < date_from)
        throw ValidationError(QStringLiteral("La fecha final no puede ser anterior a la inicial."));

    std::vector<QuickDownloadItem> items;
    for (const QString& direction : directions) {
        std::optional<DownloadRequest> covering;
        for (const DownloadRequest& match : matching_requests(db, rfc_id, direction, date_from, date_to)) {
            // Statuses that don't cover are skipped rather than ending the search. If the newest
            // match is ERROR and an older one is DESCARGADA, the older one is reused.
            if (COVERING.contains(match.status)) {
                covering = match;
                break;  // newest first
            }
        }
        if (covering) {
            items.push_back({direction, request_snapshot(*covering), false});
            continue;
        }
        // Results keep the order of `directions`, one item for each. `created` is true only when
        // the planner reports Sent.
        const PlannedRequest plan = send_planned(db, rfc_id, direction, date_from, date_to, requested_by);
        QuickDownloadItem item{direction, request_snapshot(plan.row), plan.outcome == PlanOutcome::Sent};
        if (plan.outcome == PlanOutcome::Refused) {
            item.refused = true;
            // Replaces the message in the snapshot only; the stored row isn't changed here.
            item.snapshot.sat_message = plan.message;
        }
        items.push_back(item);
    }
    return items;
}

QString explain_sat_error(const QString& message, const QString& status) {
    const QString raw = message.trimmed();
    // Checked before any wrapping, which makes the function safe to repeat: text that already
    // starts with an explanation isn't given another, whatever the status.
    for (const QString* text : {&LIMIT_TEXT, &RECHAZADA_TEXT, &VENCIDA_TEXT, &ERROR_LOCAL_TEXT, &ERROR_TEXT}) {
        if (raw.startsWith(*text)) return raw;
    }
    const QString nl = QStringLiteral("\n");
    // The limit is tested before the status, so a rejected request whose text mentions 5002 gets
    // the limit advice rather than the general rejection. The SAT's own words follow on a new
    // line, which short_request_message drops when it keeps only the first line.
    if (mentions_limit(raw)) return raw.isEmpty() ? LIMIT_TEXT : LIMIT_TEXT + nl + ORIGINAL + raw;
    if (status == STATUS_RECHAZADA) return RECHAZADA_TEXT + nl + ORIGINAL + raw;
    if (status == STATUS_VENCIDA) return VENCIDA_TEXT + nl + ORIGINAL + raw;
    if (status == STATUS_ERROR_LOCAL) return ERROR_LOCAL_TEXT + nl + DETAIL + raw;
    if (status == STATUS_ERROR) return ERROR_TEXT + nl + ORIGINAL + raw;
    // Any other status leaves the text unexplained, with a fixed sentence standing in for an empty
    // one.
    return raw.isEmpty() ? QStringLiteral("El SAT no proporcionó detalles adicionales.") : raw;
}

// Keys are tried in the order given, and a null moves on to the next one. An empty string counts
// as found and ends the search. A result that isn't an object gives the fallback.
std::optional<ordered_json> _sat_value(const ordered_json& result, std::initializer_list<const char*> keys,
                                       const std::optional<ordered_json>& fallback) {
    if (!result.is_object()) return fallback;
    for (const char* key : keys) {
        auto it = result.find(key);
        if (it != result.end() && !it->is_null()) return *it;
    }
    return fallback;
}

QString json_value_text(const ordered_json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return dumps_text(value);
}

QString _sat_message(const ordered_json& result) {
    if (!result.is_object()) return json_value_text(result);
    // Labels and key pairs are matched by index, so both arrays must grow together and in the same
    // order. Each pair holds the two spellings a field may arrive with.
    static const char* const labels[] = {"Código", "Mensaje", "EstadoSolicitud", "CódigoEstadoSolicitud", "NúmeroCFDI"};
    const std::initializer_list<const char*> keys[] = {{"cod_estatus", "CodEstatus"},
                                                       {"mensaje", "Mensaje"},
                                                       {"estado_solicitud", "EstadoSolicitud"},
                                                       {"codigo_estado_solicitud", "CodigoEstadoSolicitud"},
                                                       {"numero_cfdis", "NumeroCFDIs"}};
    QStringList parts;
    for (std::size_t i = 0; i < std::size(labels); ++i) {
        const std::optional<ordered_json> value = _sat_value(result, keys[i]);
        // Empty strings are dropped but other values, such as a count of 0, are kept:
        // {"CodEstatus":"5000","Mensaje":""} becomes "Código: 5000".
        if (!value || (value->is_string() && value->get<std::string>().empty())) continue;
        parts << QString::fromUtf8(labels[i]) + QStringLiteral(": ") + json_value_text(*value);
    }
    // With no known field present, the whole result is shown as JSON so that its content isn't
    // lost.
    return parts.isEmpty() ? dumps_text(result) : parts.join(QStringLiteral(" | "));
}

// table_mutex protects only the lookup and is released on return, so waiting for one request
// doesn't hold up the others. The caller must lock the returned mutex itself. Entries are never
// erased, which keeps the reference valid after the table is unlocked; erasing one could destroy a
// mutex still in use.
std::mutex& _request_lock(std::int64_t request_id) {
    static std::mutex table_mutex;
    static std::map<std::int64_t, std::unique_ptr<std::mutex>> table;
    const std::lock_guard<std::mutex> guard(table_mutex);
    auto& slot = table[request_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace quillan::sat
