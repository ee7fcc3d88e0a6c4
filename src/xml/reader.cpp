#include "xml/reader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <libxml/dict.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "core/per_thread.h"
#include "xml/hardening.h"

namespace quillan::xml {

namespace detail {

// One element. Texts are (offset, length) in Tree::chars; elements are stored in document order, so an
// element's descendants are the ones between it and `end`.
struct Node {
    std::uint32_t name = 0, name_len = 0;
    std::uint32_t ns = 0, ns_len = 0;
    std::uint32_t parent = 0;  // NO_NODE for the root
    std::uint32_t end = 0;     // one past the last descendant
    std::uint32_t attrs = 0, attr_count = 0;
    std::uint32_t text_begin = 0, text_end = 0;  // the character data of the subtree, in Tree::text
};

struct Attr {
    std::uint32_t name = 0, name_len = 0;
    std::uint32_t ns = 0, ns_len = 0;  // length 0: no namespace
    std::uint32_t value = 0, value_len = 0;
};

constexpr std::uint32_t NO_NODE = 0xffffffffu;

struct Tree {
    std::vector<Node> nodes;
    std::vector<Attr> attrs;
    std::string chars;  // names, namespaces and attribute values, one after another
    std::string text;   // all character data in document order

    // While parsing: the elements not closed yet, and every namespace copied so far, each once (a
    // document cannot make the tree larger than itself by naming a long namespace over and over).
    std::vector<std::uint32_t> open;
    struct Span {
        std::uint32_t at = 0, len = 0;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    // A document names a handful of namespaces: they are looked for in `few`, and only a document with
    // more keeps the rest in `many`.
    std::array<Span, 8> few{};
    std::size_t few_count = 0;
    std::unordered_map<std::string, Span, TextHash, std::equal_to<>> many;
    Span last_namespace;

    [[nodiscard]] std::string_view str(std::uint32_t at, std::uint32_t len) const { return {chars.data() + at, len}; }
    std::uint32_t add(const char* s, std::size_t len) {
        const auto at = static_cast<std::uint32_t>(chars.size());
        chars.append(s, len);
        return at;
    }
    Span find_namespace(std::string_view uri_text) {
        for (std::size_t i = 0; i < few_count; ++i) {
            if (str(few[i].at, few[i].len) == uri_text) return few[i];
        }
        if (!many.empty()) {
            if (auto it = many.find(uri_text); it != many.end()) return it->second;
        }
        const Span added{add(uri_text.data(), uri_text.size()), static_cast<std::uint32_t>(uri_text.size())};
        if (few_count < few.size()) {
            few[few_count++] = added;
        } else {
            many.emplace(std::string(uri_text), added);
        }
        return added;
    }
    void add_namespace(const char* uri, std::uint32_t& at, std::uint32_t& len) {
        if (uri == nullptr || *uri == 0) {
            at = len = 0;
            return;
        }
        const std::string_view uri_text(uri);
        if (str(last_namespace.at, last_namespace.len) != uri_text) {
            last_namespace = find_namespace(uri_text);
        }
        at = last_namespace.at;
        len = last_namespace.len;
    }
};

}  // namespace detail

namespace {

using detail::Attr;
using detail::NO_NODE;
using detail::Node;
using detail::Tree;

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// What one parse saw besides its refusals and errors.
struct ParseState : detail::ParseGuard {
    Tree* tree = nullptr;
};

ParseState* state_of(void* ctx) { return static_cast<ParseState*>(detail::guard_of(ctx)); }

// ---- Building the tree from the parser's events ----

void on_start_element(void* ctx, const xmlChar* local_name, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
                      int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    ParseState* st = state_of(ctx);
    if (st == nullptr || st->tree == nullptr) return;
    Tree& t = *st->tree;
    Node n;
    const std::size_t name_len = std::strlen(chars(local_name));
    n.name = t.add(chars(local_name), name_len);
    n.name_len = static_cast<std::uint32_t>(name_len);
    t.add_namespace(chars(uri), n.ns, n.ns_len);
    n.parent = t.open.empty() ? NO_NODE : t.open.back();
    n.attrs = static_cast<std::uint32_t>(t.attrs.size());
    // Values a DTD supplies by default are left out, as a tree built by libxml2 itself leaves them out.
    const int given = nb_attributes - nb_defaulted;
    for (int i = 0; i < given; ++i) {
        const xmlChar* const* a = attributes + 5 * i;  // local name, prefix, namespace, value, value end
        Attr attr;
        const std::size_t len = std::strlen(chars(a[0]));
        attr.name = t.add(chars(a[0]), len);
        attr.name_len = static_cast<std::uint32_t>(len);
        t.add_namespace(chars(a[2]), attr.ns, attr.ns_len);
        const auto value_len = static_cast<std::size_t>(a[4] - a[3]);
        attr.value = t.add(chars(a[3]), value_len);
        attr.value_len = static_cast<std::uint32_t>(value_len);
        t.attrs.push_back(attr);
    }
    n.attr_count = static_cast<std::uint32_t>(given > 0 ? given : 0);
    n.text_begin = static_cast<std::uint32_t>(t.text.size());
    t.open.push_back(static_cast<std::uint32_t>(t.nodes.size()));
    t.nodes.push_back(n);
}

void on_end_element(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    ParseState* st = state_of(ctx);
    if (st == nullptr || st->tree == nullptr || st->tree->open.empty()) return;
    Tree& t = *st->tree;
    Node& n = t.nodes[t.open.back()];
    t.open.pop_back();
    n.end = static_cast<std::uint32_t>(t.nodes.size());
    n.text_end = static_cast<std::uint32_t>(t.text.size());
}

void on_characters(void* ctx, const xmlChar* ch, int len) {
    ParseState* st = state_of(ctx);
    if (st == nullptr || st->tree == nullptr || st->tree->open.empty() || len <= 0) return;
    st->tree->text.append(chars(ch), static_cast<std::size_t>(len));
}

// Only what the tree needs, plus the refusals: no libxml2 document, DTD or entity table is ever built.
xmlSAXHandler tree_handler() {
    xmlSAXHandler sax = detail::refusing_handler();
    sax.startElementNs = on_start_element;
    sax.endElementNs = on_end_element;
    sax.characters = on_characters;
    sax.ignorableWhitespace = on_characters;
    sax.cdataBlock = on_characters;
    return sax;
}

struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

QString too_large_message() { return QStringLiteral("XML excede el máximo de 16 MiB"); }

// ---- Document ----

void Document::Free::operator()(detail::Tree* tree) const { delete tree; }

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

ThreadContext& this_thread() {
    static PerThread<ThreadContext> contexts;
    return contexts.get();
}

xmlParserCtxt* thread_context() {
    ThreadContext& t = this_thread();
    const bool worn =
        t.ctxt && (t.uses >= CONTEXT_USES || (t.ctxt->dict != nullptr && xmlDictSize(t.ctxt->dict) > CONTEXT_NAMES));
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
        ThreadContext& t = this_thread();
        if (t.ctxt) {
            t.ctxt->_private = nullptr;
            if (t.ctxt->myDoc != nullptr) {  // not built by this handler, but never left behind
                xmlFreeDoc(t.ctxt->myDoc);
                t.ctxt->myDoc = nullptr;
            }
        }
        if (!keep) t.ctxt.reset();
    }
};

}  // namespace

Document Document::parse(const char* data, qsizetype size) {
    if (size > MAX_XML_BYTES) throw XmlError(too_large_message());
    detail::initialise_library();

    ContextGuard guard;
    xmlParserCtxt* const ctxt = thread_context();
    if (ctxt == nullptr || ctxt->sax == nullptr) throw XmlError(QStringLiteral("No se pudo preparar el lector XML."));
    auto tree = std::make_unique<Tree>();
    // A CFDI gives about one element per 90 bytes, an attribute per 30 and most of its bytes as names and
    // values.
    tree->nodes.reserve(static_cast<std::size_t>(size / 128 + 8));
    tree->attrs.reserve(static_cast<std::size_t>(size / 48 + 8));
    tree->chars.reserve(static_cast<std::size_t>(size));
    ParseState state;
    state.tree = tree.get();
    ctxt->_private = static_cast<detail::ParseGuard*>(&state);
    static const xmlSAXHandler handler = tree_handler();
    *ctxt->sax = handler;

    // A null buffer with size 0 is still an empty document, reported by the parser itself.
    static const char empty[] = "";
    xmlDoc* const built = xmlCtxtReadMemory(ctxt, size > 0 ? data : empty, static_cast<int>(size), "cfdi.xml", nullptr,
                                            detail::PARSE_OPTIONS);
    if (built != nullptr) xmlFreeDoc(built);
    ctxt->myDoc = nullptr;

    if (const QString why = detail::failure(ctxt, state); !why.isEmpty()) throw XmlError(why);
    if (tree->nodes.empty() || !tree->open.empty()) {
        throw XmlError(QStringLiteral("XML no válido: sin elemento raíz."));
    }
    tree->open = {};
    tree->many = {};
    guard.keep = true;
    return Document(tree.release());
}

Element Document::root() const { return tree_ && !tree_->nodes.empty() ? Element(tree_.get(), 0) : Element(); }

// ---- Element ----

namespace {

const Node* node_of(const Tree* t, std::uint32_t i) { return t != nullptr ? &t->nodes[i] : nullptr; }

const Attr* find_attribute(const Tree* t, const Node* n, std::string_view name) {
    if (n == nullptr) return nullptr;
    for (std::uint32_t i = n->attrs; i < n->attrs + n->attr_count; ++i) {
        const Attr& a = t->attrs[i];
        if (a.ns_len == 0 && t->str(a.name, a.name_len) == name) return &a;
    }
    return nullptr;
}

QString utf8(std::string_view v) { return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())); }

}  // namespace

std::string_view Element::local_name() const {
    const Node* n = node_of(tree_, index_);
    return n ? tree_->str(n->name, n->name_len) : std::string_view();
}

std::string_view Element::namespace_view() const {
    const Node* n = node_of(tree_, index_);
    return n ? tree_->str(n->ns, n->ns_len) : std::string_view();
}

bool Element::is(std::string_view ns, std::string_view local) const {
    const Node* n = node_of(tree_, index_);
    return n != nullptr && tree_->str(n->name, n->name_len) == local && tree_->str(n->ns, n->ns_len) == ns;
}

bool Element::has_attribute(std::string_view name) const {
    return find_attribute(tree_, node_of(tree_, index_), name) != nullptr;
}

QString Element::attribute(std::string_view name) const { return utf8(attribute_view(name)); }

std::string_view Element::attribute_view(std::string_view name) const {
    const Attr* a = find_attribute(tree_, node_of(tree_, index_), name);
    return a ? tree_->str(a->value, a->value_len) : std::string_view();
}

std::vector<Attribute> Element::attributes() const {
    std::vector<Attribute> out;
    const Node* n = node_of(tree_, index_);
    if (n == nullptr) return out;
    for (std::uint32_t i = n->attrs; i < n->attrs + n->attr_count; ++i) {
        const Attr& a = tree_->attrs[i];
        out.push_back(Attribute{utf8(tree_->str(a.ns, a.ns_len)), utf8(tree_->str(a.name, a.name_len)),
                                utf8(tree_->str(a.value, a.value_len))});
    }
    return out;
}

std::string_view Element::text_view() const {
    const Node* n = node_of(tree_, index_);
    if (n == nullptr) return {};
    return std::string_view(tree_->text).substr(n->text_begin, n->text_end - n->text_begin);
}

QString Element::text() const { return utf8(text_view()); }

Element Element::parent() const {
    const Node* n = node_of(tree_, index_);
    if (n == nullptr || n->parent == NO_NODE) return {};
    return Element(tree_, n->parent);
}

Element Element::first_child() const {
    const Node* n = node_of(tree_, index_);
    if (n == nullptr || index_ + 1 >= n->end) return {};
    return Element(tree_, index_ + 1);
}

Element Element::next_sibling() const {
    const Node* n = node_of(tree_, index_);
    if (n == nullptr || n->parent == NO_NODE || n->end >= tree_->nodes[n->parent].end) return {};
    return Element(tree_, n->end);
}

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

// Elements are stored in document order: the next one is inside `top` while it comes before top's end.
Element Element::next_in_subtree(const Element& top) const {
    if (tree_ == nullptr || top.tree_ != tree_) return {};
    const std::uint32_t next = index_ + 1;
    if (next >= tree_->nodes[top.index_].end) return {};
    return Element(tree_, next);
}

Element Element::first_descendant(std::string_view ns, std::string_view local) const {
    for (Element e = next_in_subtree(*this); e; e = e.next_in_subtree(*this)) {
        if (e.is(ns, local)) return e;
    }
    return {};
}

}  // namespace quillan::xml
