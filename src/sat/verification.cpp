#include "sat/verification.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "sat/client/sat_client.h"
#include "sat/journal.h"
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

ordered_json download(const SatClient& client, const RfcAccount& account, const QString& package_id) {
    // Each package gets its own fresh token: a long import of the previous one may outlive a token.
    const QString token = retry_safe([&] { return client.Autenticacion(); });
    return retry_safe([&] { return client.DescargaMasiva(token, account.rfc, package_id); });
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

ordered_json finish_packages(UnitOfWork& db, DownloadRequest& row, const RfcAccount& account, const SatClient& client,
                             const QStringList& package_ids, ordered_json result) {
    Totals totals;
    QStringList missing;
    for (const QString& package_id : package_ids) {
        // A package that already arrived is imported again from its file: the SAT serves each package
        // twice at most, so downloading it again could lose it for good.
        if (std::optional<PackageStats> kept = import_kept_package(db, account, package_id)) {
            totals.add(*kept);
            continue;
        }
        ordered_json answer = download(client, account, package_id);
        journal_sat_response(row.id, stage_descarga_paquete(package_id), answer);
        const std::string base64 = take_package_base64(answer);
        if (!has_content(base64)) {
            missing << package_id;
            continue;
        }
        totals.add(_import_package_bytes(db, account, decode_package(base64), package_id));
    }

    if (!missing.isEmpty()) {
        set_request_status(db, row, STATUS_REINTENTANDO,
                           QStringLiteral("Paquetes: %1 | Pendientes de descargar: %2 | XML nuevos: %3 | Duplicados: "
                                          "%4. Se reintentará automáticamente.")
                               .arg(package_ids.size())
                               .arg(missing.size())
                               .arg(totals.imported)
                               .arg(totals.duplicates));
        db.commit();
        log_event(QStringLiteral("SAT_DESCARGA"),
                  QStringLiteral("Solicitud %1: %2 paquete(s) sin contenido; se reintentará").arg(row.id).arg(missing.size()),
                  QStringLiteral("WARNING"), row.id);
        return result;
    }
    log_event(QStringLiteral("SAT_DESCARGA"),
              QStringLiteral("Solicitud %1 completada: %2 XML nuevos, %3 duplicados")
                  .arg(row.id)
                  .arg(totals.imported)
                  .arg(totals.duplicates),
              QStringLiteral("OK"), row.id);
    set_request_status(db, row, STATUS_DESCARGADA,
                       QStringLiteral("Terminada. Paquetes: %1 | XML nuevos: %2 | Duplicados: %3 | No procesados: %4")
                           .arg(package_ids.size())
                           .arg(totals.imported)
                           .arg(totals.duplicates)
                           .arg(totals.bad));
    db.commit();
    return result;
}

ordered_json verify_with(UnitOfWork& db, DownloadRequest& row, const RfcAccount& account, const SatClient& client) {
    const QString token = retry_safe([&] { return client.Autenticacion(); });
    ordered_json result =
        retry_safe([&] { return client.VerificaSolicitudDescarga(token, account.rfc, row.sat_request_id); });
    const QString summary = _sat_message(result);
    journal_sat_response(row.id, STAGE_VERIFICACION, result);
    log_event(QStringLiteral("SAT_VERIFICACION"), summary, QStringLiteral("INFO"), row.id, result);

    // The row is written once the outcome is known, so no write transaction stays open while packages
    // are downloaded.
    const QString state = result_field(result, "estado_solicitud", "EstadoSolicitud");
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
        journal_sat_response(fetch.row.id, stage_recuperar_paquete(id), fetch.result);
        const std::string base64 = take_package_base64(fetch.result);
        if (!has_content(base64)) {
            throw ValidationError(QStringLiteral("SAT no devolvió contenido para el paquete. ") +
                                  _sat_message(fetch.result));
        }
        fetch.stats = _import_package_bytes(db, account, decode_package(base64), id);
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
