/*
 * Each operation starts in prepare, which yields a signed client and the RFC in the form that rows
 * and folders use. Every answer from the SAT is journaled before its code is judged, so a refusal
 * leaves a trace too. Submitting first looks for a kept request with the same criteria; verifying
 * and downloading share checked_status. Downloading hands each package id to package_entry, which
 * gets the ZIP from disk or from the SAT and passes its bytes to the ZIP import. Between calls
 * nothing stays in memory: what carries over is the request rows and the stored packages.
 */
#include "retentions/retention_ws.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <optional>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "platform/files.h"
#include "retentions/retention_requests.h"
#include "retentions/retention_zip.h"
#include "retentions/store_write.h"
#include "sat/client/retention_client.h"
#include "sat/journal.h"
#include "sat/resilience.h"
#include "sat/sat_ids.h"
#include "sat/zip_reader.h"
#include "security/accounts.h"
#include "security/private_key_store.h"
#include "security/secrets.h"

namespace quillan::retentions {

namespace {

// Kept as text because text_of turns whatever JSON type the answer holds into a string before the
// comparison.
const QString ACCEPTED_CODE = QStringLiteral("5000");

// A value that is not an object, a missing key and a null all give an empty string, so callers
// need one isEmpty test. Values that are not strings come back as their JSON text.
QString text_of(const ordered_json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return dumps_text(*it);
}

std::string s(const QString& value) { return value.toStdString(); }

// Every answer of the retention service goes to the SAT journal under its own stages; the journal's request
// ids belong to the CFDI download requests, so these lines carry 0 and name the SAT id in the stage. A
// journal that cannot be written does not undo what the SAT has already done.
void journal(const QString& stage, const QString& sat_id, const ordered_json& payload) {
    try {
        // Stage "SOLICITUD" with id "abc" is written as "RETENCIONES_SOLICITUD:abc". A submission
        // answered without an id still gets its line, ending in the colon.
        sat::journal_sat_response(0, QStringLiteral("RETENCIONES_") + stage + QLatin1Char(':') + sat_id, payload);
    } catch (const std::exception&) {
    }
}

// A refusal keeps the SAT's own words, so the user can look them up.
[[noreturn]] void refused(const QString& what, const ordered_json& answer) {
    const QString code = text_of(answer, "CodEstatus");
    const QString message = text_of(answer, "Mensaje");
    // The three texts go in with a single arg call, so a "%1" inside the SAT's own message is not
    // taken for a placeholder. An answer with neither field reads "(código sin código): el SAT no
    // dio detalles."
    throw ValidationError(QStringLiteral("%1 (código %2): %3")
                              .arg(what, code.isEmpty() ? QStringLiteral("sin código") : code,
                                   message.isEmpty() ? QStringLiteral("el SAT no dio detalles.") : message));
}

// What an operation needs once its e.firma has been accepted. Folder names and database calls take
// this rfc rather than the raw parameter.
struct Prepared {
    sat::RetentionClient client;
    QString rfc;  // the expected RFC, upper case
};

// Tests the cheap conditions first, so a missing file or empty password is reported before the key
// is read. The RFC is compared before a client exists, so a certificate of another taxpayer never
// reaches the SAT. The submitting flag changes only the wording of that mismatch.
Prepared prepare(const RetentionParams& p, bool submitting) {
    if (!QFileInfo(p.cer_path).isFile())
        throw ValidationError(QStringLiteral("No se localizó el archivo CER de la e.firma."));
    if (!QFileInfo(p.key_path).isFile())
        throw ValidationError(QStringLiteral("No se localizó el archivo KEY de la e.firma."));
    if (p.password.isEmpty()) throw ValidationError(QStringLiteral("Capture la contraseña de la e.firma."));
    sat::Credential signer(platform::read_file(p.cer_path), read_key(p.key_path), p.password);
    const QString expected = p.rfc.trimmed().toUpper();
    const QString signer_rfc = signer.rfc().toUpper();
    if (signer_rfc != expected) {
        throw ValidationError(
            submitting ? QStringLiteral("La e.firma pertenece al RFC %1, pero el RFC de trabajo es %2.")
                             .arg(signer_rfc, expected)
                       : QStringLiteral("La e.firma pertenece al RFC %1, no al RFC %2.").arg(signer_rfc, expected));
    }
    // The signer is moved into the client here, which is why its RFC was copied out beforehand.
    // canonical_rfc throws when the RFC cannot name a folder.
    return {sat::RetentionClient(std::move(signer), sat::Endpoints::retenciones(), sat::sat_timeout_pair()),
            canonical_rfc(expected)};
}

// Only the first ten characters count: "2024-03-05T10:20:30" is read as 2024-03-05. A day that
// does not exist, such as 2024-02-30, is refused like any other unreadable text.
QDate calendar_date(const QString& value, const char* which) {
    const QDate d = QDate::fromString(value.trimmed().left(10), Qt::ISODate);
    if (!d.isValid()) {
        throw ValidationError(
            QStringLiteral("La fecha %1 no es válida: %2").arg(QString::fromLatin1(which), value.left(30)));
    }
    return d;
}

// A blank id gets its own prompt before the format check. Callers must go on with the returned
// form, since the SAT call, the journal and the database row have to agree on one spelling.
QString checked_request_id(const QString& request_id) {
    if (request_id.trimmed().isEmpty()) throw ValidationError(QStringLiteral("Capture el ID de solicitud SAT."));
    return sat::_normalize_sat_id(request_id, QStringLiteral("ID de solicitud SAT"));
}

// Queries the status; a refusal ends the operation.
ordered_json checked_status(const Prepared& c, const QString& id) {
    ordered_json status = c.client.status(id);
    journal(QStringLiteral("VERIFICACION"), id, status);
    if (text_of(status, "CodEstatus") != ACCEPTED_CODE) {
        refused(QStringLiteral("El SAT rechazó la verificación de la solicitud %1").arg(id), status);
    }
    return status;
}

// The first key that yields an id wins and the others are ignored, so a list repeated under two
// spellings is not doubled. An empty array falls through: {"IdsPaquetes": [], "paquetes": "A_01"}
// gives one id, "A_01". Blank strings are kept here and skipped by the download loop.
QStringList package_ids(const ordered_json& status) {
    QStringList ids;
    for (const char* key : {"IdsPaquetes", "paquetes", "ids_paquetes"}) {
        auto it = status.find(key);
        if (it == status.end() || it->is_null()) continue;
        if (it->is_string()) {
            ids << QString::fromStdString(it->get<std::string>());
        } else if (it->is_array()) {
            for (const auto& v : *it)
                ids << (v.is_string() ? QString::fromStdString(v.get<std::string>()) : dumps_text(v));
        }
        if (!ids.isEmpty()) break;
    }
    return ids;
}

// The four keys must already hold integers in the result, because get<int> throws on the null that
// a missing key would create.
void add_totals(ordered_json& result, const RetentionCounters& c) {
    result["imported"] = result["imported"].get<int>() + c.imported;
    result["duplicates"] = result["duplicates"].get<int>() + c.duplicates;
    result["other_rfc"] = result["other_rfc"].get<int>() + c.other_rfc;
    result["invalid"] = result["invalid"].get<int>() + c.invalid;
}

// The kept package, when it is there and opens as a ZIP.
std::optional<QByteArray> kept_package(const QString& path) {
    const QFileInfo info(path);
    // The size is tested before reading, so an oversized file is never loaded into memory. A file
    // of exactly the maximum size is still accepted.
    if (!info.isFile() || info.size() > sat::MAX_PACKAGE_BYTES) return std::nullopt;
    try {
        QByteArray raw = platform::read_file(path);
        // A file that does not open as a ZIP, or that raises FileError, counts as absent; the
        // caller then downloads the package again and overwrites it.
        if (sat::ZipReader::opens(raw)) return raw;
    } catch (const FileError&) {
    }
    return std::nullopt;
}

// Failures take two routes. A refusal by the SAT throws and ends the whole download, while empty
// content, bad base64 or a bad ZIP only fills "error" in this entry, so the remaining packages are
// still tried. "ok" starts false and turns true only after the import has returned.
ordered_json package_entry(UnitOfWork& db, const Prepared& c, const QString& id) {
    ordered_json entry = {{"id", s(id)}, {"ok", false}};
    // Building the path also checks the id, so a malformed one throws before a download is spent
    // on it.
    const QString path = retention_package_path(c.rfc, id);
    std::optional<QByteArray> raw = kept_package(path);
    if (raw) {
        // The SAT allows two downloads of a package: one already kept whole is never fetched again.
        entry["response"] = ordered_json::object();
        entry["from_disk"] = true;
    } else {
        auto [answer, b64] = c.client.download(id);
        journal(QStringLiteral("DESCARGA_PAQUETE"), id, answer);  // the answer alone, never the content
        entry["response"] = answer;
        if (text_of(answer, "CodEstatus") != ACCEPTED_CODE) {
            refused(QStringLiteral("El SAT rechazó la descarga del paquete %1").arg(id), answer);
        }
        if (b64.empty()) {
            entry["error"] = "SAT no devolvió contenido.";
            return entry;
        }
        // Strict decoding is needed because Qt's default skips invalid characters and would return
        // damaged bytes without any sign of it.
        auto decoded =
            QByteArray::fromBase64Encoding(QByteArray::fromStdString(b64), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            entry["error"] = "Base64 inválido: el contenido del paquete no es base64.";
            return entry;
        }
        // Whole on disk under its final name, or not there at all.
        write_store_file(path, *decoded);
        // The file is already stored at this point, so if the import below fails, a package that
        // opens as a ZIP can be imported again from disk without another download.
        raw = std::move(*decoded);
    }
    // A kept package has passed this test in kept_package; here it matters for bytes that have
    // just arrived.
    if (!sat::ZipReader::opens(*raw)) {
        entry["error"] = "El paquete SAT no es ZIP válido.";
        return entry;
    }
    // Only ZipError becomes an entry error. Other exceptions, such as a FileError for the
    // temporary folder, leave the function and end the operation.
    try {
        const RetentionCounters stats = import_retention_zip_bytes(db, *raw, c.rfc, QStringLiteral("cfdi_ret_ws_"));
        entry["ok"] = true;
        entry["path"] = s(path);
        entry["stats"] = to_json(stats);
    } catch (const ZipError& e) {
        entry["error"] = s(e.message());
    }
    return entry;
}

}  // namespace

// All three parts must be present, so a half-registered account is refused before anything is
// decrypted. The returned struct holds the passphrase in plain text for as long as it lives.
RetentionParams stored_params(const RfcAccount& account) {
    if (account.cer_path.isEmpty() || account.key_path.isEmpty() || account.encrypted_passphrase.isEmpty()) {
        throw ValidationError(QStringLiteral("El RFC %1 no tiene una e.firma registrada.").arg(account.rfc));
    }
    return {account.rfc, account.cer_path, account.key_path, decrypt_secret(account.encrypted_passphrase)};
}

int retention_state(const ordered_json& value) {
    if (value.is_object()) {
        auto it = value.find("value");
        // The wrapped value goes through the same rules again, so {"value": {"value": "3"}} gives
        // 3.
        return it == value.end() ? -1 : retention_state(*it);
    }
    if (value.is_number_integer()) return value.get<int>();
    if (!value.is_string()) return -1;
    const QString text = QString::fromStdString(value.get<std::string>()).trimmed().toUpper();
    bool ok = false;
    const int n = text.toInt(&ok);
    // Numbers are returned without a range check: "9" gives 9, which retention_state_text reports
    // as an unknown state.
    if (ok) return n;
    // The order matters when a text holds two names: "Terminada con error" is upper-cased, matches
    // TERMINADA first and gives 3.
    const std::pair<const char*, int> names[] = {{"ACEPTADA", 1}, {"EN_PROCESO", 2}, {"TERMINADA", 3},
                                                 {"ERROR", 4},    {"RECHAZADA", 5},  {"VENCIDA", 6}};
    for (const auto& [name, number] : names) {
        if (text.contains(QLatin1String(name))) return number;
    }
    return -1;
}

QString retention_state_text(int state) {
    switch (state) {
        case 1: return QStringLiteral("Solicitud ACEPTADA por el SAT; aún no hay paquetes. Verifique más tarde.");
        case 2: return QStringLiteral("Solicitud EN PROCESO en el SAT; aún no hay paquetes. Verifique más tarde.");
        case 3: return QStringLiteral("Solicitud TERMINADA. Puede descargar los paquetes.");
        case 4: return QStringLiteral("La solicitud terminó con ERROR en el SAT. Genere una nueva solicitud.");
        case 5: return QStringLiteral("El SAT RECHAZÓ la solicitud (sin información o criterios no válidos).");
        case 6: return QStringLiteral("La solicitud VENCIÓ en el SAT; sus paquetes ya no se pueden descargar.");
        // Takes -1 from retention_state as well as any number outside 1 to 6.
        default: return QStringLiteral("El SAT no informó el estado de la solicitud.");
    }
}

// Both parts are checked before they are joined. canonical_rfc admits only letters, digits, Ñ and
// & and upper-cases them, so " abc010101ab1 " gives the folder ABC010101AB1 and no separator or
// dot can enter through the RFC.
QString retention_package_path(const QString& rfc, const QString& package_id) {
    QString name = sat::_normalize_sat_id(package_id, QStringLiteral("ID de paquete SAT"));
    name.replace(QLatin1Char(':'), QLatin1Char('_'));  // a drive or a stream on Windows
    const QString folder =
        QDir(QDir(config::packages_dir()).filePath(canonical_rfc(rfc))).filePath(QStringLiteral("RETENCIONES"));
    return QDir(folder).filePath(name + QStringLiteral(".zip"));
}

ordered_json submit_retention_request(const RetentionParams& params, const QString& direction, const QString& date_from,
                                      const QString& date_to, const QString& request_type) {
    const Prepared c = prepare(params, true);
    const QDate from = calendar_date(date_from, "inicial");
    const QDate to = calendar_date(date_to, "final");
    // Equal dates pass, so a request for a single day is allowed.
    if (to < from) throw ValidationError(QStringLiteral("La fecha final no puede ser anterior a la fecha inicial."));
    const QString type = request_type.trimmed().startsWith(QStringLiteral("meta"), Qt::CaseInsensitive)
                             ? sat::TIPO_METADATA
                             : sat::TIPO_CFDI;
    const QString dir = direction.trimmed().toUpper();
    if (dir != QStringLiteral("EMITIDAS") && dir != QStringLiteral("RECIBIDAS")) {
        throw ValidationError(QStringLiteral("Seleccione Retenciones Emitidas o Recibidas."));
    }
    ordered_json result = {{"rfc", s(c.rfc)},
                           {"direction", s(dir)},
                           {"date_from", s(from.toString(Qt::ISODate))},
                           {"date_to", s(to.toString(Qt::ISODate))},
                           {"request_type", s(type)}};

    UnitOfWork db;
    // The lookup uses the same normalized direction, ISO dates and type that the row below is
    // stored with. Changing the form on one side only would stop repeats from being found.
    if (const auto kept =
            find_open_request(db, c.rfc, dir, from.toString(Qt::ISODate), to.toString(Qt::ISODate), type)) {
        // Asking the SAT again for the same criteria would be refused (5005) or spend the request limit
        // (5002).
        result["response"] = {{"IdSolicitud", s(kept->sat_request_id)},
                              {"CodEstatus", s(ACCEPTED_CODE)},
                              {"Mensaje", "Ya existe una solicitud con estos criterios; se usa su ID."}};
        // Present only on this path. The response above copies the shape of a SAT answer, so
        // callers read the id and code the same way in both cases.
        result["reused"] = true;
        return result;
    }
    const ordered_json answer = dir == QStringLiteral("EMITIDAS") ? c.client.request_issued(from, to, c.rfc, type)
                                                                  : c.client.request_received(from, to, c.rfc, type);
    const QString id = text_of(answer, "IdSolicitud").trimmed();
    journal(QStringLiteral("SOLICITUD"), id, answer);
    // Code 5000 without an id is refused too, since there would be nothing to verify or download
    // later.
    if (text_of(answer, "CodEstatus") != ACCEPTED_CODE || id.isEmpty()) {
        refused(QStringLiteral("El SAT no aceptó la solicitud de retenciones"), answer);
    }
    RetentionRequest row;
    row.rfc = c.rfc;
    row.direction = dir;
    row.date_from = from.toString(Qt::ISODate);
    row.date_to = to.toString(Qt::ISODate);
    row.request_type = type;
    // Stored in the form checked_request_id produces, so that a later verification or download
    // refers to this row by the same id.
    row.sat_request_id = sat::_normalize_sat_id(id, QStringLiteral("ID de solicitud SAT"));
    // The SAT has only accepted the request so far (1 is ACEPTADA); later states come from
    // verifying or downloading.
    row.state = 1;
    row.sat_message = text_of(answer, "Mensaje");
    (void)record_request(db, row);
    result["response"] = answer;
    return result;
}

ordered_json verify_retention_request(const RetentionParams& params, const QString& request_id) {
    const Prepared c = prepare(params, false);
    const QString id = checked_request_id(request_id);
    const ordered_json status = checked_status(c, id);
    // An answer without "EstadoSolicitud" passes null on and ends up as -1.
    const int state =
        retention_state(status.is_object() ? status.value("EstadoSolicitud", ordered_json()) : ordered_json());
    // Opened after the SAT has answered, so no unit of work is held during the network wait.
    UnitOfWork db;
    record_state(db, c.rfc, id, state, text_of(status, "Mensaje"));
    return {{"rfc", s(c.rfc)}, {"request_id", s(id)}, {"state", state}, {"response", status}};
}

// Queries the status anew on every call, because the package ids come from that answer and not
// from the database.
ordered_json download_retention_packages(const RetentionParams& params, const QString& request_id) {
    const Prepared c = prepare(params, false);
    const QString id = checked_request_id(request_id);
    const ordered_json status = checked_status(c, id);
    const int state = retention_state(status.value("EstadoSolicitud", ordered_json()));
    ordered_json result = {{"rfc", s(c.rfc)},
                           {"request_id", s(id)},
                           {"state", state},
                           {"status", status},
                           {"packages", ordered_json::array()},
                           {"imported", 0},
                           {"duplicates", 0},
                           {"other_rfc", 0},
                           {"invalid", 0}};
    UnitOfWork db;
    record_state(db, c.rfc, id, state, text_of(status, "Mensaje"));
    // Any state but TERMINADA returns here with zero totals and an empty package list, and no
    // folder is created.
    if (state != 3) return result;

    // "x" is a throwaway id: only the folder part of the path is used, which keeps the folder
    // layout defined in one function.
    const QString folder = QFileInfo(retention_package_path(c.rfc, QStringLiteral("x"))).absolutePath();
    if (!QDir().mkpath(folder)) throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(folder));
    bool all_ok = true;
    for (const QString& raw_id : package_ids(status)) {
        const QString package = raw_id.trimmed();
        // A blank id adds no entry and does not affect all_ok.
        if (package.isEmpty()) continue;
        ordered_json entry = package_entry(db, c, package);
        // "stats" exists only when the import returned, so failed packages add nothing. Two
        // packages with 3 and 2 imported documents bring the total to 5.
        if (entry.contains("stats")) {
            const ordered_json& st = entry["stats"];
            RetentionCounters counters;
            counters.imported = st["imported"].get<int>();
            counters.duplicates = st["duplicates"].get<int>();
            counters.other_rfc = st["other_rfc"].get<int>();
            counters.invalid = st["invalid"].get<int>();
            add_totals(result, counters);
        }
        // Must be read before the next line moves the entry away. A single failed package keeps
        // the flag false for the rest of the loop.
        all_ok = all_ok && entry["ok"].get<bool>();
        result["packages"].push_back(std::move(entry));
    }
    // A request whose packages did not all import stays without a download time, so it is tried again.
    record_state(db, c.rfc, id, state, text_of(status, "Mensaje"), all_ok);
    return result;
}

}  // namespace quillan::retentions
