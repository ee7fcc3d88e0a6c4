/*
 * Turns a received SOAP message into a verdict plus the values read from it, working on a libxml2
 * tree that lives only for the length of one call. The two verifiers parse the envelope, locate
 * the signature and the element it covers, and hand both to check_signature, which compares the
 * digest and then verifies the signature value with the certificate carried in the message. Node
 * pointers belong to the parsed document, so results leave as copied Qt strings and byte arrays.
 * Refusal is signalled by a non-empty reason text, and missing nodes travel as null through the
 * lookup helpers. The calls share no state beyond libxml2's one-time initialisation.
 */
#include "xml_signature.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <QTimeZone>
#include <memory>
#include <mutex>

namespace satsim {

namespace {

constexpr char NS_DSIG[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr char NS_WSU[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
// Compared as exact text in check_signature, so the variant of exclusive C14N that keeps comments
// is refused.
constexpr char ALG_EXC_C14N[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr char ALG_RSA_SHA1[] = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";

// Lets unique_ptr release the tree on each early return; nodes found in the tree die with it.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Parses without network, entities or DTDs; a document with a DOCTYPE is refused.
DocPtr parse(const QByteArray& xml) {
    // libxml2's global setup must be finished before parsers run in several threads; call_once
    // makes later callers wait for the first.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return nullptr;
    DocPtr doc(xmlCtxtReadMemory(ctxt, xml.constData(), static_cast<int>(xml.size()), "message.xml", nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // Freeing the context leaves the returned tree alone, which is owned by doc from here on.
    xmlFreeParserCtxt(ctxt);
    // intSubset is set when the document carries a DOCTYPE. Returning null here frees the tree,
    // and callers handle it like unparsable XML.
    if (doc && doc->intSubset) return nullptr;
    return doc;
}

// libxml2 keeps the prefix apart from the name, so des:Foo and Foo both give "Foo". Lookups by
// name therefore ignore the namespace unless in_ns is also asked.
QString name_of(const xmlNode* n) { return QString::fromUtf8(reinterpret_cast<const char*>(n->name)); }

bool in_ns(const xmlNode* n, const char* ns) {
    return n->ns && n->ns->href && xmlStrEqual(n->ns->href, reinterpret_cast<const xmlChar*>(ns));
}

// Depth-first search in document order over `from`, its following siblings and their descendants.
// In <a><b><c/></b><c/></a> a search for c yields the one inside b. Pass node->children to keep
// the search within a node; a null `from` finds nothing.
xmlNode* first_element(xmlNode* from, const QString& local) {
    for (xmlNode* n = from; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (name_of(n) == local) return n;
        if (xmlNode* hit = first_element(n->children, local)) return hit;
    }
    return nullptr;
}

// Looks at direct children only, unlike first_element. A null parent gives null, so calls can be
// nested without checking each level.
xmlNode* child_element(xmlNode* parent, const QString& local) {
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && name_of(n) == local) return n;
    }
    return nullptr;
}

// Skips the text nodes that indentation leaves between elements.
xmlNode* first_child_element(xmlNode* parent) {
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) return n;
    }
    return nullptr;
}

// Joins the text of all descendants and trims the ends; whitespace in the middle stays.
// xmlNodeGetContent hands over an allocated string, which has to be released with xmlFree.
QString text_of(xmlNode* n) {
    if (!n) return {};
    xmlChar* content = xmlNodeGetContent(n);
    QString out = QString::fromUtf8(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return out.trimmed();
}

// Without `ns` only an attribute in no namespace matches, which is why the wsu:Id lookups pass
// NS_WSU. A null node, a missing attribute and an empty value all come back as an empty string.
QString attr_of(xmlNode* n, const char* name, const char* ns = nullptr) {
    if (!n) return {};
    xmlChar* value = ns ? xmlGetNsProp(n, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(ns))
                        : xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
    QString out = value ? QString::fromUtf8(reinterpret_cast<const char*>(value)) : QString();
    xmlFree(value);
    return out;
}

// Climbs the parent links, and a node counts as inside itself.
bool inside(const xmlNode* n, const xmlNode* root) {
    for (; n; n = n->parent) {
        if (n == root) return true;
    }
    return false;
}

// What the canonicaliser may output: the subtree at root, minus the subtree at exclude when that
// is not null. It is passed to visible as its user pointer.
struct Selection {
    xmlNode* root;
    xmlNode* exclude;
};

// Called by libxml2 for each candidate node; 1 keeps it and 0 drops it. Attributes and namespace
// declarations are judged by the element they sit on, so they appear or vanish together with it.
int visible(void* user, xmlNodePtr node, xmlNodePtr parent) {
    auto* sel = static_cast<Selection*>(user);
    xmlNode* anchor = node;
    // A namespace declaration is really an xmlNs, which has no parent link to climb, so the
    // element passed as `parent` stands in for it.
    if (!node || node->type == XML_NAMESPACE_DECL) anchor = parent;
    if (anchor && anchor->type == XML_ATTRIBUTE_NODE) anchor = anchor->parent;
    if (!anchor) return 0;
    return inside(anchor, sel->root) && !(sel->exclude && inside(anchor, sel->exclude)) ? 1 : 0;
}

// Exclusive mode writes only the namespaces an element visibly uses, so declarations on the
// surrounding envelope don't alter the bytes unless they are used. Comments are dropped (the 0
// argument). Empty output means failure.
QByteArray c14n(xmlDoc* doc, xmlNode* root, xmlNode* exclude) {
    Selection sel{root, exclude};
    xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
    if (!buf) return {};
    int rc = xmlC14NExecute(doc, &visible, &sel, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, buf);
    QByteArray out;
    if (rc >= 0) {
        // The content pointer belongs to the buffer, so the bytes are copied before the buffer is
        // closed.
        out = QByteArray(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buf)),
                         static_cast<qsizetype>(xmlOutputBufferGetSize(buf)));
    }
    xmlOutputBufferClose(buf);
    return out;
}

QByteArray sha1_b64(const QByteArray& data) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size()), md);
    return QByteArray(reinterpret_cast<const char*>(md), SHA_DIGEST_LENGTH).toBase64();
}

// Strict decoding: one illegal character, a line break inside the text included, makes the whole
// result empty. Callers can't tell that from empty input.
QByteArray from_b64(const QString& text) {
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return result ? *result : QByteArray();
}

// Normalises to UTC, so "2024-05-01T12:00:00-06:00" becomes 18:00 UTC. Unreadable text gives an
// invalid QDateTime, which the caller must test.
QDateTime parse_wsu(const QString& text) {
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
    return t.isValid() ? t.toUTC() : QDateTime();
}

// Checks one Signature element whose Reference points at `referenced` (canonicalised without `exclude`).
QString check_signature(xmlDoc* doc, xmlNode* signature, xmlNode* referenced, xmlNode* exclude,
                        const QByteArray& certificate_der) {
    // An empty return means success; any text is the reason for refusal.
    xmlNode* signed_info = child_element(signature, QStringLiteral("SignedInfo"));
    if (!signed_info) return QStringLiteral("falta SignedInfo");
    if (attr_of(child_element(signed_info, QStringLiteral("CanonicalizationMethod")), "Algorithm") !=
            QLatin1String(ALG_EXC_C14N) ||
        attr_of(child_element(signed_info, QStringLiteral("SignatureMethod")), "Algorithm") !=
            QLatin1String(ALG_RSA_SHA1)) {
        return QStringLiteral("algoritmos no admitidos");
    }
    xmlNode* reference = child_element(signed_info, QStringLiteral("Reference"));
    const QByteArray canonical = c14n(doc, referenced, exclude);
    if (canonical.isEmpty()) return QStringLiteral("no se pudo canonicalizar el elemento firmado");
    // The digest is compared as base64 text, not as bytes: 20 bytes of SHA-1 make 28 characters,
    // and only whitespace around DigestValue is forgiven.
    if (sha1_b64(canonical) != text_of(child_element(reference, QStringLiteral("DigestValue"))).toLatin1()) {
        return QStringLiteral("DigestValue no coincide");
    }
    const QByteArray signature_value = from_b64(text_of(child_element(signature, QStringLiteral("SignatureValue"))));
    if (signature_value.isEmpty()) return QStringLiteral("SignatureValue ilegible");
    // The digest ties the element to SignedInfo, and this step ties SignedInfo to the key. Neither
    // is enough alone, since DigestValue could otherwise be recomputed for changed content.
    if (!rsa_sha1_verify(certificate_der, c14n(doc, signed_info, nullptr), signature_value)) {
        return QStringLiteral("SignatureValue no verifica con el certificado");
    }
    return {};
}

}  // namespace

// Checks run from structure to references, signature, dates and certificate validity, stopping at
// the first failure. A refused result may be partly filled: certificate_der is set before the
// reference checks, the dates only after the signature has passed.
AuthCheck verify_auth_message(const QByteArray& envelope, const QDateTime& now, int skew_s) {
    AuthCheck out;
    DocPtr doc = parse(envelope);
    if (!doc) return {false, QStringLiteral("XML ilegible"), {}, {}, {}};
    xmlNode* root = xmlDocGetRootElement(doc.get());
    xmlNode* security = first_element(root, QStringLiteral("Security"));
    xmlNode* timestamp = child_element(security, QStringLiteral("Timestamp"));
    xmlNode* token = child_element(security, QStringLiteral("BinarySecurityToken"));
    xmlNode* signature = child_element(security, QStringLiteral("Signature"));
    if (!timestamp || !token || !signature || !in_ns(signature, NS_DSIG)) {
        out.reason = QStringLiteral("encabezado de seguridad incompleto");
        return out;
    }
    out.certificate_der = from_b64(text_of(token));
    xmlNode* reference =
        child_element(child_element(signature, QStringLiteral("SignedInfo")), QStringLiteral("Reference"));
    // Ties the signed reference to the very Timestamp whose dates are used below. A missing
    // Reference reads as an empty URI, which can't equal text starting with '#'.
    if (attr_of(reference, "URI") != QLatin1Char('#') + attr_of(timestamp, "Id", NS_WSU)) {
        out.reason = QStringLiteral("la referencia no apunta al Timestamp");
        return out;
    }
    xmlNode* key_ref = first_element(child_element(signature, QStringLiteral("KeyInfo")), QStringLiteral("Reference"));
    if (attr_of(key_ref, "URI") != QLatin1Char('#') + attr_of(token, "Id", NS_WSU)) {
        out.reason = QStringLiteral("KeyInfo no apunta al BinarySecurityToken");
        return out;
    }
    out.reason = check_signature(doc.get(), signature, timestamp, nullptr, out.certificate_der);
    if (!out.reason.isEmpty()) return out;
    out.created = parse_wsu(text_of(child_element(timestamp, QStringLiteral("Created"))));
    out.expires = parse_wsu(text_of(child_element(timestamp, QStringLiteral("Expires"))));
    // The skew helps only at the start. With 300 s and Created 12:00:00, a `now` of 11:55:00
    // passes and 11:54:59 fails; at Expires itself the message is already refused.
    if (!out.created.isValid() || !out.expires.isValid() || now.addSecs(skew_s) < out.created || now >= out.expires) {
        out.reason = QStringLiteral("Timestamp fuera de vigencia");
        return out;
    }
    if (!certificate_valid_at(out.certificate_der, now)) {
        out.reason = QStringLiteral("certificado fuera de vigencia");
        return out;
    }
    out.ok = true;
    return out;
}

// Describes the request even when its signature fails: well_formed says that the operation and
// request elements were found, signature_ok that the cryptographic check passed. Callers need to
// look at both.
BodyCheck verify_signed_request(const QByteArray& envelope) {
    BodyCheck out;
    DocPtr doc = parse(envelope);
    if (!doc) {
        out.reason = QStringLiteral("XML ilegible");
        return out;
    }
    xmlNode* body = first_element(xmlDocGetRootElement(doc.get()), QStringLiteral("Body"));
    xmlNode* operation = first_child_element(body);
    xmlNode* request = first_child_element(operation);
    if (!operation || !request) {
        out.reason = QStringLiteral("falta el elemento de la solicitud");
        return out;
    }
    out.well_formed = true;
    out.operation = name_of(operation);
    out.child = name_of(request);
    for (xmlAttr* a = request->properties; a; a = a->next) {
        out.attributes[QString::fromUtf8(reinterpret_cast<const char*>(a->name))] =
            attr_of(request, reinterpret_cast<const char*>(a->name));
    }
    xmlNode* signature = nullptr;
    for (xmlNode* n = request->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (name_of(n) == QLatin1String("Signature") && in_ns(n, NS_DSIG)) {
            signature = n;
        } else if (name_of(n) == QLatin1String("RfcReceptores")) {
            for (xmlNode* r = n->children; r; r = r->next) {
                if (r->type == XML_ELEMENT_NODE) out.rfc_receptores << text_of(r);
            }
        } else {
            // A Signature element from another namespace also lands here.
            ++out.unexpected_children;
        }
    }
    if (!signature) {
        out.reason = QStringLiteral("falta la firma");
        return out;
    }
    // Starting at the signature's children keeps the search from leaving the signature.
    out.certificate_der = from_b64(text_of(first_element(signature->children, QStringLiteral("X509Certificate"))));
    xmlNode* reference =
        child_element(child_element(signature, QStringLiteral("SignedInfo")), QStringLiteral("Reference"));
    // The null test is needed because attr_of also returns an empty string for a missing
    // Reference.
    if (!reference || !attr_of(reference, "URI").isEmpty()) {
        out.reason = QStringLiteral("la referencia debe ser URI=\"\"");
        return out;
    }
    // The digest covers the operation element, not just the request inside it. The signature sits
    // within that element and can't contain its own digest, so it is left out.
    out.reason = check_signature(doc.get(), signature, operation, signature, out.certificate_der);
    out.signature_ok = out.reason.isEmpty();
    return out;
}

QString first_text(const QByteArray& xml, const QString& local_name) {
    DocPtr doc = parse(xml);
    if (!doc) return {};
    return text_of(first_element(xmlDocGetRootElement(doc.get()), local_name));
}

QString body_operation(const QByteArray& envelope) {
    DocPtr doc = parse(envelope);
    if (!doc) return {};
    xmlNode* op = first_child_element(first_element(xmlDocGetRootElement(doc.get()), QStringLiteral("Body")));
    return op ? name_of(op) : QString();
}

// Only the first match for `without` is left out, and the search starts below the target, so the
// target can't exclude itself. With no match the whole element is canonicalised.
QByteArray exclusive_c14n_of(const QByteArray& xml, const QString& local_name, const QString& without) {
    DocPtr doc = parse(xml);
    if (!doc) return {};
    xmlNode* target = first_element(xmlDocGetRootElement(doc.get()), local_name);
    if (!target) return {};
    xmlNode* exclude = without.isEmpty() ? nullptr : first_element(target->children, without);
    return c14n(doc.get(), target, exclude);
}

// Takes the subject's first x500UniqueIdentifier entry and keeps the part before the first '/',
// trimmed and in upper case: "abc010101ab1 / other" gives "ABC010101AB1". Without a slash the
// whole value is used. An unreadable certificate or a missing entry gives an empty string.
QString certificate_rfc(const QByteArray& der) {
    // d2i_X509 moves the pointer it is given, hence a separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, der.size()), &X509_free);
    if (!cert) return {};
    X509_NAME* subject = X509_get_subject_name(cert.get());
    int at = X509_NAME_get_index_by_NID(subject, NID_x500UniqueIdentifier, -1);
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (len < 0) return {};
    QString value = QString::fromUtf8(reinterpret_cast<const char*>(utf8), len);
    OPENSSL_free(utf8);
    return value.section(QLatin1Char('/'), 0, 0).trimmed().toUpper();
}

bool certificate_valid_at(const QByteArray& der, const QDateTime& when) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, der.size()), &X509_free);
    if (!cert) return false;
    time_t t = static_cast<time_t>(when.toSecsSinceEpoch());
    // X509_cmp_time reports equal times as earlier, so the notBefore instant counts as valid and
    // the notAfter instant does not.
    return X509_cmp_time(X509_get0_notBefore(cert.get()), &t) <= 0 &&
           X509_cmp_time(X509_get0_notAfter(cert.get()), &t) > 0;
}

bool certificate_is_fiel(const QByteArray& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, der.size()), &X509_free);
    // An index below zero means the subject has no such entry. An unreadable certificate gives
    // false, so false alone doesn't prove a CSD.
    return cert && X509_NAME_get_index_by_NID(X509_get_subject_name(cert.get()), NID_organizationalUnitName, -1) < 0;
}

// Takes the raw data, not its digest, because EVP_DigestVerify does the hashing.
bool rsa_sha1_verify(const QByteArray& der, const QByteArray& data, const QByteArray& signature) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, der.size()), &X509_free);
    if (!cert) return false;
    // The key is borrowed from cert and must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1) return false;
    // Only 1 means a match; comparing with 1 keeps negative error codes from counting as true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(data.constData()),
                            static_cast<size_t>(data.size())) == 1;
}

}  // namespace satsim
