#include "xml/reader.h"

#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <libxml/dict.h>

#include <memory>
#include <mutex>

#include "core/errors.h"

namespace quillan::xml {

namespace {

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

std::string_view view(const xmlChar* s) { return s ? std::string_view(chars(s)) : std::string_view(); }

bool element_is(const xmlNode* n, std::string_view ns, std::string_view local) {
    if (n == nullptr || n->type != XML_ELEMENT_NODE || view(n->name) != local) return false;
    return (n->ns ? view(n->ns->href) : std::string_view()) == ns;
}

xmlNode* element_from(xmlNode* n) {
    while (n != nullptr && n->type != XML_ELEMENT_NODE) n = n->next;
    return n;
}

// Nothing outside the document is ever loaded: not over the network, not from the disk.
xmlParserInputPtr refuse_external_entity(const char* /*url*/, const char* /*id*/, xmlParserCtxtPtr ctxt) {
    if (ctxt != nullptr) xmlStopParser(ctxt);
    return nullptr;
}

void initialise_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuse_external_entity);
    });
}

// What one parse saw besides the tree.
struct ParseState {
    QString refusal;
    QString first_error;
};

ParseState* state_of(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    return ctxt ? static_cast<ParseState*>(ctxt->_private) : nullptr;
}

void refuse(void* ctx, const QString& reason) {
    if (ParseState* st = state_of(ctx); st && st->refusal.isEmpty()) st->refusal = reason;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// Entity declarations are the door to entity expansion bombs and external entities: refused outright.
void on_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    refuse(ctx, QStringLiteral("El XML declara entidades; se rechaza por seguridad."));
}

void on_unparsed_entity_decl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
    refuse(ctx, QStringLiteral("El XML declara entidades; se rechaza por seguridad."));
}

void on_internal_subset(void* ctx, const xmlChar* name, const xmlChar* external_id, const xmlChar* system_id) {
    if (external_id != nullptr || system_id != nullptr) {
        refuse(ctx, QStringLiteral("El XML hace referencia a una DTD externa; se rechaza por seguridad."));
        return;
    }
    xmlSAX2InternalSubset(ctx, name, external_id, system_id);
}

// Called after every DOCTYPE; only one that names an outside definition is refused (and nothing is loaded).
void on_external_subset(void* ctx, const xmlChar*, const xmlChar* external_id, const xmlChar* system_id) {
    if (external_id != nullptr || system_id != nullptr) {
        refuse(ctx, QStringLiteral("El XML hace referencia a una DTD externa; se rechaza por seguridad."));
    }
}

xmlParserInputPtr on_resolve_entity(void* ctx, const xmlChar*, const xmlChar*) {
    refuse(ctx, QStringLiteral("El XML hace referencia a recursos externos; se rechaza por seguridad."));
    return nullptr;
}

// Errors are collected here instead of being printed; the first one is the one worth showing.
void on_structured_error(void* ctx, xmlErrorPtr error) {
    if (error == nullptr || error->level < XML_ERR_ERROR) return;
    ParseState* st = state_of(ctx);
    if (st == nullptr || !st->first_error.isEmpty()) return;
    QString message = QString::fromUtf8(error->message ? error->message : "error desconocido").simplified();
    st->first_error = error->line > 0
                         ? QStringLiteral("XML no válido (línea %1): %2").arg(error->line).arg(message)
                         : QStringLiteral("XML no válido: %1").arg(message);
}

struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

constexpr int PARSE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA |
                              XML_PARSE_COMPACT | XML_PARSE_BIG_LINES;

}  // namespace

QString too_large_message() { return QStringLiteral("XML excede el máximo de 16 MiB"); }

// ---- Document ----

void Document::Free::operator()(_xmlDoc* doc) const { xmlFreeDoc(doc); }

Document Document::parse(const QByteArray& bytes) { return parse(bytes.constData(), bytes.size()); }

namespace {

// One parser context per thread, used again for the next document: a new one costs a fresh dictionary of
// names and input buffers every time, a good part of reading a small CFDI. A context is given up after a
// document that failed or was refused (nothing of it is carried over), and when its dictionary of names
// has grown large (documents full of different names) or it has read many documents.
constexpr int CONTEXT_USES = 5000;
constexpr int CONTEXT_NAMES = 20000;

struct ThreadContext {
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt;
    int uses = 0;
};

thread_local ThreadContext t_context;

xmlParserCtxt* thread_context() {
    ThreadContext& t = t_context;
    const bool worn = t.ctxt && (t.uses >= CONTEXT_USES ||
                                 (t.ctxt->dict != nullptr && xmlDictSize(t.ctxt->dict) > CONTEXT_NAMES));
    if (worn) t.ctxt.reset();
    if (!t.ctxt) {
        t.ctxt.reset(xmlNewParserCtxt());
        t.uses = 0;
    }
    ++t.uses;
    return t.ctxt.get();
}

// Gives the thread's context up unless the parse ended well.
struct ContextGuard {
    bool keep = false;
    ~ContextGuard() {
        if (t_context.ctxt) {
            t_context.ctxt->_private = nullptr;
            t_context.ctxt->myDoc = nullptr;
        }
        if (!keep) t_context.ctxt.reset();
    }
};

}  // namespace

Document Document::parse(const char* data, qsizetype size) {
    if (size > MAX_XML_BYTES) throw XmlError(too_large_message());
    initialise_library();

    ContextGuard guard;
    xmlParserCtxt* const ctxt = thread_context();
    if (ctxt == nullptr || ctxt->sax == nullptr) throw XmlError(QStringLiteral("No se pudo preparar el lector XML."));
    ParseState state;
    ctxt->_private = &state;
    xmlSAXHandler* sax = ctxt->sax;
    sax->entityDecl = on_entity_decl;
    sax->unparsedEntityDecl = on_unparsed_entity_decl;
    sax->internalSubset = on_internal_subset;
    sax->externalSubset = on_external_subset;
    sax->resolveEntity = on_resolve_entity;
    sax->serror = on_structured_error;

    // A null buffer with size 0 is still an empty document, reported by the parser itself.
    static const char empty[] = "";
    std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(ctxt, size > 0 ? data : empty,
                                                           static_cast<int>(size), "cfdi.xml", nullptr,
                                                           PARSE_OPTIONS));
    ctxt->myDoc = nullptr;  // the reader has already handed the tree over (or freed it)

    if (!state.refusal.isEmpty()) throw XmlError(state.refusal);
    if (!doc || !ctxt->wellFormed || !ctxt->nsWellFormed) {
        throw XmlError(state.first_error.isEmpty() ? QStringLiteral("XML no válido.") : state.first_error);
    }
    if (xmlDocGetRootElement(doc.get()) == nullptr) throw XmlError(QStringLiteral("XML no válido: sin elemento raíz."));
    guard.keep = true;
    return Document(doc.release());
}

Element Document::root() const { return Element(doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr); }

// ---- Element ----

std::string_view Element::local_name() const { return node_ ? view(node_->name) : std::string_view(); }

std::string_view Element::namespace_view() const {
    return node_ && node_->ns ? view(node_->ns->href) : std::string_view();
}

bool Element::is(std::string_view ns, std::string_view local) const { return element_is(node_, ns, local); }

namespace {

xmlAttr* find_attribute(xmlNode* node, std::string_view name) {
    if (node == nullptr) return nullptr;
    for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
        if (a->ns == nullptr && view(a->name) == name) return a;
    }
    return nullptr;
}

QString attribute_value(xmlAttr* a) {
    if (a == nullptr) return {};
    xmlNode* c = a->children;
    if (c != nullptr && c->next == nullptr && c->type == XML_TEXT_NODE) return QString::fromUtf8(chars(c->content));
    xmlChar* joined = xmlNodeListGetString(a->doc, a->children, 1);
    QString value = QString::fromUtf8(joined ? chars(joined) : "");
    xmlFree(joined);
    return value;
}

}  // namespace

bool Element::has_attribute(std::string_view name) const { return find_attribute(node_, name) != nullptr; }

QString Element::attribute(std::string_view name) const { return attribute_value(find_attribute(node_, name)); }

std::string_view Element::attribute_view(std::string_view name) const {
    xmlAttr* a = find_attribute(node_, name);
    if (a == nullptr) return {};
    xmlNode* c = a->children;
    // Attribute values are single text nodes (entities are refused), so the view points into the tree.
    if (c != nullptr && c->next == nullptr && c->type == XML_TEXT_NODE) return view(c->content);
    return {};
}

std::vector<Attribute> Element::attributes() const {
    std::vector<Attribute> out;
    if (node_ == nullptr) return out;
    for (xmlAttr* a = node_->properties; a != nullptr; a = a->next) {
        out.push_back(Attribute{a->ns ? QString::fromUtf8(chars(a->ns->href)) : QString(),
                                QString::fromUtf8(chars(a->name)), attribute_value(a)});
    }
    return out;
}

QString Element::text() const {
    if (node_ == nullptr) return {};
    xmlChar* content = xmlNodeGetContent(node_);
    QString value = QString::fromUtf8(content ? chars(content) : "");
    xmlFree(content);
    return value;
}

Element Element::parent() const {
    if (node_ == nullptr || node_->parent == nullptr || node_->parent->type != XML_ELEMENT_NODE) return {};
    return Element(node_->parent);
}

Element Element::first_child() const { return Element(node_ ? element_from(node_->children) : nullptr); }

Element Element::next_sibling() const { return Element(node_ ? element_from(node_->next) : nullptr); }

Element Element::first_child(std::string_view ns, std::string_view local) const {
    for (Element c = first_child(); c; c = c.next_sibling()) {
        if (c.is(ns, local)) return c;
    }
    return {};
}

ElementRange Element::children() const { return ElementRange(first_child()); }

std::vector<Element> Element::children(std::string_view ns, std::string_view local) const {
    std::vector<Element> out;
    for (Element c = first_child(); c; c = c.next_sibling()) {
        if (c.is(ns, local)) out.push_back(c);
    }
    return out;
}

Element Element::next_in_subtree(const Element& top) const {
    if (node_ == nullptr) return {};
    if (Element child = first_child()) return child;
    for (xmlNode* n = node_; n != nullptr && n != top.node_; n = n->parent) {
        if (xmlNode* sib = element_from(n->next)) return Element(sib);
    }
    return {};
}

Element Element::first_descendant(std::string_view ns, std::string_view local) const {
    for (Element e = next_in_subtree(*this); e; e = e.next_in_subtree(*this)) {
        if (e.is(ns, local)) return e;
    }
    return {};
}

}  // namespace quillan::xml
