#pragma once
// The maker's update catalogue: the query, the canonical form of its signed payload and the Ed25519 check.
//
// Threads: everything here blocks on the network or the disk and may run on any thread; nothing touches
// widgets.
#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

namespace quillan::support {

// The bytes the service signs: JSON with object keys sorted by code point, "," and ":" without blanks,
// every character beyond ASCII written as itself in UTF-8, and only the short escapes (\" \\ \b \f \n \r \t)
// plus \u00XX for the other control characters. Integers are written as integers and other numbers in
// their shortest exact form ("1.5", "100.0", "1e-05", "1e+16"), as the service's own serializer does.
[[nodiscard]] QByteArray canonical_json(const nlohmann::json& value);

// "{base}/api/v1/version?current_version=…&channel=…" for the configured base address.
[[nodiscard]] QString catalogue_url(const QString& base);

// The User-Agent of every request to the service: "CFDI-Quillan-PRO/{version}".
[[nodiscard]] QByteArray update_user_agent();

struct UpdateAnswer {
    nlohmann::json payload;  // an object
    bool verified = false;   // its signature held (always, since a failed one raises)
};

// Asks the service at config::update_base_url() for the newest build of this channel and checks the
// signature of its answer with the key in config::update_public_key_file(). `timeout_seconds` bounds the
// whole exchange. Raises ValidationError with the text the user is shown on any failure.
[[nodiscard]] UpdateAnswer query_update(double timeout_seconds);

// The signature check alone: `signature_b64` over canonical_json(payload) with the PEM public key file.
// Raises ValidationError like query_update.
void verify_payload(const nlohmann::json& payload, const QString& signature_b64, const QString& public_key_file);

}  // namespace quillan::support
