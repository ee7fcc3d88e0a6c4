#include "xml/hardening.h"

#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <mutex>

namespace quillan::xml::detail {

namespace {

xmlParserInputPtr refuse_external_entity(const char* /*url*/, const char* /*id*/, xmlParserCtxtPtr ctxt) {
    if (ctxt != nullptr) xmlStopParser(ctxt);
    return nullptr;
}

// Entity declarations are the door to entity expansion bombs and external entities: refused outright.
void on_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    refuse(ctx, QStringLiteral("El XML declara entidades; se rechaza por seguridad."));
}

void on_unparsed_entity_decl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
    refuse(ctx, QStringLiteral("El XML declara entidades; se rechaza por seguridad."));
}

// Both DOCTYPE events: only one that names an outside definition is refused (and nothing is loaded).
void on_doctype(void* ctx, const xmlChar*, const xmlChar* external_id, const xmlChar* system_id) {
    if (external_id != nullptr || system_id != nullptr) {
        refuse(ctx, QStringLiteral("El XML hace referencia a una DTD externa; se rechaza por seguridad."));
    }
}

xmlParserInputPtr on_resolve_entity(void* ctx, const xmlChar*, const xmlChar*) {
    refuse(ctx, QStringLiteral("El XML hace referencia a recursos externos; se rechaza por seguridad."));
    return nullptr;
}

// No entity is ever declared, so none is ever found (the predefined ones are the parser's own).
xmlEntityPtr on_get_entity(void*, const xmlChar*) { return nullptr; }

// Errors are collected here instead of being printed; the first one is the one worth showing.
void on_structured_error(void* ctx, xmlErrorPtr error) {
    if (error == nullptr || error->level < XML_ERR_ERROR) return;
    ParseGuard* guard = guard_of(ctx);
    if (guard == nullptr || !guard->first_error.isEmpty()) return;
    const QString message = QString::fromUtf8(error->message ? error->message : "error desconocido").simplified();
    guard->first_error = error->line > 0 ? QStringLiteral("XML no válido (línea %1): %2").arg(error->line).arg(message)
                                         : QStringLiteral("XML no válido: %1").arg(message);
}

}  // namespace

void initialise_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuse_external_entity);
    });
}

xmlSAXHandler refusing_handler() {
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.entityDecl = on_entity_decl;
    sax.unparsedEntityDecl = on_unparsed_entity_decl;
    sax.internalSubset = on_doctype;
    sax.externalSubset = on_doctype;
    sax.resolveEntity = on_resolve_entity;
    sax.getEntity = on_get_entity;
    sax.getParameterEntity = on_get_entity;
    sax.serror = on_structured_error;
    return sax;
}

ParseGuard* guard_of(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    return ctxt ? static_cast<ParseGuard*>(ctxt->_private) : nullptr;
}

void refuse(void* ctx, const QString& reason) {
    if (ParseGuard* guard = guard_of(ctx); guard && guard->refusal.isEmpty()) guard->refusal = reason;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

QString failure(const xmlParserCtxt* ctxt, const ParseGuard& guard) {
    if (!guard.refusal.isEmpty()) return guard.refusal;
    if (ctxt == nullptr) return QStringLiteral("No se pudo preparar el lector XML.");
    if (!ctxt->wellFormed || !ctxt->nsWellFormed) {
        return guard.first_error.isEmpty() ? QStringLiteral("XML no válido.") : guard.first_error;
    }
    return {};
}

}  // namespace quillan::xml::detail
