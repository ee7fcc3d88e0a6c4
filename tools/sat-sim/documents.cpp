/*
 * Reads the XML files under a folder into Document records, and builds the text and ZIP archives
 * that are made from such records. load_documents gathers and sorts the paths, then hands each one
 * to read_document, which parses it with libxml2 and keeps the raw bytes beside the extracted
 * fields; files it refuses leave no record. metadata_text and make_zip hold no shared state and
 * work wholly in memory, so the text from the first can become an entry for the second.
 */
#include "documents.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <QDirIterator>
#include <QFile>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace satsim {

namespace {

// libxml2 keeps the namespace prefix apart from name, so comparisons made with this match an
// element whatever prefix the file uses.
QString local(const xmlNode* n) { return QString::fromUtf8(reinterpret_cast<const char*>(n->name)); }

// Depth-first search over from, its descendants and its following siblings, in document order.
// Passing root can return root itself, while passing root->children leaves it out. A null start
// simply yields nullptr.
xmlNode* find(xmlNode* from, const QString& name) {
    for (xmlNode* n = from; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (local(n) == name) return n;
        if (xmlNode* hit = find(n->children, name)) return hit;
    }
    return nullptr;
}

// Returns the first attribute that exists, trimmed; one that is present but blank still ends the
// search. A null node gives an empty string, so the result of find can be passed in unchecked.
QString attr(xmlNode* n, std::initializer_list<const char*> names) {
    if (!n) return {};
    for (const char* name : names) {
        xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
        if (v) {
            QString out = QString::fromUtf8(reinterpret_cast<const char*>(v)).trimmed();
            // xmlGetNoNsProp returns an allocated copy that the caller must release.
            xmlFree(v);
            return out;
        }
    }
    return {};
}

// A false result may leave doc partly filled, so the caller must discard it.
bool read_document(const QString& path, Document& doc) {
    QFile f(path);
    // A file of exactly 16 MiB still passes. The limit also keeps the size within the int that the
    // parser call takes.
    if (!f.open(QIODevice::ReadOnly) || f.size() > 16 * 1024 * 1024) return false;
    doc.bytes = f.readAll();
    doc.file = path;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return false;
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> xml(
        xmlCtxtReadMemory(ctxt, doc.bytes.constData(), static_cast<int>(doc.bytes.size()), "cfdi.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    // The parsed tree does not belong to the context, so the context can go before the tree is
    // read.
    xmlFreeParserCtxt(ctxt);
    // The pointer is null when the XML is not well formed; intSubset is set when the file carries
    // a DOCTYPE, which is refused too.
    if (!xml || xml->intSubset) return false;
    xmlNode* root = xmlDocGetRootElement(xml.get());
    if (!root) return false;
    xmlNode* tfd = find(root, QStringLiteral("TimbreFiscalDigital"));
    doc.uuid = attr(tfd, {"UUID"}).toUpper();
    doc.fecha_timbrado = attr(tfd, {"FechaTimbrado"});
    doc.rfc_pac = attr(tfd, {"RfcProvCertif"});
    xmlNode* emisor = find(root->children, QStringLiteral("Emisor"));
    xmlNode* receptor = find(root->children, QStringLiteral("Receptor"));
    if (local(root) == QLatin1String("Comprobante")) {
        doc.fecha = attr(root, {"Fecha"});
        doc.total = attr(root, {"Total"});
        doc.tipo = attr(root, {"TipoDeComprobante"});
        doc.rfc_emisor = attr(emisor, {"Rfc"});
        doc.nombre_emisor = attr(emisor, {"Nombre"});
        doc.rfc_receptor = attr(receptor, {"Rfc"});
        doc.nombre_receptor = attr(receptor, {"Nombre"});
    } else if (local(root) == QLatin1String("Retenciones")) {
        doc.retention = true;
        doc.fecha = attr(root, {"FechaExp"});
        doc.total = attr(find(root->children, QStringLiteral("Totales")), {"MontoTotOperacion", "montoTotOperacion"});
        doc.rfc_emisor = attr(emisor, {"RfcE", "RFCEmisor"});
        doc.nombre_emisor = attr(emisor, {"NomDenRazSocE"});
        // The null test guards the receptor->children access; attr copes with a null nacional.
        xmlNode* nacional = receptor ? find(receptor->children, QStringLiteral("Nacional")) : nullptr;
        doc.rfc_receptor = attr(nacional, {"RfcR", "RFCRecep"});
        doc.nombre_receptor = attr(nacional, {"NomDenRazSocR"});
        // A foreign receiver supplies only a name here, so rfc_receptor stays empty.
        if (doc.nombre_receptor.isEmpty() && receptor) {
            doc.nombre_receptor = attr(find(receptor->children, QStringLiteral("Extranjero")), {"NomDenRazSocR"});
        }
    } else {
        return false;
    }
    // Simulator::Impl::matching upper-cases the request's side and compares with plain equality,
    // which relies on this.
    doc.rfc_emisor = doc.rfc_emisor.toUpper();
    doc.rfc_receptor = doc.rfc_receptor.toUpper();
    return !doc.uuid.isEmpty();
}

// zip_discard drops the archive without writing it, which is what the throwing paths of make_zip
// need.
struct ZipFree {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

}  // namespace

std::vector<Document> load_documents(const QString& folder) {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    std::vector<Document> docs;
    if (folder.isEmpty()) return docs;
    QStringList files;
    QDirIterator it(folder, {QStringLiteral("*.xml"), QStringLiteral("*.XML")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    // Directory iteration has no guaranteed order; sorting keeps the document order, and so the
    // split into packages, repeatable.
    files.sort();
    for (const QString& path : files) {
        Document doc;
        if (read_document(path, doc)) docs.push_back(std::move(doc));
    }
    return docs;
}

QByteArray make_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFree> source(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!source) throw std::runtime_error("zip source");
    std::unique_ptr<zip_t, ZipFree> archive(zip_open_from_source(source.get(), ZIP_TRUNCATE, &error));
    if (!archive) throw std::runtime_error("zip open");
    zip_source_keep(source.get());  // the archive's close would otherwise free the buffer we read back
    for (const ZipEntry& entry : entries) {
        // The last argument, 0, means libzip neither copies nor frees the bytes, so entries must
        // stay alive until zip_close has read them.
        zip_source_t* data =
            zip_source_buffer(archive.get(), entry.bytes.constData(), static_cast<zip_uint64_t>(entry.bytes.size()), 0);
        if (!data || zip_file_add(archive.get(), entry.name.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8) < 0) {
            // zip_file_add takes ownership of data only on success, so a failed add must free it
            // here.
            if (data) zip_source_free(data);
            throw std::runtime_error("zip add");
        }
    }
    // A successful close frees the archive handle, hence the release that follows; after a failure
    // the handle is still owned and ZipFree discards it.
    if (zip_close(archive.get()) != 0) throw std::runtime_error("zip close");
    (void)archive.release();
    zip_stat_t st;
    if (zip_source_stat(source.get(), &st) != 0 || zip_source_open(source.get()) != 0) {
        throw std::runtime_error("zip read");
    }
    QByteArray out(static_cast<qsizetype>(st.size), '\0');
    zip_int64_t got = zip_source_read(source.get(), out.data(), st.size);
    zip_source_close(source.get());
    // The sign is tested first because a negative count would turn into a huge unsigned number in
    // the cast.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw std::runtime_error("zip read");
    return out;
}

QByteArray metadata_text(const std::vector<const Document*>& docs,
                         const std::function<QString(const QString&)>& estatus) {
    QByteArray out =
        "Uuid~RfcEmisor~NombreEmisor~RfcReceptor~NombreReceptor~RfcPac~FechaEmision~FechaCertificacionSat~Monto~"
        "EfectoComprobante~Estatus~FechaCancelacion\r\n";
    for (const Document* d : docs) {
        const QString status = estatus(d->uuid);
        // left(19) keeps the date and time to the second: "2024-05-01T10:20:30" becomes
        // "2024-05-01 10:20:30". With status "0" the stamp date also fills the cancellation
        // column; otherwise that column is empty.
        QStringList fields = {d->uuid,
                              d->rfc_emisor,
                              d->nombre_emisor,
                              d->rfc_receptor,
                              d->nombre_receptor,
                              d->rfc_pac,
                              d->fecha.left(19).replace(QLatin1Char('T'), QLatin1Char(' ')),
                              d->fecha_timbrado.left(19).replace(QLatin1Char('T'), QLatin1Char(' ')),
                              d->total,
                              d->tipo,
                              status,
                              status == QLatin1String("0")
                                  ? d->fecha_timbrado.left(19).replace(QLatin1Char('T'), QLatin1Char(' '))
                                  : QString()};
        out += fields.join(QLatin1Char('~')).toUtf8() + "\r\n";
    }
    return out;
}

}  // namespace satsim
