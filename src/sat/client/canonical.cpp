/*
 * Builds the XML fragments that are digested and signed as plain byte strings, with no XML library
 * in between. Values are escaped and attributes sorted as the pieces are joined, so the result is
 * already canonical and goes straight to the hash. Any change to a literal here, even one space,
 * changes the digest.
 */
#include "sat/client/canonical.h"

#include <QDateTime>
#include <algorithm>

#include "core/crypto.h"

namespace quillan::sat {

// Working byte by byte is enough: each byte of a multi-byte UTF-8 character is 0x80 or higher and
// cannot match these ASCII cases.
QByteArray escape_attribute(const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += "&#x9;"; break;
            case '\n': out += "&#xA;"; break;
            case '\r': out += "&#xD;"; break;
            default: out += c;
        }
    }
    return out;
}

QByteArray escape_text(const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#xD;"; break;
            default: out += c;
        }
    }
    return out;
}

// Each attribute brings its own leading space, so the result follows a tag name directly:
// RfcSolicitante=X, Folio=F and an empty Complemento give ' Folio="F" RfcSolicitante="X"'.
QByteArray sorted_attributes(std::vector<Attribute> attributes) {
    std::erase_if(attributes, [](const Attribute& a) { return a.value.isEmpty(); });
    // Names are plain ASCII without prefixes: comparing UTF-16 units is the code-point order C14N asks for.
    std::sort(attributes.begin(), attributes.end(),
              [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
    QByteArray out;
    for (const Attribute& a : attributes) {
        out += ' ' + a.name.toUtf8() + "=\"" + escape_attribute(a.value) + '"';
    }
    return out;
}

QByteArray canonical_timestamp(const QString& created, const QString& expires) {
    return QByteArray("<u:Timestamp xmlns:u=\"") + NS_WSU + "\" u:Id=\"_0\"><u:Created>" + escape_text(created) +
           "</u:Created><u:Expires>" + escape_text(expires) + "</u:Expires></u:Timestamp>";
}

// Both arguments are inserted unescaped, so they must already be valid inside an attribute and a
// text node.
QByteArray canonical_signed_info(const QByteArray& reference_uri, const QByteArray& digest) {
    return QByteArray("<SignedInfo xmlns=\"") + NS_DSIG + "\"><CanonicalizationMethod Algorithm=\"" + ALG_EXC_C14N +
           "\"></CanonicalizationMethod><SignatureMethod Algorithm=\"" + ALG_RSA_SHA1 +
           "\"></SignatureMethod><Reference URI=\"" + reference_uri + "\"><Transforms><Transform Algorithm=\"" +
           ALG_EXC_C14N + "\"></Transform></Transforms><DigestMethod Algorithm=\"" + ALG_SHA1 +
           "\"></DigestMethod><DigestValue>" + digest + "</DigestValue></Reference></SignedInfo>";
}

QByteArray digest_value(const QByteArray& canonical) { return crypto::sha1(canonical).toBase64(); }

// Attributes are sorted once, so both renderings below carry the same bytes. The inner XML is
// taken as it stands and must already be escaped and canonical.
OperationElement::OperationElement(QByteArray operation, QByteArray child, std::vector<Attribute> attributes,
                                   QByteArray inner)
    : operation_(std::move(operation)),
      child_(std::move(child)),
      attributes_(sorted_attributes(std::move(attributes))),
      inner_(std::move(inner)) {}

// Declares des: on the element itself, because exclusive C14N writes an inherited prefix where it
// is first used; with_signature() leaves it to the envelope.
QByteArray OperationElement::canonical() const {
    return "<des:" + operation_ + " xmlns:des=\"" + NS_DES + "\"><des:" + child_ + attributes_ + '>' + inner_ +
           "</des:" + child_ + "></des:" + operation_ + '>';
}

QByteArray OperationElement::with_signature(const QByteArray& signature) const {
    return "<des:" + operation_ + "><des:" + child_ + attributes_ + '>' + inner_ + signature + "</des:" + child_ +
           "></des:" + operation_ + '>';
}

// Converts before formatting, since the Z is a literal: 12:00:00.5 at UTC-6 becomes 18:00:00.500Z.
QString wsu_time(const QDateTime& utc) {
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

}  // namespace quillan::sat
