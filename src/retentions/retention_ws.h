#pragma once
// The SAT's retention mass-download service as three blocking operations: submit a request, verify it,
// and download and import its packages. Each builds a signed client from the e.firma, checks that the
// e.firma belongs to the working RFC, makes its SAT calls once and returns a plain JSON map. A refusal by
// the SAT (any CodEstatus but 5000) ends the operation with a ValidationError carrying the SAT's code and
// message. Requests are kept per RFC and criteria (retention_requests.h); packages are kept in
// PACKAGES_DIR / RFC / "RETENCIONES" and, once there as a valid ZIP, imported from disk instead of being
// downloaded again. Any worker thread may call these; each opens its own unit of work.
#include <QString>

#include "core/json.h"

namespace quillan {
struct RfcAccount;
}

namespace quillan::retentions {

// The e.firma and working RFC of one operation. `password` is a secret: never log or show it.
struct RetentionParams {
    QString rfc;
    QString cer_path;
    QString key_path;  // "*.key.dpapi" is unsealed for the current user; any other file is read as it is
    QString password;
};

// The account's stored e.firma: its certificate and key paths and its passphrase decrypted.
[[nodiscard]] RetentionParams stored_params(const RfcAccount& account);

// The number of a request state: an object's "value", an integer or a text reading as one, else the first
// of ACEPTADA 1, EN_PROCESO 2, TERMINADA 3, ERROR 4, RECHAZADA 5, VENCIDA 6 found in the upper-cased text,
// else -1.
[[nodiscard]] int retention_state(const ordered_json& value);
// What a state means to the user.
[[nodiscard]] QString retention_state_text(int state);

// PACKAGES_DIR / RFC / RETENCIONES / {id}.zip (the id checked).
[[nodiscard]] QString retention_package_path(const QString& rfc, const QString& package_id);

// `date_from`/`date_to`: ISO text (a date-time gives its date). `request_type`: any value beginning with
// "meta" (any case) means "Metadata", anything else "CFDI".
ordered_json submit_retention_request(const RetentionParams& params, const QString& direction, const QString& date_from,
                                      const QString& date_to, const QString& request_type = QStringLiteral("CFDI"));
ordered_json verify_retention_request(const RetentionParams& params, const QString& request_id);
ordered_json download_retention_packages(const RetentionParams& params, const QString& request_id);

}  // namespace quillan::retentions
