/*
 * Builds signed SOAP messages and exchanges them with the service. The envelope functions digest a
 * canonical form, sign the SignedInfo that holds the digest, and then write the message so that a
 * verifier's canonicalisation yields the same bytes again. The call functions post an envelope and
 * parse the answer, either whole or while it arrives. Both then classify it in the same order: a
 * SOAP fault first, an HTTP error status next, and an unreadable body last.
 */
#include "sat/client/soap.h"

#include "sat/client/transport.h"

namespace quillan::sat {

namespace {

// Expects token_id already escaped for an attribute, as auth_envelope does before calling.
QByteArray x509_token_reference(const QByteArray& token_id) {
    return QByteArray("<o:SecurityTokenReference><o:Reference URI=\"#") + token_id + "\" ValueType=\"" +
           X509_TOKEN_TYPE + "\"/></o:SecurityTokenReference>";
}

// SignedInfo as it sits in the message: inside Signature, whose default namespace it inherits.
QByteArray signed_info_in_message(const QByteArray& canonical_signed_info) {
    const QByteArray with_xmlns = QByteArray("<SignedInfo xmlns=\"") + NS_DSIG + "\">";
    // Only this copy loses the xmlns. The canonical bytes passed in are the ones that get signed
    // and must stay unchanged.
    QByteArray copy = canonical_signed_info;
    return copy.replace(with_xmlns, QByteArrayLiteral("<SignedInfo>"));
}

// Raises what a failed answer means: its SOAP fault if it has one, else its HTTP error status.
void check_answer(const AnswerNode& root, long status) {
    const AnswerNode* body = root.child(QStringLiteral("Body"));
    // The fault is looked for before the status because SOAP 1.1 sends faults with HTTP 500. A 500
    // with a Fault raises SatFault, a 500 without one raises HttpError, and a 200 with a Fault
    // still raises SatFault.
    if (const AnswerNode* fault = body ? body->child(QStringLiteral("Fault")) : nullptr) {
        const AnswerNode* code = fault->child(QStringLiteral("faultcode"));
        const AnswerNode* text = fault->child(QStringLiteral("faultstring"));
        throw SatFault(code ? code->text.trimmed() : QString(), text ? text->text.trimmed() : QString());
    }
    if (status >= 400) {
        throw HttpError(QStringLiteral("El SAT respondió con el estado HTTP %1.").arg(status));
    }
}

HttpRequest request_of(const SoapCall& call) {
    HttpRequest request;
    request.url = call.url;
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", '"' + call.action + '"'}};
    // The authentication call has no token yet, so an empty one leaves the header out altogether.
    if (!call.token.isEmpty()) {
        request.headers.emplace_back("Authorization", "WRAP access_token=\"" + call.token.toUtf8() + '"');
    }
    request.body = call.envelope;
    request.timeout = call.timeout;
    return request;
}

}  // namespace

SatFault::SatFault(const QString& code, const QString& text)
    : HttpError(QStringLiteral("El SAT devolvió un error SOAP (%1): %2")
                    .arg(code.isEmpty() ? QStringLiteral("sin código") : code, text)),
      code_(code),
      text_(text) {}

QByteArray auth_envelope(const Credential& credential, const QDateTime& created, const QString& token_id) {
    const QString created_text = wsu_time(created);
    const QString expires_text = wsu_time(created.addSecs(300));
    const QByteArray timestamp = canonical_timestamp(created_text, expires_text);
    // "#_0" refers to the u:Id="_0" written on the Timestamp below; the two must change together
    // or the reference points at nothing.
    const QByteArray signed_info = canonical_signed_info("#_0", digest_value(timestamp));
    // The same escaped id goes on the BinarySecurityToken and into the KeyInfo reference, which is
    // how the verifier finds the certificate.
    const QByteArray id = escape_attribute(token_id);
    // The Timestamp goes in exactly as it was digested except for the xmlns:u it inherits from the Envelope,
    // which exclusive canonicalisation puts back on it.
    const QByteArray timestamp_in_message = QByteArray("<u:Timestamp u:Id=\"_0\"><u:Created>") +
                                            escape_text(created_text) + "</u:Created><u:Expires>" +
                                            escape_text(expires_text) + "</u:Expires></u:Timestamp>";
    return QByteArray("<s:Envelope xmlns:s=\"") + NS_SOAP + "\" xmlns:u=\"" + NS_WSU +
           "\"><s:Header><o:Security xmlns:o=\"" + NS_WSSE + "\" s:mustUnderstand=\"1\">" + timestamp_in_message +
           "<o:BinarySecurityToken u:Id=\"" + id + "\" ValueType=\"" + X509_TOKEN_TYPE + "\" EncodingType=\"" +
           BASE64_ENCODING_TYPE + "\">" + credential.certificate_base64() +
           "</o:BinarySecurityToken><Signature xmlns=\"" + NS_DSIG + "\">" + signed_info_in_message(signed_info) +
           "<SignatureValue>" + credential.sign(signed_info) + "</SignatureValue><KeyInfo>" + x509_token_reference(id) +
           "</KeyInfo></Signature></o:Security></s:Header><s:Body><Autentica xmlns=\"" + NS_AUTH +
           "\"/></s:Body></s:Envelope>";
}

QByteArray enveloped_signature(const Credential& credential, const OperationElement& element) {
    // The digest covers the element before it carries a signature; signed_envelope inserts the
    // Signature afterwards. Any change to the element between the two steps would invalidate the
    // digest.
    const QByteArray signed_info = canonical_signed_info("", digest_value(element.canonical()));
    const crypto::Certificate& cert = credential.certificate();
    return QByteArray("<Signature xmlns=\"") + NS_DSIG + "\">" + signed_info_in_message(signed_info) +
           "<SignatureValue>" + credential.sign(signed_info) +
           "</SignatureValue><KeyInfo><X509Data><X509IssuerSerial><X509IssuerName>" + escape_text(cert.issuer_rfc2253) +
           "</X509IssuerName><X509SerialNumber>" + escape_text(cert.serial_decimal) +
           "</X509SerialNumber></X509IssuerSerial><X509Certificate>" + credential.certificate_base64() +
           "</X509Certificate></X509Data></KeyInfo></Signature>";
}

QByteArray signed_envelope(const Credential& credential, const OperationElement& element) {
    return QByteArray("<s:Envelope xmlns:s=\"") + NS_SOAP + "\" xmlns:des=\"" + NS_DES + "\" xmlns:xd=\"" + NS_DSIG +
           "\"><s:Header/><s:Body>" + element.with_signature(enveloped_signature(credential, element)) +
           "</s:Body></s:Envelope>";
}

AnswerNode soap_call(const SoapCall& call) {
    QByteArray body;
    const long status = http_post(request_of(call), [&body](const char* data, std::size_t size) {
        // Checked before appending, so the buffer never grows past the limit; an answer of exactly
        // MAX_ANSWER_BYTES is accepted. The exception travels through the transport and leaves
        // http_post unchanged.
        if (body.size() + static_cast<qsizetype>(size) > MAX_ANSWER_BYTES) {
            throw XmlError(QStringLiteral("La respuesta del SAT excede el tamaño máximo permitido."));
        }
        body.append(data, static_cast<qsizetype>(size));
    });
    AnswerNode root;
    try {
        root = parse_answer(body);
    } catch (const XmlError&) {
        // An empty root has no Body, so only the status is judged. An HTML page with status 503 is
        // reported as HTTP 503, while the same page with 200 rethrows the parse error.
        if (status >= 400) check_answer(AnswerNode{}, status);
        throw;
    }
    check_answer(root, status);
    return root;
}

AnswerNode soap_call_streaming(const SoapCall& call, const QString& big_element, std::string* big_text) {
    // The reader fills big_text as data arrives, so it may hold part of a package when this
    // function throws.
    AnswerReader reader(big_element, big_text, MAX_PACKAGE_BASE64);
    bool unreadable = false;
    QString reader_error;
    std::size_t skipped = 0;
    const long status = http_post(request_of(call), [&](const char* data, std::size_t size) {
        if (unreadable) {
            // Read on a little: with an error status (an HTML error page) the status is what is reported.
            skipped += size;
            if (skipped > static_cast<std::size_t>(MAX_ANSWER_BYTES)) throw XmlError(reader_error);
            return;
        }
        try {
            // A parse error is kept and not thrown at once, because the status that may explain it
            // is only returned when http_post ends.
            reader.feed(data, size);
        } catch (const XmlError& e) {
            unreadable = true;
            reader_error = e.message();
        }
    });
    AnswerNode root;
    if (!unreadable) {
        try {
            // Catches what shows only at the end of the data, such as a document cut short.
            root = reader.finish();
        } catch (const XmlError& e) {
            unreadable = true;
            reader_error = e.message();
        }
    }
    if (unreadable) {
        if (status >= 400) check_answer(AnswerNode{}, status);
        throw XmlError(reader_error);
    }
    check_answer(root, status);
    return root;
}

}  // namespace quillan::sat
