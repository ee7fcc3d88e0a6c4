#include "sat/verification.h"

#include <algorithm>
#include <mutex>
#include <string>

#include <QDir>
#include <QLockFile>
#include <QRegularExpression>
#include <array>
#include <chrono>

#include "core/clock.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "sat/client/sat_client.h"
#include "sat/journal.h"
#include "sat/metadata_store.h"
#include "sat/planner.h"
#include "sat/resilience.h"
#include "sat/sat_ids.h"

namespace quillan::sat {

namespace {

// Takes the package's base64 text out of a download answer once it is journaled: a package can be tens of
// megabytes, and no other copy is needed.
std::string take_package_base64(ordered_json& answer) {
    if (!answer.is_object()) return {};
    for (const char* key : {"paquete_b64", "Paquete"}) {
        auto it = answer.find(key);
        if (it == answer.end() || it->is_null()) continue;
        if (!it->is_string()) return {};
        std::string text = std::move(it->get_ref<std::string&>());
        *it = std::string();
        return text;
    }
    return {};
}

bool is_blank(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

bool has_content(const std::string& base64) {
    return std::any_of(base64.begin(), base64.end(), [](char c) { return !is_blank(c); });
}

QByteArray decode_package(const std::string& base64) {
    QByteArray text = QByteArray::fromRawData(base64.data(), static_cast<qsizetype>(base64.size()));
    if (std::any_of(base64.begin(), base64.end(), is_blank)) {
        text = QByteArray(base64.data(), static_cast<qsizetype>(base64.size()));
        text.removeIf(is_blank);
    }
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw ZipError(QStringLiteral("El contenido del paquete SAT no es base64 válido."));
    return std::move(*decoded);
}

// The SAT's token lives about five minutes from when it is issued. Every call, and every repetition of a
// call, takes one with at least TOKEN_MARGIN left: a call repeated after long timeouts would otherwise be
// refused for an expired token.
constexpr qint64 TOKEN_LIFETIME_S = 300;
constexpr qint64 TOKEN_MARGIN_S = 30;

class TokenKeeper {
public:
    explicit TokenKeeper(const SatClient& client) : client_(client) {}

    // A token with at least TOKEN_MARGIN_S seconds left, authenticating again when needed.
    QString fresh() {
        if (token_.isEmpty() || Clock::now_utc().secsTo(obtained_) + TOKEN_LIFETIME_S < TOKEN_MARGIN_S) renew();
        return token_;
    }
    // Authenticates now, whatever the age of the current token.
    void renew() {
        token_ = retry_safe([&] { return client_.Autenticacion(); });
        obtained_ = Clock::now_utc();
    }

private:
    const SatClient& client_;
    QString token_;
    QDateTime obtained_;
};

ordered_json download(const SatClient& client, const RfcAccount& account, const QString& package_id) {
    // Each package gets its own fresh token: a long import of the previous one may outlive a token.
    TokenKeeper tokens(client);
    tokens.renew();
    return retry_safe([&] { return client.DescargaMasiva(tokens.fresh(), account.rfc, package_id); });
}

struct Totals {
    int imported = 0;
    int duplicates = 0;
    int bad = 0;
    void add(const PackageStats& s) {
        imported += s.imported;
        duplicates += s.duplicates;
        bad += s.bad;
    }
};

// What a download answer leaves of the package. Lost packages are never asked for again by this request:
// the SAT has said it will not serve them.
enum class PackageFate { Imported, Missing, Lost };

struct PackageOutcome {
    PackageFate fate = PackageFate::Missing;
    QString code;  // the answer's CodEstatus
    QString note;  // a line for the request's message; empty for a plain import
};

// The journal line of a package answer: its status and what arrived (id, size, SHA-256), never the content,
// which is in the package file and would double the disk used and put taxpayer data in the journal.
ordered_json journal_payload(const ordered_json& answer, const QString& package_id, const QByteArray* raw) {
    ordered_json payload = ordered_json::object();
    if (answer.is_object()) {
        for (const auto& [key, value] : answer.items()) {
            if (key != "paquete_b64" && key != "Paquete") payload[key] = value;
        }
    }
    payload["paquete_id"] = package_id.toStdString();
    payload["paquete_bytes"] = raw ? static_cast<std::int64_t>(raw->size()) : 0;
    if (raw) payload["paquete_sha256"] = crypto::sha256(*raw).toHex().toStdString();
    return payload;
}

PackageOutcome download_and_import(UnitOfWork& db, const DownloadRequest& row, const RfcAccount& account,
                                   const SatClient& client, const QString& package_id, Totals& totals) {
    // A package that already arrived is imported again from its file: the SAT serves each package twice at
    // most, so downloading it again could lose it for good.
    const bool metadata = is_metadata_direction(row.direction);
    if (std::optional<PackageStats> kept = metadata ? import_kept_metadata(db, account, package_id, row.id)
                                                    : import_kept_package(db, account, package_id)) {
        totals.add(*kept);
        return {PackageFate::Imported, QStringLiteral("5000"), {}};
    }
    ordered_json answer;
    try {
        answer = download(client, account, package_id);
    } catch (const std::exception& e) {
        if (!answer_started(e)) throw;
        // The answer had started: the SAT counted this download, and repeating it now could spend the last
        // one.
        journal_sat_response(row.id, stage_descarga_paquete(package_id),
                             ordered_json{{"paquete_id", package_id.toStdString()},
                                          {"interrumpida", true},
                                          {"tipo", error_kind(e).toStdString()},
                                          {"mensaje", error_message(e).toStdString()}});
        return {PackageFate::Missing, QString(),
                QStringLiteral("Paquete %1: la descarga se interrumpió después de empezar (%2); el SAT la cuenta "
                               "como una de las dos permitidas. Se reintentará una vez más.")
                    .arg(package_id, error_message(e))};
    }
    const QString code = result_field(answer, "cod_estatus", "CodEstatus").trimmed();
    const std::string base64 = take_package_base64(answer);
    if (code == QStringLiteral("5008") || code == QStringLiteral("5007") || code == QStringLiteral("5004")) {
        journal_sat_response(row.id, stage_descarga_paquete(package_id), journal_payload(answer, package_id, nullptr));
        QString why;
        if (code == QStringLiteral("5008")) {
            why = QStringLiteral("el SAT ya lo entregó las dos veces que permite y no se puede descargar de nuevo");
        } else if (code == QStringLiteral("5007")) {
            why = QStringLiteral("el SAT ya no lo conserva (los paquetes duran 72 horas)");
        } else {
            why = QStringLiteral("el SAT no encontró la información del paquete");
        }
        return {PackageFate::Lost, code,
                QStringLiteral("Paquete %1: %2 (%3).").arg(package_id, why, _sat_message(answer))};
    }
    if (!has_content(base64)) {
        journal_sat_response(row.id, stage_descarga_paquete(package_id), journal_payload(answer, package_id, nullptr));
        return {PackageFate::Missing, code, {}};
    }
    QByteArray raw;
    try {
        raw = decode_package(base64);
    } catch (const std::exception&) {
        journal_sat_response(row.id, stage_descarga_paquete(package_id), journal_payload(answer, package_id, nullptr));
        throw;
    }
    // On disk before anything else can fail: a journal that cannot be written must not cost the package.
    (void)keep_package_file(account, raw, package_id);
    journal_sat_response(row.id, stage_descarga_paquete(package_id), journal_payload(answer, package_id, &raw));
    totals.add(metadata ? import_metadata_bytes(db, account, raw, package_id, row.id)
                        : import_kept_bytes(db, account, raw, package_id));
    return {PackageFate::Imported, code, {}};
}

QString with_notes(QString message, const QStringList& notes) {
    for (const QString& note : notes) message += QLatin1Char('\n') + note;
    return message;
}

ordered_json finish_packages(UnitOfWork& db, DownloadRequest& row, const RfcAccount& account, const SatClient& client,
                             const QStringList& package_ids, ordered_json result) {
    Totals totals;
    // A metadata package brings records, not XML: its message says so, and the notices of new XML skip it.
    const bool metadata = is_metadata_direction(row.direction);
    const QString added = metadata ? QStringLiteral("Metadatos nuevos") : QStringLiteral("XML nuevos");
    const QString again = metadata ? QStringLiteral("Metadatos ya conocidos") : QStringLiteral("Duplicados");
    int missing = 0;
    int lost = 0;
    bool all_lost_expired = true;
    QStringList notes;
    for (const QString& package_id : package_ids) {
        const PackageOutcome outcome = download_and_import(db, row, account, client, package_id, totals);
        if (!outcome.note.isEmpty()) notes << outcome.note;
        if (outcome.fate == PackageFate::Missing) ++missing;
        if (outcome.fate == PackageFate::Lost) {
            ++lost;
            all_lost_expired = all_lost_expired && outcome.code == QStringLiteral("5007");
        }
    }

    if (missing > 0) {
        set_request_status(db, row, STATUS_REINTENTANDO,
                           with_notes(QStringLiteral("Paquetes: %1 | Pendientes de descargar: %2 | %5: %3 | "
                                                     "%6: %4. Se reintentará automáticamente.")
                                          .arg(package_ids.size())
                                          .arg(missing)
                                          .arg(totals.imported)
                                          .arg(totals.duplicates)
                                          .arg(added, again),
                                      notes));
        db.commit();
        log_event(QStringLiteral("SAT_DESCARGA"),
                  QStringLiteral("Solicitud %1: %2 paquete(s) sin contenido; se reintentará").arg(row.id).arg(missing),
                  QStringLiteral("WARNING"), row.id);
        return result;
    }
    if (lost > 0) {
        // Nothing more will come for this request: it ends, in failure, saying which packages are gone and
        // keeping what the others brought.
        const QString status = all_lost_expired ? STATUS_VENCIDA : STATUS_ERROR;
        const QString message =
            with_notes(QStringLiteral("Paquetes: %1 | Perdidos: %2 | %6: %3 | %7: %4 | No procesados: "
                                      "%5. El SAT ya no entregará los paquetes perdidos; para obtener esos CFDI haga "
                                      "una solicitud nueva del periodo.")
                           .arg(package_ids.size())
                           .arg(lost)
                           .arg(totals.imported)
                           .arg(totals.duplicates)
                           .arg(totals.bad)
                           .arg(added, again),
                       notes);
        set_request_status(db, row, status, explain_sat_error(message, status));
        db.commit();
        log_event(QStringLiteral("SAT_DESCARGA"),
                  QStringLiteral("Solicitud %1: %2 paquete(s) que el SAT ya no entrega").arg(row.id).arg(lost),
                  QStringLiteral("ERROR"), row.id);
        return result;
    }
    // XML that arrive after the metadata said they were cancelled (issued ones can still be downloaded) are
    // marked as such at once.
    if (!metadata && totals.imported > 0) {
        (void)link_archived_metadata(db, account.rfc);
        (void)apply_metadata_cancellations(db, account.rfc);
    }
    log_event(QStringLiteral("SAT_DESCARGA"),
              QStringLiteral("Solicitud %1 completada: %2 XML nuevos, %3 duplicados")
                  .arg(row.id)
                  .arg(totals.imported)
                  .arg(totals.duplicates),
              QStringLiteral("OK"), row.id);
    set_request_status(db, row, STATUS_DESCARGADA,
                       QStringLiteral("Terminada. Paquetes: %1 | %5: %2 | %6: %3 | No procesados: %4")
                           .arg(package_ids.size())
                           .arg(totals.imported)
                           .arg(totals.duplicates)
                           .arg(totals.bad)
                           .arg(added, again));
    db.commit();
    return result;
}

// A verification the SAT could not answer now (404, 5006, no state at all) leaves the request as it was, to
// be verified again with growing pauses; the attempt number rides in the message.
const QRegularExpression& transient_marker() {
    static const QRegularExpression re(
        QStringLiteral("^El SAT no informó el estado de la solicitud \\(intento (\\d+)\\)"));
    return re;
}

// Pauses before the next automatic verification after the 1st, 2nd, 3rd and later transient answers.
constexpr std::array<std::chrono::seconds, 4> TRANSIENT_PAUSES{std::chrono::minutes(1), std::chrono::minutes(5),
                                                               std::chrono::minutes(15), std::chrono::minutes(30)};

int transient_attempt(const QString& message) {
    const QRegularExpressionMatch m = transient_marker().match(message);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

std::chrono::seconds transient_pause(int attempt) { return TRANSIENT_PAUSES.at(std::clamp(attempt, 1, 4) - 1); }

// Held while a request is verified, so that the window and the command line never verify it at once. The
// file names the holding process; one left by a process that died is taken over.
class RequestFileLock {
public:
    explicit RequestFileLock(std::int64_t request_id)
        : lock_(QDir(config::packages_dir()).filePath(QStringLiteral("solicitud-%1.lock").arg(request_id))) {
        QDir().mkpath(config::packages_dir());
        // A verification may take many minutes; a lock this old was left by a holder that cannot be checked
        // (another machine's, or a reused process id) and is taken over.
        lock_.setStaleLockTime(std::chrono::hours(6));
        if (lock_.tryLock(0)) return;
        if (lock_.error() == QLockFile::LockFailedError) throw RequestBusy(REQUEST_BUSY_MESSAGE);
        throw FileError(QStringLiteral("No se pudo crear el archivo de bloqueo de la solicitud %1 en %2.")
                            .arg(request_id)
                            .arg(config::packages_dir()));
    }

private:
    QLockFile lock_;
};

ordered_json verify_with(UnitOfWork& db, DownloadRequest& row, const RfcAccount& account, const SatClient& client) {
    TokenKeeper tokens(client);
    ordered_json result =
        retry_safe([&] { return client.VerificaSolicitudDescarga(tokens.fresh(), account.rfc, row.sat_request_id); });
    const QString summary = _sat_message(result);
    journal_sat_response(row.id, STAGE_VERIFICACION, result);
    log_event(QStringLiteral("SAT_VERIFICACION"), summary, QStringLiteral("INFO"), row.id, result);

    // The row is written once the outcome is known, so no write transaction stays open while packages
    // are downloaded.
    const QString code = result_field(result, "cod_estatus", "CodEstatus").trimmed();
    const QString state = result_field(result, "estado_solicitud", "EstadoSolicitud").trimmed();
    const QString codigo = result_field(result, "codigo_estado_solicitud", "CodigoEstadoSolicitud").trimmed();
    // Over the SAT's cap of results (said by the request's code, or by the call's own code): the period is
    // asked for again in two halves, each through the planner.
    if ((state == QStringLiteral("5") && codigo == QStringLiteral("5003")) || code == QStringLiteral("5003")) {
        set_request_status(db, row, STATUS_RECHAZADA, explain_sat_error(summary, STATUS_RECHAZADA));
        db.commit();
        split_rejected_request(db, row);
        return result;
    }
    if (state.isEmpty() || code == QStringLiteral("404") || code == QStringLiteral("5006")) {
        const int attempt = transient_attempt(row.sat_message) + 1;
        set_request_status(db, row, row.status,
                           QStringLiteral("El SAT no informó el estado de la solicitud (intento %1); se volverá a "
                                          "verificar automáticamente. %2")
                               .arg(attempt)
                               .arg(summary));
        db.commit();
        return result;
    }
    if (state == QStringLiteral("5") && codigo == QStringLiteral("5004")) {
        // The SAT's way of saying the period had no CFDI: the request is done and covers its period.
        set_request_status(db, row, STATUS_TERMINADA_SIN_PAQUETES,
                           QStringLiteral("Terminada: no había CFDI en el periodo. ") + summary);
        db.commit();
        return result;
    }
    if (state != QStringLiteral("3")) {
        QString status = STATUS_ERROR;
        QString message = QStringLiteral("Respuesta SAT no reconocida. ") + summary;
        if (state == QStringLiteral("1")) {
            status = STATUS_ACEPTADA;
            message = summary;
        } else if (state == QStringLiteral("2")) {
            status = STATUS_EN_PROCESO;
            message = summary;
        } else if (state == QStringLiteral("4")) {
            message = explain_sat_error(summary, STATUS_ERROR);
        } else if (state == QStringLiteral("5")) {
            status = STATUS_RECHAZADA;
            message = explain_sat_error(summary, STATUS_RECHAZADA);
        } else if (state == QStringLiteral("6")) {
            status = STATUS_VENCIDA;
            message = explain_sat_error(summary, STATUS_VENCIDA);
        }
        set_request_status(db, row, status, message);
        db.commit();
        return result;
    }

    const QStringList package_ids = result_packages(result);
    if (package_ids.isEmpty()) {
        set_request_status(db, row, STATUS_TERMINADA_SIN_PAQUETES,
                           QStringLiteral("SAT terminó la solicitud pero no devolvió paquetes. ") + summary);
        db.commit();
        return result;
    }
    return finish_packages(db, row, account, client, package_ids, std::move(result));
}

}  // namespace

ordered_json verify_request(UnitOfWork& db, DownloadRequest& row) {
    if (row.sat_request_id.trimmed().isEmpty()) {
        throw ValidationError(QStringLiteral("No existe ID de solicitud SAT para verificar."));
    }
    std::unique_lock<std::mutex> lock(_request_lock(row.id), std::try_to_lock);
    if (!lock.owns_lock()) throw RequestBusy(REQUEST_BUSY_MESSAGE);
    const RequestFileLock across_processes(row.id);
    // Another program (the command line's scheduled cycle, or the window) may have verified the request
    // while the caller held its copy of the row; one that it finished is not asked for again.
    if (std::optional<DownloadRequest> current = find_request(db, row.id)) {
        const bool changed = current->updated_at != row.updated_at || current->status != row.status;
        row = std::move(*current);
        if (changed && !RECOVERABLE.contains(row.status)) {
            return ordered_json{{"omitida", true}, {"estado", row.status.toStdString()}};
        }
    }
    return _verify_request_locked(db, row);
}

ordered_json _verify_request_locked(UnitOfWork& db, DownloadRequest& row) {
    // An e.firma that cannot sign leaves the row as it is: the next cycle tries again.
    const RfcAccount account = load_account(db, row.rfc_id);
    const SatClient client = client_for(account);
    try {
        return verify_with(db, row, account, client);
    } catch (const std::exception& e) {
        try {
            db.rollback();
            row = load_request(db, row.id);
            set_request_status(db, row, STATUS_ERROR_LOCAL, explain_sat_error(kind_and_message(e), STATUS_ERROR_LOCAL));
            db.commit();
            journal_sat_response(row.id, STAGE_ERROR_LOCAL, local_error_payload(e));
        } catch (const std::exception&) {
            db.rollback();
        }
        throw;
    }
}

std::vector<DownloadRequest> pending(UnitOfWork& db) {
    QString placeholders;
    std::vector<SqlValue> values;
    for (const QString& status : RECOVERABLE) {
        placeholders += placeholders.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
        values.emplace_back(status);
    }
    const QDateTime oldest_retry = Clock::now_utc().addDays(-ERROR_LOCAL_RETRY_DAYS);
    std::vector<DownloadRequest> rows;
    for (DownloadRequest& row :
         query_requests(db, "WHERE status IN (" + placeholders.toStdString() + ") ORDER BY id DESC", values)) {
        const QString id = row.sat_request_id.trimmed();
        if (id.isEmpty() || id.startsWith(PACKAGE_ID_PREFIX) || id.startsWith(LOCAL_ID_PREFIX)) continue;
        if (row.status == STATUS_ERROR_LOCAL) {
            const QDateTime created = parse_db_timestamp(row.created_at);
            if (created.isValid() && created < oldest_retry) continue;
        }
        if (const int attempt = transient_attempt(row.sat_message); attempt > 0) {
            const QDateTime last = parse_db_timestamp(row.updated_at);
            if (last.isValid() && last.addSecs(transient_pause(attempt).count()) > Clock::now_utc()) continue;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

PackageFetch download_package_by_id(UnitOfWork& db, std::int64_t rfc_id, const QString& package_id,
                                    std::int64_t requested_by) {
    const QString id = _normalize_sat_id(package_id, QStringLiteral("ID de paquete SAT"));
    const RfcAccount account = load_account(db, rfc_id);
    PackageFetch fetch;
    fetch.row = insert_request_row(db, rfc_id, requested_by, DIRECTION_PAQUETE_RECUPERADO, QString(), QString(),
                                   PACKAGE_ID_PREFIX + id, STATUS_RECUPERANDO,
                                   QStringLiteral("Descargando paquete existente del SAT."));
    try {
        const SatClient client = client_for(account);
        fetch.result = download(client, account, id);
        const std::string base64 = take_package_base64(fetch.result);
        if (!has_content(base64)) {
            journal_sat_response(fetch.row.id, stage_recuperar_paquete(id), journal_payload(fetch.result, id, nullptr));
            throw ValidationError(QStringLiteral("SAT no devolvió contenido para el paquete. ") +
                                  _sat_message(fetch.result));
        }
        const QByteArray raw = decode_package(base64);
        (void)keep_package_file(account, raw, id);
        journal_sat_response(fetch.row.id, stage_recuperar_paquete(id), journal_payload(fetch.result, id, &raw));
        fetch.stats = import_kept_bytes(db, account, raw, id);
        set_request_status(db, fetch.row, STATUS_DESCARGADA,
                           QStringLiteral("Paquete recuperado. XML nuevos: %1 | Duplicados: %2 | No procesados: %3")
                               .arg(fetch.stats.imported)
                               .arg(fetch.stats.duplicates)
                               .arg(fetch.stats.bad));
        db.commit();
    } catch (const std::exception& e) {
        db.rollback();
        fetch.row = load_request(db, fetch.row.id);
        set_request_status(db, fetch.row, STATUS_ERROR_LOCAL,
                           QStringLiteral("No fue posible recuperar el paquete: ") + kind_and_message(e));
        db.commit();
        log_event(QStringLiteral("SAT_RECUPERACION"), fetch.row.sat_message, QStringLiteral("ERROR"), fetch.row.id);
        throw;
    }
    log_event(QStringLiteral("SAT_RECUPERACION"), fetch.row.sat_message, QStringLiteral("OK"), fetch.row.id);
    return fetch;
}

}  // namespace quillan::sat
