#include "sat/client/answer_reader.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <mutex>

#include "core/errors.h"
#include "xml/reader.h"

namespace quillan::sat {

namespace {

// Text kept per element of the small tree; an answer's own texts are short.
constexpr qsizetype TREE_TEXT_LIMIT = 1 << 20;

void init_libxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

QString utf8(const xmlChar* s) { return s ? QString::fromUtf8(reinterpret_cast<const char*>(s)) : QString(); }

bool is_base64_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

bool AnswerNode::has_attribute(const QString& local) const {
    for (const auto& [attr, value] : attributes) {
        if (attr == local) return true;
    }
    return false;
}

QString AnswerNode::attribute(const QString& local) const {
    for (const auto& [attr, value] : attributes) {
        if (attr == local) return value;
    }
    return {};
}

const AnswerNode* AnswerNode::child(const QString& local) const {
    for (const AnswerNode& c : children) {
        if (c.name == local) return &c;
    }
    return nullptr;
}

const AnswerNode* AnswerNode::find(const QString& local) const {
    if (name == local) return this;
    for (const AnswerNode& c : children) {
        if (const AnswerNode* hit = c.find(local)) return hit;
    }
    return nullptr;
}

struct AnswerReader::State {
    struct ParserDeleter {
        void operator()(xmlParserCtxt* ctxt) const {
            if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
            xmlFreeParserCtxt(ctxt);
        }
    };

    QString big_name;
    std::string* big_text = nullptr;
    std::size_t big_limit = 0;

    std::unique_ptr<xmlParserCtxt, ParserDeleter> ctxt;
    xmlSAXHandler sax{};
    QByteArray pending;  // the first bytes, until there are enough to detect the encoding

    AnswerNode root;
    bool have_root = false;
    std::vector<AnswerNode*> open;
    int big_depth = 0;  // > 0 while inside a big-text element
    QString refusal;    // why the document was refused, when it was

    void refuse(const QString& why) {
        if (refusal.isEmpty()) refusal = why;
        if (ctxt) xmlStopParser(ctxt.get());
    }

    static State* of(void* user) { return static_cast<State*>(user); }

    static void on_start(void* user, const xmlChar* local, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
                         int nb_attributes, int, const xmlChar** attrs) {
        State* s = of(user);
        if (s->big_depth > 0) {
            ++s->big_depth;
            return;
        }
        AnswerNode node;
        node.ns = utf8(uri);
        node.name = utf8(local);
        for (int i = 0; i < nb_attributes; ++i) {
            const xmlChar** a = attrs + 5 * i;  // localname, prefix, URI, value, end
            node.attributes.emplace_back(
                utf8(a[0]), QString::fromUtf8(reinterpret_cast<const char*>(a[3]), static_cast<qsizetype>(a[4] - a[3])));
        }
        AnswerNode* placed = nullptr;
        if (s->open.empty()) {
            if (s->have_root) return s->refuse(QStringLiteral("más de un elemento raíz"));
            s->root = std::move(node);
            s->have_root = true;
            placed = &s->root;
        } else {
            s->open.back()->children.push_back(std::move(node));
            placed = &s->open.back()->children.back();
        }
        s->open.push_back(placed);
        if (s->big_text && placed->name == s->big_name) s->big_depth = 1;
    }

    static void on_end(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
        State* s = of(user);
        if (s->big_depth > 1) {
            --s->big_depth;
            return;
        }
        s->big_depth = 0;
        if (!s->open.empty()) s->open.pop_back();
    }

    static void on_characters(void* user, const xmlChar* ch, int len) {
        State* s = of(user);
        if (s->big_depth > 0) {
            const char* p = reinterpret_cast<const char*>(ch);
            for (int i = 0; i < len; ++i) {
                if (!is_base64_space(p[i])) s->big_text->push_back(p[i]);
            }
            if (s->big_text->size() > s->big_limit) {
                s->refuse(QStringLiteral("el paquete excede el tamaño máximo permitido"));
            }
            return;
        }
        if (s->open.empty()) return;
        QString& text = s->open.back()->text;
        if (text.size() + len > TREE_TEXT_LIMIT) return s->refuse(QStringLiteral("un texto excede 1 MiB"));
        text += QString::fromUtf8(reinterpret_cast<const char*>(ch), len);
    }

    static void on_internal_subset(void* user, const xmlChar*, const xmlChar* external_id, const xmlChar* system_id) {
        if (external_id || system_id) of(user)->refuse(QStringLiteral("hace referencia a una DTD externa"));
    }

    static void on_entity_decl(void* user, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
        of(user)->refuse(QStringLiteral("declara entidades"));
    }

    static void on_unparsed_entity_decl(void* user, const xmlChar*, const xmlChar*, const xmlChar*,
                                        const xmlChar*) {
        of(user)->refuse(QStringLiteral("declara entidades"));
    }

    static xmlEntityPtr on_get_entity(void*, const xmlChar*) { return nullptr; }

    static void on_error(void*, xmlErrorPtr) {}  // the message is read from the context afterwards

    State() {
        init_libxml();
        sax.initialized = XML_SAX2_MAGIC;
        sax.startElementNs = &State::on_start;
        sax.endElementNs = &State::on_end;
        sax.characters = &State::on_characters;
        sax.cdataBlock = &State::on_characters;
        sax.internalSubset = &State::on_internal_subset;
        sax.entityDecl = &State::on_entity_decl;
        sax.unparsedEntityDecl = &State::on_unparsed_entity_decl;
        sax.getEntity = &State::on_get_entity;
        sax.getParameterEntity = &State::on_get_entity;
        sax.serror = &State::on_error;
    }

    [[noreturn]] void fail() {
        QString detail = refusal;
        if (detail.isEmpty() && ctxt) {
            const xmlError* err = xmlCtxtGetLastError(ctxt.get());
            if (err && err->message) detail = QString::fromUtf8(err->message).trimmed();
        }
        if (detail.isEmpty()) detail = QStringLiteral("documento incompleto");
        throw XmlError(QStringLiteral("La respuesta del SAT no es XML válido: ") + detail + QLatin1Char('.'));
    }

    void create(const char* data, int size) {
        ctxt.reset(xmlCreatePushParserCtxt(&sax, this, data, size, nullptr));
        if (!ctxt) throw XmlError(QStringLiteral("No se pudo preparar la lectura de la respuesta del SAT."));
        // NOENT only makes libxml2 hand over "&amp;" as "&" in attribute values: any entity declaration
        // stops the parse above, so the predefined and character references are all there is to replace.
        xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOCDATA | XML_PARSE_NOENT);
        check(0);
    }

    void check(int rc) {
        if (rc != 0 || !refusal.isEmpty() || (ctxt && !ctxt->wellFormed)) fail();
    }

    void feed(const char* data, std::size_t size) {
        while (size > 0) {
            if (!ctxt) {
                // The first bytes tell the parser the encoding; collect a few before creating it.
                pending.append(data, static_cast<qsizetype>(std::min<std::size_t>(size, 4)));
                std::size_t used = std::min<std::size_t>(size, 4);
                data += used;
                size -= used;
                if (pending.size() >= 4) create(pending.constData(), static_cast<int>(pending.size()));
                continue;
            }
            int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
            check(xmlParseChunk(ctxt.get(), data, chunk, 0));
            data += chunk;
            size -= static_cast<std::size_t>(chunk);
        }
    }

    AnswerNode finish() {
        if (!ctxt) {
            if (pending.isEmpty()) throw XmlError(QStringLiteral("La respuesta del SAT llegó vacía."));
            create(pending.constData(), static_cast<int>(pending.size()));
        }
        check(xmlParseChunk(ctxt.get(), nullptr, 0, 1));
        if (!have_root) fail();
        return std::move(root);
    }
};

AnswerReader::AnswerReader() : state_(std::make_unique<State>()) {}

AnswerReader::AnswerReader(const QString& big_text_element, std::string* big_text, std::size_t big_text_limit)
    : state_(std::make_unique<State>()) {
    state_->big_name = big_text_element;
    state_->big_text = big_text;
    state_->big_limit = big_text_limit;
}

AnswerReader::~AnswerReader() = default;

void AnswerReader::feed(const char* data, std::size_t size) { state_->feed(data, size); }

AnswerNode AnswerReader::finish() { return state_->finish(); }

namespace {
AnswerNode from_element(const xml::Element& e) {
    AnswerNode node;
    node.ns = e.namespace_uri();
    node.name = e.name();
    for (const xml::Attribute& a : e.attributes()) {
        if (a.namespace_uri.isEmpty()) node.attributes.emplace_back(a.name, a.value);
    }
    for (const xml::Element& child : e.children()) node.children.push_back(from_element(child));
    if (node.children.empty()) node.text = e.text();
    return node;
}
}  // namespace

AnswerNode parse_answer(const QByteArray& body) {
    if (body.isEmpty()) throw XmlError(QStringLiteral("La respuesta del SAT llegó vacía."));
    try {
        const xml::Document doc = xml::Document::parse(body);
        return from_element(doc.root());
    } catch (const XmlError& e) {
        throw XmlError(QStringLiteral("La respuesta del SAT no es XML válido: ") + e.message());
    }
}

}  // namespace quillan::sat
