#pragma once
// Download requests to the SAT's mass-download service: their statuses, the rule that makes an identical
// request unnecessary, creation and submission, the quick download of a period in both directions, the
// texts that explain SAT failures, and the per-request lock that keeps two verifications apart.
// Operations take the caller's unit of work and run on worker threads; none touches a widget.
#include <QDate>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "sat/client/sat_client.h"
#include "security/accounts.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::sat {

// ---- Statuses ----
inline const QString STATUS_NUEVA = QStringLiteral("NUEVA");
inline const QString STATUS_SOLICITADA = QStringLiteral("SOLICITADA");
inline const QString STATUS_ACEPTADA_SIN_ID = QStringLiteral("ACEPTADA_SIN_ID");
inline const QString STATUS_ACEPTADA = QStringLiteral("ACEPTADA");
inline const QString STATUS_EN_PROCESO = QStringLiteral("EN_PROCESO");
inline const QString STATUS_REINTENTANDO = QStringLiteral("REINTENTANDO");
inline const QString STATUS_RECUPERANDO = QStringLiteral("RECUPERANDO");
inline const QString STATUS_RECUPERADA = QStringLiteral("RECUPERADA");  // read from older databases only
inline const QString STATUS_IMPORTANDO = QStringLiteral("IMPORTANDO");
inline const QString STATUS_DESCARGADA = QStringLiteral("DESCARGADA");
inline const QString STATUS_TERMINADA_SIN_PAQUETES = QStringLiteral("TERMINADA_SIN_PAQUETES");
inline const QString STATUS_ERROR = QStringLiteral("ERROR");
inline const QString STATUS_RECHAZADA = QStringLiteral("RECHAZADA");
inline const QString STATUS_VENCIDA = QStringLiteral("VENCIDA");
inline const QString STATUS_ERROR_LOCAL = QStringLiteral("ERROR_LOCAL");

// Directions and recovery kinds.
inline const QString DIRECTION_EMITIDOS = QStringLiteral("EMITIDOS");
inline const QString DIRECTION_RECIBIDOS = QStringLiteral("RECIBIDOS");
inline const QString DIRECTION_RECUPERADA = QStringLiteral("RECUPERADA");
inline const QString DIRECTION_PAQUETE_RECUPERADO = QStringLiteral("PAQUETE_RECUPERADO");
inline const QString DIRECTION_ZIP_OTRO_EQUIPO = QStringLiteral("ZIP_OTRO_EQUIPO");
// Metadata requests (the SAT's text summary, cancelled documents included) of each direction.
inline const QString DIRECTION_METADATA_EMITIDOS = QStringLiteral("METADATOS_EMITIDOS");
inline const QString DIRECTION_METADATA_RECIBIDOS = QStringLiteral("METADATOS_RECIBIDOS");
[[nodiscard]] bool is_metadata_direction(const QString& direction);
// "EMITIDOS" or "RECIBIDOS" for a request of either kind; the text unchanged for any other.
[[nodiscard]] QString document_direction(const QString& direction);
// The metadata request's direction for "EMITIDOS" or "RECIBIDOS".
[[nodiscard]] QString metadata_direction(const QString& direction);

// Local markers in sat_request_id of recovery rows.
inline const QString PACKAGE_ID_PREFIX = QStringLiteral("PAQUETE:");
inline const QString LOCAL_ID_PREFIX = QStringLiteral("LOCAL:");

// The colour classes other pages count and filter by.
enum class StatusClass { Neutral, Waiting, Done, Failure };
[[nodiscard]] StatusClass status_class(const QString& status);

// Named groups.
extern const QStringList ACTIVE;
extern const QStringList RECOVERABLE;  // ACTIVE and "ERROR_LOCAL": what the automatic cycle keeps verifying
extern const QStringList COVERING;     // a request in one of these makes an identical new one unnecessary
inline constexpr int ERROR_LOCAL_RETRY_DAYS = 7;

// ---- Rows ----
struct DownloadRequest {
    std::int64_t id = 0;
    std::int64_t rfc_id = 0;
    std::int64_t requested_by = 0;
    QString direction;
    QString date_from;
    QString date_to;
    QString sat_request_id;
    QString status;
    QString sat_message;
    QString created_at;
    QString updated_at;
};

// A day as stored in date_from / date_to: the first ten characters of its ISO text.
class Day {
public:
    Day(const QDate& date);    // NOLINT: dates and texts are both accepted
    Day(const QString& text);  // NOLINT
    [[nodiscard]] const QString& text() const { return text_; }

private:
    QString text_;
};

// Rows of download_requests selected by `where_and_order` ("WHERE … ORDER BY …") with bound values.
[[nodiscard]] std::vector<DownloadRequest> query_requests(UnitOfWork& db, const std::string& where_and_order,
                                                          const std::vector<SqlValue>& values = {});
[[nodiscard]] std::optional<DownloadRequest> find_request(UnitOfWork& db, std::int64_t id);
// Raises ValidationError when the row does not exist.
[[nodiscard]] DownloadRequest load_request(UnitOfWork& db, std::int64_t id);
// Rows of one account, newest first.
[[nodiscard]] std::vector<DownloadRequest> account_requests(UnitOfWork& db, std::int64_t rfc_id);

// Inserts a row and commits it; returns it as stored. Used by every operation that creates rows.
DownloadRequest insert_request_row(UnitOfWork& db, std::int64_t rfc_id, std::int64_t requested_by,
                                   const QString& direction, const QString& date_from, const QString& date_to,
                                   const QString& sat_request_id, const QString& status, const QString& sat_message);
// Sets status, message and updated_at in the open transaction (no commit) and in `row`.
void set_request_status(UnitOfWork& db, DownloadRequest& row, const QString& status, const QString& sat_message);

// A plain record of a row for the GUI thread.
struct RequestSnapshot {
    std::int64_t id = 0;
    QString status;
    QString sat_request_id;
    QString sat_message;
    QString direction;
};
[[nodiscard]] RequestSnapshot request_snapshot(const DownloadRequest& row);
[[nodiscard]] ordered_json to_json(const RequestSnapshot& snapshot);

// ---- Operations ----
// The first day the SAT still serves: today six years ago (the current fiscal year and the five before).
[[nodiscard]] QDate earliest_request_day();
// ValidationError with the SAT's lower bound when `date_from` lies before it.
void check_first_day(const Day& date_from);
// A new committed row in "NUEVA" with empty SAT id and message. A first day before earliest_request_day()
// raises ValidationError and creates nothing.
DownloadRequest create_request_row(UnitOfWork& db, std::int64_t rfc_id, const QString& direction, const Day& date_from,
                                   const Day& date_to, std::int64_t requested_by);

// Sends the row to the SAT once (never retried: a submission that timed out may have arrived) and stores
// the outcome; commits. Raises when it could not be sent; the row is then as the creation left it.
ordered_json submit_request(UnitOfWork& db, DownloadRequest& row);

// After a failed submission: rolls back, reloads the row and stores "ERROR_LOCAL" when it holds a SAT id,
// else "ERROR", with the explained "{kind}: {message}"; commits. Returns the row as now stored.
DownloadRequest record_submission_failure(UnitOfWork& db, std::int64_t request_id, const std::exception& error);

// Rows of exactly this account, direction and both days, newest first.
[[nodiscard]] std::vector<DownloadRequest> matching_requests(UnitOfWork& db, std::int64_t rfc_id,
                                                             const QString& direction, const Day& date_from,
                                                             const Day& date_to);

struct QuickDownloadItem {
    QString direction;
    RequestSnapshot snapshot;
    bool created = false;
    bool refused = false;  // the planner did not send it (the SAT's limit); the snapshot's message says why
};
// The period in each direction: an existing covering request is reused, otherwise a new one goes through the
// request planner (sat/planner.h).
// Invalid or reversed periods raise ValidationError.
std::vector<QuickDownloadItem> quick_download(UnitOfWork& db, std::int64_t rfc_id, const QDate& date_from,
                                              const QDate& date_to, std::int64_t requested_by,
                                              const QStringList& directions = {DIRECTION_EMITIDOS,
                                                                               DIRECTION_RECIBIDOS});

// ---- Texts ----
// How a refusal for the SAT's limit of identical requests begins (explain_sat_error keeps such a text as is).
extern const QString SAME_CRITERIA_LIMIT_TEXT;
// The user's explanation of a SAT or local failure; a text already explained comes back unchanged.
[[nodiscard]] QString explain_sat_error(const QString& message, const QString& status = QString());
// The first of `keys` present in the mapping with a non-null value, else `fallback`.
[[nodiscard]] std::optional<ordered_json> _sat_value(const ordered_json& result,
                                                     std::initializer_list<const char*> keys,
                                                     const std::optional<ordered_json>& fallback = std::nullopt);
// One-line summary of a SAT result ("Código: 5000 | Mensaje: …").
[[nodiscard]] QString _sat_message(const ordered_json& result);
// A JSON value as text: strings as they are, anything else in its JSON form; empty for null.
[[nodiscard]] QString json_value_text(const ordered_json& value);

// ---- Lock table ----
inline const QString REQUEST_BUSY_MESSAGE =
    QStringLiteral("Esta solicitud ya se está verificando en segundo plano. Espere un momento.");
// The request's mutex, created on first use; entries live as long as the process.
[[nodiscard]] std::mutex& _request_lock(std::int64_t request_id);

// ---- Shared by the SAT operations ----
// The account of a request; ValidationError "RFC no encontrado." when it does not exist.
[[nodiscard]] RfcAccount load_account(UnitOfWork& db, std::int64_t rfc_id);
// The SAT client signing with the account's e.firma (raises when the e.firma cannot sign).
[[nodiscard]] SatClient client_for(const RfcAccount& account);
// "{kind}: {message}" of any error.
[[nodiscard]] QString kind_and_message(const std::exception& error);

}  // namespace quillan::sat
