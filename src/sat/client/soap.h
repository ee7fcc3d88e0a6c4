#pragma once
// SOAP 1.1 over the transport: envelopes signed with the e.firma, the call itself, and the classification
// of what comes back (SOAP fault, HTTP error status, unreadable answer).
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <string>

#include "core/errors.h"
#include "sat/client/answer_reader.h"
#include "sat/client/canonical.h"
#include "sat/client/credential.h"
#include "sat/resilience.h"

namespace quillan::sat {

// A SOAP fault answered by a SAT service (whatever the HTTP status). Not transient.
class SatFault : public HttpError {
public:
    SatFault(const QString& code, const QString& text);
    [[nodiscard]] QString kind() const override { return QStringLiteral("SatFault"); }
    [[nodiscard]] const QString& fault_code() const { return code_; }
    [[nodiscard]] const QString& fault_string() const { return text_; }

private:
    QString code_;
    QString text_;
};

// The WS-Security message of Autentica: a Timestamp created at `created` and expiring 5 minutes later,
// signed (detached) with the e.firma; `token_id` is the u:Id of the BinarySecurityToken.
[[nodiscard]] QByteArray auth_envelope(const Credential& credential, const QDateTime& created, const QString& token_id);
// The enveloped Signature of a request element: digest of its canonical form, RSA-SHA1 over SignedInfo,
// KeyInfo with issuer (RFC 2253), decimal serial and certificate.
[[nodiscard]] QByteArray enveloped_signature(const Credential& credential, const OperationElement& element);
// The compact envelope of a signed request.
[[nodiscard]] QByteArray signed_envelope(const Credential& credential, const OperationElement& element);

struct SoapCall {
    QString url;
    QByteArray action;  // SOAPAction
    QByteArray envelope;
    QString token;  // sent as `WRAP access_token="…"` when not empty
    HttpTimeout timeout;
};

// Largest ordinary answer read into memory; the SAT's answers other than packages are a few KiB.
inline constexpr qsizetype MAX_ANSWER_BYTES = 16 * 1024 * 1024;
// Largest base64 package text accepted (a 150 MiB ZIP is about 200 MiB of base64).
inline constexpr std::size_t MAX_PACKAGE_BASE64 = 256u * 1024u * 1024u;

// Posts the call and returns the answer's root element. Throws SatFault, HttpError (error status without a
// fault), XmlError (unreadable answer) or the transport's transient kinds.
[[nodiscard]] AnswerNode soap_call(const SoapCall& call);
// The same, with the text of `big_element` streamed into `big_text` instead of the tree.
[[nodiscard]] AnswerNode soap_call_streaming(const SoapCall& call, const QString& big_element, std::string* big_text);

}  // namespace quillan::sat
