#pragma once
// The byte-exact pieces the SAT's signatures are computed over. Every signed fragment is written directly
// in its exclusive-C14N form (sorted attributes, explicit end tags, no whitespace between tags), so the
// bytes sent and the bytes digested are the same.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <vector>

namespace quillan::sat {

inline constexpr char NS_AUTH[] = "http://DescargaMasivaTerceros.gob.mx";
inline constexpr char NS_DES[] = "http://DescargaMasivaTerceros.sat.gob.mx";
inline constexpr char NS_SOAP[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char NS_WSSE[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr char NS_WSU[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr char NS_DSIG[] = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr char X509_TOKEN_TYPE[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";
inline constexpr char BASE64_ENCODING_TYPE[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
inline constexpr char ALG_EXC_C14N[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr char ALG_RSA_SHA1[] = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
inline constexpr char ALG_SHA1[] = "http://www.w3.org/2000/09/xmldsig#sha1";

// Canonical escaping: attribute values escape & < " TAB LF CR; text escapes & < > CR. UTF-8 out.
[[nodiscard]] QByteArray escape_attribute(const QString& value);
[[nodiscard]] QByteArray escape_text(const QString& value);

struct Attribute {
    QString name;
    QString value;
};
// ' A="v" B="w"' with the attributes in code-point order of their names; empty values are left out.
[[nodiscard]] QByteArray sorted_attributes(std::vector<Attribute> attributes);

// <u:Timestamp xmlns:u="…" u:Id="_0"><u:Created>…</u:Created><u:Expires>…</u:Expires></u:Timestamp>
[[nodiscard]] QByteArray canonical_timestamp(const QString& created, const QString& expires);

// SignedInfo as signed: with its xmlns, explicit end tags, one exclusive-C14N transform.
[[nodiscard]] QByteArray canonical_signed_info(const QByteArray& reference_uri, const QByteArray& digest_value);

// base64(SHA-1(bytes)).
[[nodiscard]] QByteArray digest_value(const QByteArray& canonical);

// A signed request body: `<des:{operation}><des:{child} attrs>{inner}[Signature]</des:{child}></des:{operation}>`.
class OperationElement {
public:
    OperationElement(QByteArray operation, QByteArray child, std::vector<Attribute> attributes, QByteArray inner = {});

    // The exclusive-C14N form of the operation element without its signature: what the digest covers.
    [[nodiscard]] QByteArray canonical() const;
    // The element as it goes into the envelope (whose root declares des:), with the signature inside.
    [[nodiscard]] QByteArray with_signature(const QByteArray& signature) const;
    [[nodiscard]] const QByteArray& operation() const { return operation_; }

private:
    QByteArray operation_;
    QByteArray child_;
    QByteArray attributes_;
    QByteArray inner_;
};

// "yyyy-MM-ddTHH:mm:ss.zzzZ" of a UTC instant, the form of u:Created / u:Expires.
[[nodiscard]] QString wsu_time(const QDateTime& utc);

}  // namespace quillan::sat
