/*
 * Builds SOAP answers by joining bytes; the envelope functions insert their XML arguments as they
 * are, so callers must escape text with esc() first.
 */
#include "soap.h"

namespace satsim {

QByteArray esc(const QString& s) {
    QByteArray out;
    // Going byte by byte is correct because UTF-8 multi-byte characters contain no ASCII bytes:
    // "A&B" becomes "A&amp;B". Apostrophes pass unchanged, so attributes need double quotes.
    for (char c : s.toUtf8()) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

QByteArray envelope(const QByteArray& header, const QByteArray& body) {
    return QByteArray("<s:Envelope xmlns:s=\"") + NS_SOAP + "\" xmlns:u=\"" + NS_WSU + "\"><s:Header>" + header +
           "</s:Header><s:Body xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">" +
           body + "</s:Body></s:Envelope>";
}

// Only `text` is escaped here.
QByteArray fault_envelope(const QByteArray& code_ns, const QByteArray& code, const QString& text) {
    return QByteArray("<s:Envelope xmlns:s=\"") + NS_SOAP + "\"><s:Body><s:Fault><faultcode xmlns:a=\"" + code_ns +
           "\">" + code + "</faultcode><faultstring xml:lang=\"en-US\">" + esc(text) +
           "</faultstring></s:Fault></s:Body></s:Envelope>";
}

}  // namespace satsim
