/*
 * Turns the bytes of a retention XML into one flat record. The root name is checked first, then a
 * single walk over the tree picks out the few elements that matter, and the fields are read from
 * their attributes. A wrong root or a missing UUID raises an error, while other absent elements or
 * attributes leave empty text or zero amounts. Nothing is kept between calls.
 */
#include "retentions/retention_parser.h"

#include <array>

#include "core/crypto.h"
#include "core/errors.h"
#include "platform/file_copy.h"
#include "xml/reader.h"

namespace quillan::retentions {

namespace {

// Folds ASCII letters alone and ignores the locale; any other UTF-8 byte must match exactly. This
// is how "RFCEmisor" in a document matches "RfcEmisor" in the lists below.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The elements the record is read from: the first of each name in document order, root included.
struct Found {
    xml::Element emisor, nacional, extranjero, totales, timbre;
};

Found find_elements(const xml::Element& root) {
    Found f;
    const auto visit = [&f](const xml::Element& e) {
        const std::string_view name = e.local_name();
        // An element handle tests false until it is assigned, so a later element of the same name
        // fails its branch, matches no other and is ignored.
        if (!f.emisor && same_name(name, "Emisor"))
            f.emisor = e;
        else if (!f.nacional && same_name(name, "Nacional"))
            f.nacional = e;
        else if (!f.extranjero && same_name(name, "Extranjero"))
            f.extranjero = e;
        else if (!f.totales && same_name(name, "Totales"))
            f.totales = e;
        else if (!f.timbre && same_name(name, "TimbreFiscalDigital"))
            f.timbre = e;
    };
    visit(root);
    root.for_each_descendant(visit);
    return f;
}

// The first of the element's own attributes whose name is one of `names` (letter case ignored); an
// element that has several of them gives the one written first.
QString attribute(const xml::Element& e, std::initializer_list<std::string_view> names) {
    // An element that was not found reads as having no attributes, so callers need not test for
    // optional elements.
    if (!e) return {};
    for (const xml::Attribute& a : e.attributes()) {
        const QByteArray name = a.name.toUtf8();
        for (std::string_view wanted : names) {
            if (same_name(std::string_view(name.constData(), static_cast<std::size_t>(name.size())), wanted)) {
                return a.value;
            }
        }
    }
    return {};
}

Decimal amount(const xml::Element& e, std::string_view name) { return Decimal::parse_or_zero(attribute(e, {name})); }

bool retention_root(const xml::Element& root) { return same_name(root.local_name(), "Retenciones"); }

}  // namespace

ParsedRetention parse_retention_bytes(const QByteArray& bytes) {
    // Checked here as well because bytes can arrive without passing through parse_retention_xml;
    // exactly 16777216 bytes are still accepted.
    if (bytes.size() > MAX_RETENTION_BYTES) throw ValidationError(QStringLiteral("XML de retenciones excede 16 MiB"));
    const xml::Document doc = xml::Document::parse(bytes);
    const xml::Element root = doc.root();
    if (!retention_root(root)) {
        throw ValidationError(
            QStringLiteral("El archivo no corresponde a un CFDI de retenciones e información de pagos."));
    }
    const Found f = find_elements(root);
    ParsedRetention r;
    // Trimming and upper-casing do not validate the UUID: any non-blank text passes, and its form
    // must be checked before it names a file.
    r.uuid = attribute(f.timbre, {"UUID"}).trimmed().toUpper();
    if (r.uuid.isEmpty()) {
        throw ValidationError(QStringLiteral("El XML de retenciones no contiene Timbre Fiscal Digital/UUID."));
    }
    r.version = attribute(root, {"Version"});
    r.fecha_exp = attribute(root, {"FechaExp", "Fecha"});
    r.cve_retenc = attribute(root, {"CveRetenc"});
    r.desc_retenc = attribute(root, {"DescRetenc"});
    r.rfc_emisor = attribute(f.emisor, {"RfcE", "RfcEmisor", "Rfc"});
    r.nombre_emisor = attribute(f.emisor, {"NomDenRazSocE", "Nombre"});
    r.rfc_receptor = attribute(f.nacional, {"RfcRecep", "RfcR"});
    r.nombre_receptor = attribute(f.nacional, {"NomDenRazSocR", "Nombre"});
    // Just the name is taken from the foreign receiver; its RFC stays empty unless a national
    // receiver element supplied one.
    if (r.nombre_receptor.isEmpty() && f.extranjero) {
        r.nombre_receptor = attribute(f.extranjero, {"NomDenRazSocR", "Nombre"});
    }
    r.monto_tot_operacion = amount(f.totales, "MontoTotOperacion");
    r.monto_tot_grav = amount(f.totales, "MontoTotGrav");
    r.monto_tot_exent = amount(f.totales, "MontoTotExent");
    r.monto_tot_ret = amount(f.totales, "MontoTotRet");
    // Hashed from the raw bytes, not the parsed tree, so it can be compared with the hash of a
    // stored copy.
    r.sha256 = QString::fromLatin1(crypto::sha256(bytes).toHex());
    return r;
}

ParsedRetention parse_retention_xml(const QString& path) {
    // A file over the ceiling is refused from its size, without reading it.
    const std::optional<platform::ReadResult> read = platform::read_bounded(path, MAX_RETENTION_BYTES);
    if (!read) throw ValidationError(QStringLiteral("XML de retenciones excede 16 MiB"));
    return parse_retention_bytes(read->bytes);
}

bool is_other_xml(const QByteArray& bytes) {
    try {
        return !retention_root(xml::Document::parse(bytes).root());
    } catch (const std::exception&) {
        // Malformed XML answers false, which lets the folder import count it as invalid instead of
        // skipping it as another kind of document.
        return false;
    }
}

}  // namespace quillan::retentions
