#pragma once
// The current status of archived CFDI at the SAT (ConsultaCFDIService, no e.firma): the query, the stored
// status per CFDI (`cfdi_sat_status`) with its history of changes (`cfdi_sat_status_events`), the choice of
// the CFDI due for a check and the batch that checks them one after the other.
//
// Threads: every operation works on the caller's unit of work; the batch runs on a worker thread with a
// unit of work of its own.
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::status {

inline constexpr int MAX_AGE_HOURS = 12;
inline constexpr int BATCH_LIMIT = 100;
inline constexpr std::chrono::milliseconds QUERY_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds BATCH_PAUSE{100};
inline const QString SERVICE_NAMESPACE = QStringLiteral("http://tempuri.org/");
inline const QString VERIFICATION_BASE =
    QStringLiteral("https://verificacfdi.facturaelectronica.sat.gob.mx/default.aspx");
inline const QString USER_AGENT = QStringLiteral("CFDI-Quillan-PRO/2.7.2");
inline const QString LOG_KIND = QStringLiteral("CFDI_ESTADO_SAT");

// The SAT answered but refused to judge the CFDI (CodigoEstatus "N - 601" and the like): a failed check.
class StatusRefused : public Error {
public:
    using Error::Error;
    [[nodiscard]] QString kind() const override { return QStringLiteral("StatusRefused"); }
};

// The archived CFDI a check is about (columns of `cfdi`). `sello` and `xml_total` come from the stored XML
// (see read_stored_xml); the query falls back on `total` when the XML gave no Total.
struct StatusCfdi {
    std::int64_t id = 0;
    QString rfc_owner;
    QString uuid;
    QString rfc_emisor;
    QString rfc_receptor;
    QString total;  // the column's text
    QString estado;
    QString xml_path;
    QString sello;
    QString xml_total;
};

// The SAT's fields by name (Estado, EsCancelable, CodigoEstatus, ValidacionEFOS, EstatusCancelacion, as
// found) plus ExpresionImpresa, the expression sent.
using StatusAnswer = std::map<QString, QString>;

struct StatusRow {
    std::int64_t id = 0;
    std::int64_t cfdi_id = 0;
    QString rfc_owner;
    QString uuid;
    QString estado;
    QString previous_estado;
    QString codigo_estatus;
    QString es_cancelable;
    QString estatus_cancelacion;
    QString validacion_efos;
    QString checked_at;         // database form, empty when never
    QString status_changed_at;  // database form, empty when never
    QString last_error;
    int consecutive_failures = 0;
};

struct StatusEvent {
    QString previous_estado;
    QString new_estado;
    QString codigo_estatus;
    QString detail;
    QString created_at;
};

struct SaveResult {
    StatusRow row;
    bool changed = false;
    QString message;
};

struct StatusChange {
    QString uuid, from, to, cancelable, cancellation_status, efos;
};

struct BatchStats {
    int checked = 0;
    int vigentes = 0;
    int cancelados = 0;
    int not_found = 0;
    int errors = 0;
    std::vector<StatusChange> changes;
};

struct BatchOptions {
    int max_age_hours = MAX_AGE_HOURS;
    int limit = BATCH_LIMIT;
    bool force = false;
    std::chrono::milliseconds pause = BATCH_PAUSE;
    std::chrono::milliseconds timeout = QUERY_TIMEOUT;
    // progress(index from 1, total, uuid), after each CFDI.
    std::function<void(int, int, const QString&)> progress;
    // Asked before each CFDI; true ends the batch there (the window is closing).
    std::function<bool()> should_stop;
};

// "VIGENTE" / "CANCELADO" as the program compares them.
[[nodiscard]] QString normalized_estado(const QString& estado);
// The total as the verification URL writes it: at most six decimals, trailing zeros dropped, at least one
// decimal kept ("1000" → "1000.0", "459.360" → "459.36"); unreadable text gives "0.0".
[[nodiscard]] QString expression_total(const QString& total);
// The full verification URL with id, re, rr, tt and fe (the last 8 characters of the seal). An "&" inside
// an RFC is written "&amp;", as the printed representation does.
[[nodiscard]] QString status_expression(const StatusCfdi& cfdi);
// The SOAP envelope of Consulta, the expression XML-escaped.
[[nodiscard]] QByteArray status_envelope(const QString& expression);
// Fills `sello` and `xml_total` from the stored XML; a file that cannot be read leaves them empty.
void read_stored_xml(StatusCfdi& cfdi);

// Queries the SAT. Fails (ValidationError) without UUID or RFCs, with the transport's error, with HttpError
// for an answer without any status field (the SOAP fault's text after ": "), and with StatusRefused when
// the SAT judged the expression itself (CodigoEstatus "N" other than 602).
[[nodiscard]] StatusAnswer query_cfdi_status(const StatusCfdi& cfdi, std::chrono::milliseconds timeout = QUERY_TIMEOUT);

// Records an answer: the status row, the history row and the CFDI's own estado in one transaction.
// A "not found" answer (CodigoEstatus "N - 602") and an empty Estado leave the stored status as it was.
SaveResult save_status(UnitOfWork& db, const StatusCfdi& cfdi, const StatusAnswer& answer);
// Records a failed query ("{kind}: {message}"), the stored status untouched.
StatusRow save_error(UnitOfWork& db, const StatusCfdi& cfdi, const std::exception& error);
// The owner's CFDI due for a check: never checked first (latest imported first), then those checked at or
// before now − max_age_hours (least recently checked first); at most `limit` in all.
[[nodiscard]] std::vector<StatusCfdi> due_cfdis(UnitOfWork& db, const QString& rfc_owner,
                                                int max_age_hours = MAX_AGE_HOURS, int limit = BATCH_LIMIT);
// One batch. Failures of one CFDI are recorded and counted; a failure while recording one is raised.
BatchStats validate_batch(UnitOfWork& db, const QString& rfc_owner, const BatchOptions& options = {});
[[nodiscard]] ordered_json to_json(const BatchStats& stats);

// Reading for the page and the command line.
struct StatusCounters {
    std::int64_t cfdi = 0;  // the owner's `cfdi` rows
    std::int64_t rows = 0;  // status rows
    std::int64_t vigentes = 0;
    std::int64_t cancelados = 0;
    std::int64_t failures = 0;  // rows with a last error
    [[nodiscard]] std::int64_t pending() const { return cfdi > rows ? cfdi - rows : 0; }
};
[[nodiscard]] StatusCounters status_counters(UnitOfWork& db, const QString& rfc_owner);
// The owner's status rows, latest check first.
[[nodiscard]] std::vector<StatusRow> latest_status_rows(UnitOfWork& db, const QString& rfc_owner, int limit = 500);
[[nodiscard]] std::optional<StatusCfdi> find_cfdi(UnitOfWork& db, const QString& rfc_owner, const QString& uuid);
[[nodiscard]] std::optional<StatusRow> find_status(UnitOfWork& db, std::int64_t cfdi_id);
[[nodiscard]] std::vector<StatusEvent> status_history(UnitOfWork& db, std::int64_t cfdi_id);

}  // namespace quillan::status
