#pragma once
// The pieces every service's answer is made of: the SOAP envelope, the fault the SAT's WCF hosts send, and
// text escaped for XML content and attributes.
#include <QByteArray>
#include <QString>

namespace satsim {

inline constexpr char NS_SOAP[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char NS_AUTH[] = "http://DescargaMasivaTerceros.gob.mx";
inline constexpr char NS_DES[] = "http://DescargaMasivaTerceros.sat.gob.mx";
inline constexpr char NS_WSSE[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr char NS_WSU[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

[[nodiscard]] QByteArray esc(const QString& s);
[[nodiscard]] QByteArray envelope(const QByteArray& header, const QByteArray& body);
[[nodiscard]] QByteArray fault_envelope(const QByteArray& code_ns, const QByteArray& code, const QString& text);

}  // namespace satsim
