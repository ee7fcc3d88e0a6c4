#include "xml/stream.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <QByteArray>
#include <algorithm>
#include <vector>

#include "core/errors.h"
#include "xml/hardening.h"

namespace quillan::xml {

namespace {

std::string_view view(const xmlChar* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// libxml2 takes at most an int per chunk; a chunk of 1 MiB keeps its buffers small.
constexpr std::size_t CHUNK_BYTES = 1 << 20;
// The first bytes tell the parser the encoding; the context is made once this many have arrived.
constexpr qsizetype PRELUDE_BYTES = 4;

}  // namespace

struct PushParser::State : detail::ParseGuard {
    struct CtxtFree {
        void operator()(xmlParserCtxt* ctxt) const {
            if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);  // not built by this handler, but never left behind
            xmlFreeParserCtxt(ctxt);
        }
    };

    StreamHandler* handler = nullptr;
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt;
    QByteArray prelude;
    std::vector<StreamAttribute> attributes;  // reused between elements
    bool failed = false;

    static State* of(void* ctx) { return static_cast<State*>(detail::guard_of(ctx)); }

    // The handler's exceptions must not unwind through the C parser: they become a refusal.
    template <typename F>
    static void guarded(void* ctx, F&& event) {
        State* s = of(ctx);
        if (s == nullptr || !s->refusal.isEmpty()) return;
        try {
            event(*s);
        } catch (const Error& e) {
            detail::refuse(ctx, e.message());
        } catch (const std::exception& e) {
            detail::refuse(ctx, QString::fromUtf8(e.what()));
        }
    }

    static void on_start(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
                         int nb_attributes, int nb_defaulted, const xmlChar** attrs) {
        guarded(ctx, [&](State& s) {
            s.attributes.clear();
            // Values a DTD supplies by default are left out, as the whole-document reader leaves them out.
            const int given = nb_attributes - nb_defaulted;
            for (int i = 0; i < given; ++i) {
                const xmlChar* const* a = attrs + 5 * i;  // local name, prefix, namespace, value, value end
                s.attributes.push_back(StreamAttribute{
                    view(a[2]), view(a[0]),
                    std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3]))});
            }
            s.handler->start_element(view(uri), view(local), s.attributes.data(), s.attributes.size());
        });
    }

    static void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        guarded(ctx, [](State& s) { s.handler->end_element(); });
    }

    static void on_characters(void* ctx, const xmlChar* ch, int len) {
        if (len <= 0) return;
        guarded(ctx, [&](State& s) {
            s.handler->characters(std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
        });
    }

    static const xmlSAXHandler& handler_table() {
        static const xmlSAXHandler sax = [] {
            xmlSAXHandler h = detail::refusing_handler();
            h.startElementNs = on_start;
            h.endElementNs = on_end;
            h.characters = on_characters;
            h.ignorableWhitespace = on_characters;
            h.cdataBlock = on_characters;
            return h;
        }();
        return sax;
    }

    void create(const char* data, int size) {
        detail::initialise_library();
        // No user data: every event then receives the context itself, whose _private is this state.
        ctxt.reset(
            xmlCreatePushParserCtxt(const_cast<xmlSAXHandler*>(&handler_table()), nullptr, data, size, "stream.xml"));
        if (!ctxt) throw XmlError(QStringLiteral("No se pudo preparar el lector XML."));
        ctxt->_private = static_cast<detail::ParseGuard*>(this);
        xmlCtxtUseOptions(ctxt.get(), detail::PARSE_OPTIONS);
    }

    void check(int rc) {
        QString why = detail::failure(ctxt.get(), *this);
        if (why.isEmpty() && rc != 0) why = QStringLiteral("XML no válido.");
        if (why.isEmpty()) return;
        failed = true;
        throw XmlError(why);
    }

    void refuse_further_use() const {
        if (failed) throw XmlError(refusal.isEmpty() ? QStringLiteral("XML no válido.") : refusal);
    }
};

PushParser::PushParser(StreamHandler& handler) : state_(std::make_unique<State>()) { state_->handler = &handler; }

PushParser::~PushParser() = default;

void PushParser::stop(const QString& reason) {
    if (state_->refusal.isEmpty()) state_->refusal = reason;
    if (state_->ctxt) xmlStopParser(state_->ctxt.get());
}

void PushParser::feed(const char* data, std::size_t size) {
    State& s = *state_;
    s.refuse_further_use();
    while (size > 0) {
        if (!s.ctxt) {
            const auto used = std::min<std::size_t>(size, static_cast<std::size_t>(PRELUDE_BYTES - s.prelude.size()));
            s.prelude.append(data, static_cast<qsizetype>(used));
            data += used;
            size -= used;
            if (s.prelude.size() >= PRELUDE_BYTES) s.create(s.prelude.constData(), static_cast<int>(s.prelude.size()));
            continue;
        }
        const std::size_t chunk = std::min(size, CHUNK_BYTES);
        s.check(xmlParseChunk(s.ctxt.get(), data, static_cast<int>(chunk), 0));
        data += chunk;
        size -= chunk;
    }
}

void PushParser::finish() {
    State& s = *state_;
    s.refuse_further_use();
    if (!s.ctxt) {
        if (s.prelude.isEmpty()) {
            s.failed = true;
            throw XmlError(QStringLiteral("XML no válido: el documento está vacío."));
        }
        s.create(s.prelude.constData(), static_cast<int>(s.prelude.size()));
    }
    s.check(xmlParseChunk(s.ctxt.get(), nullptr, 0, 1));
}

}  // namespace quillan::xml
